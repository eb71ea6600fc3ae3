// Protection scheme information: sinf, frma, schm and schi.
#include "mp4_protection.h"
#include <cstdio>
#include <cstring>

namespace MP4{
  namespace{
    // The highest position itself is valid: setEntry and getEntry turn away only numbers above 4,
    // so 0 to 4 give five positions.
    const uint32_t LAST_ENTRY = 4;

    // One box per thread, assigned again from errorBox() on each call. The reference outlives the
    // call, but the next call on the same thread overwrites what it refers to.
    Box &errorView(){
      thread_local Box view(errorBox());
      return view = errorBox();
    }

    /// The box itself, or for a view a copy of it: a view may be the shared
    /// child view, which the child lookups of its dump replace.
    template <class T> T &stable(T &box, bool managed, Box &copy){
      if (managed){return box;}
      copy = box;
      // The copy is a plain Box, so this cast relies on T adding no data members. The caller owns
      // the copy and must keep it alive as long as the returned reference.
      return static_cast<T &>(copy);
    }
  }// namespace

  SINF::SINF(){setType("sinf");}

  void SINF::setEntry(Box &newEntry, uint32_t no){
    if (no > LAST_ENTRY){return;}
    ChildWalk walk(*this, 0);
    uint64_t at;
    uint32_t count = 0;
    // Ends with the smaller of no and the number of children found. With two children and no = 4
    // it stops at 2, and putBoxAt gets both numbers, so it can tell that positions 2 and 3 are
    // missing.
    while (count < no && walk.next(at)){++count;}
    putBoxAt(*this, 0, count, newEntry, no, true);
  }

  Box &SINF::getEntry(uint32_t no){
    if (no > LAST_ENTRY){return errorView();}
    return getBox(stepOver(*this, 0, no));
  }

  std::string SINF::toPrettyString(uint32_t indent){
    Box copy;
    SINF &self = stable(*this, managed, copy);
    std::string out = dumpHeader(self, indent, "[sinf] Protection Scheme Info Box (");
    // Four positions, one fewer than the accessors take.
    for (uint32_t i = 0; i < LAST_ENTRY; ++i){
      // Taken by value, because dumping this child may look up its own children and so replace the
      // shared view that getEntry returned.
      Box entry = self.getEntry(i);
      if (!entry.isType("erro")){out += entry.toPrettyString(indent + 2);}
    }
    return out + "\n";
  }

  FRMA::FRMA(const std::string &originalFormat){
    setType("frma");
    setOriginalFormat(originalFormat);
  }

  void FRMA::setOriginalFormat(const std::string &newFormat){
    setFixedBytes(*this, newFormat, 0, 4);
  }

  std::string FRMA::getOriginalFormat(){return bytesPresent(*this, 0, 4);}

  std::string FRMA::toPrettyString(uint32_t indent){
    return dumpHeader(*this, indent, "[frma] Original Format Box (") +
           dumpLine(indent + 2, "Original Format: " + getOriginalFormat());
  }

  SCHM::SCHM(uint32_t schemeType, uint32_t schemeVersion){
    setType("schm");
    setFlags(0);
    setSchemeType(schemeType);
    setSchemeVersion(schemeVersion);
  }

  void SCHM::setSchemeType(uint32_t newType){
    // Byte by byte, since setInt32 would store the most significant byte first. 0x636E6563 puts
    // 0x63, 0x65, 0x6E, 0x63 at payload 4 to 7, which reads "cenc".
    for (size_t i = 0; i < 4; ++i){setInt8((char)(newType >> (8 * i)), 4 + i);}
  }

  uint32_t SCHM::getSchemeType(){
    uint32_t type = 0;
    for (size_t i = 0; i < 4; ++i){type |= (uint32_t)getInt8(4 + i) << (8 * i);}
    return type;
  }

  void SCHM::setSchemeVersion(uint32_t newVersion){setInt32(newVersion, 8);}
  uint32_t SCHM::getSchemeVersion(){return getInt32(8);}

  void SCHM::setSchemeURI(const std::string &newURI){
    // getSchemeURI answers only when this bit is set; the OR keeps the other flags.
    setFlags(getFlags() | 1);
    setString(newURI, 12);
  }

  std::string SCHM::getSchemeURI(){
    // At an extent of 12 or less no text byte exists, so the pointer formed below would already be
    // at or past the end.
    if (!(getFlags() & 1) || payloadExtent() <= 12){return "";}
    return std::string(payloadStart() + 12, getStringLen(12));
  }

  std::string SCHM::toPrettyString(uint32_t indent){
    // The header first: the reads below grow a short owned box.
    std::string out = dumpHeader(*this, indent, "[schm] Scheme Type Box (");
    uint32_t type = getSchemeType();
    std::string letters;
    // Stops at the first zero byte, lowest byte first: 0x00006563 prints "ce" and type 0 prints
    // nothing.
    for (size_t i = 0; i < 4 && (char)(type >> (8 * i)); ++i){letters += (char)(type >> (8 * i));}
    char version[16];
    snprintf(version, sizeof(version), "0x%.8x", getSchemeVersion());
    out += dumpLine(indent + 2, "SchemeType: " + letters) + dumpLine(indent + 2, std::string("SchemeVersion: ") + version);
    if (getFlags() & 1){out += dumpLine(indent + 2, "SchemeURI: " + getSchemeURI());}
    return out;
  }

  SCHI::SCHI(){setType("schi");}
  void SCHI::setContent(Box &newContent){setBox(newContent, 0);}
  Box &SCHI::getContent(){return getBox(0);}

  std::string SCHI::toPrettyString(uint32_t indent){
    Box copy;
    SCHI &self = stable(*this, managed, copy);
    std::string out = dumpHeader(self, indent, "[schi] Scheme Information Box (");
    // A copy for the same reason as in the sinf dump: the child's own dump may replace the shared
    // view.
    Box content = self.getContent();
    return out + content.toPrettyString(indent + 2);
  }
}// namespace MP4
