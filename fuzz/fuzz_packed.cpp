// Reads arbitrary bytes as a packed value and as a packet payload, from the
// start and from a position the first byte picks. Whatever was read packs to
// bytes that read back to the same bytes, and packedSize agrees with them.
#include "lib/defines.h"
#include "lib/json.h"
#include <cstdint>
#include <cstdlib>
#include <string>

static void checkStable(const JSON::Value &v){
  std::string once = v.toPacked();
  if (v.packedSize() != once.size()){abort();}
  JSON::Value back = JSON::readPacked(once);
  if (back.toPacked() != once){abort();}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  Util::debugLevel = 0; // unknown type bytes log a line each
  const char *d = (const char *)data;
  uint32_t pos = 0;
  JSON::Value v = JSON::readPacked(d, size, pos);
  if (pos > size){abort();}
  checkStable(v);
  pos = size ? data[0] % (size + 1) : 0;
  JSON::Value p = JSON::readPackedPacket(d, size, pos);
  if (pos > size){abort();}
  checkStable(p);
  return 0;
}
