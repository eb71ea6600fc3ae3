// Both text dumps of a record table laid over bytes of known length, as a
// page from another process is; nested tables and packed fields included.
#include "lib/defines.h"
#include "lib/util.h"
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  Util::debugLevel = 0; // refused tables and odd fields log a line each
  // An exact-size copy: the sanitizer sees any read outside the area.
  char *area = (char *)malloc(size ? size : 1);
  memcpy(area, data, size);
  Util::RelAccX t(area, false, size);
  volatile size_t sink = t.toPrettyString(2).size() + t.toCompactString(2).size();
  (void)sink;
  free(area);
  return 0;
}
