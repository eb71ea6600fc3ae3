// Authorization answers to a fuzzed challenge (and user name): never a
// request line or header that could be split or injected.
#include "lib/http_parser.h"
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***){
  Util::debugLevel = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  std::string in((const char *)data, size);
  size_t cut = in.find('\x01');
  std::string user = cut == std::string::npos ? "user" : in.substr(0, cut);
  std::string challenge = cut == std::string::npos ? in : in.substr(cut + 1);
  HTTP::Parser p;
  p.url = "/a b/c";
  p.putVar("q", "x y");
  p.buildAuthorization(user, "secret", challenge, "Authorization");
  const std::string &req = p.composeRequest();
  // Every line ends in CRLF, holds no other CR, LF or NUL, and the head ends
  // with the one empty line.
  size_t pos = 0, lines = 0;
  while (true){
    size_t end = req.find("\r\n", pos);
    if (end == std::string::npos){abort();}
    std::string line = req.substr(pos, end - pos);
    if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos){abort();}
    pos = end + 2;
    if (line.empty()){break;}
    if (lines++ && line.find(": ") == std::string::npos){abort();}
  }
  if (pos != req.size()){abort();}
  return 0;
}
