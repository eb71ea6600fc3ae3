#include "lib/mp4.h"
#include "test/support/mp4_media.h"
#include "test/support/util_fixtures.h"
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <unistd.h>

namespace{
  // "00 00 00 0c" -> bytes; spaces are ignored.
  std::string hx(const std::string &text){
    std::string out, digits;
    for (char c : text){
      if (c != ' '){digits += c;}
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2){out += (char)strtol(digits.substr(i, 2).c_str(), nullptr, 16);}
    return out;
  }

  std::string hexOf(const char *p, size_t n){
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i){
      if (i){out += ' ';}
      out += d[(uint8_t)p[i] >> 4];
      out += d[(uint8_t)p[i] & 15];
    }
    return out;
  }

  std::string be(uint64_t v, size_t width){
    std::string out;
    for (size_t i = 0; i < width; ++i){out += (char)(v >> (8 * (width - 1 - i)));}
    return out;
  }

  uint32_t be32(const std::string &s, size_t at){
    return (uint32_t)(uint8_t)s[at] << 24 | (uint32_t)(uint8_t)s[at + 1] << 16 | (uint32_t)(uint8_t)s[at + 2] << 8 |
           (uint8_t)s[at + 3];
  }

  std::string bytesOf(const MP4::Box &b){return std::string(b.rawData(), b.boxedSize());}

  /// An owned box holding exactly the given bytes.
  MP4::Box ownedBox(const std::string &bytes){
    MP4::Box b;
    std::string in = bytes;
    EXPECT_TRUE(b.readFromString(in)) << hexOf(bytes.data(), bytes.size());
    MP4::Box owned;
    owned.cloneFrom(b);
    return owned;
  }

  std::string boxBytes(const std::string &type, const std::string &payload){
      return be(8 + payload.size(), 4) + type + payload;
  }
}// namespace

TEST(Mp4Box, EmptyBoxAndOwnership){
  MP4::Box b(nullptr, false);
  EXPECT_EQ(b.boxedSize(), 8u);
  EXPECT_EQ(b.payloadSize(), 0u);
  b.setInt8(1, 0); // owned: it may grow
  EXPECT_EQ(b.boxedSize(), 9u);

  // Copies are views: destroying them frees nothing, the owner frees once
  // (ASan checks both); a clone outlives its source.
  MP4::Box clone;
  {
    MP4::Box owner(nullptr, true);
    owner.setInt32(0xA1B2C3D4, 0);
    {
      MP4::Box view(owner);
      MP4::Box other;
      other = owner;
      EXPECT_EQ(view.rawData(), owner.rawData());
      EXPECT_EQ(other.getInt32(0), 0xA1B2C3D4u);
    }
    clone.cloneFrom(owner);
  }
  EXPECT_EQ(clone.getInt32(0), 0xA1B2C3D4u);
  EXPECT_EQ(clone.boxedSize(), 12u);
  clone = clone;
  EXPECT_EQ(clone.getInt32(0), 0xA1B2C3D4u);
  // Assigning a box its own child keeps the child's bytes, not a dangling view.
  MP4::Box parent = ownedBox(boxBytes("moov", boxBytes("mvhd", "abcd")));
  parent = parent.getBox(0);
  EXPECT_EQ(parent.getType(), "mvhd");
  EXPECT_EQ(parent.getInt32(0), 0x61626364u);
}

TEST(Mp4Box, AccessorsGrowOwnedBoxes){
  struct Case{
    const char *name;
    std::function<void(MP4::Box &)> op;
    const char *payload; // hex after the header
  } cases[] = {
      {"setInt32 appends", [](MP4::Box &b){b.setInt32(1, 0);}, "00 00 00 01"},
      {"setInt8 past the end zero-fills", [](MP4::Box &b){b.setInt8(7, 4);}, "00 00 00 00 07"},
      {"setInt24 keeps the low 24 bits", [](MP4::Box &b){b.setInt24(0xAABBCCDD, 0);}, "bb cc dd"},
      {"setInt64", [](MP4::Box &b){b.setInt64(0x0102030405060708ull, 0);}, "01 02 03 04 05 06 07 08"},
      {"growing getter extends with zeros", [](MP4::Box &b){EXPECT_EQ(b.getInt32(0), 0u);}, "00 00 00 00"},
      {"const getter leaves the box", [](MP4::Box &b){EXPECT_EQ(((const MP4::Box &)b).getInt32(0), 0u);}, ""},
      {"setInt16 at the last byte moves it up",
       [](MP4::Box &b){
         b.setInt8(9, 0);
         b.setInt16(0x0102, 0);
       },
       "01 02 09"},
      {"a setter inside the end overwrites",
       [](MP4::Box &b){
         b.setInt32(0xFFFFFFFF, 0);
         b.setInt16(0x0102, 1);
       },
       "ff 01 02 ff"},
  };
  for (auto &c : cases){
    MP4::Box b;
    c.op(b);
    std::string payload = hx(c.payload);
    EXPECT_EQ(b.boxedSize(), 8 + payload.size()) << c.name;
    EXPECT_EQ(std::string(b.rawData(), 4), be(8 + payload.size(), 4)) << c.name;
    EXPECT_EQ(hexOf(b.payloadStart(), payload.size()), hexOf(payload.data(), payload.size())) << c.name;
  }

  MP4::Box s = ownedBox(boxBytes("test", hx("ff fe ff ff ff")));
  EXPECT_EQ(s.getInt16(0), -2);
  EXPECT_EQ(s.getInt24(2), 0xFFFFFFu);
  EXPECT_EQ(s.getInt8(4), 0xFFu);
  EXPECT_EQ(s.getInt64((size_t)-1), 0u); // an index beyond any box
  EXPECT_EQ(s.boxedSize(), 13u);
}

TEST(Mp4Box, ViewsStayInsideTheirExtent){
  MP4::Box owner = ownedBox(boxBytes("moov", boxBytes("abcd", "12345678") + "tail"));
  MP4::Box view = owner.getBox(0);
  ASSERT_EQ(view.getType(), "abcd");
  view.setInt8('X', 0); // inside: writes the owner's bytes
  EXPECT_EQ(owner.getInt8(8), 'X');
  std::string before = bytesOf(owner);
  view.setInt32(1, 6);       // needs growth: refused
  view.setString("longer text", 0);
  EXPECT_FALSE(view.resizeRegion(8, 0, 1));
  EXPECT_EQ(view.getInt32(8), 0u); // growing getter on a view reads 0
  EXPECT_EQ(bytesOf(owner), before);

  // A child declaring more than its parent holds: reads, strings and resizes
  // stop at the parent's end while boxedSize() still shows the declared size.
  MP4::Box cut = ownedBox(boxBytes("moov", hx("00 00 00 40") + "trak" + "abc"));
  MP4::Box child = cut.getBox(0);
  EXPECT_EQ(child.boxedSize(), 0x40u);
  EXPECT_EQ(child.getInt24(0), 0x616263u);
  EXPECT_EQ(child.getInt32(0), 0u);
  EXPECT_EQ(child.getStringLen(0), 3u);
  EXPECT_STREQ(child.getString(0), ""); // no NUL inside the extent
  EXPECT_EQ(cut.getBoxLen(0), 0x40u);
  MP4::Box copy(child);
  EXPECT_EQ(copy.getInt32(0), 0u);
  MP4::Box owned;
  owned.cloneFrom(child); // copies the 11 bytes that exist
  EXPECT_EQ(owned.boxedSize(), 0x40u);
  owned.setInt8(1, 3); // first resize: the extent becomes the size
  EXPECT_EQ(owned.boxedSize(), 12u);
  EXPECT_EQ(hexOf(owned.payloadStart(), 4), "61 62 63 01");

  // Headers smaller than themselves: no payload, no wrap-around.
  MP4::Box tiny = ownedBox(boxBytes("moov", hx("00 00 00 03") + "free"));
  EXPECT_EQ(tiny.getBox(0).boxedSize(), 3u);
  EXPECT_EQ(tiny.getBox(0).payloadSize(), 0u);
  EXPECT_EQ(tiny.getBox(0).getInt8(0), 0u);

  MP4::Box none((char *)nullptr, false);
  MP4::Box nothing;
  nothing.resetToEmpty();
  EXPECT_EQ(nothing.boxedSize(), 8u);
}

TEST(Mp4Box, ChildBoxes){
  MP4::Box b = ownedBox(boxBytes("moov", boxBytes("free", "") + boxBytes("abcd", "xy")));
  EXPECT_EQ(b.getBoxLen(0), 8u);
  EXPECT_EQ(b.getBoxLen(8), 10u);
  EXPECT_EQ(b.getBoxLen(12), 0u); // fewer than 8 bytes remain
  EXPECT_EQ(b.getBox(8).getType(), "abcd");
  // Just past the last child: an "erro" child is appended.
  MP4::Box &e = b.getBox(18);
  EXPECT_EQ(e.getType(), "erro");
  EXPECT_EQ(e.boxedSize(), 8u);
  EXPECT_EQ(b.boxedSize(), 34u);

  // On a view: the error box, whose bytes a stray write cannot keep changed.
  MP4::Box view(b);
  MP4::Box &ve = view.getBox(100);
  EXPECT_EQ(hexOf(ve.rawData(), 8), "00 00 00 08 65 72 72 6f");
  ve.rawData()[4] = 'X';
  EXPECT_EQ(view.getBox(100).getType(), "erro");

  // setBox: larger, smaller, and a child that is a view of this very box.
  MP4::Box big = ownedBox(boxBytes("mvhd", "0123456789"));
  b.setBox(big, 0);
  EXPECT_EQ(b.getBox(0).getType(), "mvhd");
  EXPECT_EQ(b.getBox(18).getType(), "abcd");
  EXPECT_EQ(b.boxedSize(), 44u);
  b.setBox(b.getBox(18), 0);
  EXPECT_EQ(b.getBox(0).getType(), "abcd");
  EXPECT_EQ(b.getBox(10).getType(), "abcd");
  EXPECT_EQ(b.boxedSize(), 36u);
  // A child that does not hold the bytes it declares is refused.
  MP4::Box cut = ownedBox(boxBytes("moov", hx("00 00 00 40") + "trak"));
  std::string before = bytesOf(b);
  b.setBox(cut.getBox(0), 0);
  EXPECT_EQ(bytesOf(b), before);

  // Each thread has its own shared view.
  MP4::Box *mine = &b.getBox(0);
  MP4::Box *theirs = nullptr;
  MP4::Box current(b); // b has grown since view was made
  std::thread([&]{theirs = &current.getBox(0);}).join();
  EXPECT_NE(mine, theirs);
}

TEST(Mp4Box, Strings){
  struct Case{
    const char *text;
    const char *after; // payload afterwards
  } cases[] = {
      {"ab", "ab\0rest"},
      {"abcdefgh", "abcdefgh\0rest"},
      {"", "\0rest"},
  };
  for (auto &c : cases){
    MP4::Box b = ownedBox(boxBytes("test", std::string("abcd\0rest", 9)));
    b.setString(c.text, 0);
    std::string want(c.after, strlen(c.text) + 5);
    EXPECT_EQ(std::string(b.payloadStart(), b.payloadSize()), want) << c.text;
    EXPECT_EQ(b.getStringLen(0), strlen(c.text));
    EXPECT_STREQ(b.getString(0), c.text);
  }
  // Past the end: a NUL is appended first; a text from the box itself is fine.
  MP4::Box b;
  EXPECT_STREQ(b.getString(2), "");
  EXPECT_EQ(b.boxedSize(), 11u);
  b.setString("hello", 3);
  EXPECT_STREQ(b.getString(3), "hello");
  b.setString(b.getString(3), 4, 3);
  EXPECT_STREQ(b.getString(3), "hell");
  // A text with no NUL up to the end gets one, the box growing by one byte.
  MP4::Box open = ownedBox(boxBytes("test", "abc"));
  open.setString("xyz", 0);
  EXPECT_EQ(open.boxedSize(), 12u);
  EXPECT_STREQ(open.getString(0), "xyz");
}

TEST(Mp4Box, ResizeRegion){
  MP4::Box b = ownedBox(boxBytes("test", "abcdef"));
  EXPECT_TRUE(b.resizeRegion(10, 100, 1)); // old region clamped to the end
  EXPECT_EQ(std::string(b.payloadStart(), b.payloadSize()), "abc");
  EXPECT_TRUE(b.resizeRegion(11, 0, 3)); // growth inside the allocation is zeroed
  EXPECT_EQ(std::string(b.payloadStart(), b.payloadSize()), std::string("abc\0\0\0", 6));
  EXPECT_TRUE(b.resizeRegion(20, 0, 2)); // past the end: the gap is added
  EXPECT_EQ(b.boxedSize(), 22u);
  EXPECT_FALSE(b.resizeRegion(0, 22, 4)); // a box keeps its header
  EXPECT_FALSE(b.resizeRegion(8, 0, 0xFFFFFFFFull));
  EXPECT_EQ(b.boxedSize(), 22u);

  // A box read with a 64-bit size grows through bytes 8-15.
  MP4::Box large;
  std::string in = hx("00 00 00 01") + "mdat" + hx("00 00 00 00 00 00 00 12") + "ab";
  ASSERT_TRUE(large.readFromString(in));
  EXPECT_EQ(large.payloadSize(), 2u);
  EXPECT_EQ(large.getInt8(0), 'a');
  large.setInt16(0x0102, 2);
  EXPECT_EQ(large.boxedSize(), 20u);
  EXPECT_EQ(hexOf(large.rawData(), 16), "00 00 00 01 6d 64 61 74 00 00 00 00 00 00 00 14");
}

TEST(Mp4Box, ReadFromString){
  MP4::Box b;
  std::string four = hx("00 00 00 08");
  EXPECT_FALSE(b.readFromString(four));
  EXPECT_EQ(four.size(), 4u);

  std::string three = boxBytes("ftyp", "isom") + boxBytes("free", "") + boxBytes("mdat", "xyz");
  for (const char *t : {"ftyp", "free", "mdat"}){
    ASSERT_TRUE(b.readFromString(three));
    EXPECT_EQ(b.getType(), t);
  }
  EXPECT_TRUE(three.empty());

  // Size 0: the rest of the input, recorded as the box's length.
  std::string rest = hx("00 00 00 00") + "mdat" + "0123456789";
  ASSERT_TRUE(b.readFromString(rest));
  EXPECT_EQ(b.boxedSize(), 18u);
  EXPECT_EQ(b.payloadSize(), 10u);
  EXPECT_TRUE(rest.empty());

  // A 16-byte box with a 64-bit size, given exactly its 16 bytes.
  std::string exact = hx("00 00 00 01") + "free" + hx("00 00 00 00 00 00 00 10");
  ASSERT_TRUE(b.readFromString(exact));
  EXPECT_EQ(b.boxedSize(), 16u);
  EXPECT_EQ(b.payloadSize(), 0u);

  // Hostile headers are refused, the input kept, nothing allocated for them.
  const char *hostile[] = {
      "00 00 00 02 66 72 65 65 00 00 00 00 00 00 00 00 00",
      "00 00 00 07 66 72 65 65 00 00 00 00 00 00 00 00 00",
      "00 00 00 01 66 72 65 65 00 00 00 00 00 00 00 0f 00",
      "00 00 00 01 66 72 65 65 00 00 00 00 00 00 00 00 00",
      "00 00 00 01 66 72 65 65 00 00 00 01 00 00 00 00 00",
      "00 00 00 01 66 72 65 65 ff ff ff ff ff ff ff ff 00",
  };
  VornTest::LevelGuard quiet(0);
  for (const char *h : hostile){
    std::string in = hx(h);
    std::string keep = in;
    EXPECT_FALSE(b.readFromString(in)) << h;
    EXPECT_EQ(in, keep);
    EXPECT_EQ(b.getType(), "free"); // the box is as before
  }
  // A view never loads.
  MP4::Box view(b);
  std::string ok = boxBytes("free", "");
  EXPECT_FALSE(view.readFromString(ok));
}

namespace{
  struct Listing{
    std::vector<TestSupport::TopBox> boxes;
    bool ok = true;
  };

  Listing listWithFile(const std::string &path){
    Listing l;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f){
      l.ok = false;
      return l;
    }
    for (;;){
      off_t at = ftello(f);
      std::string type = MP4::Box::peekTypeInFile(f);
      if (ftello(f) != at){l.ok = false;}
      if (type == "erro"){break;}
      MP4::Box b;
      if (!b.readFromFile(f)){
        l.ok = false;
        break;
      }
      if (b.getType() != type){l.ok = false;}
      l.boxes.push_back({b.getType(), (uint64_t)at, b.boxedSize()});
    }
    // skipInFile walks the same boxes.
    rewind(f);
    size_t n = 0;
    for (; n < l.boxes.size() && MP4::Box::skipInFile(f); ++n){
      if (n + 1 < l.boxes.size() && (uint64_t)ftello(f) != l.boxes[n + 1].offset){l.ok = false;}
    }
    if (n != l.boxes.size() || MP4::Box::skipInFile(f)){l.ok = false;}
    fclose(f);
    return l;
  }

  // readFromString fed in random pieces, each success consuming one box.
  std::vector<TestSupport::TopBox> listWithString(const std::string &bytes, uint32_t seed){
    std::vector<TestSupport::TopBox> boxes;
    std::mt19937 rng(seed);
    std::string pending;
    size_t fed = 0, offset = 0;
    MP4::Box b;
    while (fed < bytes.size() || !pending.empty()){
      size_t piece = seed ? std::min<size_t>(bytes.size() - fed, rng() % 700) : bytes.size();
      pending.append(bytes, fed, piece);
      fed += piece;
      // A size-0 box runs to the end: feed it only whole.
      while ((pending.size() < 4 || pending.compare(0, 4, std::string(4, '\0')) || fed == bytes.size()) &&
             b.readFromString(pending)){
        boxes.push_back({b.getType(), offset, b.boxedSize()});
        offset += b.boxedSize();
      }
      if (fed == bytes.size() && !pending.empty()){break;}
    }
    return boxes;
  }
}// namespace

TEST(Mp4Box, FfmpegFilesMatchAtomicParsley){
  const std::string &dir = TestSupport::mp4Fixtures("h264 mux");
  ASSERT_FALSE(dir.empty());
  for (const char *name : {"base.mp4", "frag.mp4", "cqm.mp4", "mux_high_1080p.mp4", "mux_main_bframes.mp4"}){
    std::string path = dir + name;
    std::vector<TestSupport::TopBox> want = TestSupport::atomicParsleyTop(path);
    ASSERT_GE(want.size(), 3u) << name;
    Listing got = listWithFile(path);
    EXPECT_TRUE(got.ok) << name;
    EXPECT_EQ(got.boxes, want) << name;
    std::string bytes = VornTest::readFile(path);
    EXPECT_EQ(listWithString(bytes, 0), want) << name;
    for (uint32_t seed = 1; seed <= 5; ++seed){EXPECT_EQ(listWithString(bytes, seed), want) << name << " " << seed;}
  }
}

// A 64-bit mdat (ffmpeg's free + mdat headers merged, as it writes large
// files), a size-0 last box and an 8-byte free at the end: ffprobe still
// reads every frame, and we list the boxes AtomicParsley lists.
TEST(Mp4Box, HandMadeFilesReadAsFfprobeReadsThem){
  const std::string &dir = TestSupport::mp4Fixtures("h264 mux");
  ASSERT_FALSE(dir.empty());
  std::string orig = VornTest::readFile(dir + "base.mp4");
  // ffmpeg's layout: ftyp, an 8-byte free, mdat, moov.
  uint64_t ftyp = be32(orig, 0), free = ftyp, at = ftyp + 8;
  ASSERT_EQ(orig.substr(free + 4, 4), "free");
  ASSERT_EQ(orig.substr(at + 4, 4), "mdat");
  uint64_t mdat = be32(orig, at);
  std::string frames = TestSupport::programOutput(
      "ffprobe", {"-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", dir + "base.mp4"});

  struct Case{
    const char *name;
    std::string bytes;
    std::vector<TestSupport::TopBox> boxes;
  };
  std::string big = orig; // free + mdat header become one 64-bit mdat header, data in place
  big.replace(free, 16, be(1, 4) + "mdat" + be(mdat + 8, 8));
  std::string moovLast = orig; // the last box with size 0
  moovLast.replace(at + mdat, 4, std::string(4, '\0'));
  std::string freeEnd = orig + boxBytes("free", "");
  uint64_t moovAt = at + mdat, moovLen = orig.size() - moovAt;
  Case cases[] = {
      {"mdat64.mp4", big, {{"ftyp", 0, ftyp}, {"mdat", free, mdat + 8}, {"moov", moovAt, moovLen}}},
      {"size0.mp4", moovLast, {{"ftyp", 0, ftyp}, {"free", free, 8}, {"mdat", at, mdat}, {"moov", moovAt, moovLen}}},
      {"freeend.mp4",
       freeEnd,
       {{"ftyp", 0, ftyp}, {"free", free, 8}, {"mdat", at, mdat}, {"moov", moovAt, moovLen}, {"free", orig.size(), 8}}},
  };
  for (auto &c : cases){
    std::string path = dir + c.name;
    ASSERT_TRUE(VornTest::writeFile(path, c.bytes));
    EXPECT_EQ(TestSupport::programOutput("ffprobe", {"-v", "error", "-count_frames", "-show_entries",
                                                     "stream=nb_read_frames", "-of", "csv=p=0", path}),
              frames)
        << c.name;
    EXPECT_EQ(TestSupport::atomicParsleyTop(path), c.boxes) << c.name;
    Listing got = listWithFile(path);
    EXPECT_TRUE(got.ok) << c.name;
    EXPECT_EQ(got.boxes, c.boxes) << c.name;
    EXPECT_EQ(listWithString(c.bytes, 0), c.boxes) << c.name;
    EXPECT_EQ(listWithString(c.bytes, 7), c.boxes) << c.name;
  }
}

TEST(Mp4Box, FileReaderEdges){
  VornTest::TempFolder tmp;
  VornTest::LevelGuard quiet(0);
  auto fileWith = [&](const std::string &bytes){
    std::string path = tmp.at("f");
    EXPECT_TRUE(VornTest::writeFile(path, bytes));
    return fopen(path.c_str(), "rb");
  };
  // End of file: peek gives "erro" and keeps the position.
  FILE *f = fileWith(boxBytes("free", ""));
  ASSERT_TRUE(MP4::Box::skipInFile(f));
  EXPECT_EQ(MP4::Box::peekTypeInFile(f), "erro");
  EXPECT_EQ(ftello(f), 8);
  EXPECT_FALSE(MP4::Box::skipInFile(f));
  fclose(f);

  // An 8-15-byte box ending a file is read, and skipped.
  f = fileWith(boxBytes("ftyp", "isom") + boxBytes("abcd", "xyz"));
  MP4::Box b;
  ASSERT_TRUE(b.readFromFile(f));
  ASSERT_TRUE(b.readFromFile(f));
  EXPECT_EQ(b.getType(), "abcd");
  rewind(f);
  ASSERT_TRUE(MP4::Box::skipInFile(f));
  ASSERT_TRUE(MP4::Box::skipInFile(f));
  EXPECT_EQ(ftello(f), 23);
  fclose(f);

  // Size 0 skips to the end of the file.
  f = fileWith(boxBytes("free", "") + hx("00 00 00 00") + "mdat" + "data");
  ASSERT_TRUE(MP4::Box::skipInFile(f));
  ASSERT_TRUE(MP4::Box::skipInFile(f));
  EXPECT_EQ(ftello(f), 20);
  fclose(f);

  // A short file announcing 4 GiB: refused at once, the box and position kept.
  struct Hostile{
    const char *what;
    std::string bytes;
    bool skips;
  } hostile[] = {
      {"4 GiB in 20 bytes", hx("ff ff ff f0") + "mdat" + "012345678901", true},
      {"size 5", hx("00 00 00 05") + "free" + "0123", false},
      {"64-bit 8", hx("00 00 00 01") + "free" + hx("00 00 00 00 00 00 00 08"), false},
      {"64-bit 0", hx("00 00 00 01") + "free" + hx("00 00 00 00 00 00 00 00"), false},
      {"64-bit past 4 GiB", hx("00 00 00 01") + "free" + hx("00 00 00 01 00 00 00 00"), true},
      {"64-bit end of the offsets", hx("00 00 00 01") + "free" + hx("7f ff ff ff ff ff ff ff"), false},
      {"truncated 64-bit header", hx("00 00 00 01") + "free" + hx("00 00 00"), false},
  };
  for (auto &h : hostile){
    f = fileWith(h.bytes);
    MP4::Box keep = ownedBox(boxBytes("keep", "x"));
    EXPECT_FALSE(keep.readFromFile(f)) << h.what;
    EXPECT_EQ(ftello(f), 0) << h.what;
    EXPECT_EQ(keep.getType(), "keep");
    EXPECT_EQ(keep.boxedSize(), 9u);
    EXPECT_EQ(MP4::Box::skipInFile(f), h.skips) << h.what;
    fclose(f);
  }

  // A skip whose end would pass the largest file offset fails and stays put.
  f = fileWith(boxBytes("free", "") + hx("00 00 00 01") + "free" + hx("7f ff ff ff ff ff ff f9"));
  ASSERT_TRUE(MP4::Box::skipInFile(f));
  EXPECT_FALSE(MP4::Box::skipInFile(f));
  EXPECT_EQ(ftello(f), 8);
  fclose(f);

  // Pipes: read without seeking; a size-0 box needs a seekable file.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string stream = boxBytes("ftyp", "isom") + hx("00 00 00 01") + "mdat" + hx("00 00 00 00 00 00 00 12") + "ab" +
                       boxBytes("skip", "123") + boxBytes("free", "") + hx("00 00 00 00") + "mdat";
  ASSERT_EQ(write(fds[1], stream.data(), stream.size()), (ssize_t)stream.size());
  close(fds[1]);
  f = fdopen(fds[0], "rb");
  ASSERT_TRUE(b.readFromFile(f));
  EXPECT_EQ(b.getType(), "ftyp");
  ASSERT_TRUE(b.readFromFile(f));
  EXPECT_EQ(b.getType(), "mdat");
  EXPECT_EQ(b.payloadSize(), 2u);
  EXPECT_TRUE(MP4::Box::skipInFile(f));
  EXPECT_EQ(MP4::Box::peekTypeInFile(f), "free"); // consumed: a pipe cannot seek back
  EXPECT_FALSE(b.readFromFile(f));
  fclose(f);
}

TEST(Mp4Box, DumpOfAnUnlistedType){
  MP4::Box b = ownedBox(boxBytes("free", ""));
  std::string log = VornTest::captureStderr([&]{
    VornTest::LevelGuard info(4);
    EXPECT_EQ(b.toPrettyString(2), "  Unimplemented pretty-printing for box free (8)\n");
  });
  EXPECT_NE(log.find("no code found: 0x66726565"), std::string::npos) << log;
}
