// Parse, destruction, compact and indented print of three generated
// documents, side by side with nlohmann/json and RapidJSON on the same text
// in one run, and the peak heap per parsed byte of each parse.
#include "bench/bench_document.h"
#include "lib/json.h"
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

// ---- heap accounting: every operator new and RapidJSON's base allocator ----
// Only while a peak is measured, so that the timed runs pay nothing for it
// (blocks made before and freed during a measurement lower the count a little).

namespace{
  std::atomic<bool> counting{false};
  std::atomic<long long> heapNow{0}, heapPeak{0};

  void *counted(void *p){
    if (!p){throw std::bad_alloc();}
    if (!counting.load(std::memory_order_relaxed)){return p;}
    long long now = heapNow += malloc_usable_size(p);
    long long peak = heapPeak.load(std::memory_order_relaxed);
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now)){}
    return p;
  }
  void uncounted(void *p){
    if (p && counting.load(std::memory_order_relaxed)){heapNow -= malloc_usable_size(p);}
  }
}// namespace

void *operator new(size_t n){return counted(malloc(n ? n : 1));}
void *operator new[](size_t n){return counted(malloc(n ? n : 1));}
void *operator new(size_t n, std::align_val_t a){return counted(aligned_alloc((size_t)a, (n + (size_t)a - 1) / (size_t)a * (size_t)a));}
void operator delete(void *p) noexcept{uncounted(p), free(p);}
void operator delete[](void *p) noexcept{uncounted(p), free(p);}
void operator delete(void *p, size_t) noexcept{uncounted(p), free(p);}
void operator delete[](void *p, size_t) noexcept{uncounted(p), free(p);}
void operator delete(void *p, std::align_val_t) noexcept{uncounted(p), free(p);}
void operator delete(void *p, size_t, std::align_val_t) noexcept{uncounted(p), free(p);}

namespace{
  // RapidJSON's malloc-based allocator, counted like the rest.
  struct CountingAllocator{
    static const bool kNeedFree = true;
    void *Malloc(size_t n){return n ? counted(malloc(n)) : nullptr;}
    void *Realloc(void *p, size_t, size_t n){
      if (!n){
        Free(p);
        return nullptr;
      }
      uncounted(p);
      return counted(realloc(p, n));
    }
    static void Free(void *p){
      uncounted(p);
      free(p);
    }
    bool operator==(const CountingAllocator &) const{return true;}
    bool operator!=(const CountingAllocator &) const{return false;}
  };
  typedef rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<CountingAllocator>, CountingAllocator> RapidDoc;

  // ---- the documents ----

  struct Rng{
    uint64_t seed;
    uint32_t operator()(){
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      return (uint32_t)(seed >> 33);
    }
  };

  // Records as a service would log or send them (the document the packed
  // form's benchmark shares).
  std::string mixedDocument(){return BenchDocument::make();}

  // An event log: 20 MB of small flat objects, keys in writing order.
  std::string eventDocument(){
    static const char *levels[] = {"debug", "info", "info", "info", "warn", "error"};
    static const char *events[] = {"segment_served", "playlist_served", "client_connected", "client_gone",
                                   "cache_hit", "cache_miss", "origin_fetch"};
    Rng rnd{777};
    std::string out = "[";
    char buf[512];
    uint64_t ts = 1797638400000ULL;
    for (uint32_t i = 0; out.size() < (20u << 20); ++i){
      ts += rnd() % 50;
      snprintf(buf, sizeof(buf),
               "%s{\"ts\":%llu,\"seq\":%u,\"level\":\"%s\",\"host\":\"edge-%02u\",\"event\":\"%s\","
               "\"stream\":\"live/channel%u\",\"bytes\":%u,\"ms\":%.2f,\"ok\":%s,\"client\":\"198.51.%u.%u\"}",
               i ? "," : "", (unsigned long long)ts, i, levels[rnd() % 6], rnd() % 40, events[rnd() % 7], rnd() % 64,
               rnd() % 2000000, (rnd() % 100000) / 100.0, rnd() % 10 ? "true" : "false", rnd() % 256, rnd() % 256);
      out += buf;
    }
    out += "]";
    return out;
  }

  // A configuration: sections nested eight deep, long keys, long strings.
  void configSection(std::string &out, Rng &rnd, int depth){
    static const char *parts[] = {"upstream", "connection", "maximum", "timeout", "milliseconds", "retry",
                                  "backoff", "cache", "segment", "playlist", "origin", "fallback", "certificate",
                                  "authority", "listener", "interface", "bandwidth", "estimate", "window", "policy"};
    auto key = [&](){
      std::string k;
      for (uint32_t w = 0, n = 3 + rnd() % 4; w < n; ++w){
        if (w){k += '_';}
        k += parts[rnd() % 20];
      }
      return k;
    };
    auto text = [&](){
      std::string t;
      for (uint32_t w = 0, n = 6 + rnd() % 20; w < n; ++w){
        if (w){t += rnd() % 5 ? ' ' : '/';}
        t += parts[rnd() % 20];
      }
      return t;
    };
    out += '{';
    for (int i = 0; i < 4; ++i){
      if (i){out += ',';}
      out += '"' + key() + "\":\"" + text() + '"';
    }
    out += ",\"" + key() + "\":" + std::to_string(rnd() % 100000);
    out += ",\"" + key() + "\":" + (rnd() % 2 ? "true" : "false");
    out += ",\"" + key() + "_list\":[\"" + text() + "\",\"" + text() + "\"]";
    if (depth < 8){
      for (int s = 0; s < 3; ++s){
        out += ",\"" + key() + "_section\":";
        configSection(out, rnd, depth + 1);
      }
    }
    out += '}';
  }

  std::string configDocument(){
    Rng rnd{4242};
    std::string out;
    configSection(out, rnd, 1);
    return out;
  }

  struct Doc{
    const char *name;
    std::string text;
  };

  // ---- one benchmark of each kind per library ----

  template <typename P> double peakPerByte(const std::string &text, P parse){
    heapNow = 0;
    heapPeak = 0;
    counting = true;
    parse(text);
    counting = false;
    return double(heapPeak.load()) / text.size();
  }

  void parseOurs(benchmark::State &state, const Doc *d){
    for (auto _ : state){
      JSON::Value v;
      v.readBuffer(d->text.data(), d->text.size());
      benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(state.iterations() * d->text.size());
    state.counters["peak_per_byte"] = peakPerByte(d->text, [](const std::string &t){JSON::Value v(t.data(), t.size());});
  }

  void parseNlohmann(benchmark::State &state, const Doc *d){
    for (auto _ : state){
      nlohmann::json j = nlohmann::json::parse(d->text);
      benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(state.iterations() * d->text.size());
    state.counters["peak_per_byte"] = peakPerByte(d->text, [](const std::string &t){
      nlohmann::json j = nlohmann::json::parse(t);
      benchmark::DoNotOptimize(j);
    });
  }

  void parseRapid(benchmark::State &state, const Doc *d){
    for (auto _ : state){
      RapidDoc r;
      r.Parse(d->text.data(), d->text.size());
      benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(state.iterations() * d->text.size());
    state.counters["peak_per_byte"] = peakPerByte(d->text, [](const std::string &t){
      RapidDoc r;
      r.Parse(t.data(), t.size());
    });
  }

  // Destruction alone: the parse is left out of the time.
  template <typename T, typename P> void destroyLoop(benchmark::State &state, const Doc *d, P parse){
    for (auto _ : state){
      state.PauseTiming();
      T *v = parse(d->text);
      state.ResumeTiming();
      delete v;
    }
  }

  void destroyOurs(benchmark::State &state, const Doc *d){
    destroyLoop<JSON::Value>(state, d, [](const std::string &t){return new JSON::Value(t.data(), t.size());});
  }
  void destroyNlohmann(benchmark::State &state, const Doc *d){
    destroyLoop<nlohmann::json>(state, d, [](const std::string &t){return new nlohmann::json(nlohmann::json::parse(t));});
  }
  void destroyRapid(benchmark::State &state, const Doc *d){
    destroyLoop<RapidDoc>(state, d, [](const std::string &t){
      RapidDoc *r = new RapidDoc();
      r->Parse(t.data(), t.size());
      return r;
    });
  }

  // All three print pure ASCII (non-ASCII as \u escapes), as ours always does.
  template <typename F> void printLoop(benchmark::State &state, F print){
    size_t bytes = 0;
    for (auto _ : state){bytes += print();}
    state.SetBytesProcessed(bytes);
  }

  // Compact (pretty false) or indented with two blanks per level in all
  // three (the indented layouts differ a little).
  template <bool pretty> void printOurs(benchmark::State &state, const Doc *d){
    JSON::Value v = JSON::parseText(d->text);
    printLoop(state, [&](){
      std::string s = pretty ? v.toPrettyString() : v.toString();
      benchmark::DoNotOptimize(s);
      return s.size();
    });
  }
  template <bool pretty> void printNlohmann(benchmark::State &state, const Doc *d){
    nlohmann::json j = nlohmann::json::parse(d->text);
    printLoop(state, [&](){
      std::string s = j.dump(pretty ? 2 : -1, ' ', true);
      benchmark::DoNotOptimize(s);
      return s.size();
    });
  }
  template <bool pretty> void printRapid(benchmark::State &state, const Doc *d){
    typedef rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::ASCII<>> Compact;
    typedef rapidjson::PrettyWriter<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::ASCII<>> Indented;
    RapidDoc r;
    r.Parse(d->text.data(), d->text.size());
    printLoop(state, [&](){
      rapidjson::StringBuffer sb;
      typename std::conditional<pretty, Indented, Compact>::type w(sb);
      if constexpr (pretty){w.SetIndent(' ', 2);}
      r.Accept(w);
      benchmark::DoNotOptimize(sb.GetString());
      return sb.GetSize();
    });
  }
}// namespace

int main(int argc, char **argv){
  static const Doc docs[] = {{"mixed", mixedDocument()}, {"events", eventDocument()}, {"config", configDocument()}};
  typedef void (*Bench)(benchmark::State &, const Doc *);
  static const struct{
    const char *name;
    Bench fn;
  } benches[] = {{"parse/ours", parseOurs},           {"parse/nlohmann", parseNlohmann},
                 {"parse/rapidjson", parseRapid},     {"destroy/ours", destroyOurs},
                 {"destroy/nlohmann", destroyNlohmann}, {"destroy/rapidjson", destroyRapid},
                 {"print/ours", printOurs<false>},     {"print/nlohmann", printNlohmann<false>},
                 {"print/rapidjson", printRapid<false>}, {"pretty/ours", printOurs<true>},
                 {"pretty/nlohmann", printNlohmann<true>}, {"pretty/rapidjson", printRapid<true>}};
  for (const Doc &d : docs){
    fprintf(stderr, "document %s: %zu bytes\n", d.name, d.text.size());
    for (const auto &b : benches){
      // The least of the repetitions (--benchmark_repetitions) is the figure
      // least disturbed by the other work of a shared machine.
      auto *r = benchmark::RegisterBenchmark((std::string(b.name) + "/" + d.name).c_str(), b.fn, &d)
                    ->Unit(benchmark::kMillisecond)
                    ->ComputeStatistics("min", [](const std::vector<double> &v){return *std::min_element(v.begin(), v.end());});
      // A destruction takes a parse outside the time: a fixed count keeps
      // the near-free ones from running thousands of untimed parses.
      if (!strncmp(b.name, "destroy/", 8)){r->Iterations(10);}
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)){return 1;}
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
