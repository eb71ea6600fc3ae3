/// \file shared_memory.h
/// Named shared pages (files in the suite's temporary folder, mapped shared)
/// and named POSIX semaphores.
#pragma once
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <semaphore.h>
#include <string>
#include <sys/types.h>

namespace IPC{
  /// A named memory page: the file Util::tempDirectory() + name, mapped
  /// shared. A master creates and sizes the file and removes it on close; a
  /// client attaches to it and takes its length from the file. The page's
  /// descriptor is never 0, 1 or 2. The file is opened relative to the
  /// checked folder (Util::openTempDirectory) and used only when it is a
  /// regular file of this user or root that group and others cannot write
  /// (else a FAIL line and no page); a master creates it without that write
  /// permission whatever the umask. The name after its leading "/" must be
  /// a plain file name: one with a further "/" would reach outside the
  /// folder and opens nothing.
  class sharedPage{
  public:
    sharedPage(const std::string &name = "", size_t len = 0, bool master = false, bool autoBackoff = true,
               bool fromCache = false);
    /// Opens the same page again as a client, with its own descriptor and mapping.
    sharedPage(const sharedPage &rhs);
    /// Maps an open descriptor read-only; the page owns the descriptor.
    explicit sharedPage(int fd);
    ~sharedPage();
    /// Takes over the other page; it is left empty and removes nothing.
    sharedPage &operator=(sharedPage &&rhs);
    sharedPage &operator=(const sharedPage &) = delete;

    void init(const std::string &name, size_t len, bool master = false, bool autoBackoff = true, bool fromCache = false);
    void open(bool autoBackoff);
    void close();
    /// The file still has a link: no master has removed it yet.
    bool exists() const;
    operator bool() const;
    bool operator<(const sharedPage &rhs) const;

    int handle;
    std::string name;
    uint64_t len;
    bool master;
    char *mapped;
    bool fromCache;

  private:
    int attempt(int dirFd, int flags, bool hit);
    /// A client's attempt; with autoBackoff an empty file counts as not there yet.
    int attemptSized(int dirFd, bool autoBackoff);
    const char *kind() const;
  };

  /// Cross-process lock on a named POSIX semaphore, with a per-object lock
  /// count. Names longer than 29 characters are cut to 30.
  class semaphore{
  public:
    semaphore();
    semaphore(const char *name, int oflag, mode_t mode = 0, unsigned int value = 0, bool noWait = false);
    ~semaphore();
    semaphore(const semaphore &) = delete;
    semaphore &operator=(const semaphore &) = delete;

    void open(const char *name, int oflag, mode_t mode = 0, unsigned int value = 0, bool noWait = false);
    operator bool() const;
    int getVal() const;
    bool locked() const;
    void wait(unsigned count = 1);
    void post(unsigned count = 1);
    bool tryWait();
    bool tryWaitOneSecond();
    /// Whether this call took the lock within ms milliseconds.
    bool tryWaitFor(uint64_t ms);
    /// Releases every lock this object holds, then closes.
    void close();
    /// Closes without releasing held locks.
    void abandon();
    /// Removes the name from the system and closes, without releasing held locks.
    void unlink();
    /// The name in use (after the cut); empty when none is open.
    const std::string &getName() const{return myName;}

  private:
    bool tryOnce();
    void waitOne();
    void postOne();
    void countLock();
    sem_t *handle;
    int lockCount;
    uint64_t lockStartUs;
    std::string myName;
  };

  /// Holds one lock of a semaphore for its lifetime.
  class semGuard{
  public:
    explicit semGuard(semaphore *s);
    ~semGuard();
    semGuard(const semGuard &) = delete;
    semGuard &operator=(const semGuard &) = delete;

  private:
    semaphore *mySemaphore;
  };
}// namespace IPC
