// Protection system header, track encryption defaults and the sample
// auxiliary information boxes.
#include "defines.h"
#include "encodings.h"
#include "mp4_cenc.h"
#include <algorithm>

namespace MP4{
  namespace{
    // Length in bytes of both system IDs and key IDs.
    const uint64_t ID_SIZE = 16;
  }// namespace

  PSSH::PSSH(){setType("pssh");}

  void PSSH::setSystemID(const std::string &newID){setFixedBytes(*this, newID, 4, ID_SIZE);}

  std::string PSSH::getSystemIDHex() const{return "0x" + Encodings::Hex::encode(bytesPresent(*this, 4, ID_SIZE));}

  // In version 0 the data size stands at 20, so reading a count there would take that size for a
  // number of key IDs.
  uint32_t PSSH::getKIDCount() const{return getVersion() ? Box::getInt32(20) : 0;}

  // Four bytes of version and flags, 16 of system ID, the 4-byte key ID count, the key IDs and the
  // 4-byte data size: two key IDs put the data at 28 + 32 = 60. The 64-bit ID_SIZE keeps the
  // product from wrapping for a large stored count.
  uint64_t PSSH::dataAt() const{return getVersion() ? 28 + ID_SIZE * getKIDCount() : 24;}

  // In either layout the size is the four bytes right in front of the data.
  uint32_t PSSH::getDataSize() const{return Box::getInt32(dataAt() - 4);}

  char *PSSH::getData(){
    thread_local char zero;
    // Callers may have written through the pointer of an earlier call, so the byte is cleared each
    // time.
    zero = 0;
    uint64_t at = dataAt(), extent = payloadExtent();
    if (at < extent){return payloadStart() + at;}
    // Only the byte right at the end is added: a stored key ID count could
    // put the data gigabytes away.
    if (at == extent && managed){
      // This is the growing read, made only for its side effect. The extent is then checked again,
      // as growth can fail, and the start is fetched anew, as growth can move the payload.
      getInt8(at);
      if (payloadExtent() > at){return payloadStart() + at;}
    }
    return &zero;
  }

  std::string PSSH::getDataString() const{return bytesPresent(*this, dataAt(), getDataSize());}

  void PSSH::setData(const std::string &data){
    if (getVersion()){
      WARN_MSG("Not implemented yet!");
      return;
    }
    // The last byte first: one growth rather than one per byte.
    if (!data.empty()){setInt8(data.back(), 24 + data.size() - 1);}
    // Data shorter than before leaves the old tail in the box, behind what the new size covers.
    // Empty data writes the size alone.
    for (size_t i = 0; i < data.size(); ++i){setInt8(data[i], 24 + i);}
    setInt32((uint32_t)data.size(), 20);
  }

  std::string PSSH::toPrettyString(uint32_t indent){
    // One line at a time: the header shows the size before any read grows the box.
    std::string out = dumpHeader(*this, indent, "[pssh] Protection System Specific Header Box (");
    out += fullBox::toPrettyString(indent) + dumpLine(indent + 1, "SystemID: " + getSystemIDHex());
    if (getVersion()){out += dumpLine(indent + 1, "KID_count: " + std::to_string(getKIDCount()));}
    // Both reads leave the box as it is, so a stored size larger than the box shows up in the size
    // line while the data line holds just the bytes present.
    return out + dumpLine(indent + 1, "DataSize: " + std::to_string(getDataSize())) +
           dumpLine(indent + 1, "Data: " + Encodings::Hex::encode(getDataString()));
  }

  TENC::TENC(){
    setType("tenc");
    setFlags(0);
    setDefaultIsEncrypted(1);
    setDefaultIVSize(8);
  }

  // The field is 24 bits wide, at 4 to 6. A 32-bit write would run into the vector size at 7.
  void TENC::setDefaultIsEncrypted(uint32_t isEncrypted){setInt24(isEncrypted, 4);}
  uint32_t TENC::getDefaultIsEncrypted(){return getInt24(4);}
  void TENC::setDefaultIVSize(uint8_t ivSize){setInt8((char)ivSize, 7);}
  uint8_t TENC::getDefaultIVSize(){return getInt8(7);}
  void TENC::setDefaultKID(const std::string &kid){setFixedBytes(*this, kid, 8, ID_SIZE);}

  std::string TENC::getDefaultKID(){return getFixedBytes(*this, 8, ID_SIZE);}

  std::string TENC::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[tenc] Track Encryption Box (") + fullBox::toPrettyString(indent);
    out += dumpLine(indent + 1, "default_isEncrypted: " + std::to_string(getDefaultIsEncrypted()));
    out += dumpLine(indent + 1, "default_IV_size: " + std::to_string(getDefaultIVSize()));
    std::string kid;
    for (char c : getDefaultKID()){kid += Encodings::Hex::chr(c) + " ";}
    return out + dumpLine(indent + 1, "default_KID: " + kid);
  }

  // A default size of 0 says that the sizes follow in the table. Each is 16: an 8-byte vector, a
  // 2-byte subsample count and one subsample of 2 + 4 bytes. A count of 3 fills bytes 9 to 11.
  SAIZ::SAIZ(uint32_t count){
    setType("saiz");
    setFlags(0);
    setInt8(0, 4);
    setInt32(count, 5);
    // The last size first: one growth rather than one per sample.
    if (count){setInt8(16, 9 + (size_t)count - 1);}
    // If that growth failed, the loop would try to grow the box again for each sample, so the
    // table is left out.
    if (payloadExtent() < 9 + (uint64_t)count){return;}
    for (uint32_t i = 0; i < count; ++i){setInt8(16, 9 + i);}
  }

  uint8_t SAIZ::getDefaultSampleSize(){return getInt8(4);}
  uint32_t SAIZ::getEntryCount(){return getInt32(5);}

  // The signed 64-bit result keeps -1 apart from every stored size. The cast to const Box selects
  // the read that does not grow.
  int64_t SAIZ::getEntrySize(uint32_t n){
    if (n >= getEntryCount()){return -1;}
    return static_cast<const Box &>(*this).getInt8(9 + (uint64_t)n);
  }

  std::string SAIZ::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[saiz] Sample Auxiliary Information Size Box (") +
                      fullBox::toPrettyString(indent);
    uint8_t dflt = getDefaultSampleSize();
    uint32_t count = getEntryCount();
    out += dumpLine(indent + 1, "Default Sample Size: " + std::to_string(dflt)) +
           dumpLine(indent + 1, "Entry Count: " + std::to_string(count));
    // With a default size there is no table to list.
    if (dflt){return out;}
    // Caps the loop at the entries the box has room for, so a huge stored count costs no time; the
    // closing line reports the difference.
    uint32_t listed = entriesInside(*this, 9, 1, count);
    for (uint32_t n = 0; n < listed; ++n){
      out += dumpLine(indent + 2, "[" + std::to_string(n) + "]: " + std::to_string(getEntrySize(n)));
    }
    return out + entriesPastEnd(indent + 2, count, listed);
  }

  // Writes a single entry, which means that the auxiliary information of all samples lies in one
  // run from that offset.
  SAIO::SAIO(uint32_t offset){
    setType("saio");
    setFlags(0);
    setInt32(1, 4);
    setInt32(offset, 8);
  }

  uint32_t SAIO::getEntryCount(){return getInt32(4);}

  int64_t SAIO::getEntryOffset(uint32_t n){
    if (n >= getEntryCount()){return -1;}
    // The index is widened before it is multiplied: in 32 bits, 4 * 0x40000000 would wrap to 0 and
    // read the first offset.
    return static_cast<const Box &>(*this).getInt32(8 + 4 * (uint64_t)n);
  }

  std::string SAIO::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[saio] Sample Auxiliary Information Offset Box (") +
                      fullBox::toPrettyString(indent);
    uint32_t count = getEntryCount();
    out += dumpLine(indent + 1, "Entry Count: " + std::to_string(count));
    uint32_t listed = entriesInside(*this, 8, 4, count);
    for (uint32_t n = 0; n < listed; ++n){
      out += dumpLine(indent + 2, "[" + std::to_string(n) + "]: " + std::to_string(getEntryOffset(n)));
    }
    return out + entriesPastEnd(indent + 2, count, listed);
  }
}// namespace MP4
