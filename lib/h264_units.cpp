// The H.264 unit base, coded slices and SEI units.
#include "lib/bitstream.h"
#include "lib/codec_checks.h"
#include "lib/defines.h"
#include "lib/h264.h"
#include "lib/timing.h"
#include <iomanip>

namespace h264{
  // Turns the raw bytes of H.264 NAL units into readable dumps and can move a slice from picture
  // parameter set 0 to 16. The base keeps the whole unit, header byte included, in payload, and
  // loadRbsp hands the bits after that byte to the parsers. A coded slice is parsed once, in its
  // constructor, and its printing and renumbering rely on the fields stored then; an SEI unit is
  // parsed afresh at each print. Renumbering edits payload in place, so it must keep fields and
  // bytes in step.
  static const char *const typeNames[] = {0,
                                          "Coded Slice of non-IDR",
                                          "Coded Slice Part A",
                                          "Coded Slice Part B",
                                          "Coded Slice Part C",
                                          "Coded Slice of IDR",
                                          "Supplemental Enhancement Information",
                                          "Sequence Parameter Set",
                                          "Picture Parameter Set",
                                          "Access Unit Delimiter",
                                          "End of Sequence",
                                          "End of Stream",
                                          "Filler Data",
                                          "Sequence Parameter Set Extension",
                                          "Prefix NAL Unit",
                                          "Subset Sequence Parameter Set",
                                          "Depth Parameter Set",
                                          0,
                                          0,
                                          "Coded Slice of Aux Pict",
                                          "Coded Slice Extension",
                                          "Coded Slice Extension for Depth"};

  nalUnit::nalUnit(const char *data, size_t len) : payload(data, len){}

  nalUnit::~nalUnit(){}

  // The type is the low five bits of the header byte: 0x65 gives 5 and 0x67 gives 7. An empty
  // payload gives 0, which has no name in typeNames.
  uint8_t nalUnit::getType() const{return payload.empty() ? 0 : (uint8_t)payload[0] & 0x1F;}

  void nalUnit::printFirstLine(std::ostream &out, const char *label) const{
    out << "Nal unit of type " << (int)getType() << label << payload.size() << " bytes long" << std::endl;
  }

  void nalUnit::printTo(std::ostream &out) const{
    std::string label = std::string(" [") + Codec::nameOf(typeNames, getType(), "Unspecified") + "], ";
    printFirstLine(out, label.c_str());
  }

  std::string nalUnit::encode() const{return std::string();}

  void nalUnit::renumberSps(size_t){}

  // The base version leaves the unit as it is; codedSliceUnit has its own. The argument is unnamed
  // because nothing reads it.
  void nalUnit::renumberPps(size_t){}

  // Bit 0 of the result is bit 8 of payload, as the header byte is left out. A unit of one byte or
  // none adds nothing to bits.
  void nalUnit::loadRbsp(Utils::bitstream &bits) const{
    if (payload.size() > 1){bits.appendPreventEmulation(payload.data() + 1, payload.size() - 1);}
  }

  // The three codes have variable length, so each can be found only by reading those before it.
  // The outcome of the reads is kept in complete, which renumberPps checks before it trusts the
  // fields for computing a bit position.
  codedSliceUnit::codedSliceUnit(const char *data, size_t len) : nalUnit(data, len){
    Utils::bitstream bits;
    loadRbsp(bits);
    Codec::fieldReader r(bits);
    first_mb_in_slice = r.ue();
    slice_type = r.ue();
    pic_parameter_set_id = r.ue();
    complete = r.whole();
  }

  static const char *const sliceTypeNames[] = {"P - Predictive slice (at most 1 reference)",
                                               " B - Bi-predictive slice (at most 2 references)",
                                               " I - Intra slice (no external references)",
                                               " SP - Switching predictive slice (at most 1 reference)",
                                               " SI - Switching intra slice (no external references)"};

  void codedSliceUnit::printTo(std::ostream &out) const{
    printFirstLine(out, " [Coded Slice] , ");
    out << "  first_mb_in_slice: " << first_mb_in_slice << std::endl;
    // Slice types 5 to 9 share the names of 0 to 4, hence the modulo: 7 prints the name at index
    // 2, the intra slice.
    out << "  slice_type " << slice_type << ": "
        << (slice_type < 10 ? sliceTypeNames[slice_type % 5] : "Unknown") << std::endl;
    out << "  pic_parameter_set_id: " << pic_parameter_set_id << (pic_parameter_set_id > 255 ? " INVALID" : "")
        << std::endl;
  }

  // Splices ue(16) over ue(0) by inserting the bits 00001000 in front of the
  // code's single 1 bit. Done only where the bytes provably hold that bit at
  // the computed place (no emulation-prevention byte shifts it) and where the
  // new bytes cannot need an emulation-prevention byte of their own.
  void codedSliceUnit::renumberPps(size_t){
    // Only id 0 is rewritten, and the new id is 16 whatever the argument says.
    if (pic_parameter_set_id){return;}
    // B is where the id's code starts, counted from the first bit after the header byte. With
    // first_mb_in_slice 0 (1 bit) and slice_type 7 (7 bits), B is 8, so byteOff is 1, bits is 0
    // and P, which also counts the header byte, is 2.
    size_t B = Utils::bitstream::bitSizeUExpGolomb(first_mb_in_slice) +
               Utils::bitstream::bitSizeUExpGolomb(slice_type);
    size_t byteOff = B / 8, bits = B % 8, P = byteOff + 1;
    // The bit tested must be 1 because ue(0) is that single bit. Two zero bytes before P are
    // refused since the rewritten byte could then be 3 or less. P >= 2 is tested first so that P -
    // 2 cannot wrap around.
    if (!complete || P >= payload.size() || Codec::hasEmulationByte(payload, 1, 1, P + 1) ||
        !(((uint8_t)payload[P] >> (7 - bits)) & 1) || (P >= 2 && !payload[P - 2] && !payload[P - 1])){
      INFO_MSG("Slice header does not hold pic_parameter_set_id 0 at bit %zu; not renumbered", B);
      return;
    }
    INFO_MSG("Offset for this value: %zu bytes and %zu bits", byteOff, bits);
    // keepHigh covers the bits before the id's code, keepLow the code's 1 bit and what follows it.
    // For bits = 3 they are E0 and 1F; for bits = 0 they are 00 and FF.
    size_t keepHigh = ((1u << bits) - 1) << (8 - bits), keepLow = (1u << (8 - bits)) - 1;
    INFO_MSG("Bitmasks: %.2zX, %.2zX", keepHigh, keepLow);
    uint8_t X = payload[P];
    // ue(16) takes 9 bits and ue(0) takes 1, so the slice grows by exactly one byte and everything
    // after the id keeps its place within its byte. Doubling X gives each half its own copy to
    // mask.
    Codec::insertByte(payload, P, (char)X);
    // With bits = 3 and X = B8 the two bytes become A1 and 18: the leading 101 stays, 00001000
    // follows, then the old low bits 11000. The & 0xFF on the next line drops the part of the
    // shifted pattern that already sits in the first byte.
    payload[P] = (char)((X & keepHigh) | (0x08 >> bits));
    payload[P + 1] = (char)((X & keepLow) | ((0x08 << (8 - bits)) & 0xFF));
    // Keeps the field equal to the bytes, so a second call returns at once and printTo shows the
    // new id.
    pic_parameter_set_id = 16;
    INFO_MSG("Translated %.2X to %.2X %.2X", X, (uint8_t)payload[P], (uint8_t)payload[P + 1]);
  }

  seiUnit::seiUnit(const char *data, size_t len) : nalUnit(data, len){}

  // An SEI payload type or size: bytes of 255 add up until one that is not.
  static uint64_t seiNumber(Utils::bitstream &bits){
    // The bytes 255, 10 give 265, and a single byte below 255 stands for itself.
    uint64_t v = 0, byte;
    do{
      byte = bits.get(8);
      v += byte;
    }while (byte == 255);
    return v;
  }

  // Prints whole bytes up to end, an absolute bit offset like getOffset(). The width has to be set
  // for each byte because a stream forgets it after one output, while the fill character and the
  // number base persist and are put back.
  static void printHexBytes(std::ostream &out, Utils::bitstream &bits, size_t end){
    while (bits.getOffset() + 8 <= end){
      out << std::hex << std::setw(2) << std::setfill('0') << bits.get(8) << std::dec;
    }
    out << std::setfill(' ');
  }

  // Values from the bound upwards are shown as a date, smaller ones as a duration. 90061000001
  // gives "1d 1h 1m 1s 1us".
  static void printMicroseconds(std::ostream &out, uint64_t us){
    if (us >= 315532800000000ull){
      out << "   Time: " << us << " (" << Util::isoDateTimeMs(us / 1000) << ")" << std::endl;
      return;
    }
    out << "   Time: " << us << " (";
    static const struct{
      uint64_t unit;
      const char *name;
    } parts[] = {{86400000000ull, "d "}, {3600000000ull, "h "}, {60000000ull, "m "}, {1000000ull, "s "}};
    // The units must run from largest to smallest, as each passes on only its remainder. Units
    // that do not fit are left out, but the microseconds are printed even when 0.
    for (auto &p : parts){
      if (us >= p.unit){
        out << us / p.unit << p.name;
        us %= p.unit;
      }
    }
    out << us << "us)" << std::endl;
  }

  static void printMisbTime(std::ostream &out, Utils::bitstream &bits){
    out << "   MISP Microsecond Timestamp" << std::endl;
    uint64_t status = bits.get(8);
    out << "   Status: " << ((status & 0x80) ? "Flywheel" : "Locked");
    if (status & 0x40){out << "Discontinuity " << ((status & 0x20) ? "Reverse" : "Forward");}
    out << std::endl;
    // Four 16-bit pieces, each followed (but the last) by the format's own
    // start-code emulation byte.
    uint64_t t = 0;
    // Reads 11 bytes, high piece first: four pairs with one skipped byte between neighbours.
    for (int i = 0; i < 4; ++i){
      if (i){bits.skip(8);}
      t = (t << 16) | bits.get(16);
    }
    printMicroseconds(out, t);
  }

  static void printUserData(std::ostream &out, Utils::bitstream &bits, uint64_t size, size_t end){
    out << "  Type 5: User data, unregistered (" << size << "b)" << std::endl;
    std::string uuid;
    static const char *digits = "0123456789abcdef";
    // The 16 identifier bytes become 32 lower-case hex digits without dashes, so the strings
    // compared below must be written the same way.
    for (int i = 0; i < 16; ++i){
      uint64_t b = bits.get(8);
      uuid += digits[b >> 4];
      uuid += digits[b & 15];
    }
    if (uuid == "dc45e9bde6d948b7962cd820d923eeef"){
      out << "   x264 encoder configuration" << std::endl << "   Payload: ";
      while (bits.getOffset() + 8 <= end){out << (char)bits.get(8);}
      out << std::endl;
      return;
    }
    if (uuid == "4d4953506d6963726f73656374696d65"){
      printMisbTime(out, bits);
      return;
    }
    out << "   UUID: " << uuid << std::endl << "   Payload: ";
    printHexBytes(out, bits, end);
    out << std::endl;
  }

  // The frame count has variable length, so the flags after it can be found only once it is read.
  // The size serves only the heading.
  static void printRecoveryPoint(std::ostream &out, Utils::bitstream &bits, uint64_t size){
    out << "  Type 6: Recovery Point (" << size << "b)" << std::endl;
    out << "   Recovery frame count: " << bits.getUnsignedGolomb() << std::endl;
    out << "   Exact match: " << bits.get(1) << std::endl;
    out << "   Broken link: " << bits.get(1) << std::endl;
    out << "   Changing Slice Group: " << bits.get(2) << std::endl;
  }

  void seiUnit::printTo(std::ostream &out) const{
    printFirstLine(out, " [Supplemental Enhancement Unit] , ");
    Utils::bitstream bits;
    loadRbsp(bits);
    // Each pass reads at least the two header bytes, so the walk ends.
    while (bits.size() >= 16){
      // Type and size take at least a byte each, so the loop's bound of 16 bits also stops it at a
      // lone trailing byte such as 0x80.
      uint64_t type = seiNumber(bits);
      uint64_t size = seiNumber(bits);
      // Dividing the remaining bits, instead of multiplying size, keeps a huge size from
      // overflowing. With 40 bits left, a size of 5 passes and 6 ends the dump.
      if (size > bits.size() / 8){
        out << "  Message of type " << type << ", " << size << " bytes long" << std::endl;
        out << "    !!payload overflows packet!!" << std::endl;
        return;
      }
      size_t start = bits.getOffset();
      size_t end = start + 8 * size;
      switch (type){
      case 1: out << "  Type 1: Picture timing (unimplemented), " << size << " bytes long" << std::endl; break;
      case 5: printUserData(out, bits, size, end); break;
      case 6: printRecoveryPoint(out, bits, size); break;
      default: out << "  Message of type " << type << ", " << size << " bytes long" << std::endl; break;
      }
      // The next message starts at end however much the case above has read; type 1 and unknown
      // types read none of their payload.
      bits.setOffset(end);
    }
  }
}// namespace h264
