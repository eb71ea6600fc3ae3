// Restore of a generated cache directory: the worker threads against a
// single worker, and both against a bare scan making the same system calls
// with no bookkeeping; the whole one-shot run of the utility (restore, limit
// check, wipe of a stream that has no files, exit) beside it, with the
// resident memory each accounted file costs. The caches are generated once
// under /tmp and reused.
#include "bench/cache_bench_files.h"
#include "lib/cache.h"
#include "lib/config.h"
#include "lib/defines.h"
#include "lib/timing.h"
#include "lib/util.h"
#include "src/utils/cache_layout.h"
#include "src/utils/cache_scan.h"
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

static size_t residentBytes(){
  long pages = 0, resident = 0;
  FILE *f = fopen("/proc/self/statm", "r");
  if (!f){return 0;}
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2){resident = 0;}
  fclose(f);
  return (size_t)resident * (size_t)sysconf(_SC_PAGESIZE);
}

// Bytes held by malloc over all arenas (the workers allocate in their own).
static size_t heapBytes(){
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Args: files, worker threads (0 = as many as the restore picks).
static void BM_Restore(benchmark::State &state){
  size_t files = (size_t)state.range(0);
  if (!BenchFiles::ensure(files)){
    state.SkipWithError("could not generate the cache");
    return;
  }
  std::string root = BenchFiles::root(files);
  unsigned workers = state.range(1) ? (unsigned)state.range(1) : restoreWorkerCount((size_t)-1);
  Util::debugLevel = DLVL_WARN;
  double heapPerFile = 0, rssPerFile = 0;
  for (auto _ : state){
    state.PauseTiming();
    resetAccounting();
    malloc_trim(0);
    size_t heap = heapBytes(), rss = residentBytes();
    state.ResumeTiming();
    restoreCacheWith(root, workers);
    state.PauseTiming();
    heapPerFile = ((double)heapBytes() - (double)heap) / (double)attributeMap.size();
    // Freed pages a previous run left resident are reused, so only the
    // first restore of a process shows the full resident growth.
    rssPerFile = ((double)residentBytes() - (double)rss) / (double)attributeMap.size();
    if (attributeMap.size() != files){state.SkipWithError("restore missed files");}
    state.ResumeTiming();
  }
  state.counters["workers"] = workers;
  state.counters["files_per_s"] = benchmark::Counter((double)files, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["heap_B_per_file"] = heapPerFile;
  state.counters["rss_B_per_file_last_run"] = rssPerFile;
  resetAccounting();
  malloc_trim(0);
}
BENCHMARK(BM_Restore)
    ->ArgNames({"files", "workers"})
    ->Args({200000, 1})
    ->Args({200000, 0})
    ->Args({1000000, 1})
    ->Args({1000000, 0})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The restore's system calls for the files of one level-2 folder: openat,
// fstat, the five attribute reads and close per file.
static size_t bareFiles(int dirFd){
  DIR *d = fdopendir(dirFd);
  if (!d){
    close(dirFd);
    return 0;
  }
  static const char *const names[] = {Cache::attrStream, Cache::attrFrequency, Cache::attrGentime,
                                      Cache::attrLastDecay, Cache::attrExpiry};
  size_t n = 0;
  while (dirent *e = readdir(d)){
    if (e->d_name[0] == '.' || (e->d_type != DT_REG && e->d_type != DT_UNKNOWN)){continue;}
    int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0){continue;}
    struct stat st;
    char buf[300];
    if (!fstat(fd, &st)){
      for (const char *name : names){benchmark::DoNotOptimize(fgetxattr(fd, name, buf, sizeof(buf)));}
      ++n;
    }
    close(fd);
  }
  closedir(d);
  return n;
}

static size_t bareLevel(int dirFd, int level){
  if (level == 2){return bareFiles(dirFd);}
  DIR *d = fdopendir(dirFd);
  if (!d){
    close(dirFd);
    return 0;
  }
  size_t n = 0;
  while (dirent *e = readdir(d)){
    if (e->d_name[0] == '.' || e->d_type != DT_DIR){continue;}
    int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0){n += bareLevel(sub, level + 1);}
  }
  closedir(d);
  return n;
}

static size_t bareScan(const std::string &root, unsigned workers){
  std::vector<std::string> l1;
  if (DIR *d = opendir(root.c_str())){
    while (dirent *e = readdir(d)){
      if (e->d_name[0] != '.' && e->d_type == DT_DIR){l1.push_back(e->d_name);}
    }
    closedir(d);
  }
  std::atomic<size_t> next(0), total(0);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < workers; ++t){
    threads.emplace_back([&]{
      for (size_t i = next.fetch_add(1); i < l1.size(); i = next.fetch_add(1)){
        int fd = open((root + l1[i]).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0){total += bareLevel(fd, 1);}
      }
    });
  }
  for (std::thread &t : threads){t.join();}
  return total;
}

// Args: files, worker threads (0 = as many as the restore picks).
static void BM_BareScan(benchmark::State &state){
  size_t files = (size_t)state.range(0);
  if (!BenchFiles::ensure(files)){
    state.SkipWithError("could not generate the cache");
    return;
  }
  unsigned workers = state.range(1) ? (unsigned)state.range(1) : restoreWorkerCount((size_t)-1);
  for (auto _ : state){
    if (bareScan(BenchFiles::root(files), workers) != files){state.SkipWithError("scan missed files");}
  }
  state.counters["workers"] = workers;
  state.counters["files_per_s"] = benchmark::Counter((double)files, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BareScan)
    ->ArgNames({"files", "workers"})
    ->Args({200000, 1})
    ->Args({200000, 0})
    ->Args({1000000, 1})
    ->Args({1000000, 0})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The utility as a user runs it once: -p DIR -b HUGE -s NONE, from start to
// exit, with the peak resident memory per accounted file. VORN_BENCH_UTILITY
// names another build of the utility to measure the same way.
static void BM_OneShotRun(benchmark::State &state){
  size_t files = (size_t)state.range(0);
  if (!BenchFiles::ensure(files)){
    state.SkipWithError("could not generate the cache");
    return;
  }
  const char *other = getenv("VORN_BENCH_UTILITY");
  std::string bin = other ? other : Util::ownExecutableDir() + "../VornUtilCache";
  std::vector<std::string> args = {bin, "-p", BenchFiles::root(files), "-b", "1000000000000000000", "-s", "NONE"};
  std::vector<char *> argv;
  for (std::string &a : args){argv.push_back(&a[0]);}
  argv.push_back(0);
  std::string control = "VORN_CONTROL=1";
  char *envp[] = {&control[0], 0};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  double peak = 0;
  for (auto _ : state){
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, bin.c_str(), &fa, 0, argv.data(), envp)){
      state.SkipWithError("could not start the utility");
      break;
    }
    // The child's own peak, read while it runs: the peak that wait4 reports
    // starts from this process's, which the spawn shared until the exec.
    int status = 0;
    size_t hwm = 0;
    pid_t w;
    while ((w = waitpid(pid, &status, WNOHANG)) == 0){
      hwm = std::max(hwm, BenchFiles::statusBytes(pid, "VmHWM"));
      usleep(2000);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (w != pid || !WIFEXITED(status) || WEXITSTATUS(status)){
      state.SkipWithError("the utility failed");
      break;
    }
    peak = (double)hwm;
  }
  posix_spawn_file_actions_destroy(&fa);
  state.counters["peak_rss_B_per_file"] = peak / (double)files;
}
BENCHMARK(BM_OneShotRun)
    ->ArgName("files")
    ->Arg(200000)
    ->Arg(1000000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

BENCHMARK_MAIN();
