// Time, key, part and page lookups over a video track on tmpfs pages, at
// 60 keys / 1,800 parts and at 10,000 keys / 1,000,000 parts, with the time
// limiter off and on (cut to the middle half), beside std::upper_bound over
// a vector of the same key times.
#include "bench/index_bench.h"
#include <algorithm>
#include <benchmark/benchmark.h>
#include <map>
#include <vector>

namespace{
  // Part n starts at n * 40 ms, so dividing any lookup time by this gives the number of the part
  // that covers it.
  const uint64_t FRAME_MS = 40;
  const uint64_t PAGE_KEYS = 100;

  struct Index{
    IndexBench::Stream stream{false};
    size_t track = 0;
    std::vector<uint64_t> keyTimes;
    std::vector<uint64_t> times; ///< lookup times, spread over the window
    std::vector<uint64_t> partNums;
    std::vector<uint64_t> keyNums;

    Index(uint64_t keys, uint64_t parts, bool limited){
      // Parts must be a whole multiple of keys, or the loop below would make more keys than asked
      // for. Both sizes fit: 1,800 / 60 = 30 and 1,000,000 / 10,000 = 100 parts per key.
      uint64_t perKey = parts / keys;
      track = stream.track("video", "H264", parts, keys, keys, keys / PAGE_KEYS + 1);
      QVSC::Meta &m = *stream.meta;
      for (uint64_t n = 0; n < parts; ++n){
        if (!(n % perKey)){keyTimes.push_back(n * FRAME_MS);}
        m.update(n * FRAME_MS, (n % 3) * 40, (uint32_t)track, 3000, 0, !(n % perKey));
      }
      addPages(keys);
      uint64_t from = 0, to = parts * FRAME_MS;
      // With 1,800 parts the track spans 72,000 ms and the limited window is 18,000 to 54,000 ms.
      if (limited){
        from = to / 4;
        to = to * 3 / 4;
        m.applyLimiter(from, to);
      }
      // A fixed seed gives every run the same lookups. The multiplication wraps modulo 2^64, and
      // the shift below drops the low bits, which repeat soonest in such a generator.
      uint64_t seed = 7;
      for (int i = 0; i < 1024; ++i){
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        uint64_t t = from + (seed >> 20) % (to - from);
        times.push_back(t);
        // These numbers count from the start of the track even when it is limited. At 30 parts per
        // key, t = 50,000 gives part 1250 and key 41.
        partNums.push_back(t / FRAME_MS);
        keyNums.push_back(t / FRAME_MS / perKey);
      }
    }

    // One loaded data page per 100 keys, as the buffer of a VOD input keeps.
    void addPages(uint64_t keys){
      QVSC::Track &t = *stream.meta->loadedTrack(track);
      // 60 keys give one page, 10,000 give 100.
      for (uint64_t p = 0; p * PAGE_KEYS < keys; ++p){
        t.pages.setInt("firstkey", p * PAGE_KEYS, p);
        t.pages.setInt("keycount", PAGE_KEYS, p);
        t.pages.setInt("avail", 1, p);
        t.pages.setInt("firsttime", keyTimes[p * PAGE_KEYS], p);
        t.pages.appendRecords(1);
      }
    }
  };

  // Builds each index on first use and keeps it, because the benchmark library may call a
  // benchmark function several times while it settles the iteration count. Any key count other
  // than 60 gets 1,000,000 parts.
  Index &indexFor(uint64_t keys, bool limited){
    static std::map<std::pair<uint64_t, bool>, std::unique_ptr<Index>> made;
    std::unique_ptr<Index> &slot = made[{keys, limited}];
    if (!slot){slot.reset(new Index(keys, keys == 60 ? 1800 : 1000000, limited));}
    return *slot;
  }

  typedef uint64_t (*Lookup)(const Index &x, size_t i);

  uint64_t keyIndexForTime(const Index &x, size_t i){
    return x.stream.meta->getKeyIndexForTime((uint32_t)x.track, x.times[i]);
  }
  uint64_t fragmentIndexForTime(const Index &x, size_t i){
    return x.stream.meta->getFragmentIndexForTime((uint32_t)x.track, x.times[i]);
  }
  uint64_t partIndex(const Index &x, size_t i){return x.stream.meta->getPartIndex(x.times[i], x.track);}
  uint64_t partTime(const Index &x, size_t i){return x.stream.meta->getPartTime((uint32_t)x.partNums[i], x.track);}
  uint64_t keyNumForTime(const Index &x, size_t i){
    return x.stream.meta->getKeyNumForTime((uint32_t)x.track, x.times[i]);
  }
  uint64_t pageIndexForKey(const Index &x, size_t i){
    return x.stream.meta->getPageIndexForKey((uint32_t)x.track, x.keyNums[i]);
  }
  // Counts the keys at or before the time, so the result is one above that key's index: with keys
  // every 1,200 ms, 50,000 gives 42 for key 41. It searches the whole vector, limited or not.
  uint64_t upperBound(const Index &x, size_t i){
    return std::upper_bound(x.keyTimes.begin(), x.keyTimes.end(), x.times[i]) - x.keyTimes.begin();
  }

  void runLookup(benchmark::State &state, Lookup lookup){
    Index &x = indexFor((uint64_t)state.range(0), state.range(1));
    size_t i = 0;
    for (auto _ : state){
      benchmark::DoNotOptimize(lookup(x, i));
      // The mask wraps 1023 to 0, so it must stay one below the length of the lookup arrays, and
      // that length a power of two.
      i = (i + 1) & 1023;
    }
    state.SetItemsProcessed(state.iterations());
  }
}// namespace

int main(int argc, char **argv){
  return IndexBench::run(argc, argv, []{
    struct Named{
      const char *name;
      Lookup lookup;
    } lookups[] = {{"getKeyIndexForTime", keyIndexForTime}, {"getFragmentIndexForTime", fragmentIndexForTime},
                   {"getPartIndex", partIndex},             {"getPartTime", partTime},
                   {"getKeyNumForTime", keyNumForTime},     {"getPageIndexForKey", pageIndexForKey},
                   {"upper_bound_baseline", upperBound}};
    for (const Named &n : lookups){
      // Copied so that the registered lambda holds the pointer itself and not a reference into
      // this local table.
      Lookup l = n.lookup;
      benchmark::RegisterBenchmark(n.name, [l](benchmark::State &s){runLookup(s, l);})
          ->ArgNames({"keys", "limited"})
          ->ArgsProduct({{60, 10000}, {0, 1}});
    }
  });
}
