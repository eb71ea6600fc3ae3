/// \file running_program.h
/// A program started by a test and left running: its standard error and
/// output are collected by a thread while the test watches for lines,
/// signals it and waits for its exit.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace TestSupport{
  class RunningProgram{
  public:
    /// Starts path with args and exactly the environment env (see spawnCaptured).
    RunningProgram(const std::string &path, const std::vector<std::string> &args, const std::vector<std::string> &env);
    /// Kills the program when it still runs, reaps it and ends the reader.
    ~RunningProgram();
    RunningProgram(const RunningProgram &) = delete;
    RunningProgram &operator=(const RunningProgram &) = delete;

    bool started() const{return pid != 0;}
    pid_t id() const{return pid;}
    /// Everything written to standard error (and output) so far.
    std::string output();
    /// Number of times text occurs in the output so far.
    size_t count(const std::string &text);
    /// Waits up to ms for text to appear in the output.
    bool waitFor(const std::string &text, uint64_t ms);
    bool signal(int sig);
    /// Waits up to ms for the program to end. The exit code, or 128 + the
    /// signal when a signal ended it, or -1 when it still runs.
    int waitExit(uint64_t ms);

  private:
    void readLoop(int outFd, int errFd);
    pid_t pid = 0;
    bool reaped = false;
    int code = -1;
    std::mutex lock;
    std::string text;
    std::thread reader;
  };
}// namespace TestSupport
