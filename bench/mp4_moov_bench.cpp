// Reading the moov of long files and expanding every track's sample table
// into per-sample records, beside libavformat opening the same file (which
// builds the same index). The files, 64x64 at 60 fps with AAC, 1 and 3 hours
// long, are made once by repeating a short encode with -stream_loop and
// -c copy, in VORN_BENCH_MEDIA (default /tmp/vorn-bench-mp4), outside the
// repository.
#include "lib/defines.h"
#include "test/support/mp4_walk.h"
#include <benchmark/benchmark.h>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
extern "C"{
#include <libavformat/avformat.h>
}

namespace{
  // Each benchmark asks fileOf for a file of the length in hours given by its Arg, and skips if
  // the path comes back empty. The in-house one steps over top-level boxes up to the moov, loads
  // that box alone and expands each trak through the test support code. The other opens the file
  // with libavformat and adds up the index entries of its streams. Both open the file anew in each
  // iteration, so no parsed state carries over.
  std::string mediaDir(){
    const char *d = getenv("VORN_BENCH_MEDIA");
    return d && *d ? d : "/tmp/vorn-bench-mp4";
  }

  bool exists(const std::string &p){
    struct stat st;
    return stat(p.c_str(), &st) == 0 && st.st_size > 0;
  }

  /// The file of the given length in hours, made on first use.
  std::string fileOf(int hours){
    std::string dir = mediaDir();
    std::string base = dir + "/base.mp4", out = dir + "/h" + std::to_string(hours) + ".mp4";
    if (exists(out)){return out;}
    if (mkdir(dir.c_str(), 0755) && errno != EEXIST){return "";}
    std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    if (!exists(base) &&
        std::system((ff + "-f lavfi -i testsrc=size=64x64:rate=60 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                          "-t 10 -c:v libx264 -preset ultrafast -bf 2 -g 60 -c:a aac -shortest '" + base + "'").c_str())){
      return "";
    }
    // The base lasts 10 s, so 360 plays make an hour, and -stream_loop counts only the repeats
    // after the first: 1 hour gives 359, 3 hours give 1079.
    std::string loops = std::to_string(hours * 360 - 1);
    // The rename comes last, so an interrupted or failed run leaves only a .part file, which the
    // check for the final name ignores.
    if (std::system((ff + "-stream_loop " + loops + " -i '" + base + "' -c copy -f mp4 '" + out + ".part'").c_str()) ||
        rename((out + ".part").c_str(), out.c_str())){
      return "";
    }
    return out;
  }

  void ourMoov(benchmark::State &state){
    Util::debugLevel = DLVL_FAIL;
    std::string file = fileOf((int)state.range(0));
    if (file.empty()){
      state.SkipWithError("cannot make the media file");
      return;
    }
    size_t samples = 0;
    for (auto _ : state){
      FILE *f = fopen(file.c_str(), "rb");
      MP4::MOOV moov;
      // The type is peeked before anything is skipped, so the loop stops with the file still at
      // the start of the moov, where the read below needs it. A failed skip also ends the loop.
      while (MP4::Box::peekTypeInFile(f) != "moov" && MP4::Box::skipInFile(f)){}
      if (!moov.readFromFile(f)){state.SkipWithError("no moov");}
      fclose(f);
      // Reset in each iteration, so the counters describe one pass over the file and not the sum
      // of all passes.
      samples = 0;
      for (MP4::Box &trak : moov.childrenOfType("trak")){
        std::vector<TestSupport::Sample> s = TestSupport::expandTrack(trak);
        samples += s.size();
        benchmark::DoNotOptimize(s.data());
      }
    }
    state.counters["samples"] = (double)samples;
    state.counters["ns/sample"] = benchmark::Counter((double)samples, benchmark::Counter::kIsIterationInvariantRate |
                                                                        benchmark::Counter::kInvert);
  }

  void avformatOpen(benchmark::State &state){
    std::string file = fileOf((int)state.range(0));
    if (file.empty()){
      state.SkipWithError("cannot make the media file");
      return;
    }
    av_log_set_level(AV_LOG_ERROR);
    size_t samples = 0;
    for (auto _ : state){
      // A null context makes libavformat allocate one. A failed open frees it again, so the error
      // path can leave without closing.
      AVFormatContext *ctx = nullptr;
      if (avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) < 0){
        state.SkipWithError("avformat_open_input failed");
        break;
      }
      samples = 0;
      // The entries are counted straight after the open, with no avformat_find_stream_info call,
      // so stream probing by that function adds nothing to the time.
      for (unsigned i = 0; i < ctx->nb_streams; ++i){samples += avformat_index_get_entries_count(ctx->streams[i]);}
      avformat_close_input(&ctx);
    }
    state.counters["samples"] = (double)samples;
    state.counters["ns/sample"] = benchmark::Counter((double)samples, benchmark::Counter::kIsIterationInvariantRate |
                                                                        benchmark::Counter::kInvert);
  }
}// namespace

BENCHMARK(ourMoov)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(avformatOpen)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
