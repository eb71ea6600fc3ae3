/*
 * Helpers for tests with child processes: they drain a descriptor, wait for a process to leave
 * /proc and count open descriptors.
 */
#include "test/support/children.h"
#include "lib/timing.h"
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TestSupport{
  std::string readAllAndClose(int fd){
    std::string out;
    char buf[4096];
    while (true){
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n > 0){
        out.append(buf, (size_t)n);
      }else if (n == 0 || errno != EINTR){
        // An error other than EINTR ends the loop like end of file, and the bytes read so far are
        // returned.
        break;
      }
    }
    close(fd);
    return out;
  }

  bool waitProcGone(pid_t pid, uint64_t ms){
    std::string path = "/proc/" + std::to_string(pid);
    uint64_t end = Util::monotonicMs() + ms;
    struct stat st;
    // A zombie keeps its entry, so an exited child must be reaped before this can succeed.
    while (stat(path.c_str(), &st) == 0){
      if (Util::monotonicMs() >= end){return false;}
      Util::napMs(2);
    }
    return true;
  }

  int openDescriptorCount(){
    DIR *d = opendir("/proc/self/fd");
    if (!d){return -1;}
    int count = 0;
    while (readdir(d)){++count;}
    closedir(d);
    return count - 3; // ".", ".." and the directory's own descriptor
  }
}// namespace TestSupport
