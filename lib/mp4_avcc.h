/// \file mp4_avcc.h
/// The "avcC" box: the H.264 decoder configuration record (ISO/IEC 14496-15
/// AVCDecoderConfigurationRecord) held as a box payload.
#pragma once
#include "lib/mp4.h"
#include <string>

namespace MP4{
  /// Entries are found by walking the 16-bit lengths from the start of each
  /// list, inside the bytes the box holds; parameter sets of 32,768 bytes or
  /// more are outside what the box supports. Fixed-field reads are the
  /// growing reads of the box: reading a count past the end appends it.
  class AVCC : public Box{
  public:
    /// Payload 00 00 00 00 FF (4-byte NAL lengths).
    AVCC();
    void setVersion(uint32_t newVersion);
    uint32_t getVersion();
    void setProfile(uint32_t newProfile);
    uint32_t getProfile();
    void setCompatibleProfiles(uint32_t newCompatibleProfiles);
    uint32_t getCompatibleProfiles();
    void setLevel(uint32_t newLevel);
    uint32_t getLevel();

    void setSPSCount(uint32_t _count);
    uint32_t getSPSCount();
    /// Writes entry index in place: nothing behind it moves, so records are
    /// built in index order after their count.
    void setSPS(const std::string &newSPS, size_t index = 0);
    void setSPS(const char *data, size_t len, size_t index = 0);
    /// 0 when there is no such entry or its bytes run past the payload.
    uint32_t getSPSLength(size_t index = 0);
    /// Null when there is no such entry; pair it with getSPSLength.
    char *getSPSData(size_t index = 0);

    /// Payload position of the PPS count, 0 when the SPS entries overrun the payload.
    size_t getPPSCountOffset();
    void setPPSCount(uint32_t _count);
    uint32_t getPPSCount();
    void setPPS(const std::string &newPPS, size_t index = 0);
    void setPPS(const char *data, size_t len, size_t index = 0);
    uint32_t getPPSLength(size_t index = 0);
    char *getPPSData(size_t index = 0);

    /// Rewrites the record without Annex B start codes in front of its
    /// entries; true when it rewrote (the bytes after the PPS entries go).
    bool stripStartCodes();
    /// Replaces the single PPS by count (at most 255) re-encoded copies with
    /// the identifiers 0 to count - 1.
    void replicatePPS(size_t count);
    /// Every SPS, then every PPS, each after 00 00 00 01.
    std::string toAnnexB();
    void replacePayload(const std::string &newPayload);
    void replacePayload(const char *data, size_t len);
    std::string toPrettyString(uint32_t indent = 0);

  private:
    /// Payload position of entry index of the list starting at start; false
    /// when a length field on the way lies outside the payload.
    bool entryAt(size_t start, size_t index, size_t &pos) const;
    uint32_t entryLength(size_t start, size_t index) const;
    char *entryData(size_t start, size_t index);
    /// Writes a 16-bit length and the bytes at pos, growing as needed.
    void putEntry(size_t pos, const char *bytes, size_t len);
    /// Walks to entry index with growing reads (missing entries read as empty).
    size_t growingEntryAt(size_t start, size_t index);
  };
}// namespace MP4
