/*
 * Names the streams of a test, runs functions in forked children with a time limit, and looks for
 * leftovers at the end. newStream() records each name, and TearDown() goes through that list, so a
 * stream named in another way is not checked.
 */
#include "media_harness.h"
#include "lib/timing.h"
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace VornTest{
  MediaTest::MediaTest(const std::string &parent) : tmp(parent){}

  std::string MediaTest::newStream(){
    std::string name = uniqueName("m");
    EXPECT_LE(name.size(), 19u) << name;
    streams.push_back(name);
    return name;
  }

  std::string MediaTest::pagePath(const std::string &stream) const{return tmp.suiteDir() + "VrnMeta" + stream;}

  std::string MediaTest::semaphorePath(const std::string &stream){
    // Linux keeps the named semaphore "/X" as the file "sem.X" in /dev/shm.
    return "/dev/shm/sem.VrnSemTRKS" + stream.substr(0, 19);
  }

  bool MediaTest::fileExists(const std::string &path){
    struct stat st;
    // lstat does not follow links, so a dangling link counts as present.
    return !lstat(path.c_str(), &st);
  }

  void MediaTest::TearDown(){
    for (const std::string &s : streams){
      EXPECT_FALSE(fileExists(pagePath(s))) << "page of " << s << " left behind";
      if (fileExists(semaphorePath(s))){
        ADD_FAILURE() << "track semaphore of " << s << " left behind";
        sem_unlink(("/VrnSemTRKS" + s.substr(0, 19)).c_str());
      }
    }
  }

  pid_t MediaTest::startChild(const std::function<int()> &fn){
    // Text still buffered at the fork would be copied into the child and could come out twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0){_exit(fn());}
    return pid;
  }

  int MediaTest::waitChild(pid_t pid, uint64_t ms){
    if (pid < 0){return -1;}
    uint64_t start = Util::monotonicMs();
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, WNOHANG)) == 0 && Util::monotonicMs() < start + ms){Util::napMs(5);}
    if (r == 0){
      kill(pid, SIGKILL);
      // Collects the killed child, which would otherwise stay as a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    // An exit status has 8 bits, so a function that returns 256 reads as 0. Death by a signal
    // gives -1.
    return r == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int MediaTest::inChild(const std::function<int()> &fn, uint64_t ms){return waitChild(startChild(fn), ms);}
}// namespace VornTest
