// The encryption boxes of the Protected Interoperable File Format.
#include "mp4_piff.h"
#include <cstdio>

namespace MP4{
  namespace{
    // The length of a key ID and of a system ID, which are both stored as raw bytes.
    const uint64_t ID_SIZE = 16;

    std::string hex(uint32_t value){
      // A 32-bit value has at most eight hex digits, so the text and its terminator always fit.
      // The result has no prefix and no leading zeros.
      char text[16];
      snprintf(text, sizeof(text), "%x", value);
      return text;
    }
  }// namespace

  // The UUID that identifies the box takes payload bytes 0 to 15, so version and flags, at 0 and 1
  // in an ordinary full box, are at 16 and 17 here.
  UUID_SampleEncryption::UUID_SampleEncryption(){setUUID(PIFF_SAMPLE_ENCRYPTION_UUID);}

  UUID_SampleEncryption::UUID_SampleEncryption(const SENC &senc){
    setUUID(PIFF_SAMPLE_ENCRYPTION_UUID);
    setVersion(0);
    // Flag 2 says that the samples carry subsample entries; flag 1 stays clear, so there are no
    // algorithm, IV size and key ID fields. The flags must be in place before the samples are
    // written, because layout() reads them to find where the samples go.
    setFlags(2);
    // One walk over the senc and one pass of writes: linear in the samples.
    SampleWalk::writeAll(*this, layout(), SampleWalk::whole(senc, senc.sampleLayout(), senc.getSampleCount()));
  }

  void UUID_SampleEncryption::setVersion(uint8_t newVersion){setInt8((char)newVersion, 16);}
  uint8_t UUID_SampleEncryption::getVersion(){return getInt8(16);}
  void UUID_SampleEncryption::setFlags(uint32_t newFlags){setInt24(newFlags, 17);}
  uint32_t UUID_SampleEncryption::getFlags(){return getInt24(17);}

  void UUID_SampleEncryption::setAlgorithmID(uint32_t newAlgorithmID){
    // Without flag 1 the bytes from 20 on hold the sample count and the samples, and writing here
    // would damage them. The call is then ignored, so set the flags first.
    if (getFlags() & 1){setInt24(newAlgorithmID, 20);}
  }
  // The field is 24 bits wide, so -1 cannot be a stored value and marks it as absent.
  int32_t UUID_SampleEncryption::getAlgorithmID(){return (getFlags() & 1) ? (int32_t)getInt24(20) : -1;}

  void UUID_SampleEncryption::setIVSize(uint8_t newIVSize){
    if (getFlags() & 1){setInt8((char)newIVSize, 23);}
  }
  int32_t UUID_SampleEncryption::getIVSize(){return (getFlags() & 1) ? getInt8(23) : -1;}

  void UUID_SampleEncryption::setKID(const std::string &newKID){
    // An empty ID leaves the stored one as it is. The field covers bytes 24 to 39, right up to the
    // sample count.
    if (!newKID.empty() && (getFlags() & 1)){setFixedBytes(*this, newKID, 24, ID_SIZE);}
  }
  std::string UUID_SampleEncryption::getKID(){return (getFlags() & 1) ? getFixedBytes(*this, 24, ID_SIZE) : "";}

  SampleLayout UUID_SampleEncryption::layout(){
    uint32_t flags = getFlags();
    // The optional fields take 3 + 1 + 16 = 20 bytes, which moves the count from 20 to 40 and the
    // first sample from 24 to 44. Changing flag 1 once samples are stored does not move them, so
    // they would then be looked for at the wrong place.
    return (flags & 1) ? SampleLayout{40, 44, (flags & 2) != 0} : SampleLayout{20, 24, (flags & 2) != 0};
  }

  uint32_t UUID_SampleEncryption::getSampleCount(){return getInt32(layout().countAt);}

  UUID_SampleEncryption_SampleRecord UUID_SampleEncryption::getSample(uint32_t n){
    // Samples with subsample entries differ in length, so the place of sample n cannot be had by
    // multiplying; the ones before it have to be stepped over.
    return SampleWalk::get(*this, layout(), getSampleCount(), n, true);
  }

  void UUID_SampleEncryption::setSample(const UUID_SampleEncryption_SampleRecord &rec, uint32_t n){
    SampleWalk::set(*this, layout(), getSampleCount(), rec, n);
  }

  std::string UUID_SampleEncryption::toPrettyString(uint32_t indent){
    // One line at a time: the header shows the size before the reads grow the box.
    std::string out = dumpHeader(*this, indent, "[a2394f52-5a9b-4f14-a244-6c427c648df4] Sample Encryption Box (");
    out += dumpLine(indent + 1, "Version: " + std::to_string(getVersion()));
    out += dumpLine(indent + 1, "Flags: " + std::to_string(getFlags()));
    // The three fields are listed just when flag 1 says they exist, so the -1 markers do not reach
    // the output.
    if (getFlags() & 1){
      out += dumpLine(indent + 1, "Algorithm ID: " + std::to_string(getAlgorithmID()));
      out += dumpLine(indent + 1, "IV Size: " + std::to_string(getIVSize()));
      out += dumpLine(indent + 1, "Key ID: " + getKID());
    }
    uint32_t count = getSampleCount();
    out += dumpLine(indent + 1, "Sample Count: " + std::to_string(count));
    // The layout is worked out from the flags once more and handed over with the count already
    // read, so the list and the count line above agree.
    return out + SampleWalk::dump(*this, layout(), count, indent);
  }

  // Unlike in the sample box, no field here depends on the flags: the algorithm is at 20, the IV
  // size at 23 and the key ID at 24 to 39, so the setters can be called in any order.
  UUID_TrackEncryption::UUID_TrackEncryption(){setUUID(PIFF_TRACK_ENCRYPTION_UUID);}

  void UUID_TrackEncryption::setVersion(uint8_t newVersion){setInt8((char)newVersion, 16);}
  uint8_t UUID_TrackEncryption::getVersion(){return getInt8(16);}
  void UUID_TrackEncryption::setFlags(uint32_t newFlags){setInt24(newFlags, 17);}
  uint32_t UUID_TrackEncryption::getFlags(){return getInt24(17);}
  void UUID_TrackEncryption::setDefaultAlgorithmID(uint32_t newAlgorithmID){setInt24(newAlgorithmID, 20);}
  uint32_t UUID_TrackEncryption::getDefaultAlgorithmID(){return getInt24(20);}
  void UUID_TrackEncryption::setDefaultIVSize(uint8_t newIVSize){setInt8((char)newIVSize, 23);}
  uint8_t UUID_TrackEncryption::getDefaultIVSize(){return getInt8(23);}
  void UUID_TrackEncryption::setDefaultKID(const std::string &newKID){setFixedBytes(*this, newKID, 24, ID_SIZE);}
  std::string UUID_TrackEncryption::getDefaultKID(){return getFixedBytes(*this, 24, ID_SIZE);}

  std::string UUID_TrackEncryption::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[8974dbce-7be7-4c51-84f9-7148f9882554] Track Encryption Box (");
    out += dumpLine(indent + 2, "Version: " + std::to_string(getVersion()));
    out += dumpLine(indent + 2, "Flags: " + std::to_string(getFlags()));
    // The algorithm ID is shown in hex here but in decimal by the sample encryption box.
    out += dumpLine(indent + 2, "Default Algorithm ID: " + hex(getDefaultAlgorithmID()));
    out += dumpLine(indent + 2, "Default IV Size: " + std::to_string(getDefaultIVSize()));
    return out + dumpLine(indent + 2, "Default KID: 16 bytes of binary data.");
  }

  UUID_ProtectionSystemSpecificHeader::UUID_ProtectionSystemSpecificHeader(){setUUID(PIFF_PROTECTION_HEADER_UUID);}

  void UUID_ProtectionSystemSpecificHeader::setVersion(uint8_t newVersion){setInt8((char)newVersion, 16);}
  uint8_t UUID_ProtectionSystemSpecificHeader::getVersion(){return getInt8(16);}
  void UUID_ProtectionSystemSpecificHeader::setFlags(uint32_t newFlags){setInt24(newFlags, 17);}
  uint32_t UUID_ProtectionSystemSpecificHeader::getFlags(){return getInt24(17);}
  // The system ID takes bytes 20 to 35, followed by the data size at 36 and the data itself from
  // 40.
  void UUID_ProtectionSystemSpecificHeader::setSystemID(const std::string &newID){setFixedBytes(*this, newID, 20, ID_SIZE);}
  std::string UUID_ProtectionSystemSpecificHeader::getSystemID(){return getFixedBytes(*this, 20, ID_SIZE);}
  uint32_t UUID_ProtectionSystemSpecificHeader::getDataSize(){return getInt32(36);}

  void UUID_ProtectionSystemSpecificHeader::setData(const std::string &data){
    // The size field alone tells getData where the data ends. If shorter data replaces longer, the
    // old bytes behind it stay in the payload but are no longer counted. Empty data writes just a
    // size of zero.
    setInt32((uint32_t)data.size(), 36);
    // The last byte first: one growth rather than one per byte.
    if (!data.empty()){setInt8(data.back(), 40 + data.size() - 1);}
    for (size_t i = 0; i < data.size(); ++i){setInt8(data[i], 40 + i);}
  }

  // The size field comes from the file and may promise more than the box holds, so it is passed to
  // bytesPresent as a wish and not used as a length directly.
  std::string UUID_ProtectionSystemSpecificHeader::getData(){return bytesPresent(*this, 40, getDataSize());}

  std::string UUID_ProtectionSystemSpecificHeader::toPrettyString(uint32_t indent){
    std::string out =
        dumpHeader(*this, indent, "[d08a4f18-10f3-4a82-b6c8-32d8aba183d3] Protection System Specific Header Box (");
    out += dumpLine(indent + 2, "Version: " + std::to_string(getVersion()));
    out += dumpLine(indent + 2, "Flags: " + std::to_string(getFlags()));
    out += dumpLine(indent + 2, "System ID: " + getSystemID());
    out += dumpLine(indent + 2, "Data Size: " + std::to_string(getDataSize()));
    // This counts the bytes getData returned, while the line before it shows the size field.
    return out + dumpLine(indent + 2, "Data: " + std::to_string(getData().size()) + " bytes of data.");
  }
}// namespace MP4
