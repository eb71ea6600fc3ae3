// The per-packet index update over track pages on tmpfs, beside appending
// the same part, key and fragment values to plain vectors of structs:
// a non-live audio track, a live video track (jitter, frame rate, and the
// oldest key removed as a live writer does), and a VOD import of 25 fps
// video and AAC in 2 s fragments, growth included, sized in hours by the
// benchmark's argument (10 by default: about 900,000 + 1,700,000 packets).
#include "bench/index_bench.h"
#include <benchmark/benchmark.h>
#include <vector>

namespace{
  // The plain baseline: what the update keeps, as vectors of structs.
  struct Part{
    uint32_t size;
    uint16_t duration;
    int16_t offset;
  };
  struct Key{
    uint64_t firstpart, bpos;
    uint32_t duration, number, parts;
    uint64_t time;
    uint32_t size;
  };
  struct Fragment{
    uint32_t duration;
    uint16_t keys;
    uint32_t firstkey, size;
  };
  struct PlainIndex{
    std::vector<Part> parts;
    std::vector<Key> keys;
    std::vector<Fragment> fragments;
    uint64_t last = 0;
    void add(uint64_t t, uint32_t size, bool key){
      if (parts.size()){parts.back().duration = (uint16_t)(t - last);}
      parts.push_back({size, (uint16_t)(parts.size() ? t - last : 0), 0});
      if (key || keys.empty()){
        if (keys.size()){keys.back().duration = (uint32_t)(t - keys.back().time);}
        uint64_t first = keys.size() ? keys.back().firstpart + keys.back().parts : 0;
        keys.push_back({first, 0, 0, (uint32_t)keys.size(), 0, t, 0});
        if (fragments.empty() || t - keys[fragments.back().firstkey].time >= 1900){
          fragments.push_back({0, 1, (uint32_t)keys.size() - 1, 0});
        }else{
          ++fragments.back().keys;
        }
      }else{
        keys.back().duration += (uint32_t)(t - last);
      }
      ++keys.back().parts;
      keys.back().size += size + 35;
      fragments.back().size += size;
      fragments.back().duration = (uint32_t)(t - keys[fragments.back().firstkey].time);
      last = t;
    }
  };

  const uint64_t AUDIO_MS = 21, VIDEO_MS = 40;
}// namespace

// Arg 0: the tables start at their defaults and grow; 1: sized for the run.
static void BM_UpdateAudioTrack(benchmark::State &state){
  IndexBench::Stream s(false);
  size_t a = state.range(0) ? s.track("audio", "AAC", 2000000, 2000000 / 90, 2000000 / 90) : s.track("audio", "AAC");
  uint64_t t = 0;
  for (auto _ : state){
    s.meta->update(t, 0, (uint32_t)a, 200 + (t & 63), 0, false);
    t += AUDIO_MS;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateAudioTrack)->Arg(0)->Arg(1)->Iterations(2000000);

static void BM_PlainAudioTrack(benchmark::State &state){
  PlainIndex plain;
  uint64_t t = 0;
  for (auto _ : state){
    plain.add(t, 200 + (t & 63), !(t % 2058));
    t += AUDIO_MS;
  }
  benchmark::DoNotOptimize(plain.parts.data());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainAudioTrack)->Iterations(2000000);

// A live writer keeps a window of keys: it removes the oldest past 10.
static void BM_UpdateLiveVideoTrack(benchmark::State &state){
  IndexBench::Stream s(true);
  size_t v = s.track("video", "H264");
  uint64_t t = 0, n = 0;
  Util::RelAccX &keys = s.meta->keys(v);
  for (auto _ : state){
    s.meta->update(t, (n % 3) * 40, (uint32_t)v, 3000 + (n & 1023), 0, !(n % 50));
    if (keys.getEndPos() - keys.getDeleted() > 10){s.meta->deleteFirstKey(v);}
    t += VIDEO_MS;
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateLiveVideoTrack)->Iterations(2000000);

static void BM_PlainLiveVideoTrack(benchmark::State &state){
  PlainIndex plain;
  uint64_t t = 0, n = 0;
  for (auto _ : state){
    plain.add(t, 3000 + (n & 1023), !(n % 50));
    t += VIDEO_MS;
    ++n;
  }
  benchmark::DoNotOptimize(plain.parts.data());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainLiveVideoTrack)->Iterations(2000000);

namespace{
  // The import's packets in time order: video every 40 ms (a key every 2 s),
  // AAC every 21.33 ms; add(video, time, size, key) for each.
  uint64_t importPackets(uint64_t hours){
    uint64_t endMs = hours * 3600 * 1000;
    return endMs / 40 + (endMs * 3 + 63) / 64;
  }

  template <typename Add> void import(uint64_t hours, Add add, std::vector<double> &tenthNs){
    uint64_t endMs = hours * 3600 * 1000, videoFrame = 0, audioFrame = 0, total = 0;
    uint64_t tenth = importPackets(hours) / 10;
    tenthNs.assign(10, 0);
    uint64_t started = IndexBench::nowNs();
    while (true){
      uint64_t vt = videoFrame * 40, at = audioFrame * 64 / 3;
      if (vt >= endMs && at >= endMs){break;}
      if (vt <= at){
        add(true, vt, 2000 + (videoFrame & 4095), !(videoFrame % 50));
        ++videoFrame;
      }else{
        add(false, at, 300 + (audioFrame & 63), false);
        ++audioFrame;
      }
      if (tenth && ++total % tenth == 0 && total / tenth <= 10){
        uint64_t now = IndexBench::nowNs();
        tenthNs[total / tenth - 1] = (double)(now - started) / tenth;
        started = now;
      }
    }
  }

  void reportTenths(benchmark::State &state, const std::vector<double> &tenthNs){
    state.counters["first_tenth_ns"] = tenthNs[0];
    state.counters["last_tenth_ns"] = tenthNs[9];
    state.counters["last_to_first"] = tenthNs[0] ? tenthNs[9] / tenthNs[0] : 0;
  }

}// namespace

static void BM_UpdateVodImport(benchmark::State &state){
  uint64_t hours = state.range(0);
  std::vector<double> tenths;
  for (auto _ : state){
    state.PauseTiming();
    {
      IndexBench::Stream s(false);
      size_t v = s.track("video", "H264"), a = s.track("audio", "AAC");
      state.ResumeTiming();
      import(hours, [&](bool video, uint64_t t, uint64_t size, bool key){
        s.meta->update(t, 0, (uint32_t)(video ? v : a), size, 0, key);
      }, tenths);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  reportTenths(state, tenths);
  state.SetItemsProcessed(state.iterations() * importPackets(hours));
}

static void BM_PlainVodImport(benchmark::State &state){
  uint64_t hours = state.range(0);
  std::vector<double> tenths;
  for (auto _ : state){
    PlainIndex video, audio;
    import(hours, [&](bool isVideo, uint64_t t, uint64_t size, bool key){
      (isVideo ? video : audio).add(t, (uint32_t)size, isVideo ? key : !(t % 2048));
    }, tenths);
    benchmark::DoNotOptimize(video.parts.data());
    benchmark::DoNotOptimize(audio.parts.data());
  }
  reportTenths(state, tenths);
  state.SetItemsProcessed(state.iterations() * importPackets(hours));
}

int main(int argc, char **argv){
  return IndexBench::run(argc, argv, []{
    int64_t hours = (int64_t)IndexBench::importHours();
    benchmark::RegisterBenchmark("BM_UpdateVodImport", BM_UpdateVodImport)
        ->Arg(hours)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_PlainVodImport", BM_PlainVodImport)
        ->Arg(hours)->Iterations(1)->Unit(benchmark::kMillisecond);
  });
}
