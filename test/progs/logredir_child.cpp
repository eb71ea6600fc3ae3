// Calls the log redirection, reports on standard output what it saw, and
// logs a line. Modes (first argument):
//   nested   also starts itself as "inner", which must not redirect again;
//   deadlog  makes the log program quit, then keeps logging into the broken
//            pipe and reports whether it survived.
#include "lib/config.h"
#include "lib/procs.h"
#include "lib/timing.h"
#include "lib/util.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace{
  bool sameFile(const struct stat &a, const struct stat &b){return a.st_dev == b.st_dev && a.st_ino == b.st_ino;}

  // A pipe's write end reports POLLERR once its last reader is gone.
  bool waitReaderGone(int fd, uint64_t ms){
    uint64_t end = Util::monotonicMs() + ms;
    while (Util::monotonicMs() < end){
      struct pollfd p = {fd, POLLOUT, 0};
      if (poll(&p, 1, 50) > 0 && (p.revents & POLLERR)){return true;}
    }
    return false;
  }
}// namespace

int main(int argc, char **argv){
  std::string mode = argc > 1 ? argv[1] : "";
  struct stat before, after;
  if (fstat(2, &before)){return 2;}
  Util::spawnLogUtility();
  if (fstat(2, &after)){return 2;}
  const char *control = getenv("VORN_CONTROL");
  printf("%s redirected=%d VORN_CONTROL=%s\n", mode == "inner" ? "inner" : "outer", !sameFile(before, after),
         control ? control : "(unset)");
  fflush(stdout);
  ERROR_MSG("%s line through the log", mode == "inner" ? "inner" : "outer");
  if (mode == "nested"){
    std::string self = Util::ownExecutablePath();
    const char *args[] = {self.c_str(), "inner", 0};
    pid_t pid = Util::Procs::spawnInherit(args);
    while (pid && Util::Procs::pollChild(pid)){Util::napMs(10);}
  }
  if (mode == "deadlog"){
    ERROR_MSG("quit-now");
    if (!waitReaderGone(2, 5000)){return 3;}
    ERROR_MSG("after the log program ended");
    ssize_t r = write(2, "x\n", 2);
    printf("write=%d epipe=%d\n", (int)r, r == -1 && errno == EPIPE);
  }
  return 0;
}
