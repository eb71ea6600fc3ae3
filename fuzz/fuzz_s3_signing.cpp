// S3 signing of any URL: the returned URL never carries the credentials and
// the signature header has its fixed shape.
#include "lib/defines.h"
#include "lib/urireader.h"
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  Util::debugLevel = 0;
  std::string in((const char *)data, size);
  HTTP::URL url(in);
  HTTP::Downloader dl;
  HTTP::URL out = HTTP::s3SignedUrl(url, "GET", dl, "Tue, 27 Mar 2007 19:36:42 +0000");
  HTTP::s3Resource(url);
  bool s3 = url.protocol.size() > 3 && url.protocol.compare(0, 3, "s3+") == 0;
  if (!s3){
    if (out.getUrl() != url.getUrl() || !dl.extraHeaders.empty()){abort();}
    return 0;
  }
  if (!out.user.empty() || !out.pass.empty()){abort();}
  const std::string &auth = dl.extraHeaders["Authorization"];
  if (auth.size() != 4 + url.user.size() + 1 + 28){abort();}
  return 0;
}
