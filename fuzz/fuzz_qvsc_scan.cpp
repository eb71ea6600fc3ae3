// Every scanner operation over arbitrary bytes in an exact-size copy (the
// sanitizer sees any read past the view): lookups, walks and conversions a
// few levels down, the pretty text, the JSON conversion and blanking.
#include "lib/defines.h"
#include "lib/json.h"
#include "lib/qvsc.h"
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

static volatile uint64_t sink;

static void visit(const QVSC::Scan &s, int depth){
  char *data;
  size_t len;
  s.getString(data, len);
  sink = sink + (data ? len : 0) + (uint64_t)s.asInt() + (s.asDouble() != 0.0) + s.asBool() + s.asString().size();
  sink = sink + s.isInt() + s.isString() + s.isNull() + s.isDouble() + s.isArray() + s.isObject();
  size_t n = s.getSize();
  std::string first = s.getIndiceName(0);
  sink = sink + n + s.hasMember(first) + s.getMember(first.c_str()).getType() + s.getIndiceName(n).size();
  if (depth > 2){return;}
  for (size_t i = 0; i < n && i < 16; ++i){visit(s.getIndice(i), depth + 1);}
  size_t calls = 0;
  s.forEachMember([&](const QVSC::Scan &v, const std::string &key){
    if (++calls < 16){sink = sink + key.size() + s.getMember(key).getType() + v.getType();}
  });
  s.forEachMember([&](const QVSC::Scan &v){sink = sink + v.getType();});
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  Util::debugLevel = 0; // asJSON logs unknown type bytes
  char *copy = (char *)malloc(size ? size : 1);
  memcpy(copy, data, size);
  QVSC::Scan s(copy, size);
  const char *end = QVSC::skipPacked(copy, copy + size);
  sink = sink + (end ? 1 : 0);
  visit(s, 0);
  s.toPrettyString(2);
  s.asJSON();
  std::string first = s.getIndiceName(0);
  s.blankMember(first.data(), first.size());
  if (!first.empty() && s.getIndiceName(0) != std::string(first.size(), '\0')){abort();}
  free(copy);
  return 0;
}
