/*
 * Reads and edits the H.264 parameter sets of an avcC box in place. The payload has six fixed
 * bytes, the last holding the SPS count, then the SPS entries, one byte of PPS count and the PPS
 * entries; each entry is a 2-byte length and its bytes. Nothing stores where an entry begins, so
 * each access walks the lengths before it, and the PPS count is found by walking every SPS. A box
 * is therefore filled front to back: SPS count, SPS entries, PPS count, PPS entries. Start code
 * removal and PPS multiplication build on these same accessors.
 */
#include "mp4_avcc.h"
#include "defines.h"
#include "h264.h"
#include "util.h"
#include <cstring>
#include <sstream>
#include <vector>

namespace{
  // The codes contain NUL bytes, so their length is passed in and memcmp is used instead of string
  // functions.
  bool startsWith(const char *p, size_t len, const char *code, size_t codeLen){
    return len >= codeLen && !memcmp(p, code, codeLen);
  }
  // A null pointer counts as a hit, so a set that cannot be reached makes stripStartCodes rebuild
  // the box.
  bool hasStartCode(const char *p, size_t len){
    return !p || startsWith(p, len, "\000\000\000\001", 4) || startsWith(p, len, "\000\000\001", 3);
  }
}// namespace

namespace MP4{
  AVCC::AVCC(){
    if (data){memcpy(data + 4, "avcC", 4);}
    setInt8((char)0xFF, 4); // version, profile, compatibility, level 0; 4-byte NAL lengths
  }

  void AVCC::setVersion(uint32_t newVersion){setInt8(newVersion, 0);}
  uint32_t AVCC::getVersion(){return getInt8(0);}
  void AVCC::setProfile(uint32_t newProfile){setInt8(newProfile, 1);}
  uint32_t AVCC::getProfile(){return getInt8(1);}
  void AVCC::setCompatibleProfiles(uint32_t newCompatibleProfiles){setInt8(newCompatibleProfiles, 2);}
  uint32_t AVCC::getCompatibleProfiles(){return getInt8(2);}
  void AVCC::setLevel(uint32_t newLevel){setInt8(newLevel, 3);}
  uint32_t AVCC::getLevel(){return getInt8(3);}

  // The count has only the low 5 bits, the upper 3 are kept set: 1 is stored as 0xE1. The range is
  // 0 to 31, as 32 would read back as 0. No entries are added or moved.
  void AVCC::setSPSCount(uint32_t _count){setInt8(_count | 0xE0, 5);}
  uint32_t AVCC::getSPSCount(){return getInt8(5) & 0x1F;}

  // Finds where entry index begins without growing the box. From 6, past entries of 10 and 4
  // bytes, entry 2 begins at 6 + 12 + 6 = 24. False means a length field on the way lies outside
  // the box; on true, pos itself may still be past the end, so callers check it.
  bool AVCC::entryAt(size_t start, size_t index, size_t &pos) const{
    uint64_t end = payloadExtent();
    pos = start;
    for (size_t i = 0; i < index; ++i){
      if (pos + 2 > end){return false;}
      short len = Box::getInt16(pos); // a length of 32,768 or more is invalid: 0
      pos += 2 + (len > 0 ? len : 0);
    }
    return true;
  }

  // An entry counts only when all of it is inside the box; a cut-off one has length 0.
  uint32_t AVCC::entryLength(size_t start, size_t index) const{
    size_t pos;
    if (!entryAt(start, index, pos) || pos + 2 > payloadExtent()){return 0;}
    short len = ((const Box *)this)->getInt16(pos);
    if (len < 0 || pos + 2 + len > payloadExtent()){return 0;}
    return len;
  }

  // Checks the length field but not the bytes behind it: for a cut-off entry this pointer is not
  // null while entryLength is 0. Read no more than entryLength bytes, and fetch the pointer again
  // after anything that can grow the box.
  char *AVCC::entryData(size_t start, size_t index){
    size_t pos;
    if (!entryAt(start, index, pos) || pos + 2 > payloadExtent()){return nullptr;}
    return payloadStart() + pos + 2;
  }

  // The writing counterpart of entryAt: the non-const getter adds zero bytes to an owned box, so
  // skipped entries that do not exist yet become empty ones of 2 bytes each.
  size_t AVCC::growingEntryAt(size_t start, size_t index){
    size_t pos = start;
    for (size_t i = 0; i < index; ++i){
      short len = getInt16(pos);
      pos += 2 + (len > 0 ? len : 0);
    }
    return pos;
  }

  // Writes over what is at pos and extends the box only at its end; later entries are not shifted,
  // so they must be written afterwards. Lengths stop at 0x7FFF because the readers treat the field
  // as signed.
  void AVCC::putEntry(size_t pos, const char *bytes, size_t len){
    if (len > 0x7FFF){
      WARN_MSG("Cannot store a parameter set of %zu bytes", len);
      return;
    }
    std::string copy;
    // Growing may move the box's memory, which would leave a source inside this box dangling.
    if (owns(bytes)){
      copy.assign(bytes, len);
      bytes = copy.data();
    }
    uint64_t end = payloadExtent();
    if (pos + 2 + len > end && !resizeRegion(payloadOffset + end, 0, pos + 2 + len - end)){return;}
    setInt16((short)len, pos);
    if (len){memcpy(payloadStart() + pos + 2, bytes, len);}
  }

  uint32_t AVCC::getSPSLength(size_t index){
    if (index >= getSPSCount()){return 0;}
    return entryLength(6, index);
  }

  char *AVCC::getSPSData(size_t index){
    if (index >= getSPSCount()){return nullptr;}
    return entryData(6, index);
  }

  void AVCC::setSPS(const std::string &newSPS, size_t index){setSPS(newSPS.data(), newSPS.size(), index);}

  // Set the SPS count first: it decides what getSPSData can reach and where the PPS count lies. An
  // index at or past the count logs a warning and the bytes are still written.
  void AVCC::setSPS(const char *bytes, size_t len, size_t index){
    uint32_t count = getSPSCount();
    if (index >= count){WARN_MSG("Cannot set entry at position %zu/%u: Out of bounds", index, count);}
    putEntry(growingEntryAt(6, index), bytes, len);
  }

  // After one SPS of 10 bytes the count is at 6 + 2 + 10 = 18. Since a real offset is at least 6,
  // 0 can mean that there is none. An offset equal to the payload's end is accepted, which lets
  // setPPSCount append the byte.
  size_t AVCC::getPPSCountOffset(){
    size_t pos;
    if (!entryAt(6, getSPSCount(), pos) || pos > payloadExtent()){return 0;}
    return pos;
  }

  void AVCC::setPPSCount(uint32_t _count){
    size_t offset = getPPSCountOffset();
    if (offset){setInt8(_count, offset);}
  }

  uint32_t AVCC::getPPSCount(){
    size_t offset = getPPSCountOffset();
    return offset ? getInt8(offset) : 0;
  }

  uint32_t AVCC::getPPSLength(size_t index){
    if (index >= getPPSCount()){
      WARN_MSG("Invalid PPS length offset! Aborting PPS read.");
      return 0;
    }
    return entryLength(getPPSCountOffset() + 1, index);
  }

  char *AVCC::getPPSData(size_t index){
    if (index >= getPPSCount()){return nullptr;}
    return entryData(getPPSCountOffset() + 1, index);
  }

  void AVCC::setPPS(const std::string &newPPS, size_t index){setPPS(newPPS.data(), newPPS.size(), index);}

  void AVCC::setPPS(const char *bytes, size_t len, size_t index){
    size_t offset = getPPSCountOffset();
    if (!offset){return;}
    uint32_t count = getPPSCount();
    if (index >= count){WARN_MSG("Cannot set entry at position %zu/%u: Out of bounds", index, count);}
    putEntry(growingEntryAt(offset + 1, index), bytes, len);
  }

  void AVCC::replacePayload(const std::string &newPayload){replacePayload(newPayload.data(), newPayload.size());}

  void AVCC::replacePayload(const char *bytes, size_t len){
    std::string copy;
    if (owns(bytes)){
      copy.assign(bytes, len);
      bytes = copy.data();
    }
    if (!data || !resizeRegion(payloadOffset, payloadExtent(), len)){
      ERROR_MSG("Cannot allocate enough memory for payload");
      return;
    }
    if (len){memcpy(payloadStart(), bytes, len);}
  }

  // Returns false and leaves the box alone when no set begins with a start code. Otherwise the
  // sets are copied into a second box, so the pointers into this one stay valid until the copying
  // is done.
  bool AVCC::stripStartCodes(){
    uint32_t spsCount = getSPSCount(), ppsCount = getPPSCount();
    bool found = false;
    for (size_t i = 0; i < spsCount && !found; ++i){found = hasStartCode(getSPSData(i), getSPSLength(i));}
    for (size_t i = 0; i < ppsCount && !found; ++i){found = hasStartCode(getPPSData(i), getPPSLength(i));}
    if (!found){return false;}

    AVCC clean;
    clean.setVersion(getVersion());
    clean.setProfile(getProfile());
    clean.setCompatibleProfiles(getCompatibleProfiles());
    clean.setLevel(getLevel());
    for (int list = 0; list < 2; ++list){
      uint32_t count = list ? ppsCount : spsCount;
      // The SPS pass must come first, as setPPSCount finds its byte by walking the finished SPS
      // entries.
      list ? clean.setPPSCount(count) : clean.setSPSCount(count);
      for (size_t k = 0; k < count; ++k){
        const char *p = list ? getPPSData(k) : getSPSData(k);
        size_t len = list ? getPPSLength(k) : getSPSLength(k);
        if (!p){break;}
        // Repeats because codes can be stacked: 00 00 01 00 00 00 01 67 loses 3 bytes, then 4, and
        // leaves 67.
        for (bool removed = true; len > 3 && removed;){
          removed = false;
          if (startsWith(p, len, "\000\000\001", 3)){
            p += 3;
            len -= 3;
            removed = true;
          }
          if (startsWith(p, len, "\000\000\000\001", 4)){
            p += 4;
            len -= 4;
            removed = true;
          }
        }
        if (!len){break;}
        list ? clean.setPPS(p, len, k) : clean.setSPS(p, len, k);
      }
    }
    resetToEmpty();
    if (data){memcpy(data + 4, "avcC", 4);}
    // Together with the type this makes a valid bare box, which is what remains if replacePayload
    // cannot get its memory.
    setInt8((char)0xFF, 4);
    replacePayload(clean.payloadStart(), clean.payloadExtent());
    return true;
  }

  // Turns the single PPS into count copies with ids from 0 to count - 1. All copies are encoded
  // before the first write, because the first one overwrites the original and growth may move it.
  void AVCC::replicatePPS(size_t count){
    if (getPPSCount() != 1){
      WARN_MSG("We do not have a single PPS, ignoring multiplication");
      return;
    }
    const char *pps = getPPSData(0);
    uint32_t ppsLen = getPPSLength(0);
    if (!pps || !h264::ppsIsValid(pps, ppsLen)){
      WARN_MSG("The PPS cannot be re-encoded, ignoring multiplication");
      return;
    }
    // 8x8 scaling lists in a PPS are 6 for 4:4:4 and 2 otherwise.
    uint8_t chroma = 1;
    // A cut-off SPS has length 0 and is not parsed; chroma then keeps its default.
    if (getSPSCount() && getSPSLength(0)){
      h264::spsUnit sps(getSPSData(0), getSPSLength(0));
      if (sps.chroma_format_idc == 3){chroma = 3;}
    }
    h264::ppsUnit unit(pps, ppsLen, chroma);
    if (count > 255){count = 255;} // the count is one byte
    std::vector<std::string> copies;
    for (size_t i = 0; i < count; ++i){
      unit.renumberPps(i);
      copies.push_back(unit.encode());
      // The re-encoding's header has nal_ref_idc 0, which the standard forbids
      // for parameter sets (and decoders refuse): keep the stored header byte.
      if (!copies.back().empty()){copies.back()[0] = pps[0];}
    }
    setPPSCount(copies.size());
    size_t pos = getPPSCountOffset() + 1;
    for (const std::string &c : copies){
      putEntry(pos, c.data(), c.size());
      pos += 2 + c.size();
    }
  }

  // Puts a 4-byte start code before each counted set, SPS first because a PPS refers to an SPS. A
  // set of length 0 leaves just its start code.
  std::string AVCC::toAnnexB(){
    std::string out;
    for (int list = 0; list < 2; ++list){
      for (size_t i = 0, n = list ? getPPSCount() : getSPSCount(); i < n; ++i){
        out.append("\000\000\000\001", 4);
        uint32_t len = list ? getPPSLength(i) : getSPSLength(i);
        if (len){out.append(list ? getPPSData(i) : getSPSData(i), len);}
      }
    }
    return out;
  }

  std::string AVCC::toPrettyString(uint32_t indent){
    std::stringstream r;
    std::string in1(indent + 1, ' '), in2(indent + 2, ' ');
    r << std::string(indent, ' ') << "[avcC] H.264 Init Data (" << boxedSize() << ")\n";
    r << in1 << "Version: " << getVersion() << "\n";
    r << in1 << "Profile: " << getProfile() << "\n";
    r << in1 << "Compatible Profiles: " << getCompatibleProfiles() << "\n";
    r << in1 << "Level: " << getLevel() << "\n";
    for (int list = 0; list < 2; ++list){
      const char *kind = list ? "PPS" : "SPS";
      uint32_t count = list ? getPPSCount() : getSPSCount();
      r << in1 << kind << " Count: " << count << "\n";
      for (size_t i = 0; i < count; ++i){
        uint32_t len = list ? getPPSLength(i) : getSPSLength(i);
        r << in2 << len << " bytes of " << kind << " data: ";
        // For length 0 the data pointer may be null, so an empty text is passed instead.
        Util::hexDump(r, len ? (list ? getPPSData(i) : getSPSData(i)) : "", len, indent + 2, false);
        r << "\n";
      }
    }
    return r.str();
  }
}// namespace MP4
