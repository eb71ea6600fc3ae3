// Segment index and initial object descriptor boxes.
#include "mp4_dash.h"
#include "defines.h"
#include <cstdio>

namespace MP4{
  // Starts in the 32-bit layout. A caller that needs 64-bit times must change the version before
  // it sets a time, an offset or a reference, because existing bytes are not moved to the other
  // layout.
  SIDX::SIDX(){
    setType("sidx");
    setVersion(0);
    setFlags(0);
  }

  void SIDX::setReferenceID(uint32_t newReferenceID){setInt32(newReferenceID, 4);}
  uint32_t SIDX::getReferenceID(){return getInt32(4);}
  void SIDX::setTimescale(uint32_t newTimescale){setInt32(newTimescale, 8);}
  uint32_t SIDX::getTimescale(){return getInt32(8);}

  void SIDX::setEarliestPresentationTime(uint64_t newEarliestPresentationTime){
    if (getVersion()){
      setInt64(newEarliestPresentationTime, 12);
    }else{
      // Version 0 has room for the low 32 bits alone: 0x100000005 is stored as 5.
      setInt32((uint32_t)newEarliestPresentationTime, 12);
    }
  }
  uint64_t SIDX::getEarliestPresentationTime(){return getVersion() ? getInt64(12) : getInt32(12);}

  void SIDX::setFirstOffset(uint64_t newFirstOffset){
    if (getVersion()){
      setInt64(newFirstOffset, 20);
    }else{
      // The first offset follows the presentation time, so it starts at 16 after a 32-bit time and
      // at 20 after a 64-bit one.
      setInt32((uint32_t)newFirstOffset, 16);
    }
  }
  uint64_t SIDX::getFirstOffset(){return getVersion() ? getInt64(20) : getInt32(16);}

  // The count comes after two reserved bytes, which puts it at 22 in the narrow layout and 30 in
  // the wide one.
  uint16_t SIDX::getReferenceCount(){return (uint16_t)getInt16(at(22, 30));}

  void SIDX::setReference(SegmentReference &newRef, size_t index){
    // The count is the index plus one, so index 65534 gives the highest count, 65535, and the next
    // index would wrap it to 0. Such a call changes nothing in the box.
    if (index >= 0xFFFF){
      WARN_MSG("Segment index reference %zu is past what its 16-bit count can hold", index);
      return;
    }
    // The count grows to cover this index and does not shrink. Setting index 3 on an empty list
    // makes it 4, so entries 0 to 2 are counted too and the caller has to fill them.
    if (index >= getReferenceCount()){setInt16((short)(index + 1), at(22, 30));}
    // Each reference takes three 32-bit words, 12 bytes: in version 0, index 2 starts at 24 + 24 =
    // 48.
    size_t pos = at(24, 32) + 12 * index;
    setInt32((newRef.referenceType ? 0x80000000u : 0) | (newRef.referencedSize & 0x7FFFFFFFu), pos);
    setInt32(newRef.subSegmentDuration, pos + 4);
    // sapType already sits in bits 6 to 4, so a shift by 24 brings it to bits 30 to 28, between
    // the SAP flag and the delta time. SAP type 1 is passed as 16 and becomes 0x10000000.
    setInt32((newRef.startsWithSAP ? 0x80000000u : 0) | ((uint32_t)(newRef.sapType & 0x70) << 24) |
                 (newRef.sapDeltaTime & 0x0FFFFFFFu),
             pos + 8);
  }

  SegmentReference SIDX::getReference(size_t index){
    SegmentReference r = {false, 0, 0, false, 0, 0};
    if (index >= getReferenceCount()){
      if (Util::debugLevel >= 4){INFO_MSG("Warning, attempt to obtain reference out of bounds");}
      return r;
    }
    size_t pos = at(24, 32) + 12 * index;
    uint32_t w0 = getInt32(pos), w1 = getInt32(pos + 4), w2 = getInt32(pos + 8);
    r.referenceType = w0 & 0x80000000u;
    r.referencedSize = w0 & 0x7FFFFFFFu;
    r.subSegmentDuration = w1;
    r.startsWithSAP = w2 & 0x80000000u;
    // Undoes the packing in setReference and keeps the times-16 form, so a reference that was read
    // can be written back unchanged.
    r.sapType = (uint8_t)((w2 & 0x70000000u) >> 24);
    r.sapDeltaTime = w2 & 0x0FFFFFFFu;
    return r;
  }

  std::string SIDX::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[sidx] Segment Index Box (") + fullBox::toPrettyString(indent);
    out += dumpLine(indent + 1, "ReferenceID " + std::to_string(getReferenceID()));
    out += dumpLine(indent + 1, "Timescale " + std::to_string(getTimescale()));
    out += dumpLine(indent + 1, "EarliestPresentationTime " + std::to_string(getEarliestPresentationTime()));
    out += dumpLine(indent + 1, "FirstOffset " + std::to_string(getFirstOffset()));
    uint16_t count = getReferenceCount();
    out += dumpLine(indent + 1, "References [" + std::to_string(count) + "]");
    // The count is a number stored in the box and may claim more entries than its bytes hold. The
    // loop therefore runs to the result of entriesInside, and entriesPastEnd is given both
    // numbers.
    uint32_t listed = entriesInside(*this, at(24, 32), 12, count);
    for (uint32_t i = 0; i < listed; ++i){
      SegmentReference r = getReference(i);
      out += dumpLine(indent + 2, "[" + std::to_string(i) + "]");
      out += dumpLine(indent + 3, "ReferenceType " + std::to_string(r.referenceType ? 1 : 0));
      out += dumpLine(indent + 3, "ReferencedSize " + std::to_string(r.referencedSize));
      out += dumpLine(indent + 3, "SubSegmentDuration " + std::to_string(r.subSegmentDuration));
      out += dumpLine(indent + 3, "StartsWithSAP " + std::to_string(r.startsWithSAP ? 1 : 0));
      out += dumpLine(indent + 3, "SAP Type " + std::to_string(r.sapType));
      out += dumpLine(indent + 3, "SAP DeltaTime " + std::to_string(r.sapDeltaTime));
    }
    return out + entriesPastEnd(indent + 2, count, listed);
  }

  IODS::IODS(){
    setType("iods");
    setVersion(0);
    setFlags(0);
    setIODTypeTag(0x10);
    // Seven bytes follow the length byte: two for the OD ID and one for each of the five profile
    // levels. The value has to change if that set of fields does.
    setDescriptorTypeLength(0x07);
    setODID(0x004F);
    setODProfileLevel((char)0xFF);
    setODSceneLevel((char)0xFF);
    setODAudioLevel((char)0xFF);
    setODVideoLevel((char)0xFF);
    setODGraphicsLevel((char)0xFF);
  }

  // The setters take a plain char while the byte getters return uint8_t, so a stored 0xFF reads
  // back as 255 whether or not char is signed, and dumps as "ff".
  void IODS::setIODTypeTag(char value){setInt8(value, 4);}
  uint8_t IODS::getIODTypeTag(){return getInt8(4);}
  void IODS::setDescriptorTypeLength(char length){setInt8(length, 5);}
  uint8_t IODS::getDescriptorTypeLength(){return getInt8(5);}
  void IODS::setODID(short id){setInt16(id, 6);}
  short IODS::getODID(){return getInt16(6);}
  void IODS::setODProfileLevel(char value){setInt8(value, 8);}
  uint8_t IODS::getODProfileLevel(){return getInt8(8);}
  void IODS::setODSceneLevel(char value){setInt8(value, 9);}
  uint8_t IODS::getODSceneLevel(){return getInt8(9);}
  void IODS::setODAudioLevel(char value){setInt8(value, 10);}
  uint8_t IODS::getODAudioLevel(){return getInt8(10);}
  void IODS::setODVideoLevel(char value){setInt8(value, 11);}
  uint8_t IODS::getODVideoLevel(){return getInt8(11);}
  void IODS::setODGraphicsLevel(char value){setInt8(value, 12);}
  uint8_t IODS::getODGraphicsLevel(){return getInt8(12);}

  std::string IODS::toPrettyString(uint32_t indent){
    // The precision is a minimum number of digits, not a limit: 7 with two digits gives "07",
    // while an OD ID of -1, widened to 32 bits, gives "ffffffff". Eight digits and the terminator
    // fit the buffer.
    auto hex = [](uint32_t v, int digits){
      char buf[16];
      snprintf(buf, sizeof(buf), "%.*x", digits, v);
      return std::string(buf);
    };
    std::string out = dumpHeader(*this, indent, "[iods] IODS Box (") + fullBox::toPrettyString(indent);
    out += dumpLine(indent + 2, "IOD Type Tag: " + hex(getIODTypeTag(), 2));
    out += dumpLine(indent + 2, "DescriptorTypeLength: " + hex(getDescriptorTypeLength(), 2));
    // The signed word widened with its sign, as 32-bit hexadecimal.
    out += dumpLine(indent + 2, "OD ID: " + hex((uint32_t)(int32_t)getODID(), 4));
    out += dumpLine(indent + 2, "OD Profile Level: " + hex(getODProfileLevel(), 2));
    out += dumpLine(indent + 2, "OD Scene Level: " + hex(getODSceneLevel(), 2));
    out += dumpLine(indent + 2, "OD Audio Level: " + hex(getODAudioLevel(), 2));
    out += dumpLine(indent + 2, "OD Video Level: " + hex(getODVideoLevel(), 2));
    out += dumpLine(indent + 2, "OD Graphics Level: " + hex(getODGraphicsLevel(), 2));
    return out;
  }
}// namespace MP4
