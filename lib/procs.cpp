#include "procs.h"

#include "timing.h"
#include "util.h"
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace Util::Procs{
  std::set<pid_t> childPids;
  std::set<int> closeInChildren;
  std::mutex registryMutex;
  std::mutex reaperMutex;
  bool exitHandlerSet = false;
  std::atomic<bool> reaperRunning{false};
  void (*exitShutdownHook)() = nullptr;
}// namespace Util::Procs

namespace{
  using namespace Util::Procs;

  // Reaper thread state, guarded by reaperMutex.
  pthread_t reaperTid;
  bool reaperExists = false;
  // Wakes the reaper: written by the SIGCHLD handler and by stopReaper. The
  // reaper blocks SIGCHLD (so the main thread's waits see it), hence an
  // eventfd rather than a signal to cut its sleep short.
  volatile int reaperWake = -1;

  // Spawns between their start and their registration, and the ids that a
  // sweep collected in that window (a fast child can end before its spawn
  // registers it). Guarded by registryMutex.
  unsigned spawnsInFlight = 0;
  std::set<pid_t> reapedUnregistered;

  int exitCodeOf(int status){
    if (WIFEXITED(status)){return WEXITSTATUS(status);}
    if (WIFSIGNALED(status)){return -WTERMSIG(status);}
    return -1;
  }

  /// Bookkeeping for a collected child; the caller does not hold the lock.
  void noteEnded(pid_t pid, int code){
    std::lock_guard<std::mutex> guard(registryMutex);
    if (childPids.erase(pid)){
      HIGH_MSG("Process %d fully terminated with code %d", (int)pid, code);
      return;
    }
    HIGH_MSG("Child process %d exited with code %d", (int)pid, code);
    if (spawnsInFlight){reapedUnregistered.insert(pid);}
  }

  /// Registers a started child, unless a sweep already collected it.
  void finishSpawn(pid_t pid){
    std::lock_guard<std::mutex> guard(registryMutex);
    if (spawnsInFlight){--spawnsInFlight;}
    if (pid && !reapedUnregistered.erase(pid)){childPids.insert(pid);}
    if (!spawnsInFlight){reapedUnregistered.clear();}
  }

  void wakeReaper(){
    int fd = reaperWake;
    if (fd == -1){return;}
    uint64_t one = 1;
    ssize_t r = write(fd, &one, sizeof(one));
    (void)r; // a full counter already means "wake up"
  }

  void sleepUntilWoken(int ms){
    struct pollfd p = {reaperWake, POLLIN, 0};
    if (poll(&p, 1, ms) > 0){
      uint64_t count;
      ssize_t r = read(reaperWake, &count, sizeof(count));
      (void)r; // non-blocking; nothing to read is fine
    }
  }

  void *reaperEntry(void *){
    reaperThreadMain();
    return 0;
  }

  void reaperSignalSet(sigset_t &set){
    sigemptyset(&set);
    const int sigs[] = {SIGUSR1, SIGUSR2, SIGHUP, SIGINT, SIGTERM, SIGCONT, SIGPIPE, SIGCHLD};
    for (int s : sigs){sigaddset(&set, s);}
  }

  /// Starts the reaper thread; reaperMutex is held by the caller. The thread
  /// is created with the signals already blocked, so none lands on it before
  /// it sets its own mask.
  void startReaperThread(){
    if (reaperWake == -1){
      int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (fd != -1 && fd < 3){
        // Keep 0 to 2 free for a program that runs with them closed.
        int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = high;
      }
      if (fd == -1){
        ERROR_MSG("Could not create reaper wake-up descriptor: %s", strerror(errno));
        return;
      }
      reaperWake = fd;
    }
    reaperRunning = true;
    sigset_t blocked, old;
    reaperSignalSet(blocked);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    int r = pthread_create(&reaperTid, 0, reaperEntry, 0);
    pthread_sigmask(SIG_SETMASK, &old, 0);
    if (r){
      ERROR_MSG("Could not start reaper thread: %s", strerror(r));
      reaperRunning = false;
      return;
    }
    reaperExists = true;
  }

  void runExitShutdown(){
    if (exitShutdownHook){exitShutdownHook();}
    // Never leave the reaper running while the registry is destroyed.
    stopReaper();
  }

  bool sigchldHandledBy(void (*handler)(int)){
    struct sigaction cur;
    if (sigaction(SIGCHLD, 0, &cur)){return false;}
    return !(cur.sa_flags & SA_SIGINFO) && cur.sa_handler == handler;
  }

  void closePipes(int pipes[3][2]){
    for (int i = 0; i < 3; ++i){
      for (int j = 0; j < 2; ++j){
        if (pipes[i][j] != -1){close(pipes[i][j]);}
        pipes[i][j] = -1;
      }
    }
  }

  /// A close-on-exec pipe whose ends are numbered 3 or above; low numbers it
  /// got are handed back through lows, to be closed once all pipes exist.
  int makeHighPipe(int ends[2], std::vector<int> &lows){
    if (pipe2(ends, O_CLOEXEC)){return errno;}
    for (int j = 0; j < 2; ++j){
      if (ends[j] > 2){continue;}
      int high = fcntl(ends[j], F_DUPFD_CLOEXEC, 3);
      if (high == -1){return errno;}
      lows.push_back(ends[j]);
      ends[j] = high;
    }
    return 0;
  }

  /// Close actions for closeInChildren, pruning the stale entries.
  void addInheritCloses(posix_spawn_file_actions_t &fa){
    std::lock_guard<std::mutex> guard(registryMutex);
    std::vector<int> stale;
    for (int fd : closeInChildren){
      // The standard slots are described by the slot arguments alone.
      if (fd < 3){continue;}
      if (fcntl(fd, F_GETFD) == -1 && errno == EBADF){
        stale.push_back(fd);
        continue;
      }
      int r = posix_spawn_file_actions_addclose(&fa, fd);
      if (r){INFO_MSG("errno closing socket %d: %s", fd, strerror(r));}
    }
    for (int fd : stale){closeInChildren.erase(fd);}
    ++spawnsInFlight;
  }

  /// File actions for the three standard slots. Returns an error number, 0
  /// when all actions were added. Copies made of low source descriptors are
  /// appended to copies; the caller closes them after the start.
  int addSlotActions(posix_spawn_file_actions_t &fa, int *slots[3], int pipes[3][2], std::vector<int> &copies){
    std::set<int> remembered;
    for (int i = 0; i < 3; ++i){
      int r = 0;
      if (!slots[i]){
        r = posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i ? O_WRONLY : O_RDONLY, 0);
      }else if (*slots[i] == -1){
        // Pipe ends are close-on-exec; dup2 clears that flag on the slot.
        r = posix_spawn_file_actions_adddup2(&fa, i ? pipes[i][1] : pipes[i][0], i);
      }else if (*slots[i] != i){
        int src = *slots[i];
        if (src >= 0 && src < 3){
          // An earlier slot action may already have replaced a low source
          // (stderr onto stdout while stdout goes to /dev/null), so hand the
          // child a close-on-exec copy taken now instead.
          src = fcntl(src, F_DUPFD_CLOEXEC, 3);
          if (src == -1){return errno;}
          copies.push_back(src);
        }else{
          remembered.insert(src);
        }
        r = posix_spawn_file_actions_adddup2(&fa, src, i);
      }
      if (r){return r;}
    }
    for (int fd : remembered){
      int r = posix_spawn_file_actions_addclose(&fa, fd);
      if (r){return r;}
    }
    return 0;
  }

  /// Spawn attributes giving the child the calling thread's signal mask
  /// without the signals that library threads and event-loop passes block
  /// for their own reasons; a child must not start with SIGTERM or SIGCHLD
  /// blocked because of the thread it was started from.
  int childSignalMask(posix_spawnattr_t &attr, bool &haveAttr){
    int r = posix_spawnattr_init(&attr);
    if (r){return r;}
    haveAttr = true;
    sigset_t mask, own;
    pthread_sigmask(SIG_SETMASK, 0, &mask);
    reaperSignalSet(own);
    for (int sig = 1; sig < NSIG; ++sig){
      if (sigismember(&own, sig) == 1){sigdelset(&mask, sig);}
    }
    r = posix_spawnattr_setsigmask(&attr, &mask);
    if (!r){r = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);}
    return r;
  }

  const char *pipeFailFormat(int slot){
    if (slot == 0){return "stdin pipe creation failed for process %s, reason: %s";}
    if (slot == 1){return "stdout pipe creation failed for process %s, reason: %s";}
    return "stderr pipe creation failed for process %s, reason: %s";
  }

  /// Creates the requested pipes. Logs and returns false on failure, with
  /// every pipe of this call closed.
  bool makeSlotPipes(int *slots[3], int pipes[3][2], const char *name){
    std::vector<int> lows;
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i){
      if (!slots[i] || *slots[i] != -1){continue;}
      int r = makeHighPipe(pipes[i], lows);
      if (r){
        ERROR_MSG(pipeFailFormat(i), name, strerror(r));
        ok = false;
      }
    }
    for (int fd : lows){close(fd);}
    if (!ok){closePipes(pipes);}
    return ok;
  }

  /// Parent side after the start: closes the child's pipe ends and hands the
  /// parent's ends to the caller, or closes them too when the start failed.
  void settlePipes(int *slots[3], int pipes[3][2], bool started){
    for (int i = 0; i < 3; ++i){
      if (!slots[i] || *slots[i] != -1 || pipes[i][0] == -1){continue;}
      int childEnd = i ? pipes[i][1] : pipes[i][0];
      int parentEnd = i ? pipes[i][0] : pipes[i][1];
      close(childEnd);
      if (started){
        *slots[i] = parentEnd;
      }else{
        close(parentEnd);
      }
    }
  }
}// namespace

namespace Util::Procs{
  void childSignalHandler(int){
    int keep = errno;
    wakeReaper();
    errno = keep;
  }

  pid_t spawnWithPipes(const char *const *argv, int *fdIn, int *fdOut, int *fdErr){
    return spawnWithPipes(argv, fdIn, fdOut, fdErr, environ);
  }

  pid_t spawnWithPipes(const char *const *argv, int *fdIn, int *fdOut, int *fdErr, const char *const *envp){
    if (!argv || !argv[0] || !argv[0][0]){
      FAIL_MSG("Could not start process: empty command");
      return 0;
    }
    ensureReaper();
    std::string cmd = Util::formatCommandLine(argv);
    posix_spawn_file_actions_t fa;
    int r = posix_spawn_file_actions_init(&fa);
    if (r){
      FAIL_MSG("Could not start process %s: %s", cmd.c_str(), strerror(r));
      return 0;
    }
    addInheritCloses(fa);
    int *slots[3] = {fdIn, fdOut, fdErr};
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    if (!makeSlotPipes(slots, pipes, argv[0])){
      posix_spawn_file_actions_destroy(&fa);
      finishSpawn(0);
      return 0;
    }
    std::vector<int> copies;
    pid_t pid = 0;
    posix_spawnattr_t attr;
    bool haveAttr = false;
    r = addSlotActions(fa, slots, pipes, copies);
    if (!r){r = childSignalMask(attr, haveAttr);}
    if (!r){
      // A name with a slash is a path and runs as it is; only a bare name
      // is looked up through PATH.
      char *const *args = const_cast<char *const *>(argv);
      char *const *env = const_cast<char *const *>(envp);
      if (strchr(argv[0], '/')){
        r = posix_spawn(&pid, argv[0], &fa, &attr, args, env);
      }else{
        r = posix_spawnp(&pid, argv[0], &fa, &attr, args, env);
      }
    }
    if (haveAttr){posix_spawnattr_destroy(&attr);}
    posix_spawn_file_actions_destroy(&fa);
    for (int fd : copies){close(fd);}
    if (r){
      FAIL_MSG("Could not start process %s: %s", cmd.c_str(), strerror(r));
      pid = 0;
    }
    settlePipes(slots, pipes, pid != 0);
    finishSpawn(pid);
    if (pid){HIGH_MSG("Piped process %s started, PID %d", cmd.c_str(), (int)pid);}
    return pid;
  }

  pid_t spawnWithPipes(std::deque<std::string> &argv, int *fdIn, int *fdOut, int *fdErr){
    std::vector<char *> args = buildArgv(argv);
    return spawnWithPipes(args.data(), fdIn, fdOut, fdErr);
  }

  pid_t spawnWithPipes(std::deque<std::string> &argv, int *fdIn, int *fdOut, int *fdErr,
                       std::deque<std::string> &env){
    std::vector<char *> args = buildArgv(argv);
    std::vector<char *> envp = buildArgv(env);
    return spawnWithPipes(args.data(), fdIn, fdOut, fdErr, envp.data());
  }

  std::deque<std::string> environmentWith(const std::map<std::string, std::string> &vars){
    std::deque<std::string> env;
    for (char **e = environ; e && *e; ++e){
      const char *eq = strchr(*e, '=');
      std::string name = eq ? std::string(*e, eq - *e) : std::string(*e);
      if (!vars.count(name)){env.push_back(*e);}
    }
    for (const auto &v : vars){env.push_back(v.first + "=" + v.second);}
    return env;
  }

  pid_t spawnInherit(const char *const *argv){
    int fdIn = 0, fdOut = 1, fdErr = 2;
    return spawnWithPipes(argv, &fdIn, &fdOut, &fdErr);
  }

  std::vector<char *> buildArgv(std::deque<std::string> &argv){
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (std::string &arg : argv){args.push_back(arg.data());}
    args.push_back(0);
    return args;
  }

  bool pollChild(pid_t pid){
    int status;
    pid_t r;
    do{
      r = waitpid(pid, &status, WNOHANG);
    }while (r == -1 && errno == EINTR);
    if (r > 0 && r == pid){
      noteEnded(pid, exitCodeOf(status));
      return false;
    }
    return pidAlive(pid);
  }

  bool pidAlive(pid_t pid){return kill(pid, 0) == 0;}

  void killHard(pid_t pid){kill(pid, SIGKILL);}

  void terminate(pid_t pid){kill(pid, SIGTERM);}

  void hangUp(pid_t pid){kill(pid, SIGHUP);}

  void terminateAll(){
    std::set<pid_t> copy;
    {
      std::lock_guard<std::mutex> guard(registryMutex);
      copy = childPids;
    }
    for (pid_t pid : copy){terminate(pid);}
  }

  unsigned int childCount(){
    std::lock_guard<std::mutex> guard(registryMutex);
    return (unsigned int)childPids.size();
  }

  void registerChild(pid_t pid){
    std::lock_guard<std::mutex> guard(registryMutex);
    childPids.insert(pid);
  }

  void unregisterChild(pid_t pid){
    std::lock_guard<std::mutex> guard(registryMutex);
    childPids.erase(pid);
  }

  void ensureReaper(){
    std::lock_guard<std::mutex> guard(reaperMutex);
    if (exitHandlerSet){return;}
    struct sigaction cur;
    if (sigaction(SIGCHLD, 0, &cur)){
      ERROR_MSG("Could not read the child signal disposition: %s", strerror(errno));
    }else if (!(cur.sa_flags & SA_SIGINFO) && (cur.sa_handler == SIG_DFL || cur.sa_handler == SIG_IGN)){
      MEDIUM_MSG("Setting child signal handler, since signals were default or ignored before");
      startReaperThread();
      struct sigaction act;
      memset(&act, 0, sizeof(act));
      act.sa_handler = childSignalHandler;
      sigemptyset(&act.sa_mask);
      act.sa_flags = 0; // no SA_RESTART: a child's end interrupts waits
      if (sigaction(SIGCHLD, &act, 0)){ERROR_MSG("Could not set child signal handler: %s", strerror(errno));}
    }else{
      VERYHIGH_MSG("Not setting child signal handler; already handled elsewhere");
    }
    if (atexit(runExitShutdown)){ERROR_MSG("Could not register the exit-time child shutdown");}
    exitHandlerSet = true;
  }

  void reaperThreadMain(){
    Util::nameThread("grim_reaper");
    blockReaperSignals();
    VERYHIGH_MSG("Grim reaper start");
    while (reaperRunning){
      sweepChildren();
      if (reaperRunning){sleepUntilWoken(1000);}
    }
    VERYHIGH_MSG("Grim reaper stop");
  }

  void sweepChildren(){
    while (true){
      int status;
      pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid == 0){return;}
      if (pid < 0){
        if (errno == EINTR){continue;}
        return;
      }
      if (!WIFEXITED(status) && !WIFSIGNALED(status)){return;}
      noteEnded(pid, exitCodeOf(status));
    }
  }

  void stopReaper(){
    std::lock_guard<std::mutex> guard(reaperMutex);
    if (!exitHandlerSet){return;}
    reaperRunning = false;
    if (!reaperExists){return;}
    wakeReaper();
    pthread_join(reaperTid, 0);
    reaperExists = false;
  }

  void restartReaper(){
    std::lock_guard<std::mutex> guard(reaperMutex);
    if (!exitHandlerSet || reaperExists || !sigchldHandledBy(childSignalHandler)){return;}
    startReaperThread();
  }

  bool reaperActive(){
    std::lock_guard<std::mutex> guard(reaperMutex);
    return reaperExists;
  }

  void blockReaperSignals(){
    sigset_t set;
    reaperSignalSet(set);
    pthread_sigmask(SIG_SETMASK, &set, 0);
  }

  void unblockAllSignals(){
    sigset_t set;
    sigemptyset(&set);
    pthread_sigmask(SIG_SETMASK, &set, 0);
  }
}// namespace Util::Procs

#include "ev.h"
#include "socket.h"
#include "util.h"
#include <algorithm>

namespace{
  using namespace Util::Procs;

  // Standard output on a new pipe, read through output without blocking;
  // the other two slots on /dev/null.
  pid_t spawnForOutput(const char *const *argv, Socket::Connection &output){
    int readFd = -1;
    pid_t pid = spawnWithPipes(argv, 0, &readFd, 0);
    if (pid){
      output.open(-1, readFd);
      output.setBlocking(false);
    }
    return pid;
  }

  std::set<pid_t> registeredCopy(){
    std::lock_guard<std::mutex> guard(registryMutex);
    return childPids;
  }

  size_t registeredCount(){
    std::lock_guard<std::mutex> guard(registryMutex);
    return childPids.size();
  }

  void forget(pid_t pid){
    std::lock_guard<std::mutex> guard(registryMutex);
    childPids.erase(pid);
  }

  // Polls every registered child, forgetting those gone; for the others,
  // signal (when not 0) is sent and "<name> <pid>" logged at INFO.
  void sweepRegistered(int signal, const char *name){
    for (pid_t pid : registeredCopy()){
      if (!pollChild(pid)){
        forget(pid);
        continue;
      }
      if (signal){
        INFO_MSG("%s %d", name, (int)pid);
        kill(pid, signal);
      }
    }
  }

  // Waits on the loop until every registered child is gone or ms have
  // passed since start, polling after each wake. True when none is left.
  bool graceWait(Event::Loop &loop, uint64_t start, uint64_t ms){
    uint64_t now = start;
    while (registeredCount() && now < start + ms){
      sweepRegistered(0, 0);
      if (registeredCount() && now < start + ms){loop.nextEvent(start + ms - now);}
      now = Util::monotonicMs();
    }
    return !registeredCount();
  }

  // Sends SIGINT at most once a second to every running child until end.
  // True when none is left.
  bool interruptUntil(Event::Loop &loop, uint64_t end){
    uint64_t now = Util::monotonicMs();
    uint64_t nextSignal = 0;
    while (registeredCount() && now < end){
      sweepRegistered(now >= nextSignal ? SIGINT : 0, "SIGINT");
      if (now >= nextSignal){nextSignal = now + 1000;}
      if (registeredCount() && now < end){loop.nextEvent(std::min<uint64_t>(end - now, 1000));}
      now = Util::monotonicMs();
    }
    return !registeredCount();
  }

  void installShutdownHook(){exitShutdownHook = shutdownChildrenAtExit;}
  // Runs before main: a spawn can only happen once this file is linked in.
  [[maybe_unused]] const bool shutdownHookInstalled = (installShutdownHook(), true);
}// namespace

namespace Util::Procs{
  int shutdownWaitSecs = 10;

  std::string getOutputOf(const char *const *argv, uint64_t maxWaitMs){
    uint64_t deadline = Util::monotonicMs() + maxWaitMs;
    Socket::Connection output;
    pid_t pid = spawnForOutput(argv, output);
    if (!pid){return "";}
    Util::ResizeablePointer collected;
    Event::Loop loop;
    loop.addReadSocket(output, [&](void *){
      while (output.spool(false)){
        Socket::Buffer &received = output.Received();
        received.remove(collected, received.bytes(999999999));
      }
    }, 0);
    while (output){
      uint64_t now = Util::monotonicMs();
      if (now >= deadline){
        WARN_MSG("Process execution deadline passed: %llums", (unsigned long long)maxWaitMs);
        killHard(pid);
        output.close();
        break;
      }
      loop.nextEvent(deadline - now);
    }
    if (pollChild(pid)){killHard(pid);}
    return std::string((const char *)collected, collected.size());
  }

  std::string getOutputOf(std::deque<std::string> &argv, uint64_t maxWaitMs){
    std::vector<char *> args = buildArgv(argv);
    return getOutputOf(args.data(), maxWaitMs);
  }

  std::string getBoundedOutputOf(const char *const *argv, uint64_t timeoutMs, uint32_t limitBytes){
    Socket::Connection output;
    pid_t pid = spawnForOutput(argv, output);
    if (!pid){return "";}
    std::string collected;
    std::string command;
    for (size_t i = 0; argv[i]; ++i){command += std::string(argv[i]) + " ";}
    uint64_t waited = 0;
    unsigned attempt = 0;
    while (pollChild(pid) || output){
      if (!output.spool(false) && !output.Received().size()){
        if (waited > timeoutMs){
          WARN_MSG("Reached timeout of %llu ms. Killing process with command %s...", (unsigned long long)timeoutMs,
                   command.c_str());
          break;
        }
        int64_t nap = Util::retryWaitMs(attempt++, 10, (int64_t)std::min<uint64_t>(timeoutMs, INT64_MAX));
        Util::napMs(nap);
        waited += (uint64_t)nap;
        continue;
      }
      attempt = 0;
      Socket::Buffer &received = output.Received();
      while (received.size()){collected += received.remove(received.get().size());}
      if (collected.size() > limitBytes){
        WARN_MSG("Have a limit of %uB, but received %zuB of data. Killing process with command %s...",
                 (unsigned)limitBytes, collected.size(), command.c_str());
        break;
      }
    }
    output.close();
    if (pollChild(pid)){
      terminate(pid);
      waited = 0;
      while (pollChild(pid)){
        if (waited > 2000){
          killHard(pid);
          break;
        }
        waited += 50;
        Util::napMs(50);
      }
    }
    return collected;
  }

  std::string getBoundedOutputOf(std::deque<std::string> &argv, uint64_t timeoutMs, uint32_t limitBytes){
    std::vector<char *> args = buildArgv(argv);
    return getBoundedOutputOf(args.data(), timeoutMs, limitBytes);
  }

  void shutdownChildrenAtExit(){
    if (!exitHandlerSet){return;}
    stopReaper();
    if (!registeredCount()){return;}
    Event::Loop loop;
    loop.enableChildMode();
    uint64_t start = Util::monotonicMs();
    if (graceWait(loop, start, 500)){return;}
    INFO_MSG("Waiting up to %d seconds for %zu processes...", shutdownWaitSecs, registeredCount());
    if (interruptUntil(loop, start + (uint64_t)shutdownWaitSecs * 1000)){return;}
    ERROR_MSG("Sending SIGKILL to remaining %zu children", registeredCount());
    for (pid_t pid : registeredCopy()){
      INFO_MSG("SIGKILL %d", (int)pid);
      killHard(pid);
    }
    INFO_MSG("Last chance for %d children to terminate.", (int)registeredCount());
    if (!graceWait(loop, Util::monotonicMs(), 500)){
      FAIL_MSG("Giving up with %zu processes still running", registeredCount());
    }
  }
}// namespace Util::Procs

