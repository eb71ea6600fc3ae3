// Fragment random access: the track tables of an mfra and its closing mfro.
#include "mp4_fragments.h"

namespace MP4{
  namespace{
    // Loaders refuse boxes of 4 GiB or more; no table grows past that.
    constexpr uint64_t TABLE_LIMIT = 0xFFFFFFFFull;
  }

  TFRA::TFRA(){setType("tfra");}

  void TFRA::setTrackID(uint32_t newTrackID){setInt32(newTrackID, 4);}
  uint32_t TFRA::getTrackID(){return getInt32(4);}

  // The three sizes share payload byte 11, two bits each: traf number in bits 4-5, trun number in
  // 2-3, sample number in 0-1. Each holds the width in bytes minus one, so 0 to 3 mean 1 to 4
  // bytes, and higher bits of the value are dropped. Setting 3 at shift 4 turns 0x00 into 0x30.
  // Entries already stored are not rewritten, so sizes and version have to be settled before the
  // first entry is set.
  void TFRA::setLengthSize(uint32_t value, unsigned shift){
    uint8_t byte = getInt8(11);
    byte = (uint8_t)((byte & ~(3u << shift)) | ((value & 3u) << shift));
    setInt8((char)byte, 11);
  }

  void TFRA::setLengthSizeOfTrafNum(uint32_t newVal){setLengthSize(newVal, 4);}
  uint32_t TFRA::getLengthSizeOfTrafNum(){return (getInt8(11) >> 4) & 3;}
  void TFRA::setLengthSizeOfTrunNum(uint32_t newVal){setLengthSize(newVal, 2);}
  uint32_t TFRA::getLengthSizeOfTrunNum(){return (getInt8(11) >> 2) & 3;}
  void TFRA::setLengthSizeOfSampleNum(uint32_t newVal){setLengthSize(newVal, 0);}
  uint32_t TFRA::getLengthSizeOfSampleNum(){return getInt8(11) & 3;}
  // Changes the count alone; setTFRAEntry is what adds the bytes of new entries.
  void TFRA::setNumberOfEntry(uint32_t newNumberOfEntry){setInt32(newNumberOfEntry, 12);}
  uint32_t TFRA::getNumberOfEntry(){return getInt32(12);}

  // Version 1 stores time and offset in 8 bytes each, other versions in 4. The closing 3 turns the
  // three stored sizes into widths. Version 0 with all sizes 0 gives 8 + 0 + 3 = 11 bytes, version
  // 1 with all sizes 3 gives 16 + 9 + 3 = 28.
  uint32_t TFRA::getTFRAEntrySize(){
    return (getVersion() == 1 ? 16 : 8) + getLengthSizeOfTrafNum() + getLengthSizeOfTrunNum() +
           getLengthSizeOfSampleNum() + 3;
  }

  // The product is taken in 64 bits, as a large index times up to 28 bytes does not fit in 32.
  uint64_t TFRA::entryAt(uint32_t no){return 16 + (uint64_t)no * getTFRAEntrySize();}

  namespace{
    // Writes the low width bytes, most significant first. Higher bits are lost: 0x1234 in one byte
    // is stored as 0x34.
    void putNumber(Box &box, uint32_t value, uint32_t width, uint64_t at){
      for (uint32_t i = 0; i < width; ++i){box.setInt8((char)(value >> (8 * (width - 1 - i))), at + i);}
    }

    uint32_t getNumber(const Box &box, uint32_t width, uint64_t at){
      uint32_t v = 0;
      for (uint32_t i = 0; i < width; ++i){v = (v << 8) | box.getInt8(at + i);}
      return v;
    }
  }// namespace

  void TFRA::setTFRAEntry(uint32_t no, TFRAEntry newTFRAEntry){
    uint32_t count = getNumberOfEntry();
    uint64_t size = getTFRAEntrySize();
    // Tested before anything is written, so a refused index leaves the table and its count as they
    // were.
    if (16 + ((uint64_t)no + 1) * size > TABLE_LIMIT){return;}
    if ((uint64_t)no + 1 > count){
      // The new entries go right after the last counted one, before any
      // bytes that follow the table.
      uint64_t raw = payloadStart() - rawData() + entryAt(count);
      // resizeRegion counts from the start of the box, hence the header length in raw. With 2
      // entries of 11 bytes and no = 4, this inserts 3 * 11 = 33 bytes at payload 38. The count is
      // raised only after the insertion has worked.
      if (!resizeRegion(raw, 0, ((uint64_t)no + 1 - count) * size)){return;}
      setNumberOfEntry(no + 1);
    }
    uint64_t at = entryAt(no);
    if (getVersion() == 1){
      setInt64(newTFRAEntry.time, at);
      setInt64(newTFRAEntry.moofOffset, at + 8);
      at += 16;
    }else{
      // Outside version 1 only the low 32 bits of time and offset are kept.
      setInt32((uint32_t)newTFRAEntry.time, at);
      setInt32((uint32_t)newTFRAEntry.moofOffset, at + 4);
      at += 8;
    }
    const uint32_t values[] = {newTFRAEntry.trafNumber, newTFRAEntry.trunNumber, newTFRAEntry.sampleNumber};
    // The order of widths must match that of values, which is the order of the numbers in the
    // entry.
    const uint32_t widths[] = {getLengthSizeOfTrafNum() + 1, getLengthSizeOfTrunNum() + 1, getLengthSizeOfSampleNum() + 1};
    for (size_t i = 0; i < 3; ++i){
      putNumber(*this, values[i], widths[i], at);
      at += widths[i];
    }
  }

  // The result refers to storage of this thread, and the next successful lookup overwrites it, so
  // copy an entry that has to last. An index past the count gets a separate all-zero entry,
  // cleared each time because callers can write to it, and leaves the last real entry alone.
  TFRAEntry &TFRA::getTFRAEntry(uint32_t no){
    thread_local TFRAEntry entry, none;
    if (no >= getNumberOfEntry()){
      none = TFRAEntry{0, 0, 0, 0, 0};
      return none;
    }
    // Read-only: a count beyond the bytes reads zeros and grows nothing.
    const Box &self = *this;
    uint64_t at = entryAt(no);
    if (getVersion() == 1){
      entry.time = self.getInt64(at);
      entry.moofOffset = self.getInt64(at + 8);
      at += 16;
    }else{
      entry.time = self.getInt32(at);
      entry.moofOffset = self.getInt32(at + 4);
      at += 8;
    }
    uint32_t *fields[] = {&entry.trafNumber, &entry.trunNumber, &entry.sampleNumber};
    const uint32_t widths[] = {getLengthSizeOfTrafNum() + 1, getLengthSizeOfTrunNum() + 1, getLengthSizeOfSampleNum() + 1};
    for (size_t i = 0; i < 3; ++i){
      *fields[i] = getNumber(self, widths[i], at);
      at += widths[i];
    }
    return entry;
  }

  std::string TFRA::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[tfra] Track Fragment Random Access Box (") + fullBox::toPrettyString(indent);
    out += dumpLine(indent + 1, "TrackID: " + std::to_string(getTrackID()));
    out += dumpLine(indent + 1, "lengthSizeOfTrafNum: " + std::to_string(getLengthSizeOfTrafNum()));
    out += dumpLine(indent + 1, "lengthSizeOfTrunNum: " + std::to_string(getLengthSizeOfTrunNum()));
    out += dumpLine(indent + 1, "lengthSizeOfSampleNum: " + std::to_string(getLengthSizeOfSampleNum()));
    uint32_t count = getNumberOfEntry();
    out += dumpLine(indent + 1, "NumberOfEntry: " + std::to_string(count));
    // The loop runs to listed, not to the declared count, so a huge count in a short box cannot
    // make the dump run on. The closing line gets both numbers.
    uint32_t listed = entriesInside(*this, 16, getTFRAEntrySize(), count);
    for (uint32_t i = 0; i < listed; ++i){
      TFRAEntry e = getTFRAEntry(i);
      out += dumpLine(indent + 1, "Entry[" + std::to_string(i) + "]:");
      out += dumpLine(indent + 2, "Time: " + std::to_string(e.time));
      out += dumpLine(indent + 2, "MoofOffset: " + std::to_string(e.moofOffset));
      out += dumpLine(indent + 2, "TrafNumber: " + std::to_string(e.trafNumber));
      out += dumpLine(indent + 2, "TrunNumber: " + std::to_string(e.trunNumber));
      out += dumpLine(indent + 2, "SampleNumber: " + std::to_string(e.sampleNumber));
    }
    return out + entriesPastEnd(indent + 1, count, listed);
  }

  MFRO::MFRO(){setType("mfro");}
  // The size is taken as given. Nothing here measures the enclosing mfra, so it has to be set once
  // that size is final.
  void MFRO::setSize(uint32_t newSize){setInt32(newSize, 4);}
  uint32_t MFRO::getSize(){return getInt32(4);}

  std::string MFRO::toPrettyString(uint32_t indent){
    return dumpHeader(*this, indent, "[mfro] Movie Fragment Random Access Offset (") +
           dumpLine(indent + 1, "Size: " + std::to_string(getSize()));
  }
}// namespace MP4
