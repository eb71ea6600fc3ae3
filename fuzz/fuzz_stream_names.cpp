// Stream names through cleaning and variable expansion: cleaned base names
// hold only their characters, and expansion stays bounded.
#include "lib/defines.h"
#include "lib/stream.h"
#include <cstdint>
#include <cstdlib>
#include <string>

// Takes the input up to the first newline as a stream name to clean and the rest as text to expand
// with it, aborting on a broken rule.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  Util::debugLevel = 0;
  std::string in((const char *)data, size);
  size_t cut = in.find('\n');
  std::string name = in.substr(0, cut);
  // With no newline the whole input is the name; cut + 1 would wrap to 0 and repeat it as the
  // text.
  std::string text = cut == std::string::npos ? "" : in.substr(cut + 1);

  std::string clean = name;
  Util::cleanStreamName(clean);
  if (clean.size() > name.size() + 1 || clean.find('?') != std::string::npos){abort();}
  // Whatever follows the first plus is exempt from this set; without a plus the whole name is
  // checked.
  for (char c : clean.substr(0, clean.find('+'))){
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!ok){abort();}
  }
  // Cleaning a cleaned name must change nothing.
  std::string again = clean;
  Util::cleanStreamName(again);
  if (again != clean){abort();}

  Util::streamVariables(text, clean, name);
  if (text.size() > 1024 * 1024 + in.size()){abort();}
  return 0;
}
