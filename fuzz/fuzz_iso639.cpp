// The language lookups on any text: known results stay consistent.
#include "lib/iso639.h"
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  std::string in((const char *)data, size);
  std::string name = ISO639::decode(in);
  if (name != "Undetermined"){
    std::string code = ISO639::encode(name);
    // A known code's name leads back to that code or to its pair's lower one.
    if (code == "und" || code > in || ISO639::decode(code) != name){abort();}
  }
  std::string three = ISO639::twoToThree(in);
  if (three != "und" && three != "hbs" && ISO639::decode(three) == "Undetermined"){abort();}
  std::string code = ISO639::encode(in);
  if (code != "und" && ISO639::decode(code) != in){abort();}
  return 0;
}
