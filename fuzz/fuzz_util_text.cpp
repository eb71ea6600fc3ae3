// Texts from outside (writer command lines from a shared page, resolution
// options, scanned names, dumped media bytes) through the string helpers.
#include "lib/util.h"
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  Util::debugLevel = 0;
  std::string text((const char *)data, size);

  std::deque<std::string> words;
  Util::splitCommandLine(text, words);
  Util::formatCommandLine(words);

  uint32_t w = 0, h = 0;
  Util::parseResolution(text, w, h);

  // The first NUL, when any, splits a pattern from the text it scans.
  size_t nul = text.find('\0');
  std::deque<std::string> caps;
  if (nul != std::string::npos){
    Util::stringScan(text.substr(nul + 1), text.substr(0, nul), caps);
  }else{
    Util::stringScan(text, "%s/%s.%s", caps);
  }

  std::deque<std::string> pieces;
  Util::splitString(text, ',', pieces);
  std::string copy = text;
  Util::stringTrim(copy);
  Util::lowerCase(copy);

  std::ostringstream out;
  Util::hexDump(out, text.data(), text.size(), size % 7, size & 1);

  // The same bytes through the buffer, in two pieces and once from itself.
  Util::ResizeablePointer buf;
  buf.append(text.data(), size / 2);
  buf.append(text.data() + size / 2, size - size / 2);
  if (!(buf.size() == size && (!size || !memcmp((const char *)buf, data, size)))){abort();}
  buf.append((const char *)buf, buf.size());
  buf.shift(size);
  if (!(buf.size() == size && (!size || !memcmp((const char *)buf, data, size)))){abort();}
  return 0;
}
