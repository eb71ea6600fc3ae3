#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace VornTest{
  /// Sets the log threshold for a scope.
  struct LevelGuard{
    explicit LevelGuard(uint32_t level);
    ~LevelGuard();
    uint32_t saved;
  };

  /// What fn wrote to standard error.
  std::string captureStderr(const std::function<void()> &fn);
  /// Number of occurrences of needle in text.
  size_t countOf(const std::string &text, const std::string &needle);

  /// A fresh folder under the temporary folder, removed with everything in
  /// it at the end of the scope.
  class TempFolder{
  public:
    TempFolder();
    ~TempFolder();
    const std::string &path() const{return dir;}
    /// path() + "/" + name
    std::string at(const std::string &name) const;
    /// Names in the folder (no "." and ".."), sorted.
    std::vector<std::string> entries(const std::string &sub = "") const;

  private:
    std::string dir;
  };

  /// A loopback TCP port that was free a moment ago (nobody listens on it).
  int freeLoopbackPort();

  /// Names in a folder (no "." and ".."), sorted; none when it cannot be read.
  std::vector<std::string> folderEntries(const std::string &path);
  std::string readFile(const std::string &path);
  /// The bytes as upper-case hexadecimal pairs separated by blanks ("00 1F").
  std::string hexBytes(const std::string &bytes);
  bool writeFile(const std::string &path, const std::string &data);
  /// Milliseconds of CPU time this thread has used: what a bounded walk
  /// costs, unlike wall time, does not grow with the load of the machine.
  double threadCpuMs();
}// namespace VornTest
