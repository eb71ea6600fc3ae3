// Reading a 1,200-byte media packet as the per-packet index update does
// (time, track id, "offset", "keyframe", "data") through a view, beside a
// hand-written reader that knows where fillMedia puts each field.
#include "lib/bitfields.h"
#include "lib/qvsc.h"
#include <benchmark/benchmark.h>
#include <string>

namespace{
  struct Fields{
    uint64_t time, track, offset, keyframe;
    char *data;
    size_t len;
  };

  std::string packetBytes(){
    std::string payload(1200 - 35 - 17 - 19, 'x');
    QVSC::Packet p;
    p.fillMedia(123456, 40, 2, payload.data(), payload.size(), 0, true);
    return std::string(p.getData(), p.getDataLen());
  }
}// namespace

static void BM_PacketViewReads(benchmark::State &state){
  std::string bytes = packetBytes();
  Fields f;
  for (auto _ : state){
    QVSC::Packet p(bytes.data(), bytes.size(), true);
    f.time = p.getTime();
    f.track = p.getTrackId();
    f.offset = p.getInt("offset");
    f.keyframe = p.getInt("keyframe");
    p.getString("data", f.data, f.len);
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketViewReads);

// The fixed layout of a packet with offset and keyframe members.
static void BM_HandWrittenReads(benchmark::State &state){
  std::string bytes = packetBytes();
  Fields f;
  for (auto _ : state){
    char *p = &bytes[0];
    benchmark::DoNotOptimize(p);
    f.time = Bit::btohll(p + 12);
    f.track = Bit::btohl(p + 8);
    f.offset = Bit::btohll(p + 21 + 9);
    f.keyframe = Bit::btohll(p + 38 + 11);
    f.len = Bit::btohl(p + 57 + 7);
    f.data = p + 57 + 11;
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandWrittenReads);

BENCHMARK_MAIN();
