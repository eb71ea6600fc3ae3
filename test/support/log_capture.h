#pragma once
#include <cstdint>
#include <string>

namespace TestSupport{
  /// Captures standard error (where log lines go) at a given log level until
  /// finish(), which restores the level and returns the captured text.
  class LogCapture{
  public:
    explicit LogCapture(uint32_t level);
    std::string finish();

  private:
    uint32_t oldLevel;
  };

  /// The line of a log text that holds needle (without its newline), or "".
  std::string lineWith(const std::string &log, const std::string &needle);
}// namespace TestSupport
