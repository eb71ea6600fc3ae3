/// \file mp4_fragments.h
/// Movie fragment boxes (moof, traf, mfhd, tfhd, tfdt, trun), the sample
/// dependency box and the fragment random access boxes (tfra, mfro) of the
/// ISO base media file format (ISO/IEC 14496-12). Typed views, as in
/// mp4_generic.h: no member data.
#pragma once
#include "lib/mp4_generic.h"
#include <cstdint>
#include <string>

namespace MP4{
  class MOOF : public parentBox{public: MOOF();};
  class TRAF : public parentBox{public: TRAF();};

  /// One sample of a track run with the defaults applied.
  struct FragmentSampleInfo{
    uint32_t sampleDuration;
    uint32_t sampleSize;
    uint32_t sampleFlags;
    uint32_t sampleOffset; ///< composition time offset, unsigned in version 1 too
  };

  /// "isKeySample" or "noKeySample", then the dependency and redundancy words.
  std::string prettySampleFlags(uint32_t flags);

  class MFHD : public Box{
  public:
    MFHD(uint32_t sequenceNumber = 0);
    void setSequenceNumber(uint32_t newSequenceNumber);
    uint32_t getSequenceNumber();
    std::string toPrettyString(uint32_t indent = 0);
  };

  /// The decode time is 64-bit when the version is 1 at the moment of the
  /// call, else 32-bit.
  class TFDT : public fullBox{
  public:
    TFDT();
    void setBaseMediaDecodeTime(uint64_t newBaseMediaDecodeTime);
    uint64_t getBaseMediaDecodeTime();
    std::string toPrettyString(uint32_t indent = 0);
  };

  /// Optional fields sit where the current flags put them: set the flags
  /// first. A field whose flag is clear is not written and reads 0.
  class TFHD : public Box{
  public:
    TFHD();
    void setFlags(uint32_t newFlags);
    uint32_t getFlags();
    void setTrackID(uint32_t newID);
    uint32_t getTrackID();
    void setBaseDataOffset(uint64_t newOffset);
    uint64_t getBaseDataOffset();
    void setSampleDescriptionIndex(uint32_t newIndex);
    uint32_t getSampleDescriptionIndex();
    void setDefaultSampleDuration(uint32_t newDuration);
    uint32_t getDefaultSampleDuration();
    void setDefaultSampleSize(uint32_t newSize);
    uint32_t getDefaultSampleSize();
    void setDefaultSampleFlags(uint32_t newFlags);
    uint32_t getDefaultSampleFlags();
    bool getDefaultBaseIsMoof();
    std::string toPrettyString(uint32_t indent = 0);

  private:
    /// The payload index of the optional field of flag, by the flags now set.
    size_t fieldAt(uint32_t flag);
  };

  /// A track run. Its getters never grow the box: a run shorter than its
  /// flags and count claim reads zeros for what is missing.
  class TRUN : public Box{
  public:
    TRUN();
    void setFlags(uint32_t newFlags);
    uint32_t getFlags() const;
    void setDataOffset(uint32_t newOffset);
    uint32_t getDataOffset() const;
    void setFirstSampleFlags(uint32_t newSampleFlags);
    uint32_t getFirstSampleFlags() const;
    uint32_t getSampleInformationCount() const;
    /// Writes sample n's entry (zeros fill any gap) and raises the count to n + 1.
    void setSampleInformation(FragmentSampleInfo newSample, uint32_t no);
    /// Sample n with per-sample fields over first-sample flags over the
    /// fragment header's defaults over the track extends defaults (either may
    /// be null); four zeros for n at or past the count.
    FragmentSampleInfo getSampleInformation(uint32_t no, TFHD *tfhd = nullptr, TREX *trex = nullptr) const;
    /// Bytes per sample entry: 4 for each per-sample field present.
    uint32_t entrySize() const;
    /// The payload index of entry n (64-bit: n is any 32-bit number).
    uint64_t entryAt(uint32_t no) const;
    std::string toPrettyString(uint32_t indent = 0);
  };

  /// Independent and disposable samples: one dependency byte per sample from
  /// payload 4. setValue and getValue take the payload position.
  class SDTP : public Box{
  public:
    SDTP();
    void setVersion(char newVersion);
    uint8_t getVersion();
    void setValue(char newValue, size_t index);
    uint8_t getValue(size_t index);
    std::string toPrettyString(uint32_t indent = 0);
  };

  struct TFRAEntry{
    uint64_t time;
    uint64_t moofOffset;
    uint32_t trafNumber;
    uint32_t trunNumber;
    uint32_t sampleNumber;
  };

  /// Track fragment random access. Entries lie where the current version and
  /// length sizes put them: set those first.
  class TFRA : public fullBox{
  public:
    TFRA();
    void setTrackID(uint32_t newTrackID);
    uint32_t getTrackID();
    void setLengthSizeOfTrafNum(uint32_t newVal);
    uint32_t getLengthSizeOfTrafNum();
    void setLengthSizeOfTrunNum(uint32_t newVal);
    uint32_t getLengthSizeOfTrunNum();
    void setLengthSizeOfSampleNum(uint32_t newVal);
    uint32_t getLengthSizeOfSampleNum();
    void setNumberOfEntry(uint32_t newNumberOfEntry);
    uint32_t getNumberOfEntry();
    /// Appends zero entries up to n when needed; writes nothing when the
    /// table cannot grow that far.
    void setTFRAEntry(uint32_t no, TFRAEntry newTFRAEntry);
    /// This thread's record of entry n, overwritten by the next call; at or
    /// past the count, a record that every call zeroes again.
    TFRAEntry &getTFRAEntry(uint32_t no);
    uint32_t getTFRAEntrySize();
    std::string toPrettyString(uint32_t indent = 0);

  private:
    uint64_t entryAt(uint32_t no);
    void setLengthSize(uint32_t value, unsigned shift);
  };

  class MFRO : public fullBox{
  public:
    MFRO();
    void setSize(uint32_t newSize);
    uint32_t getSize();
    std::string toPrettyString(uint32_t indent = 0);
  };
}// namespace MP4
