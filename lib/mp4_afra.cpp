// The fragment random access box (afra): entries of a time and an offset,
// then optionally global entries, in widths that two flag bits choose.
#include "mp4_bootstrap.h"
#include "defines.h"
#include <vector>

namespace MP4{
  namespace{
    // Masks for the byte at payload index 4. The first two set field widths, so changing one moves
    // the data behind it; the third only says whether global entries are to be read.
    const uint8_t LONG_IDS = 0x80, LONG_OFFSETS = 0x40, GLOBAL_ENTRIES = 0x20;
    // The fixed fields take 1 version byte, 3 flag bytes, the byte of bits, 4 bytes of time scale
    // and 4 of entry count: 1 + 3 + 1 + 4 + 4 = 13.
    const uint64_t ENTRIES_AT = 13;
  }// namespace

  AFRA::AFRA(){
    setType("afra");
    // Writing the count at index 9 grows the payload to 13 zero bytes, so the version, the width
    // bits and the time scale start at 0 as well.
    setInt32(0, 9);
    setFlags(0);
  }

  void AFRA::setVersion(uint8_t newVersion){setInt8((char)newVersion, 0);}
  uint8_t AFRA::getVersion(){return getInt8(0);}
  void AFRA::setFlags(uint32_t newFlags){setInt24(newFlags, 1);}
  uint32_t AFRA::getFlags(){return getInt24(1);}
  bool AFRA::getLongIDs(){return getInt8(4) & LONG_IDS;}
  bool AFRA::getLongOffsets(){return getInt8(4) & LONG_OFFSETS;}
  bool AFRA::getGlobalEntries(){return getInt8(4) & GLOBAL_ENTRIES;}
  void AFRA::setLongIDs(bool newLongIDs){setBit(LONG_IDS, newLongIDs);}
  void AFRA::setLongOffsets(bool newLongOffsets){setBit(LONG_OFFSETS, newLongOffsets);}
  void AFRA::setGlobalEntries(bool newGlobalEntries){setBit(GLOBAL_ENTRIES, newGlobalEntries);}
  void AFRA::setTimeScale(uint32_t newScale){setInt32(newScale, 5);}
  uint32_t AFRA::getTimeScale(){return getInt32(5);}
  uint32_t AFRA::getEntryCount(){return getInt32(9);}

  // Gives the byte sizes of an entry, a global entry, an id and an offset, in that order. An entry
  // is a time and one offset; a global entry is a time, two ids and two offsets. With neither bit
  // set that is 12, 20, 2 and 4; with both it is 16, 32, 4 and 8.
  AFRA::Widths AFRA::widthsOf(uint8_t bits){
    uint64_t id = (bits & LONG_IDS) ? 4 : 2, offset = (bits & LONG_OFFSETS) ? 8 : 4;
    return {8 + offset, 8 + 2 * id + 2 * offset, id, offset};
  }

  AFRA::Widths AFRA::widths(){return widthsOf(getInt8(4));}

  // Positions come from counts: 64-bit, and read without growing the box.
  uint64_t AFRA::globalCountAt(){return ENTRIES_AT + widths().entry * getEntryCount();}
  // Reads the count whatever the global bit says. The const reference selects the getter that
  // cannot extend the box: an entry count of 0xFFFFFFFF puts this position beyond 51 billion,
  // which must read as 0 rather than ask for that much memory.
  uint32_t AFRA::storedGlobalCount(){
    const Box &self = *this;
    return self.getInt32(globalCountAt());
  }

  uint32_t AFRA::getGlobalEntryCount(){return getGlobalEntries() ? storedGlobalCount() : 0;}

  namespace{
    // Keeps only the low bytes that fit the width: an offset of 0x100000005 stored in 4 bytes
    // becomes 5.
    void putWide(Box &box, uint64_t value, uint64_t width, uint64_t at){
      if (width == 8){
        box.setInt64(value, at);
      }else if (width == 4){
        box.setInt32((uint32_t)value, at);
      }else{
        box.setInt16((short)value, at);
      }
    }

    uint64_t getWide(const Box &box, uint64_t width, uint64_t at){
      if (width == 8){return box.getInt64(at);}
      if (width == 4){return box.getInt32(at);}
      // Without the cast a short with its top bit set would be sign-extended: an id of 40000 has
      // to come back as 40000, not as a huge 64-bit number.
      return (uint16_t)box.getInt16(at);
    }
  }// namespace

  void AFRA::writeEntry(uint64_t at, const Widths &w, AfraEntry e){
    setInt64(e.time, at);
    putWide(*this, e.offset, w.offset, at + 8);
  }

  AfraEntry AFRA::readEntry(uint64_t at, const Widths &w) const{return {getInt64(at), getWide(*this, w.offset, at + 8)};}

  // With both widths short the five fields start at 0, 8, 10, 12 and 16 from the start of the
  // record, 20 bytes in all. readGlobal must use the same order.
  void AFRA::writeGlobal(uint64_t at, const Widths &w, const GlobalAfraEntry &e){
    setInt64(e.time, at);
    putWide(*this, e.segment, w.id, at + 8);
    putWide(*this, e.fragment, w.id, at + 8 + w.id);
    putWide(*this, e.afraOffset, w.offset, at + 8 + 2 * w.id);
    putWide(*this, e.offsetFromAfra, w.offset, at + 8 + 2 * w.id + w.offset);
  }

  GlobalAfraEntry AFRA::readGlobal(uint64_t at, const Widths &w) const{
    return {getInt64(at), (uint32_t)getWide(*this, w.id, at + 8), (uint32_t)getWide(*this, w.id, at + 8 + w.id),
            getWide(*this, w.offset, at + 8 + 2 * w.id), getWide(*this, w.offset, at + 8 + 2 * w.id + w.offset)};
  }

  // Overwrites entry n, or extends the list up to n with zero entries in between. The count is
  // raised only once the room exists, so a box that cannot grow keeps its old count.
  void AFRA::setEntry(uint64_t time, uint64_t offset, uint32_t n){
    Widths w = widths();
    uint32_t count = getEntryCount();
    uint64_t at = ENTRIES_AT + w.entry * n;
    if (n >= count){
      // New entries go before whatever follows the entries (the global part).
      uint64_t end = ENTRIES_AT + w.entry * count;
      // When bytes follow the entries they have to move back rather than be overwritten. With one
      // 12-byte entry and n = 3, the list ends at 25 and 36 zero bytes go in there; entry 3 then
      // starts at 49 and ends at 61, where the moved bytes begin.
      bool grown = end >= payloadExtent() ? reachPayload(*this, at + w.entry)
                                          : insertZeros(*this, end, w.entry * ((uint64_t)n + 1 - count));
      if (!grown){return;}
      setInt32(n + 1, 9);
    }else if (!reachPayload(*this, at + w.entry)){
      return;
    }
    writeEntry(at, w, {time, offset});
  }

  // An index past the count gives zeros. An entry that is counted but lies beyond the box's bytes
  // also reads as zeros, because readEntry is const and does not grow the box.
  AfraEntry AFRA::getEntry(uint32_t n){
    if (n >= getEntryCount()){return {0, 0};}
    Widths w = widths();
    return readEntry(ENTRIES_AT + w.entry * n, w);
  }

  // With two 12-byte entries the count sits at 37, so global entry 1 starts at 37 + 4 + 20 = 61.
  // The global bit is left alone: getGlobalEntry gives zeros until setGlobalEntries(true) is
  // called.
  void AFRA::setGlobalEntry(uint32_t n, GlobalAfraEntry entry){
    Widths w = widths();
    uint64_t countAt = globalCountAt();
    uint64_t at = countAt + 4 + w.global * n;
    if (!reachPayload(*this, at + w.global)){return;}
    // Runs after the growth, so a count field that was just created reads as 0 and is raised to n
    // + 1. A larger count is kept.
    if (getInt32(countAt) <= n){setInt32(n + 1, countAt);}
    writeGlobal(at, w, entry);
  }

  GlobalAfraEntry AFRA::getGlobalEntry(uint32_t n){
    if (n >= getGlobalEntryCount()){return {0, 0, 0, 0, 0};}
    Widths w = widths();
    return readGlobal(globalCountAt() + 4 + w.global * n, w);
  }

  void AFRA::setBit(uint8_t mask, bool on){
    uint8_t bits = getInt8(4);
    uint8_t changed = on ? bits | mask : bits & ~mask;
    if (changed == bits){return;}
    // A width bit cannot be flipped by itself, since the stored records would then be read with
    // the wrong field sizes.
    if (mask & (LONG_IDS | LONG_OFFSETS)){
      rewriteFor(changed);
    }else{
      setInt8((char)changed, 4);
    }
  }

  // Converts the stored records to the widths newBits asks for: all are read with the old widths,
  // the region is resized, then they are written back. Turning on long offsets with two entries
  // and one global entry takes the region from 24 + 4 + 20 = 48 bytes to 32 + 4 + 28 = 64.
  void AFRA::rewriteFor(uint8_t newBits){
    Widths was = widths(), will = widthsOf(newBits);
    uint32_t count = getEntryCount();
    uint64_t extent = payloadExtent();
    uint64_t entriesEnd = ENTRIES_AT + was.entry * count;
    // A global part is there when its count is, whatever the bit says.
    bool global = entriesEnd + 4 <= extent;
    uint32_t globals = global ? getInt32(entriesEnd) : 0;
    uint64_t end = global ? entriesEnd + 4 + was.global * globals : entriesEnd;
    // This also bounds the vectors below, as both counts come from the box and could name far more
    // records than it holds.
    if (end > extent){
      WARN_MSG("Fragment random access entries run past the end of the box: their widths stay as they are");
      return;
    }
    // Old and new records share the same bytes, so everything must be read out before the first
    // one is written.
    std::vector<AfraEntry> entries;
    std::vector<GlobalAfraEntry> globalEntries;
    for (uint32_t i = 0; i < count; ++i){entries.push_back(readEntry(ENTRIES_AT + was.entry * i, was));}
    for (uint32_t i = 0; i < globals; ++i){globalEntries.push_back(readGlobal(entriesEnd + 4 + was.global * i, was));}
    uint64_t newLength = will.entry * count + (global ? 4 + will.global * globals : 0);
    uint64_t raw = payloadStart() - rawData() + ENTRIES_AT;
    // The bits change only after the resize has succeeded; on failure the old bits still match the
    // old records.
    if (newLength > 0xFFFFFFFFull || !resizeRegion(raw, end - ENTRIES_AT, newLength)){return;}
    setInt8((char)newBits, 4);
    for (uint32_t i = 0; i < count; ++i){writeEntry(ENTRIES_AT + will.entry * i, will, entries[i]);}
    if (!global){return;}
    uint64_t countAt = ENTRIES_AT + will.entry * count;
    setInt32(globals, countAt);
    for (uint32_t i = 0; i < globals; ++i){writeGlobal(countAt + 4 + will.global * i, will, globalEntries[i]);}
  }

  std::string AFRA::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[afra] Fragment Random Access (");
    out += dumpLine(indent + 1, "Version " + std::to_string(getVersion()));
    out += dumpLine(indent + 1, "Flags " + std::to_string(getFlags()));
    out += dumpLine(indent + 1, std::string("Long IDs ") + (getLongIDs() ? "1" : "0"));
    out += dumpLine(indent + 1, std::string("Long Offsets ") + (getLongOffsets() ? "1" : "0"));
    out += dumpLine(indent + 1, std::string("Global Entries ") + (getGlobalEntries() ? "1" : "0"));
    out += dumpLine(indent + 1, "TimeScale " + std::to_string(getTimeScale()));
    Widths w = widths();
    uint32_t count = getEntryCount();
    out += dumpLine(indent + 1, "Entries (" + std::to_string(count) + ") ");
    // The heading shows the stored count, while the loop stops at the number entriesInside allows,
    // so a large count in a short box does not produce a flood of zero lines.
    uint32_t listed = entriesInside(*this, ENTRIES_AT, w.entry, count);
    for (uint32_t i = 0; i < listed; ++i){
      AfraEntry e = readEntry(ENTRIES_AT + w.entry * i, w);
      out += dumpLine(indent + 1, std::to_string(i) + ": Time " + std::to_string(e.time) + ", Offset " + std::to_string(e.offset));
    }
    out += entriesPastEnd(indent + 1, count, listed);
    if (!getGlobalEntries()){return out;}
    uint32_t globals = storedGlobalCount();
    uint64_t first = globalCountAt() + 4;
    out += dumpLine(indent + 1, "Global Entries (" + std::to_string(globals) + ") ");
    listed = entriesInside(*this, first, w.global, globals);
    for (uint32_t i = 0; i < listed; ++i){
      GlobalAfraEntry g = readGlobal(first + w.global * i, w);
      out += dumpLine(indent + 1, std::to_string(i) + ": T " + std::to_string(g.time) + ", S" + std::to_string(g.segment) +
                                      "F" + std::to_string(g.fragment) + ", " + std::to_string(g.afraOffset) + "/" +
                                      std::to_string(g.offsetFromAfra));
    }
    return out + entriesPastEnd(indent + 1, globals, listed);
  }
}// namespace MP4
