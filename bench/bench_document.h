// The few-MB JSON document that the JSON and packed-form benchmarks share.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace BenchDocument{
  // Records as a service would log or send them: nested objects, arrays,
  // integers, doubles, booleans, nulls and strings with escapes and UTF-8.
  inline std::string make(){
    // Entries go between quotes unescaped, so each must already be valid JSON string content; the
    // split before "5" keeps the hex escape from swallowing that digit.
    static const char *words[] = {"alpha", "beta", "gamma", "delta", "caf\xC3\xA9", "line\\nbreak",
                                  "quote\\\"d", "tab\\there", "\\u00e9t\\u00e9", "path\\/to", "\xE2\x82\xAC" "5",
                                  "plain text of some length, as descriptions have"};
    const size_t nWords = sizeof(words) / sizeof(words[0]);
    uint64_t seed = 12345;
    auto rnd = [&seed](){
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      // The top 31 bits are kept because the low bits of such a generator repeat quickly, which
      // would show in rnd() % 2.
      return (uint32_t)(seed >> 33);
    };
    std::string out = "{\"version\":3,\"generated\":\"2026-12-19T00:00:00Z\",\"records\":[";
    char buf[256];
    for (int i = 0; i < 12000; ++i){
      if (i){out += ',';}
      // Two of the longest words (47 bytes each) still fit in buf; longer ones could be cut
      // silently, breaking the JSON.
      snprintf(buf, sizeof(buf),
               "{\"id\":%d,\"name\":\"%s %s\",\"active\":%s,\"score\":%.6f,\"ratio\":%.3e,\"parent\":null,",
               i, words[rnd() % nWords], words[rnd() % nWords], rnd() % 2 ? "true" : "false",
               (rnd() % 1000000) / 1000.0, (rnd() % 100000) / 7.0);
      out += buf;
      out += "\"tags\":[";
      // n is drawn once per record, 0 to 4; zero leaves an empty array.
      for (uint32_t t = 0, n = rnd() % 5; t < n; ++t){
        if (t){out += ',';}
        out += '"';
        out += words[rnd() % nWords];
        out += '"';
      }
      // A draw of 0 gives latitude -90, 179999 gives 89.999.
      snprintf(buf, sizeof(buf),
               "],\"geo\":{\"lat\":%.5f,\"lon\":%.5f,\"alt\":%u},\"history\":[", (int)(rnd() % 180000) / 1000.0 - 90,
               (int)(rnd() % 360000) / 1000.0 - 180, rnd() % 5000);
      out += buf;
      for (uint32_t h = 0, n = rnd() % 12; h < n; ++h){
        if (h){out += ',';}
        // Widening before multiplying avoids 32-bit wraparound; results run from -2000000000000 to
        // 147483647000.
        out += std::to_string((int64_t)rnd() * 1000 - 2000000000000LL);
      }
      snprintf(buf, sizeof(buf), "],\"meta\":{\"owner\":{\"uid\":%u,\"group\":\"g%u\"},\"flags\":[%s,%s]}}",
               rnd() % 65536, rnd() % 100, rnd() % 2 ? "true" : "false", rnd() % 2 ? "null" : "1");
      out += buf;
    }
    out += "]}";
    return out;
  }

  /// The document, made once.
  inline const std::string &text(){
    // The first call pays for the build, and concurrent first callers wait for it.
    static const std::string doc = make();
    return doc;
  }
}// namespace BenchDocument
