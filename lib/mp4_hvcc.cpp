/*
 * Reads and writes the payload of an hvcC box, the H.265 decoder configuration: 23 fixed bytes
 * followed by arrays of NAL units. The accessors work straight on the box's bytes, and setters of
 * fields that share a byte go through setBits, so they can be called in any order. getArrays
 * parses the variable part into entries and setArrays writes such entries back, while toAnnexB and
 * the dump are built on getArrays. replacePayload swaps fixed fields and arrays together.
 */
#include "mp4_hvcc.h"
#include "defines.h"
#include "nal.h"
#include <cstring>
#include <iomanip>
#include <sstream>

namespace MP4{
  HVCC::HVCC(){
    // Bytes 4 to 7 of a box hold its type; a box without a buffer is left alone.
    if (data){memcpy(data + 4, "hvcC", 4);}
  }

  // The value must already be shifted into place; bits outside the mask are dropped and the byte's
  // other bits kept. Setting 2 temporal layers in a byte of 0x47 gives (0x47 & 0xC7) | 0x10 =
  // 0x57.
  void HVCC::setBits(size_t index, uint8_t mask, uint32_t value){
    setInt8((char)((getInt8(index) & ~mask) | (value & mask)), index);
  }

  void HVCC::setConfigurationVersion(uint32_t newVersion){setInt8(newVersion, 0);}
  uint32_t HVCC::getConfigurationVersion(){return getInt8(0);}
  // Byte 1 holds three fields: 2 bits of profile space, 1 tier bit and 5 bits of profile. Space 0,
  // tier 1 and profile 1 make 0x21.
  void HVCC::setGeneralProfileSpace(uint32_t newGeneral){setBits(1, 0xC0, newGeneral << 6);}
  uint32_t HVCC::getGeneralProfileSpace(){return getInt8(1) >> 6;}
  void HVCC::setGeneralTierFlag(uint32_t newGeneral){setBits(1, 0x20, newGeneral << 5);}
  uint32_t HVCC::getGeneralTierFlag(){return (getInt8(1) >> 5) & 1;}
  void HVCC::setGeneralProfileIdc(uint32_t newGeneral){setBits(1, 0x1F, newGeneral);}
  uint32_t HVCC::getGeneralProfileIdc(){return getInt8(1) & 0x1F;}
  void HVCC::setGeneralProfileCompatibilityFlags(uint32_t newGeneral){setInt32(newGeneral, 2);}
  uint32_t HVCC::getGeneralProfileCompatibilityFlags(){return getInt32(2);}

  // A 48-bit value, stored as its upper 32 bits at 6 and its lower 16 at 10; anything above bit 47
  // is dropped.
  void HVCC::setGeneralConstraintIndicatorFlags(uint64_t newGeneral){
    setInt32((uint32_t)(newGeneral >> 16), 6);
    setInt16((short)(newGeneral & 0xFFFF), 10);
  }
  uint64_t HVCC::getGeneralConstraintIndicatorFlags(){
    // The uint16_t cast makes the low half unsigned before widening, so its top bit cannot spread
    // into the upper 32.
    return ((uint64_t)getInt32(6) << 16) | (uint16_t)getInt16(10);
  }

  void HVCC::setGeneralLevelIdc(uint32_t newGeneral){setInt8(newGeneral, 12);}
  uint32_t HVCC::getGeneralLevelIdc(){return getInt8(12);}
  // From here to the chroma bit depth, the reserved bits above each value are written as ones and
  // masked off on reading: 5 is stored as 0xF005 and read back as 5.
  void HVCC::setMinSpatialSegmentationIdc(uint32_t newIdc){setInt16((short)(newIdc | 0xF000), 13);}
  uint32_t HVCC::getMinSpatialSegmentationIdc(){return (uint16_t)getInt16(13) & 0x0FFF;}
  void HVCC::setParallelismType(uint32_t newType){setInt8(newType | 0xFC, 15);}
  uint32_t HVCC::getParallelismType(){return getInt8(15) & 3;}
  void HVCC::setChromaFormat(uint32_t newFormat){setInt8(newFormat | 0xFC, 16);}
  uint32_t HVCC::getChromaFormat(){return getInt8(16) & 3;}
  void HVCC::setBitDepthLumaMinus8(uint32_t newBitDepthLumaMinus8){setInt8(newBitDepthLumaMinus8 | 0xF8, 17);}
  uint32_t HVCC::getBitDepthLumaMinus8(){return getInt8(17) & 7;}
  void HVCC::setBitDepthChromaMinus8(uint32_t newBitDepthChromaMinus8){setInt8(newBitDepthChromaMinus8 | 0xF8, 18);}
  uint32_t HVCC::getBitDepthChromaMinus8(){return getInt8(18) & 7;}
  void HVCC::setAverageFramerate(uint32_t newFramerate){setInt16((short)newFramerate, 19);}
  int32_t HVCC::getAverageFramerate(){return getInt16(19);}
  // Byte 21 packs four fields, from the top: 2 bits of constant frame rate, 3 of temporal layers,
  // 1 nesting bit and 2 of length size. The values 0, 1, 1 and 3 make 0x0F.
  void HVCC::setConstantFramerate(uint32_t newFramerate){setBits(21, 0xC0, newFramerate << 6);}
  uint32_t HVCC::getConstantFramerate(){return getInt8(21) >> 6;}
  void HVCC::setNumTemporalLayers(uint32_t newNumTemporalLayers){setBits(21, 0x38, newNumTemporalLayers << 3);}
  uint32_t HVCC::getNumTemporalLayers(){return (getInt8(21) >> 3) & 7;}
  void HVCC::setTemporalIdNested(uint32_t newTemporalIdNested){setBits(21, 0x04, newTemporalIdNested << 2);}
  uint32_t HVCC::getTemporalIdNested(){return (getInt8(21) >> 2) & 1;}
  void HVCC::setLengthSizeMinusOne(uint32_t newLengthSizeMinusOne){setBits(21, 0x03, newLengthSizeMinusOne);}
  uint32_t HVCC::getLengthSizeMinusOne(){return getInt8(21) & 3;}

  // Each array is a head byte and a 16-bit unit count, then units with a 16-bit length each.
  // Parsing stops at the first unit that runs past the payload, but the array it belongs to is
  // still returned with the units read so far. The units are copies, so they stay valid when the
  // box changes.
  std::deque<HVCCArrayEntry> HVCC::getArrays(){
    std::deque<HVCCArrayEntry> r;
    // This read may grow a short box, so the end of the payload is taken after it.
    size_t count = getInt8(22);
    const Box &fixed = *this; // the arrays are read without growing the box
    uint64_t end = payloadExtent();
    uint64_t pos = 23;
    bool overrun = false;
    for (size_t i = 0; i < count && !overrun && pos + 3 <= end; ++i){
      HVCCArrayEntry entry;
      uint8_t head = fixed.getInt8(pos);
      entry.arrayCompleteness = head & 0x80;
      entry.nalUnitType = head & 0x3F;
      short units = fixed.getInt16(pos + 1);
      pos += 3;
      for (short k = 0; k < units; ++k){
        if (pos + 2 > end){
          overrun = true;
          break;
        }
        short len = fixed.getInt16(pos);
        pos += 2;
        // A negative length would move pos backwards and turn into a huge string size.
        if (len < 0){len = 0;}
        if (pos + len > end){
          overrun = true;
          break;
        }
        entry.nalUnits.emplace_back(payloadStart() + pos, len);
        pos += len;
      }
      r.push_back(std::move(entry));
    }
    return r;
  }

  void HVCC::setArrays(const std::deque<HVCCArrayEntry> &arrays){
    // The array count is a single byte, so arrays after the 255th are not written.
    size_t arrayCount = std::min<size_t>(arrays.size(), 0xFF);
    // The space is summed up and reserved before the first write, so a failed resize leaves the
    // old contents in place. One array with units of 20 and 40 bytes needs 23 + 3 + 22 + 42 = 90
    // bytes.
    uint64_t need = 23;
    for (size_t i = 0; i < arrayCount; ++i){
      need += 3;
      for (const std::string &u : arrays[i].nalUnits){need += 2 + u.size();}
    }
    uint64_t end = payloadExtent();
    if (need > end && !resizeRegion(payloadOffset + end, 0, need - end)){
      ERROR_MSG("Cannot allocate enough memory for the NAL arrays");
      return;
    }
    setInt8((char)arrayCount, 22);
    size_t pos = 23;
    for (size_t i = 0; i < arrayCount; ++i){
      const HVCCArrayEntry &entry = arrays[i];
      // The top bit marks a complete array and the low 6 hold the type: a complete array of type
      // 32 gives 0xA0.
      setInt8((char)((entry.arrayCompleteness ? 0x80 : 0) | (entry.nalUnitType & 0x3F)), pos);
      // The unit count is filled in after the loop, because skipped units must not be counted.
      size_t countPos = pos + 1;
      pos += 3;
      short written = 0;
      for (const std::string &u : entry.nalUnits){
        // Longer units and further ones do not fit the record's signed 16-bit fields.
        if (u.size() > 0x7FFF || written == 0x7FFF){
          WARN_MSG("Cannot store a NAL unit of %zu bytes as unit %d of an array", u.size(), (int)written);
          continue;
        }
        setInt16((short)u.size(), pos);
        if (!u.empty()){memcpy(payloadStart() + pos + 2, u.data(), u.size());}
        pos += 2 + u.size();
        ++written;
      }
      setInt16(written, countPos);
    }
  }

  std::string HVCC::toAnnexB(){
    std::string out;
    for (const HVCCArrayEntry &entry : getArrays()){
      for (const std::string &u : entry.nalUnits){
        // The explicit length is needed because the start code begins with zero bytes, at which a
        // plain C string would end. Units of 20 and 40 bytes come out as 68 bytes.
        out.append("\000\000\000\001", 4);
        out += u;
      }
    }
    return out;
  }

  void HVCC::replacePayload(const std::string &newPayload){
    // The region spans the whole old payload, so the box shrinks or grows to the new size and
    // keeps its header type.
    if (!data || !resizeRegion(payloadOffset, payloadExtent(), newPayload.size())){
      ERROR_MSG("Cannot allocate enough memory for payload");
      return;
    }
    if (!newPayload.empty()){memcpy(payloadStart(), newPayload.data(), newPayload.size());}
  }

  std::string HVCC::toPrettyString(uint32_t indent){
    std::stringstream r;
    std::string in1(indent + 1, ' '), in2(indent + 2, ' '), in3(indent + 3, ' ');
    r << std::string(indent, ' ') << "[hvcC] H.265 Init Data (" << boxedSize() << ")\n";
    r << in1 << "Configuration Version: " << getConfigurationVersion() << "\n";
    r << in1 << "General Profile Space: " << getGeneralProfileSpace() << "\n";
    r << in1 << "General Tier Flag: " << getGeneralTierFlag() << "\n";
    r << in1 << "General Profile IDC: " << getGeneralProfileIdc() << "\n";
    // setw holds for one output only, while the zero fill lasts until it is reset after the
    // constraint flags; the widths 8 and 12 are the hex digits of 32 and 48 bits.
    r << in1 << "General Profile Compatibility Flags: 0x" << std::hex << std::setw(8) << std::setfill('0')
      << getGeneralProfileCompatibilityFlags() << std::dec << "\n";
    r << in1 << "General Constraint Indicator Flags: 0x" << std::hex << std::setw(12) << std::setfill('0')
      << getGeneralConstraintIndicatorFlags() << std::dec << std::setfill(' ') << "\n";
    r << in1 << "General Level IDC: " << getGeneralLevelIdc() << "\n";
    r << in1 << "Minimum Spatial Segmentation IDC: " << getMinSpatialSegmentationIdc() << "\n";
    r << in1 << "Parallelism Type: " << getParallelismType() << "\n";
    r << in1 << "Chroma Format: " << getChromaFormat() << "\n";
    r << in1 << "Bit Depth Luma - 8: " << getBitDepthLumaMinus8() << "\n";
    r << in1 << "Average Framerate: " << getAverageFramerate() << "\n";
    r << in1 << "Constant Framerate: " << getConstantFramerate() << "\n";
    r << in1 << "Number of Temporal Layers: " << getNumTemporalLayers() << "\n";
    r << in1 << "Temporal ID Nested: " << getTemporalIdNested() << "\n";
    r << in1 << "Length Size - 1: " << getLengthSizeMinusOne() << "\n";
    r << in1 << "Arrays:\n";
    for (const HVCCArrayEntry &entry : getArrays()){
      r << in2 << "Array with type " << h265::nalTypeName(entry.nalUnitType) << "\n";
      for (const std::string &u : entry.nalUnits){r << in3 << "Nal unit of " << u.size() << " bytes\n";}
    }
    return r.str();
  }
}// namespace MP4
