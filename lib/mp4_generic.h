/// \file mp4_generic.h
/// Full boxes, containers, and the file, movie, track, media information and
/// sample table boxes of the ISO base media file format (ISO/IEC 14496-12).
/// Every class is a typed view over the bytes of an MP4::Box: it adds no
/// member data, so any box can be handled as any of these classes.
#pragma once
#include "lib/mp4.h"
#include <cstdint>
#include <deque>
#include <string>

namespace QVSC{class Meta;}

namespace MP4{
  /// One pass over the boxes laid end to end in a payload from a start index.
  /// A box is taken whole when its size covers its header (16 bytes for a
  /// 64-bit size) and fits in what is left; any other box whose header fits
  /// is the last one, and the walk ends after it.
  class ChildWalk{
  public:
    ChildWalk(const Box &parent, uint64_t start);
    /// The payload index of the next box; false at the end.
    bool next(uint64_t &at);
    /// Whether the walk ended at a box that does not fit (its size in size).
    bool broken(uint64_t &size) const{size = badSize; return bad;}

  private:
    const Box &box;
    uint64_t extent, pos, badSize;
    bool bad;
  };

  /// Steps from payload index pos over n boxes by their declared lengths,
  /// staying at a length of 0 and going to the end of the payload for one
  /// that runs past it.
  uint64_t stepOver(const Box &box, uint64_t pos, uint64_t n);

  /// One dump line: indent spaces, the text, a newline.
  std::string dumpLine(uint32_t indent, const std::string &text);
  /// The header line: the label (up to its "(") and the boxed size.
  std::string dumpHeader(const Box &box, uint32_t indent, const char *label);

  /// How many of count fixed-size entries from payload first lie wholly
  /// inside the box: a dump lists only those.
  uint32_t entriesInside(const Box &box, uint64_t first, uint64_t width, uint32_t count);
  /// The line that stands for the counted entries a dump could not list
  /// ("" when it listed them all).
  std::string entriesPastEnd(uint32_t indent, uint32_t count, uint32_t listed);

  /// Inserts len zero bytes at payload index at (growing the box when at is
  /// at or past its end); false, with the box unchanged, when it cannot.
  bool insertZeros(Box &box, uint64_t at, uint64_t len);
  /// Inserts n 8-byte placeholders at payload index at: zero bytes, or the
  /// error box; false, with the box unchanged, when the box cannot take them.
  bool insertPlaceholders(Box &box, uint64_t at, uint64_t n, bool errorBoxes);
  /// Exactly size bytes at payload index: zero-padded, cut after size.
  void setFixedBytes(Box &box, const std::string &bytes, size_t index, size_t size);
  /// size bytes from payload index, read one at a time (the growing reads).
  std::string getFixedBytes(Box &box, size_t index, size_t size);
  /// The bytes of [index, index + size) that the box holds.
  std::string bytesPresent(const Box &box, uint64_t index, uint64_t size);

  /// Makes child n of the boxes from payload start (count of them stored)
  /// the given box, after 8-byte placeholders (zero bytes, or the error box)
  /// for every missing one; false when the box cannot take them.
  bool putBoxAt(Box &box, uint64_t start, uint32_t count, Box &child, uint32_t n, bool errorPlaceholders);
  /// The dumps of the first count whole boxes from payload start, then the
  /// line for those that are not there.
  std::string boxDumps(Box &box, uint64_t start, uint32_t count, uint32_t indent);

  /// Version byte and 24-bit flags at payload 0-3.
  class fullBox : public Box{
  public:
    /// The version byte 0 only: a 9-byte box until the flags are written.
    fullBox();
    void setVersion(char newVersion);
    uint8_t getVersion() const;
    void setFlags(uint32_t newFlags);
    uint32_t getFlags() const;
    /// The "Version: " and "Flags: " lines at indent + 1 (no header line).
    std::string toPrettyString(uint32_t indent = 0);
  };

  /// Children laid end to end from payload 0. A child is taken when its size
  /// covers its header and fits in what is left of the container; any other
  /// child is the last one (with a warning where children are counted).
  class parentBox : public Box{
  public:
    parentBox();
    uint32_t countChildren();
    /// Child n as this thread's shared child view (see Box::getBox); past the
    /// count, unless forced, a view of the error box. Child count itself is
    /// the end of the children, where an owned box gets an "erro" child.
    Box &childAt(uint32_t index, bool force = false);
    /// Replaces child n, or appends it after 8-byte zero placeholders for
    /// every missing child before it.
    void putChild(Box &newChild, uint32_t index);
    Box firstChildOfType(const char *boxName);
    std::deque<Box> childrenOfType(const char *boxName);
    std::string toPrettyString(uint32_t indent = 0);
  };

  /// A full box whose children follow the 4 version-and-flags bytes ("meta").
  class parentFullBox : public fullBox{
  public:
    uint32_t countChildren();
    Box &childAt(uint32_t index);
    void putChild(Box &newChild, uint32_t index);
    std::string toPrettyString(uint32_t indent, std::string label);
  };

  // The plain containers, each only its type code.
  class MOOV : public parentBox{public: MOOV();};
  class MVEX : public parentBox{public: MVEX();};
  class TRAK : public parentBox{public: TRAK();};
  class EDTS : public parentBox{public: EDTS();};
  class UDTA : public parentBox{public: UDTA();};
  class TREF : public parentBox{public: TREF();};
  class MDIA : public parentBox{public: MDIA();};
  class MINF : public parentBox{public: MINF();};
  class DINF : public parentBox{public: DINF();};
  class STBL : public parentBox{public: STBL();};
  class GMHD : public parentBox{public: GMHD();};
  class WAVE : public parentBox{public: WAVE();};
  class MFRA : public parentBox{public: MFRA();};

  class FTYP : public Box{
  public:
    FTYP(bool fillDefaults = true);
    void setMajorBrand(const char *newMajorBrand);
    std::string getMajorBrand();
    void setMinorVersion(const char *newMinorVersion);
    /// Upper-case hexadecimal of the 4 bytes; empty when they are all zero.
    std::string getMinorVersion();
    std::string getMinorVersionRaw();
    size_t getCompatibleBrandCount();
    void setCompatibleBrand(const char *newCompatibleBrand, size_t index);
    std::string getCompatibleBrand(size_t index);
    std::string toPrettyString(uint32_t indent = 0);

  protected:
    std::string dump(uint32_t indent, const char *label, bool hexMinor);

  private:
    void setFourCC(const char *code, size_t index);
    std::string fourCC(size_t index);
  };

  class STYP : public FTYP{
  public:
    STYP(bool fillDefaults = true);
    std::string toPrettyString(uint32_t indent = 0);
  };

  /// The fields shared by the movie and track headers, at their version's
  /// offsets: the 64-bit layout whenever the version is not 0.
  class timedHeader : public fullBox{
  public:
    void setCreationTime(uint64_t newCreationTime);
    uint64_t getCreationTime();
    void setModificationTime(uint64_t newModificationTime);
    uint64_t getModificationTime();

  protected:
    bool wide() const{return getVersion() != 0;}
    /// A 32- or 64-bit time field by version.
    void setTime(uint64_t value, size_t narrow, size_t wideAt);
    uint64_t getTime(size_t narrow, size_t wideAt);
    /// The offset of a field by version.
    size_t at(size_t narrow, size_t wideAt) const{return wide() ? wideAt : narrow;}
  };

  class MVHD : public timedHeader{
  public:
    MVHD(uint64_t duration = 0);
    void setTimeScale(uint32_t newTimeScale);
    uint32_t getTimeScale();
    void setDuration(uint64_t newDuration);
    uint64_t getDuration();
    void setRate(uint32_t newRate);
    uint32_t getRate();
    void setVolume(uint16_t newVolume);
    uint16_t getVolume();
    size_t getMatrixCount();
    /// Entries 2, 5 and 8 are 2.30 fixed point, the others 16.16; indexes
    /// above 8 read 0 and write nothing.
    void setMatrix(size_t index, double newMatrix);
    double getMatrix(size_t index);
    uint16_t getRotation();
    void setNextTrackID(uint32_t newNextTrackID);
    uint32_t getNextTrackID();
    std::string toPrettyString(uint32_t indent = 0);
  };

  class MEHD : public fullBox{
  public:
    MEHD();
    void setFragmentDuration(uint64_t duration);
    uint64_t getFragmentDuration();
    std::string toPrettyString(uint32_t indent = 0);
  };

  class TREX : public fullBox{
  public:
    TREX(uint32_t trackId = 0);
    void setTrackID(uint32_t newTrackID);
    uint32_t getTrackID();
    void setDefaultSampleDescriptionIndex(uint32_t newIndex);
    uint32_t getDefaultSampleDescriptionIndex();
    void setDefaultSampleDuration(uint32_t newDuration);
    uint32_t getDefaultSampleDuration();
    void setDefaultSampleSize(uint32_t newSize);
    uint32_t getDefaultSampleSize();
    void setDefaultSampleFlags(uint32_t newFlags);
    uint32_t getDefaultSampleFlags();
    std::string toPrettyString(uint32_t indent = 0);
  };

  class TKHD : public timedHeader{
  public:
    TKHD(uint32_t trackId = 0, uint64_t duration = 0, uint32_t width = 0, uint32_t height = 0);
    /// Track ID track + 1; not live: the track's time span in ms (0 when its
    /// last time lies below its first); video: its picture size.
    TKHD(const QVSC::Meta &meta, size_t track);
    void setTrackID(uint32_t newTrackID);
    uint32_t getTrackID();
    void setDuration(uint64_t newDuration);
    uint64_t getDuration();
    void setLayer(uint16_t newLayer);
    uint16_t getLayer();
    void setAlternateGroup(uint16_t newAlternateGroup);
    uint16_t getAlternateGroup();
    void setVolume(uint16_t newVolume);
    uint16_t getVolume();
    size_t getMatrixCount();
    /// Whole numbers in the fixed points of MVHD::setMatrix; indexes above 8
    /// read 0 and write nothing.
    void setMatrix(int32_t newMatrix, size_t index);
    int32_t getMatrix(size_t index);
    uint16_t getRotation();
    void setWidth(double newWidth);
    double getWidth();
    void setHeight(double newHeight);
    double getHeight();
    std::string toPrettyString(uint32_t indent = 0);

  private:
    void layOut();
  };

  class ELST : public fullBox{
  public:
    ELST();
    void setCount(uint32_t newVal);
    uint32_t getCount();
    void setSegmentDuration(uint32_t cnt, uint64_t newVal);
    uint64_t getSegmentDuration(uint32_t cnt);
    void setMediaTime(uint32_t cnt, uint64_t newVal);
    uint64_t getMediaTime(uint32_t cnt);
    void setMediaRateInteger(uint32_t cnt, uint16_t newVal);
    uint16_t getMediaRateInteger(uint32_t cnt);
    void setMediaRateFraction(uint32_t cnt, uint16_t newVal);
    uint16_t getMediaRateFraction(uint32_t cnt);
    std::string toPrettyString(uint32_t indent = 0);

  private:
    /// Payload offset of entry cnt and the width of its two time fields.
    uint64_t entry(uint32_t cnt, size_t &width) const;
  };

  class META : public parentFullBox{
  public:
    META();
    std::string toPrettyString(uint32_t indent = 0);
  };

  class MDHD : public timedHeader{
  public:
    MDHD(uint64_t duration = 0, const std::string &language = "");
    void setTimeScale(uint32_t newTimeScale);
    uint32_t getTimeScale();
    void setDuration(uint64_t newDuration);
    uint64_t getDuration();
    /// Three letters packed in 5 bits each; any other length packs "und".
    void setLanguage(const std::string &newLanguage);
    void setLanguage(uint16_t newLanguage);
    uint16_t getLanguageInt();
    std::string getLanguage();
    std::string toPrettyString(uint32_t indent = 0);
  };

  /// The payload starts with 4 version-and-flags bytes that are never read.
  class HDLR : public Box{
  public:
    /// "video", "audio" and "meta" give the handler types "vide", "soun" and
    /// "sbtl"; any other type leaves four zero bytes.
    HDLR(const std::string &type = "", const std::string &name = "");
    void setHandlerType(const char *newHandlerType);
    std::string getHandlerType();
    void setName(const std::string &newName);
    /// Without a leading length byte that matches the name's length.
    std::string getName();
    std::string toPrettyString(uint32_t indent = 0);
  };

  class VMHD : public fullBox{
  public:
    VMHD(uint32_t version = 0, uint32_t flags = 1);
    void setGraphicsMode(uint16_t newGraphicsMode);
    uint16_t getGraphicsMode();
    size_t getOpColorCount();
    void setOpColor(uint16_t newOpColor, size_t index);
    uint16_t getOpColor(size_t index);
    std::string toPrettyString(uint32_t indent = 0);
  };

  class SMHD : public fullBox{
  public:
    SMHD();
    void setBalance(int16_t newBalance);
    int16_t getBalance();
    std::string toPrettyString(uint32_t indent = 0);
  };

  class STHD : public fullBox{
  public:
    STHD();
  };

  class HMHD : public fullBox{
  public:
    HMHD();
    void setMaxPDUSize(uint16_t newSize);
    uint16_t getMaxPDUSize();
    void setAvgPDUSize(uint16_t newSize);
    uint16_t getAvgPDUSize();
    void setMaxBitRate(uint32_t newRate);
    uint32_t getMaxBitRate();
    void setAvgBitRate(uint32_t newRate);
    uint32_t getAvgBitRate();
    std::string toPrettyString(uint32_t indent = 0);
  };

  class NMHD : public fullBox{
  public:
    NMHD();
    std::string toPrettyString(uint32_t indent = 0);
  };

  class DREF : public fullBox{
  public:
    /// One self-contained "url " entry.
    DREF();
    uint32_t getEntryCount();
    void setDataEntry(Box &newDataEntry, size_t index);
    /// Entry index as the shared child view; past the count an empty box.
    Box &getDataEntry(size_t index);
    std::string toPrettyString(uint32_t indent = 0);
  };

  class URL : public fullBox{
  public:
    URL();
    void setLocation(const std::string &newLocation);
    std::string getLocation();
    std::string toPrettyString(uint32_t indent = 0);
  };

  class URN : public fullBox{
  public:
    URN();
    void setName(const std::string &newName);
    std::string getName();
    void setLocation(const std::string &newLocation);
    std::string getLocation();
    std::string toPrettyString(uint32_t indent = 0);
  };

  struct STTSEntry{
    uint32_t sampleCount;
    uint32_t sampleDelta;
  };

  struct CTTSEntry{
    uint32_t sampleCount;
    uint32_t sampleOffset;
  };

  struct ChunkRunRecord{
    ChunkRunRecord(uint32_t first = 0, uint32_t perChunk = 0, uint32_t description = 0)
        : firstChunk(first), samplesPerChunk(perChunk), sampleDescriptionIndex(description){}
    uint32_t firstChunk;
    uint32_t samplesPerChunk;
    uint32_t sampleDescriptionIndex;
  };

  /// Counted tables: the count at payload 4, fixed-size entries from payload 8.
  class countedTable : public fullBox{
  public:
    void setEntryCount(uint32_t newEntryCount);
    uint32_t getEntryCount();

  protected:
    countedTable(const char *type, char version, uint32_t flags);
    /// Raises the count to index + 1 and zeroes the entries skipped on the way.
    void grow(uint32_t index, size_t first, size_t width, size_t countAt = 4);
  };

  class STTS : public countedTable{
  public:
    STTS(char v = 0, uint32_t f = 0);
    void setSTTSEntry(STTSEntry newSTTSEntry, uint32_t no);
    STTSEntry getSTTSEntry(uint32_t no);
    std::string toPrettyString(uint32_t indent = 0);
  };

  class CTTS : public countedTable{
  public:
    CTTS();
    void setCTTSEntry(CTTSEntry newCTTSEntry, uint32_t no);
    CTTSEntry getCTTSEntry(uint32_t no);
    std::string toPrettyString(uint32_t indent = 0);
  };

  class STSC : public countedTable{
  public:
    STSC(char v = 0, uint32_t f = 0);
    void setSTSCEntry(ChunkRunRecord newSTSCEntry, uint32_t no);
    ChunkRunRecord getSTSCEntry(uint32_t no);
    std::string toPrettyString(uint32_t indent = 0);
  };

  class STCO : public countedTable{
  public:
    STCO(char v = 0, uint32_t f = 0);
    void setChunkOffset(uint32_t newChunkOffset, uint32_t no);
    uint32_t getChunkOffset(uint32_t no);
    std::string toPrettyString(uint32_t indent = 0);
  };

  class CO64 : public countedTable{
  public:
    CO64(char v = 0, uint32_t f = 0);
    void setChunkOffset(uint64_t newChunkOffset, uint32_t no);
    uint64_t getChunkOffset(uint32_t no);
    std::string toPrettyString(uint32_t indent = 0);
  };

  class STSZ : public countedTable{
  public:
    STSZ(char v = 0, uint32_t f = 0);
    void setSampleSize(uint32_t newSampleSize);
    uint32_t getSampleSize() const;
    void setSampleCount(uint32_t newSampleCount);
    uint32_t getSampleCount() const;
    void setEntrySize(uint32_t newEntrySize, uint32_t no);
    /// The table entry, or the fixed sample size where it reads 0.
    uint32_t getEntrySize(uint32_t no) const;
    std::string toPrettyString(uint32_t indent = 0);
  };

  class STSS : public countedTable{
  public:
    STSS(char v = 0, uint32_t f = 0);
    void setSampleNumber(uint32_t newVal, uint32_t index);
    uint32_t getSampleNumber(uint32_t index);
    std::string toPrettyString(uint32_t indent = 0);
  };

  class STSD : public countedTable{
  public:
    STSD(char v = 0, uint32_t f = 0);
    void setEntry(Box &newContent, uint32_t no);
    Box &getEntry(uint32_t no);
    std::string toPrettyString(uint32_t indent = 0);
  };
}// namespace MP4
