// The packed form against the text form on the JSON benchmark's document,
// and in-place reads of a packet-like object against decoding it. Every
// document benchmark counts the text document's bytes, so MB/s compare
// directly.
#include "bench/bench_document.h"
#include "lib/json.h"
#include "lib/qvsc.h"
#include <benchmark/benchmark.h>
#include <map>
#include <string>

namespace{
  const JSON::Value &documentValue(){
    static const JSON::Value v = JSON::parseText(BenchDocument::text());
    return v;
  }

  const std::string &documentPacked(){
    static const std::string p = documentValue().toPacked();
    return p;
  }

  // Times one write of the document's value per iteration.
  template <typename F> void timeWrite(benchmark::State &state, F write){
    const JSON::Value &v = documentValue();
    for (auto _ : state){
      std::string s;
      write(v, s);
      benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(state.iterations() * BenchDocument::text().size());
  }

  // Times one read into a fresh value per iteration; without timedFree the
  // value is freed outside the timed part (freeing costs both reads alike).
  template <typename F> void timeRead(benchmark::State &state, bool timedFree, F read){
    for (auto _ : state){
      JSON::Value v;
      read(v);
      benchmark::DoNotOptimize(v);
      if (!timedFree){
        state.PauseTiming();
        v = JSON::Value();
        state.ResumeTiming();
      }
    }
    state.SetBytesProcessed(state.iterations() * BenchDocument::text().size());
  }

  void parseInto(JSON::Value &v){v.readBuffer(BenchDocument::text().data(), BenchDocument::text().size());}
  void readPackedInto(JSON::Value &v){JSON::readPacked(documentPacked(), v);}

  void printCompact(benchmark::State &state){
    timeWrite(state, [](const JSON::Value &v, std::string &s){v.toString(s);});
  }
  void toPacked(benchmark::State &state){
    timeWrite(state, [](const JSON::Value &v, std::string &s){v.toPacked(s);});
    state.counters["packed_bytes"] = (double)documentPacked().size();
  }
  void parseText(benchmark::State &state){timeRead(state, true, parseInto);}
  void readPacked(benchmark::State &state){timeRead(state, true, readPackedInto);}
  void parseTextNoFree(benchmark::State &state){timeRead(state, false, parseInto);}
  void readPackedNoFree(benchmark::State &state){timeRead(state, false, readPackedInto);}

  // A media packet's object: its head members and a frame of the given size
  // (an audio frame, a small and an average video frame at 5 Mbit/s, 30 fps).
  std::string &packetBytes(size_t frame){
    static std::map<size_t, std::string> made;
    std::string &p = made[frame];
    if (p.empty()){
      JSON::Value v;
      v["trackid"] = 1;
      v["time"] = 123456789;
      v["keyframe"] = 1;
      v["offset"] = 40;
      v["bpos"] = 987654321;
      v["data"] = std::string(frame, 'f');
      p = v.toPacked();
    }
    return p;
  }

  void packetScan(benchmark::State &state){
    std::string &bytes = packetBytes((size_t)state.range(0));
    for (auto _ : state){
      QVSC::Scan s(&bytes[0], bytes.size());
      char *data;
      size_t len;
      s.getMember("data").getString(data, len);
      int64_t sum = s.getMember("time").asInt() + s.getMember("trackid").asInt() + s.getMember("keyframe").asInt() +
                    s.getMember("offset").asInt() + (int64_t)len;
      benchmark::DoNotOptimize(sum);
      benchmark::DoNotOptimize(data);
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
  }

  void packetDecode(benchmark::State &state){
    std::string &bytes = packetBytes((size_t)state.range(0));
    for (auto _ : state){
      JSON::Value v = JSON::readPacked(bytes);
      const std::string &data = v["data"].asStringRef();
      int64_t sum = v["time"].asInt() + v["trackid"].asInt() + v["keyframe"].asInt() + v["offset"].asInt() +
                    (int64_t)data.size();
      benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
  }
}// namespace

BENCHMARK(printCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(toPacked)->Unit(benchmark::kMillisecond);
BENCHMARK(parseText)->Unit(benchmark::kMillisecond);
BENCHMARK(readPacked)->Unit(benchmark::kMillisecond);
BENCHMARK(parseTextNoFree)->Unit(benchmark::kMillisecond);
BENCHMARK(readPackedNoFree)->Unit(benchmark::kMillisecond);
BENCHMARK(packetScan)->Arg(512)->Arg(2048)->Arg(20480);
BENCHMARK(packetDecode)->Arg(512)->Arg(2048)->Arg(20480);
BENCHMARK_MAIN();
