// The sample table boxes: time to sample, composition offsets, sample to
// chunk, chunk offsets, sample sizes, sync samples and sample descriptions.
#include "mp4_generic.h"
#include <algorithm>
#include <cstring>

namespace MP4{
  // Builds, reads and dumps tables made of a version and flags word, a row count and fixed-width
  // rows. The count sits at payload 4 and rows start at 8, except in stsz, where a common sample
  // size at 4 pushes the count to 8 and the rows to 12. Row setters raise the count to cover the
  // index they write, and row getters check the index against the count before they read. Dumps
  // list the rows that the box's bytes really hold and report the rest separately. The sample
  // description table differs in that its entries are whole boxes of varying length, found by
  // stepping from one to the next.
  countedTable::countedTable(const char *type, char version, uint32_t flags){
    setType(type);
    setVersion(version);
    setFlags(flags);
    setInt32(0, 4);
  }

  // Changes the number alone: no row is added, removed or cleared.
  void countedTable::setEntryCount(uint32_t newEntryCount){setInt32(newEntryCount, 4);}
  uint32_t countedTable::getEntryCount(){return getInt32(4);}

  // Raises the count at countAt to index + 1, never lowering it, and clears the rows skipped on
  // the way; row index itself is the caller's to write. With first 8, width 8, count 2 and index 5
  // the count becomes 6, bytes 24 to 47 are cleared and the caller fills 48 to 55. Without the
  // clearing, bytes left behind an earlier, larger count would turn into rows.
  void countedTable::grow(uint32_t index, size_t first, size_t width, size_t countAt){
    uint32_t count = getInt32(countAt);
    if ((uint64_t)index + 1 <= count){return;}
    setInt32(index + 1, countAt);
    // Skipped entries past the box's bytes are zero already, or get zero when it grows.
    uint64_t from = first + (uint64_t)count * width, to = first + (uint64_t)index * width;
    // Asked for after the count is written, since that write can itself lengthen the box.
    uint64_t extent = payloadExtent();
    if (from < to && from < extent){memset(payloadStart() + from, 0, std::min(to, extent) - from);}
  }

  STTS::STTS(char v, uint32_t f) : countedTable("stts", v, f){}

  void STTS::setSTTSEntry(STTSEntry newSTTSEntry, uint32_t no){
    grow(no, 8, 8);
    setInt32(newSTTSEntry.sampleCount, 8 + 8 * (size_t)no);
    setInt32(newSTTSEntry.sampleDelta, 12 + 8 * (size_t)no);
  }

  STTSEntry STTS::getSTTSEntry(uint32_t no){
    // The count decides, not the bytes: a row behind it reads as zeros even if the box still holds
    // data there.
    if (no >= getEntryCount()){return {0, 0};}
    return {getInt32(8 + 8 * (size_t)no), getInt32(12 + 8 * (size_t)no)};
  }

  std::string STTS::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[stts] Sample Table Box (") + fullBox::toPrettyString(indent);
    uint32_t count = getEntryCount();
    out += dumpLine(indent + 1, "EntryCount: " + std::to_string(count));
    // Bounding the loop by the bytes present keeps a huge count in a tiny box from producing a
    // huge dump.
    uint32_t listed = entriesInside(*this, 8, 8, count);
    std::string list = "[";
    for (uint32_t i = 0; i < listed; ++i){
      STTSEntry e = getSTTSEntry(i);
      list += (i ? ", (" : "(") + std::to_string(e.sampleCount) + " x " + std::to_string(e.sampleDelta) + "ms)";
    }
    return out + dumpLine(indent + 2, list + "]") + entriesPastEnd(indent + 2, count, listed);
  }

  // The base constructor has already written 16 bytes: 8 of header, 4 of version and flags, 4 of
  // count. Cutting from 9 keeps the header and the version byte.
  CTTS::CTTS() : countedTable("ctts", 0, 0){
    // Only the version: 9 bytes until a field is written.
    resizeRegion(9, boxedSize() - 9, 0);
  }

  void CTTS::setCTTSEntry(CTTSEntry newCTTSEntry, uint32_t no){
    if ((uint64_t)no + 1 > getEntryCount()){setEntryCount(no + 1);}
    setInt32(newCTTSEntry.sampleOffset, 12 + 8 * (size_t)no);
    setInt32(newCTTSEntry.sampleCount, 8 + 8 * (size_t)no);
  }

  CTTSEntry CTTS::getCTTSEntry(uint32_t no){
    if (no >= getEntryCount()){return {0, 0};}
    return {getInt32(8 + 8 * (size_t)no), getInt32(12 + 8 * (size_t)no)};
  }

  std::string CTTS::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[ctts] Composition Time To Sample Box (") + fullBox::toPrettyString(indent);
    uint32_t count = getEntryCount();
    out += dumpLine(indent + 1, "EntryCount: " + std::to_string(count));
    uint32_t listed = entriesInside(*this, 8, 8, count);
    std::string list = "[";
    for (uint32_t i = 0; i < listed; ++i){
      CTTSEntry e = getCTTSEntry(i);
      // Offsets are stored unsigned but shown signed, whatever the version: 0xFFFFFC00 prints as
      // -1024.
      list += (i ? ", (" : "(") + std::to_string(e.sampleCount) + " x " + std::to_string((int32_t)e.sampleOffset) + ")";
    }
    return out + dumpLine(indent + 2, list + "]") + entriesPastEnd(indent + 2, count, listed);
  }

  STSC::STSC(char v, uint32_t f) : countedTable("stsc", v, f){}

  // A row holds from its firstChunk until the firstChunk of the next row. Rows starting at chunks
  // 1 and 5 with 10 and 4 samples give chunks 1 to 4 ten samples each, so the rows must be in
  // rising chunk order.
  void STSC::setSTSCEntry(ChunkRunRecord newSTSCEntry, uint32_t no){
    grow(no, 8, 12);
    setInt32(newSTSCEntry.firstChunk, 8 + 12 * (size_t)no);
    setInt32(newSTSCEntry.samplesPerChunk, 12 + 12 * (size_t)no);
    setInt32(newSTSCEntry.sampleDescriptionIndex, 16 + 12 * (size_t)no);
  }

  ChunkRunRecord STSC::getSTSCEntry(uint32_t no){
    if (no >= getEntryCount()){return ChunkRunRecord();}
    return ChunkRunRecord(getInt32(8 + 12 * (size_t)no), getInt32(12 + 12 * (size_t)no), getInt32(16 + 12 * (size_t)no));
  }

  std::string STSC::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[stsc] Sample To Chunk Box (") + fullBox::toPrettyString(indent);
    uint32_t count = getEntryCount();
    out += dumpLine(indent + 1, "EntryCount: " + std::to_string(count));
    uint32_t listed = entriesInside(*this, 8, 12, count);
    for (uint32_t i = 0; i < listed; ++i){
      ChunkRunRecord r = getSTSCEntry(i);
      out += dumpLine(indent + 1, "Entry[" + std::to_string(i) + "]: Chunks " + std::to_string(r.firstChunk) +
                                      " onward contain " + std::to_string(r.samplesPerChunk) + " samples, description " +
                                      std::to_string(r.sampleDescriptionIndex));
    }
    return out + entriesPastEnd(indent + 1, count, listed);
  }

  STCO::STCO(char v, uint32_t f) : countedTable("stco", v, f){}

  void STCO::setChunkOffset(uint32_t newChunkOffset, uint32_t no){
    setInt32(newChunkOffset, 8 + 4 * (size_t)no);
    // Growing after the write is harmless because only rows before no are cleared. With count 1
    // and no 3, bytes 12 to 19 become zero and the offset just written at 20 stays.
    grow(no, 8, 4);
  }

  uint32_t STCO::getChunkOffset(uint32_t no){return no < getEntryCount() ? getInt32(8 + 4 * (size_t)no) : 0;}

  namespace{
    /// "Offsets: " and the listed offsets of a chunk offset box.
    template <class T> std::string offsetDump(T &box, uint32_t indent, const char *label, size_t width){
      // The qualified call picks the base's dump of version and flags. An unqualified one would
      // find the box's own toPrettyString, which calls this function again without end.
      std::string out = dumpHeader(box, indent, label) + box.fullBox::toPrettyString(indent);
      uint32_t count = box.getEntryCount();
      out += dumpLine(indent + 1, "EntryCount: " + std::to_string(count));
      uint32_t listed = entriesInside(box, 8, width, count);
      std::string list = "Offsets: ";
      for (uint32_t i = 0; i < listed; ++i){list += (i ? ", " : "") + std::to_string(box.getChunkOffset(i));}
      return out + dumpLine(indent + 1, list) + entriesPastEnd(indent + 1, count, listed);
    }
  }// namespace

  std::string STCO::toPrettyString(uint32_t indent){return offsetDump(*this, indent, "[stco] Chunk Offset Box (", 4);}

  CO64::CO64(char v, uint32_t f) : countedTable("co64", v, f){}

  void CO64::setChunkOffset(uint64_t newChunkOffset, uint32_t no){
    setInt64(newChunkOffset, 8 + 8 * (size_t)no);
    grow(no, 8, 8);
  }

  uint64_t CO64::getChunkOffset(uint32_t no){return no < getEntryCount() ? getInt64(8 + 8 * (size_t)no) : 0;}

  std::string CO64::toPrettyString(uint32_t indent){
    return offsetDump(*this, indent, "[co64] 64-bits Chunk Offset Box (", 8);
  }

  namespace{
    /// How many sizes a dump lists beyond the table of a fixed-size box: they
    /// are all equal, and the text stays a small multiple of the box's bytes.
    const uint32_t FIXED_SIZES_LISTED = 100;
  }// namespace

  // The zero the base constructor writes at 4 is the common sample size here, so the count needs
  // its own zero at 8. For the same reason the inherited getEntryCount reads the sample size on
  // this box; use getSampleCount.
  STSZ::STSZ(char v, uint32_t f) : countedTable("stsz", v, f){setInt32(0, 8);}

  void STSZ::setSampleSize(uint32_t newSampleSize){setInt32(newSampleSize, 4);}
  uint32_t STSZ::getSampleSize() const{return getInt32(4);}
  void STSZ::setSampleCount(uint32_t newSampleCount){setInt32(newSampleCount, 8);}
  uint32_t STSZ::getSampleCount() const{return getInt32(8);}

  // The last argument points grow at the count at payload 8; with the count at 4 it would
  // overwrite the common sample size.
  void STSZ::setEntrySize(uint32_t newEntrySize, uint32_t no){
    grow(no, 12, 4, 8);
    setInt32(newEntrySize, 12 + 4 * (size_t)no);
  }

  // A row that reads as zero falls back to the common size, so a box without a table still
  // answers. With size 512 and count 1000, indexes 0 to 999 give 512 and index 1000 gives 0.
  uint32_t STSZ::getEntrySize(uint32_t no) const{
    if (no >= getSampleCount()){return 0;}
    uint32_t size = getInt32(12 + 4 * (size_t)no);
    return size ? size : getSampleSize();
  }

  std::string STSZ::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[stsz] Sample Size Box (") + fullBox::toPrettyString(indent);
    uint32_t count = getSampleCount(), fixed = getSampleSize();
    out += dumpLine(indent + 1, "Global Sample Size: " + std::to_string(fixed));
    out += dumpLine(indent + 1, "Sample Count: " + std::to_string(count));
    uint32_t listed = entriesInside(*this, 12, 4, count);
    // A fixed size answers for every sample the table lacks, so nothing runs
    // past the end; of a count up to 2^32 - 1 only the first sizes are listed.
    if (fixed){listed = std::max(listed, std::min(count, FIXED_SIZES_LISTED));}
    std::string list = "Sample sizes: ";
    for (uint32_t i = 0; i < listed; ++i){list += (i ? ", " : "") + std::to_string(getEntrySize(i));}
    out += dumpLine(indent + 1, list);
    if (!fixed){return out + entriesPastEnd(indent + 1, count, listed);}
    // With a common size of 512, a count of 1000 and no table, 100 sizes are listed and the
    // closing line speaks of 900 more.
    if (listed == count){return out;}
    return out + dumpLine(indent + 1, "(" + std::to_string(count - listed) + " more entries of size " +
                                          std::to_string(fixed) + ")");
  }

  STSS::STSS(char v, uint32_t f) : countedTable("stss", v, f){}

  // index counts rows from 0, while the sample numbers stored in them count from 1; no conversion
  // is done here.
  void STSS::setSampleNumber(uint32_t newVal, uint32_t index){
    if (index >= getEntryCount()){setEntryCount(index + 1);}
    setInt32(newVal, 8 + 4 * (size_t)index);
  }

  uint32_t STSS::getSampleNumber(uint32_t index){return index < getEntryCount() ? getInt32(8 + 4 * (size_t)index) : 0;}

  std::string STSS::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[stss] Sync Sample Box (") + fullBox::toPrettyString(indent);
    uint32_t count = getEntryCount();
    out += dumpLine(indent + 1, "EntryCount: " + std::to_string(count));
    uint32_t listed = entriesInside(*this, 8, 4, count);
    std::string list = "Keyframe sample indexes: ";
    for (uint32_t i = 0; i < listed; ++i){list += (i ? ", " : "") + std::to_string(getSampleNumber(i));}
    return out + dumpLine(indent + 1, list) + entriesPastEnd(indent + 1, count, listed);
  }

  STSD::STSD(char v, uint32_t f) : countedTable("stsd", v, f){}

  Box &STSD::getEntry(uint32_t no){
    if (no > getEntryCount()){
      thread_local Box view(errorBox());
      return view = errorBox();
    }
    // Entries differ in length, so the position of entry no is found by stepping over those before
    // it, starting at payload 8.
    return getBox(stepOver(*this, 8, no));
  }

  void STSD::setEntry(Box &newContent, uint32_t no){
    uint32_t count = getEntryCount();
    // When the box could not be placed the count stays as it was, so it never claims an entry that
    // was not stored. With one entry present, storing at 0 keeps the count at 1 and storing at 1
    // makes it 2.
    if (!putBoxAt(*this, 8, count, newContent, no, false)){return;}
    if ((uint64_t)count < (uint64_t)no + 1){setEntryCount(no + 1);}
  }

  std::string STSD::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[stsd] Sample Description Box (") + fullBox::toPrettyString(indent);
    uint32_t count = getEntryCount();
    // The figure printed as EntrySize is the number of entries, not a size in bytes.
    out += dumpLine(indent + 1, "EntrySize: " + std::to_string(count));
    return out + boxDumps(*this, 8, count, indent + 1);
  }
}// namespace MP4
