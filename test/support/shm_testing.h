/// \file shm_testing.h
/// Small helpers for tests of shared pages and record tables.
#pragma once
#include <cstddef>
#include <string>

namespace VornTest{
  /// Upper-case hexadecimal, one blank between bytes: "01 24 02".
  std::string hexBytes(const void *data, size_t len);
  /// The bytes of a text of hexadecimal pairs; blanks are skipped.
  std::string unhex(const std::string &text);

  /// A fresh temporary folder for one test. While it lives, TMP points at it
  /// (so the suite's temporary folder is <dir>/vorn/) and TEMP and TMPDIR are
  /// unset; the destructor restores the three variables and removes the
  /// folder with everything in it.
  class ScopedTmp{
  public:
    /// The folder is made under parent ("/dev/shm" keeps large pages in
    /// memory).
    explicit ScopedTmp(const std::string &parent = "/tmp");
    ~ScopedTmp();
    ScopedTmp(const ScopedTmp &) = delete;
    ScopedTmp &operator=(const ScopedTmp &) = delete;
    /// The folder itself, without a trailing slash.
    const std::string &dir() const{return path;}
    /// The suite's temporary folder inside it: dir() + "/vorn/".
    std::string suiteDir() const{return path + "/vorn/";}

  private:
    std::string path;
    std::string saved[3];
    bool wasSet[3];
  };

  /// A name unique to this process and call, for semaphores and pages that
  /// live outside the per-test folder: prefix + pid + counter.
  std::string uniqueName(const std::string &prefix);
}// namespace VornTest
