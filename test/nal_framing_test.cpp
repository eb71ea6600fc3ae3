// NAL framing: conversions between start codes and length prefixes, listings,
// keyframe tests and H.265 type names, on byte tables and on x265 streams.
#include "lib/defines.h"
#include "lib/nal.h"
#include "lib/qvsc.h"
#include "test/support/log_capture.h"
#include "test/support/media_fixtures.h"
#include "test/support/util_fixtures.h"
#include <gtest/gtest.h>

using TestSupport::LogCapture;

// Builds a byte string from integers, so zero bytes survive where a plain C literal would end at
// the first one. The cast narrows values such as 0xFF to char.
static std::string B(std::initializer_list<int> bytes){
  std::string s;
  for (int b : bytes){s += (char)b;}
  return s;
}

static std::string hex(const std::string &s){return VornTest::hexBytes(s);}

// Runs every case through the form that writes to a given buffer and the form that returns a
// string. Bytes before the first start code are dropped, and five bytes with no start code give
// one empty unit, while one or two bytes give nothing. Zeros before a start code belong partly to
// it: in 65 00 00 00 00 01 41 the code takes the last two zeros and one more is dropped, so the
// unit is 65 00 with length 2. Zeros at the very end of the input stay in the unit.
TEST(NalFraming, FromAnnexB){
  struct{
    std::string in;
    const char *out;
  } cases[] = {
      {B({0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB}), "00 00 00 02 67 AA 00 00 00 02 68 BB"},
      {B({0, 0, 1, 0x41, 0, 0}), "00 00 00 03 41 00 00"},
      {B({0x41, 0x42, 0x43, 0x44, 0x45}), "00 00 00 00"},
      {B({0, 0, 1, 0x41, 0, 0, 1}), "00 00 00 01 41 00 00 00 00"},
      {B({0, 0, 1}), "00 00 00 00"},
      {B({0x55, 0, 0, 1, 0x65, 0, 0, 0, 0, 1, 0x41}), "00 00 00 02 65 00 00 00 00 01 41"},
      {B({0, 0}), ""},
      {B({1}), ""},
      {"", ""},
  };
  for (auto &c : cases){
    SCOPED_TRACE(hex(c.in));
    // The buffer is as large as the stated bound and filled with 0x55, so a byte that the
    // conversion counts but does not write shows up in the comparison instead of passing as a
    // zero.
    std::string out(nalu::AnnexBOutputBound(c.in.size()), '\x55');
    char *p = &out[0];
    unsigned long n = nalu::FromAnnexB(c.in.data(), c.in.size(), p);
    EXPECT_EQ(hex(out.substr(0, n)), c.out);
    EXPECT_LE(n, nalu::AnnexBOutputBound(c.in.size()));
    EXPECT_EQ(hex(nalu::FromAnnexB(c.in.data(), c.in.size())), c.out);
  }
  // The bound holds for the densest input: start codes only.
  std::string dense;
  // Thirty codes of 3 bytes make 90 bytes of input. Each becomes an empty unit with a 4-byte
  // length of zero, so the output grows to 120 bytes, by one byte for every three.
  for (int i = 0; i < 30; ++i){dense += B({0, 0, 1});}
  EXPECT_EQ(nalu::FromAnnexB(dense.data(), dense.size()).size(), 120u);
  EXPECT_LE(120u, nalu::AnnexBOutputBound(dense.size()));

  LogCapture log(DLVL_FAIL);
  char *none = 0;
  // A null output buffer must give a length of 0 and a logged failure, not a write.
  EXPECT_EQ(nalu::FromAnnexB("\0\0\1\x65", 4, none), 0u);
  EXPECT_NE(log.finish().find("No output buffer given to FromAnnexB"), std::string::npos);
}

// A 4-byte length is replaced by a 4-byte start code, so the output is exactly as long as the
// input. That is what makes the in-place form possible. A length of zero still turns into a start
// code, and fewer than four bytes at the end are copied unchanged.
TEST(NalFraming, LengthPrefixedToAnnexB){
  struct{
    std::string in;
    const char *out;
  } cases[] = {
      {B({0, 0, 0, 2, 0x67, 0xAA, 0, 0, 0, 1, 0x68}), "00 00 00 01 67 AA 00 00 00 01 68"},
      // A length past the end stops the conversion; the rest is copied as it is.
      {B({0, 0, 0, 1, 0x65, 0xFF, 0xFF, 0xFF, 0xFC, 0x41, 0x42}), "00 00 00 01 65 FF FF FF FC 41 42"},
      {B({0, 0, 0, 1, 0x65, 0, 0}), "00 00 00 01 65 00 00"},
      {B({0, 0, 0, 0}), "00 00 00 01"},
      {"", ""},
  };
  for (auto &c : cases){
    SCOPED_TRACE(hex(c.in));
    // Passing a null pointer makes the call allocate the buffer, which the caller then owns and
    // releases with free. The pointer is set even when the input is empty.
    char *out = 0;
    ASSERT_EQ(nalu::LengthPrefixedToAnnexB(c.in.data(), c.in.size(), out), c.in.size());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(hex(std::string(out, c.in.size())), c.out);
    free(out);
    // In place.
    std::string same = c.in;
    // Source and destination are the same memory here. For the empty string &same[0] still points
    // at the terminator, so the pointer is not null and does not ask for an allocation.
    char *self = &same[0];
    nalu::LengthPrefixedToAnnexB(same.data(), same.size(), self);
    EXPECT_EQ(hex(same), c.out);
  }
}

// The sizes include the 4-byte prefix, so a unit of length 2 is listed as 6. A remainder shorter
// than a prefix ends the list. The largest length that fits is 0x7FFFFFFB, which gives 0x7FFFFFFF
// with the prefix; one more would overflow and is left out.
TEST(NalFraming, ListUnitSizes){
  struct{
    std::string in;
    std::vector<int> sizes;
  } cases[] = {
      {B({0, 0, 0, 2, 0x67, 0xAA, 0, 0, 0, 1, 0x68}), {6, 5}},
      {B({0, 0, 0, 1, 0x65, 0, 0, 0, 9, 0x41}), {5, 13}}, // a unit past the end is listed
      {B({0, 0, 0, 1, 0x65, 0, 0, 0}), {5}},
      {B({0x7F, 0xFF, 0xFF, 0xFC, 0x41}), {}}, // L + 4 does not fit an int
      {B({0xFF, 0xFF, 0xFF, 0xFC}), {}},
      {B({0x7F, 0xFF, 0xFF, 0xFB}), {0x7FFFFFFF}},
      {"", {}},
  };
  for (auto &c : cases){
    SCOPED_TRACE(hex(c.in));
    std::deque<int> got = nalu::ListUnitSizes(c.in.data(), c.in.size());
    EXPECT_EQ(std::vector<int>(got.begin(), got.end()), c.sizes);
    // A packet's form lists its data member the same way.
    QVSC::Packet pkt;
    pkt.fillMedia(40, 0, 1, c.in.data(), c.in.size(), 0, true);
    EXPECT_EQ(nalu::ListUnitSizes(pkt), got);
  }
  // A packet that was never filled has no data member to list and must give an empty result.
  EXPECT_TRUE(nalu::ListUnitSizes(QVSC::Packet()).empty());
}

// The same bytes are read under both codecs, which keep the type in different bits. For 0x67,
// H.264 takes the low five bits and gets 7, while H.265 shifts right by one, keeps six bits and
// gets 51. In these lists nalSize leaves out the prefix, unlike the sizes from ListUnitSizes.
TEST(NalFraming, ListLengthPrefixedUnits){
  std::string two = B({0, 0, 0, 2, 0x67, 0xAA, 0, 0, 0, 2, 0x40, 0x01});
  auto h264 = h264::listLengthPrefixedUnits(two.data(), two.size());
  ASSERT_EQ(h264.size(), 2u);
  EXPECT_EQ(h264[0].nalType, 7);
  EXPECT_EQ(h264[1].nalType, 0);
  EXPECT_EQ(h264[1].nalSize, 2u);
  auto h265 = h265::listLengthPrefixedUnits(two.data(), two.size());
  ASSERT_EQ(h265.size(), 2u);
  EXPECT_EQ(h265[0].nalType, 51);
  EXPECT_EQ(h265[1].nalType, 32);
  // Five bytes left (a one-byte unit): six, not five, are needed.
  std::string shortLast = B({0, 0, 0, 2, 0x67, 0xAA, 0, 0, 0, 1, 0x68});
  EXPECT_EQ(h264::listLengthPrefixedUnits(shortLast.data(), shortLast.size()).size(), 1u);
  // A length past the end, or one that would wrap, ends the listing.
  std::string huge = B({0, 0, 0, 2, 0x67, 0xAA, 0xFF, 0xFF, 0xFF, 0xFC, 0x41, 0x42});
  EXPECT_EQ(h264::listLengthPrefixedUnits(huge.data(), huge.size()).size(), 1u);
  EXPECT_TRUE(h265::listLengthPrefixedUnits("", 0).empty());
}

// FindStartCode returns the first of the three bytes 00 00 01. In a four-byte start code that is
// one past its beginning, and the caller has to deal with the extra zero. A range that stops
// before the 01 byte gives null.
TEST(NalFraming, StartCodesAndZeros){
  std::string four = B({0, 0, 0, 1});
  EXPECT_EQ(nalu::FindStartCode((const uint8_t *)four.data(), 4), (const uint8_t *)four.data() + 1);
  EXPECT_EQ(nalu::FindStartCode((const uint8_t *)four.data(), 2), nullptr);
  EXPECT_EQ(nalu::FindStartCode((const uint8_t *)four.data(), 3), nullptr);
  // The zeros at offset 4 are followed by 2, so they do not match, and the search has to go on to
  // offset 7. With a length of 9 the closing 1 at offset 9 is out of range.
  std::string later = B({1, 1, 0, 1, 0, 0, 2, 0, 0, 1, 0x65});
  EXPECT_EQ(nalu::FindStartCode((const uint8_t *)later.data(), later.size()), (const uint8_t *)later.data() + 7);
  EXPECT_EQ(nalu::FindStartCode((const uint8_t *)later.data(), 9), nullptr);

  std::string trailing = B({0x65, 0x88, 0, 0});
  // The result is the new end of the data, not a length. A range made of zeros alone shrinks to
  // its own start, and an empty range comes back unchanged.
  EXPECT_EQ(nalu::TrimTrailingZeros(trailing.data(), 4), trailing.data() + 2);
  EXPECT_EQ(nalu::TrimTrailingZeros(trailing.data() + 2, 2), trailing.data() + 2);
  EXPECT_EQ(nalu::TrimTrailingZeros(trailing.data(), 0), trailing.data());
}

// A 3 is removed when two zeros come right before it, even as the last byte. The zero count starts
// again after a removal, so 00 00 03 03 keeps its second 3 and 00 00 03 00 00 03 loses both. A
// single zero before the 3 is not enough. Zeros in the two header bytes do not count.
TEST(NalFraming, StripEmulationPrevention){
  struct{
    std::string in, out;
  } cases[] = {
      {B({0x40, 1, 0, 0, 3, 1}), B({0x40, 1, 0, 0, 1})},
      {B({0x40, 1, 0, 0, 3}), B({0x40, 1, 0, 0})},
      {B({0x40, 1, 0, 3}), B({0x40, 1, 0, 3})},
      {B({0x40}), B({0x40})},
      {B({0x40, 1, 0, 0, 3, 0, 0, 3}), B({0x40, 1, 0, 0, 0, 0})},
      {B({0x40, 1, 0, 0, 3, 3}), B({0x40, 1, 0, 0, 3})},
      {B({0, 0, 3, 1}), B({0, 0, 3, 1})}, // the header is copied as it is
  };
  for (auto &c : cases){EXPECT_EQ(hex(nalu::StripEmulationPrevention(c.in)), hex(c.out)) << hex(c.in);}
}

// For H.264, type 5 (0x65) is a keyframe by itself. Type 6 (0x06) depends on its payload type,
// where 6 counts and 5 does not. Type 1 (0x41) needs the slice type, the second Exp-Golomb code
// after the header: 2, 4, 7 and 9 count. In 41 00 00 03 80 the first code has at least sixteen
// leading zeros and asks for more bits than the unit holds, so the answer is false.
TEST(NalFraming, Keyframes){
  struct{
    std::string unit;
    bool key;
  } cases[] = {
      {B({0x65, 0x88}), true},
      {B({0x06, 0x05, 0x10}), false},
      {B({0x06, 0x06, 0x01}), true},
      {B({0x06}), false},
      {B({0x41, 0x88}), true},  // first_mb_in_slice 1, slice_type 0001000: 7
      {B({0x41, 0x90}), false}, // 1 00100: slice_type 3
      {B({0x41, 0xA0}), false}, // 1 010: 1
      {B({0x41, 0xB8}), true},  // 1 011: 2
      {B({0x41, 0x94}), true},  // 1 00101: 4
      {B({0x41, 0x8A}), true},  // 1 0001010: 9
      {B({0x41, 0, 0, 3, 0x80}), false},
      {"", false},
  };
  for (auto &c : cases){
    EXPECT_EQ(h264::nalSignalsKeyframe(c.unit.data(), c.unit.size()), c.key) << hex(c.unit);
  }
  // The H.265 type is the first byte shifted right by one: 0x26 gives 19 and 0x02 gives 1.
  EXPECT_TRUE(h265::nalSignalsKeyframe("\x26\x01", 2));
  EXPECT_FALSE(h265::nalSignalsKeyframe("\x02\x01", 2));
  EXPECT_TRUE(h265::nalSignalsKeyframe("\x2A\x01", 2));  // CRA, 21
  EXPECT_FALSE(h265::nalSignalsKeyframe("\x2C\x01", 2)); // 22
  // With a length of zero or less the answer must be false even though the byte at the pointer has
  // a keyframe type, so the length is checked before the data.
  EXPECT_FALSE(h265::nalSignalsKeyframe("\x26", 0));
  EXPECT_FALSE(h265::nalSignalsKeyframe("\x26", -5));
}

// 288 is 256 + 32 and gets the name of type 32, so bits above the low byte do not affect the
// lookup. Types without a name give a fixed text instead of null.
TEST(NalFraming, H265TypeNames){
  EXPECT_STREQ(h265::nalTypeName(19), "IDR (keyframe) slice");
  EXPECT_STREQ(h265::nalTypeName(11), "UNKNOWN");
  EXPECT_STREQ(h265::nalTypeName(288), "VPS");
  EXPECT_STREQ(h265::nalTypeName(50), "RTP PAyload Content Information (PACI)");
  EXPECT_STREQ(h265::nalTypeName(255), "UNKNOWN");
}

// x265 streams: types, names and keyframes against trace_headers.
TEST(NalFraming, H265StreamsMatchTheTrace){
  std::string dir = TestSupport::mediaFixtureDir();
  ASSERT_FALSE(dir.empty());
  for (const char *name : {"hevc", "hevc_open_gop"}){
    SCOPED_TRACE(name);
    std::string path = dir + "/" + name + ".h265";
    std::string data = VornTest::readFile(path);
    // The listing works on length prefixes, so the start-code stream is converted first. The
    // offsets below refer to this converted copy, not to the file.
    std::string lengths = nalu::FromAnnexB(data.data(), data.size());
    std::deque<nalu::nalData> units = h265::listLengthPrefixedUnits(lengths.data(), lengths.size());
    std::vector<TestSupport::TracedUnit> traced = TestSupport::traceHeaders(path);
    // The loop pairs units and trace entries by index, so the counts have to agree before any
    // comparison means something.
    ASSERT_EQ(units.size(), traced.size());
    // pos is the offset of the current unit's length prefix. The payload begins 4 bytes later, and
    // because nalSize leaves the prefix out, the step to the next unit adds 4 again.
    size_t pos = 0, keys = 0;
    for (size_t i = 0; i < units.size(); ++i){
      ASSERT_EQ(units[i].nalType, traced[i].get("nal_unit_type"));
      const std::string &title = traced[i].title;
      std::string ours = h265::nalTypeName(units[i].nalType);
      if (title == "Video Parameter Set"){EXPECT_EQ(ours, "VPS");}
      if (title == "Sequence Parameter Set"){EXPECT_EQ(ours, "SPS");}
      if (title == "Picture Parameter Set"){EXPECT_EQ(ours, "PPS");}
      if (title.find("Supplemental Enhancement Information") != std::string::npos){EXPECT_EQ(ours, "SEI");}
      if (title == "Slice Segment Header"){
        EXPECT_EQ(ours.substr(ours.size() - 5), "slice");
        bool key = h265::nalSignalsKeyframe(lengths.data() + pos + 4, (int)units[i].nalSize);
        EXPECT_EQ(key, traced[i].keyPacket) << ours;
        keys += key;
      }
      pos += units[i].nalSize + 4;
    }
    // Without this check a stream in which neither side reports a keyframe would pass.
    EXPECT_GT(keys, 0u);
  }
}
