// Segment run (asrt) and fragment run (afrt) tables of a bootstrap box.
#include "mp4_bootstrap.h"
#include <algorithm>
#include <sstream>

namespace MP4{
  namespace{
    const char *updateLine(uint32_t update){return update ? "Update" : "Replacement or new table";}

    /// Time scale units in seconds, six significant digits.
    std::string seconds(uint64_t value, uint32_t scale){
      // Divides as floating point: 1500 at scale 1000 gives "1.5", and a scale of 0 yields text
      // such as "inf" or "nan" rather than an integer division fault.
      std::ostringstream out;
      out << (double)value / scale;
      return out.str();
    }

    // First fragment 4, timestamp 8 and duration 4 make 16 bytes. A zero duration marks an entry
    // with one more byte, the discontinuity type.
    uint64_t runSize(uint32_t duration){return duration ? 16 : 17;}
  }// namespace

  ASRT::ASRT(){
    setType("asrt");
    setVersion(0);
    setUpdate(0);
  }

  void ASRT::setVersion(uint8_t newVersion){setInt8((char)newVersion, 0);}
  uint8_t ASRT::getVersion(){return getInt8(0);}
  void ASRT::setUpdate(uint32_t newUpdate){setInt24(newUpdate, 1);}
  uint32_t ASRT::getUpdate(){return getInt24(1);}
  uint8_t ASRT::getQualityEntryCount(){return BootstrapWalk(*this, 4).countByte();}
  void ASRT::setQualityEntry(const std::string &newEntry, uint32_t n){setListEntry(BootstrapWalk(*this, 4), n, newEntry);}
  char *ASRT::getQualityEntry(uint32_t n){return listEntry(BootstrapWalk(*this, 4), n);}

  // The quality entries starting at payload 4 vary in length, so the place of the run count is
  // found by walking past them. The offset may be used only when this returns true.
  bool ASRT::countAt(uint64_t &at){return pastList(BootstrapWalk(*this, 4), at);}

  uint32_t ASRT::getSegmentRunEntryCount(){
    uint64_t at;
    return countAt(at) ? getInt32(at) : 0;
  }

  void ASRT::setSegmentRun(uint32_t firstSegment, uint32_t fragmentsPerSegment, uint32_t n){
    uint64_t at;
    if (!countAt(at)){return;}
    uint32_t count = getInt32(at);
    // With the count at payload 5 and n = 2 the entry starts at 5 + 4 + 16 = 25, and the box must
    // reach 33.
    uint64_t entry = at + 4 + 8 * (uint64_t)n;
    // Growth comes before any write, so when it fails both the count and the entries stay
    // unchanged.
    if (!reachPayload(*this, entry + 8)){return;}
    // Writing past the last run raises the count to include it and any positions skipped;
    // rewriting an existing run leaves the count alone.
    if (count <= n){setInt32(n + 1, at);}
    setInt32(firstSegment, entry);
    setInt32(fragmentsPerSegment, entry + 4);
  }

  SegmentRunEntry ASRT::getSegmentRun(uint32_t n){
    uint64_t at;
    // The order of the tests matters: the offset is set only once countAt has succeeded.
    if (!countAt(at) || n >= getInt32(at)){return {0, 0};}
    // Read-only: a count beyond the bytes reads zeros and grows nothing.
    const Box &self = *this;
    uint64_t entry = at + 4 + 8 * (uint64_t)n;
    return {self.getInt32(entry), self.getInt32(entry + 4)};
  }

  std::string ASRT::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[asrt] Segment Run Table (");
    out += dumpLine(indent + 1, "Version " + std::to_string(getVersion()));
    out += dumpLine(indent + 1, updateLine(getUpdate()));
    out += listDump(BootstrapWalk(*this, 4), indent, "QualityEntryTable (");
    uint32_t count = getSegmentRunEntryCount();
    out += dumpLine(indent + 1, "SegmentRunEntryTable (" + std::to_string(count) + ")");
    uint64_t at;
    uint32_t listed = countAt(at) ? entriesInside(*this, at + 4, 8, count) : 0;
    for (uint32_t i = 0; i < listed; ++i){
      SegmentRunEntry e = getSegmentRun(i);
      out += dumpLine(indent + 2, std::to_string(i) + ": First=" + std::to_string(e.firstSegment) +
                                      ", FragmentsPerSegment=" + std::to_string(e.fragmentsPerSegment));
    }
    return out + entriesPastEnd(indent + 2, count, listed);
  }

  AFRT::AFRT(){
    setType("afrt");
    setVersion(0);
    setUpdate(0);
    // Timestamps and durations are in thousandths of a second until this is changed. Changing the
    // scale converts no stored run.
    setTimeScale(1000);
  }

  void AFRT::setVersion(uint8_t newVersion){setInt8((char)newVersion, 0);}
  uint8_t AFRT::getVersion(){return getInt8(0);}
  void AFRT::setUpdate(uint32_t newUpdate){setInt24(newUpdate, 1);}
  uint32_t AFRT::getUpdate(){return getInt24(1);}
  void AFRT::setTimeScale(uint32_t newScale){setInt32(newScale, 4);}
  uint32_t AFRT::getTimeScale(){return getInt32(4);}
  uint8_t AFRT::getQualityEntryCount(){return BootstrapWalk(*this, 8).countByte();}
  void AFRT::setQualityEntry(const std::string &newEntry, uint32_t n){setListEntry(BootstrapWalk(*this, 8), n, newEntry);}
  char *AFRT::getQualityEntry(uint32_t n){return listEntry(BootstrapWalk(*this, 8), n);}

  // As in asrt, but the list starts at 8, after the time scale at 4 to 7.
  bool AFRT::countAt(uint64_t &at){return pastList(BootstrapWalk(*this, 8), at);}

  uint32_t AFRT::getFragmentRunCount(){
    uint64_t at;
    return countAt(at) ? getInt32(at) : 0;
  }

  // Entries are 16 or 17 bytes, so each one before n has to be stepped over by its duration. From
  // 13, durations 4000 and 0 put entry 1 at 29 and entry 2 at 46. The loop ends where the box
  // does, and the rest is multiplied out, so a huge n costs no extra steps.
  uint64_t AFRT::entryAt(uint64_t first, uint32_t n) const{
    uint64_t pos = first, extent = payloadExtent();
    uint32_t j = 0;
    for (; j < n && pos + 16 <= extent; ++j){pos += runSize(Box::getInt32(pos + 12));}
    // Past the end every byte reads 0: each missing entry is a 17-byte one.
    return pos + 17 * (uint64_t)(n - j);
  }

  void AFRT::setFragmentRun(uint32_t n, FragmentRunEntry newRun){
    uint64_t at;
    if (!countAt(at)){return;}
    uint32_t count = getInt32(at);
    // For a run being appended this is the end of the counted entries, where the fillers begin.
    uint64_t entry = entryAt(at + 4, std::min(count, n));
    uint64_t size = runSize(newRun.duration);
    if (n < count){
      // An entry not whole in the box is all zeros, 17 bytes, once it is there.
      if (!reachPayload(*this, entry + (entry + 16 <= payloadExtent() ? 16 : 17))){return;}
      // Read only after the box reaches this far, so a freshly grown entry shows duration 0 and
      // counts as 17 bytes, matching what was reserved.
      uint64_t old = runSize(getInt32(entry + 12));
      uint64_t raw = payloadStart() - rawData() + entry;
      // Going from duration 0 to 4000 shrinks the entry from 17 to 16 bytes. The region is resized
      // so that the runs behind it move by one byte instead of being misread.
      if (old != size && !resizeRegion(raw, old, size)){return;}
    }else{
      uint64_t fillers = n - count;
      // One growth covers the fillers and the new run: with 1 run and n = 3 that is 2 * 16 bytes
      // plus the run's own size.
      if (!reachPayload(*this, entry + 16 * fillers + size)){return;}
      for (uint64_t i = 0; i < fillers; ++i, entry += 16){
        setInt32(0, entry);
        setInt64(0, entry + 4);
        // Fillers get duration 1, not 0. A zero duration would declare a 17-byte entry, and
        // entryAt would then step past the true start of the next one.
        setInt32(1, entry + 12);
      }
      setInt32(n + 1, at);
    }
    setInt32(newRun.firstFragment, entry);
    setInt64(newRun.firstTimestamp, entry + 4);
    setInt32(newRun.duration, entry + 12);
    // Only a run with zero duration has this byte; for others the discontinuity is dropped, as the
    // byte would lie outside the entry.
    if (!newRun.duration){setInt8((char)newRun.discontinuity, entry + 16);}
  }

  FragmentRunEntry AFRT::getFragmentRun(uint32_t n){
    uint64_t at;
    if (!countAt(at) || n >= getInt32(at)){return {0, 0, 0, 0};}
    const Box &self = *this;
    uint64_t entry = entryAt(at + 4, n);
    uint32_t duration = self.getInt32(entry + 12);
    // With a nonzero duration, byte 16 already belongs to whatever follows the entry, so the
    // discontinuity is given as 0.
    return {self.getInt32(entry), self.getInt64(entry + 4), duration, duration ? 0u : self.getInt8(entry + 16)};
  }

  std::string AFRT::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[afrt] Fragment Run Table (");
    out += dumpLine(indent + 1, "Version " + std::to_string(getVersion()));
    out += dumpLine(indent + 1, updateLine(getUpdate()));
    uint32_t scale = getTimeScale();
    out += dumpLine(indent + 1, "Timescale " + std::to_string(scale));
    out += listDump(BootstrapWalk(*this, 8), indent, "QualitySegmentUrlModifiers (");
    uint32_t count = getFragmentRunCount();
    out += dumpLine(indent + 1, "FragmentRunEntryTable (" + std::to_string(count) + ")");
    uint64_t at;
    uint32_t listed = 0;
    if (countAt(at)){
      // One walk: the entries have no fixed positions.
      const Box &self = *this;
      uint64_t pos = at + 4, extent = payloadExtent();
      for (; listed < count && pos + 16 <= extent; ++listed){
        uint32_t duration = self.getInt32(pos + 12);
        // The loop condition covers only the 16 fixed bytes. A zero-duration run with exactly 16
        // bytes left lacks its type byte and is counted as past the end.
        if (pos + runSize(duration) > extent){break;}
        std::string line = std::to_string(listed) + ": " + std::to_string(self.getInt32(pos)) + " is at " +
                           seconds(self.getInt64(pos + 4), scale) + "s, ";
        line += duration ? seconds(duration, scale) + "s per fragment."
                         : "discontinuity type " + std::to_string(self.getInt8(pos + 16));
        out += dumpLine(indent + 2, line);
        pos += runSize(duration);
      }
    }
    return out + entriesPastEnd(indent + 2, count, listed);
  }
}// namespace MP4
