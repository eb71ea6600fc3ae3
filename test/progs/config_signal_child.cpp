// Child process for the running-state tests: enters the running state in the
// way its first argument asks and reports what it sees on descriptor 3.
#include "lib/config.h"
#include "lib/timing.h"
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace{
  const int reportFd = 3;

  // Waits up to 10 s for the condition, polling every millisecond.
  template <typename F> bool waitFor(F cond){
    uint64_t end = Util::monotonicMs() + 10000;
    while (!cond()){
      if (Util::monotonicMs() > end){return false;}
      Util::napMs(1);
    }
    return true;
  }

  // Runs until stopped, then reports the exit reason and every further
  // termination signal until `linger` of them arrived.
  int runMode(int linger, bool early){
    if (early){Util::recordExitReason("TEST_EARLY", "early reason");}
    Util::Config conf("config_signal_child");
    conf.enterActiveState();
    dprintf(reportFd, "ready\n");
    if (!waitFor([]{return !Util::Config::keepRunning;})){return 2;}
    dprintf(reportFd, "stopped %s|%s\n", Util::exitReasonCode, Util::exitReasonText);
    int seen = 0;
    while (seen < linger){
      if (!waitFor([&]{return Util::Config::inactiveSignals != seen;})){return 3;}
      seen = Util::Config::inactiveSignals;
      dprintf(reportFd, "inactive %d\n", seen);
    }
    return 0;
  }

  int pipeMode(){
    Util::Config conf("config_signal_child");
    conf.enterActiveState();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv)){return 2;}
    close(sv[1]);
    ssize_t r = write(sv[0], "x", 1);
    dprintf(reportFd, "%s\n", (r < 0 && errno == EPIPE) ? "epipe" : "other");
    return 0;
  }

  const char *disposition(int sig){
    struct sigaction cur;
    if (sigaction(sig, 0, &cur)){return "error";}
    if (cur.sa_flags & SA_SIGINFO){return "handler";}
    if (cur.sa_handler == SIG_IGN){return "ign";}
    if (cur.sa_handler == SIG_DFL){return "dfl";}
    return "handler";
  }

  // Sets SIGCHLD up as `before` says, enters the running state and reports
  // both dispositions; with our own handler also reaps a grandchild.
  int chldMode(const std::string &before){
    if (before == "ignore"){signal(SIGCHLD, SIG_IGN);}
    if (before == "handler"){Util::Config::installChildHandler();}
    Util::Config conf("config_signal_child");
    conf.enterActiveState();
    dprintf(reportFd, "SIGCHLD %s SIGUSR2 %s\n", disposition(SIGCHLD), disposition(SIGUSR2));
    if (before != "handler"){return 0;}
    Util::debugLevel = DLVL_HIGH;
    pid_t kid = fork();
    if (kid < 0){return 2;}
    if (kid == 0){_exit(0);}
    bool reaped = waitFor([&]{return waitpid(kid, 0, WNOHANG) < 0 && errno == ECHILD;});
    dprintf(reportFd, "%s %d\n", reaped ? "reaped" : "not-reaped", (int)kid);
    return 0;
  }

  // Registers a non-blocking listening socket and reports, once stopped,
  // whether the handler shut it down (accept fails with EINVAL) or not
  // (EAGAIN). With `busy` another thread holds the shutdown mutex.
  int serverMode(bool busy){
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, (struct sockaddr *)&addr, sizeof(addr)) || listen(fd, 4)){return 2;}
    std::mutex mtx;
    std::thread holder;
    std::atomic<bool> release(false), held(false);
    if (busy){
      // The holder must not take the signal: block it there.
      sigset_t all, old;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, &old);
      holder = std::thread([&]{
        std::lock_guard<std::mutex> hold(mtx);
        held = true;
        waitFor([&]{return release.load();});
      });
      pthread_sigmask(SIG_SETMASK, &old, 0);
      if (!waitFor([&]{return held.load();})){return 2;}
      Util::Config::setShutdownMutex(&mtx);
    }
    Util::Config::setServerSocket(fd);
    Util::Config conf("config_signal_child");
    conf.enterActiveState();
    dprintf(reportFd, "ready\n");
    if (!waitFor([]{return !Util::Config::keepRunning;})){return 2;}
    int r = accept(fd, 0, 0);
    dprintf(reportFd, "%s\n", r >= 0 ? "accepted" : (errno == EINVAL ? "EINVAL" : (errno == EAGAIN ? "EAGAIN" : "other")));
    if (busy){
      release = true;
      holder.join();
    }
    return 0;
  }

  // Asks for the user switch through the "username" option, reports the
  // identity that results, then reads the removed option.
  int userMode(const std::string &user){
    Util::Config conf("config_signal_child");
    std::string spec = "{\"long\":\"username\",\"short\":\"u\",\"arg\":\"string\",\"default\":\"" + user + "\"}";
    conf.declareOption("username", spec.c_str());
    conf.enterActiveState();
    dprintf(reportFd, "uid %d gid %d groups %d\n", (int)getuid(), (int)getgid(), getgroups(0, 0));
    conf.getString("username");
    return 0;
  }

  int exeMode(){
    dprintf(reportFd, "path %s\nsibling %s\n", Util::ownExecutablePath().c_str(),
            Util::ownSiblingPath("VornUtilLog").c_str());
    return 0;
  }
}// namespace

int main(int argc, char **argv){
  std::string mode = argc > 1 ? argv[1] : "";
  std::string arg = argc > 2 ? argv[2] : "";
  if (mode == "run"){return runMode(atoi(arg.c_str()), argc > 3 && std::string(argv[3]) == "early");}
  if (mode == "pipe"){return pipeMode();}
  if (mode == "chld"){return chldMode(arg);}
  if (mode == "server"){return serverMode(arg == "busy");}
  if (mode == "user"){return userMode(arg);}
  if (mode == "exe"){return exeMode();}
  return 64;
}
