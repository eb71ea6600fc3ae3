#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace TestSupport{
  /// Starts path with args (argv[0] is path) and exactly the environment env
  /// (plus this process's TSAN_OPTIONS when set),
  /// stdin on /dev/null, stdout and stderr on new pipes whose read ends are
  /// stored in outFd and errFd. Spawns with posix_spawn and leaves reaping to
  /// the caller: use only in test executables that make no library spawns,
  /// whose reaper thread would take the exit status. Returns 0 on failure.
  pid_t spawnCaptured(const std::string &path, const std::vector<std::string> &args,
                      const std::vector<std::string> &env, int &outFd, int &errFd);

  struct ProgramRun{
    std::string out;
    std::string err;
    int status = -1; ///< as from waitpid
    uint64_t ms = 0; ///< from start until both outputs ended
  };

  /// spawnCaptured, then reads both outputs until they end (at most 60 s,
  /// then the program is killed) and waits for the program.
  ProgramRun runProgram(const std::string &path, const std::vector<std::string> &args,
                        const std::vector<std::string> &env);
}// namespace TestSupport
