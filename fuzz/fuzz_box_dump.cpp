// Dumps of any box read from the input, owned and as a view of a clone: they
// end, stay inside the bytes, and their text, leaving out the indentation,
// stays within 100 times the input plus 64 KiB (deep nesting, children larger
// than the parent, trailing bytes).
#include "lib/defines.h"
#include "lib/mp4_generic.h"
#include <cstdio>
#include <cstdlib>
#include <string>

// The dispatch stops nesting past indent 64 and no box lays its own lines more
// than 4 deeper (esds: descriptor in descriptor in descriptor), so a line's
// first 68 spaces are layout; any further ones count as text. A plain
// allowance per line would not do: it passes any text of short lines however
// long, which is what a runaway dump looks like.
static const size_t maxIndent = 68;

static size_t unindentedSize(const std::string &text){
  size_t out = 0;
  for (size_t pos = 0; pos < text.size();){
    size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    size_t lead = 0;
    while (lead < maxIndent && pos + lead < end && text[pos + lead] == ' '){++lead;}
    out += end - pos - lead;
    pos = end;
  }
  return out;
}

static void bounded(const std::string &text, size_t input){
  size_t own = unindentedSize(text);
  if (own > 100 * input + 65536){
    fprintf(stderr, "dump of %zu bytes (%zu without indentation) for %zu input bytes\n", text.size(), own, input);
    abort();
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***){
  Util::debugLevel = DLVL_NONE;
  return 0;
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
