/// \file procs.h
/// Child processes: spawning with pipes, reaping, output capture and the
/// shutdown of remaining children at exit.
#pragma once
#include "defines.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include <sys/types.h>

/// The process-wide registry of child processes. A namespace, not a class, so
/// that the output-capture section below can add its own members to it.
namespace Util::Procs{
  /// Registered children: added by a successful spawn and by registerChild,
  /// removed when reaped or found gone. Guarded by registryMutex.
  extern std::set<pid_t> childPids;
  /// Descriptors (listening sockets) that every spawned child gets closed.
  /// Guarded by registryMutex; stale entries are pruned by the next spawn.
  extern std::set<int> closeInChildren;
  extern std::mutex registryMutex;
  /// Serialises ensureReaper, stopReaper and restartReaper.
  extern std::mutex reaperMutex;
  /// Set once the exit-time shutdown is registered with atexit.
  extern bool exitHandlerSet;
  /// The reaper thread loops while this is true.
  extern std::atomic<bool> reaperRunning;
  /// Exit-time shutdown of the remaining children, run (when not null) by
  /// the atexit handler that the first spawn registers; that handler stops
  /// the reaper thread afterwards in any case. The output-capture code sets
  /// it to its shutdownChildrenAtExit from a static initializer.
  extern void (*exitShutdownHook)();

  /// SIGCHLD handler: wakes the reaper thread and interrupts blocking calls.
  void childSignalHandler(int sig);

  /// Starts argv (argv[0] is a path when it holds a '/', else looked up
  /// through PATH). Each slot argument: null puts /dev/null on the slot, a
  /// pointer to -1 asks for a new pipe whose parent end is stored back, a
  /// pointer to the slot's own number shares the parent's descriptor, any
  /// other descriptor is duplicated onto the slot. Returns the child's pid,
  /// 0 on failure (the caller's -1 values then stay -1).
  pid_t spawnWithPipes(const char *const *argv, int *fdIn, int *fdOut, int *fdErr);
  pid_t spawnWithPipes(std::deque<std::string> &argv, int *fdIn, int *fdOut, int *fdErr);
  /// As above, with envp ("NAME=value" texts, null-terminated) as the child's
  /// whole environment: this process's environment is never changed for a
  /// child, so no setenv races with getenv in other threads.
  pid_t spawnWithPipes(const char *const *argv, int *fdIn, int *fdOut, int *fdErr, const char *const *envp);
  pid_t spawnWithPipes(std::deque<std::string> &argv, int *fdIn, int *fdOut, int *fdErr,
                       std::deque<std::string> &env);
  /// A copy of this process's environment in which vars replace or add
  /// their names.
  std::deque<std::string> environmentWith(const std::map<std::string, std::string> &vars);
  /// The child shares the parent's three standard descriptors.
  pid_t spawnInherit(const char *const *argv);
  /// Null-terminated pointers into the strings of argv; valid while argv is
  /// unchanged.
  std::vector<char *> buildArgv(std::deque<std::string> &argv);

  /// True while the child runs; reaps and unregisters it once it has ended.
  bool pollChild(pid_t pid);
  /// True when kill(pid, 0) succeeds.
  bool pidAlive(pid_t pid);
  void killHard(pid_t pid);
  void terminate(pid_t pid);
  void hangUp(pid_t pid);
  /// SIGTERM to every registered child.
  void terminateAll();
  unsigned int childCount();
  void registerChild(pid_t pid);
  void unregisterChild(pid_t pid);

  /// Once per process: starts the reaper thread when nobody handles SIGCHLD,
  /// and registers the exit-time shutdown. The first step of every spawn.
  void ensureReaper();
  void reaperThreadMain();
  /// Collects every ended child without blocking.
  void sweepChildren();
  void stopReaper();
  void restartReaper();
  /// True while a reaper thread exists.
  bool reaperActive();
  /// Blocks, in the calling thread, the termination and job-control signals
  /// and SIGCHLD, so that they reach the main thread. For threads the
  /// library starts.
  void blockReaperSignals();
  void unblockAllSignals();
}// namespace Util::Procs

#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace Util::Procs{
  /// How long the exit-time shutdown waits for children, counted from its
  /// start.
  extern int shutdownWaitSecs;

  /// Runs argv with stdin and stderr on /dev/null and returns its standard
  /// output. Past the deadline of maxWaitMs the child gets SIGKILL and the
  /// output so far is returned; a child still running once its output ended
  /// gets SIGKILL at once. "" when it cannot be started.
  std::string getOutputOf(const char *const *argv, uint64_t maxWaitMs);
  std::string getOutputOf(std::deque<std::string> &argv, uint64_t maxWaitMs);
  /// As getOutputOf, but the time-out counts only idle waits, and passing
  /// limitBytes of output also stops the child: SIGTERM, then SIGKILL after
  /// about two seconds. Returns all output read, which may pass the limit.
  std::string getBoundedOutputOf(const char *const *argv, uint64_t timeoutMs, uint32_t limitBytes);
  std::string getBoundedOutputOf(std::deque<std::string> &argv, uint64_t timeoutMs, uint32_t limitBytes);

  /// Stops the children still registered at exit: a grace of 500 ms, SIGINT
  /// once a second until shutdownWaitSecs, then SIGKILL and a last 500 ms.
  /// Run from the atexit handler of the first spawn.
  void shutdownChildrenAtExit();
}// namespace Util::Procs

