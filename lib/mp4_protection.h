/// \file mp4_protection.h
/// The protection scheme information of a transformed sample entry
/// (ISO/IEC 14496-12): sinf with up to five children, the original format
/// (frma), the scheme type (schm) and the scheme information (schi) with its
/// one child. Typed views: no member data.
#pragma once
#include "lib/mp4_generic.h"
#include <cstdint>
#include <string>

namespace MP4{
  /// Children end to end from payload 0, at positions 0 to 4. Children are
  /// handed out as this thread's shared view (see Box::getBox).
  class SINF : public Box{
  public:
    SINF();
    /// Positions above 4 are ignored; missing children before the position
    /// become 8-byte "erro" children.
    void setEntry(Box &newEntry, uint32_t no);
    /// Positions above 4 answer the error box. A position where no child
    /// header fits grows an owned box by an "erro" child.
    Box &getEntry(uint32_t no);
    /// Children 0 to 3 that are not "erro", then one empty line.
    std::string toPrettyString(uint32_t indent = 0);
  };

  class FRMA : public Box{
  public:
    FRMA(const std::string &originalFormat);
    /// Exactly 4 bytes: zero-padded, cut after 4.
    void setOriginalFormat(const std::string &newFormat);
    /// The 4 bytes, or those of them the box holds.
    std::string getOriginalFormat();
    std::string toPrettyString(uint32_t indent = 0);
  };

  /// The scheme type is stored least significant byte first: a four-letter
  /// code held in memory on a little-endian machine keeps its letter order.
  class SCHM : public fullBox{
  public:
    SCHM(uint32_t schemeType, uint32_t schemeVersion);
    void setSchemeType(uint32_t newType);
    uint32_t getSchemeType();
    void setSchemeVersion(uint32_t newVersion);
    uint32_t getSchemeVersion();
    /// Sets flag 0x000001 and replaces the text at payload 12.
    void setSchemeURI(const std::string &newURI);
    /// The text up to its NUL or the end of the box; empty without flag
    /// 0x000001.
    std::string getSchemeURI();
    std::string toPrettyString(uint32_t indent = 0);
  };

  class SCHI : public Box{
  public:
    SCHI();
    void setContent(Box &newContent);
    /// The child at payload 0 as this thread's shared view.
    Box &getContent();
    std::string toPrettyString(uint32_t indent = 0);
  };
}// namespace MP4
