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
}// namespace TestSupport
