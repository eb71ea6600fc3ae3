// What the index benchmarks share: streams whose pages live on tmpfs (a
// TMP folder under /dev/shm made for the run and removed after it), and a
// main that takes the VOD import's length in hours (--import_hours=N).
#pragma once
#include "lib/defines.h"
#include "lib/qvsc.h"
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

namespace IndexBench{
  inline uint64_t nowNs(){
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
  }

  /// A master stream over pages in the run's TMP folder, removed with it.
  struct Stream{
    explicit Stream(bool live){
      static unsigned serial = 0;
      std::string name = "bench" + std::to_string(getpid()) + "_" + std::to_string(++serial);
      meta.reset(new QVSC::Meta(name, true, false));
      meta->setLive(live);
    }
    size_t track(const char *type, const char *codec, size_t parts = 1800, size_t keys = 60, size_t frags = 60,
                 size_t pages = 10){
      size_t idx = meta->addTrack(frags, keys, parts, pages);
      meta->setType(idx, type);
      meta->setCodec(idx, codec);
      return idx;
    }
    std::unique_ptr<QVSC::Meta> meta;
  };

  /// The hours of the VOD import; 10 unless --import_hours=N is given.
  inline uint64_t &importHours(){
    static uint64_t hours = 10;
    return hours;
  }

  inline int run(int argc, char **argv, const std::function<void()> &registerMore){
    Util::debugLevel = DLVL_FAIL;
    char tmpl[] = "/dev/shm/vorn-bench-XXXXXX";
    if (!mkdtemp(tmpl)){
      perror("mkdtemp");
      return 1;
    }
    setenv("TMP", tmpl, 1);
    // Registered before any stream exists, so it runs after their destructors.
    static std::string folder = tmpl;
    atexit([]{
      std::string cleanup = "rm -rf '" + folder + "'";
      if (system(cleanup.c_str())){perror("cleanup");}
    });
    int kept = 1;
    for (int i = 1; i < argc; ++i){
      if (!strncmp(argv[i], "--import_hours=", 15)){
        importHours() = strtoull(argv[i] + 15, 0, 10);
        continue;
      }
      argv[kept++] = argv[i];
    }
    argc = kept;
    registerMore();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
}// namespace IndexBench
