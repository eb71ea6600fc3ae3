/// \file cache_bench_files.h
/// Generated cache directories for the cache benchmarks: file i of a cache
/// of n files has a fixed name, size and attributes, so a cache is written
/// once under /tmp and put back after a benchmark evicted from it.
#pragma once
#include "lib/cache.h"
#include "lib/timing.h"
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace BenchFiles{
  /// Under VORN_BENCH_DIR when set (say a tmpfs, to take the disk's own cost
  /// of removing files out of the figures), else under /tmp.
  inline std::string root(size_t files){
    const char *base = getenv("VORN_BENCH_DIR");
    return std::string(base && *base ? base : "/tmp") + "/vorn-bench-cache-" + std::to_string(files) + "/";
  }
  inline std::string name(size_t i){return "/live/stream" + std::to_string(i % 500) + "/seg" + std::to_string(i) + ".ts";}
  inline uint64_t size(size_t i){return 1000 + (i * 7919) % 2000000;}
  /// Bytes of a cache of that many files.
  inline uint64_t total(size_t files){
    uint64_t t = 0;
    for (size_t i = 0; i < files; ++i){t += size(i);}
    return t;
  }
  /// Names of the copies a benchmark adds to a cache.
  inline std::string copyName(size_t k){return "/bench/copy" + std::to_string(k) + ".ts";}

  /// Writes file i in the cache directory set with Cache::setCachePath.
  inline bool write(size_t i, uint64_t now){
    std::string file = name(i);
    Cache::mapPath(file, true, false);
    int fd = open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0){
      perror(file.c_str());
      return false;
    }
    // Sparse: the size is accounted, no blocks are written.
    bool ok = !ftruncate(fd, (off_t)size(i));
    Cache::setXattr(fd, Cache::attrStream, "stream" + std::to_string(i % 500));
    Cache::setXattrInt(fd, Cache::attrFrequency, 1024 * (1 + i % 17));
    Cache::setXattrInt(fd, Cache::attrGentime, i % 1000);
    Cache::setXattrInt(fd, Cache::attrLastDecay, now - (i * 104729) % 432000000);
    if (i % 10 == 0){Cache::setXattrInt(fd, Cache::attrExpiry, now + 30ull * 86400000);}
    close(fd);
    return ok;
  }

  inline int removeEntry(const char *path, const struct stat *, int, struct FTW *){
    remove(path);
    return 0;
  }

  /// Makes the cache of that many files complete: generated from scratch the
  /// first time, later the files a benchmark evicted written again and the
  /// copies it added (counted in the file .copies) taken away.
  inline bool ensure(size_t files){
    std::string dir = root(files);
    std::string marker = dir + ".complete", copiesFile = dir + ".copies";
    Cache::setCachePath(dir);
    struct stat st;
    bool complete = !stat(marker.c_str(), &st);
    size_t copies = 0;
    if (FILE *f = fopen(copiesFile.c_str(), "r")){
      if (fscanf(f, "%zu", &copies) != 1){copies = 0;}
      fclose(f);
    }
    if (complete && !copies){return true;}
    if (!complete){
      nftw(dir.c_str(), removeEntry, 64, FTW_DEPTH | FTW_PHYS);
      if (mkdir(dir.c_str(), 0755)){
        perror(dir.c_str());
        return false;
      }
      fprintf(stderr, "Generating %zu cached files in %s ...\n", files, dir.c_str());
    }
    for (size_t k = 0; k < copies; ++k){
      std::string c = copyName(k);
      Cache::mapPath(c, false, false);
      unlink(c.c_str());
    }
    uint64_t now = Util::currentUnixMs();
    std::atomic<size_t> next(0);
    std::atomic<bool> ok(true);
    std::vector<std::thread> gen;
    for (unsigned t = 0; t < std::thread::hardware_concurrency(); ++t){
      gen.emplace_back([&]{
        for (size_t i = next.fetch_add(1); i < files; i = next.fetch_add(1)){
          std::string file = name(i);
          Cache::mapPath(file, false, false);
          struct stat fst;
          if ((!complete || stat(file.c_str(), &fst)) && !write(i, now)){ok = false;}
        }
      });
    }
    for (std::thread &t : gen){t.join();}
    if (!ok){return false;}
    unlink(copiesFile.c_str());
    int fd = open(marker.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0){close(fd);}
    return fd >= 0;
  }

  /// A memory figure of a running process from /proc (field "VmRSS",
  /// "VmHWM", ...) in bytes; 0 once it is gone.
  inline size_t statusBytes(pid_t pid, const std::string &field){
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f){return 0;}
    char line[256];
    size_t kb = 0;
    std::string pattern = field + ": %zu kB";
    while (fgets(line, sizeof(line), f)){
      if (sscanf(line, pattern.c_str(), &kb) == 1){break;}
    }
    fclose(f);
    return kb * 1024;
  }

  /// Records that copies 0 .. count-1 were added, for the next ensure().
  inline void noteCopies(size_t files, size_t count){
    if (FILE *f = fopen((root(files) + ".copies").c_str(), "w")){
      fprintf(f, "%zu\n", count);
      fclose(f);
    }
  }
}// namespace BenchFiles
