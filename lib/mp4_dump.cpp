// The dispatch of box dumps by type code.
#include "bitfields.h"
#include "defines.h"
#include "mp4.h"
#include "mp4_avcc.h"
#include "mp4_bootstrap.h"
#include "mp4_cenc.h"
#include "mp4_codec_config.h"
#include "mp4_esds.h"
#include "mp4_generic.h"
#include "mp4_hvcc.h"
#include "mp4_protection.h"
#include "mp4_dash.h"
#include "mp4_fragments.h"
#include "mp4_uuid.h"
#include "mp4_sample_entry.h"
#include "mp4_text_entry.h"
#include <cinttypes>

namespace MP4{
  namespace{
    // Packs four characters into the big-endian number that the type field reads as, so "moov"
    // becomes 0x6D6F6F76. Being constexpr, it can serve as a case label, and a repeated label is
    // then a compile error. The parameter accepts literals of exactly four characters plus
    // terminator. The casts through uint8_t keep a character above 0x7F from spreading its sign
    // into the other bytes.
    constexpr uint32_t code(const char (&t)[5]){
      return ((uint32_t)(uint8_t)t[0] << 24) | ((uint32_t)(uint8_t)t[1] << 16) | ((uint32_t)(uint8_t)t[2] << 8) |
             (uint32_t)(uint8_t)t[3];
    }

    // The classes add no member data: a box is dumped as the class its type names.
    template <class T> std::string as(Box &box, uint32_t indent){return static_cast<T &>(box).toPrettyString(indent);}

    /// Font table: a 16-bit count, then records of a 16-bit id, a length byte
    /// and the name; a record that does not fit ends the list.
    std::string fontTable(const Box &box, uint32_t indent){
      std::string pad(indent + 1, ' ');
      std::string out = std::string(indent, ' ') + "[ftab] Font Table Box (" + std::to_string(box.boxedSize()) + ")\n";
      uint16_t count = (uint16_t)box.getInt16(0);
      out += pad + "Count: " + std::to_string(count) + "\n";
      uint64_t extent = box.payloadExtent(), pos = 2;
      // Each record needs three bytes for id and length before either is read. The count comes
      // from the box, so the payload's extent also ends the loop, and fewer names than the printed
      // count may follow.
      for (uint32_t i = 0; i < count && pos + 3 <= extent; ++i){
        uint16_t id = (uint16_t)box.getInt16(pos);
        uint8_t len = box.getInt8(pos + 2);
        // A name may end exactly at the extent: with pos 2, a 5-byte name and an extent of 10, 2 +
        // 3 + 5 fits.
        if (pos + 3 + len > extent){break;}
        // The name has no terminator in the box, so it is copied by its length.
        out += pad + " Font-ID: " + std::to_string(id) + ", Name: " + std::string(box.payloadStart() + pos + 3, len) + "\n";
        pos += 3 + len;
      }
      return out;
    }

    // Serves both types without a case and a box with no data at all, hence the null tests before
    // the size (bytes 0 to 3) and type (bytes 4 to 7) are read. The size printed is the raw 32-bit
    // field.
    std::string fallback(const Box &box, uint32_t indent){
      const char *raw = box.rawData();
      INFO_MSG("no code found: 0x%.8" PRIx32, raw ? Bit::btohl(raw + 4) : 0);
      return std::string(indent, ' ') + "Unimplemented pretty-printing for box " + box.getType() + " (" +
             std::to_string(raw ? Bit::btohl(raw) : 0) + ")\n";
    }
  }// namespace

  // Picks the class by the four type bytes and passes on the same box and indent. Every class
  // named here must have a toPrettyString other than Box's own, since that one would come straight
  // back to this switch with the same arguments and recurse without end.
  std::string Box::toPrettyString(uint32_t indent){
    // Must come before the switch, which reads the type from the data.
    if (!data){return fallback(*this, indent);}
    // The indent doubles as the measure of depth: 64 is still dumped in full and 65 is not. A
    // caller that starts with a large indent uses up part of that allowance.
    if (indent > 64){
      // Bounds the stack and the text on boxes nested without end.
      return std::string(indent, ' ') + "[" + getType() + "] nesting too deep (" + std::to_string(boxedSize()) + ")\n";
    }
    switch (Bit::btohl(data + 4)){
    // Plain containers, shown through the generic parent class. Types such as dref and stsd also
    // hold children but have fields of their own before them, so they are cased separately below.
    case code("moov"): case code("moof"): case code("traf"): case code("trak"): case code("mdia"):
    case code("minf"): case code("dinf"): case code("stbl"): case code("mvex"): case code("mfra"):
    case code("edts"): case code("udta"): case code("tref"): case code("gmhd"): case code("wave"):
      return as<parentBox>(*this, indent);
    case code("ftyp"): return as<FTYP>(*this, indent);
    case code("styp"): return as<STYP>(*this, indent);
    case code("mvhd"): return as<MVHD>(*this, indent);
    case code("mehd"): return as<MEHD>(*this, indent);
    case code("trex"): return as<TREX>(*this, indent);
    case code("tkhd"): return as<TKHD>(*this, indent);
    case code("elst"): return as<ELST>(*this, indent);
    case code("meta"): return as<META>(*this, indent);
    case code("mdhd"): return as<MDHD>(*this, indent);
    case code("hdlr"): return as<HDLR>(*this, indent);
    case code("vmhd"): return as<VMHD>(*this, indent);
    case code("smhd"): return as<SMHD>(*this, indent);
    case code("hmhd"): return as<HMHD>(*this, indent);
    case code("nmhd"): return as<NMHD>(*this, indent);
    case code("dref"): return as<DREF>(*this, indent);
    // The trailing space is part of the four-character code, here as in "urn " and "aac ".
    case code("url "): return as<URL>(*this, indent);
    case code("urn "): return as<URN>(*this, indent);
    case code("stts"): return as<STTS>(*this, indent);
    case code("ctts"): return as<CTTS>(*this, indent);
    case code("stsc"): return as<STSC>(*this, indent);
    case code("stco"): return as<STCO>(*this, indent);
    case code("co64"): return as<CO64>(*this, indent);
    case code("stsz"): return as<STSZ>(*this, indent);
    case code("stss"): return as<STSS>(*this, indent);
    case code("stsd"): return as<STSD>(*this, indent);
    case code("avcC"): return as<AVCC>(*this, indent);
    case code("hvcC"): return as<HVCC>(*this, indent);
    // An encrypted video entry keeps the layout of a visual sample entry whatever codec it hides,
    // so it can be read through the AVC1 class.
    case code("avc1"): case code("encv"): return as<AVC1>(*this, indent);
    case code("h264"): return as<H264>(*this, indent);
    case code("hev1"): case code("hvc1"): return as<HEV1>(*this, indent);
    case code("av01"): return as<AV01>(*this, indent);
    case code("vp08"): return as<VP08>(*this, indent);
    case code("vp09"): return as<VP09>(*this, indent);
    // All three are audio sample entries with the same leading fields; enca is the encrypted form.
    case code("mp4a"): case code("ac-3"): case code("enca"): return as<MP4A>(*this, indent);
    case code("aac "): return as<AAC>(*this, indent);
    case code("Opus"): return as<OPUS>(*this, indent);
    case code("tx3g"): INFO_MSG("TX3G box found!"); return as<TX3G>(*this, indent);
    case code("pasp"): return as<PASP>(*this, indent);
    case code("fiel"): return as<FIEL>(*this, indent);
    case code("btrt"): return as<BTRT>(*this, indent);
    case code("esds"): return as<ESDS>(*this, indent);
    case code("av1C"): return as<AV1C>(*this, indent);
    case code("vpcC"): return as<VPCC>(*this, indent);
    case code("dac3"): return as<DAC3>(*this, indent);
    case code("dOps"): return as<DOPS>(*this, indent);
    // The font table is dumped by the local function above rather than by a class.
    case code("ftab"): INFO_MSG("FTAB box found!"); return fontTable(*this, indent);
    case code("mfhd"): return as<MFHD>(*this, indent);
    case code("tfhd"): return as<TFHD>(*this, indent);
    case code("trun"): return as<TRUN>(*this, indent);
    case code("tfdt"): return as<TFDT>(*this, indent);
    case code("tfra"): return as<TFRA>(*this, indent);
    case code("mfro"): return as<MFRO>(*this, indent);
    case code("sidx"): return as<SIDX>(*this, indent);
    case code("iods"): return as<IODS>(*this, indent);
    case code("uuid"): return as<UUID>(*this, indent);
    case code("sdtp"): return as<SDTP>(*this, indent);
    case code("abst"): return as<ABST>(*this, indent);
    case code("asrt"): return as<ASRT>(*this, indent);
    case code("afrt"): return as<AFRT>(*this, indent);
    case code("afra"): return as<AFRA>(*this, indent);
    case code("pssh"): return as<PSSH>(*this, indent);
    case code("tenc"): return as<TENC>(*this, indent);
    case code("senc"): return as<SENC>(*this, indent);
    case code("saiz"): return as<SAIZ>(*this, indent);
    case code("saio"): return as<SAIO>(*this, indent);
    case code("sinf"): return as<SINF>(*this, indent);
    case code("frma"): return as<FRMA>(*this, indent);
    case code("schm"): return as<SCHM>(*this, indent);
    case code("schi"): return as<SCHI>(*this, indent);
    // An unknown type still yields a line of text, so a dump that includes it can carry on with
    // the next box.
    default: return fallback(*this, indent);
    }
  }
}// namespace MP4
