// Annex B to length prefixes and a start-code walk over a 1 GiB stream (a
// libx264 stream repeated), beside a plain memchr scan for 00 00 01 and a
// memcpy of the same bytes. The stream is the file named by
// VORN_NAL_BENCH_STREAM, or one that ffmpeg makes at start.
#include "lib/nal.h"
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

// The four benchmarks share one Stream, built on first use: a source clip is loaded, repeated in
// memory up to this size and paired with an output buffer. The conversion and the memcpy write to
// that buffer, while the two scans only read the input. All of them report throughput over the
// same input length, so their figures compare directly.
static const size_t streamSize = 1ull << 30;

static std::string readAll(const std::string &path){
  std::string out;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f){return out;}
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0){out.append(buf, n);}
  fclose(f);
  return out;
}

static std::string sourceStream(){
  const char *given = getenv("VORN_NAL_BENCH_STREAM");
  // A set variable decides alone: if its file cannot be read, the result is empty and the Stream
  // constructor exits, with no fallback to ffmpeg.
  if (given){return readAll(given);}
  char path[] = "/tmp/nal_bench_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0){return std::string();}
  // Only the reserved name is needed; -y lets ffmpeg overwrite the empty file that mkstemp left
  // there.
  close(fd);
  std::string cmd = std::string("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 "
                                "-frames:v 50 -c:v libx264 -preset veryfast -f h264 ") + path;
  std::string data = system(cmd.c_str()) == 0 ? readAll(path) : std::string();
  unlink(path);
  return data;
}

struct Stream{
  std::string bytes;
  char *out = 0;
  Stream(){
    std::string one = sourceStream();
    if (one.empty()){
      fprintf(stderr, "no source stream\n");
      exit(1);
    }
    bytes.reserve(streamSize);
    // Only whole copies are added, so the clip is never cut in the middle of a unit. A 300 MiB
    // source gives three copies, 900 MiB.
    while (bytes.size() + one.size() <= streamSize){bytes += one;}
    out = (char *)malloc(nalu::AnnexBOutputBound(bytes.size()));
    if (!out){
      fprintf(stderr, "no memory for the output\n");
      exit(1);
    }
    // Writing the whole buffer here makes the system map its pages now, which keeps first-touch
    // page faults out of the timed loops.
    memset(out, 0, nalu::AnnexBOutputBound(bytes.size()));
  }
};

static Stream &stream(){
  static Stream s;
  return s;
}

static void BM_FromAnnexB(benchmark::State &state){
  Stream &s = stream();
  unsigned long n = 0;
  for (auto _ : state){
    n = nalu::FromAnnexB(s.bytes.data(), s.bytes.size(), s.out);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s.bytes.size());
}

static void BM_FindStartCodeWalk(benchmark::State &state){
  Stream &s = stream();
  const uint8_t *base = (const uint8_t *)s.bytes.data();
  size_t units = 0;
  for (auto _ : state){
    units = 0;
    size_t pos = 0;
    while (pos < s.bytes.size()){
      // The cast loses nothing, as the stream holds at most 2^30 bytes.
      const uint8_t *sc = nalu::FindStartCode(base + pos, (uint32_t)(s.bytes.size() - pos));
      if (!sc){break;}
      ++units;
      // Resuming three bytes on, the length of 00 00 01, keeps the same code from being found
      // twice: a hit at 100 continues at 103.
      pos = sc - base + 3;
    }
    benchmark::DoNotOptimize(units);
  }
  state.counters["units"] = (double)units;
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s.bytes.size());
}

// The plain way: memchr for each 01, then a look at the two bytes before it.
static void BM_MemchrScan(benchmark::State &state){
  Stream &s = stream();
  const char *base = s.bytes.data(), *end = base + s.bytes.size();
  size_t units = 0;
  for (auto _ : state){
    units = 0;
    // Starting at the third byte keeps the look at the two bytes before a match inside the buffer.
    const char *p = base + 2;
    while (p < end){
      const char *one = (const char *)memchr(p, 1, end - p);
      if (!one){break;}
      if (!one[-1] && !one[-2]){++units;}
      p = one + 1;
    }
    benchmark::DoNotOptimize(units);
  }
  state.counters["units"] = (double)units;
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s.bytes.size());
}

static void BM_Memcpy(benchmark::State &state){
  Stream &s = stream();
  for (auto _ : state){
    memcpy(s.out, s.bytes.data(), s.bytes.size());
    // Tells the compiler that memory may be read here, so it cannot drop the copy as unused.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s.bytes.size());
}

BENCHMARK(BM_FromAnnexB)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FindStartCodeWalk)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_MemchrScan)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->MinTime(2);

BENCHMARK_MAIN();
