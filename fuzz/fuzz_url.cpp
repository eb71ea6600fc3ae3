// URL parsing, printing and linking. The input is a base URL text, then
// optionally a newline and a link target.
#include "lib/encodings.h"
#include "lib/url.h"
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  std::string in((const char *)data, size);
  size_t nl = in.find('\n');
  std::string baseText = in.substr(0, nl);
  std::string target = nl == std::string::npos ? "" : in.substr(nl + 1);

  HTTP::URL base(baseText);
  std::string full = base.getUrl();
  std::string logged = base.getLogUrl();
  base.getProxyUrl();
  base.getBareUrl();
  base.getBase();
  base.getExt();
  base.getLinkFrom(HTTP::URL(target));
  // Path escaping is exact both ways.
  if (Encodings::URL::decode(base.getEncodedPath()) != base.path){abort();}
  // The log form is the URL without password and with the values of
  // secret-named query parameters masked.
  HTTP::URL noPass = base;
  noPass.pass.clear();
  if (logged.find("***") == std::string::npos && logged != noPass.getUrl()){abort();}

  HTTP::URL res = base.link(target);
  res.getUrl();
  res.getLogUrl();
  res.link("..").getUrl();
  if (res != res){abort();}
  HTTP::URL again(full);
  again.getUrl();
  return 0;
}
