/// \file mp4_uuid.h
/// Boxes of type "uuid" (a 16-byte user type at payload 0-15) and the two
/// fragment time boxes of Smooth Streaming: the track fragment reference
/// (tfrf) and the fragment time (tfxd). Typed views: no member data.
#pragma once
#include "lib/mp4.h"
#include <cstddef>
#include <cstdint>
#include <string>

namespace MP4{
  class UUID : public Box{
  public:
    /// A "uuid" box with 16 zero UUID bytes: 24 bytes.
    UUID();
    /// Lower-case hexadecimal in groups of 8, 4, 4, 4 and 12 digits; bytes
    /// the box lacks read 0.
    std::string getUUID() const;
    /// "-" is skipped, any other character is the next digit (0 when it is
    /// not hexadecimal); digits after the 32nd are ignored.
    void setUUID(const std::string &uuid_string);
    /// The dump of the class the UUID names, else the unknown UUID lines.
    std::string toPrettyString(uint32_t indent = 0);
  };

  /// Time and duration of the following fragments: 64-bit entries for any
  /// version but 0.
  class UUID_TrackFragmentReference : public UUID{
  public:
    UUID_TrackFragmentReference();
    void setVersion(char newVersion);
    uint8_t getVersion();
    void setFlags(uint32_t newFlags);
    uint32_t getFlags();
    void setFragmentCount(char newCount);
    uint8_t getFragmentCount();
    void setTime(size_t num, uint64_t newTime);
    uint64_t getTime(size_t num);
    void setDuration(size_t num, uint64_t newDuration);
    uint64_t getDuration(size_t num);
    std::string toPrettyString(uint32_t indent = 0);

  private:
    uint64_t timeAt(size_t num);
  };

  /// The fragment's absolute time and duration: 64-bit for any version but 0.
  class UUID_TFXD : public UUID{
  public:
    UUID_TFXD();
    void setVersion(char newVersion);
    uint8_t getVersion();
    void setFlags(uint32_t newFlags);
    uint32_t getFlags();
    void setTime(uint64_t newTime);
    uint64_t getTime();
    void setDuration(uint64_t newDuration);
    uint64_t getDuration();
    std::string toPrettyString(uint32_t indent = 0);
  };
}// namespace MP4
