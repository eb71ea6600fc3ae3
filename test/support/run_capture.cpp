#include "test/support/run_capture.h"
#include "lib/timing.h"
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport{
  namespace{
    std::vector<char *> pointers(std::vector<std::string> &texts){
      std::vector<char *> out;
      for (std::string &t : texts){out.push_back(&t[0]);}
      out.push_back(0);
      return out;
    }

    // Reads whatever is there; false once the descriptor has ended.
    bool drain(int fd, std::string &into){
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n > 0){
        into.append(buf, (size_t)n);
        return true;
      }
      return n < 0 && errno == EINTR;
    }
  }// namespace

  pid_t spawnCaptured(const std::string &path, const std::vector<std::string> &args,
                      const std::vector<std::string> &env, int &outFd, int &errFd){
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC)){return 0;}
    if (pipe2(errPipe, O_CLOEXEC)){
      close(outPipe[0]);
      close(outPipe[1]);
      return 0;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<std::string> argTexts{path};
    argTexts.insert(argTexts.end(), args.begin(), args.end());
    std::vector<std::string> envTexts = env;
    // A race detector build's children report (and stop) as the test does.
    if (const char *tsan = getenv("TSAN_OPTIONS")){envTexts.push_back(std::string("TSAN_OPTIONS=") + tsan);}
    std::vector<char *> argv = pointers(argTexts);
    std::vector<char *> envp = pointers(envTexts);
    pid_t pid = 0;
    if (posix_spawn(&pid, path.c_str(), &actions, 0, argv.data(), envp.data())){pid = 0;}
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    if (!pid){
      close(outPipe[0]);
      close(errPipe[0]);
      return 0;
    }
    outFd = outPipe[0];
    errFd = errPipe[0];
    return pid;
  }

  ProgramRun runProgram(const std::string &path, const std::vector<std::string> &args,
                        const std::vector<std::string> &env){
    ProgramRun run;
    uint64_t start = Util::monotonicMs();
    int outFd = -1, errFd = -1;
    pid_t pid = spawnCaptured(path, args, env, outFd, errFd);
    if (!pid){return run;}
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen){
      if (Util::monotonicMs() > start + 60000){
        kill(pid, SIGKILL);
        break;
      }
      struct pollfd fds[2] = {{outOpen ? outFd : -1, POLLIN, 0}, {errOpen ? errFd : -1, POLLIN, 0}};
      if (poll(fds, 2, 1000) <= 0){continue;}
      if (outOpen && fds[0].revents){outOpen = drain(outFd, run.out);}
      if (errOpen && fds[1].revents){errOpen = drain(errFd, run.err);}
    }
    run.ms = Util::monotonicMs() - start;
    close(outFd);
    close(errFd);
    while (waitpid(pid, &run.status, 0) == -1 && errno == EINTR){}
    return run;
  }
}// namespace TestSupport
