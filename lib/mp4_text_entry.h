/// \file mp4_text_entry.h
/// The 3GPP timed text sample entry (3GPP TS 26.245) "tx3g" and its font
/// table "ftab".
#pragma once
#include "lib/mp4_sample_entry.h"
#include <cstdint>
#include <memory>
#include <string>

namespace QVSC{class Meta;}

namespace MP4{
  struct BoxRecord{
    int16_t top;
    int16_t left;
    int16_t bottom;
    int16_t right;
  };

  struct StyleRecord{
    uint16_t startChar;
    uint16_t endChar;
    uint16_t fontID;
    uint8_t faceStyleFlags;
    uint8_t fontSize;
    uint8_t textColor[4];
  };

  /// One font of a font table. Copies share the name bytes, which live as
  /// long as any copy does.
  struct FontRecord{
    FontRecord();
    /// Keeps the low 8 bits of the name's length and that many bytes.
    void setFont(const char *name);
    uint16_t fontID;
    uint8_t fontNameLength;
    char *font; ///< fontNameLength bytes and a NUL, or null

  private:
    std::shared_ptr<char> name;
  };

  /// Display flags, justification, colours, the default text box and style
  /// at payload 8-37; the font table from 38.
  class TextSampleEntry : public SampleEntry{
  public:
    TextSampleEntry();
    /// The defaults, typed "tx3g" for the codec "subtitle" (without a font
    /// table); other codecs keep "erro".
    TextSampleEntry(const QVSC::Meta &meta, size_t track);
    void setFontTableBox(Box &box);
    void setDisplayFlags(uint32_t flags);
    uint32_t getDisplayFlags();
    void setHorizontalJustification(int8_t value);
    int8_t getHorizontalJustification();
    void setVerticalJustification(int8_t value);
    int8_t getVerticalJustification();
    /// Component i (0 red, 1 green, 2 blue, 3 alpha).
    void setBackgroundColorRGBA(uint8_t i, uint8_t value);
    uint8_t getBackgroundColorRGBA(uint8_t i);
    void setDefaultTextBox(BoxRecord rec);
    BoxRecord getDefaultTextBox();
    void setStyleRecord(StyleRecord rec);
    StyleRecord getStyleRecord();
    std::string toPrettyTextString(uint32_t indent, const std::string &label);
  };

  class TX3G : public TextSampleEntry{
  public:
    TX3G();
    std::string toPrettyString(uint32_t indent = 0);
  };

  /// A 16-bit count and one record: font ID, name length, name.
  class FTAB : public Box{
  public:
    /// One record: font 1, "Serif".
    FTAB();
    void setFontRecordCount(uint16_t count);
    /// Writes record 0 in place of the one there.
    void setFontRecord(FontRecord record);

  private:
    FontRecord fontRecord;
  };
}// namespace MP4
