/// \file qvsc_estimators.h
/// Jitter and frame-rate estimation of a track's writer (through lib/qvsc.h).
#pragma once
#include "lib/util.h"
#include <cstdint>

namespace QVSC{
  /// When non-zero, every jitterTimer::notePacket returns this value.
  extern uint64_t jitterOverride;
  /// The monotonic millisecond clock the jitter timers read; tests replace it.
  extern uint64_t (*jitterClock)();

  /// How much later than their media times packets arrive, from the highest
  /// delays of the last 8 slots of 2500 ms of media time. The estimate jumps
  /// up at once and decays halfway per slot (at most 250 ms per slot).
  class jitterTimer{
  public:
    /// The estimate (ms) after taking a packet of media time t into account.
    uint64_t notePacket(uint64_t t);
    uint64_t wallAt[8] = {};
    uint64_t mediaAt[8] = {};
    uint64_t slotPeak = 0;
    uint32_t slotCount = 0;
    uint64_t peaks[8] = {};
    uint64_t jitter = 120;
    uint64_t slotStart = 0;
  };

  /// Frame rate (frames per 1000 s) from strictly increasing frame times,
  /// over a window that grows with the square of the rate.
  class frameRateEstimator{
  public:
    /// True when this call gave the first full estimate or changed it; the
    /// caller then copies fpks.
    bool addTimestamp(uint64_t t);
    uint64_t count = 0;
    Util::ResizeablePointer times; ///< ring of 5000 times
    uint64_t fpks = 0;
    bool announced = false;
  };
}// namespace QVSC
