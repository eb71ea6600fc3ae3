/*
 * Builds the codec string that describes a track to a player, from the internal codec name and the
 * track's init data. Codecs whose string depends on profile and level read them from the init data
 * and fall back to a bare name when it is too short; the others return fixed text.
 */
#include "lib/h265.h"
#include "lib/nal.h"
#include "lib/stream.h"
#include <cstdio>

namespace{
  std::string hex(uint64_t v){
    char buf[20];
    snprintf(buf, sizeof(buf), "%llx", (unsigned long long)v);
    return buf;
  }

  // An SPS that decodes far enough for the codec string: NAL header (2
  // bytes), the sub-layer byte and the 12 bytes of the general profile,
  // tier and level, after emulation prevention is removed.
  bool hasDecodableSps(const h265::initData &units){
    const std::set<std::string> &sps = units.getSPS();
    return !sps.empty() && nalu::StripEmulationPrevention(*sps.begin()).size() >= 15;
  }

  std::string hevcString(const std::string &init){
    std::string out = "hev1";
    if (init.empty()){return out;}
    h265::initData units(init);
    // Too little data yields the bare "hev1" instead of reading profile fields that are not there.
    if (!hasDecodableSps(units)){return out;}
    h265::spsSummary s = units.getSpsSummary();
    out += ".";
    // Profile space 0 adds no letter; 1, 2 and 3 add A, B and C.
    if (s.general_profile_space >= 1 && s.general_profile_space <= 3){out += (char)('A' + s.general_profile_space - 1);}
    out += std::to_string(s.general_profile_idc) + ".";
    // Flag j is stored in bit 31 - j; the string wants it in bit j.
    uint32_t reversed = 0;
    // Flags 0x60000000 have bits 30 and 29 set, which are j = 1 and j = 2, so the string gets 6.
    for (int j = 0; j < 32; ++j){
      if (s.general_profile_compatibility_flags & (1u << (31 - j))){reversed |= 1u << j;}
    }
    out += hex(reversed) + ".";
    out += s.general_tier_flag ? "H" : "L";
    out += std::to_string(s.general_level_idc);
    // Only the first constraint byte is written, and it is left out when zero.
    if (s.general_constraint_indicator_flags[0]){out += "." + hex(s.general_constraint_indicator_flags[0]);}
    return out;
  }

  // Byte 1 holds the profile in its top three bits and the level in the lower five; byte 2 holds
  // the tier in bit 7 and the bit depth in bits 6 and 5. Bytes 0x08 and 0x00 give "av01.0.08M.08".
  std::string av1String(const std::string &init){
    if (init.size() < 4){return "av01";}
    uint8_t b1 = (uint8_t)init[1], b2 = (uint8_t)init[2];
    char level[4];
    snprintf(level, sizeof(level), "%02u", (unsigned)(b1 & 0x1F));
    std::string out = "av01." + std::to_string(b1 >> 5) + "." + level + ((b2 & 0x80) ? "H" : "M") + ".";
    switch (b2 & 0x60){
    case 0x00: return out + "08";
    case 0x40: return out + "10";
    case 0x60: return out + "12";
    default: return out + "??";
    }
  }
}// namespace

namespace Util{
  std::string codecString(const std::string &codec, const std::string &init, bool shortMp3){
    if (codec == "H264"){
      // Bytes 1 to 3 are read below, so at least four are needed. With 0x64, 0x00 and 0x1f there
      // the result is "avc1.64001f".
      if (init.size() < 4){return "avc1";}
      char buf[16];
      snprintf(buf, sizeof(buf), "avc1.%02x%02x%02x", (uint8_t)init[1], (uint8_t)init[2], (uint8_t)init[3]);
      return buf;
    }
    if (codec == "HEVC"){return hevcString(init);}
    if (codec == "AAC"){return "mp4a.40.2";}
    if (codec == "MP3"){return shortMp3 ? "mp3" : "mp4a.40.34";}
    if (codec == "AC3"){return "mp4a.a5";}
    if (codec == "AV1"){return av1String(init);}
    if (codec == "opus"){return "opus";}
    if (codec == "VP8"){return "vp8";}
    if (codec == "ULAW"){return "ulaw";}
    if (codec == "ALAW"){return "alaw";}
    if (codec == "VP9"){return "vp09.00.10.08";}
    // An unknown codec gives an empty string, which callers have to handle.
    return "";
  }
}// namespace Util
