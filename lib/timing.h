/// \file timing.h
/// Clocks, sleeps, the NTP timestamp and date texts.
#pragma once
#include <cstdint>
#include <string>

namespace Util{
  uint64_t wallClockMs();
  uint64_t wallClockUs();
  uint64_t usSince(uint64_t startUs);
  uint64_t currentUnixMs();
  uint64_t unixSecs();
  uint64_t monotonicMs();
  uint64_t monotonicSecs();
  uint64_t ntpTimestamp();
  /// NTP timestamp for a given realtime clock reading.
  uint64_t ntpTimestampAt(uint64_t secs, uint64_t nanos);
  void hostClockTime(int clockId, uint64_t &secs, uint64_t &nanos);

  void napMs(int64_t ms);
  void napUs(int64_t us);
  void waitMs(int64_t ms);

  std::string isoDateTime(uint64_t secs);
  std::string isoDateTimeMs(uint64_t ms);
  std::string rfcDateString(uint64_t secs);
  uint64_t parseIsoDateTimeMs(std::string &text);
  int64_t isoUtcOffset(std::string &text, uint64_t ms);
  uint64_t fileModTime(const std::string &path);
}// namespace Util
