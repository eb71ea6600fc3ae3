// The running cache utility measured from outside:
// - hit datagrams per second it handles: a forked sender floods the hit
//   socket with hits for one accounted file; what the utility handled is read
//   back from the frequency its flushes wrote (1024 per hit), so lost
//   datagrams do not count;
// - the latency from a copy renamed into place to the eviction it causes,
//   in a cache of 200,000 or 1,000,000 accounted files kept at its byte
//   limit; the end is the utility's "Removed ... cached files" line;
// - new copies arriving at 50 and 500 per second into such a cache: the
//   utility's CPU time per copy and the rename-to-eviction latencies.
// The utility runs as its own process with VORN_CONTROL=1 (no log program);
// the hit case runs the test program with the short flush interval, and a
// global configuration page of our own gives it its directory.
#include "bench/cache_bench_files.h"
#include "lib/cache.h"
#include "lib/config.h"
#include "lib/json.h"
#include "lib/shared_memory.h"
#include "lib/timing.h"
#include "lib/util.h"
#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace{
  std::string buildDir(){return Util::ownExecutableDir() + "/../";}

  int removeEntry(const char *path, const struct stat *, int, struct FTW *){
    remove(path);
    return 0;
  }

  void removeTree(const std::string &path){nftw(path.c_str(), removeEntry, 64, FTW_DEPTH | FTW_PHYS);}

  // A utility process with its standard error on a pipe we read lines from.
  class Utility{
  public:
    Utility(const std::string &bin, const std::vector<std::string> &args, const std::vector<std::string> &env){
      int p[2];
      if (pipe2(p, O_CLOEXEC)){return;}
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&fa, p[1], 2);
      std::vector<std::string> a{bin};
      a.insert(a.end(), args.begin(), args.end());
      std::vector<char *> argv, envp;
      for (std::string &s : a){argv.push_back(&s[0]);}
      argv.push_back(0);
      std::vector<std::string> e = env;
      for (std::string &s : e){envp.push_back(&s[0]);}
      envp.push_back(0);
      if (posix_spawn(&pid, bin.c_str(), &fa, 0, argv.data(), envp.data())){pid = 0;}
      posix_spawn_file_actions_destroy(&fa);
      close(p[1]);
      errFd = p[0];
    }
    ~Utility(){
      if (pid){
        kill(pid, SIGTERM);
        // The loop notices the signal when its pass ends (at most 10 s).
        uint64_t until = Util::monotonicMs() + 15000;
        int status;
        while (waitpid(pid, &status, WNOHANG) == 0){
          if (Util::monotonicMs() > until){kill(pid, SIGKILL);}
          drain(50);
        }
      }
      if (errFd >= 0){close(errFd);}
    }
    bool ok() const{return pid != 0;}
    pid_t id() const{return pid;}

    // Reads until a line holding needle has arrived (true) or ms passed.
    // Lines before it are dropped; the matching line is returned in line.
    bool waitLine(const std::string &needle, uint64_t ms, std::string *line = 0){
      uint64_t until = Util::monotonicMs() + ms;
      while (true){
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos){
          std::string l = buf.substr(0, nl);
          buf.erase(0, nl + 1);
          if (l.find(needle) != std::string::npos){
            if (line){*line = l;}
            return true;
          }
        }
        uint64_t now = Util::monotonicMs();
        if (now >= until || !drain((int)(until - now))){return false;}
      }
    }

  private:
    bool drain(int ms){
      struct pollfd p = {errFd, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0){return true;}
      char b[65536];
      ssize_t n = read(errFd, b, sizeof(b));
      if (n <= 0){return n < 0 && errno == EINTR;}
      buf.append(b, (size_t)n);
      return true;
    }
    pid_t pid = 0;
    int errFd = -1;
    std::string buf;
  };

  std::vector<std::string> utilityEnv(const std::string &tmp, const std::vector<std::string> &extra = {}){
    std::vector<std::string> e = {"VORN_CONTROL=1", "TMP=" + tmp, "PATH=/usr/bin:/bin"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  uint64_t xattrNumber(const std::string &path, const char *name){
    char b[64];
    ssize_t n = getxattr(path.c_str(), name, b, sizeof(b) - 1);
    if (n <= 0){return 0;}
    b[n] = 0;
    return strtoull(b, 0, 10);
  }

  int udpSocket(uint16_t &port){
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof(a)) || getsockname(fd, (struct sockaddr *)&a, &len)){
      if (fd >= 0){close(fd);}
      return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
  }

  // The global configuration page in tmp, written as the controller does:
  // one record with the cache directory and the controller's UDP address.
  class GlobalPage{
  public:
    GlobalPage(const std::string &tmp, const std::string &cacheDir, const std::string &udpApi){
      const char *old = getenv("TMP");
      std::string saved = old ? old : "";
      setenv("TMP", tmp.c_str(), 1);
      mkdir((tmp + "/vorn").c_str(), 0755);
      page.init("/VrnGlobalConfig", 4096, true, false);
      if (old){
        setenv("TMP", saved.c_str(), 1);
      }else{
        unsetenv("TMP");
      }
      if (!page){return;}
      Util::RelAccX t(page.mapped, false, page.len);
      t.defineFields({{"cachePath", 0x34, 256}, {"cacheBytes", 0x17, 0}, {"cachePercent", 0x17, 0},
                      {"cacheSocket", 0x33, 128}, {"udpApi", 0x33, 128}});
      t.setRCount(1);
      t.setReady();
      t.appendRecords(1);
      t.setString("cachePath", cacheDir, 0);
      t.setString("udpApi", udpApi, 0);
    }
    bool ok() const{return (bool)page;}

  private:
    IPC::sharedPage page;
  };

  // Sends count hit datagrams for path to 127.0.0.1:port as fast as the
  // kernel takes them, from senders forked processes; returns the seconds
  // until the last of them is done.
  double floodHits(uint16_t port, const std::string &path, size_t count, int senders){
    std::string msg = Cache::hitDatagram(path);
    uint64_t start = Util::monotonicMs();
    std::vector<pid_t> pids;
    for (int s = 0; s < senders; ++s){
      pid_t pid = fork();
      if (pid < 0){break;}
      if (pid){
        pids.push_back(pid);
        continue;
      }
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      struct sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || connect(fd, (struct sockaddr *)&a, sizeof(a))){_exit(1);}
      for (size_t i = 0; i < count / senders; ++i){
        if (send(fd, msg.data(), msg.size(), 0) < 0 && errno != ECONNREFUSED){_exit(1);}
      }
      _exit(0);
    }
    for (pid_t pid : pids){
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR){}
    }
    return (double)(Util::monotonicMs() - start) / 1000.0;
  }
}// namespace

// Args: datagrams per iteration, sender processes.
static void BM_HitDatagramsHandled(benchmark::State &state){
  char tmpl[] = "/tmp/vorn-bench-hits-XXXXXX";
  if (!mkdtemp(tmpl)){
    state.SkipWithError("mkdtemp");
    return;
  }
  std::string tmp = tmpl, cacheDir = tmp + "/cache/";
  mkdir(cacheDir.c_str(), 0755);
  mkdir((cacheDir + "ab").c_str(), 0755);
  mkdir((cacheDir + "ab/c").c_str(), 0755);
  std::string hot = cacheDir + "ab/c/hot";
  int fd = open(hot.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0 || ftruncate(fd, 1000)){
    state.SkipWithError("could not create the cached file");
    return;
  }
  Cache::setXattrInt(fd, Cache::attrFrequency, 1024);
  Cache::setXattrInt(fd, Cache::attrLastDecay, Util::currentUnixMs());
  close(fd);
  uint16_t apiPort = 0;
  int api = udpSocket(apiPort);
  {
    GlobalPage page(tmp, cacheDir, "udp://127.0.0.1:" + std::to_string(apiPort));
    Utility util(buildDir() + "test/cache_fast_flush", {},
                 utilityEnv(tmp, {"UDP_CACHE=udp://127.0.0.1:0", "VORN_TEST_FLUSH_MS=200"}));
    char b[512];
    struct pollfd p = {api, POLLIN, 0};
    ssize_t n = (page.ok() && util.ok() && poll(&p, 1, 10000) == 1) ? recv(api, b, sizeof(b) - 1, 0) : -1;
    if (n <= 0){
      state.SkipWithError("no announcement from the utility");
    }else{
      b[n] = 0;
      JSON::Value ann(b, (uint64_t)n);
      std::string url = ann["cache_udp_socket"].asString();
      uint16_t port = (uint16_t)atoi(url.c_str() + url.rfind(':') + 1);
      size_t count = (size_t)state.range(0) / (size_t)state.range(1) * (size_t)state.range(1);
      double handled = 0, sent = 0;
      for (auto _ : state){
        uint64_t before = xattrNumber(hot, Cache::attrFrequency);
        double secs = floodHits(port, hot, count, (int)state.range(1));
        // Two flushes after the last datagram: everything received is written.
        uint64_t after = before, seen = 0;
        for (int quiet = 0; quiet < 3; Util::napMs(200)){
          seen = xattrNumber(hot, Cache::attrFrequency);
          quiet = seen == after ? quiet + 1 : 0;
          after = seen;
        }
        state.SetIterationTime(secs);
        handled += (double)(after - before) / 1024.0;
        sent += (double)count;
      }
      state.counters["handled_per_s"] = benchmark::Counter(handled, benchmark::Counter::kIsRate);
      state.counters["sent_per_s"] = benchmark::Counter(sent, benchmark::Counter::kIsRate);
      state.counters["handled_share"] = sent ? handled / sent : 0;
    }
  }
  close(api);
  removeTree(tmp);
}
BENCHMARK(BM_HitDatagramsHandled)->Args({200000, 1})->Args({400000, 4})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);


namespace{
  // User and system CPU seconds of a process, from /proc.
  struct CpuTimes{
    double user = 0, system = 0;
  };
  CpuTimes cpuSeconds(pid_t pid){
    CpuTimes t;
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f){return t;}
    char b[1024];
    size_t n = fread(b, 1, sizeof(b) - 1, f);
    fclose(f);
    b[n] = 0;
    // Fields after the name in parentheses: state is field 3, utime 14, stime 15.
    const char *p = strrchr(b, ')');
    unsigned long long ut = 0, st = 0;
    if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2){return t;}
    t.user = (double)ut / (double)sysconf(_SC_CLK_TCK);
    t.system = (double)st / (double)sysconf(_SC_CLK_TCK);
    return t;
  }

  // A copy as a client writes it: hidden name, size, attributes, rename.
  // Copies are larger than twice any generated file, so the bytes a
  // clearing removed tell which copies it made room for (below).
  const uint64_t inflowCopySize = 5000000;
  bool writeCopy(size_t k, std::chrono::steady_clock::time_point &renamed){
    std::string dest = BenchFiles::copyName(k);
    Cache::mapPath(dest, true, false);
    std::string temp = dest.substr(0, dest.rfind('/') + 1) + ".bench.tmp";
    int fd = open(temp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0){return false;}
    bool ok = !ftruncate(fd, (off_t)inflowCopySize);
    Cache::setAttributes(fd, 1000000, "bench", 0);
    close(fd);
    renamed = std::chrono::steady_clock::now();
    return ok && !rename(temp.c_str(), dest.c_str());
  }

  double percentile(std::vector<double> v, double p){
    if (v.empty()){return 0;}
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(p * (double)v.size()))];
  }
}// namespace

// One copy at a time into a cache of that many files kept at its byte
// limit: the time from the copy's rename to the utility's line on the
// removal it caused. Arg: files.
static void BM_RenameToEviction(benchmark::State &state){
  size_t files = (size_t)state.range(0);
  if (!BenchFiles::ensure(files)){
    state.SkipWithError("could not prepare the cache");
    return;
  }
  char tmpl[] = "/tmp/vorn-bench-evict-XXXXXX";
  if (!mkdtemp(tmpl)){
    state.SkipWithError("mkdtemp");
    return;
  }
  size_t k = 0;
  {
    Utility util(buildDir() + "VornUtilCache",
                 {"-p", BenchFiles::root(files), "-b", std::to_string(BenchFiles::total(files)), "-g", "6"},
                 utilityEnv(tmpl));
    std::string line;
    if (!util.ok() || !util.waitLine("Restored cache directory at", 120000, &line)){
      state.SkipWithError("the utility did not start");
    }else if (line.find("with " + std::to_string(files) + " files") == std::string::npos){
      state.SkipWithError(("unexpected restore: " + line).c_str());
    }
    for (auto _ : state){
      if (state.error_occurred()){break;}
      std::chrono::steady_clock::time_point start;
      if (!writeCopy(k++, start)){
        state.SkipWithError("could not write a copy");
        break;
      }
      if (!util.waitLine("cached files weighing", 10000)){
        state.SkipWithError("no eviction followed the copy");
        break;
      }
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }
  BenchFiles::noteCopies(files, k);
  removeTree(tmpl);
}
BENCHMARK(BM_RenameToEviction)->ArgName("files")->Arg(200000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// New copies arriving at a fixed rate for 20 s into a cache of that many
// files kept at its byte limit, through the utility's own watcher. Counted:
// the utility's CPU time per copy, and for each copy the time from its
// rename to the clearing that made room for it. A clearing's "Removed ...
// weighing B accounted bytes" line adds B to the bytes removed since the
// first copy; copy j (from 1) has its room once j copies minus one largest
// file are removed (every clearing removes at least what exceeds the limit
// and less than one more file). VORN_BENCH_UTILITY names another build of
// the utility to measure the same way. Args: copies per second, files.
static void BM_Inflow(benchmark::State &state){
  size_t rate = (size_t)state.range(0), files = (size_t)state.range(1);
  const double seconds = 20;
  const uint64_t largestFile = 2001000;
  if (!BenchFiles::ensure(files)){
    state.SkipWithError("could not prepare the cache");
    return;
  }
  char tmpl[] = "/tmp/vorn-bench-inflow-XXXXXX";
  if (!mkdtemp(tmpl)){
    state.SkipWithError("mkdtemp");
    return;
  }
  const char *other = getenv("VORN_BENCH_UTILITY");
  std::string bin = other ? other : buildDir() + "VornUtilCache";
  size_t k = 0;
  for (auto _ : state){
    Utility util(bin, {"-p", BenchFiles::root(files), "-b", std::to_string(BenchFiles::total(files)), "-g", "6"},
                 utilityEnv(tmpl));
    std::string line;
    if (!util.ok() || !util.waitLine("Restored cache directory at", 120000, &line)){
      state.SkipWithError("the utility did not start");
      break;
    }
    if (line.find("with " + std::to_string(files) + " files") == std::string::npos){
      state.SkipWithError(("unexpected restore: " + line).c_str());
      break;
    }
    // Two copies first: whatever is built on the first clearing is built.
    std::chrono::steady_clock::time_point t;
    for (int w = 0; w < 2; ++w){
      if (!writeCopy(k++, t) || !util.waitLine("cached files weighing", 30000)){
        state.SkipWithError("no eviction followed the first copies");
        break;
      }
    }
    if (state.error_occurred()){break;}
    std::atomic<bool> stop(false);
    std::vector<std::pair<std::chrono::steady_clock::time_point, uint64_t>> removals;
    std::mutex removalsMutex;
    std::thread reader([&]{
      std::string l;
      while (!stop){
        if (!util.waitLine("cached files weighing", 100, &l)){continue;}
        unsigned long long b = 0;
        size_t at = l.find("weighing ");
        if (at != std::string::npos){b = strtoull(l.c_str() + at + 9, 0, 10);}
        std::lock_guard<std::mutex> guard(removalsMutex);
        removals.emplace_back(std::chrono::steady_clock::now(), b);
      }
    });
    size_t count = (size_t)((double)rate * seconds);
    std::vector<std::chrono::steady_clock::time_point> renamed(count);
    CpuTimes cpu0 = cpuSeconds(util.id());
    auto start = std::chrono::steady_clock::now();
    bool writeOk = true;
    for (size_t j = 0; j < count && writeOk; ++j){
      std::this_thread::sleep_until(start + std::chrono::microseconds((uint64_t)(1e6 * (double)j / (double)rate)));
      writeOk = writeCopy(k++, renamed[j]);
    }
    // Until the room for the last copy was made, or 30 s.
    uint64_t need = count * inflowCopySize - largestFile;
    for (int waited = 0; waited < 300; ++waited){
      uint64_t sum = 0;
      {
        std::lock_guard<std::mutex> guard(removalsMutex);
        for (auto &rm : removals){sum += rm.second;}
      }
      if (sum >= need){break;}
      Util::napMs(100);
    }
    CpuTimes cpu1 = cpuSeconds(util.id());
    size_t rss = BenchFiles::statusBytes(util.id(), "VmRSS");
    stop = true;
    reader.join();
    if (!writeOk){
      state.SkipWithError("could not write a copy");
      break;
    }
    std::vector<double> lat;
    uint64_t sum = 0;
    size_t r = 0;
    for (size_t j = 0; j < count; ++j){
      uint64_t room = (j + 1) * inflowCopySize - largestFile;
      while (r < removals.size() && sum < room){sum += removals[r++].second;}
      if (sum < room){break;}
      lat.push_back(std::chrono::duration<double, std::milli>(removals[r - 1].first - renamed[j]).count());
    }
    state.SetIterationTime(seconds);
    state.counters["copies"] = (double)count;
    state.counters["copies_evicted_for"] = (double)lat.size();
    state.counters["clearings"] = (double)removals.size();
    state.counters["cpu_user_ms_per_copy"] = (cpu1.user - cpu0.user) * 1000.0 / (double)count;
    state.counters["cpu_sys_ms_per_copy"] = (cpu1.system - cpu0.system) * 1000.0 / (double)count;
    state.counters["latency_ms_p50"] = percentile(lat, 0.5);
    state.counters["latency_ms_p99"] = percentile(lat, 0.99);
    state.counters["latency_ms_max"] = percentile(lat, 1.0);
    state.counters["rss_B_per_file"] = (double)rss / (double)files;
  }
  BenchFiles::noteCopies(files, k);
  removeTree(tmpl);
}
BENCHMARK(BM_Inflow)
    ->ArgNames({"per_s", "files"})
    ->Args({50, 1000000})
    ->Args({500, 1000000})
    ->Args({50, 200000})
    ->Args({500, 200000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
