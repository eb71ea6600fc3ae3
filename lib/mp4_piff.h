/// \file mp4_piff.h
/// The encryption boxes of the Protected Interoperable File Format: sample
/// encryption, track encryption and protection system header as "uuid"
/// boxes. Version at payload 16 and flags at 17 follow the UUID. Typed
/// views: no member data.
#pragma once
#include "lib/mp4_cenc.h"
#include "lib/mp4_uuid.h"
#include <cstdint>
#include <string>

namespace MP4{
  constexpr const char *PIFF_SAMPLE_ENCRYPTION_UUID = "a2394f52-5a9b-4f14-a244-6c427c648df4";
  constexpr const char *PIFF_TRACK_ENCRYPTION_UUID = "8974dbce-7be7-4c51-84f9-7148f9882554";
  constexpr const char *PIFF_PROTECTION_HEADER_UUID = "d08a4f18-10f3-4a82-b6c8-32d8aba183d3";

  /// With flag 0x000001 the algorithm, vector size and key ID sit at 20-39
  /// and the count and samples move from 20 and 24 to 40 and 44. Vectors
  /// are 8 bytes whatever the size field says.
  class UUID_SampleEncryption : public UUID{
  public:
    UUID_SampleEncryption();
    /// Version 0, flags 0x000002 and the senc's samples that lie wholly
    /// inside it, each keeping its vector and subsample list.
    UUID_SampleEncryption(const SENC &senc);
    void setVersion(uint8_t newVersion);
    uint8_t getVersion();
    void setFlags(uint32_t newFlags);
    uint32_t getFlags();
    /// The next three write only with flag 0x000001 set; their getters
    /// answer -1 or the empty string without it.
    void setAlgorithmID(uint32_t newAlgorithmID);
    int32_t getAlgorithmID();
    void setIVSize(uint8_t newIVSize);
    int32_t getIVSize();
    /// An empty ID changes nothing; others are zero-padded or cut to 16.
    void setKID(const std::string &newKID);
    std::string getKID();
    uint32_t getSampleCount();
    /// Reads grow an owned box with zeros to the end of the sample read.
    UUID_SampleEncryption_SampleRecord getSample(uint32_t n);
    void setSample(const UUID_SampleEncryption_SampleRecord &rec, uint32_t n);
    std::string toPrettyString(uint32_t indent = 0);

  private:
    SampleLayout layout();
  };

  class UUID_TrackEncryption : public UUID{
  public:
    UUID_TrackEncryption();
    void setVersion(uint8_t newVersion);
    uint8_t getVersion();
    void setFlags(uint32_t newFlags);
    uint32_t getFlags();
    void setDefaultAlgorithmID(uint32_t newAlgorithmID);
    uint32_t getDefaultAlgorithmID();
    void setDefaultIVSize(uint8_t newIVSize);
    uint8_t getDefaultIVSize();
    /// Exactly 16 bytes: zero-padded, cut after 16.
    void setDefaultKID(const std::string &newKID);
    std::string getDefaultKID();
    std::string toPrettyString(uint32_t indent = 0);
  };

  /// System ID at 20, data size at 36, data from 40.
  class UUID_ProtectionSystemSpecificHeader : public UUID{
  public:
    UUID_ProtectionSystemSpecificHeader();
    void setVersion(uint8_t newVersion);
    uint8_t getVersion();
    void setFlags(uint32_t newFlags);
    uint32_t getFlags();
    /// Exactly 16 bytes: zero-padded, cut after 16.
    void setSystemID(const std::string &newID);
    std::string getSystemID();
    uint32_t getDataSize();
    /// Never shrinks the box.
    void setData(const std::string &data);
    /// The data bytes the box holds, at most the data size.
    std::string getData();
    std::string toPrettyString(uint32_t indent = 0);
  };
}// namespace MP4
