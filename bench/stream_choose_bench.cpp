// The automatic track choice (two codec combinations, no parameters) on
// memory-mode streams of 4, 16 and 64 tracks, beside the valid-track set it
// starts from, read the same way on the same stream.
#include "lib/defines.h"
#include "lib/stream.h"
#include "test/support/stream_fixture.h"
#include <benchmark/benchmark.h>
#include <memory>

namespace{
  /// Half video (H264 and HEVC in turn), half audio (AAC and opus in turn),
  /// with differing sizes and rates so that the quality order has work.
  std::unique_ptr<QVSC::Meta> stream(size_t tracks){
    Util::debugLevel = DLVL_WARN;
    std::unique_ptr<QVSC::Meta> M(new QVSC::Meta("", true, true));
    for (size_t i = 0; i < tracks; ++i){
      uint32_t n = (uint32_t)i + 1;
      if (i % 2){
        TestSupport::addFixtureTrack(*M, TestSupport::audioTrack(i % 4 == 1 ? "AAC" : "opus", "eng", 1000 * n, 2));
      }else{
        TestSupport::addFixtureTrack(*M, TestSupport::videoTrack(i % 4 ? "HEVC" : "H264", 64 * n, 36 * n, 1000 * n));
      }
    }
    return M;
  }

  JSON::Value twoCombinations(){
    JSON::Value capa;
    capa.readText(R"({"codecs":[[["H264"],["AAC"]],[["HEVC"],["+AAC","opus"]]]})");
    return capa;
  }
}// namespace

static void BM_ChooseTracks(benchmark::State &state){
  std::unique_ptr<QVSC::Meta> M = stream((size_t)state.range(0));
  JSON::Value capa = twoCombinations();
  std::map<std::string, std::string> params;
  size_t chosen = 0;
  for (auto _ : state){
    std::set<size_t> out = Util::chooseTracks(*M, params, capa, "");
    chosen = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["chosen"] = (double)chosen;
}
BENCHMARK(BM_ChooseTracks)->Arg(4)->Arg(16)->Arg(64)->ArgNames({"tracks"});

static void BM_ValidTracks(benchmark::State &state){
  std::unique_ptr<QVSC::Meta> M = stream((size_t)state.range(0));
  for (auto _ : state){
    std::set<size_t> out = M->getValidTracks(true);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ValidTracks)->Arg(4)->Arg(16)->Arg(64)->ArgNames({"tracks"});

BENCHMARK_MAIN();
