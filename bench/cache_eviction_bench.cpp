// One clearing of bytes at 1,000,000 accounted files right after a change,
// so the score list is rebuilt: the plain way (a double-ended queue of
// (key, path) copies, fully sorted) against the list of pointers to the
// accounting's keys that sorts only the chunk it needs. Both reach the same files in the same order; that is
// checked before timing. No file is touched: the records are synthetic.
#include "lib/cache.h"
#include "lib/defines.h"
#include "lib/timing.h"
#include "src/utils/cache_accounting.h"
#include "src/utils/cache_eviction.h"
#include "src/utils/cache_layout.h"
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

static const size_t files = 1000000;
// Stays empty: the records name files that are not there.
static const std::string dir = "/tmp/vorn-bench-evict/";
static uint64_t now = 0;
static uint64_t totalBytes = 0;

static const AttributeMap &records(){
  static AttributeMap map;
  if (!map.empty()){return map;}
  now = Util::currentUnixMs();
  Cache::setCachePath(dir);
  std::mt19937_64 rng(42);
  map.reserve(files);
  for (size_t i = 0; i < files; ++i){
    std::string file = "/live/stream" + std::to_string(i % 500) + "/seg" + std::to_string(i) + ".ts";
    Cache::mapPath(file, false, false);
    cacheAttribute r;
    r.size = 1000 + rng() % 2000000;
    r.frequency = 1024 * (rng() % 20);
    r.gentime = rng() % 1000;
    r.lastdecay = (rng() % 8) ? now - rng() % 432000000 : 0;
    r.stream = "stream" + std::to_string(i % 500);
    totalBytes += r.size;
    map.emplace(file, r);
  }
  return map;
}

// The files a clearing of bytes marks, in order, the plain way.
static std::vector<std::string> selectSorted(const AttributeMap &map, uint64_t bytes){
  std::vector<std::string> picked;
  auto list = sortedScoreList(map, now);
  uint64_t marked = 0;
  while (!list.empty() && marked < bytes){
    auto it = map.find(list.front().second);
    if (it != map.end()){
      picked.push_back(list.front().second);
      marked += it->second.size;
    }
    list.pop_front();
  }
  return picked;
}

static std::vector<std::string> selectPartial(const AttributeMap &map, uint64_t bytes){
  std::vector<std::string> picked;
  ScoreList list;
  list.rebuild(map, now);
  list.expect(bytes / (totalBytes / map.size() + 1) * 2 + 1); // as clearCache does
  uint64_t marked = 0;
  while (!list.empty() && marked < bytes){
    const AttributeNode &node = list.pop();
    picked.push_back(node.first);
    marked += node.second.size;
  }
  return picked;
}

// Arg: the clearing in thousandths of the accounted bytes.
static uint64_t requestOf(benchmark::State &state){return totalBytes / 1000 * (uint64_t)state.range(0);}

static void checkSameOrder(uint64_t bytes){
  if (selectSorted(records(), bytes) != selectPartial(records(), bytes)){
    fprintf(stderr, "The partial list and the sorted list disagree for %llu bytes\n", (unsigned long long)bytes);
    abort();
  }
}

static void BM_ClearSortedDeque(benchmark::State &state){
  const AttributeMap &map = records();
  uint64_t bytes = requestOf(state);
  checkSameOrder(bytes);
  size_t n = 0;
  for (auto _ : state){n = selectSorted(map, bytes).size();}
  state.counters["files_marked"] = (double)n;
}

static void BM_ClearPartial(benchmark::State &state){
  const AttributeMap &map = records();
  uint64_t bytes = requestOf(state);
  size_t n = 0;
  for (auto _ : state){n = selectPartial(map, bytes).size();}
  state.counters["files_marked"] = (double)n;
}

// The whole clearCache after a change, deletions included. The cache
// directory is empty, so each deletion finds its file gone (one failed
// openat) and still counts; the records are put back between runs.
static void BM_ClearCacheAfterChange(benchmark::State &state){
  const AttributeMap &map = records();
  uint64_t bytes = requestOf(state);
  mkdir(dir.c_str(), 0755);
  if (!openCacheRoot(dir)){
    state.SkipWithError("no cache folder");
    return;
  }
  Util::debugLevel = DLVL_WARN;
  for (auto _ : state){
    state.PauseTiming();
    resetAccounting();
    attributeMap = map;
    currentSize = totalBytes;
    state.ResumeTiming();
    if (!clearCache(bytes)){state.SkipWithError("clearCache failed");}
  }
  resetAccounting();
  closeCacheRoot();
  rmdir(dir.c_str());
}

BENCHMARK(BM_ClearSortedDeque)->ArgName("permille")->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClearPartial)->ArgName("permille")->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClearCacheAfterChange)->ArgName("permille")->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
