// Hit datagrams as the utility's UDP socket receives them.
#include "lib/defines.h"
#include "src/utils/cache_program.h"
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  Util::debugLevel = 0;
  static const AttributeMap accounted = {{"/var/cache/vc/ab/c/one", cacheAttribute()},
                                         {"/var/cache/vc/ab/c/two", cacheAttribute()}};
  static HitCounts hits;
  static size_t dropped = 0;
  countHitDatagram((const char *)data, size, accounted, hits, dropped);
  // Never more counters than accounted files, whatever arrives.
  if (hits.size() > accounted.size()){__builtin_trap();}
  return 0;
}
