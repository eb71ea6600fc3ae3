// The stream header of a long stream: a video track of 1,000,000 parts (25
// fps, a key every 2 s) and its AAC audio over the same 40,000 s. Writing it
// (getSendLen + send into a connection that only counts, beside a memcpy of
// as many bytes) and reading it back with loadFromScan, in one run.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include "lib/socket.h"
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace{
  const uint64_t VIDEO_PARTS = 1000000, VIDEO_MS = 40, KEY_PARTS = 50;
  // 1024 samples at 48 kHz: 21.33 ms, keys every 96 packets (2048 ms).
  const uint64_t AUDIO_PARTS = VIDEO_PARTS * VIDEO_MS * 48 / 1024, AUDIO_KEY_PARTS = 96;

  /// Parts of the given durations (in 1/3 ms for audio), a key every keyParts
  /// parts and a fragment per key, written straight into the tables.
  void fill(QVSC::Meta &m, size_t idx, uint64_t parts, uint64_t keyParts, uint64_t partMs3){
    QVSC::Track &t = m.loadedTracks.at(idx);
    uint64_t keys = (parts + keyParts - 1) / keyParts;
    for (uint64_t p = 0; p < parts; ++p){
      t.parts.setInt(t.partSizeField, 1000 + p % 5000, p);
      t.parts.setInt(t.partDurationField, (p + 1) * partMs3 / 3 - p * partMs3 / 3, p);
      t.parts.setInt(t.partOffsetField, p % 3 * 40, p);
    }
    t.parts.appendRecords((uint32_t)parts);
    for (uint64_t k = 0; k < keys; ++k){
      uint64_t first = k * keyParts, n = parts - first < keyParts ? parts - first : keyParts;
      uint64_t time = first * partMs3 / 3, end = (first + n) * partMs3 / 3;
      t.keys.setInt(t.keyFirstPartField, first, k);
      t.keys.setInt(t.keyBposField, 0, k);
      t.keys.setInt(t.keyDurationField, end - time, k);
      t.keys.setInt(t.keyNumberField, k, k);
      t.keys.setInt(t.keyPartsField, n, k);
      t.keys.setInt(t.keyTimeField, time, k);
      t.keys.setInt(t.keySizeField, n * 3000, k);
      t.fragments.setInt(t.fragmentDurationField, end - time, k);
      t.fragments.setInt(t.fragmentKeysField, 1, k);
      t.fragments.setInt(t.fragmentFirstKeyField, k, k);
      t.fragments.setInt(t.fragmentSizeField, n * 3000, k);
    }
    t.keys.appendRecords((uint32_t)keys);
    t.fragments.appendRecords((uint32_t)keys);
    m.setFirstms(idx, 0);
    m.setLastms(idx, parts * partMs3 / 3);
  }

  QVSC::Meta &stream(){
    static QVSC::Meta *m = 0;
    if (m){return *m;}
    Util::debugLevel = DLVL_FAIL;
    m = new QVSC::Meta("", true, true);
    size_t v = m->addTrack(VIDEO_PARTS / KEY_PARTS, VIDEO_PARTS / KEY_PARTS, VIDEO_PARTS, 10, true, 0);
    m->setType(v, "video");
    m->setCodec(v, "H264");
    m->setWidth(v, 1920);
    m->setHeight(v, 1080);
    m->setFpks(v, 25000);
    m->setInit(v, std::string(40, 'i'));
    fill(*m, v, VIDEO_PARTS, KEY_PARTS, VIDEO_MS * 3);
    uint64_t audioKeys = AUDIO_PARTS / AUDIO_KEY_PARTS + 1;
    size_t a = m->addTrack(audioKeys, audioKeys, AUDIO_PARTS, 10, true, 0);
    m->setType(a, "audio");
    m->setCodec(a, "AAC");
    m->setRate(a, 48000);
    m->setChannels(a, 2);
    m->setSize(a, 16);
    m->setInit(a, std::string("\x11\x90", 2));
    fill(*m, a, AUDIO_PARTS, AUDIO_KEY_PARTS, 64); // 21.33 ms
    m->setVod(true);
    return *m;
  }

  /// A connection whose bytes go to /dev/null.
  Socket::Connection &sink(){
    static Socket::Connection *c = 0;
    if (!c){c = new Socket::Connection(open("/dev/null", O_WRONLY | O_CLOEXEC));}
    return *c;
  }

  std::string &header(){
    static std::string h;
    if (h.empty()){
      QVSC::Meta &m = stream();
      uint64_t len = m.getSendLen(false, {}, false);
      // Written to a file and read back: the header is tens of MB.
      FILE *tmp = tmpfile();
      if (!tmp){abort();}
      {
        Socket::Connection out(dup(fileno(tmp)));
        m.send(out, false, {}, false);
        out.close();
      }
      h.resize(len);
      if (pread(fileno(tmp), &h[0], len, 0) != (ssize_t)len){abort();}
      fclose(tmp);
    }
    return h;
  }

  /// A line of /proc/self/status ("VmHWM", "VmRSS") in KiB.
  uint64_t statusKiB(const char *name){
    FILE *f = fopen("/proc/self/status", "r");
    if (!f){return 0;}
    char line[256];
    uint64_t v = 0;
    while (fgets(line, sizeof line, f)){
      if (!strncmp(line, name, strlen(name)) && line[strlen(name)] == ':'){v = strtoull(line + strlen(name) + 1, 0, 10);}
    }
    fclose(f);
    return v;
  }

  const char *const LOAD_PEAK = "--load-peak";

  /// In a process of its own (this program with LOAD_PEAK and a header
  /// file): the resident memory one loadFromScan adds at its peak, in KiB,
  /// on standard output.
  int loadPeakMain(const char *file){
    Util::debugLevel = DLVL_FAIL;
    FILE *f = fopen(file, "rb");
    if (!f){return 1;}
    std::string h;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0){h.append(buf, n);}
    fclose(f);
    uint64_t before = statusKiB("VmRSS");
    QVSC::Meta back("", QVSC::Packet(&h[0], h.size(), true).getScan());
    printf("%llu\n", (unsigned long long)(statusKiB("VmHWM") - before));
    return 0;
  }

  double loadPeakMiB(const std::string &h){
    char path[] = "/tmp/qvsc-header-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0){return 0;}
    bool ok = write(fd, h.data(), h.size()) == (ssize_t)h.size();
    close(fd);
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0){ok = false;}
    self[len > 0 ? len : 0] = 0;
    std::string cmd = std::string("'") + self + "' " + LOAD_PEAK + " " + path;
    FILE *p = ok ? popen(cmd.c_str(), "r") : 0;
    unsigned long long kib = 0;
    if (p){
      if (fscanf(p, "%llu", &kib) != 1){kib = 0;}
      pclose(p);
    }
    unlink(path);
    return kib / 1024.0;
  }
}// namespace

static void BM_SendHeader(benchmark::State &state){
  QVSC::Meta &m = stream();
  uint64_t bytes = 0, sends = 0;
  for (auto _ : state){
    bytes = m.getSendLen(false, {}, false);
    QVSC::HeaderWriter w(sink());
    m.send(w, false, {}, false);
    sends = w.sends();
  }
  state.counters["bytes"] = (double)bytes;
  state.counters["SendNow"] = (double)sends;
  state.counters["bytes_per_SendNow"] = (double)bytes / (double)sends;
  state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
}
BENCHMARK(BM_SendHeader)->Unit(benchmark::kMillisecond)->MinTime(2);

static void BM_MemcpyAsManyBytes(benchmark::State &state){
  const std::string &h = header();
  std::vector<char> to(h.size());
  for (auto _ : state){
    memcpy(to.data(), h.data(), h.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * h.size()));
}
BENCHMARK(BM_MemcpyAsManyBytes)->Unit(benchmark::kMillisecond)->MinTime(2);

static void BM_LoadFromScan(benchmark::State &state){
  std::string &h = header();
  static double peak = loadPeakMiB(h);
  uint64_t parts = 0;
  for (auto _ : state){
    QVSC::Meta back("", QVSC::Packet(&h[0], h.size(), true).getScan());
    parts = back.loadedTracks.at(0).parts.getPresent() + back.loadedTracks.at(1).parts.getPresent();
  }
  state.counters["parts"] = (double)parts;
  state.counters["peak_MiB"] = peak;
  state.SetBytesProcessed((int64_t)(state.iterations() * h.size()));
}
BENCHMARK(BM_LoadFromScan)->Unit(benchmark::kMillisecond)->MinTime(2);

int main(int argc, char **argv){
  if (argc == 3 && !strcmp(argv[1], LOAD_PEAK)){return loadPeakMain(argv[2]);}
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
