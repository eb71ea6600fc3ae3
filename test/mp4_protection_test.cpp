// Protection scheme boxes: sinf positions, frma, schm and schi layouts and
// dumps, and nesting without end.
#include "lib/mp4_cenc.h"
#include "lib/mp4_protection.h"
#include "test/support/mp4_bytes.h"
#include "test/support/util_fixtures.h"
#include <gtest/gtest.h>

using TestSupport::be;
using TestSupport::boxBytes;
using TestSupport::bytesOf;
using VornTest::countOf;

namespace{
  // The first character goes in the lowest byte, giving 0x636E6563; the box bytes still read cenc
  // from left to right.
  const uint32_t CENC = 'c' | ('e' << 8) | ('n' << 16) | ((uint32_t)'c' << 24);
}

TEST(Mp4Protection, SchemeInfoPositions){
  MP4::FRMA frma("avc1");
  MP4::SCHM schm(CENC, 0x00010000);
  MP4::SCHI schi;
  MP4::TENC tenc;
  schi.setContent(tenc);
  MP4::SINF sinf;
  EXPECT_EQ(bytesOf(sinf), be(8, 4) + "sinf");
  sinf.setEntry(frma, 0);
  sinf.setEntry(schm, 1);
  sinf.setEntry(schi, 2);
  EXPECT_EQ(bytesOf(sinf), boxBytes("sinf", bytesOf(frma) + bytesOf(schm) + bytesOf(schi)));
  EXPECT_EQ(sinf.toPrettyString(1), " [sinf] Protection Scheme Info Box (64)\n"
                                    "   [frma] Original Format Box (12)\n     Original Format: avc1\n"
                                    "   [schm] Scheme Type Box (20)\n     SchemeType: cenc\n     SchemeVersion: 0x00010000\n"
                                    "   [schi] Scheme Information Box (24)\n"
                                    "     [tenc] Track Encryption Box (16)\n      Version: 0\n      Flags: 0\n"
                                    "      default_isEncrypted: 1\n      default_IV_size: 8\n"
                                    "      default_KID: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 \n\n");
  // The dump met position 3 missing: the owned sinf grew by an "erro" child there.
  EXPECT_EQ(sinf.boxedSize(), 72u);
  EXPECT_EQ(sinf.getEntry(3).getType(), "erro");
  MP4::FRMA fifth("mp4a");
  sinf.setEntry(fifth, 4);
  EXPECT_EQ(sinf.getEntry(4).getType(), "frma");
  // The dump looks at positions 0 to 3 and leaves out erro children, so the second frma, at
  // position 4, does not appear.
  EXPECT_EQ(countOf(sinf.toPrettyString(0), "[frma]"), 1u);
  // Beyond position 4: ignored, and answered with the error box.
  sinf.setEntry(fifth, 5);
  EXPECT_EQ(sinf.boxedSize(), 84u);
  // The error box handed out here is not part of the sinf, so the size stays at 72 + 12 = 84.
  MP4::Box &err = sinf.getEntry(5);
  EXPECT_EQ(bytesOf(err), be(8, 4) + "erro");
  EXPECT_EQ(sinf.boxedSize(), 84u);

  MP4::SINF gaps;
  // Positions 0 and 1 do not exist yet; each is filled with an empty 8-byte erro box so that the
  // frma really sits at index 2.
  gaps.setEntry(frma, 2);
  EXPECT_EQ(bytesOf(gaps), boxBytes("sinf", be(8, 4) + "erro" + be(8, 4) + "erro" + bytesOf(frma)));
  gaps.setEntry(schm, 0); // larger: the children behind it move
  EXPECT_EQ(bytesOf(gaps), boxBytes("sinf", bytesOf(schm) + be(8, 4) + "erro" + bytesOf(frma)));
  EXPECT_EQ(gaps.getEntry(2).getType(), "frma");
  EXPECT_EQ(gaps.toPrettyString(0), "[sinf] Protection Scheme Info Box (" + std::to_string(gaps.boxedSize()) +
                                        ")\n  [schm] Scheme Type Box (20)\n    SchemeType: cenc\n"
                                        "    SchemeVersion: 0x00010000\n  [frma] Original Format Box (12)\n"
                                        "    Original Format: avc1\n\n");

  // A view never grows; a child running past the sinf ends the lookups there.
  std::string raw = boxBytes("sinf", be(200, 4) + "frma" + "avc1");
  // The frma claims 200 bytes while the whole sinf is 20. Position 0 is still readable, but the
  // next would lie beyond the end and answers erro.
  MP4::Box view(&raw[0], false);
  MP4::SINF &v = static_cast<MP4::SINF &>(view);
  EXPECT_EQ(v.getEntry(0).getType(), "frma");
  EXPECT_EQ(v.getEntry(1).getType(), "erro");
  // The dump would fill a missing position in an owned box; here it must leave raw untouched.
  v.toPrettyString(0);
  EXPECT_EQ(bytesOf(view), raw);
}

TEST(Mp4Protection, OriginalFormat){
  MP4::FRMA f("avc1");
  EXPECT_EQ(bytesOf(f), be(12, 4) + "frma" + "avc1");
  // Shorter names are padded with zero bytes to four, longer ones cut to four; the dump prints the
  // padding as it is.
  MP4::FRMA two("ab");
  EXPECT_EQ(bytesOf(two), be(12, 4) + "frma" + std::string("ab\0\0", 4));
  EXPECT_EQ(two.toPrettyString(0), "[frma] Original Format Box (12)\n  Original Format: ab" + std::string(2, '\0') + "\n");
  two.setOriginalFormat("mp4a-long");
  EXPECT_EQ(two.getOriginalFormat(), "mp4a");
  // Fewer than 4 bytes: those present and nothing more.
  struct{
    std::string payload, shown;
  } cuts[] = {{"", ""}, {"av", "av"}, {"avc", "avc"}};
  // Cut payloads give boxes of 8, 10 and 11 bytes; the getter must not run on past them for a
  // fourth character.
  for (auto &c : cuts){
    std::string raw = boxBytes("frma", c.payload);
    MP4::Box view(&raw[0], false);
    EXPECT_EQ(static_cast<MP4::FRMA &>(view).getOriginalFormat(), c.shown);
    EXPECT_EQ(view.toPrettyString(0), "[frma] Original Format Box (" + std::to_string(raw.size()) +
                                          ")\n  Original Format: " + c.shown + "\n");
  }
}

TEST(Mp4Protection, SchemeType){
  MP4::SCHM s(CENC, 0x00010000);
  EXPECT_EQ(bytesOf(s), be(20, 4) + "schm" + be(0, 4) + "cenc" + be(0x00010000, 4));
  EXPECT_EQ(s.getSchemeType(), CENC);
  EXPECT_EQ(s.toPrettyString(0), "[schm] Scheme Type Box (20)\n  SchemeType: cenc\n  SchemeVersion: 0x00010000\n");
  // The text ends at the first zero byte, counted from the low end: 'c' << 8 starts with one and
  // shows nothing, while 'c' | ('b' << 8) shows cb.
  struct{
    uint32_t type;
    std::string shown;
  } types[] = {{0, ""}, {'c' << 8, ""}, {'c' | ('b' << 8), "cb"}, {CENC, "cenc"}};
  for (auto &t : types){
    s.setSchemeType(t.type);
    EXPECT_EQ(countOf(s.toPrettyString(0), "  SchemeType: " + t.shown + "\n"), 1u) << t.shown;
  }
  // 0x10 is a bit the URI does not use: storing a URI must add bit 0 and keep the rest, giving
  // 0x11.
  s.setFlags(0x10);
  s.setSchemeURI("http://example.com/scheme");
  EXPECT_EQ(s.getFlags(), 0x11u);
  EXPECT_EQ(s.boxedSize(), 20u + 26);
  EXPECT_EQ(s.getSchemeURI(), "http://example.com/scheme");
  EXPECT_NE(s.toPrettyString(0).find("  SchemeURI: http://example.com/scheme\n"), std::string::npos);
  s.setSchemeURI("urn:x");
  // The shorter URI shrinks the box: 20 + 5 + 1 = 26.
  EXPECT_EQ(s.boxedSize(), 26u);
  EXPECT_EQ(bytesOf(s).substr(20), std::string("urn:x\0", 6));
  s.setFlags(0);
  EXPECT_EQ(s.getSchemeURI(), "");
  // A URI without its NUL ends at the box's end.
  std::string raw = boxBytes("schm", be(1, 4) + "cenc" + be(0x10000, 4) + "http");
  MP4::Box view(&raw[0], false);
  EXPECT_EQ(static_cast<MP4::SCHM &>(view).getSchemeURI(), "http");
  EXPECT_NE(view.toPrettyString(0).find("  SchemeURI: http\n"), std::string::npos);
}

TEST(Mp4Protection, SchemeInformation){
  MP4::SCHI s;
  EXPECT_EQ(bytesOf(s), be(8, 4) + "schi");
  // Dumping a box without content reads it, which adds an empty erro child to the owned box. The
  // heading still gives the size from before, 8.
  EXPECT_EQ(s.toPrettyString(0), "[schi] Scheme Information Box (8)\n  Unimplemented pretty-printing for box erro (8)\n");
  EXPECT_EQ(bytesOf(s), boxBytes("schi", be(8, 4) + "erro"));
  MP4::TENC t;
  s.setContent(t);
  EXPECT_EQ(bytesOf(s), boxBytes("schi", bytesOf(t)));
  MP4::TENC big;
  big.setDefaultKID("0123456789abcdef");
  s.setContent(big);
  // A key takes the tenc from 16 to 32 bytes, and the schi grows with its content to 8 + 32.
  EXPECT_EQ(s.boxedSize(), 40u);
  EXPECT_EQ(s.getContent().getType(), "tenc");
  MP4::SCHM small(CENC, 1);
  s.setContent(small);
  // Going from a 32-byte child to a 20-byte one must leave none of the old bytes behind.
  EXPECT_EQ(bytesOf(s), boxBytes("schi", bytesOf(small)));
}

TEST(Mp4Protection, NestingEndsAtTheDepthCap){
  // sinf and schi inside each other, 200 deep: the dump stops at the cap.
  std::string inner = boxBytes("frma", "avc1");
  // Even i wraps in schi and odd in sinf, so the outermost box is a sinf. Each wrap adds an 8-byte
  // header, hence 200 * 8 + 12 below.
  for (int i = 0; i < 200; ++i){inner = boxBytes(i % 2 ? "sinf" : "schi", inner);}
  MP4::Box box(&inner[0], false);
  std::string dump = box.toPrettyString(0);
  // One message and no frma: the dump gives up at the cap and does not visit anything below it.
  EXPECT_EQ(countOf(dump, "] nesting too deep ("), 1u);
  EXPECT_EQ(countOf(dump, "[frma]"), 0u);
  EXPECT_EQ(box.boxedSize(), 200u * 8 + 12);
  // Shallow enough: the innermost box shows.
  std::string shallow = boxBytes("frma", "avc1");
  for (int i = 0; i < 6; ++i){shallow = boxBytes(i % 2 ? "sinf" : "schi", shallow);}
  MP4::Box ok = TestSupport::ownedBox(shallow);
  EXPECT_EQ(countOf(ok.toPrettyString(0), "             Original Format: avc1\n"), 1u);
}
