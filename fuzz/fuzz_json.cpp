// Parses arbitrary bytes with the buffer and stream readers, prints the value
// both ways and checks that the compact text reads back to the same text.
#include "lib/json.h"
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

static bool hasDouble(const JSON::Value &v){
  if (v.isDouble()){return true;}
  for (JSON::ConstIter it(v); it; ++it){
    if (hasDouble(*it)){return true;}
  }
  return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  JSON::Value v;
  uint64_t used = v.readBuffer((const char *)data, size);
  if (used > size){abort();}
  std::string compact = v.toString();
  v.toPrettyString(2);
  JSON::Value again = JSON::parseText(compact);
  JSON::Value copy = v;
  // Doubles print with 16 digits (and NaN equals nothing), so only values
  // without them must survive the round trip exactly. Overlong UTF-8 prints
  // as its code point, so the text is stable from the second print on.
  if (!hasDouble(v)){
    std::string second = again.toString();
    if (JSON::parseText(second).toString() != second){abort();}
    if (!(copy == v)){abort();}
  }
  std::istringstream in(std::string((const char *)data, size));
  JSON::Value s(in);
  s.toString();
  return 0;
}
