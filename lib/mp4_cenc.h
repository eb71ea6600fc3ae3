/// \file mp4_cenc.h
/// Common encryption boxes (ISO/IEC 23001-7): the protection system header
/// (pssh), the track defaults (tenc), the per-sample vectors and subsample
/// maps (senc), and the sample auxiliary information size and offset boxes
/// (saiz, saio) of ISO/IEC 14496-12. Typed views: no member data.
#pragma once
#include "lib/mp4_generic.h"
#include <cstdint>
#include <string>
#include <vector>

namespace MP4{
  /// One subsample: clear bytes (16 bits in the box), then encrypted bytes.
  struct UUID_SampleEncryption_Sample_Entry{
    uint32_t BytesOfClearData;
    uint32_t BytesOfEncryptedData;
  };

  /// One sample: its 8-byte initialisation vector and, where the box carries
  /// them, its subsamples. Writers take the vector's first 8 bytes (zero-
  /// padded) and write the length of Entries, whatever NumberOfEntries says.
  struct UUID_SampleEncryption_SampleRecord{
    std::string InitializationVector;
    uint32_t NumberOfEntries = 0; ///< 0 for a box without subsamples
    std::vector<UUID_SampleEncryption_Sample_Entry> Entries;
  };

  /// Where a box keeps its samples, for the sample walk shared by senc and
  /// its uuid form: the payload index of the 32-bit count and of the first
  /// sample, and whether samples carry subsample lists (flag 0x000002).
  struct SampleLayout{
    uint64_t countAt;
    uint64_t first;
    bool subsamples;
  };

  namespace SampleWalk{
    /// The payload index of sample n, read without growing the box: past
    /// the bytes it holds every sample counts as vector and empty list.
    uint64_t locate(const Box &box, const SampleLayout &at, uint32_t n);
    /// The record at pos: a vector byte or subsample field the box lacks
    /// reads 0.
    UUID_SampleEncryption_SampleRecord read(const Box &box, const SampleLayout &at, uint64_t pos);
    /// Sample n of count, or an empty record for n at or past the count.
    /// With grow set, an owned box first grows with zeros to the end of
    /// the fields read.
    UUID_SampleEncryption_SampleRecord get(Box &box, const SampleLayout &at, uint32_t count, uint32_t n, bool grow);
    /// Writes the record at pos; the bytes it took.
    uint64_t write(Box &box, const SampleLayout &at, uint64_t pos, const UUID_SampleEncryption_SampleRecord &rec);
    /// The records as all the samples from the first on, and their count.
    void writeAll(Box &box, const SampleLayout &at, const std::vector<UUID_SampleEncryption_SampleRecord> &recs);
    /// Writes sample n of count and raises the count to n + 1 when n is the
    /// count; n past the count writes nothing but the log line.
    void set(Box &box, const SampleLayout &at, uint32_t count, const UUID_SampleEncryption_SampleRecord &rec, uint32_t n);
    /// The lines of the samples that start inside the box, in one walk; the
    /// subsamples listed are those inside the box too.
    std::string dump(const Box &box, const SampleLayout &at, uint32_t count, uint32_t indent);
    /// The samples lying wholly inside the box, at most count, in one walk.
    std::vector<UUID_SampleEncryption_SampleRecord> whole(const Box &box, const SampleLayout &at, uint32_t count);
    /// Bytes a record takes when written.
    uint64_t recordSize(const UUID_SampleEncryption_SampleRecord &rec, bool subsamples);
  }// namespace SampleWalk

  /// Version 0: system ID at 4, data size at 20, data at 24. Any other
  /// version adds the key ID count at 20 and its 16-byte key IDs.
  class PSSH : public fullBox{
  public:
    PSSH();
    /// The first 16 bytes, zero-padded; nothing else moves.
    void setSystemID(const std::string &newID);
    /// "0x" and two lower-case digits for each system ID byte the box holds.
    std::string getSystemIDHex() const;
    /// Counts and sizes read without growing the box: a stored key ID count
    /// places the data size anywhere in 64 GiB.
    uint32_t getKIDCount() const;
    uint32_t getDataSize() const;
    /// The first data byte. An owned box whose data would start at its end
    /// grows by one zero byte; further out, or in a view, the pointer is to
    /// a zero byte of this thread's that the next call rewrites.
    char *getData();
    /// The data bytes the box holds, at most the data size.
    std::string getDataString() const;
    /// Version 0 only; never shrinks the box.
    void setData(const std::string &data);
    std::string toPrettyString(uint32_t indent = 0);

  private:
    uint64_t dataAt() const;
  };

  class TENC : public fullBox{
  public:
    /// Version 0, flags 0, encrypted, 8-byte vectors; no key ID yet.
    TENC();
    void setDefaultIsEncrypted(uint32_t isEncrypted);
    uint32_t getDefaultIsEncrypted();
    void setDefaultIVSize(uint8_t ivSize);
    uint8_t getDefaultIVSize();
    /// Exactly 16 bytes: zero-padded, cut after 16.
    void setDefaultKID(const std::string &kid);
    std::string getDefaultKID();
    std::string toPrettyString(uint32_t indent = 0);
  };

  /// Samples from payload 8, the count at 4; 8-byte vectors whatever the
  /// track encryption box says.
  class SENC : public fullBox{
  public:
    /// Version 0, flags 0x000002, no sample count yet.
    SENC();
    uint32_t getSampleCount() const;
    UUID_SampleEncryption_SampleRecord getSample(uint32_t n);
    /// A rewrite with another subsample count resizes that sample's bytes
    /// first, so the samples after it stay.
    void setSample(const UUID_SampleEncryption_SampleRecord &rec, uint32_t n);
    std::string toPrettyString(uint32_t indent = 0);
    /// Where the samples lie, by the flags now set.
    SampleLayout sampleLayout() const;
  };

  /// Version 0 only: default size at 4, count at 5, one size byte per sample
  /// from 9 (present when the default is 0).
  class SAIZ : public fullBox{
  public:
    /// A count of samples of 16 bytes each (one vector, one subsample).
    SAIZ(uint32_t count);
    uint8_t getDefaultSampleSize();
    uint32_t getEntryCount();
    /// The table's size n (read without growing), -1 past the count.
    int64_t getEntrySize(uint32_t n);
    std::string toPrettyString(uint32_t indent = 0);
  };

  /// Version 0 only: count at 4, 32-bit offsets from 8.
  class SAIO : public fullBox{
  public:
    SAIO(uint32_t offset);
    uint32_t getEntryCount();
    /// Offset n (read without growing), -1 past the count.
    int64_t getEntryOffset(uint32_t n);
    std::string toPrettyString(uint32_t indent = 0);
  };
}// namespace MP4
