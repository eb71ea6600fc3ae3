// The lenient decoders on any bytes, and exact round trips of the encoders.
#include "lib/encodings.h"
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  std::string in((const char *)data, size);
  using namespace Encodings;

  if (Base64::decode(in).size() > in.size() / 4 * 3 + 2){abort();}
  if (Hex::decode(in).size() != in.size() / 2){abort();}
  if (URL::decode(in).size() > in.size()){abort();}
  URL::decode(in, true);

  if (Base64::decode(Base64::encode(in)) != in){abort();}
  if (Base64::decode(Base64::encode(in, true)) != in){abort();}
  if (Hex::decode(Hex::encode(in)) != in){abort();}
  if (URL::decode(URL::encode(in)) != in){abort();}
  std::string keep = in.substr(0, 3);
  if (keep.find('%') == std::string::npos && URL::decode(URL::encode(in, keep)) != in){abort();}
  return 0;
}
