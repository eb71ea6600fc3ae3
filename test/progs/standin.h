// Stand-in for an input or output program, built under each name the
// capability fixtures use. It records its argv, whole environment and
// descriptors 0 to 2 into $STANDIN_RECORD_DIR/<name>-<pid> (written whole,
// then renamed), then acts by $STANDIN_MODE:
//   hold   takes "/VrnSemInpt<stream>" (stream after "-s"), writes one byte
//          to $STANDIN_READY_FD when set, holds it until SIGTERM
//   never  never comes online: waits for SIGTERM without the semaphore
//   exit7  exits with status 7
//   other  exits at once with status 0
#pragma once
#include "lib/shared_memory.h"
#include "lib/stream.h"
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

extern char **environ;

namespace StandIn{
  inline std::string descriptor(int fd){
    char buf[512];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof(buf) - 1);
    return n < 0 ? "closed" : std::string(buf, (size_t)n);
  }

  inline bool record(char **argv){
    const char *dir = getenv("STANDIN_RECORD_DIR");
    if (!dir){return true;}
    std::string self = argv[0];
    std::string path = std::string(dir) + "/" + self.substr(self.rfind('/') + 1) + "-" + std::to_string(getpid());
    std::string out;
    for (char **a = argv; *a; ++a){out += std::string("arg:") + *a + "\n";}
    for (char **e = environ; *e; ++e){out += std::string("env:") + *e + "\n";}
    for (int fd = 0; fd < 3; ++fd){out += "fd" + std::to_string(fd) + ":" + descriptor(fd) + "\n";}
    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f){return false;}
    bool ok = fwrite(out.data(), 1, out.size(), f) == out.size();
    ok = !fclose(f) && ok;
    return ok && !rename(tmp.c_str(), path.c_str());
  }

  inline std::string streamArg(char **argv){
    for (char **a = argv; *a; ++a){
      if (!strcmp(*a, "-s") && a[1]){return a[1];}
    }
    return "";
  }

  inline void waitForTerm(){
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, 0);
    int sig = 0;
    sigwait(&set, &sig);
  }

  inline int run(char **argv){
    // Blocked before anything else, so a SIGTERM that comes early is kept.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, 0);
    if (!record(argv)){return 2;}
    const char *m = getenv("STANDIN_MODE");
    std::string mode = m ? m : "";
    if (mode == "exit7"){return 7;}
    if (mode == "never"){
      waitForTerm();
      return 0;
    }
    if (mode != "hold"){return 0;}
    std::string name = Util::controllerPageName("/VrnSemInpt", streamArg(argv));
    IPC::semaphore sem(name.c_str(), O_CREAT | O_RDWR, 0600, 1);
    if (!sem || !sem.tryWait()){return 3;}
    const char *ready = getenv("STANDIN_READY_FD");
    if (ready && write(atoi(ready), "!", 1) != 1){return 4;}
    waitForTerm();
    sem.unlink();
    return 0;
  }
}// namespace StandIn
