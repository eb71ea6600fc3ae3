/*
 * Builds MP4 boxes through the library's setters or from hand-written bytes and checks exact
 * bytes, sizes, read values, dumps and log lines. The helpers below assemble big-endian input,
 * which then goes into an owned box, which may grow, or into a view over a string, which must not.
 * Many tests read past a count or past the end and then compare the box size, because some reads
 * append a placeholder while others leave the box alone. For that reason the order of the checks
 * inside a test often matters.
 */
#include "lib/mp4_generic.h"
#include "test/support/util_fixtures.h"
#include <cstring>
#include <gtest/gtest.h>

namespace{
  // The highest byte comes first: be(0x10000, 4) gives 00 01 00 00. The width may be at most 8, as
  // a larger one would shift a 64-bit value by 64 bits or more.
  std::string be(uint64_t v, size_t width){
    std::string out;
    for (size_t i = 0; i < width; ++i){out += (char)(v >> (8 * (width - 1 - i)));}
    return out;
  }

  // The size field counts its own 8-byte header, so an empty payload gives size 8 and "abcd" gives
  // 12. The type must be four characters, or the size no longer matches the bytes.
  std::string boxBytes(const std::string &type, const std::string &payload){
    return be(8 + payload.size(), 4) + type + payload;
  }

  /// An owned box holding a copy of the bytes.
  MP4::Box owned(const std::string &bytes){
    // The buffer passes to the box with the true flag, so the caller must not free it. Tests that
    // compare growth with a fixed buffer use false and a string that outlives the box.
    char *p = (char *)malloc(bytes.size());
    memcpy(p, bytes.data(), bytes.size());
    return MP4::Box(p, true);
  }

  std::string bytesOf(const MP4::Box &b){return std::string(b.rawData(), b.boxedSize());}

  std::string logOf(const std::function<void()> &fn){
    // The level guard lives inside the captured call, so the raised log level covers just fn and
    // ends with it. Checks made inside fn still count for the test.
    return VornTest::captureStderr([&]{
      VornTest::LevelGuard info(4);
      fn();
    });
  }

  const char *INVALID = "Invalid box of size";
}// namespace

TEST(Mp4Generic, FullBox){
  MP4::fullBox f;
  // 9 bytes are the 8-byte header and the version byte. The three flag bytes appear with the first
  // setFlags, even for the value 0, which makes 12.
  EXPECT_EQ(f.boxedSize(), 9u);
  EXPECT_EQ(f.getFlags(), 0u);
  EXPECT_EQ(f.boxedSize(), 9u); // the flags read does not grow
  EXPECT_EQ(f.toPrettyString(0), " Version: 0\n Flags: 0\n");
  f.setFlags(0);
  EXPECT_EQ(f.boxedSize(), 12u);
  f.setVersion(1);
  f.setFlags(0xABCDEF);
  EXPECT_EQ(f.getVersion(), 1u);
  EXPECT_EQ(f.getFlags(), 0xABCDEFu);
}

TEST(Mp4Generic, ContainerWalks){
  MP4::MOOV empty;
  EXPECT_EQ(empty.countChildren(), 0u);
  EXPECT_EQ(empty.toPrettyString(0), "[moov] Container Box (8)\n");
  EXPECT_EQ(empty.firstChildOfType("mvhd").getType(), "erro");

  // A last 8-byte child ending at the end is counted, in both forms.
  std::string kids = boxBytes("free", "") + boxBytes("skip", "abcd") + boxBytes("free", "");
  MP4::Box moov = owned(boxBytes("moov", kids));
  // The walk must accept a child that ends exactly on the container's last byte; an off-by-one in
  // the bounds check would show as a count of 2 or as a warning.
  std::string log = logOf([&]{EXPECT_EQ(static_cast<MP4::parentBox &>(moov).countChildren(), 3u);});
  EXPECT_EQ(log.find(INVALID), std::string::npos);
  // This container has four version and flag bytes before its children, so the walk has to start 4
  // bytes later than in moov.
  MP4::Box meta = owned(boxBytes("meta", std::string(4, '\0') + kids));
  log = logOf([&]{EXPECT_EQ(static_cast<MP4::parentFullBox &>(meta).countChildren(), 3u);});
  EXPECT_EQ(log.find(INVALID), std::string::npos);
  EXPECT_EQ(static_cast<MP4::parentFullBox &>(meta).childAt(1).getType(), "skip");

  MP4::parentBox &p = static_cast<MP4::parentBox &>(moov);
  EXPECT_EQ(p.childAt(1).getType(), "skip");
  EXPECT_EQ(p.childrenOfType("free").size(), 2u);
  EXPECT_EQ(p.firstChildOfType("skip").boxedSize(), 12u);
  // One past the count is refused; the count itself appends an "erro" child.
  EXPECT_EQ(p.childAt(4).getType(), "erro");
  // 36 is the header plus children of 8, 12 and 8 bytes, so the refused index 4 added nothing. The
  // next read, at index 3, does change the box: it appends 8 bytes, and from there on index 4 is
  // the one just past the children.
  EXPECT_EQ(p.boxedSize(), 36u);
  EXPECT_EQ(p.childAt(3).getType(), "erro");
  EXPECT_EQ(p.boxedSize(), 44u);
  EXPECT_EQ(p.countChildren(), 4u);
  // Forced past the end stops at the end (no walk of 4e9 zero steps).
  EXPECT_EQ(p.childAt(4000000000u, true).getType(), "erro");
}

TEST(Mp4Generic, MalformedChildrenAreTheLast){
  // count is how many children the walk yields before it stops. In "size 0" three boxes are
  // written, but the second has no usable length, so it becomes the last and the count is 2. The
  // 64-bit child is well formed: size field 1, then a real size of 24 for 16 header and 8 data
  // bytes, so the walk goes on to "skip". Seven trailing bytes are too few for a header and are
  // passed over without a warning.
  struct Case{
    const char *name;
    std::string kids;
    uint32_t count;
    bool warns;
  } cases[] = {
      {"size 0", boxBytes("free", "") + be(0, 4) + "free" + boxBytes("free", ""), 2, true},
      {"size 5", boxBytes("free", "") + be(5, 4) + "free", 2, true},
      {"claims more than the container", boxBytes("free", "") + be(1000, 4) + "skip" + "xxxx", 2, true},
      {"64-bit child", be(1, 4) + "free" + be(24, 8) + "abcdefgh" + boxBytes("skip", ""), 2, false},
      {"64-bit header cut off", be(1, 4) + "free" + "abc", 1, true},
      {"trailing bytes", boxBytes("free", "") + "1234567", 1, false},
  };
  for (const Case &c : cases){
    MP4::Box b = owned(boxBytes("trak", c.kids));
    MP4::parentBox &p = static_cast<MP4::parentBox &>(b);
    uint32_t n = 0;
    std::string dump;
    // Both walks run in one capture, the count and the dump, so a warning from either satisfies
    // warns, and a silent case needs both to be silent.
    std::string log = logOf([&]{
      n = p.countChildren();
      dump = p.toPrettyString(0);
    });
    EXPECT_EQ(n, c.count) << c.name;
    EXPECT_EQ(log.find(INVALID) != std::string::npos, c.warns) << c.name << log;
    // The dump holds each child once, inside the container's bytes.
    size_t lines = std::count(dump.begin(), dump.end(), '\n');
    // One line is the container's own and each child adds one, so "size 0" with two children gives
    // three lines.
    EXPECT_EQ(lines, 1u + c.count) << c.name << dump;
    EXPECT_EQ(b.boxedSize(), 8 + c.kids.size()) << c.name;
  }
}

TEST(Mp4Generic, PutChild){
  MP4::UDTA u;
  MP4::Box c = owned(boxBytes("free", "ab"));
  u.putChild(c, 0);
  EXPECT_EQ(bytesOf(u), boxBytes("udta", boxBytes("free", "ab")));

  MP4::EDTS e;
  // Index 2 in an empty container first fills indexes 0 and 1 with 8 zero bytes each, which gives
  // 8 + 16 + 10 = 34 bytes.
  e.putChild(c, 2);
  EXPECT_EQ(bytesOf(e), boxBytes("edts", std::string(16, '\0') + boxBytes("free", "ab")));
  // The child at index 2 is not reached by the count: the first placeholder has size 0 and so ends
  // the walk as the last child.
  std::string log = logOf([&]{EXPECT_EQ(e.countChildren(), 1u);});
  EXPECT_NE(log.find("Invalid box of size 0;"), std::string::npos);

  MP4::Box three = owned(boxBytes("tref", boxBytes("aaaa", "") + boxBytes("bbbb", "") + boxBytes("cccc", "1")));
  // The new child has 10 bytes where "bbbb" had 8, so "cccc" must move back by 2 and the
  // container's size must rise with it.
  static_cast<MP4::parentBox &>(three).putChild(c, 1);
  EXPECT_EQ(bytesOf(three), boxBytes("tref", boxBytes("aaaa", "") + boxBytes("free", "ab") + boxBytes("cccc", "1")));

  // A view never grows.
  std::string bytes = boxBytes("moov", "");
  MP4::Box view(&bytes[0], false);
  static_cast<MP4::parentBox &>(view).putChild(c, 0);
  EXPECT_EQ(bytes, boxBytes("moov", ""));
  // A placeholder count beyond 4 GiB is refused.
  MP4::MINF m;
  // At 8 bytes per placeholder this index would need about 32 GiB, more than the 32-bit size field
  // can state. The box must stay at its bare header rather than be filled in part.
  m.putChild(c, 0xFFFFFFFFu);
  EXPECT_EQ(m.boxedSize(), 8u);
}

TEST(Mp4Generic, Dispatch){
  MP4::MOOV moov;
  MP4::MVHD mvhd(5000);
  MP4::TRAK trak;
  MP4::TKHD tkhd(1, 10, 64, 64);
  // The track is filled before it goes into the movie because a parent holds its children's bytes
  // in its own buffer; a header added to trak afterwards would not show in moov.
  trak.putChild(tkhd, 0);
  moov.putChild(mvhd, 0);
  moov.putChild(trak, 1);
  std::string d = moov.toPrettyString(0);
  EXPECT_EQ(d.rfind("[moov] Container Box (", 0), 0u);
  EXPECT_NE(d.find("\n [mvhd] Movie Header Box (108)\n"), std::string::npos);
  // The track's 100 bytes are its 8-byte header and the 92-byte track header. Each level of
  // nesting indents by one more space.
  EXPECT_NE(d.find("\n [trak] Container Box (100)\n  [tkhd] Track Header Box (92)\n"), std::string::npos);

  // Type codes are exact, trailing space and case included.
  MP4::Box urlNoSpace = owned(boxBytes("url_", ""));
  EXPECT_NE(urlNoSpace.toPrettyString(0).find("Unimplemented pretty-printing for box url_ (8)"), std::string::npos);
  MP4::URL url;
  // The printers are not virtual, so the cast to Box makes the lookup by type code run instead of
  // URL's own printer.
  EXPECT_NE(static_cast<MP4::Box &>(url).toPrettyString(0).find("[url ] URL Box"), std::string::npos);
  MP4::STHD sthd;
  EXPECT_EQ(static_cast<MP4::Box &>(sthd).toPrettyString(1), " Unimplemented pretty-printing for box sthd (12)\n");

  // Nesting ends at depth 64 with one line, also 10^5 deep.
  const uint32_t depth = 100000;
  std::string nested;
  // Each size covers the level's own header and everything inside it. The outermost says 800008,
  // the innermost 16: its header and the 8-byte "free".
  for (uint32_t i = 0; i < depth; ++i){nested += be(8 * (depth - i) + 8, 4) + "moov";}
  nested += boxBytes("free", "");
  MP4::Box deep = owned(nested);
  std::string text = deep.toPrettyString(0);
  // Depths 0 to 64 print 65 container lines, and the line that ends the descent, indented by 65,
  // makes 66.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 66);
  EXPECT_NE(text.find(std::string(65, ' ') + "[moov] nesting too deep ("), std::string::npos);

  // Font tables: records inside the box, the one that does not fit ends the list.
  MP4::Box ftab = owned(boxBytes("ftab", be(3, 2) + be(1, 2) + "\x05Serif" + be(2, 2) + "\x04Sans" + be(3, 2) + "\x09" "Mon"));
  // The 31 bytes are the header, the 2-byte count and records of 8, 7 and 6 bytes. The third
  // claims a name of 9 bytes with 3 left, so two names are listed although the count says 3.
  std::string log = logOf([&]{
    EXPECT_EQ(ftab.toPrettyString(0), "[ftab] Font Table Box (31)\n Count: 3\n  Font-ID: 1, Name: Serif\n  Font-ID: 2, Name: Sans\n");
  });
  EXPECT_NE(log.find("FTAB box found!"), std::string::npos);
}

TEST(Mp4Generic, FileType){
  MP4::FTYP f;
  // 36 is the header, the major brand, the minor version and five brands of 4 bytes each.
  EXPECT_EQ(bytesOf(f), be(36, 4) + "ftypisom" + std::string("\0\0\2\0", 4) + "isomiso2avc1mp41Vorn");
  MP4::STYP s;
  EXPECT_EQ(bytesOf(s), be(36, 4) + "stypisom" + std::string("\0\0\2\0", 4) + "isomiso2avc1mp41Vorn");
  EXPECT_EQ(f.getMinorVersion(), "00000200");
  EXPECT_NE(f.toPrettyString(0).find("  [4] CompatibleBrand: Vorn\n"), std::string::npos);
  // The brands end at index 4, so writing index 6 also creates index 5 as four zero bytes. Index 7
  // is past the count and reads as an empty string, which tells a gap from the end.
  f.setCompatibleBrand("abcd", 6);
  EXPECT_EQ(f.getCompatibleBrandCount(), 7u);
  EXPECT_EQ(f.getCompatibleBrand(5), std::string(4, '\0'));
  EXPECT_EQ(f.getCompatibleBrand(7), "");

  // Without defaults the box has no fields at all. The getters must report that without creating
  // them, hence the second size check.
  MP4::FTYP bare(false);
  EXPECT_EQ(bare.boxedSize(), 8u);
  EXPECT_EQ(bare.getCompatibleBrandCount(), 0u);
  EXPECT_EQ(bare.getMajorBrand(), "");
  EXPECT_EQ(bare.boxedSize(), 8u);
  bare.setMajorBrand("mp42");
  bare.setMinorVersion(std::string(4, '\0').c_str());
  EXPECT_EQ(bare.toPrettyString(0), "[ftyp] File Type (16)\n MajorBrand: mp42\n MinorVersion: 0x\n CompatibleBrands (0):\n");
  // The same bytes read as STYP print the minor version without "0x": the static type chooses the
  // printer here, not the type code.
  EXPECT_NE(static_cast<MP4::STYP &>(static_cast<MP4::Box &>(bare)).toPrettyString(0).find(" MinorVersion: \n"), std::string::npos);
}

TEST(Mp4Generic, MovieAndTrackHeaders){
  MP4::MVHD m(5000);
  EXPECT_EQ(m.boxedSize(), 108u);
  EXPECT_EQ(m.getTimeScale(), 1000u);
  EXPECT_EQ(m.getDuration(), 5000u);
  // Rate is 16.16 fixed point and volume 8.8, so 65536 and 256 both stand for 1.0.
  EXPECT_EQ(m.getRate(), 65536u);
  EXPECT_EQ(m.getVolume(), 256u);
  EXPECT_EQ(m.getNextTrackID(), 4294967295u);
  // The last matrix entry is 2.30 fixed point, unlike the 16.16 first one, so 1.0 is stored as
  // 0x40000000 there. The dump has to scale them differently to print 1 for both.
  EXPECT_EQ(m.getInt32(36 + 32), 0x40000000u);
  EXPECT_EQ(m.getInt32(36), 0x00010000u);
  EXPECT_EQ(m.getRotation(), 0u);
  EXPECT_NE(m.toPrettyString(0).find(" Matrix: 1, 0, 0, 0, 1, 0, 0, 0, 1\n"), std::string::npos);
  // a, b, c and d go to matrix indexes 0, 1, 3 and 4, the rotation part. The all-zero matrix
  // describes no rotation and must read as 0 degrees.
  struct Rot{
    double a, b, c, d;
    uint16_t deg;
  } rots[] = {{0, 1, -1, 0, 90}, {0, -1, 1, 0, 270}, {-1, 0, 0, -1, 180}, {0, 0, 0, 0, 0}};
  for (const Rot &r : rots){
    MP4::MVHD mv;
    MP4::TKHD tk;
    // The two headers take their arguments in opposite order: the movie header wants index then
    // value, the track header value then index. Both are numbers, so a swap would compile without
    // complaint.
    mv.setMatrix(0, r.a), mv.setMatrix(1, r.b), mv.setMatrix(3, r.c), mv.setMatrix(4, r.d);
    tk.setMatrix((int32_t)r.a, 0), tk.setMatrix((int32_t)r.b, 1), tk.setMatrix((int32_t)r.c, 3), tk.setMatrix((int32_t)r.d, 4);
    EXPECT_EQ(mv.getRotation(), r.deg);
    EXPECT_EQ(tk.getRotation(), r.deg);
  }
  MP4::MVHD big;
  // The matrix has indexes 0 to 8. Index 9 must neither grow the box nor write into the field
  // behind the matrix.
  big.setMatrix(9, 1.0);
  EXPECT_EQ(big.boxedSize(), 108u);
  EXPECT_EQ(big.getMatrix(9), 0.0);
  big.setMatrix(0, 1e300); // saturates, no overflow
  EXPECT_EQ((int32_t)big.getInt32(36), INT32_MAX);
  // The version comes before the duration because it sets the field's width. The value needs 33
  // bits, and version 1 stores it in 64 bits at payload offset 24, behind the flags, two 8-byte
  // times and the timescale.
  big.setVersion(1);
  big.setDuration(0x123456789ull);
  EXPECT_EQ(big.getInt64(24), 0x123456789ull);
  EXPECT_EQ(big.getDuration(), 0x123456789ull);

  MP4::TREX t(7);
  EXPECT_EQ(t.boxedSize(), 32u);
  EXPECT_EQ(t.getTrackID(), 7u);
  EXPECT_EQ(t.getDefaultSampleDescriptionIndex(), 1u);
  EXPECT_NE(t.toPrettyString(0).find(" DefaultSampleSize : 0\n"), std::string::npos);

  MP4::TKHD k(3, 60000, 1280, 720);
  EXPECT_EQ(k.boxedSize(), 92u);
  EXPECT_EQ(k.getFlags(), 3u);
  EXPECT_EQ(k.getVolume(), 0x100u);
  EXPECT_EQ(k.getWidth(), 1280.0);
  EXPECT_EQ(k.getInt32(80), 720u << 16);
  // The getter undoes the 2.30 scaling of this entry, so it returns 1 as for the other diagonal
  // entries.
  EXPECT_EQ(k.getMatrix(8), 1);
  EXPECT_NE(k.toPrettyString(0).find(" Matrix: 1, 0, 0, 0, 1, 0, 0, 0, 1\n"), std::string::npos);
  k.setWidth(-1e30);
  EXPECT_EQ(k.getMatrix(99), 0);
}

TEST(Mp4Generic, EditList){
  MP4::ELST e;
  EXPECT_EQ(e.boxedSize(), 12u);
  e.setCount(2);
  e.setMediaRateFraction(1, 7);
  // Version 0 entries take 12 bytes from offset 8, so entry 1 starts at 20 and its fraction lies
  // 10 bytes in, at 30.
  EXPECT_EQ(e.getInt16(30), 7);
  MP4::ELST w;
  // Version 1 widens duration and media time to 8 bytes, so an entry takes 20: entry 1 starts at
  // 28 and its fraction is at 46. The version has to be set first, since entry offsets depend on
  // it.
  w.setVersion(1);
  w.setCount(2);
  w.setMediaRateFraction(1, 9);
  w.setMediaTime(0, 0xFFFFFFFFFull);
  EXPECT_EQ(w.getInt16(46), 9);
  EXPECT_EQ(w.getMediaTime(0), 0xFFFFFFFFFull);
  MP4::ELST v2;
  // An unknown version uses the 32-bit layout, which puts the first media time at offset 12. The
  // value comes back unsigned, not as -1.
  v2.setVersion(2);
  v2.setMediaTime(0, 0xFFFFFFFF);
  EXPECT_EQ(v2.getMediaTime(0), 4294967295u);
  EXPECT_EQ(v2.getInt32(12), 0xFFFFFFFFu);
  // A count far beyond the bytes lists what is there.
  std::string bytes = boxBytes("elst", std::string(4, '\0') + be(1000000000, 4) + be(100, 4) + be(0, 4) + be(0x10000, 4));
  MP4::Box view(&bytes[0], false);
  std::string d = static_cast<MP4::ELST &>(view).toPrettyString(0);
  EXPECT_NE(d.find(" [Entry 0] \n  SegmentDuration: 100\n  MediaTime: 0\n  MediaRateInteger: 1\n"), std::string::npos) << d;
  EXPECT_NE(d.find(" (999999999 entries past the end of the box)\n"), std::string::npos) << d;
}

TEST(Mp4Generic, MediaHeaderAndHandler){
  MP4::MDHD m(10000, "eng");
  EXPECT_EQ(m.boxedSize(), 32u);
  // Each letter is stored as its code less 0x60 in 5 bits: e, n, g are 5, 14, 7, and (5 << 10) +
  // (14 << 5) + 7 is 0x15C7.
  EXPECT_EQ(m.getLanguageInt(), 0x15C7u);
  EXPECT_NE(m.toPrettyString(0).find(" Language: eng\n"), std::string::npos);
  for (const char *l : {"ENG", "en", ""}){
    MP4::MDHD x(0, l);
    // Upper case is folded to lower, and a code that is not three letters long becomes "und",
    // packed as 0x55C4.
    EXPECT_EQ(x.getLanguageInt(), std::string(l).size() == 3 ? 0x15C7u : 0x55C4u) << l;
  }
  m.setLanguage((uint16_t)0);
  // Three zero groups decode to 0x60 each, the backtick.
  EXPECT_EQ(m.getLanguage(), "```");

  MP4::HDLR h("audio", "SoundHandler");
  EXPECT_EQ(h.getHandlerType(), "soun");
  // 45 is the header, 24 bytes of fields and the 12-letter name with its terminating zero.
  EXPECT_EQ(h.boxedSize(), 45u);
  EXPECT_EQ(std::string(h.payloadStart() + 24), "SoundHandler");
  MP4::HDLR sub("subtitle", "");
  EXPECT_EQ(sub.getHandlerType(), std::string(4, '\0'));
  // A first byte equal to the length of the rest marks a counted string, and the getter drops it:
  // 11 here. In the next case it says 5 before three letters, so it stays part of the name. The
  // literals are split because C and a are hex digits and would extend the escape.
  h.setName("\x0b" "Core Media!");
  EXPECT_EQ(h.getName(), "Core Media!");
  h.setName("\x05" "abc");
  EXPECT_EQ(h.getName(), "\x05" "abc");
  // The box ends exactly where the name would start, so the name must read as empty without
  // touching the byte behind the buffer.
  std::string bytes = boxBytes("hdlr", std::string(24, '\0'));
  MP4::Box view(&bytes[0], false);
  EXPECT_EQ(view.toPrettyString(0), std::string("[hdlr] Handler Reference (32)\n Handler Type: ") + std::string(4, '\0') + "\n Name: \n");
  // The handler type lies beyond this 2-byte payload. The read gives four zero bytes, and the box
  // keeps its 10 bytes although it is owned and could grow.
  MP4::Box shortBox = owned(boxBytes("hdlr", "ab"));
  EXPECT_EQ(static_cast<MP4::HDLR &>(shortBox).getHandlerType(), std::string(4, '\0'));
  EXPECT_EQ(shortBox.boxedSize(), 10u);
}

TEST(Mp4Generic, MediaHeadersOfEachKind){
  MP4::VMHD v(0, 1);
  EXPECT_EQ(v.boxedSize(), 20u);
  // The colour has indexes 0 to 2, so index 3 is ignored and reads back as 0.
  v.setOpColor(5, 3);
  EXPECT_EQ(v.boxedSize(), 20u);
  EXPECT_EQ(v.getOpColor(3), 0u);
  MP4::SMHD s;
  EXPECT_EQ(s.boxedSize(), 16u);
  s.setBalance(-3);
  EXPECT_NE(s.toPrettyString(0).find(" Balance: -3\n"), std::string::npos);
  MP4::HMHD h;
  EXPECT_EQ(h.boxedSize(), 9u);
  h.setMaxPDUSize(1), h.setAvgPDUSize(2), h.setMaxBitRate(3), h.setAvgBitRate(4);
  EXPECT_EQ(h.boxedSize(), 24u);
  MP4::NMHD n;
  EXPECT_EQ(n.toPrettyString(0), "[nmhd] Null Media Header Box (12)\n Version: 0\n Flags: 0\n");
}

TEST(Mp4Generic, DataReferences){
  MP4::DREF d;
  EXPECT_EQ(bytesOf(d), be(28, 4) + "dref" + be(0, 4) + be(1, 4) + be(12, 4) + "url " + be(1, 4));
  EXPECT_EQ(d.toPrettyString(0), "[dref] Data Reference Box (28)\n Version: 0\n Flags: 0\n EntryCount: 1\n"
                                 " [url ] URL Box (12)\n  Version: 0\n  Flags: 1\n  Location: \n");
  MP4::URN urn;
  urn.setName("urn:x");
  urn.setLocation("here");
  // The longer name has to push the location back; writing it in place would overwrite the start
  // of "here".
  urn.setName("urn:longer");
  EXPECT_EQ(urn.getLocation(), "here");
  // Indexes 1 and 2 become placeholders that report type "erro". An index past the count instead
  // gives an 8-byte box whose type bytes are zero, so the two cases can be told apart.
  d.setDataEntry(urn, 3);
  EXPECT_EQ(d.getEntryCount(), 4u);
  EXPECT_EQ(d.getDataEntry(1).getType(), "erro");
  EXPECT_EQ(d.getDataEntry(2).getType(), "erro");
  EXPECT_EQ(d.getDataEntry(3).getType(), "urn ");
  EXPECT_EQ(d.getDataEntry(9).boxedSize(), 8u);
  EXPECT_EQ(d.getDataEntry(9).rawData()[4], 0);
  // A count beyond the entries lists what is there.
  std::string bytes = boxBytes("dref", be(0, 4) + be(70000, 4) + boxBytes("url ", be(1, 4)));
  MP4::Box view(&bytes[0], false);
  std::string text = view.toPrettyString(0);
  EXPECT_NE(text.find(" (69999 entries past the end of the box)\n"), std::string::npos) << text;
}

TEST(Mp4Generic, SampleTables){
  MP4::STTS stts;
  EXPECT_EQ(stts.boxedSize(), 16u);
  EXPECT_NE(stts.toPrettyString(0).find(" EntryCount: 0\n  []\n"), std::string::npos);
  stts.setSTTSEntry({3, 40}, 3);
  EXPECT_EQ(stts.getEntryCount(), 4u);
  EXPECT_EQ(stts.getSTTSEntry(1).sampleCount, 0u);
  EXPECT_NE(stts.toPrettyString(0).find("  [(0 x 0ms), (0 x 0ms), (0 x 0ms), (3 x 40ms)]\n"), std::string::npos);
  MP4::CTTS ctts;
  EXPECT_EQ(ctts.boxedSize(), 9u);
  ctts.setCTTSEntry({1, 4294967294u}, 0);
  // The offset is stored as unsigned 4294967294 but printed as signed 32-bit, which is -2.
  EXPECT_NE(ctts.toPrettyString(0).find("  [(1 x -2)]\n"), std::string::npos);

  // Lowering the count and writing past it: cleared, except ctts and stss.
  MP4::STTS a;
  MP4::STSC b;
  MP4::STSZ c;
  MP4::STCO d;
  MP4::CO64 e;
  MP4::CTTS f;
  MP4::STSS g;
  // 9 serves as a recognisable old value. With the count lowered to 1 and index 2 written, index 1
  // lies in the gap and shows whether the old bytes were cleared (0) or kept (9).
  for (uint32_t i = 0; i < 3; ++i){
    a.setSTTSEntry({9, 9}, i), b.setSTSCEntry(MP4::ChunkRunRecord(9, 9, 9), i), c.setEntrySize(9, i);
    d.setChunkOffset(9, i), e.setChunkOffset(9, i), f.setCTTSEntry({9, 9}, i), g.setSampleNumber(9, i);
  }
  a.setEntryCount(1), b.setEntryCount(1), c.setSampleCount(1), d.setEntryCount(1), e.setEntryCount(1);
  f.setEntryCount(1), g.setEntryCount(1);
  a.setSTTSEntry({1, 1}, 2), b.setSTSCEntry(MP4::ChunkRunRecord(1, 1, 1), 2), c.setEntrySize(1, 2);
  d.setChunkOffset(1, 2), e.setChunkOffset(1, 2), f.setCTTSEntry({1, 1}, 2), g.setSampleNumber(1, 2);
  EXPECT_EQ(a.getSTTSEntry(1).sampleCount, 0u);
  EXPECT_EQ(b.getSTSCEntry(1).firstChunk, 0u);
  EXPECT_EQ(c.getEntrySize(1), 0u);
  EXPECT_EQ(d.getChunkOffset(1), 0u);
  EXPECT_EQ(e.getChunkOffset(1), 0u);
  EXPECT_EQ(f.getCTTSEntry(1).sampleCount, 9u);
  EXPECT_EQ(g.getSampleNumber(1), 9u);

  MP4::STSZ fixed;
  EXPECT_EQ(fixed.boxedSize(), 20u);
  fixed.setSampleSize(512);
  fixed.setSampleCount(3);
  // With a fixed size there is no table: an index below the count gives 512, index 3 gives 0, and
  // the box stays at 20 bytes.
  EXPECT_EQ(fixed.getEntrySize(2), 512u);
  EXPECT_EQ(fixed.getEntrySize(3), 0u);
  EXPECT_EQ(fixed.boxedSize(), 20u);

  // Counts far beyond the bytes are not listed.
  std::string bytes = boxBytes("stco", be(0, 4) + be(4000000000u, 4) + be(77, 4));
  MP4::Box view(&bytes[0], false);
  EXPECT_EQ(view.toPrettyString(0), "[stco] Chunk Offset Box (20)\n Version: 0\n Flags: 0\n EntryCount: 4000000000\n"
                                    " Offsets: 77\n (3999999999 entries past the end of the box)\n");
  // Growth beyond what a box holds is refused whole.
  MP4::STSS huge;
  // At 4 bytes per entry this index lies beyond a 32-bit box size.
  huge.setSampleNumber(1, 0xFFFFFFF0u);
  EXPECT_LT(huge.boxedSize(), 1000u);
}

// A fixed sample size stands for every sample: the list shows it per sample
// (the first 100 of a huge count and how many more), and only a table that
// really runs past the box gets the past-the-end line.
TEST(Mp4Generic, SampleSizeDumps){
  const std::string head = "[stsz] Sample Size Box (";
  // An empty list means the expected text is built in the loop, as 100 copies of the size. In the
  // second case a nonzero table entry, 7, wins over the fixed size, while a zero entry or one
  // beyond the table falls back to 512. With fixed size 0 just the table counts, so 3 samples with
  // one entry leave 2 past the end.
  struct{
    uint32_t size, count;
    std::string table, list, last;
  } cases[] = {
      {512, 3, "", " Sample sizes: 512, 512, 512\n", ""},
      {512, 4, be(7, 4) + be(0, 4), " Sample sizes: 7, 512, 512, 512\n", ""},
      {0, 3, be(7, 4), " Sample sizes: 7\n", " (2 entries past the end of the box)\n"},
      {0, 0xFFFFFFFFu, "", " Sample sizes: \n", " (4294967295 entries past the end of the box)\n"},
      {512, 0xFFFFFFFFu, "", "", " (4294967195 more entries of size 512)\n"},
      {0xFFFFFFFFu, 102, "", "", " (2 more entries of size 4294967295)\n"},
  };
  for (auto &c : cases){
    std::string bytes = boxBytes("stsz", be(0, 4) + be(c.size, 4) + be(c.count, 4) + c.table);
    MP4::Box view(&bytes[0], false);
    MP4::Box own = owned(bytes);
    // The owned copy matters for the size check below, since a read that appends bytes would not
    // show on a view.
    for (MP4::Box *b : {&view, &own}){
      std::string d = b->toPrettyString(0);
      std::string front = head + std::to_string(bytes.size()) + ")\n Version: 0\n Flags: 0\n Global Sample Size: " +
                          std::to_string(c.size) + "\n Sample Count: " + std::to_string(c.count) + "\n";
      if (c.list.empty()){
        // Only the first 100 sizes are listed.
        std::string one = std::to_string(c.size);
        std::string list = " Sample sizes: " + one;
        for (int i = 1; i < 100; ++i){list += ", " + one;}
        EXPECT_EQ(d, front + list + "\n" + c.last) << c.count;
      }else{
        EXPECT_EQ(d, front + c.list + c.last) << c.count;
      }
      EXPECT_EQ(b->boxedSize(), bytes.size()); // the dump reads without growing
    }
  }
}

TEST(Mp4Generic, SampleDescriptions){
  MP4::STSD s;
  MP4::Box entry = owned(boxBytes("avc1", "xyz"));
  s.setEntry(entry, 0);
  EXPECT_EQ(s.getEntryCount(), 1u);
  EXPECT_EQ(s.getEntry(2).getType(), "erro");
  // Taken after the refused read at index 2. Reading index 1, the one just past the last entry,
  // appends an 8-byte placeholder but leaves the count field at 1, unlike the plain containers,
  // whose count follows from their bytes.
  size_t before = s.boxedSize();
  EXPECT_EQ(s.getEntry(1).getType(), "erro");
  EXPECT_EQ(s.boxedSize(), before + 8);
  EXPECT_EQ(s.getEntryCount(), 1u);

  MP4::STSD t;
  t.setEntry(entry, 0);
  t.setEntry(entry, 2);
  EXPECT_EQ(t.getEntryCount(), 3u);
  EXPECT_EQ(bytesOf(t), boxBytes("stsd", be(0, 4) + be(3, 4) + boxBytes("avc1", "xyz") + std::string(8, '\0') +
                                             boxBytes("avc1", "xyz")));
  // The skipped index holds 8 zero bytes, so the entry read from it claims a size of 0.
  EXPECT_EQ(t.getEntry(1).boxedSize(), 0u);
  std::string text = logOf([&]{t.toPrettyString(0);});
  std::string d = t.toPrettyString(0);
  EXPECT_NE(d.find(" EntrySize: 3\n [avc1] Advanced Video Codec 1 (11)\n"), std::string::npos) << d;
  // The dump stops at that zero-size entry. Entry 2 lies behind it and is counted with it, which
  // makes 2 although its bytes are inside the box.
  EXPECT_NE(d.find("\n (2 entries past the end of the box)\n"), std::string::npos) << d;
}
