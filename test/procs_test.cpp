/*
 * Starts real child processes and checks how they are launched, which descriptors, environment and
 * signal mask they receive, and how they are collected afterwards. Children are kept in a
 * mutex-guarded registry and collected either by a background reaper thread or by a call to
 * pollChild, so the helpers wait until a child is both gone and unregistered. Registry and reaper
 * are shared by the whole process: a test that stops the reaper has to restart it, and several
 * tests start a throwaway child first so that the reaper's setup does not disturb what they
 * measure.
 */
#include "lib/procs.h"
#include "lib/timing.h"
#include "test/support/children.h"
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include "test/support/log_capture.h"
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using TestSupport::readAllAndClose;
using TestSupport::waitProcGone;

using TestSupport::LogCapture;

namespace{
  // Each descriptor pointer chooses what the child gets in that slot. Null gives /dev/null, a
  // value of -1 asks for a pipe whose parent end is written back, and another value is a
  // descriptor to duplicate into the slot. The result is 0 when the child could not be started.
  pid_t runSh(const char *script, int *fdIn, int *fdOut, int *fdErr){
    const char *argv[] = {"sh", "-c", script, 0};
    return Util::Procs::spawnWithPipes(argv, fdIn, fdOut, fdErr);
  }

  bool registered(pid_t pid){
    // The reaper thread changes the registry at its own pace, so even a lookup needs the lock.
    std::lock_guard<std::mutex> guard(Util::Procs::registryMutex);
    return Util::Procs::childPids.count(pid);
  }

  /// The reaper unregisters (and logs) just after its waitpid.
  bool waitUnregistered(pid_t pid){
    uint64_t end = Util::monotonicMs() + 2000;
    while (registered(pid)){
      if (Util::monotonicMs() > end){return false;}
      Util::napMs(1);
    }
    return true;
  }

  /// Polls until the child is collected (by us or by the reaper) and
  /// unregistered; the collector logs before it releases the registry.
  bool waitCollected(pid_t pid){
    uint64_t end = Util::monotonicMs() + 5000;
    // pollChild may collect the child itself. Its false is not enough to stop, because the reaper
    // can have collected the child and still be about to log and unregister it.
    while (Util::Procs::pollChild(pid) || registered(pid)){
      if (Util::monotonicMs() > end){return false;}
      Util::napMs(2);
    }
    return waitProcGone(pid, 2000);
  }

  /// Text of "/proc/self/task/<tid>/status" of the thread with that name.
  std::string threadStatus(const std::string &name){
    DIR *d = opendir("/proc/self/task");
    if (!d){return "";}
    std::string found;
    while (struct dirent *e = readdir(d)){
      if (e->d_name[0] == '.'){continue;}
      std::string base = std::string("/proc/self/task/") + e->d_name;
      std::string comm;
      std::getline(std::ifstream(base + "/comm") >> std::ws, comm);
      // A thread that ended after the directory was read leaves comm empty and is passed over
      // here.
      if (comm != name){continue;}
      std::ifstream st(base + "/status");
      found.assign(std::istreambuf_iterator<char>(st), std::istreambuf_iterator<char>());
    }
    closedir(d);
    return found;
  }
}// namespace

// A normal exit is reported with its own code, and a death by signal with the negative signal
// number, so kill -9 gives -9 and cannot be confused with an exit code from 0 to 255.
TEST(Procs, ExitCodesAndSignalDeaths){
  struct{
    const char *script;
    int code;
  }cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", -9}, {"kill -TERM $$", -15}};
  for (auto &c : cases){
    LogCapture log(DLVL_HIGH);
    pid_t pid = runSh(c.script, 0, 0, 0);
    ASSERT_GT(pid, 0);
    bool collected = waitCollected(pid);
    std::string text = log.finish();
    EXPECT_TRUE(collected) << c.script;
    EXPECT_FALSE(registered(pid)) << c.script;
    std::string p = std::to_string(pid), code = std::to_string(c.code);
    // Two wordings are accepted because either side may win the race to collect the child. The
    // newline after the code keeps a longer number from matching.
    bool reported = text.find("Process " + p + " fully terminated with code " + code + "\n") != std::string::npos ||
                    text.find("Child process " + p + " exited with code " + code + "\n") != std::string::npos;
    EXPECT_TRUE(reported) << c.script << "\n" << text;
    EXPECT_NE(text.find("Piped process sh -c \"" + std::string(c.script) + "\" started, PID " + p), std::string::npos)
        << text;
  }
}

TEST(Procs, ReaperCollectsWithoutPolling){
  pid_t pid = runSh("exit 0", 0, 0, 0);
  ASSERT_GT(pid, 0);
  // Nothing in this test calls pollChild, so the reaper alone has to collect the child.
  ASSERT_TRUE(Util::Procs::reaperActive());
  // The child signal wakes the reaper; its one-second sleep is not waited out.
  EXPECT_TRUE(waitProcGone(pid, 500));
  EXPECT_TRUE(waitUnregistered(pid));
}

// A child this short can end before the spawning call has returned. Whichever comes first, the
// registration or the collection, no entry may be left behind.
TEST(Procs, FastChildrenNeverStayRegistered){
  std::vector<pid_t> pids;
  for (int i = 0; i < 40; ++i){
    const char *argv[] = {"true", 0};
    pid_t pid = Util::Procs::spawnWithPipes(argv, 0, 0, 0);
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids){
    EXPECT_TRUE(waitProcGone(pid, 3000));
    EXPECT_TRUE(waitUnregistered(pid)) << pid;
  }
}

TEST(Procs, ReaperThreadBlocksSignals){
  runSh("exit 0", 0, 0, 0);
  std::string status;
  uint64_t end = Util::monotonicMs() + 2000; // the thread names itself
  while ((status = threadStatus("grim_reaper")).empty() && Util::monotonicMs() < end){Util::napMs(2);}
  ASSERT_FALSE(status.empty());
  size_t at = status.find("SigBlk:");
  ASSERT_NE(at, std::string::npos);
  // The value is a hexadecimal mask after the seven characters of the label, and strtoull skips
  // the blank between them. Signal n is bit n - 1, so SIGTERM, 15, is tested with 0x4000.
  unsigned long long mask = strtoull(status.c_str() + at + 7, 0, 16);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGCONT, SIGPIPE}){
    EXPECT_TRUE(mask & (1ULL << (sig - 1))) << strsignal(sig);
  }
}

TEST(Procs, StopAndRestartReaper){
  runSh("exit 0", 0, 0, 0); // makes sure the reaper was set up
  Util::Procs::stopReaper();
  EXPECT_FALSE(Util::Procs::reaperActive());
  pid_t pid = runSh("exit 4", 0, 0, 0);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(waitProcGone(pid, 300)); // a zombie: nobody reaps
  Util::Procs::restartReaper();
  EXPECT_TRUE(Util::Procs::reaperActive());
  // The child ended while no reaper was running, so the restarted one has to pick up children that
  // are already dead and not just wait for the next signal.
  EXPECT_TRUE(waitProcGone(pid, 1500));
  EXPECT_TRUE(waitUnregistered(pid));
}

TEST(Procs, PipesOnAllSlots){
  // The value -1 asks for a pipe. Left uninitialised, a variable could name some existing
  // descriptor to duplicate instead.
  int fdIn = -1, fdOut = -1, fdErr = -1;
  pid_t pid = runSh("read line; echo \"out:$line\"; echo \"err:$line\" >&2", &fdIn, &fdOut, &fdErr);
  ASSERT_GT(pid, 0);
  for (int fd : {fdIn, fdOut, fdErr}){
    EXPECT_GT(fd, 2);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC); // never leaks into later children
  }
  ASSERT_EQ(write(fdIn, "hello\n", 6), 6);
  close(fdIn);
  EXPECT_EQ(readAllAndClose(fdOut), "out:hello\n");
  EXPECT_EQ(readAllAndClose(fdErr), "err:hello\n");
  EXPECT_TRUE(waitCollected(pid));
}

TEST(Procs, NullSlotsAreDevNullNotClosed){
  int fdOut = -1;
  // The $$ is the shell's own id, so readlink, itself another process, looks at the shell's
  // descriptors. Slot 1 is left out because it is the pipe that carries the answer.
  pid_t pid = runSh("for n in 0 2; do readlink /proc/$$/fd/$n || echo closed; done", 0, &fdOut, 0);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(readAllAndClose(fdOut), "/dev/null\n/dev/null\n");
  EXPECT_TRUE(waitCollected(pid));
}

TEST(Procs, LowSourceDescriptorStaysOpenInChild){
  // stderr onto the parent's stdout while stdout is a pipe: stdout must stay
  // the pipe and stay open.
  int fdOut = -1, one = 1;
  // If the pipe were put on descriptor 1 before the old descriptor 1 had been copied for stderr,
  // the err line would land in the pipe too and the text read back would not be out alone.
  pid_t pid = runSh("echo out; echo err >&2", 0, &fdOut, &one);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(readAllAndClose(fdOut), "out\n");
  EXPECT_TRUE(waitCollected(pid));
}

TEST(Procs, OtherDescriptorIsDuplicatedAndCallerKeepsIt){
  char path[] = "/tmp/procs_test_XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  // The open descriptor keeps the file alive without its name, so nothing stays in /tmp even if an
  // assertion ends the test early.
  unlink(path);
  int fdOut = -1;
  // mkstemp does not mark its descriptor close-on-exec. The child must therefore lose the original
  // number through the spawn itself, keeping just the copy on stderr.
  std::string script = "echo to-file >&2; test -e /proc/$$/fd/" + std::to_string(file) + " && echo leaked || echo gone";
  pid_t pid = runSh(script.c_str(), 0, &fdOut, &file);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(readAllAndClose(fdOut), "gone\n");
  EXPECT_TRUE(waitCollected(pid));
  char buf[32] = {0};
  // The child shares the file offset, which stands after its 8 bytes by now, so the read names
  // offset 0 explicitly.
  EXPECT_EQ(pread(file, buf, sizeof(buf) - 1, 0), 8);
  EXPECT_STREQ(buf, "to-file\n");
  close(file);
}

TEST(Procs, InheritSharesStandardDescriptors){
  // The child's stdout is ours: a pipe we put on descriptor 1 for the call.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Text still buffered for stdout would otherwise be written into the pipe by a later flush and
  // mix with the child's output.
  fflush(stdout);
  int saved = dup(1);
  ASSERT_EQ(dup2(p[1], 1), 1);
  const char *argv[] = {"sh", "-c", "echo shared", 0};
  pid_t pid = Util::Procs::spawnInherit(argv);
  // Descriptor 1 is put back before any check, so a failure message goes to the real stdout and
  // not into the pipe.
  dup2(saved, 1);
  close(saved);
  // As long as this process holds a write end, the read below would never reach end of file.
  close(p[1]);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(readAllAndClose(p[0]), "shared\n");
  EXPECT_TRUE(waitCollected(pid));
}

TEST(Procs, CloseInChildrenAndStaleEntries){
  int keep = socket(AF_INET, SOCK_STREAM, 0); // not close-on-exec
  int other = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GT(keep, 2);
  ASSERT_GT(other, 2);
  {
    std::lock_guard<std::mutex> guard(Util::Procs::registryMutex);
    // Both sockets would survive exec, so the difference between them in the child comes from this
    // entry alone.
    Util::Procs::closeInChildren.insert(keep);
  }
  std::string script = "for n in " + std::to_string(keep) + " " + std::to_string(other) +
                       "; do test -e /proc/$$/fd/$n && echo open || echo closed; done";
  int fdOut = -1;
  pid_t pid = runSh(script.c_str(), 0, &fdOut, 0);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(readAllAndClose(fdOut), "closed\nopen\n");
  EXPECT_TRUE(waitCollected(pid));
  EXPECT_NE(fcntl(keep, F_GETFD), -1); // the parent keeps it

  // The entry now names a closed descriptor. The next spawn has to drop it, or a later file that
  // happens to get the same number would be closed in children by mistake.
  close(keep);
  pid = runSh("exit 0", 0, 0, 0);
  ASSERT_GT(pid, 0);
  {
    std::lock_guard<std::mutex> guard(Util::Procs::registryMutex);
    EXPECT_EQ(Util::Procs::closeInChildren.count(keep), 0u);
  }
  EXPECT_TRUE(waitCollected(pid));
  close(other);
}

TEST(Procs, StartFailuresLeaveNothingOpen){
  runSh("exit 0", 0, 0, 0); // reaper descriptor made before counting
  const char *missing[] = {"vorn-no-such-program-here", "x y", 0};
  const char *badPath[] = {"/nonexistent/dir/sh", 0};
  // One name has no slash and is looked up in PATH, the other is a path of its own. Both have to
  // fail in the same way: result 0, the slots still -1, no descriptor left open, and the system's
  // reason in the log.
  for (const char *const *argv : {missing, badPath}){
    int before = TestSupport::openDescriptorCount();
    int fdIn = -1, fdOut = -1, fdErr = -1;
    LogCapture log(DLVL_FAIL);
    pid_t pid = Util::Procs::spawnWithPipes(argv, &fdIn, &fdOut, &fdErr);
    std::string text = log.finish();
    EXPECT_EQ(pid, 0);
    EXPECT_EQ(fdIn, -1);
    EXPECT_EQ(fdOut, -1);
    EXPECT_EQ(fdErr, -1);
    EXPECT_EQ(TestSupport::openDescriptorCount(), before);
    EXPECT_NE(text.find("Could not start process " + std::string(argv[0])), std::string::npos) << text;
    EXPECT_NE(text.find(strerror(ENOENT)), std::string::npos) << text;
  }
  // A null argument array counts as a failed start. The cast selects the overload that takes an
  // array.
  EXPECT_EQ(Util::Procs::spawnWithPipes((const char *const *)0, 0, 0, 0), 0);
}

TEST(Procs, SlashedNameIsNotSearchedInPath){
  // "bin/sh" exists under / but not relative to our working directory.
  char dir[] = "/tmp/procs_cwd_XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof(old)));
  ASSERT_EQ(chdir(dir), 0);
  const char *argv[] = {"bin/sh", "-c", "exit 0", 0};
  LogCapture log(DLVL_NONE);
  pid_t pid = Util::Procs::spawnWithPipes(argv, 0, 0, 0);
  log.finish();
  // The working directory belongs to the whole process, so it is restored before the result is
  // checked, and before rmdir removes the directory.
  EXPECT_EQ(chdir(old), 0);
  rmdir(dir);
  EXPECT_EQ(pid, 0);
}

TEST(Procs, PipeEndsAboveTwoWhenStandardDescriptorsClosed){
  runSh("exit 0", 0, 0, 0);
  Util::Procs::stopReaper(); // so that the exit status is ours to read
  const char *argv[] = {VORN_BIN_DIR "/test/procs_lowfd", 0};
  int one = 1, two = 2;
  pid_t pid = Util::Procs::spawnWithPipes(argv, 0, &one, &two);
  ASSERT_GT(pid, 0);
  int status = 0;
  pid_t r;
  // The end of a child raises SIGCHLD, whose handler can interrupt waitpid, so EINTR means try
  // again.
  do{
    r = waitpid(pid, &status, 0);
  }while (r == -1 && errno == EINTR);
  // The child was collected here, behind the registry's back. Its entry has to go before the
  // reaper runs again, or it would stay for a process that no longer exists.
  Util::Procs::unregisterChild(pid);
  Util::Procs::restartReaper();
  ASSERT_EQ(r, pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Procs, PollChildAfterOtherReaperIsSilent){
  pid_t pid = runSh("exit 0", 0, 0, 0);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitProcGone(pid, 2000)); // the reaper collected it
  ASSERT_TRUE(waitUnregistered(pid));
  LogCapture log(DLVL_HIGH);
  // Someone else has collected this child already. Polling must report it as not running and log
  // nothing about its id, since the exit was reported once.
  EXPECT_FALSE(Util::Procs::pollChild(pid));
  EXPECT_EQ(log.finish().find(std::to_string(pid)), std::string::npos);
}

TEST(Procs, TerminateAllSignalsRegisteredChildren){
  Util::Procs::terminateAll(); // whatever is registered from before
  pid_t pid = runSh("sleep 30", 0, 0, 0);
  ASSERT_GT(pid, 0);
  // True means still running, which makes sure that the end seen below comes from terminateAll.
  EXPECT_TRUE(Util::Procs::pollChild(pid));
  EXPECT_GE(Util::Procs::childCount(), 1u);
  LogCapture log(DLVL_HIGH);
  Util::Procs::terminateAll();
  bool collected = waitCollected(pid);
  std::string text = log.finish();
  EXPECT_TRUE(collected);
  // The code -15 is death by SIGTERM. waitCollected gives up after five seconds, so the
  // thirty-second sleep cannot have ended by itself.
  EXPECT_NE(text.find(std::to_string(pid) + " fully terminated with code -15"), std::string::npos) << text;
}

TEST(Procs, BuildArgvAndDequeSpawn){
  std::deque<std::string> cmd = {"sh", "-c", "echo \"$0 $1\"", "a b", "c"};
  std::vector<char *> argv = Util::Procs::buildArgv(cmd);
  // Five arguments and the closing null that exec needs.
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(argv[5], nullptr);
  // The pointers lead into the strings of cmd and are not copies, so cmd must stay alive and
  // unchanged while argv is in use.
  EXPECT_EQ(argv[3], cmd[3].data());
  int fdOut = -1;
  pid_t pid = Util::Procs::spawnWithPipes(cmd, 0, &fdOut, 0);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(readAllAndClose(fdOut), "a b c\n");
  EXPECT_TRUE(waitCollected(pid));
}

TEST(Procs, GivenEnvironmentOnly){
  setenv("VORN_PROCS_KEEP", "kept", 1);
  setenv("VORN_PROCS_REPLACED", "old", 1);
  // Starts from this process's environment and overlays the given pairs. The grep count of 1 in
  // the child shows that the old entry was replaced and not followed by a second one with the same
  // name.
  std::deque<std::string> env =
      Util::Procs::environmentWith({{"VORN_PROCS_REPLACED", "new"}, {"VORN_PROCS_ADDED", "a=b c"}});
  std::deque<std::string> cmd = {"/bin/sh", "-c", "echo \"$VORN_PROCS_KEEP|$VORN_PROCS_REPLACED|$VORN_PROCS_ADDED\"; env | grep -c '^VORN_PROCS_REPLACED='"};
  int fdOut = -1;
  pid_t pid = Util::Procs::spawnWithPipes(cmd, 0, &fdOut, 0, env);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(readAllAndClose(fdOut), "kept|new|a=b c\n1\n");
  EXPECT_TRUE(waitCollected(pid));
  // This process's environment never changed.
  EXPECT_STREQ(getenv("VORN_PROCS_REPLACED"), "old");
  EXPECT_EQ(getenv("VORN_PROCS_ADDED"), nullptr);
  // An empty environment is one.
  std::deque<std::string> none;
  std::deque<std::string> count = {"/bin/sh", "-c", "env | grep -c VORN_PROCS_"};
  fdOut = -1;
  pid = Util::Procs::spawnWithPipes(count, 0, &fdOut, 0, none);
  ASSERT_GT(pid, 0);
  // The two variables set above are still in this process, so a count of 0 shows that an empty
  // list is not taken as a request to inherit.
  EXPECT_EQ(readAllAndClose(fdOut), "0\n");
  EXPECT_TRUE(waitCollected(pid));
}

TEST(Procs, ChildSignalMaskFromBlockingThread){
  // A library thread blocks the termination signals and SIGCHLD; its
  // children must not. Other blocked signals are inherited.
  std::string out;
  // Signal masks belong to a thread, so blocking in a separate one leaves the mask of the test's
  // own thread as it was. The join comes before out is read, so the string needs no lock.
  std::thread spawner([&out]{
    Util::Procs::blockReaperSignals();
    sigset_t extra;
    sigemptyset(&extra);
    sigaddset(&extra, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &extra, 0);
    int fdOut = -1;
    // grep opens its own status through /proc/self, so the mask it prints is the one the child
    // started with.
    const char *argv[] = {"grep", "SigBlk", "/proc/self/status", 0};
    pid_t pid = Util::Procs::spawnWithPipes(argv, 0, &fdOut, 0);
    if (pid){out = readAllAndClose(fdOut);}
  });
  spawner.join();
  size_t at = out.find("SigBlk:");
  ASSERT_NE(at, std::string::npos) << out;
  unsigned long long mask = strtoull(out.c_str() + at + 7, 0, 16);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGCONT, SIGPIPE}){
    EXPECT_FALSE(mask & (1ULL << (sig - 1))) << strsignal(sig);
  }
  // SIGALRM is not among the signals that the spawn unblocks. Its bit shows that the mask was
  // inherited and not simply cleared.
  EXPECT_TRUE(mask & (1ULL << (SIGALRM - 1)));
}

TEST(Procs, ExitHandlerRunsTheShutdownHook){
  const char *argv[] = {VORN_BIN_DIR "/test/procs_exit_hook", 0};
  int fdOut = -1;
  pid_t pid = Util::Procs::spawnWithPipes(argv, 0, &fdOut, 0);
  ASSERT_GT(pid, 0);
  // Reading goes on until the pipe is closed, which covers text that the helper prints during its
  // own exit.
  EXPECT_EQ(readAllAndClose(fdOut), "hook with reaper\n");
  EXPECT_TRUE(waitCollected(pid));
}
