// Parse and compact print of one generated document of a few MB, side by
// side with nlohmann/json and RapidJSON on the same text.
#include "lib/json.h"
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <cstdio>
#include <string>

namespace{
  // Records as a service would log or send them: nested objects, arrays,
  // integers, doubles, booleans, nulls and strings with escapes and UTF-8.
  std::string makeDocument(){
    static const char *words[] = {"alpha", "beta", "gamma", "delta", "caf\xC3\xA9", "line\\nbreak",
                                  "quote\\\"d", "tab\\there", "\\u00e9t\\u00e9", "path\\/to", "\xE2\x82\xAC" "5",
                                  "plain text of some length, as descriptions have"};
    const size_t nWords = sizeof(words) / sizeof(words[0]);
    uint64_t seed = 12345;
    auto rnd = [&seed](){
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      return (uint32_t)(seed >> 33);
    };
    std::string out = "{\"version\":3,\"generated\":\"2026-12-19T00:00:00Z\",\"records\":[";
    char buf[256];
    for (int i = 0; i < 12000; ++i){
      if (i){out += ',';}
      snprintf(buf, sizeof(buf),
               "{\"id\":%d,\"name\":\"%s %s\",\"active\":%s,\"score\":%.6f,\"ratio\":%.3e,\"parent\":null,",
               i, words[rnd() % nWords], words[rnd() % nWords], rnd() % 2 ? "true" : "false",
               (rnd() % 1000000) / 1000.0, (rnd() % 100000) / 7.0);
      out += buf;
      out += "\"tags\":[";
      for (uint32_t t = 0, n = rnd() % 5; t < n; ++t){
        if (t){out += ',';}
        out += '"';
        out += words[rnd() % nWords];
        out += '"';
      }
      snprintf(buf, sizeof(buf),
               "],\"geo\":{\"lat\":%.5f,\"lon\":%.5f,\"alt\":%u},\"history\":[", (int)(rnd() % 180000) / 1000.0 - 90,
               (int)(rnd() % 360000) / 1000.0 - 180, rnd() % 5000);
      out += buf;
      for (uint32_t h = 0, n = rnd() % 12; h < n; ++h){
        if (h){out += ',';}
        out += std::to_string((int64_t)rnd() * 1000 - 2000000000000LL);
      }
      snprintf(buf, sizeof(buf), "],\"meta\":{\"owner\":{\"uid\":%u,\"group\":\"g%u\"},\"flags\":[%s,%s]}}",
               rnd() % 65536, rnd() % 100, rnd() % 2 ? "true" : "false", rnd() % 2 ? "null" : "1");
      out += buf;
    }
    out += "]}";
    return out;
  }

  const std::string &document(){
    static const std::string doc = makeDocument();
    return doc;
  }

  void parseOurs(benchmark::State &state){
    const std::string &doc = document();
    for (auto _ : state){
      JSON::Value v;
      v.readBuffer(doc.data(), doc.size());
      benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(state.iterations() * doc.size());
  }

  void parseNlohmann(benchmark::State &state){
    const std::string &doc = document();
    for (auto _ : state){
      nlohmann::json j = nlohmann::json::parse(doc);
      benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(state.iterations() * doc.size());
  }

  void parseRapid(benchmark::State &state){
    const std::string &doc = document();
    for (auto _ : state){
      rapidjson::Document d;
      d.Parse(doc.data(), doc.size());
      benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(state.iterations() * doc.size());
  }

  // All three print pure ASCII (non-ASCII as \u escapes), as ours always does.
  void printOurs(benchmark::State &state){
    JSON::Value v = JSON::parseText(document());
    size_t bytes = 0;
    for (auto _ : state){
      std::string s = v.toString();
      bytes += s.size();
      benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(bytes);
  }

  void printNlohmann(benchmark::State &state){
    nlohmann::json j = nlohmann::json::parse(document());
    size_t bytes = 0;
    for (auto _ : state){
      std::string s = j.dump(-1, ' ', true);
      bytes += s.size();
      benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(bytes);
  }

  void printRapid(benchmark::State &state){
    rapidjson::Document d;
    d.Parse(document().data(), document().size());
    size_t bytes = 0;
    for (auto _ : state){
      rapidjson::StringBuffer sb;
      rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::ASCII<>> w(sb);
      d.Accept(w);
      bytes += sb.GetSize();
      benchmark::DoNotOptimize(sb.GetString());
    }
    state.SetBytesProcessed(bytes);
  }
}// namespace

BENCHMARK(parseOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(parseNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(parseRapid)->Unit(benchmark::kMillisecond);
BENCHMARK(printOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(printNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(printRapid)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
