// File type, movie, track and edit list boxes.
#include "bitfields.h"
#include "mp4_generic.h"
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>

namespace MP4{
  namespace{

    /// 2.30 fixed point for the column u, v, w (entries 2, 5, 8), else 16.16.
    double matrixFactor(size_t index){return (index % 3 == 2) ? 1073741824.0 : 65536.0;}

    /// Truncation toward zero that saturates instead of overflowing.
    template <class T> T truncated(double v){
      // Comparisons with NaN are false, so without this line it would slip through both limits to
      // the cast, which is undefined for it.
      if (std::isnan(v)){return 0;}
      // The test must include equality. For int64_t the maximum rounds up to 2^63 as a double, a
      // value that no longer fits the type.
      if (v >= (double)std::numeric_limits<T>::max()){return std::numeric_limits<T>::max();}
      if (v <= (double)std::numeric_limits<T>::min()){return std::numeric_limits<T>::min();}
      return (T)v;
    }

    // Only the signs of the upper left 2x2 part count, so scaling does not matter. The
    // off-diagonal pair is tested first: a = 0, b = 1, c = -1, d = 0 gives 90. Whatever fits none
    // of the four patterns, such as a mirrored picture with a < 0 and d > 0, is reported as 0.
    template <class T> uint16_t rotation(T a, T b, T c, T d){
      if (b > 0 && c < 0){return 90;}
      if (b < 0 && c > 0){return 270;}
      if (a > 0 && d > 0){return 0;}
      if (a < 0 && d < 0){return 180;}
      return 0;
    }
  }// namespace

  FTYP::FTYP(bool fillDefaults){
    setType("ftyp");
    // Without defaults the box has its type and no brands, ready to be filled by the caller.
    if (!fillDefaults){return;}
    setMajorBrand("isom");
    // These four bytes are the number 512 in big-endian order. They include zeros, which works
    // because setFourCC takes four bytes and does not treat its argument as a terminated string.
    setMinorVersion("\000\000\002\000");
    const char *brands[] = {"isom", "iso2", "avc1", "mp41", "Vorn"};
    for (size_t i = 0; i < 5; ++i){setCompatibleBrand(brands[i], i);}
  }

  // The four characters are read as one big-endian number and written as one, so they land in the
  // payload in their original order. The argument must have at least four readable bytes.
  void FTYP::setFourCC(const char *code, size_t index){setInt32(Bit::btohl(code), index);}

  // Read-only: a short payload reads empty and does not grow.
  std::string FTYP::fourCC(size_t index){
    // All four bytes have to be inside the payload; a partly present code counts as absent.
    if (index + 4 > payloadExtent()){return "";}
    return std::string(payloadStart() + index, 4);
  }

  void FTYP::setMajorBrand(const char *newMajorBrand){setFourCC(newMajorBrand, 0);}
  std::string FTYP::getMajorBrand(){return fourCC(0);}
  void FTYP::setMinorVersion(const char *newMinorVersion){setFourCC(newMinorVersion, 4);}

  std::string FTYP::getMinorVersionRaw(){
    std::string raw = fourCC(4);
    // A version of four zero bytes is returned as empty, so callers cannot tell it from a missing
    // one.
    return raw == std::string(4, '\0') ? "" : raw;
  }

  std::string FTYP::getMinorVersion(){
    std::string raw = getMinorVersionRaw();
    std::string hex;
    char buf[3];
    for (char c : raw){
      // The cast to uint8_t comes first because char may be signed: 0xFF would otherwise widen to
      // FFFFFFFF, and the 3 byte buffer would keep just its first two digits. The default version
      // comes out as "00000200".
      snprintf(buf, sizeof(buf), "%.2X", (unsigned)(uint8_t)c);
      hex += buf;
    }
    return hex;
  }

  size_t FTYP::getCompatibleBrandCount(){
    uint64_t payload = payloadExtent();
    // The brands start behind the major brand and the minor version. The size is tested first
    // because the unsigned subtraction would wrap for a payload under 8 bytes. A payload of 28
    // bytes gives (28 - 8) / 4 = 5; one to three leftover bytes are not counted.
    return payload < 8 ? 0 : (payload - 8) / 4;
  }

  void FTYP::setCompatibleBrand(const char *newCompatibleBrand, size_t index){
    // The limit keeps the offset and the four bytes written there within 32 bits. The highest
    // index let through is 1073741820, which ends at 8 + 4 * 1073741820 + 4 = 4294967292.
    if (index < (0xFFFFFFFFull - 8) / 4){setFourCC(newCompatibleBrand, 8 + 4 * index);}
  }

  std::string FTYP::getCompatibleBrand(size_t index){
    return index < getCompatibleBrandCount() ? fourCC(8 + 4 * index) : "";
  }

  std::string FTYP::dump(uint32_t indent, const char *label, bool hexMinor){
    std::string out = dumpHeader(*this, indent, label);
    out += dumpLine(indent + 1, "MajorBrand: " + getMajorBrand());
    // The file type box shows the minor version as hex digits, the fragment type box as the raw
    // characters.
    out += dumpLine(indent + 1, hexMinor ? "MinorVersion: 0x" + getMinorVersion() : "MinorVersion: " + getMinorVersionRaw());
    size_t count = getCompatibleBrandCount();
    out += dumpLine(indent + 1, "CompatibleBrands (" + std::to_string(count) + "):");
    for (size_t i = 0; i < count; ++i){
      out += dumpLine(indent + 2, "[" + std::to_string(i) + "] CompatibleBrand: " + getCompatibleBrand(i));
    }
    return out;
  }

  std::string FTYP::toPrettyString(uint32_t indent){return dump(indent, "[ftyp] File Type (", true);}

  // The base constructor has already set the type to "ftyp" and written any defaults; this
  // replaces the type and keeps the rest.
  STYP::STYP(bool fillDefaults) : FTYP(fillDefaults){setType("styp");}
  std::string STYP::toPrettyString(uint32_t indent){return dump(indent, "[styp] Fragment Type (", false);}

  void timedHeader::setTime(uint64_t value, size_t narrow, size_t wideAt){
    // The layout is looked up at every call, so it must be settled before the fields are written:
    // a value stored under one layout is looked for elsewhere under the other. In the narrow
    // layout the upper half of the value is dropped, so 0x100000005 is stored as 5.
    if (wide()){
      setInt64(value, wideAt);
    }else{
      setInt32((uint32_t)value, narrow);
    }
  }

  uint64_t timedHeader::getTime(size_t narrow, size_t wideAt){return wide() ? getInt64(wideAt) : getInt32(narrow);}

  // The creation time comes first in both layouts, hence the same offset twice. The modification
  // time follows it at 4 + 4 = 8 or 4 + 8 = 12.
  void timedHeader::setCreationTime(uint64_t newCreationTime){setTime(newCreationTime, 4, 4);}
  uint64_t timedHeader::getCreationTime(){return getTime(4, 4);}
  void timedHeader::setModificationTime(uint64_t newModificationTime){setTime(newModificationTime, 8, 12);}
  uint64_t timedHeader::getModificationTime(){return getTime(8, 12);}

  MVHD::MVHD(uint64_t duration){
    setType("mvhd");
    // The last byte of the version 0 payload is written first, so the box is at full size before
    // the fields are set: 100 bytes and the 8 byte header make 108. If it did not grow, the
    // defaults are skipped.
    setInt8(0, 99);
    if (boxedSize() != 108){return;}
    setTimeScale(1000);
    setDuration(duration);
    // The rate is 16.16 fixed point and the volume below is 8.8, so both defaults mean 1.0.
    setRate(0x00010000);
    setVolume(0x0100);
    // The identity matrix. The index comes first here, while TKHD::setMatrix takes the value
    // first; both arguments are numbers, so the compiler does not catch a swap.
    setMatrix(0, 1);
    setMatrix(4, 1);
    setMatrix(8, 1);
    // All ones is the format's way of saying that a free track ID has to be searched for.
    setNextTrackID(0xFFFFFFFF);
  }

  void MVHD::setTimeScale(uint32_t newTimeScale){setInt32(newTimeScale, at(12, 20));}
  uint32_t MVHD::getTimeScale(){return getInt32(at(12, 20));}
  void MVHD::setDuration(uint64_t newDuration){setTime(newDuration, 16, 24);}
  uint64_t MVHD::getDuration(){return getTime(16, 24);}
  void MVHD::setRate(uint32_t newRate){setInt32(newRate, at(20, 32));}
  uint32_t MVHD::getRate(){return getInt32(at(20, 32));}
  void MVHD::setVolume(uint16_t newVolume){setInt16((short)newVolume, at(24, 36));}
  uint16_t MVHD::getVolume(){return (uint16_t)getInt16(at(24, 36));}
  size_t MVHD::getMatrixCount(){return 9;}

  void MVHD::setMatrix(size_t index, double newMatrix){
    if (index > 8){return;}
    // The signed step keeps negative entries in two's complement: -1 in a 16.16 entry is stored as
    // 0xFFFF0000. Values too large are held at the limit, which for the 2.30 column lies just
    // under 2. The matrix follows the volume and 10 reserved bytes: 24 + 2 + 10 = 36, or 48 in the
    // wide layout.
    setInt32((uint32_t)truncated<int32_t>(newMatrix * matrixFactor(index)), at(36, 48) + 4 * index);
  }

  double MVHD::getMatrix(size_t index){
    if (index > 8){return 0;}
    // The stored number has to be read as signed before it is divided, or negative entries would
    // appear as large positive ones.
    return (int32_t)getInt32(at(36, 48) + 4 * index) / matrixFactor(index);
  }

  // The matrix is stored row by row, so entries 0, 1, 3 and 4 form its upper left 2x2 part.
  uint16_t MVHD::getRotation(){return rotation(getMatrix(0), getMatrix(1), getMatrix(3), getMatrix(4));}
  // The nine matrix entries take 36 bytes and 24 predefined bytes follow, which gives 36 + 36 + 24
  // = 96, or 108 with 64-bit times.
  void MVHD::setNextTrackID(uint32_t newNextTrackID){setInt32(newNextTrackID, at(96, 108));}
  uint32_t MVHD::getNextTrackID(){return getInt32(at(96, 108));}

  std::string MVHD::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[mvhd] Movie Header Box (") + fullBox::toPrettyString(indent);
    out += dumpLine(indent + 1, "CreationTime: " + std::to_string(getCreationTime()));
    out += dumpLine(indent + 1, "ModificationTime: " + std::to_string(getModificationTime()));
    out += dumpLine(indent + 1, "TimeScale: " + std::to_string(getTimeScale()));
    out += dumpLine(indent + 1, "Duration: " + std::to_string(getDuration()));
    out += dumpLine(indent + 1, "Rate: " + std::to_string(getRate()));
    out += dumpLine(indent + 1, "Volume: " + std::to_string(getVolume()));
    // A stream prints 1 as "1", where std::to_string would give "1.000000" for a double.
    std::ostringstream m;
    for (size_t i = 0; i < 9; ++i){m << (i ? ", " : "") << getMatrix(i);}
    out += dumpLine(indent + 1, "Matrix: " + m.str());
    out += dumpLine(indent + 1, "Rotation (calculated from Matrix): " + std::to_string(getRotation()));
    out += dumpLine(indent + 1, "next_track_ID: " + std::to_string(getNextTrackID()));
    return out;
  }

  MEHD::MEHD(){setType("mehd");}

  void MEHD::setFragmentDuration(uint64_t duration){
    // The duration is the sole field, so its offset is 4 for both versions and just its width
    // differs. Any version but 0 selects 64 bits, so set the version before the duration.
    if (getVersion()){
      setInt64(duration, 4);
    }else{
      setInt32((uint32_t)duration, 4);
    }
  }

  uint64_t MEHD::getFragmentDuration(){return getVersion() ? getInt64(4) : getInt32(4);}

  std::string MEHD::toPrettyString(uint32_t indent){
    return dumpHeader(*this, indent, "[mehd] Movie Extends Header Box (") + fullBox::toPrettyString(indent) +
           dumpLine(indent + 1, "FragmentDuration: " + std::to_string(getFragmentDuration()));
  }

  TREX::TREX(uint32_t trackId){
    setType("trex");
    setFlags(0);
    setTrackID(trackId);
    // Sample descriptions are numbered from 1, so this points to the first one and not the second.
    setDefaultSampleDescriptionIndex(1);
    setDefaultSampleDuration(0);
    setDefaultSampleSize(0);
    setDefaultSampleFlags(0);
  }

  void TREX::setTrackID(uint32_t newTrackID){setInt32(newTrackID, 4);}
  uint32_t TREX::getTrackID(){return getInt32(4);}
  void TREX::setDefaultSampleDescriptionIndex(uint32_t newIndex){setInt32(newIndex, 8);}
  uint32_t TREX::getDefaultSampleDescriptionIndex(){return getInt32(8);}
  void TREX::setDefaultSampleDuration(uint32_t newDuration){setInt32(newDuration, 12);}
  uint32_t TREX::getDefaultSampleDuration(){return getInt32(12);}
  void TREX::setDefaultSampleSize(uint32_t newSize){setInt32(newSize, 16);}
  uint32_t TREX::getDefaultSampleSize(){return getInt32(16);}
  void TREX::setDefaultSampleFlags(uint32_t newFlags){setInt32(newFlags, 20);}
  uint32_t TREX::getDefaultSampleFlags(){return getInt32(20);}

  std::string TREX::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[trex] Track Extends (");
    out += dumpLine(indent + 1, "TrackID: " + std::to_string(getTrackID()));
    out += dumpLine(indent + 1, "DefaultSampleDescriptionIndex : " + std::to_string(getDefaultSampleDescriptionIndex()));
    out += dumpLine(indent + 1, "DefaultSampleDuration : " + std::to_string(getDefaultSampleDuration()));
    out += dumpLine(indent + 1, "DefaultSampleSize : " + std::to_string(getDefaultSampleSize()));
    out += dumpLine(indent + 1, "DefaultSampleFlags : " + std::to_string(getDefaultSampleFlags()));
    return out;
  }

  TKHD::TKHD(uint32_t trackId, uint64_t duration, uint32_t width, uint32_t height){
    // This has to come first: it brings the payload to full size and writes the defaults that the
    // setters below do not touch.
    layOut();
    setTrackID(trackId);
    setDuration(duration);
    setWidth(width);
    setHeight(height);
  }

  void TKHD::layOut(){
    setType("tkhd");
    // As in MVHD, one write brings the payload to full size: 84 bytes plus the 8 byte header make
    // 92. Otherwise no default is written.
    setInt8(0, 83);
    if (boxedSize() != 92){return;}
    // Bit 1 marks the track as enabled and bit 2 as used in the movie.
    setFlags(3);
    // The value comes first and the index second, the reverse of MVHD::setMatrix. Entries 0, 4 and
    // 8 are the diagonal of the identity matrix.
    setMatrix(1, 0);
    setMatrix(1, 4);
    setMatrix(1, 8);
    setVolume(0x0100);
  }

  void TKHD::setTrackID(uint32_t newTrackID){setInt32(newTrackID, at(12, 20));}
  uint32_t TKHD::getTrackID(){return getInt32(at(12, 20));}
  // Four reserved bytes lie between the track ID and the duration, so the offset is 12 + 4 + 4 =
  // 20, or 20 + 4 + 4 = 28.
  void TKHD::setDuration(uint64_t newDuration){setTime(newDuration, 20, 28);}
  uint64_t TKHD::getDuration(){return getTime(20, 28);}
  // Eight reserved bytes follow the duration: 20 + 4 + 8 = 32, or 28 + 8 + 8 = 44.
  void TKHD::setLayer(uint16_t newLayer){setInt16((short)newLayer, at(32, 44));}
  uint16_t TKHD::getLayer(){return (uint16_t)getInt16(at(32, 44));}
  void TKHD::setAlternateGroup(uint16_t newAlternateGroup){setInt16((short)newAlternateGroup, at(34, 46));}
  uint16_t TKHD::getAlternateGroup(){return (uint16_t)getInt16(at(34, 46));}
  void TKHD::setVolume(uint16_t newVolume){setInt16((short)newVolume, at(36, 48));}
  uint16_t TKHD::getVolume(){return (uint16_t)getInt16(at(36, 48));}
  size_t TKHD::getMatrixCount(){return 9;}

  void TKHD::setMatrix(int32_t newMatrix, size_t index){
    if (index > 8){return;}
    // The product wraps to its low 32 bits.
    int64_t product = (int64_t)newMatrix * (int64_t)matrixFactor(index);
    // Entries are whole numbers here, so 1 is stored as 0x00010000, or as 0x40000000 in the third
    // column. Unlike MVHD, which holds values at the limit, this keeps the low bits.
    setInt32((uint32_t)product, at(40, 52) + 4 * index);
  }

  int32_t TKHD::getMatrix(size_t index){
    if (index > 8){return 0;}
    // The integer division drops the fraction toward zero, so a stored 0.5 or -0.5 reads as 0.
    return (int32_t)((int64_t)(int32_t)getInt32(at(40, 52) + 4 * index) / (int64_t)matrixFactor(index));
  }

  // This works on the whole parts from getMatrix, so an entry between -1 and 1 counts as zero in
  // the sign tests.
  uint16_t TKHD::getRotation(){return rotation(getMatrix(0), getMatrix(1), getMatrix(3), getMatrix(4));}
  // The size is unsigned 16.16 fixed point, so 1920 is stored as 0x07800000. The 64-bit step is
  // needed for sizes from 32768 up: 40000 * 65536 = 2621440000 does not fit an int32_t.
  void TKHD::setWidth(double newWidth){setInt32((uint32_t)truncated<int64_t>(newWidth * 65536.0), at(76, 88));}
  double TKHD::getWidth(){return getInt32(at(76, 88)) / 65536.0;}
  void TKHD::setHeight(double newHeight){setInt32((uint32_t)truncated<int64_t>(newHeight * 65536.0), at(80, 92));}
  double TKHD::getHeight(){return getInt32(at(80, 92)) / 65536.0;}

  std::string TKHD::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[tkhd] Track Header Box (") + fullBox::toPrettyString(indent);
    out += dumpLine(indent + 1, "CreationTime: " + std::to_string(getCreationTime()));
    out += dumpLine(indent + 1, "ModificationTime: " + std::to_string(getModificationTime()));
    out += dumpLine(indent + 1, "TrackID: " + std::to_string(getTrackID()));
    out += dumpLine(indent + 1, "Duration: " + std::to_string(getDuration()));
    out += dumpLine(indent + 1, "Layer: " + std::to_string(getLayer()));
    out += dumpLine(indent + 1, "AlternateGroup: " + std::to_string(getAlternateGroup()));
    out += dumpLine(indent + 1, "Volume: " + std::to_string(getVolume()));
    std::string m;
    for (size_t i = 0; i < 9; ++i){m += (i ? ", " : "") + std::to_string(getMatrix(i));}
    out += dumpLine(indent + 1, "Matrix: " + m);
    out += dumpLine(indent + 1, "Rotation (calculated from Matrix): " + std::to_string(getRotation()));
    std::ostringstream w, h;
    w << getWidth();
    h << getHeight();
    out += dumpLine(indent + 1, "Width: " + w.str());
    out += dumpLine(indent + 1, "Height: " + h.str());
    return out;
  }

  ELST::ELST(){
    setType("elst");
    setFlags(0);
  }

  // Returns the payload offset of an entry and sets width to the size of its two leading fields.
  // An entry is 4 + 4 + 2 + 2 = 12 bytes, or 8 + 8 + 2 + 2 = 20 in version 1, behind 8 bytes of
  // version, flags and count. Entry 2 thus starts at 8 + 24 = 32 or 8 + 40 = 48. The
  // multiplication is done in 64 bits so that a large index does not wrap.
  uint64_t ELST::entry(uint32_t cnt, size_t &width) const{
    bool wide = getVersion() == 1;
    width = wide ? 8 : 4;
    return 8 + (uint64_t)cnt * (wide ? 20 : 12);
  }

  // The entry setters do not touch the count, so the caller has to keep it in step with the
  // entries written. The version must be set before any entry, because it decides where each one
  // lies.
  void ELST::setCount(uint32_t newVal){setInt32(newVal, 4);}
  uint32_t ELST::getCount(){return getInt32(4);}

  void ELST::setSegmentDuration(uint32_t cnt, uint64_t newVal){
    size_t w;
    uint64_t p = entry(cnt, w);
    if (w == 8){
      setInt64(newVal, p);
    }else{
      setInt32((uint32_t)newVal, p);
    }
  }

  uint64_t ELST::getSegmentDuration(uint32_t cnt){
    size_t w;
    uint64_t p = entry(cnt, w);
    return w == 8 ? getInt64(p) : getInt32(p);
  }

  void ELST::setMediaTime(uint32_t cnt, uint64_t newVal){
    size_t w;
    // The media time follows the segment duration, which is w bytes wide.
    uint64_t p = entry(cnt, w) + w;
    if (w == 8){
      setInt64(newVal, p);
    }else{
      // The format marks an empty edit with a media time of -1. Passed in as all ones, it is cut
      // to 0xFFFFFFFF here, which is still -1 in 32 bits.
      setInt32((uint32_t)newVal, p);
    }
  }

  uint64_t ELST::getMediaTime(uint32_t cnt){
    size_t w;
    uint64_t p = entry(cnt, w) + w;
    return w == 8 ? getInt64(p) : getInt32(p);
  }

  void ELST::setMediaRateInteger(uint32_t cnt, uint16_t newVal){
    size_t w;
    // The rate lies behind both w byte fields, 8 or 16 bytes into the entry; its fraction is two
    // bytes further on.
    uint64_t p = entry(cnt, w) + 2 * w;
    setInt16((short)newVal, p);
  }

  uint16_t ELST::getMediaRateInteger(uint32_t cnt){
    size_t w;
    uint64_t p = entry(cnt, w) + 2 * w;
    return (uint16_t)getInt16(p);
  }

  void ELST::setMediaRateFraction(uint32_t cnt, uint16_t newVal){
    size_t w;
    uint64_t p = entry(cnt, w) + 2 * w + 2;
    setInt16((short)newVal, p);
  }

  uint16_t ELST::getMediaRateFraction(uint32_t cnt){
    size_t w;
    uint64_t p = entry(cnt, w) + 2 * w + 2;
    return (uint16_t)getInt16(p);
  }

  std::string ELST::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[elst] Edit List Box (") + fullBox::toPrettyString(indent);
    uint32_t count = getCount();
    out += dumpLine(indent + 1, "Count: " + std::to_string(count));
    size_t w;
    // The distance between two neighbouring entries is their size, 12 or 20, so the layout is
    // spelled out in entry() alone. The width left in w is not used afterwards.
    uint64_t entrySize = entry(1, w) - entry(0, w);
    // The loop below is bounded by this number and not by the stored count, because the getters
    // grow the box when they read past its end, and a count taken from a damaged file could be
    // huge.
    uint32_t listed = entriesInside(*this, 8, entrySize, count);
    for (uint32_t n = 0; n < listed; ++n){
      out += dumpLine(indent + 1, "[Entry " + std::to_string(n) + "] ");
      out += dumpLine(indent + 2, "SegmentDuration: " + std::to_string(getSegmentDuration(n)));
      out += dumpLine(indent + 2, "MediaTime: " + std::to_string(getMediaTime(n)));
      out += dumpLine(indent + 2, "MediaRateInteger: " + std::to_string(getMediaRateInteger(n)));
      out += dumpLine(indent + 2, "MediaRateFraction: " + std::to_string(getMediaRateFraction(n)));
    }
    return out + entriesPastEnd(indent + 1, count, listed);
  }

  META::META(){setType("meta");}
  std::string META::toPrettyString(uint32_t indent){return parentFullBox::toPrettyString(indent, "[meta] Meta Box");}
}// namespace MP4
