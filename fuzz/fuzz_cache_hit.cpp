// Hit datagrams as the utility's UDP socket receives them.
#include "lib/defines.h"
#include "src/utils/cache_program.h"
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  Util::debugLevel = 0;
  static HitCounts hits;
  static size_t dropped = 0;
  countHitDatagram((const char *)data, size, "/var/cache/vc/", hits, 64, dropped);
  if (hits.size() > 64){__builtin_trap();}
  if (hits.size() == 64){hits.clear();}
  return 0;
}
