// Timed text sample entries and font tables.
#include "defines.h"
#include "mp4_generic.h"
#include "mp4_text_entry.h"
#include <cstring>

namespace MP4{
  namespace{
    // The fixed fields end with the style record: it starts at payload byte 26 and takes 12 bytes,
    // so the font table follows at 38. A longer style record would mean moving this offset too.
    const size_t FONT_TABLE = 38;
    const size_t STYLE = 26;
  }// namespace

  FontRecord::FontRecord() : fontID(0), fontNameLength(0), font(nullptr){INFO_MSG("fontrecord constr");}

  void FontRecord::setFont(const char *newName){
    // The cast wraps instead of clamping: a 300-character name gives 300 - 256 = 44, and the copy
    // and the terminator below use that same 44. A null name gives length 0 and an empty string.
    fontNameLength = (uint8_t)(newName ? strlen(newName) : 0);
    // A fresh buffer, since copies of this record may still point at the old bytes. The array
    // deleter is needed because shared_ptr<char> would otherwise apply plain delete to memory from
    // new[].
    name.reset(new char[fontNameLength + 1], std::default_delete<char[]>());
    if (fontNameLength){memcpy(name.get(), newName, fontNameLength);}
    name.get()[fontNameLength] = 0;
    font = name.get();
    INFO_MSG("font set");
  }

  TextSampleEntry::TextSampleEntry(){
    // A placeholder that the TX3G constructor replaces once this one has run.
    setType("erro");
    setHorizontalJustification(1);
    setVerticalJustification(-1);
    setDisplayFlags(0);
    setStyleRecord(StyleRecord{0, 0, 1, 0, 18, {255, 255, 255, 255}});
    for (uint8_t i = 0; i < 4; ++i){setBackgroundColorRGBA(i, 0);}
    setDefaultTextBox(BoxRecord{0, 0, 0, 0});
  }

  void TextSampleEntry::setFontTableBox(Box &box){setBox(box, FONT_TABLE);}
  void TextSampleEntry::setDisplayFlags(uint32_t flags){setInt32(flags, 8);}
  uint32_t TextSampleEntry::getDisplayFlags(){return getInt32(8);}
  void TextSampleEntry::setHorizontalJustification(int8_t value){setInt8(value, 12);}
  int8_t TextSampleEntry::getHorizontalJustification(){return (int8_t)getInt8(12);}
  void TextSampleEntry::setVerticalJustification(int8_t value){setInt8(value, 13);}
  // The field is stored as a raw byte: the default of -1 is written as 255 and becomes -1 again
  // here.
  int8_t TextSampleEntry::getVerticalJustification(){return (int8_t)getInt8(13);}
  // i must be 0 to 3, for bytes 14 to 17; an i of 4 would address byte 18, where the default text
  // box begins.
  void TextSampleEntry::setBackgroundColorRGBA(uint8_t i, uint8_t value){setInt8(value, 14 + i);}
  uint8_t TextSampleEntry::getBackgroundColorRGBA(uint8_t i){return getInt8(14 + i);}

  void TextSampleEntry::setDefaultTextBox(BoxRecord rec){
    setInt16(rec.top, 18);
    setInt16(rec.left, 20);
    setInt16(rec.bottom, 22);
    setInt16(rec.right, 24);
  }

  BoxRecord TextSampleEntry::getDefaultTextBox(){
    return BoxRecord{getInt16(18), getInt16(20), getInt16(22), getInt16(24)};
  }

  void TextSampleEntry::setStyleRecord(StyleRecord rec){
    setInt16(rec.startChar, STYLE);
    setInt16(rec.endChar, STYLE + 2);
    setInt16(rec.fontID, STYLE + 4);
    setInt8(rec.faceStyleFlags, STYLE + 6);
    setInt8(rec.fontSize, STYLE + 7);
    for (size_t i = 0; i < 4; ++i){setInt8(rec.textColor[i], STYLE + 8 + i);}
  }

  StyleRecord TextSampleEntry::getStyleRecord(){
    // Braces refuse narrowing conversions, so the signed 16-bit reads need a cast to fill the
    // unsigned fields; a stored 65535 then stays 65535.
    StyleRecord rec{(uint16_t)getInt16(STYLE), (uint16_t)getInt16(STYLE + 2), (uint16_t)getInt16(STYLE + 4),
                    getInt8(STYLE + 6), getInt8(STYLE + 7), {0, 0, 0, 0}};
    for (size_t i = 0; i < 4; ++i){rec.textColor[i] = getInt8(STYLE + 8 + i);}
    return rec;
  }

  std::string TextSampleEntry::toPrettyTextString(uint32_t indent, const std::string &label){
    auto at = [](uint32_t in, const std::string &text){return dumpLine(in, text);};
    std::string out = at(indent, label + " (" + std::to_string(boxedSize()) + ")");
    out += at(indent + 1, "DisplayFlags: " + std::to_string(getDisplayFlags()));
    out += at(indent + 1, "Horizontal Justification: " + std::to_string(getHorizontalJustification()));
    out += at(indent + 1, "Vertial Justification: " + std::to_string(getVerticalJustification()));
    out += at(indent + 1, "Background color rgba ");
    for (uint8_t i = 0; i < 4; ++i){
      // to_string promotes the byte to int, so a component of 65 prints as "65" and not as a
      // letter.
      out += at(indent + 2, "[" + std::to_string(i) + "]: " + std::to_string(getBackgroundColorRGBA(i)));
    }
    BoxRecord box = getDefaultTextBox();
    out += at(indent + 1, "BoxRecord");
    out += at(indent + 2, "Top: " + std::to_string(box.top));
    out += at(indent + 2, "Left: " + std::to_string(box.left));
    out += at(indent + 2, "Bottom: " + std::to_string(box.bottom));
    out += at(indent + 2, "Right: " + std::to_string(box.right));
    StyleRecord style = getStyleRecord();
    out += at(indent + 1, "StyleRecord");
    out += at(indent + 2, "StartChar: " + std::to_string(style.startChar));
    out += at(indent + 2, "EndChar: " + std::to_string(style.endChar));
    out += at(indent + 2, "Font-ID: " + std::to_string(style.fontID));
    out += at(indent + 2, "Face-Style-Flags: " + std::to_string(style.faceStyleFlags));
    out += at(indent + 2, "Font-Size: " + std::to_string(style.fontSize));
    out += at(indent + 1, "Text color rgba:");
    for (uint8_t i = 0; i < 4; ++i){out += at(indent + 2, "[" + std::to_string(i) + "]: " + std::to_string(style.textColor[i]));}
    return out;
  }

  TX3G::TX3G(){
    INFO_MSG("tx3g constructor");
    setType("tx3g");
  }

  std::string TX3G::toPrettyString(uint32_t indent){return toPrettyTextString(indent, "[tx3g] MPEG-4 Timed Text");}

  FTAB::FTAB(){
    INFO_MSG("ftab constructor");
    setType("ftab");
    // The count is independent of setFontRecord, which neither reads nor changes it, so it is set
    // here for the one record added below.
    setFontRecordCount(1);
    FontRecord serif;
    serif.fontID = 1;
    serif.setFont("Serif");
    setFontRecord(serif);
  }

  void FTAB::setFontRecordCount(uint16_t count){setInt16(count, 0);}

  void FTAB::setFontRecord(FontRecord record){
    // A null font counts as an empty name whatever fontNameLength says, which also keeps null away
    // from the memcpy.
    uint8_t len = record.font ? record.fontNameLength : 0;
    setInt16(record.fontID, 2);
    // The old name's extent is its length byte, within what the box holds.
    uint64_t extent = payloadExtent();
    // Name bytes start at 5, so an extent of 5 or less holds none. With 10 payload bytes and a
    // length byte of 200, only 10 - 5 = 5 bytes are replaced.
    uint64_t oldLen = extent > 5 ? std::min<uint64_t>(getInt8(4), extent - 5) : 0;
    // The resize comes before the length byte is written, so a refused resize leaves that byte as
    // it was. Replacing "Serif" with an 11-byte name turns 5 bytes into 11.
    if (!resizeRegion(payloadOffset + 5, oldLen, len)){return;}
    setInt8(len, 4);
    // payloadStart() is called after the resize, so the pointer does not predate a possible move
    // of the data.
    if (len){memcpy(payloadStart() + 5, record.font, len);}
  }
}// namespace MP4
