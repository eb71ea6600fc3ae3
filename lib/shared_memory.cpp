#include "shared_memory.h"
#include "cache.h"
#include "defines.h"
#include "stream.h"
#include "timing.h"
#include "util.h"
#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace IPC{
  sharedPage::sharedPage(const std::string &name, size_t len, bool master, bool autoBackoff, bool fromCache)
      : handle(-1), name(name), len(len), master(master), mapped(0), fromCache(fromCache){
    open(autoBackoff);
  }

  sharedPage::sharedPage(const sharedPage &rhs)
      : handle(-1), name(rhs.name), len(rhs.len), master(false), mapped(0), fromCache(rhs.fromCache){
    open(true);
  }

  sharedPage::sharedPage(int fd) : handle(fd), len(0), master(false), mapped(0), fromCache(false){
    struct stat st;
    if (handle == -1 || fstat(handle, &st)){return;}
    len = (uint64_t)st.st_size;
    void *p = mmap(0, len, PROT_READ, MAP_SHARED, handle, 0);
    if (p == MAP_FAILED){
      FAIL_MSG("Call mmap for page %s failed: %s", name.c_str(), strerror(errno));
      return;
    }
    mapped = (char *)p;
  }

  sharedPage::~sharedPage(){close();}

  sharedPage &sharedPage::operator=(sharedPage &&rhs){
    if (this == &rhs){return *this;}
    close();
    handle = rhs.handle;
    name = rhs.name;
    len = rhs.len;
    master = rhs.master;
    mapped = rhs.mapped;
    fromCache = rhs.fromCache;
    rhs.handle = -1;
    rhs.mapped = 0;
    rhs.len = 0;
    rhs.master = false;
    return *this;
  }

  void sharedPage::init(const std::string &newName, size_t newLen, bool newMaster, bool autoBackoff, bool newFromCache){
    close();
    name = newName;
    len = newLen;
    master = newMaster;
    fromCache = newFromCache;
    open(autoBackoff);
  }

  const char *sharedPage::kind() const{return fromCache ? "file" : "page";}

  namespace{
    // Page names start with "/" (the path then holds two slashes in a row);
    // relative to the folder's descriptor they must not. A page is a file of
    // the folder itself: a name with a further "/" (stream names may carry
    // one, and "..") would reach elsewhere, and gives "".
    std::string relativeName(const std::string &name){
      size_t first = name.find_first_not_of('/');
      if (first == std::string::npos || name.find('/', first) != std::string::npos){return std::string();}
      return name.substr(first);
    }

    // Why an opened page file cannot be trusted; null when it can. Another
    // local user's page would steer whoever reads it.
    const char *pageDistrust(int fd){
      struct stat st;
      if (fstat(fd, &st)){return strerror(errno);}
      if (!S_ISREG(st.st_mode)){return "not a regular file";}
      if (st.st_uid != geteuid() && st.st_uid != 0){return "owned by another user";}
      if (st.st_mode & (S_IWGRP | S_IWOTH)){return "writable by group or others";}
      return 0;
    }

    // An old page of ours left writable for others (made under a lax umask)
    // is taken over by a master without that permission.
    void dropForeignWrite(int fd){
      struct stat st;
      if (fstat(fd, &st) || st.st_uid != geteuid() || !(st.st_mode & (S_IWGRP | S_IWOTH))){return;}
      if (fchmod(fd, st.st_mode & 07755)){WARN_MSG("Could not restrict page permissions: %s", strerror(errno));}
    }
  }// namespace

  // One open attempt. Page files never follow a link and never leak into
  // children. A negative folder means the temporary folder was refused.
  int sharedPage::attempt(int dirFd, int flags, bool hit){
    if (fromCache){
      int fd = Cache::cacheRead(name, hit);
      if (fd != -1){return fd;}
    }
    if (dirFd < 0){
      errno = EACCES;
      return -1;
    }
    std::string rel = relativeName(name);
    if (rel.empty()){
      errno = EINVAL;
      return -1;
    }
    // No O_TRUNC here: a master empties the file only once it is known to be ours.
    int fd = ::openat(dirFd, rel.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd != -1){fromCache = false;}
    return fd;
  }

  // A master sizes its file right after creating it: to a client that will
  // wait, an empty file is a page still being made (re-created pages go
  // through this moment), not a page.
  int sharedPage::attemptSized(int dirFd, bool autoBackoff){
    int fd = attempt(dirFd, O_RDWR, autoBackoff);
    struct stat st;
    if (fd != -1 && autoBackoff && !fromCache && !fstat(fd, &st) && S_ISREG(st.st_mode) && !st.st_size){
      ::close(fd);
      errno = ENODATA;
      return -1;
    }
    return fd;
  }

  void sharedPage::open(bool autoBackoff){
    mapped = 0;
    if (name.empty()){return;}
    INSANE_MSG("Opening %s %s in %s mode %s auto-backoff", kind(), name.c_str(), master ? "master" : "client",
               autoBackoff ? "with" : "without");
    if (relativeName(name).empty() && !fromCache){
      FAIL_MSG("Refusing page name %s: not a file name of the temporary folder", Util::logSafe(name).c_str());
      return;
    }
    std::string dir;
    int dirFd = Util::openTempDirectory(dir);
    bool canAppear = (dirFd >= 0 && relativeName(name).size()) || fromCache;
    if (master){
      handle = attempt(dirFd, O_RDWR | O_CREAT | O_EXCL, autoBackoff);
      if (handle == -1 && canAppear){
        if (len > 1){ERROR_MSG("Overwriting old %s for %s", kind(), name.c_str());}
        handle = attempt(dirFd, O_RDWR | O_CREAT, autoBackoff);
      }
    }else{
      handle = attemptSized(dirFd, autoBackoff);
      // Waiting only helps while the page may still appear.
      for (unsigned i = 0; handle == -1 && autoBackoff && canAppear && i < 11; ++i){
        Util::waitMs(Util::retryWaitMs(i, 10, 10000));
        handle = attemptSized(dirFd, autoBackoff);
      }
    }
    if (dirFd >= 0){::close(dirFd);}
    if (handle == -1){
      if (!master && autoBackoff){HIGH_MSG("Open for page %s failed: %s", name.c_str(), strerror(errno));}
      return;
    }
    if (!fromCache){
      if (master){dropForeignWrite(handle);}
      if (const char *why = pageDistrust(handle)){
        FAIL_MSG("Refusing page %s: %s", Util::logSafe(name).c_str(), why);
        // Closed without the master's removal: the file is not ours to remove.
        ::close(handle);
        handle = -1;
        return;
      }
    }
    if (handle <= 2){
      int moved = fcntl(handle, F_DUPFD_CLOEXEC, 3);
      if (moved < 3){
        FAIL_MSG("Could not move handle %d of page %s above 2: %s", handle, name.c_str(), strerror(errno));
        return;
      }
      DONTEVEN_MSG("Remapped handle for page %s from %d to %d!", name.c_str(), handle, moved);
      ::close(handle);
      handle = moved;
    }
    if (master){
      if ((!fromCache && ftruncate(handle, 0)) || ftruncate(handle, (off_t)len)){
        FAIL_MSG("Truncate to %llu for %s %s failed: %s", (unsigned long long)len, kind(), name.c_str(), strerror(errno));
        return;
      }
    }else{
      struct stat st;
      // A page is a plain file; anything else placed under its name is not mapped.
      if (fstat(handle, &st) || !S_ISREG(st.st_mode) || !st.st_size){return;}
      len = (uint64_t)st.st_size;
    }
    void *p = mmap(0, len, PROT_READ | (fromCache ? 0 : PROT_WRITE), MAP_SHARED, handle, 0);
    if (p == MAP_FAILED){
      FAIL_MSG("Call mmap for page %s failed: %s", name.c_str(), strerror(errno));
      return;
    }
    mapped = (char *)p;
  }

  void sharedPage::close(){
    if (mapped){
      munmap(mapped, len);
      mapped = 0;
      len = 0;
    }
    if (handle == -1){return;}
    INSANE_MSG("Closing page %s in %s mode", name.c_str(), master ? "master" : "client");
    ::close(handle);
    handle = -1;
    if (master && name.size() && !fromCache){
      std::string dir;
      int dirFd = Util::openTempDirectory(dir);
      std::string rel = relativeName(name);
      if (dirFd >= 0 && rel.size()){::unlinkat(dirFd, rel.c_str(), 0);}
      if (dirFd >= 0){::close(dirFd);}
    }
  }

  bool sharedPage::exists() const{
    struct stat st;
    return handle != -1 && !fstat(handle, &st) && st.st_nlink > 0;
  }

  sharedPage::operator bool() const{return mapped;}

  bool sharedPage::operator<(const sharedPage &rhs) const{return name < rhs.name;}

  semaphore::semaphore() : handle(SEM_FAILED), lockCount(0), lockStartUs(0){}

  semaphore::semaphore(const char *name, int oflag, mode_t mode, unsigned int value, bool noWait) : semaphore(){
    open(name, oflag, mode, value, noWait);
  }

  semaphore::~semaphore(){close();}

  void semaphore::open(const char *name, int oflag, mode_t mode, unsigned int value, bool noWait){
    close();
    std::string cut(name ? name : "");
    if (cut.size() > 29){cut.resize(30);}
    for (unsigned k = 0; k < 10; ++k){
      if (oflag & O_CREAT){
        handle = sem_open(cut.c_str(), oflag, mode, value);
        // One left behind with other permissions or state gives way to a new
        // one. The open's error decides below, not that of the removal.
        int openErr = errno;
        if (handle == SEM_FAILED && !sem_unlink(cut.c_str())){
          INFO_MSG("Deleted in-use semaphore: %s", cut.c_str());
          handle = sem_open(cut.c_str(), oflag, mode, value);
          openErr = errno;
        }
        errno = openErr;
      }else{
        handle = sem_open(cut.c_str(), oflag);
      }
      if (handle != SEM_FAILED){break;}
      if (errno != ENOENT || noWait){break;}
      Util::waitMs(Util::retryWaitMs(k, 10, 5000));
    }
    if (handle != SEM_FAILED){myName = cut;}
  }

  semaphore::operator bool() const{return handle != SEM_FAILED;}

  int semaphore::getVal() const{
    int v = 0;
    if (handle != SEM_FAILED){sem_getvalue(handle, &v);}
    return v;
  }

  bool semaphore::locked() const{return lockCount;}

  void semaphore::wait(unsigned count){
    for (unsigned i = 0; i < count; ++i){waitOne();}
  }

  void semaphore::waitOne(){
    if (handle == SEM_FAILED){return;}
    uint64_t start = Util::wallClockUs();
    int r;
    do{
      r = sem_wait(handle);
    }while (r == -1 && errno == EINTR);
    if (r == -1){
      FAIL_MSG("Waiting on semaphore %s failed: %s", myName.c_str(), strerror(errno));
      return;
    }
    lockStartUs = Util::wallClockUs();
    if (lockStartUs - start > 50000){
      INFO_MSG("Semaphore %s took %.3f ms to lock", myName.c_str(), (lockStartUs - start) / 1000.0);
    }
    ++lockCount;
  }

  void semaphore::post(unsigned count){
    for (unsigned i = 0; i < count; ++i){postOne();}
  }

  void semaphore::postOne(){
    if (handle == SEM_FAILED || !lockCount){
      FAIL_MSG("Attempted to unlock a non-locked semaphore: '%s'!", myName.c_str());
      printBacktrace();
      return;
    }
    sem_post(handle);
    --lockCount;
    uint64_t held = Util::usSince(lockStartUs);
    if (!lockCount && held > 10000){INFO_MSG("Semaphore %s was locked for %.3f ms", myName.c_str(), held / 1000.0);}
  }

  bool semaphore::tryOnce(){
    int r;
    do{
      r = sem_trywait(handle);
    }while (r == -1 && errno == EINTR);
    return !r;
  }

  void semaphore::countLock(){
    ++lockCount;
    if (lockCount == 1){lockStartUs = Util::wallClockUs();}
  }

  bool semaphore::tryWait(){
    if (handle == SEM_FAILED){return false;}
    if (tryOnce()){countLock();}
    return locked();
  }

  bool semaphore::tryWaitOneSecond(){
    if (handle == SEM_FAILED){return false;}
    uint64_t start = Util::wallClockUs();
    bool got = false;
    while (!got && Util::usSince(start) < 1000000){
      got = tryOnce();
      Util::napMs(100);
    }
    if (got){countLock();}
    return locked();
  }

  bool semaphore::tryWaitFor(uint64_t ms){
    if (handle == SEM_FAILED){return false;}
    uint64_t start = Util::wallClockUs();
    while (Util::usSince(start) < ms * 1000){
      if (tryOnce()){
        countLock();
        return true;
      }
      Util::napMs(100);
    }
    return false;
  }

  void semaphore::close(){
    if (handle != SEM_FAILED){
      while (lockCount){postOne();}
      sem_close(handle);
      handle = SEM_FAILED;
    }
    myName.clear();
  }

  void semaphore::abandon(){
    if (handle != SEM_FAILED){sem_close(handle);}
    handle = SEM_FAILED;
    lockCount = 0;
    myName.clear();
  }

  void semaphore::unlink(){
    if (myName.size()){sem_unlink(myName.c_str());}
    abandon();
  }

  semGuard::semGuard(semaphore *s) : mySemaphore(s){mySemaphore->wait();}

  semGuard::~semGuard(){mySemaphore->post();}
}// namespace IPC
