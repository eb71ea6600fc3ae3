// Latency of a forking input start until launchInput returns true, with a
// stand-in input that takes its semaphore at once; beside it a bare
// posix_spawn of the same stand-in and a wait for the byte it writes once it
// holds the semaphore.
#include "lib/config.h"
#include "lib/defines.h"
#include "lib/json.h"
#include "lib/shared_memory.h"
#include "lib/stream.h"
#include "lib/util.h"
#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace{
  // A private suite folder with a capabilities page naming the stand-in,
  // which is linked beside this program (launchInput starts programs from
  // the own folder only).
  struct Setup{
    Setup(){
      Util::debugLevel = 0;
      char tmpl[] = "/tmp/vorn_launchbench_XXXXXX";
      dir = mkdtemp(tmpl) ? tmpl : "";
      setenv("TMP", dir.c_str(), 1);
      setenv("STANDIN_MODE", "hold", 1);
      std::string own = Util::ownExecutableDir();
      program = own + "VornInFAKE";
      if (access(program.c_str(), X_OK) && symlink((own + "../test/VornInFAKE").c_str(), program.c_str())){
        perror("linking the stand-in");
      }
      // A configured stream: a missing configuration would look for the
      // controller's global page and wait for it.
      packedPage(caps, "/VrnCapa", R"({"inputs": [{"name": "FAKE", "source_match": "fake:*", "priority": 9}]})");
      packedPage(conf, "/VrnSCnfbench", R"({"source": "fake:x"})");
    }
    ~Setup(){
      caps.close();
      conf.close();
      std::string cmd = "rm -rf " + dir;
      if (system(cmd.c_str())){}
    }
    static void packedPage(IPC::sharedPage &page, const std::string &name, const std::string &json){
      std::string packed = JSON::parseText(json).toPacked();
      std::initializer_list<Util::RelAccXFieldDef> fields = {{"qvsc_data", 0x40, (uint32_t)packed.size()}};
      uint64_t end = 0, rsize = 0;
      Util::RelAccX::computeLayout(fields, end, rsize);
      page.init(name, end + rsize, true, false);
      Util::RelAccX t(page.mapped, false, page.len);
      t.defineFields(fields);
      t.setRCount(1);
      t.appendRecords(1);
      memcpy(t.getPointer("qvsc_data", 0), packed.data(), packed.size());
      t.setReady();
    }
    std::string dir, program;
    IPC::sharedPage caps, conf;
  };

  Setup &setup(){
    static Setup s;
    return s;
  }

  std::string nextStream(){
    static unsigned n = 0;
    return "bench+" + std::to_string(getpid()) + "x" + std::to_string(++n);
  }

  void stop(pid_t pid){
    kill(pid, SIGTERM);
    waitpid(pid, 0, 0);
  }

  void BM_LaunchInput(benchmark::State &state){
    setup();
    for (auto _ : state){
      std::string stream = nextStream(), source = "fake:x";
      int pid = 0;
      if (!Util::launchInput(stream, source, true, false, {}, &pid)){
        state.SkipWithError("input did not come up");
        break;
      }
      state.PauseTiming();
      stop(pid);
      state.ResumeTiming();
    }
  }
  BENCHMARK(BM_LaunchInput)->Unit(benchmark::kMillisecond)->UseRealTime();

  void BM_BareSpawnAndPipeByte(benchmark::State &state){
    Setup &s = setup();
    for (auto _ : state){
      int fds[2];
      if (pipe(fds)){
        state.SkipWithError("pipe");
        break;
      }
      std::string stream = nextStream();
      std::string readyFd = std::to_string(fds[1]);
      setenv("STANDIN_READY_FD", readyFd.c_str(), 1);
      const char *argv[] = {s.program.c_str(), "-s", stream.c_str(), "fake:x", 0};
      pid_t pid = 0;
      int r = posix_spawn(&pid, argv[0], 0, 0, const_cast<char *const *>(argv), environ);
      unsetenv("STANDIN_READY_FD");
      close(fds[1]);
      char byte = 0;
      bool ok = !r && read(fds[0], &byte, 1) == 1;
      close(fds[0]);
      if (!ok){
        state.SkipWithError("stand-in did not signal");
        break;
      }
      state.PauseTiming();
      stop(pid);
      state.ResumeTiming();
    }
  }
  BENCHMARK(BM_BareSpawnAndPipeByte)->Unit(benchmark::kMillisecond)->UseRealTime();
}// namespace

BENCHMARK_MAIN();
