/// \file mp4_codec_config.h
/// Small codec configuration boxes carried by sample entries: the AV1 record
/// "av1C", the VP record "vpcC", the AC-3 specific box "dac3" (ETSI TS
/// 102 366 Annex F) and the Opus specific box "dOps".
#pragma once
#include "lib/mp4_generic.h"
#include <cstdint>
#include <string>

namespace MP4{
  class AV1C : public Box{
  public:
    /// Payload 0x81: marker 1, version 1.
    AV1C();
    /// The payload becomes exactly these bytes (a whole av1C record).
    void replacePayload(const std::string &data);
    std::string toPrettyString(uint32_t indent = 0);
  };

  class VPCC : public fullBox{
  public:
    /// Version 1, 8-bit, BT.709-free defaults: 01 000000 00 00 80 02 02 02 0000.
    VPCC();
    std::string toPrettyString(uint32_t indent = 0);
  };

  class DAC3 : public Box{
  public:
    /// bsid 8, acmod 2 (stereo), frame size code 20; fscod from the rate
    /// (3 for rates AC-3 lacks), lfeon for more than 4 channels.
    DAC3(uint32_t sampleRate, uint32_t channels);
    void setFSCOD(uint32_t value);
    uint32_t getFSCOD();
    void setBSID(uint32_t value);
    uint32_t getBSID();
    void setBSMOD(uint32_t value);
    uint32_t getBSMOD();
    void setACMOD(uint32_t value);
    uint32_t getACMOD();
    void setLFEON(uint32_t value);
    uint32_t getLFEON();
    /// The 6-bit frmsizecod: bit_rate_code and the reserved bit after it.
    void setFrameSizeCode(uint32_t value);
    uint32_t getFrameSizeCode();
    std::string toPrettyString(uint32_t indent = 0);

  private:
    uint32_t getBits(uint32_t shift, uint32_t width);
    void setBits(uint32_t value, uint32_t shift, uint32_t width);
  };

  /// PreSkip, InputSampleRate and OutputGain are big-endian in the box, as
  /// players read them, while the Opus identification header ("OpusHead")
  /// has them little-endian: the constructor and toInit convert.
  class DOPS : public Box{
  public:
    /// From an identification header; InputSampleRate is always 48000.
    DOPS(const std::string &init);
    /// The identification header rebuilt from the box.
    std::string toInit();
    std::string toPrettyString(uint32_t indent = 0);
  };
}// namespace MP4
