// Box readers on outside bytes: readFromString fed whole and cut at chosen
// points gives the same boxes; the file readers over an in-memory file move
// the position on or fail; no allocation grows past the input plus 1 MiB.
#include "fuzz/fuzz_check.h"
#include "lib/defines.h"
#include "lib/mp4.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sanitizer/allocator_interface.h>
#include <string>
#include <vector>

static size_t largestAlloc = 0;

static void onMalloc(const volatile void *, size_t size){
  if (size > largestAlloc){largestAlloc = size;}
}
static void onFree(const volatile void *){}

extern "C" int LLVMFuzzerInitialize(int *, char ***){
  Util::debugLevel = DLVL_NONE;
  __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
  return 0;
}

struct Seen{
  std::string type;
  std::string bytes;
  bool operator==(const Seen &o) const{return type == o.type && bytes == o.bytes;}
};

static bool sizeZeroAhead(const std::string &s){return s.size() >= 4 && !memcmp(s.data(), "\0\0\0\0", 4);}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  if (size < 2){return 0;}
  // The first byte picks the piece sizes; the rest is the file.
  uint8_t step = data[0];
  std::string input((const char *)data + 1, size - 1);
  largestAlloc = 0;

  std::vector<Seen> whole, pieces;
  {
    std::string pending = input;
    MP4::Box b;
    while (b.readFromString(pending)){whole.push_back({b.getType(), std::string(b.rawData(), b.boxedSize())});}
  }
  {
    std::string pending;
    MP4::Box b;
    size_t fed = 0, n = 0;
    while (fed < input.size()){
      size_t piece = std::min<size_t>(input.size() - fed, 1 + ((step * (n++ + 1)) % 61));
      pending.append(input, fed, piece);
      fed += piece;
      // A size-0 box runs to the end of what is there: offer it only whole.
      while ((!sizeZeroAhead(pending) || fed == input.size()) && b.readFromString(pending)){
        pieces.push_back({b.getType(), std::string(b.rawData(), b.boxedSize())});
      }
    }
  }
  check(whole == pieces, "whole and piecewise string reads differ");

  FILE *f = fmemopen((void *)input.data(), input.size(), "rb");
  if (!f){return 0;}
  for (size_t i = 0; i < 64; ++i){
    off_t before = ftello(f);
    std::string type = MP4::Box::peekTypeInFile(f);
    check(ftello(f) == before, "peek moved the position");
    MP4::Box b;
    bool ok = (i & 1) ? b.readFromFile(f) : MP4::Box::skipInFile(f);
    off_t after = ftello(f);
    if (!ok){break;}
    check(after > before, "a read or skip succeeded without moving on");
    if (i & 1){check(b.getType() == type, "peek and read disagree");}
  }
  fclose(f);
  check(largestAlloc <= input.size() + (1 << 20) + 4096, "allocation beyond the input");
  return 0;
}
