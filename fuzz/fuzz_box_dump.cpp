// Dumps of any box read from the input, owned and as a view of a clone: they
// end, stay inside the bytes, and their text stays within 100 times the input
// plus 64 KiB (deep nesting, children larger than the parent, trailing bytes).
#include "lib/defines.h"
#include "lib/mp4_generic.h"
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***){
  Util::debugLevel = DLVL_NONE;
  return 0;
}

static void bounded(const std::string &text, size_t input){
  if (text.size() > 100 * input + 65536){
    fprintf(stderr, "dump of %zu bytes for %zu input bytes\n", text.size(), input);
    abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  std::string input((const char *)data, size);
  MP4::Box box;
  while (box.readFromString(input)){
    MP4::Box clone;
    clone.cloneFrom(box);
    MP4::Box view(clone);
    bounded(view.toPrettyString(0), size);
    bounded(box.toPrettyString(0), size);
  }
  return 0;
}
