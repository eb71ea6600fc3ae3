// Indexing a 3-hour fragmented file (1 s fragments) with our boxes, every
// run expanded with the fragment header and track extends defaults into
// per-sample records, beside a libavformat av_read_frame loop over the same
// file; both read all its bytes. The file (64x64 at 60 fps with AAC) is made
// once with -stream_loop and -c copy in VORN_BENCH_MEDIA (default
// /tmp/vorn-bench-mp4), outside the repository.
#include "lib/defines.h"
#include "lib/mp4_fragments.h"
#include <benchmark/benchmark.h>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>
extern "C"{
#include <libavformat/avformat.h>
}

namespace{
  // Both benchmarks take their input from fragmentedFile, whose empty return makes them skip. The
  // in-house one walks the top-level boxes in file order: a moov refills the map of track
  // defaults, and each moof after it is expanded against that map and its own file offset into
  // Records. The map holds views into a clone of the moov, so that clone has to outlive it. Each
  // benchmark reports the sample count of one pass and the time per sample, so the two results can
  // be set side by side.
  bool exists(const std::string &p){
    struct stat st;
    return stat(p.c_str(), &st) == 0 && st.st_size > 0;
  }

  std::string fragmentedFile(){
    const char *d = getenv("VORN_BENCH_MEDIA");
    std::string dir = d && *d ? d : "/tmp/vorn-bench-mp4";
    std::string base = dir + "/frag_base.mp4", out = dir + "/frag_h3.mp4";
    // A non-empty file under the final name counts as finished, because ffmpeg writes to a .part
    // name that is renamed only after it succeeds.
    if (exists(out)){return out;}
    if (mkdir(dir.c_str(), 0755) && errno != EEXIST){return "";}
    std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    if (!exists(base) &&
        std::system((ff + "-f lavfi -i testsrc=size=64x64:rate=60 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                          "-t 10 -c:v libx264 -preset ultrafast -bf 2 -g 60 -c:a aac -shortest '" + base + "'").c_str())){
      return "";
    }
    // The 10 s base plays once and then 1079 times more: 1080 * 10 s = 10800 s, or 3 hours.
    // Fragments are cut at keyframes, and -g 60 at 60 fps gives the one-second spacing. The format
    // is named outright because the .part suffix tells ffmpeg nothing.
    if (std::system((ff + "-stream_loop 1079 -i '" + base + "' -c copy -movflags +frag_keyframe+empty_moov+default_base_moof "
                          "-f mp4 '" + out + ".part'").c_str()) ||
        rename((out + ".part").c_str(), out.c_str())){
      return "";
    }
    return out;
  }

  struct Record{
    uint32_t track;
    uint64_t dts, pos;
    MP4::FragmentSampleInfo info;
  };

  /// The trex boxes of a moov, by track ID (views into it).
  std::map<uint32_t, MP4::Box> trexOf(MP4::Box &moov){
    std::map<uint32_t, MP4::Box> out;
    for (MP4::Box &mvex : static_cast<MP4::parentBox &>(moov).childrenOfType("mvex")){
      for (MP4::Box &trex : static_cast<MP4::parentBox &>(mvex).childrenOfType("trex")){
        out[static_cast<MP4::TREX &>(trex).getTrackID()] = trex;
      }
    }
    return out;
  }

  // The offset is the file position of the moof's first byte. Records are appended to out, so one
  // vector collects the samples of every fragment.
  void expandMoof(MP4::Box &moof, uint64_t offset, std::map<uint32_t, MP4::Box> &trex, std::vector<Record> &out){
    for (MP4::Box &traf : static_cast<MP4::parentBox &>(moof).childrenOfType("traf")){
      MP4::parentBox &t = static_cast<MP4::parentBox &>(traf);
      MP4::Box tfhdBox = t.firstChildOfType("tfhd"), tfdtBox = t.firstChildOfType("tfdt");
      MP4::TFHD &tfhd = static_cast<MP4::TFHD &>(tfhdBox);
      uint32_t track = tfhd.getTrackID();
      auto x = trex.find(track);
      // A track without a trex gets null defaults.
      MP4::TREX *defaults = x == trex.end() ? nullptr : &static_cast<MP4::TREX &>(x->second);
      // Bit 0 of the tfhd flags marks an explicit base data offset; without it, positions count
      // from the moof. A moof at 5000 whose run has data offset 120 puts that run's first sample
      // at 5120.
      uint64_t base = (tfhd.getFlags() & 1) ? tfhd.getBaseDataOffset() : offset;
      uint64_t dts = tfdtBox.isType("tfdt") ? static_cast<MP4::TFDT &>(tfdtBox).getBaseMediaDecodeTime() : 0;
      for (MP4::Box &r : t.childrenOfType("trun")){
        MP4::TRUN &trun = static_cast<MP4::TRUN &>(r);
        // The position restarts for each run, while dts is declared outside this loop and carries
        // on through all runs of the traf.
        uint64_t pos = base + trun.getDataOffset();
        for (uint32_t i = 0, n = trun.getSampleInformationCount(); i < n; ++i){
          MP4::FragmentSampleInfo s = trun.getSampleInformation(i, &tfhd, defaults);
          out.push_back({track, dts, pos, s});
          dts += s.sampleDuration;
          pos += s.sampleSize;
        }
      }
    }
  }

  void ourFragments(benchmark::State &state){
    Util::debugLevel = DLVL_FAIL;
    std::string file = fragmentedFile();
    if (file.empty()){
      state.SkipWithError("cannot make the media file");
      return;
    }
    size_t samples = 0;
    for (auto _ : state){
      FILE *f = fopen(file.c_str(), "rb");
      if (!f){
        state.SkipWithError("cannot open the media file");
        break;
      }
      std::vector<Record> records;
      MP4::Box moov, box;
      std::map<uint32_t, MP4::Box> trex;
      uint64_t offset = 0;
      // Every box is read whole, media data too, as the demuxer reads it.
      while (box.readFromFile(f)){
        if (box.isType("moov")){
          // The loop reads the next box into the same object, so the moov is cloned first and the
          // map's views point into the clone.
          moov.cloneFrom(box);
          trex = trexOf(moov);
        }else if (box.isType("moof")){
          expandMoof(box, offset, trex, records);
        }
        // Advanced only after the box is handled, so that expandMoof gets the moof's start and not
        // its end. After boxes of 32 and 1000 bytes the next one starts at 1032.
        offset += box.boxedSize();
      }
      fclose(f);
      samples = records.size();
      benchmark::DoNotOptimize(records.data());
    }
    state.counters["samples"] = (double)samples;
    // The rate scales with the iteration count and is then inverted to seconds per sample: 50 ms
    // over 1,000,000 samples gives 5e-8, which is 50 ns.
    state.counters["ns/sample"] = benchmark::Counter((double)samples, benchmark::Counter::kIsIterationInvariantRate |
                                                                        benchmark::Counter::kInvert);
  }

  void avformatReadFrames(benchmark::State &state){
    std::string file = fragmentedFile();
    if (file.empty()){
      state.SkipWithError("cannot make the media file");
      return;
    }
    av_log_set_level(AV_LOG_ERROR);
    size_t samples = 0;
    AVPacket *pkt = av_packet_alloc();
    for (auto _ : state){
      AVFormatContext *ctx = nullptr;
      if (!pkt || avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) < 0){
        state.SkipWithError("avformat_open_input failed");
        break;
      }
      samples = 0;
      while (av_read_frame(ctx, pkt) >= 0){
        ++samples;
        // Each successful read leaves the packet holding a reference, which must be dropped before
        // the packet is reused or the buffers pile up.
        av_packet_unref(pkt);
      }
      avformat_close_input(&ctx);
    }
    av_packet_free(&pkt);
    state.counters["samples"] = (double)samples;
    state.counters["ns/sample"] = benchmark::Counter((double)samples, benchmark::Counter::kIsIterationInvariantRate |
                                                                        benchmark::Counter::kInvert);
  }
}// namespace

BENCHMARK(ourFragments)->Unit(benchmark::kMillisecond);
BENCHMARK(avformatReadFrames)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
