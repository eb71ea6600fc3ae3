/// \file media_harness.h
/// Base fixture of the media metadata tests.
#pragma once
#include "shm_testing.h"
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace VornTest{
  /// Gives every test its own TMP folder and stream names of its own, and
  /// checks at the end that no page file and no track semaphore of those
  /// streams is left (then removes any, so one failure does not spread).
  class MediaTest : public ::testing::Test{
  protected:
    /// parent: where the TMP folder is made ("/dev/shm" for large pages).
    explicit MediaTest(const std::string &parent = "/tmp");
    void TearDown() override;

    /// A new stream name: unique on this machine for the run, at most 19
    /// characters (the semaphore name "/VrnSemTRKS" + name is cut at 30).
    std::string newStream();
    /// The stream page's file.
    std::string pagePath(const std::string &stream) const;
    /// The track semaphore's name, as the system lists it.
    static std::string semaphorePath(const std::string &stream);
    static bool fileExists(const std::string &path);

    /// Runs fn in a forked child, which ends with _exit(fn()) and never runs
    /// the parent's destructors; the child's exit status, -1 when it did not
    /// exit normally within ms milliseconds (it is then killed).
    static int inChild(const std::function<int()> &fn, uint64_t ms = 30000);
    /// Starts such a child; finish it with waitChild.
    static pid_t startChild(const std::function<int()> &fn);
    static int waitChild(pid_t pid, uint64_t ms = 30000);

    ScopedTmp tmp;
    std::vector<std::string> streams;
  };
}// namespace VornTest
