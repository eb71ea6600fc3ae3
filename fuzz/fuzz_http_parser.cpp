// HTTP messages in input-chosen pieces: the pieces never change what is
// parsed (messages, fields, bodies, where each ended, refusals).
#include "lib/http_parser.h"
#include <cstdlib>
#include <vector>

// Five leading bytes hold settings and the rest is the stream, which run parses once in a single
// append and once in pieces of 1 to 256 bytes. Each pass flattens its messages into strings, so
// comparing two lists and the malformed text shows a difference, which aborts.
extern "C" int LLVMFuzzerInitialize(int *, char ***){
  Util::debugLevel = 0;
  return 0;
}

namespace{
  struct Result{
    std::vector<std::string> msgs;
    std::string malformed;
  };

  std::string summary(const HTTP::Parser &p, size_t end){
    std::string s = p.method + "\n" + p.url + "\n" + p.protocol + "\n" + p.body + "\n" + std::to_string(end);
    for (auto &h : p.headers){s += "\n" + h.first + ":" + h.second;}
    for (auto &v : p.vars){s += "\n" + v.first + "=" + v.second;}
    return s;
  }

  Result run(const std::string &in, const uint8_t *cuts, size_t nCuts, bool headerOnly, size_t limit){
    Result r;
    HTTP::Parser p;
    p.headerOnly = headerOnly;
    p.setHeaderLimit(limit);
    std::string buf;
    size_t at = 0, k = 0;
    while (at < in.size()){
      // The + 1 keeps a zero byte from stalling the loop: cuts 0 and 255 give 1 and 256 bytes.
      size_t n = nCuts ? cuts[k++ % nCuts] + 1 : in.size();
      n = std::min(n, in.size() - at);
      buf.append(in, at, n);
      at += n;
      while (p.parseBuffer(buf) && !p.completeOnEmpty){
        // Bytes appended minus bytes left unparsed give the end offset in the whole input: 100
        // with 30 left is 70.
        r.msgs.push_back(summary(p, at - buf.size()));
        p.resetMessage();
      }
      if (buf.size() > in.size()){abort();}
    }
    // Such a message ends only with the input, so the loop above leaves it open for later pieces.
    if (p.completeOnEmpty){r.msgs.push_back(summary(p, in.size()));}
    r.malformed = p.malformed();
    return r;
  }
}// namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  if (size < 5){return 0;}
  bool headerOnly = data[0] & 1;
  size_t limit = (data[0] & 2) ? 64 : 65536;
  std::string in((const char *)data + 5, size - 5);
  Result whole = run(in, 0, 0, headerOnly, limit);
  Result split = run(in, data + 1, 4, headerOnly, limit);
  if (whole.msgs != split.msgs || whole.malformed != split.malformed){abort();}
  return 0;
}
