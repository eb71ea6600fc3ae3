// The packet sorter's steady cycle of a sender (first entry, replace it by
// that track's next time, first non-ghost time) at several track counts, in
// both modes, beside a bare std::set / std::deque doing the same operations.
#include "lib/stream.h"
#include <benchmark/benchmark.h>
#include <deque>
#include <set>

namespace{
  // Tracks advance by different steps so that their order keeps changing.
  uint64_t step(uint64_t track){return 20 + (track * 7) % 23;}

  Util::sortedPageInfo entry(uint64_t track, uint64_t time){
    Util::sortedPageInfo e;
    e.trackId = track;
    e.time = time;
    return e;
  }

  template <typename C> uint64_t firstNonGhost(const C &entries){
    for (const Util::sortedPageInfo &e : entries){
      if (!e.ghost && !e.movedBack){return e.time;}
    }
    return 0;
  }
}// namespace

static void BM_SorterCycle(benchmark::State &state){
  uint64_t tracks = (uint64_t)state.range(0);
  bool sync = state.range(1);
  Util::packetSorter s;
  s.setSyncMode(sync);
  for (uint64_t t = 0; t < tracks; ++t){s.insert(entry(t, t));}
  for (auto _ : state){
    const Util::sortedPageInfo *first = s.begin();
    s.replaceFirst(entry(first->trackId, first->time + step(first->trackId)));
    benchmark::DoNotOptimize(s.nonGhost());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SorterCycle)->ArgsProduct({{2, 8, 64}, {1, 0}})->ArgNames({"tracks", "sync"});

static void BM_BareSetCycle(benchmark::State &state){
  uint64_t tracks = (uint64_t)state.range(0);
  std::set<Util::sortedPageInfo> s;
  for (uint64_t t = 0; t < tracks; ++t){s.insert(entry(t, t));}
  for (auto _ : state){
    Util::sortedPageInfo first = *s.begin();
    s.erase(s.begin());
    s.insert(entry(first.trackId, first.time + step(first.trackId)));
    benchmark::DoNotOptimize(firstNonGhost(s));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSetCycle)->Arg(2)->Arg(8)->Arg(64)->ArgNames({"tracks"});

static void BM_BareDequeCycle(benchmark::State &state){
  uint64_t tracks = (uint64_t)state.range(0);
  std::deque<Util::sortedPageInfo> s;
  for (uint64_t t = 0; t < tracks; ++t){s.push_back(entry(t, t));}
  for (auto _ : state){
    Util::sortedPageInfo first = s.front();
    s.pop_front();
    s.push_back(entry(first.trackId, first.time + step(first.trackId)));
    benchmark::DoNotOptimize(firstNonGhost(s));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareDequeCycle)->Arg(2)->Arg(8)->Arg(64)->ArgNames({"tracks"});

BENCHMARK_MAIN();
