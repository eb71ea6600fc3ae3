// The external writers' protocol list over any field bytes: the walk stays
// inside the field's real size (at most 256 bytes) whatever the lengths say.
// The first input byte picks the field's real size.
#include "lib/util.h"
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  if (!size){return 0;}
  size_t fieldSize = std::min<size_t>((size_t)data[0] * 2, size - 1);
  // An exact-size copy, so that ASan sees any read past the field.
  std::vector<char> field(data + 1, data + 1 + fieldSize);
  const char *base = field.data();
  uint64_t seen = 0;
  Util::walkProtocolList(base, fieldSize, [&](const char *name, uint64_t len){
    if (name < base + 4 || name + len > base + std::min<size_t>(fieldSize, 256) || !len){abort();}
    seen += len;
    volatile char sink = 0;
    for (uint64_t i = 0; i < len; ++i){sink ^= name[i];}
    (void)sink;
    return true;
  });
  if (seen > 256){abort();}
  return 0;
}
