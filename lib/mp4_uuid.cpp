// Boxes named by a UUID, and the fragment time boxes of Smooth Streaming.
#include "mp4_uuid.h"
#include "mp4_generic.h"
#include "mp4_piff.h"

namespace MP4{
  namespace{
    const char *TFRF_UUID = "d4807ef2-ca39-4695-8e54-26cb9e46a79f";
    const char *TFXD_UUID = "6d1d9b05-42d5-44e6-80e2-141daff757b2";

    // Gives 0 for a character that is not hexadecimal, so setUUID still counts it as a digit and
    // later digits keep their positions.
    uint8_t hexDigit(char c){
      if (c >= '0' && c <= '9'){return (uint8_t)(c - '0');}
      if (c >= 'a' && c <= 'f'){return (uint8_t)(c - 'a' + 10);}
      if (c >= 'A' && c <= 'F'){return (uint8_t)(c - 'A' + 10);}
      return 0;
    }

    /// A field of a version-dependent width: 64 bits unless the version is 0.
    void setWide(Box &box, bool wide, uint64_t value, size_t at){
      if (wide){
        box.setInt64(value, at);
      }else{
        // Only the low 32 bits are kept: 0x100000005 is stored as 5. Larger values need a non-zero
        // version set beforehand.
        box.setInt32((uint32_t)value, at);
      }
    }
    uint64_t getWide(Box &box, bool wide, size_t at){return wide ? box.getInt64(at) : box.getInt32(at);}
  }// namespace

  UUID::UUID(){
    setType("uuid");
    // Two 64-bit writes create the 16 UUID bytes, which the derived constructors then overwrite
    // through setUUID.
    setInt64(0, 0);
    setInt64(0, 8);
  }

  std::string UUID::getUUID() const{
    static const char digits[] = "0123456789abcdef";
    std::string r;
    r.reserve(36);
    for (size_t i = 0; i < 16; ++i){
      // Dashes go before bytes 4, 6, 8 and 10. Together with the lower-case digits this gives the
      // exact spelling that toPrettyString compares with, so the UUID constants must be written
      // the same way.
      if (i == 4 || i == 6 || i == 8 || i == 10){r += '-';}
      // Read-only: an 8-byte "uuid" box has no UUID bytes and reads zeros.
      uint8_t b = getInt8(i);
      r += digits[b >> 4];
      r += digits[b & 15];
    }
    return r;
  }

  void UUID::setUUID(const std::string &uuid_string){
    uint8_t bytes[16] = {0};
    size_t k = 0;
    for (char c : uuid_string){
      if (c == '-'){continue;}
      if (k >= 32){break;}
      // Two digits share a byte, the even one in the high half: for "d4", 13 << 4 = 208, then 208
      // | 4 = 212, which is 0xd4.
      bytes[k / 2] |= (uint8_t)(hexDigit(c) << ((k % 2) ? 0 : 4));
      ++k;
    }
    // All 16 bytes are written even for a short string, so the missing digits become 0 and nothing
    // of an earlier UUID remains.
    for (size_t i = 0; i < 16; ++i){setInt8((char)bytes[i], i);}
  }

  std::string UUID::toPrettyString(uint32_t indent){
    std::string uuid = getUUID();
    // The casts only choose which class reads the same payload, so those classes must not add data
    // members. The choice also depends on toPrettyString being non-virtual: a virtual call on a
    // plain UUID would come straight back here.
    if (uuid == TFRF_UUID){return static_cast<UUID_TrackFragmentReference &>(*this).toPrettyString(indent);}
    if (uuid == TFXD_UUID){return static_cast<UUID_TFXD &>(*this).toPrettyString(indent);}
    if (uuid == PIFF_SAMPLE_ENCRYPTION_UUID){return static_cast<UUID_SampleEncryption &>(*this).toPrettyString(indent);}
    if (uuid == PIFF_TRACK_ENCRYPTION_UUID){return static_cast<UUID_TrackEncryption &>(*this).toPrettyString(indent);}
    if (uuid == PIFF_PROTECTION_HEADER_UUID){
      return static_cast<UUID_ProtectionSystemSpecificHeader &>(*this).toPrettyString(indent);
    }
    return dumpHeader(*this, indent, "[uuid] Extension box (") + dumpLine(indent + 1, "UUID: " + uuid) +
           dumpLine(indent + 1, "Unknown UUID - ignoring contents.");
  }

  // Only the UUID is written; version, flags, count and entries are left to the setters.
  UUID_TrackFragmentReference::UUID_TrackFragmentReference(){setUUID(TFRF_UUID);}

  // Set the version before any time or duration: it decides both the width and the position of the
  // entries, and those already written are not converted.
  void UUID_TrackFragmentReference::setVersion(char newVersion){setInt8(newVersion, 16);}
  uint8_t UUID_TrackFragmentReference::getVersion(){return getInt8(16);}
  void UUID_TrackFragmentReference::setFlags(uint32_t newFlags){setInt24(newFlags, 17);}
  uint32_t UUID_TrackFragmentReference::getFlags(){return getInt24(17);}
  // The setters for time and duration do not update this count, and toPrettyString lists only as
  // many entries as it says.
  void UUID_TrackFragmentReference::setFragmentCount(char newCount){setInt8(newCount, 20);}
  uint8_t UUID_TrackFragmentReference::getFragmentCount(){return getInt8(20);}

  // Entries follow the count byte at 20. Entry 2 starts at 21 + 2 * 8 = 37 in version 0 and at 21
  // + 2 * 16 = 53 otherwise. The cast makes the product 64-bit even where size_t is narrower.
  uint64_t UUID_TrackFragmentReference::timeAt(size_t num){return 21 + (uint64_t)num * (getVersion() ? 16 : 8);}

  void UUID_TrackFragmentReference::setTime(size_t num, uint64_t newTime){
    setWide(*this, getVersion(), newTime, timeAt(num));
  }
  uint64_t UUID_TrackFragmentReference::getTime(size_t num){return getWide(*this, getVersion(), timeAt(num));}

  void UUID_TrackFragmentReference::setDuration(size_t num, uint64_t newDuration){
    bool wide = getVersion();
    // The duration follows its time, so the step is the width of that time: for entry 2, byte 41
    // in version 0 and byte 61 otherwise.
    setWide(*this, wide, newDuration, timeAt(num) + (wide ? 8 : 4));
  }
  uint64_t UUID_TrackFragmentReference::getDuration(size_t num){
    bool wide = getVersion();
    return getWide(*this, wide, timeAt(num) + (wide ? 8 : 4));
  }

  std::string UUID_TrackFragmentReference::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[d4807ef2-ca39-4695-8e54-26cb9e46a79f] Track Fragment Reference (");
    out += dumpLine(indent + 1, "Version: " + std::to_string(getVersion()));
    uint8_t count = getFragmentCount();
    out += dumpLine(indent + 1, "Fragments: " + std::to_string(count));
    for (uint32_t i = 0; i < count; ++i){
      out += dumpLine(indent + 2, "[" + std::to_string(i) + "] Time = " + std::to_string(getTime(i)) +
                                      ", Duration = " + std::to_string(getDuration(i)));
    }
    return out;
  }

  UUID_TFXD::UUID_TFXD(){
    setUUID(TFXD_UUID);
    // Version 0 makes times and durations 32-bit until a caller picks another version.
    setVersion(0);
    setFlags(0);
  }

  void UUID_TFXD::setVersion(char newVersion){setInt8(newVersion, 16);}
  uint8_t UUID_TFXD::getVersion(){return getInt8(16);}
  void UUID_TFXD::setFlags(uint32_t newFlags){setInt24(newFlags, 17);}
  uint32_t UUID_TFXD::getFlags(){return getInt24(17);}
  // There is no count byte here, so the time starts at 20 and not at 21. The version must already
  // be final, as changing it later moves the duration and widens or narrows both fields.
  void UUID_TFXD::setTime(uint64_t newTime){setWide(*this, getVersion(), newTime, 20);}
  uint64_t UUID_TFXD::getTime(){return getWide(*this, getVersion(), 20);}
  void UUID_TFXD::setDuration(uint64_t newDuration){
    bool wide = getVersion();
    // The duration starts right after the time: 20 + 8 = 28 when wide, 20 + 4 = 24 in version 0.
    setWide(*this, wide, newDuration, wide ? 28 : 24);
  }
  uint64_t UUID_TFXD::getDuration(){
    bool wide = getVersion();
    return getWide(*this, wide, wide ? 28 : 24);
  }

  std::string UUID_TFXD::toPrettyString(uint32_t indent){
    return dumpHeader(*this, indent, "[6d1d9b05-42d5-44e6-80e2-141daff757b2] TFXD Box (") +
           dumpLine(indent + 1, "Version: " + std::to_string(getVersion())) +
           dumpLine(indent + 1, "Time = " + std::to_string(getTime())) +
           dumpLine(indent + 1, "Duration = " + std::to_string(getDuration()));
  }
}// namespace MP4
