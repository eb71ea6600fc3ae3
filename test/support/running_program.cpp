#include "test/support/running_program.h"
#include "lib/timing.h"
#include "test/support/run_capture.h"
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport{
  RunningProgram::RunningProgram(const std::string &path, const std::vector<std::string> &args,
                                 const std::vector<std::string> &env){
    int outFd = -1, errFd = -1;
    pid = spawnCaptured(path, args, env, outFd, errFd);
    if (pid){reader = std::thread([this, outFd, errFd](){readLoop(outFd, errFd);});}
  }

  RunningProgram::~RunningProgram(){
    if (pid && waitExit(0) == -1 && !reaped){
      kill(pid, SIGKILL);
      waitExit(10000);
    }
    if (reader.joinable()){reader.join();}
  }

  void RunningProgram::readLoop(int outFd, int errFd){
    struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    while (open){
      if (poll(fds, 2, 1000) < 0 && errno != EINTR){break;}
      for (struct pollfd &p : fds){
        if (p.fd < 0 || !p.revents){continue;}
        char buf[65536];
        ssize_t n = read(p.fd, buf, sizeof(buf));
        if (n > 0){
          std::lock_guard<std::mutex> g(lock);
          text.append(buf, (size_t)n);
        }else if (!n || errno != EINTR){
          close(p.fd);
          p.fd = -1;
          --open;
        }
      }
    }
    for (struct pollfd &p : fds){
      if (p.fd >= 0){close(p.fd);}
    }
  }

  std::string RunningProgram::output(){
    std::lock_guard<std::mutex> g(lock);
    return text;
  }

  size_t RunningProgram::count(const std::string &needle){
    std::string all = output();
    size_t n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())){++n;}
    return n;
  }

  bool RunningProgram::waitFor(const std::string &needle, uint64_t ms){
    uint64_t until = Util::monotonicMs() + ms;
    while (output().find(needle) == std::string::npos){
      if (Util::monotonicMs() >= until){return false;}
      Util::napMs(10);
    }
    return true;
  }

  bool RunningProgram::signal(int sig){return pid && !reaped && !kill(pid, sig);}

  int RunningProgram::waitExit(uint64_t ms){
    if (!pid){return -1;}
    uint64_t until = Util::monotonicMs() + ms;
    while (!reaped){
      int status = 0;
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid){
        reaped = true;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (r < 0 && errno != EINTR){return -1;}
      if (Util::monotonicMs() >= until){return -1;}
      Util::napMs(5);
    }
    if (reader.joinable()){reader.join();}
    return code;
  }
}// namespace TestSupport
