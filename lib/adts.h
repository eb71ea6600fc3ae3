/// \file adts.h
/// The AAC AudioSpecificConfig (ISO/IEC 14496-3, 1.6.2.1): sample rate and
/// channel count.
#pragma once
#include <cstdint>
#include <string>

namespace aac{
  class AudSpecConf{
  public:
    /// The sample rate in Hz; 0 for the reserved frequency indexes 13 and 14.
    static uint32_t rate(const std::string &config);
    /// The channel count; 8, with a WARN line, for the configurations this
    /// reader does not know (0: a program config element, 8-15: reserved).
    static uint16_t channels(const std::string &config);
    /// The frequency index of a rate: its entry in the standard's table, or
    /// the nearest entry for a rate the table lacks.
    static uint8_t rateIndex(uint32_t rate);
  };
}// namespace aac
