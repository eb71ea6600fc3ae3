/// \file mp4_dash.h
/// The segment index box (sidx, ISO/IEC 14496-12) and the initial object
/// descriptor box (iods, ISO/IEC 14496-14). Typed views: no member data.
#pragma once
#include "lib/mp4_generic.h"
#include <cstdint>
#include <string>

namespace MP4{
  struct SegmentReference{
    bool referenceType;
    uint32_t referencedSize; ///< 31 bits
    uint32_t subSegmentDuration;
    bool startsWithSAP;
    uint8_t sapType; ///< the SAP type times 16 (bits 6..4)
    uint32_t sapDeltaTime; ///< 28 bits
  };

  /// Fields lie at the offsets of the version byte read at each access (the
  /// 64-bit layout for any version but 0): set the version first.
  class SIDX : public fullBox{
  public:
    SIDX();
    void setReferenceID(uint32_t newReferenceID);
    uint32_t getReferenceID();
    void setTimescale(uint32_t newTimescale);
    uint32_t getTimescale();
    void setEarliestPresentationTime(uint64_t newEarliestPresentationTime);
    uint64_t getEarliestPresentationTime();
    void setFirstOffset(uint64_t newFirstOffset);
    uint64_t getFirstOffset();
    uint16_t getReferenceCount();
    /// Raises the count to n + 1 as needed (n below 65535, the count's limit).
    /// The size is kept to 31 bits and the delta time to 28, so neither can
    /// reach the type or SAP bits.
    void setReference(SegmentReference &newRef, size_t index);
    /// All zero past the count.
    SegmentReference getReference(size_t index);
    std::string toPrettyString(uint32_t indent = 0);

  private:
    size_t at(size_t narrow, size_t wide) const{return getVersion() ? wide : narrow;}
  };

  class IODS : public fullBox{
  public:
    /// An initial object descriptor that requires no profile: 21 bytes.
    IODS();
    void setIODTypeTag(char value);
    uint8_t getIODTypeTag();
    void setDescriptorTypeLength(char length);
    uint8_t getDescriptorTypeLength();
    void setODID(short id);
    short getODID();
    void setODProfileLevel(char value);
    uint8_t getODProfileLevel();
    void setODSceneLevel(char value);
    uint8_t getODSceneLevel();
    void setODAudioLevel(char value);
    uint8_t getODAudioLevel();
    void setODVideoLevel(char value);
    uint8_t getODVideoLevel();
    void setODGraphicsLevel(char value);
    uint8_t getODGraphicsLevel();
    std::string toPrettyString(uint32_t indent = 0);
  };
}// namespace MP4
