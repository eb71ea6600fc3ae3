// The unit factories on any bytes, as a buffer and as a file over memory, in
// both framings: each unit moves the position strictly on, and the walks end.
#include "lib/defines.h"
#include "lib/h264.h"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

static void walkBuffer(const std::string &in, bool annexB){
  size_t offset = 0, last = 0;
  for (size_t n = 0;; ++n){
    std::unique_ptr<h264::nalUnit> u(h264::makeNalUnit(in.data(), in.size(), offset, annexB));
    if (!u){break;}
    if (offset <= last && n){abort();}
    if (offset > in.size() || u->payload.empty() || u->payload.size() > in.size()){abort();}
    last = offset;
    std::stringstream s;
    u->printTo(s);
  }
}

static void walkFile(std::string in, bool annexB){
  if (in.empty()){return;}
  FILE *f = fmemopen(&in[0], in.size(), "rb");
  if (!f){return;}
  long last = 0;
  while (true){
    std::unique_ptr<h264::nalUnit> u(h264::makeNalUnit(f, annexB));
    if (!u){break;}
    long here = ftell(f);
    if (here <= last || (size_t)here > in.size() || u->payload.size() > in.size()){abort();}
    last = here;
  }
  fclose(f);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  Util::debugLevel = 0;
  std::string in((const char *)data, size);
  walkBuffer(in, true);
  walkBuffer(in, false);
  walkFile(in, true);
  walkFile(in, false);
  return 0;
}
