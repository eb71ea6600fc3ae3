// Parse and compact print of one generated document of a few MB, side by
// side with nlohmann/json and RapidJSON on the same text.
#include "bench/bench_document.h"
#include "lib/json.h"
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <cstdio>
#include <string>

namespace{
  void parseOurs(benchmark::State &state){
    const std::string &doc = BenchDocument::text();
    for (auto _ : state){
      JSON::Value v;
      v.readBuffer(doc.data(), doc.size());
      benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(state.iterations() * doc.size());
  }

  void parseNlohmann(benchmark::State &state){
    const std::string &doc = BenchDocument::text();
    for (auto _ : state){
      nlohmann::json j = nlohmann::json::parse(doc);
      benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(state.iterations() * doc.size());
  }

  void parseRapid(benchmark::State &state){
    const std::string &doc = BenchDocument::text();
    for (auto _ : state){
      rapidjson::Document d;
      d.Parse(doc.data(), doc.size());
      benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(state.iterations() * doc.size());
  }

  // All three print pure ASCII (non-ASCII as \u escapes), as ours always does.
  void printOurs(benchmark::State &state){
    JSON::Value v = JSON::parseText(BenchDocument::text());
    size_t bytes = 0;
    for (auto _ : state){
      std::string s = v.toString();
      bytes += s.size();
      benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(bytes);
  }

  void printNlohmann(benchmark::State &state){
    nlohmann::json j = nlohmann::json::parse(BenchDocument::text());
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
    d.Parse(BenchDocument::text().data(), BenchDocument::text().size());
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
