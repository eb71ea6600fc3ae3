// Media header, handler reference, the per-kind media headers and data references.
#include "mp4_generic.h"
#include <cstring>

namespace MP4{
  namespace{

    /// The NUL-terminated text at a payload index, bounded by the box.
    std::string textAt(Box &box, size_t index){
      // A null from getString gives an empty text, since building a std::string from a null
      // pointer is undefined.
      const char *p = box.getString(index);
      return p ? std::string(p, box.getStringLen(index)) : std::string();
    }
  }// namespace

  MDHD::MDHD(uint64_t duration, const std::string &language){
    setType("mdhd");
    // Writing the last byte of the version 0 payload makes the box its full size in one step: 24
    // payload bytes and an 8 byte header give the 32 tested below. At any other size the growth
    // did not happen, and the constructor stops before it sets a field.
    setInt8(0, 23);
    if (boxedSize() != 32){return;}
    // With 1000 units per second the duration passed in is in milliseconds.
    setTimeScale(1000);
    setDuration(duration);
    setLanguage(language);
  }

  // The first offset is for 32-bit times, the second for 64-bit ones. Version and flags take 4
  // bytes and two times precede this field: 4 + 4 + 4 = 12, or 4 + 8 + 8 = 20.
  void MDHD::setTimeScale(uint32_t newTimeScale){setInt32(newTimeScale, at(12, 20));}
  uint32_t MDHD::getTimeScale(){return getInt32(at(12, 20));}
  // The duration follows the 4 byte time scale, at 16 or 24. In the narrow layout setTime keeps
  // just its low 32 bits.
  void MDHD::setDuration(uint64_t newDuration){setTime(newDuration, 16, 24);}
  uint64_t MDHD::getDuration(){return getTime(16, 24);}

  void MDHD::setLanguage(const std::string &newLanguage){
    // The code has room for exactly three letters, so any other length is stored as "und"
    // (undetermined). The call to itself ends there, because "und" has three characters.
    if (newLanguage.size() != 3){
      setLanguage("und");
      return;
    }
    uint16_t packed = 0;
    // Each letter becomes five bits, its distance from 0x60, with the first letter highest. For
    // "und" these are 21, 14 and 4, so the result is 21 * 1024 + 14 * 32 + 4 = 21956, or 0x55C4.
    // Characters outside the lower case letters lose their upper bits and read back as something
    // else.
    for (char c : newLanguage){packed = (uint16_t)((packed << 5) | (((uint8_t)c - 0x60) & 0x1F));}
    setLanguage(packed);
  }

  // The mask keeps the top bit, which is padding in the format, at zero; three letters fill the
  // other 15.
  void MDHD::setLanguage(uint16_t newLanguage){setInt16((short)(newLanguage & 0x7FFF), at(20, 32));}
  uint16_t MDHD::getLanguageInt(){return (uint16_t)getInt16(at(20, 32)) & 0x7FFF;}

  std::string MDHD::getLanguage(){
    uint16_t v = getLanguageInt();
    std::string r(3, '\0');
    // Setting 0x60 undoes the subtraction made when packing: 21 becomes 0x75, 'u'. A field of zero
    // therefore reads as three backquotes, not as an empty text.
    r[0] = (char)((v >> 10) | 0x60);
    r[1] = (char)(((v >> 5) & 0x1F) | 0x60);
    r[2] = (char)((v & 0x1F) | 0x60);
    return r;
  }

  std::string MDHD::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[mdhd] Media Header Box (") + fullBox::toPrettyString(indent);
    out += dumpLine(indent + 1, "CreationTime: " + std::to_string(getCreationTime()));
    out += dumpLine(indent + 1, "ModificationTime: " + std::to_string(getModificationTime()));
    out += dumpLine(indent + 1, "TimeScale: " + std::to_string(getTimeScale()));
    out += dumpLine(indent + 1, "Duration: " + std::to_string(getDuration()));
    out += dumpLine(indent + 1, "Language: " + getLanguage());
    return out;
  }

  HDLR::HDLR(const std::string &type, const std::string &name){
    setType("hdlr");
    // The fixed part is 24 bytes: version and flags, 4 bytes left alone, the handler type at 8,
    // and 12 reserved bytes. The name starts right behind it at 24. As in MDHD, a size other than
    // 32 means the box did not grow.
    setInt8(0, 23);
    if (boxedSize() != 32){return;}
    // At most one of these tests matches. For another type no handler type is written, but the
    // name still is.
    if (type == "video"){setHandlerType("vide");}
    if (type == "audio"){setHandlerType("soun");}
    if (type == "meta"){setHandlerType("sbtl");}
    setName(name);
  }

  void HDLR::setHandlerType(const char *newHandlerType){
    // Exactly four bytes are taken without looking for a terminator, so the caller has to pass at
    // least four readable ones.
    for (size_t i = 0; i < 4; ++i){setInt8(newHandlerType[i], 8 + i);}
  }

  // Read-only: a short payload reads zeros and does not grow.
  std::string HDLR::getHandlerType(){
    std::string r(4, '\0');
    // The cast picks the const overload of getInt8; a plain call on this non-const object would
    // take the growing read.
    for (size_t i = 0; i < 4; ++i){r[i] = (char)static_cast<const Box &>(*this).getInt8(8 + i);}
    return r;
  }

  void HDLR::setName(const std::string &newName){setString(newName, 24);}

  std::string HDLR::getName(){
    std::string name = textAt(*this, 24);
    // QuickTime files store the name with a leading length byte instead of relying on the
    // terminator alone. If the first byte equals the number of bytes after it, it is taken for
    // that length and removed: 05 followed by "Video" is six bytes long and becomes "Video".
    if (!name.empty() && (uint8_t)name[0] == name.size() - 1){name.erase(0, 1);}
    return name;
  }

  std::string HDLR::toPrettyString(uint32_t indent){
    return dumpHeader(*this, indent, "[hdlr] Handler Reference (") + dumpLine(indent + 1, "Handler Type: " + getHandlerType()) +
           dumpLine(indent + 1, "Name: " + getName());
  }

  VMHD::VMHD(uint32_t version, uint32_t flags){
    setVersion((char)version);
    setFlags(flags);
    setType("vmhd");
    setGraphicsMode(0);
    // The last of these writes covers bytes 10 and 11, which brings the payload to its full 12
    // bytes.
    for (size_t i = 0; i < 3; ++i){setOpColor(0, i);}
  }

  void VMHD::setGraphicsMode(uint16_t newGraphicsMode){setInt16((short)newGraphicsMode, 4);}
  uint16_t VMHD::getGraphicsMode(){return (uint16_t)getInt16(4);}
  size_t VMHD::getOpColorCount(){return 3;}

  void VMHD::setOpColor(uint16_t newOpColor, size_t index){
    // An index past the third colour is ignored, so nothing is written behind the fixed fields.
    if (index < 3){setInt16((short)newOpColor, 6 + 2 * index);}
  }

  // An index out of range gives 0 without touching the payload, so such a read cannot grow the
  // box.
  uint16_t VMHD::getOpColor(size_t index){return index < 3 ? (uint16_t)getInt16(6 + 2 * index) : 0;}

  std::string VMHD::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[vmhd] Video Media Header Box (") + fullBox::toPrettyString(indent);
    out += dumpLine(indent + 1, "GraphicsMode: " + std::to_string(getGraphicsMode()));
    for (size_t i = 0; i < 3; ++i){
      out += dumpLine(indent + 1, "OpColor[" + std::to_string(i) + "]: " + std::to_string(getOpColor(i)));
    }
    return out;
  }

  SMHD::SMHD(){
    setType("smhd");
    setBalance(0);
    // These are the two reserved bytes behind the balance; writing them completes the 8 byte
    // payload.
    setInt16(0, 6);
  }

  // The value is raw signed 8.8 fixed point: 0 is the centre and 0x0100 stands for 1.0.
  void SMHD::setBalance(int16_t newBalance){setInt16(newBalance, 4);}
  int16_t SMHD::getBalance(){return getInt16(4);}

  std::string SMHD::toPrettyString(uint32_t indent){
    return dumpHeader(*this, indent, "[smhd] Sound Media Header Box (") + fullBox::toPrettyString(indent) +
           dumpLine(indent + 1, "Balance: " + std::to_string(getBalance()));
  }

  STHD::STHD(){
    setType("sthd");
    setFlags(0);
  }

  // No field gets a default here. The two sizes lie at 4 and 6 and the two rates at 8 and 12, and
  // each setter writes just its own field.
  HMHD::HMHD(){setType("hmhd");}
  void HMHD::setMaxPDUSize(uint16_t newSize){setInt16((short)newSize, 4);}
  uint16_t HMHD::getMaxPDUSize(){return (uint16_t)getInt16(4);}
  void HMHD::setAvgPDUSize(uint16_t newSize){setInt16((short)newSize, 6);}
  uint16_t HMHD::getAvgPDUSize(){return (uint16_t)getInt16(6);}
  void HMHD::setMaxBitRate(uint32_t newRate){setInt32(newRate, 8);}
  uint32_t HMHD::getMaxBitRate(){return getInt32(8);}
  void HMHD::setAvgBitRate(uint32_t newRate){setInt32(newRate, 12);}
  uint32_t HMHD::getAvgBitRate(){return getInt32(12);}

  std::string HMHD::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[hmhd] Hint Media Header Box (") + fullBox::toPrettyString(indent);
    out += dumpLine(indent + 1, "maxPDUSize: " + std::to_string(getMaxPDUSize()));
    out += dumpLine(indent + 1, "avgPDUSize: " + std::to_string(getAvgPDUSize()));
    out += dumpLine(indent + 1, "maxBitRate: " + std::to_string(getMaxBitRate()));
    out += dumpLine(indent + 1, "avgBitRate: " + std::to_string(getAvgBitRate()));
    return out;
  }

  NMHD::NMHD(){
    setType("nmhd");
    setFlags(0);
  }

  std::string NMHD::toPrettyString(uint32_t indent){
    return dumpHeader(*this, indent, "[nmhd] Null Media Header Box (") + fullBox::toPrettyString(indent);
  }

  DREF::DREF(){
    setType("dref");
    setFlags(0);
    // The count has to be stored before setDataEntry runs, because that reads it to tell an
    // appended entry from a replaced one.
    setInt32(0, 4);
    URL self;
    // Flag 1 says that the media data is in the same file as this box, so the entry needs no
    // location.
    self.setFlags(1);
    setDataEntry(self, 0);
  }

  uint32_t DREF::getEntryCount(){return getInt32(4);}

  void DREF::setDataEntry(Box &newDataEntry, size_t index){
    uint32_t count = getEntryCount();
    // Index 0xFFFFFFFF is refused because n + 1 would wrap the 32-bit count to zero.
    if (index >= 0xFFFFFFFFull){return;}
    uint32_t n = (uint32_t)index;
    // The count is at payload 4, before the entries: raising it first moves nothing.
    if (n >= count){setInt32(n + 1, 4);}
    // If the entry could not be put in place, the old count is restored, so it does not announce
    // an entry that is absent. When an existing entry is replaced the count never changed and
    // needs no restoring.
    if (!putBoxAt(*this, 8, count, newDataEntry, n, true) && n >= count){setInt32(count, 4);}
  }

  Box &DREF::getDataEntry(size_t index){
    uint32_t count = getEntryCount();
    if (index > count){
      // A reference is returned, so the empty box must outlive the call. It is one object per
      // thread, reset each time so that what an earlier caller wrote to it does not show; a later
      // call of this kind on the same thread resets it under anyone still holding it.
      thread_local Box empty;
      empty.resetToEmpty();
      return empty;
    }
    return getBox(stepOver(*this, 8, index));
  }

  std::string DREF::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[dref] Data Reference Box (") + fullBox::toPrettyString(indent);
    uint32_t count = getEntryCount();
    out += dumpLine(indent + 1, "EntryCount: " + std::to_string(count));
    return out + boxDumps(*this, 8, count, indent + 1);
  }

  URL::URL(){setType("url ");}
  void URL::setLocation(const std::string &newLocation){setString(newLocation, 4);}
  std::string URL::getLocation(){return textAt(*this, 4);}

  std::string URL::toPrettyString(uint32_t indent){
    return dumpHeader(*this, indent, "[url ] URL Box (") + fullBox::toPrettyString(indent) +
           dumpLine(indent + 1, "Location: " + getLocation());
  }

  URN::URN(){setType("urn ");}
  void URN::setName(const std::string &newName){setString(newName, 4);}
  std::string URN::getName(){return textAt(*this, 4);}
  // The location starts behind the name and its terminator: with the name "abc" that is 4 + 3 + 1
  // = 8. The offset comes from the name stored at this moment, so set the name first.
  void URN::setLocation(const std::string &newLocation){setString(newLocation, 4 + getStringLen(4) + 1);}
  std::string URN::getLocation(){return textAt(*this, 4 + getStringLen(4) + 1);}

  std::string URN::toPrettyString(uint32_t indent){
    return dumpHeader(*this, indent, "[urn ] URN Box (") + fullBox::toPrettyString(indent) +
           dumpLine(indent + 1, "Name: " + getName()) + dumpLine(indent + 1, "Location: " + getLocation());
  }
}// namespace MP4
