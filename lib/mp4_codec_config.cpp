// AV1, VP, AC-3 and Opus configuration boxes.
#include "bitfields.h"
#include "defines.h"
#include "mp4_avcc.h"
#include "mp4_codec_config.h"

namespace MP4{
  namespace{
    std::string field(uint32_t indent, const char *name, int64_t value){
      return dumpLine(indent, name + std::to_string(value));
    }

    // Bits 6 and 5 select the depth: neither gives 8, bit 6 alone 10, both 12. Bit 5 alone (0x20)
    // is no valid combination and falls to the default.
    const char *av1BitDepth(uint8_t b){
      switch (b & 0x60){
      case 0x00: return "8";
      case 0x40: return "10";
      case 0x60: return "12";
      default: return "Unknown";
      }
    }

    // The mask keeps the monochrome flag (bit 4) and the horizontal and vertical subsampling flags
    // (bits 3 and 2). Monochrome is recognised with both subsampling flags set as well, so 0x10
    // alone reads as Unknown.
    const char *av1Subsampling(uint8_t b){
      switch (b & 0x1C){
      case 0x00: return "YUV 4:4:4";
      case 0x08: return "YUV 4:2:2";
      case 0x0C: return "YUV 4:2:0";
      case 0x1C: return "Monochrome 4:0:0";
      default: return "Unknown";
      }
    }

    const char *av1Position(uint8_t b){
      static const char *names[] = {"Unknown", "Vertical", "Co-located", "Reserved"};
      return names[b & 3];
    }

    // The identification header's 16-bit fields, little-endian.
    uint16_t le16(const std::string &s, size_t at){
      return (uint16_t)((uint8_t)s[at] | ((uint8_t)s[at + 1] << 8));
    }
  }// namespace

  AV1C::AV1C(){
    setType("av1C");
    setInt8((char)0x81, 0);
  }

  // The same payload swap as the avcC record's; the classes hold no state.
  void AV1C::replacePayload(const std::string &newPayload){static_cast<AVCC &>(static_cast<Box &>(*this)).replacePayload(newPayload);}

  std::string AV1C::toPrettyString(uint32_t indent){
    // Held as unsigned bytes, so that the right shifts below bring in zeros and a top bit such as
    // the marker prints as 1.
    uint8_t b0 = getInt8(0), b1 = getInt8(1), b2 = getInt8(2), b3 = getInt8(3);
    std::string out = dumpHeader(*this, indent, "[av1C] AV1 Init Data (");
    out += field(indent + 1, "Marker: ", b0 >> 7);
    out += field(indent + 1, "Version: ", b0 & 0x7F);
    out += field(indent + 1, "Profile: ", b1 >> 5);
    out += field(indent + 1, "Level: ", b1 & 0x1F);
    out += field(indent + 1, "Tier: ", b2 >> 7);
    out += dumpLine(indent + 1, std::string("Bit depth: ") + av1BitDepth(b2));
    out += dumpLine(indent + 1, std::string("Subsampling format: ") + av1Subsampling(b2));
    out += dumpLine(indent + 1, std::string("Subsampling position: ") + av1Position(b2));
    // The low four bits hold the delay minus one and count when flag 0x10 is set: 0x13 prints 4,
    // while 0x03 prints 0.
    out += field(indent + 1, "Initial presentation delay: ", (b3 & 0x10) ? (b3 & 0x0F) + 1 : 0);
    uint64_t size = payloadExtent();
    // The record's fixed part is four bytes and the rest is OBU data. The comparison keeps a
    // shorter payload from wrapping the unsigned subtraction.
    out += dumpLine(indent + 1, std::to_string(size > 4 ? size - 4 : 0) + "b of OBU initialization data");
    return out;
  }

  VPCC::VPCC(){
    setType("vpcC");
    setVersion(1);
    setFlags(0);
    static const uint8_t defaults[] = {0, 0, 0x80, 2, 2, 2, 0, 0};
    // The version and flags fill payload bytes 0 to 3, so the defaults go to bytes 4 to 11. The
    // last two form the 16-bit init data length, here zero.
    for (size_t i = 0; i < sizeof(defaults); ++i){setInt8((char)defaults[i], 4 + i);}
  }

  std::string VPCC::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[vpcC] VP Init Data (") + fullBox::toPrettyString(indent);
    // One byte packs three fields: the default 0x80 gives bit depth 8, chroma subsampling 0 and
    // full range 0.
    uint8_t b6 = getInt8(6);
    out += field(indent + 1, "Profile: ", getInt8(4));
    out += field(indent + 1, "Level: ", getInt8(5));
    out += field(indent + 1, "Bitdepth: ", b6 >> 4);
    out += field(indent + 1, "Chroma Subsampling: ", (b6 >> 1) & 7);
    out += field(indent + 1, "Full Range Flag: ", b6 & 1);
    out += field(indent + 1, "Color Primaries: ", getInt8(7));
    out += field(indent + 1, "Transfer Characs: ", getInt8(8));
    out += field(indent + 1, "Matrix Coeffs: ", getInt8(9));
    out += field(indent + 1, "Init data length: ", getInt16(10));
    return out;
  }

  DAC3::DAC3(uint32_t sampleRate, uint32_t channels){
    setType("dac3");
    // The three bytes must exist and be zero before the setters run, since each one reads the
    // whole word back and changes its own bits. Bits 3 to 0 belong to no setter and stay zero. For
    // 48000 Hz and 2 channels the finished word is 0x101140.
    setInt24(0, 0);
    setBSID(8);
    setBSMOD(0);
    setACMOD(2);
    switch (sampleRate){
    case 48000: setFSCOD(0); break;
    case 44100: setFSCOD(1); break;
    case 32000: setFSCOD(2); break;
    default: setFSCOD(3); break;
    }
    setLFEON(channels > 4 ? 1 : 0);
    setFrameSizeCode(20);
  }

  uint32_t DAC3::getBits(uint32_t shift, uint32_t width){return (getInt24(0) >> shift) & ((1u << width) - 1);}

  // Clears the field, then puts in the new value without touching its neighbours. The mask also
  // cuts an oversized value to the field's width: 9 in the 3-bit ACMOD is stored as 1.
  void DAC3::setBits(uint32_t value, uint32_t shift, uint32_t width){
    uint32_t mask = ((1u << width) - 1) << shift;
    setInt24((getInt24(0) & ~mask) | ((value << shift) & mask), 0);
  }

  void DAC3::setFSCOD(uint32_t value){setBits(value, 22, 2);}
  uint32_t DAC3::getFSCOD(){return getBits(22, 2);}
  void DAC3::setBSID(uint32_t value){setBits(value, 17, 5);}
  uint32_t DAC3::getBSID(){return getBits(17, 5);}
  void DAC3::setBSMOD(uint32_t value){setBits(value, 14, 3);}
  uint32_t DAC3::getBSMOD(){return getBits(14, 3);}
  void DAC3::setACMOD(uint32_t value){setBits(value, 11, 3);}
  uint32_t DAC3::getACMOD(){return getBits(11, 3);}
  void DAC3::setLFEON(uint32_t value){setBits(value, 10, 1);}
  uint32_t DAC3::getLFEON(){return getBits(10, 1);}
  void DAC3::setFrameSizeCode(uint32_t value){setBits(value, 4, 6);}
  uint32_t DAC3::getFrameSizeCode(){return getBits(4, 6);}

  std::string DAC3::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[dac3] D-AC3 box (");
    out += field(indent + 1, "FSCOD: ", getFSCOD());
    out += field(indent + 1, "BSID: ", getBSID());
    out += field(indent + 1, "BSMOD: ", getBSMOD());
    out += field(indent + 1, "ACMOD: ", getACMOD());
    out += field(indent + 1, "LFEON: ", getLFEON());
    out += field(indent + 1, "FrameSizeCode: ", getFrameSizeCode());
    return out;
  }

  DOPS::DOPS(const std::string &init){
    setType("dOps");
    setInt8(0, 0);
    size_t len = init.size();
    // A channel mapping table is taken over when the family is not 0 and the length matches
    // exactly: 21 bytes up to the map plus one per channel, so 27 for six channels. The length
    // test comes first because it guards the reads of bytes 18 and 9.
    bool full = len >= 20 && init[18] != 0 && len == (size_t)(uint8_t)init[9] + 21;
    size_t end = full ? len : std::min<size_t>(len, 19);
    // Header byte i lands at box byte i - 8, as the box lacks the 8-byte signature. Byte 8, the
    // version, is not copied because the box has its own version 0.
    for (size_t i = 9; i < end; ++i){setInt8(init[i], i - 8);}
    // Without a usable table the family must read 0, or a parser would look for stream counts and
    // a map that are not there. It also brings the payload to its 11 bytes when the header is
    // short.
    if (!full){setInt8(0, 10);}
    // The header's little-endian fields, big-endian in the box.
    setInt16(len >= 12 ? le16(init, 10) : 0, 2);
    // Replaces the rate bytes that the loop copied from header bytes 12 to 15.
    setInt32(48000, 4);
    setInt16(len >= 18 ? le16(init, 16) : 0, 8);
  }

  std::string DOPS::toInit(){
    // The explicit length of 9 covers the signature and version byte 1. That byte stands in for
    // the box's version, which is why the append skips the first payload byte.
    std::string out("OpusHead\001", 9);
    uint64_t size = payloadExtent();
    if (size > 1){out.append(payloadStart() + 1, size - 1);}
    // Back to the header's little-endian order.
    for (size_t at : {10, 16}){
      if (at + 2 <= out.size()){std::swap(out[at], out[at + 1]);}
    }
    // Reverses the four rate bytes by swapping 12 with 15 and 13 with 14. The size test leaves a
    // header cut short by a small box as it is.
    for (size_t i = 0; i < 2 && 12 + 4 <= out.size(); ++i){std::swap(out[12 + i], out[15 - i]);}
    return out;
  }

  std::string DOPS::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[dOps] Opus specific box (");
    uint8_t channels = getInt8(1), family = getInt8(10);
    out += field(indent + 1, "Version: ", getInt8(0));
    out += field(indent + 1, "Output channel count: ", channels);
    out += field(indent + 1, "Preskip: ", getInt16(2));
    out += field(indent + 1, "Input sample rate: ", getInt32(4));
    out += field(indent + 1, "Output gain: ", getInt16(8));
    out += field(indent + 1, "Channel mapping family: ", family);
    // Family 0 has no mapping table, so bytes 11 and up are read for other families alone.
    if (family){
      out += field(indent + 2, "Stream count: ", getInt8(11));
      out += field(indent + 2, "Coupled count: ", getInt8(12));
      out += dumpLine(indent + 2, std::to_string(channels) + "b channel map data");
    }
    return out;
  }
}// namespace MP4
