// One clearing of bytes at 1,000,000 accounted files right after a change:
// the plain rebuild (a double-ended queue of (key, path) copies, fully
// sorted), the rebuild that sorts only the chunk it needs, and the utility's
// clearCache over its order kept in step with the accounting. All reach the
// same files in the same order; that is checked before timing. No file is
// touched: the records are synthetic.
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

// Bytes of the copy each change adds: larger than any record, so one
// clearing of it removes one or two files.
static const uint64_t copyBytes = 2100000;

// Arg: the clearing in thousandths of the accounted bytes; 0: one copy's.
static uint64_t requestOf(benchmark::State &state){
  return state.range(0) ? totalBytes / 1000 * (uint64_t)state.range(0) : copyBytes;
}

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

// The whole clearCache on a freshly put accounting, deletions included: the
// order is built from scratch each time. The cache directory is empty, so
// each deletion finds its file gone (one failed openat) and still counts;
// the records are put back between runs.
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

// The utility in its steady state: the order was built by an earlier
// clearing; each iteration accounts one new copy (a change) and clears what
// it brought over the limit, as the watcher does for a new file. The first
// clearing's files are checked against the plain rebuild. Arg 1: every
// file's score decays (none scores 0), so the clearings take decaying files.
static void BM_ClearAfterOneChange(benchmark::State &state){
  const AttributeMap &map = records();
  mkdir(dir.c_str(), 0755);
  if (!openCacheRoot(dir)){
    state.SkipWithError("no cache folder");
    return;
  }
  Util::debugLevel = DLVL_WARN;
  resetAccounting();
  AttributeMap copy = map;
  if (state.range(0)){
    uint64_t i = 0;
    for (auto &e : copy){
      if (e.second.lastdecay && e.second.frequency){continue;}
      e.second.frequency = 1024 * (1 + ++i % 19);
      e.second.lastdecay = now - (i * 104729) % 432000000;
    }
  }
  mergeScan(copy);
  uint64_t limit = currentSize;
  cacheNow = []{return now;};
  clearCache(1); // builds the order
  size_t k = 0;
  auto change = [&]{
    cacheAttribute r;
    r.size = copyBytes;
    r.frequency = 1024;
    r.gentime = 1000000;
    r.lastdecay = now;
    std::string path = "/bench/copy" + std::to_string(k++) + ".ts";
    Cache::mapPath(path, false, false);
    accountFile(path, &r);
  };
  {
    change();
    AttributeMap before = attributeMap;
    std::vector<std::string> want = selectSorted(before, currentSize - limit);
    clearCache(currentSize - limit);
    for (const std::string &p : want){
      if (attributeMap.count(p)){
        state.SkipWithError("the clearing left a file the plain rebuild takes");
        break;
      }
    }
    if (attributeMap.size() + want.size() != before.size()){state.SkipWithError("the clearing took other files");}
  }
  ScoreIndex::Stats s0 = scoreList.stats;
  for (auto _ : state){
    change();
    if (!clearCache(currentSize - limit)){state.SkipWithError("clearCache failed");}
  }
  state.counters["scored_per_clearing"] = (double)(scoreList.stats.scored - s0.scored) / (double)state.iterations();
  state.counters["fallbacks"] = (double)(scoreList.stats.fallbacks - s0.fallbacks);
  state.counters["index_B_per_file"] = (double)scoreList.bytes() / (double)attributeMap.size();
  cacheNow = Util::currentUnixMs;
  resetAccounting();
  closeCacheRoot();
  rmdir(dir.c_str());
}

BENCHMARK(BM_ClearSortedDeque)->ArgName("permille")->Arg(0)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClearPartial)->ArgName("permille")->Arg(0)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClearCacheAfterChange)->ArgName("permille")->Arg(0)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClearAfterOneChange)->ArgName("all_decaying")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
