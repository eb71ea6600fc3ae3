// H.264 units built bit by bit: parse, dump, re-encode and renumber, with the
// edge cases and hostile values a stream can hold.
#include "lib/bitstream.h"
#include "lib/codec_checks.h"
#include "lib/defines.h"
#include "lib/h264.h"
#include "test/support/log_capture.h"
#include "test/support/util_fixtures.h"
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <unistd.h>
#include "lib/nal.h"

using TestSupport::LogCapture;
using Utils::bitWriter;

// A unit: header byte, the fields, the stop bit, emulation prevention.
static std::string makeUnit(uint8_t header, const std::function<void(bitWriter &)> &fields, bool stopBit = true){
  bitWriter w;
  w.appendBits(header, 8);
  fields(w);
  if (stopBit){w.appendBits(1, 1);}
  // Escaping runs last, over the finished bytes, so callers write plain fields and need not care
  // where two zero bytes meet.
  return Codec::preventEmulation(w.str());
}

static std::string dump(const h264::nalUnit &u){
  std::stringstream s;
  u.printTo(s);
  return s.str();
}

static std::string hex(const std::string &s){return VornTest::hexBytes(s);}

// Field values for makeSps. The defaults describe a 320x240 constrained baseline stream, and each
// test changes just what it is about.
struct SpsShape{
  uint8_t profile = 66;
  uint8_t constraints = 0xC0; // set0 and set1
  uint8_t level = 30;
  uint64_t id = 0;
  uint64_t chroma = 1;
  // An empty function writes the matrix flag as 0; otherwise it must write every list-present flag
  // that the chroma format calls for.
  std::function<void(bitWriter &)> lists; // high profiles: after the matrix flag
  // Coded minus 4, so 0 stands for 4 bits and a MaxFrameNum of 16.
  uint64_t log2FrameNum = 0;
  // Type 2 needs no further fields. Type 0 gets its one extra code in makeSps; type 1 gets none,
  // which is enough for the test where the parser stops there.
  uint64_t pocType = 2;
  // Coded in macroblocks minus one: (19 + 1) * 16 is 320 and (14 + 1) * 16 is 240.
  uint64_t width = 19, height = 14;
};

// Tells for which profiles makeSps writes the chroma and scaling fields. The parser has to agree
// on each profile used here, or every later field is read from the wrong bit.
static bool h264HighProfile(uint8_t p){
  for (uint8_t h : {100, 110, 122, 244, 44, 83, 86, 118, 128}){
    if (p == h){return true;}
  }
  return false;
}

static std::string makeSps(const SpsShape &s){
  return makeUnit(0x67, [&](bitWriter &w){
    w.appendBits(s.profile, 8);
    w.appendBits(s.constraints, 8);
    w.appendBits(s.level, 8);
    w.appendUnsignedGolomb(s.id);
    if (h264HighProfile(s.profile)){
      w.appendUnsignedGolomb(s.chroma);
      // Format 3 has an additional flag for separately coded colour planes.
      if (s.chroma == 3){w.appendBits(0, 1);}
      w.appendUnsignedGolomb(0);
      w.appendUnsignedGolomb(0);
      w.appendBits(0, 1);
      w.appendBits(s.lists ? 1 : 0, 1);
      if (s.lists){s.lists(w);}
    }
    w.appendUnsignedGolomb(s.log2FrameNum);
    w.appendUnsignedGolomb(s.pocType);
    if (s.pocType == 0){w.appendUnsignedGolomb(2);}
    w.appendUnsignedGolomb(1);
    w.appendBits(0, 1);
    w.appendUnsignedGolomb(s.width);
    w.appendUnsignedGolomb(s.height);
    w.appendBits(1, 1); // frame_mbs_only_flag
    w.appendBits(1, 1);
    w.appendBits(0, 1); // no cropping
    w.appendBits(0, 1); // no VUI
  });
}

// The header byte is left out because encode() does not keep the reference bits: 0x67 comes back
// as 0x07. An empty result has to stop here, since substr(1) would throw on it.
static void expectReencodes(const std::string &src, const std::string &encoded){
  ASSERT_FALSE(encoded.empty());
  EXPECT_EQ(hex(encoded.substr(1)), hex(src.substr(1)));
}

TEST(H264Sps, ConstrainedBaseline){
  std::string src = makeSps(SpsShape());
  ASSERT_EQ(hex(src.substr(0, 4)), "67 42 C0 1E");
  h264::spsUnit sps(src.data(), src.size());
  EXPECT_STREQ(sps.getProfileName(), "Constrained baseline");
  EXPECT_STREQ(sps.getLevelName(), "3");
  EXPECT_STREQ(sps.getChromaFormatName(), "4:2:0 (Quarter chroma)");
  EXPECT_EQ(sps.PicWidthInSamplesL, 320u);
  EXPECT_EQ(sps.FrameHeightInMbs, 15u);
  // 256 luma samples and 2 * 64 chroma samples of 8 bits: 2048 + 1024 = 3072.
  EXPECT_EQ(sps.RawMbBits, 3072u);
  EXPECT_EQ(sps.MaxFrameNum, 16u);
  EXPECT_TRUE(sps.complete);
  std::string text = dump(sps);
  // Cuts the dump after the line that holds level_idc, so the opening lines are compared exactly
  // and later fields can be checked on their own.
  EXPECT_EQ(text.substr(0, text.find('\n', text.find("level_idc")) + 1),
            "Nal unit of type 7 [Sequence Parameter Set] , " + std::to_string(src.size()) +
                " bytes long\n"
                "  profile_idc: 0x42 (66) = Constrained baseline\n"
                "  constraints: 0 1 \n"
                "  level_idc: 0x1e (30) = 3\n");
  EXPECT_NE(text.find("  pic_order_cnt_type: 2\n  max_num_ref_frames: 1\n"), std::string::npos);
  std::string enc = sps.encode();
  EXPECT_EQ(enc[0], 0x07);
  expectReencodes(src, enc);
}

TEST(H264Sps, Names){
  // The names depend on the combination, not on one byte. Level 11 with constraint bit 0x10 is 1b
  // for profiles 66 and 77 but stays 1.1 for 100. For 110 and 122 the same bit selects the Intra
  // name, and 110 reaches 1b through level 9.
  struct{
    uint8_t profile, constraints, level;
    const char *profileName, *levelName;
  } cases[] = {
      {66, 0x10, 11, "Baseline", "1b"},       {77, 0x10, 11, "Main", "1b"},
      {66, 0x00, 11, "Baseline", "1.1"},      {100, 0x10, 11, "High", "1.1"},
      {110, 0x10, 11, "High-10 Intra", "1.1"}, {110, 0, 9, "High-10", "1b"},
      {122, 0x10, 40, "High-4:2:2 Intra", "4"}, {244, 0, 52, "High-4:4:4", "5.2"},
      {88, 0, 62, "Extended", "6.2"},         {44, 0, 14, "CAVLC 4:4:4 Intra", "Unknown"},
      {118, 0, 31, "Unknown", "3.1"},
  };
  for (auto &c : cases){
    SpsShape s;
    s.profile = c.profile;
    s.constraints = c.constraints;
    s.level = c.level;
    std::string src = makeSps(s);
    h264::spsUnit sps(src.data(), src.size());
    EXPECT_STREQ(sps.getProfileName(), c.profileName) << (int)c.profile;
    EXPECT_STREQ(sps.getLevelName(), c.levelName) << (int)c.profile << " " << (int)c.level;
    // 118 is read through the high-profile branch: the picture size comes out right.
    EXPECT_EQ(sps.PicWidthInMbs, 20u) << (int)c.profile;
  }
}

TEST(H264Sps, MonochromeDerivedValues){
  SpsShape s;
  s.profile = 100;
  s.chroma = 0;
  std::string src = makeSps(s);
  h264::spsUnit sps(src.data(), src.size());
  EXPECT_STREQ(sps.getChromaFormatName(), "4:0:0 (Monochrome)");
  // Without chroma the subsampling factors are 0, so the usual 16 / SubWidthC has no result. The
  // chroma sizes must come out as 0 without that division, and a macroblock holds just its 256
  // luma samples.
  EXPECT_EQ(sps.SubWidthC, 0);
  EXPECT_EQ(sps.SubHeightC, 0);
  EXPECT_EQ(sps.MbWidthC, 0);
  EXPECT_EQ(sps.MbHeightC, 0);
  EXPECT_EQ(sps.PicWidthInSamplesC, 0u);
  EXPECT_EQ(sps.RawMbBits, 256 * sps.BitDepthY);
  expectReencodes(src, sps.encode());
}

TEST(H264Sps, ExplicitScalingListsWriteBack){
  // List 0 explicit with its run ended early, list 2 "use default", list 7
  // (8x8) explicit over all 64 entries; the rest absent.
  SpsShape s;
  s.profile = 100;
  s.lists = [](bitWriter &w){
    // Eight flags are written because format 1 has six 4x4 lists and two 8x8 lists; number 7 is
    // therefore the second 8x8 list.
    for (int i = 0; i < 8; ++i){
      bool present = i == 0 || i == 2 || i == 7;
      w.appendBits(present, 1);
      if (i == 0){
        // Each delta adds to the previous scale, starting from 8: 12, 10, 17, 117, then -11, which
        // wraps to 245. Once the next scale is 0, the remaining entries repeat 245 and no more
        // deltas are coded.
        for (int d : {4, -2, 7, 100, -128}){w.appendSignedGolomb(d);}
        w.appendSignedGolomb(11); // 245 + 11 is 0 modulo 256: the run ends
      }
      // 8 - 8 is 0 on the very first delta, which selects the default matrix instead of ending a
      // run.
      if (i == 2){w.appendSignedGolomb(-8);}
      if (i == 7){
        // The deltas -1, 0, 1 repeat and give 7, 7, 8, so the scale never reaches 0 and all 64
        // codes are needed.
        for (int j = 0; j < 64; ++j){w.appendSignedGolomb(j % 3 - 1);}
      }
    }
  };
  std::string src = makeSps(s);
  h264::spsUnit sps(src.data(), src.size());
  ASSERT_TRUE(sps.complete);
  ASSERT_EQ(sps.scalingListCount, 8u);
  EXPECT_EQ(sps.scalingList8x8Count, 2u);
  ASSERT_EQ(sps.scalingMatrix4x4[0].size(), 16u);
  EXPECT_EQ(sps.scalingMatrix4x4[0][0], 12u);
  EXPECT_EQ(sps.scalingMatrix4x4[0][3], 117u);
  EXPECT_EQ(sps.scalingMatrix4x4[0][4], 245u); // 117 - 128 + 256
  EXPECT_EQ(sps.scalingMatrix4x4[0][15], 245u);
  EXPECT_EQ(sps.useDefaultScalingMatrix4x4Flag[2], 1);
  EXPECT_EQ(sps.useDefaultScalingMatrix4x4Flag[0], 0);
  EXPECT_TRUE(sps.scalingMatrix4x4[1].empty());
  EXPECT_EQ(sps.scalingMatrix8x8[1].size(), 64u);
  std::string enc = sps.encode();
  expectReencodes(src, enc);
  // Equal bits alone could hide a shared mistake in reading, so the encoded unit is also parsed
  // and its lists compared.
  h264::spsUnit again(enc.data(), enc.size());
  EXPECT_EQ(again.scalingMatrix4x4, sps.scalingMatrix4x4);
  EXPECT_EQ(again.scalingMatrix8x8, sps.scalingMatrix8x8);
  std::string text = dump(sps);
  EXPECT_NE(text.find("    seq_scaling_list_present_flag[0]: 1\n      scalingMatrix4x4[0][0]: 12\n"), std::string::npos);
  EXPECT_NE(text.find("      scalingMatrix4x4[0][15]: 245\n  useDefaultScalingMatrix4x4Flag[0]: 0\n"),
            std::string::npos);
  EXPECT_NE(text.find("      scalingMatrix8x8[1][63]: "), std::string::npos);
}

TEST(H264Sps, EncodeInsertsEmulationPrevention){
  SpsShape s;
  // The field is coded as value plus one; 2^40 + 1 has 41 bits and so 40 zeros in front of it.
  // These sizes also show that the parser keeps more than 32 bits.
  s.width = 1ull << 40; // a code with 40 leading zeros: zero bytes in the RBSP
  s.height = 1ull << 41;
  std::string src = makeSps(s);
  // Makes sure the input really contains an escape; otherwise the test would prove nothing.
  ASSERT_NE(src.find(std::string("\0\0\3", 3)), std::string::npos);
  h264::spsUnit sps(src.data(), src.size());
  EXPECT_EQ(sps.pic_width_in_mbs_minus1, 1ull << 40);
  EXPECT_EQ(sps.pic_height_in_map_units_minus1, 1ull << 41);
  std::string enc = sps.encode();
  expectReencodes(src, enc);
  // Emulation prevention never starts within the first two bytes.
  EXPECT_EQ(Codec::preventEmulation(std::string("\0\0\1", 3)), std::string("\0\0\1", 3));
  // The 03 goes in before 01 and again before the third zero of the last run, where two zeros
  // already stand.
  EXPECT_EQ(hex(Codec::preventEmulation(std::string("\7\0\0\1\0\0\0", 7))), "07 00 00 03 01 00 00 03 00");
}

TEST(H264Sps, Renumbering){
  std::string src = makeSps(SpsShape());
  h264::spsUnit sps(src.data(), src.size());
  // The argument is not the new identifier: 0 becomes 16 whatever is passed. Identifier 0 is the
  // single bit 1, and 16 is 000010001, which is 8 bits longer. One inserted byte therefore keeps
  // all later bits at their place within a byte.
  sps.renumberSps(5);
  EXPECT_EQ(sps.payload.size(), src.size() + 1);
  // Byte 4 follows the header, profile, constraints and level. It takes the first eight bits of
  // the new code, 00001000, and the old 1 bit in the next byte ends it.
  EXPECT_EQ(sps.payload[4], 0x08);
  EXPECT_EQ(sps.seq_parameter_set_id, 16u);
  std::string once = sps.payload;
  // The identifier is now 16, so a second call finds nothing to change.
  sps.renumberSps(5);
  EXPECT_EQ(sps.payload, once);
  h264::spsUnit again(once.data(), once.size());
  EXPECT_EQ(again.seq_parameter_set_id, 16u);
  EXPECT_EQ(again.PicWidthInMbs, sps.PicWidthInMbs);
  EXPECT_TRUE(again.complete);

  // Identifier 3: nothing changes.
  SpsShape three;
  three.id = 3;
  std::string other = makeSps(three);
  h264::spsUnit sps3(other.data(), other.size());
  sps3.renumberSps(0);
  EXPECT_EQ(sps3.payload, other);

  // An emulation-prevention byte in bytes 1 to 4 moves the code: refused.
  std::string shifted = std::string("\x67\x42\x00\x00\x03\x80", 6);
  h264::spsUnit odd(shifted.data(), shifted.size());
  // The parser skips the escape and does read 0, so it is the position of the code, not its value,
  // that causes the refusal.
  ASSERT_EQ(odd.seq_parameter_set_id, 0u);
  LogCapture log(DLVL_INFO);
  odd.renumberSps(0);
  EXPECT_NE(log.finish().find("not renumbered"), std::string::npos);
  EXPECT_EQ(odd.payload, shifted);
}

TEST(H264Sps, PicOrderCntType1StopsTheParse){
  SpsShape s;
  s.pocType = 1;
  std::string src = makeSps(s);
  // Capture starts before construction because the constructor does the parsing and the logging.
  LogCapture log(DLVL_WARN);
  h264::spsUnit sps(src.data(), src.size());
  std::string logged = log.finish();
  size_t first = logged.find("picOrderCntType == 1 encountered, which has not-yet implemented parameters");
  ASSERT_NE(first, std::string::npos);
  // The message may appear once only.
  EXPECT_EQ(logged.find("picOrderCntType", first + 1), std::string::npos);
  // Fields behind the stop keep their initial 0, and complete records that they were not read. The
  // dump still shows what was read, while encode() returns nothing rather than a partial unit.
  EXPECT_EQ(sps.pic_width_in_mbs_minus1, 0u);
  EXPECT_FALSE(sps.complete);
  EXPECT_NE(dump(sps).find("  pic_order_cnt_type: 1\n"), std::string::npos);
  EXPECT_EQ(sps.encode(), "");
}

TEST(H264Pps, BaselineWithoutTail){
  std::string src("\x68\xCE\x3C\x80", 4);
  h264::ppsUnit pps(src.data(), src.size(), 0);
  EXPECT_EQ(pps.pic_parameter_set_id, 0u);
  EXPECT_EQ(pps.seq_parameter_set_id, 0u);
  EXPECT_TRUE(pps.deblocking_filter_control_present_flag);
  // The fields fill CE and 3C exactly, so 80 holds just the stop bit and its padding. That must
  // not be taken for a transform flag.
  EXPECT_FALSE(pps.moreDataPresent);
  std::string text = dump(pps);
  // The expected line is 36 characters long, so this also proves that no line of the optional tail
  // follows it.
  EXPECT_EQ(text.substr(text.size() - 36), "  redundant_pic_cnt_present_flag: 0\n");
  EXPECT_EQ(hex(pps.encode()), "08 CE 3C 80");
  // This changes the field but not the payload; the new identifier appears when the unit is
  // encoded. Its code grows from 1 to 010, two bits longer, which moves everything after it and
  // gives 53 8F 20.
  pps.renumberPps(1);
  EXPECT_EQ(pps.payload, src);
  EXPECT_EQ(hex(pps.encode()), "08 53 8F 20");
  EXPECT_TRUE(h264::ppsIsValid(src.data(), src.size()));
}

// Builds a PPS with the optional tail. With slices nonzero it stops after the group count and some
// filler bits. A matrix flag without a lists function leaves the list flags out.
static std::string makePps(bool transform8x8, bool matrix, const std::function<void(bitWriter &)> &lists = nullptr,
                           uint64_t ppsId = 0, uint64_t slices = 0){
  return makeUnit(0x68, [&](bitWriter &w){
    w.appendUnsignedGolomb(ppsId);
    w.appendUnsignedGolomb(0);
    w.appendBits(1, 1);
    w.appendBits(0, 1);
    w.appendUnsignedGolomb(slices);
    if (slices){
      w.appendBits(0xFF, 8);
      return;
    }
    w.appendUnsignedGolomb(2);
    w.appendUnsignedGolomb(0);
    w.appendBits(1, 1);
    w.appendBits(2, 2);
    w.appendSignedGolomb(-3);
    w.appendSignedGolomb(0);
    w.appendSignedGolomb(-2);
    // Three flags at once: 4 is 100, so deblocking control is on and the other two are off.
    w.appendBits(4, 3);
    w.appendBits(transform8x8, 1);
    w.appendBits(matrix, 1);
    if (matrix && lists){lists(w);}
    w.appendSignedGolomb(0);
  });
}

TEST(H264Pps, TailInTheLastBits){
  std::string src = makePps(true, false);
  h264::ppsUnit pps(src.data(), src.size(), 1);
  // The fields before the tail take 26 bits, the tail 3 more and the stop bit is number 30. All of
  // them end within the fourth byte, so looking for another whole byte would miss the tail.
  EXPECT_TRUE(pps.moreDataPresent);
  EXPECT_TRUE(pps.transform_8x8_mode_flag);
  EXPECT_EQ(pps.chroma_qp_index_offset, -2);
  expectReencodes(src, pps.encode());
  EXPECT_NE(dump(pps).find("  transform_8x8_mode_flag: 1\n  pic_scaling_matrix_present_flag: 0\n    "
                           "second_chroma_qp_index_offset: 0\n"),
            std::string::npos);
  // Trailing zero bytes after the stop bit do not hide the tail.
  std::string padded = src + std::string(3, '\0');
  h264::ppsUnit pad(padded.data(), padded.size(), 1);
  // The end of the data is the last 1 bit, not the last byte.
  EXPECT_TRUE(pad.moreDataPresent);
}

TEST(H264Pps, ListCountFollowsTheChromaArgument){
  // Twelve flags with lists 1 and 11 explicit. Deltas of +1 count up from 8, so a 4x4 list ends at
  // 8 + 16 = 24 and an 8x8 list at 8 + 64 = 72.
  auto lists = [](bitWriter &w){
    for (int i = 0; i < 12; ++i){
      w.appendBits(i == 1 || i == 11, 1);
      if (i == 1 || i == 11){
        for (int j = 0; j < (i < 6 ? 16 : 64); ++j){w.appendSignedGolomb(1);}
      }
    }
  };
  std::string src = makePps(true, true, lists);
  // Six 4x4 lists are read in each case; the 8x8 lists add none for format 0, two for 1 and six
  // for 3. The PPS does not hold the format, so the caller has to supply it.
  struct{
    uint8_t chroma;
    uint64_t count;
  } cases[] = {{0, 6}, {1, 8}, {3, 12}};
  for (auto &c : cases){
    h264::ppsUnit pps(src.data(), src.size(), c.chroma);
    EXPECT_EQ(pps.scalingListCount, c.count);
    EXPECT_EQ(pps.scaling_list_present_flag.size(), c.count);
    EXPECT_EQ(pps.scalingMatrix4x4[1][15], 24u);
  }
  // Format 3 matches the twelve flags written, so only this parse is expected to reach list 11 and
  // reproduce the source.
  h264::ppsUnit pps(src.data(), src.size(), 3);
  EXPECT_EQ(pps.scalingMatrix8x8[5][63], 72u);
  EXPECT_TRUE(pps.complete);
  expectReencodes(src, pps.encode());
  std::string text = dump(pps);
  EXPECT_NE(text.find("    pic_scaling_matrix_present_flag[11]: 1\n      scalingMatrix8x8[5][0]: 9\n"), std::string::npos);
  EXPECT_NE(text.find("      useDefaultScalingMatrix8x8Flag[5]: 0\n"), std::string::npos);
}

TEST(H264Pps, SpsRenumbering){
  std::string src = makePps(false, false);
  h264::ppsUnit pps(src.data(), src.size(), 0);
  // Goes through encode() because renumberPps changes the field alone. The parsed copy then has
  // bytes and fields that agree, which renumberSps needs.
  pps.renumberPps(16);
  std::string enc = pps.encode();
  h264::ppsUnit p16(enc.data(), enc.size(), 0);
  ASSERT_EQ(p16.pic_parameter_set_id, 16u);
  // The SPS identifier follows the 9-bit code of PPS identifier 16 and so starts inside a byte.
  // Its change from 0 to 16 again adds eight bits, and reading back the later offsets proves that
  // they did not shift.
  p16.renumberSps(0);
  EXPECT_EQ(p16.payload.size(), enc.size() + 1);
  EXPECT_EQ(p16.seq_parameter_set_id, 16u);
  std::string once = p16.payload;
  p16.renumberSps(0);
  EXPECT_EQ(p16.payload, once);
  h264::ppsUnit again(once.data(), once.size(), 0);
  EXPECT_EQ(again.pic_parameter_set_id, 16u);
  EXPECT_EQ(again.seq_parameter_set_id, 16u);
  EXPECT_EQ(again.pic_init_qp_minus26, -3);
  EXPECT_EQ(again.chroma_qp_index_offset, -2);
  EXPECT_TRUE(again.complete);

  // Renumbered but not re-encoded: the bytes still code identifier 0, so the
  // splice would corrupt the unit; it is refused.
  LogCapture log(DLVL_INFO);
  pps.renumberSps(0);
  EXPECT_NE(log.finish().find("not renumbered"), std::string::npos);
  EXPECT_EQ(pps.payload, src);
  EXPECT_EQ(pps.seq_parameter_set_id, 0u);
}

TEST(H264Pps, SliceGroupsStopTheParse){
  std::string src = makePps(false, false, nullptr, 0, 1);
  LogCapture log(DLVL_INFO);
  h264::ppsUnit pps(src.data(), src.size(), 0);
  std::string text = dump(pps);
  // 29 characters are exactly this line, so the dump ends at the field where parsing stopped.
  EXPECT_EQ(text.substr(text.size() - 29), "  num_slice_groups_minus1: 1\n");
  EXPECT_FALSE(h264::ppsIsValid(src.data(), src.size()));
  EXPECT_EQ(pps.encode(), "");
  std::string logged = log.finish();
  EXPECT_NE(logged.find("num_slice_groups_minus1 > 0, unimplemented structure"), std::string::npos);
  // One capture spans parsing, dumping, checking and encoding, so none of them may log this word.
  EXPECT_EQ(logged.find("Forcing"), std::string::npos);
}

static std::string hostile(const char *name){
  return VornTest::readFile(std::string(VORN_SOURCE_DIR "/test/fixtures/h264_hostile/") + name);
}

// Runs every operation of every class over the bytes; none may take long or
// leave the unit's bounds.
static void everyOperation(const std::string &unit){
  std::unique_ptr<h264::nalUnit> all[] = {
      std::unique_ptr<h264::nalUnit>(new h264::nalUnit(unit.data(), unit.size())),
      std::unique_ptr<h264::nalUnit>(new h264::codedSliceUnit(unit.data(), unit.size())),
      std::unique_ptr<h264::nalUnit>(new h264::seiUnit(unit.data(), unit.size())),
      std::unique_ptr<h264::nalUnit>(new h264::spsUnit(unit.data(), unit.size())),
      std::unique_ptr<h264::nalUnit>(new h264::ppsUnit(unit.data(), unit.size(), 3))};
  // The same bytes go through each class whatever their type says. The second renumberSps call
  // runs on state that the earlier renumbering may have changed, and the second dump reads the
  // result. There are no value checks: returning is the point.
  for (auto &u : all){
    dump(*u);
    u->encode();
    u->renumberSps(0);
    u->renumberPps(16);
    u->renumberSps(0);
    dump(*u);
  }
  h264::ppsIsValid(unit.data(), unit.size());
}

TEST(H264Hostile, CommittedUnits){
  LogCapture quiet(DLVL_NONE);
  {
    std::string u = hostile("sps_ue_all_ones.h264");
    h264::spsUnit sps(u.data(), u.size());
    // UINT64_MAX is what an unreadable code yields, so it must not be used as an index or a shift
    // count.
    EXPECT_EQ(sps.seq_parameter_set_id, UINT64_MAX);
    EXPECT_EQ(sps.chroma_format_idc, UINT64_MAX);
    EXPECT_FALSE(sps.complete);
    EXPECT_STREQ(sps.getChromaFormatName(), "Unknown");
    everyOperation(u);
  }
  {
    std::string u = hostile("sps_long_codes.h264");
    h264::spsUnit sps(u.data(), u.size());
    // These values need more than 32 bits: cut to 32 bits, 2^32 + 32 would look like a plain 32.
    EXPECT_EQ(sps.seq_parameter_set_id, (1ull << 32) + 32);
    EXPECT_EQ(sps.log2_max_frame_num_minus4, (1ull << 34) + 34);
    EXPECT_EQ(sps.MaxFrameNum, 0u);
    EXPECT_EQ(sps.pic_order_cnt_type, (1ull << 36) + 36);
    EXPECT_NE(dump(sps).find("  seq_parameter_set_id: 4294967328 INVALID\n"), std::string::npos);
    everyOperation(u);
  }
  {
    std::string u = hostile("sps_log2_max_frame_num_200.h264");
    h264::spsUnit sps(u.data(), u.size());
    EXPECT_EQ(sps.log2_max_frame_num_minus4, 200u);
    // 200 + 4 would shift by 204 bits, which a 64-bit integer cannot do, so the derived value is
    // 0. The field itself is still readable, which leaves the unit complete and encodable.
    EXPECT_EQ(sps.MaxFrameNum, 0u);
    EXPECT_TRUE(sps.complete);
    EXPECT_NE(dump(sps).find("  log2_max_frame_num_minus4: 200 INVALID\n    -> MaxFrameNum: 0\n"), std::string::npos);
    expectReencodes(u, sps.encode());
    everyOperation(u);
  }
  {
    // nextScale = (lastScale + (uint64_t)delta) & 0xFF: 8 + 2^62 + 3 gives 11,
    // 11 - 2^62 gives 11 again, and so on.
    std::string u = hostile("sps_delta_scale_2e62.h264");
    h264::spsUnit sps(u.data(), u.size());
    ASSERT_EQ(sps.scalingMatrix4x4.size(), 6u);
    ASSERT_EQ(sps.scalingMatrix4x4[0].size(), 16u);
    // The third entry, 11 + 3 = 14, shows that ordinary deltas continue correctly after the two
    // huge ones.
    EXPECT_EQ(sps.scalingMatrix4x4[0][0], 11u);
    EXPECT_EQ(sps.scalingMatrix4x4[0][1], 11u);
    EXPECT_EQ(sps.scalingMatrix4x4[0][2], 14u);
    EXPECT_EQ(sps.PicWidthInMbs, 20u);
    EXPECT_TRUE(sps.complete);
    // Written back with the smallest deltas: the same lists, not the same bits.
    std::string enc = sps.encode();
    h264::spsUnit again(enc.data(), enc.size());
    EXPECT_EQ(again.scalingMatrix4x4, sps.scalingMatrix4x4);
    // Scales are kept modulo 256, so the huge deltas cannot be recovered and short ones with the
    // same effect are written.
    EXPECT_LT(enc.size(), u.size());
    everyOperation(u);
  }
  {
    std::string u = hostile("slice_truncated.h264");
    h264::codedSliceUnit slice(u.data(), u.size());
    EXPECT_EQ(slice.first_mb_in_slice, UINT64_MAX);
    EXPECT_EQ(slice.pic_parameter_set_id, UINT64_MAX);
    EXPECT_FALSE(slice.complete);
    EXPECT_NE(dump(slice).find("  slice_type 18446744073709551615: Unknown\n"), std::string::npos);
    // The slice is not complete, so the payload must stay as it was.
    slice.renumberPps(0);
    EXPECT_EQ(slice.payload, u);
    everyOperation(u);
  }
  {
    std::string u = hostile("pps_id0.h264");
    h264::ppsUnit pps(u.data(), u.size(), 0);
    ASSERT_TRUE(pps.complete);
    pps.renumberPps(16);
    // renumberPps changed the field to 16, but the bytes still code 0. renumberSps must notice the
    // mismatch and leave both the payload and the SPS identifier alone.
    pps.renumberSps(0);
    EXPECT_EQ(pps.payload, u);
    EXPECT_EQ(pps.seq_parameter_set_id, 0u);
    everyOperation(u);
  }
  {
    std::string u = hostile("length_fffffffc.bin");
    size_t offset = 0;
    std::unique_ptr<h264::nalUnit> first(h264::makeNalUnit(u.data(), u.size(), offset, false));
    ASSERT_TRUE(first);
    EXPECT_EQ(offset, 6u);
    // FF FF FF FC plus the 4 bytes of the prefix wraps to 0 in 32 bits and would seem to fit. The
    // unit is refused, and offset stays at the end of the first one.
    EXPECT_EQ(h264::makeNalUnit(u.data(), u.size(), offset, false), nullptr);
    EXPECT_EQ(offset, 6u);
    EXPECT_EQ(nalu::ListUnitSizes(u.data(), u.size()).size(), 1u);
    EXPECT_EQ(h264::listLengthPrefixedUnits(u.data(), u.size()).size(), 1u);
    char *out = 0;
    // The first prefix becomes a start code; from the bad length on, the bytes are passed through
    // unchanged, and the size still covers the whole input.
    EXPECT_EQ(nalu::LengthPrefixedToAnnexB(u.data(), u.size(), out), u.size());
    EXPECT_EQ(hex(std::string(out, u.size())), "00 00 00 01 09 10 FF FF FF FC 65 88");
    free(out);
    // The stream reads directly from the string, so u has to outlive f.
    FILE *f = fmemopen(&u[0], u.size(), "rb");
    std::unique_ptr<h264::nalUnit> fromFile(h264::makeNalUnit(f, false));
    EXPECT_TRUE(fromFile);
    EXPECT_EQ(h264::makeNalUnit(f, false), nullptr);
    fclose(f);
  }
  quiet.finish();
}

TEST(H264Slice, DumpAndRenumber){
  h264::nalUnit aud("\x09", 1);
  EXPECT_EQ(dump(aud), "Nal unit of type 9 [Access Unit Delimiter], 1 bytes long\n");
  h264::nalUnit empty("", 0);
  EXPECT_EQ(dump(empty), "Nal unit of type 0 [Unspecified], 0 bytes long\n");
  // 0x17 has 23 in its low five bits, the type.
  h264::nalUnit reserved("\x17", 1);
  EXPECT_EQ(dump(reserved), "Nal unit of type 23 [Unspecified], 1 bytes long\n");

  // 1 010 1 111: first_mb_in_slice 0, slice_type 1, pic_parameter_set_id 0.
  std::string src("\x41\xAF\x11", 3);
  h264::codedSliceUnit slice(src.data(), src.size());
  EXPECT_EQ(dump(slice), "Nal unit of type 1 [Coded Slice] , 3 bytes long\n"
                         "  first_mb_in_slice: 0\n"
                         "  slice_type 1:  B - Bi-predictive slice (at most 2 references)\n"
                         "  pic_parameter_set_id: 0\n");
  LogCapture log(DLVL_INFO);
  // The identifier bit follows four bits of other fields, hence the two masks. AF splits into A0
  // and 0F; 0000 1000 goes between them and the old 1 ends the code, giving A0 8F. The argument 7
  // is not the new identifier.
  slice.renumberPps(7);
  std::string logged = log.finish();
  EXPECT_NE(logged.find("Offset for this value: 0 bytes and 4 bits"), std::string::npos);
  EXPECT_NE(logged.find("Bitmasks: F0, 0F"), std::string::npos);
  EXPECT_NE(logged.find("Translated AF to A0 8F"), std::string::npos);
  EXPECT_EQ(hex(slice.payload), "41 A0 8F 11");
  EXPECT_EQ(slice.pic_parameter_set_id, 16u);
  // Identifier 16 is not renumbered again, so repeated calls do not grow the unit.
  slice.renumberPps(7);
  EXPECT_EQ(hex(slice.payload), "41 A0 8F 11");
  h264::codedSliceUnit again(slice.payload.data(), slice.payload.size());
  EXPECT_EQ(again.slice_type, 1u);
  EXPECT_EQ(again.pic_parameter_set_id, 16u);

  // Identifier 3 (1 010 00100): nothing changes.
  std::string three("\x41\xA2\x00\x80", 4);
  h264::codedSliceUnit s3(three.data(), three.size());
  EXPECT_EQ(s3.pic_parameter_set_id, 3u);
  s3.renumberPps(0);
  EXPECT_EQ(s3.payload, three);
}

TEST(H264Slice, RenumberingRefusesUnprovenBytes){
  // first_mb_in_slice 2^24 - 1: 24 zero bits, so the unit carries an
  // emulation-prevention byte before the identifier and the bit position
  // computed without it is wrong.
  std::string emulated("\x41\x00\x00\x03\x00\x80\x00\x00\x60", 9);
  // first_mb_in_slice 2^20 - 1: the two bytes before the identifier's byte
  // are zero, where a splice could need a new emulation-prevention byte.
  std::string zeros("\x41\x00\x00\x08\x00\x00\x60", 7);
  for (const std::string &src : {emulated, zeros}){
    h264::codedSliceUnit slice(src.data(), src.size());
    // Both units read as identifier 0, the value that is normally renumbered, so the refusal comes
    // from the bytes in front of it.
    ASSERT_EQ(slice.pic_parameter_set_id, 0u) << hex(src);
    LogCapture log(DLVL_INFO);
    slice.renumberPps(0);
    EXPECT_NE(log.finish().find("not renumbered"), std::string::npos);
    EXPECT_EQ(slice.payload, src);
  }
}

// Header byte for type 6 and the given bytes as they are, with no stop bit or escaping added.
static std::string sei(std::initializer_list<int> bytes){
  std::string s("\x06", 1);
  for (int b : bytes){s += (char)b;}
  return s;
}

TEST(H264Sei, Messages){
  std::string misb = "MISPmicrosectime";
  // The announced 28 bytes are a 16-byte identifier, one status byte and 11 bytes of time: four
  // big-endian pairs with FF between them. A time of 1 ends in FF 00 01.
  auto misbTime = [&](uint64_t us, uint8_t status){
    std::string s = sei({5, 28}) + misb + (char)status;
    for (int i = 3; i >= 0; --i){
      s += (char)(us >> (16 * i + 8));
      s += (char)(us >> (16 * i));
      if (i){s += (char)0xFF;}
    }
    return s + "\x80";
  };
  std::string x264 = sei({5, 27}) + std::string("\xdc\x45\xe9\xbd\xe6\xd9\x48\xb7\x96\x2c\xd8\x20\xd9\x23\xee\xef", 16) +
                     "x264 - core" + "\x80";
  // Types and sizes add up over FF bytes, so FF 05 is 255 + 5 = 260. The status bits 80, 40 and 20
  // choose flywheel, discontinuity and reverse. Times print as a duration when small, 90061
  // seconds being 1d 1h 1m 1s, and as a date for the value that falls on 1980-01-01. In the
  // recovery point, 84 is 1 0 0 00 1: count 0, two flags, two group bits and the stop bit.
  struct{
    std::string unit;
    std::string text; // after the first line
  } cases[] = {
      {sei({6, 1, 0x84, 0x80}), "  Type 6: Recovery Point (1b)\n   Recovery frame count: 0\n   Exact match: 0\n"
                                "   Broken link: 0\n   Changing Slice Group: 0\n"},
      {sei({0xFF, 5, 1, 0xAA, 0x80}), "  Message of type 260, 1 bytes long\n"},
      {sei({1, 2, 0, 0, 0x80}), "  Type 1: Picture timing (unimplemented), 2 bytes long\n"},
      {sei({4, 32, 1, 2, 0x80}), "  Message of type 4, 32 bytes long\n    !!payload overflows packet!!\n"},
      {sei({4, 1, 9, 5, 32, 1, 0x80}),
       "  Message of type 4, 1 bytes long\n  Message of type 5, 32 bytes long\n    !!payload overflows packet!!\n"},
      {misbTime(0, 0), "  Type 5: User data, unregistered (28b)\n   MISP Microsecond Timestamp\n   Status: Locked\n"
                       "   Time: 0 (0us)\n"},
      {misbTime(90061000001ull, 0xE0), "  Type 5: User data, unregistered (28b)\n   MISP Microsecond Timestamp\n"
                                        "   Status: FlywheelDiscontinuity Reverse\n   Time: 90061000001 (1d 1h 1m 1s 1us)\n"},
      {misbTime(315532800000000ull, 0x40), "  Type 5: User data, unregistered (28b)\n   MISP Microsecond Timestamp\n"
                                            "   Status: LockedDiscontinuity Forward\n"
                                            "   Time: 315532800000000 (1980-01-01T00:00:00.000Z)\n"},
      {x264, "  Type 5: User data, unregistered (27b)\n   x264 encoder configuration\n   Payload: x264 - core\n"},
      {sei({5, 18}) + std::string(16, '\x11') + "\x01\xAB\x80",
       "  Type 5: User data, unregistered (18b)\n   UUID: 11111111111111111111111111111111\n   Payload: 01ab\n"},
      // Shorter than its UUID: the UUID reads on (zeros past the end); the
      // next message starts at the announced end.
      {sei({5, 4, 0x11, 0x22, 0x33, 0x44, 6, 1, 0x84, 0x80}),
       "  Type 5: User data, unregistered (4b)\n   UUID: 11223344060184800000000000000000\n   Payload: \n"
       "  Type 6: Recovery Point (1b)\n   Recovery frame count: 0\n   Exact match: 0\n   Broken link: 0\n"
       "   Changing Slice Group: 0\n"},
      {sei({}), ""},
      {"", ""},
  };
  for (auto &c : cases){
    h264::seiUnit u(c.unit.data(), c.unit.size());
    std::string text = dump(u);
    // The type number comes from the data, so an empty unit shows 0, while the title in brackets
    // belongs to the class.
    std::string first = "Nal unit of type " + std::to_string(c.unit.empty() ? 0 : 6) +
                        " [Supplemental Enhancement Unit] , " + std::to_string(c.unit.size()) + " bytes long\n";
    ASSERT_EQ(text.substr(0, first.size()), first);
    EXPECT_EQ(text.substr(first.size()), c.text) << hex(c.unit);
  }
}

TEST(H264Factory, Buffers){
  std::string buf("\x00\x00\x00\x01\x09\x10\x00\x00\x01\x65\x88\x84\x00", 13);
  size_t offset = 0;
  std::unique_ptr<h264::nalUnit> aud(h264::makeNalUnit(buf.data(), buf.size(), offset, true));
  ASSERT_TRUE(aud);
  // dynamic_cast would also accept a derived class; typeid shows that type 9 gets the plain base
  // class.
  EXPECT_EQ(typeid(*aud), typeid(h264::nalUnit));
  EXPECT_EQ(hex(aud->payload), "09 10");
  EXPECT_EQ(offset, 6u);
  LogCapture log(DLVL_WARN);
  // In a buffer the next start code marks the end of a unit. None follows 65, so no length is
  // known, yet offset has already moved past the start code from 6 to 9.
  EXPECT_EQ(h264::makeNalUnit(buf.data(), buf.size(), offset, true), nullptr);
  EXPECT_NE(log.finish().find("Cannot determine packet length - cancelling"), std::string::npos);
  EXPECT_EQ(offset, 9u);
  offset = 6;
  LogCapture shortLog(DLVL_WARN);
  // A length of 11 leaves two bytes after the start code at 6, which triggers the earlier size
  // check instead of the search.
  EXPECT_EQ(h264::makeNalUnit(buf.data(), 11, offset, true), nullptr);
  EXPECT_NE(shortLog.finish().find("Not at least 4 bytes available - cancelling"), std::string::npos);

  // Zeros before the next start code all leave the unit.
  std::string zeros("\x00\x00\x01\x09\x10\x00\x00\x00\x00\x01\x65\x88", 12);
  offset = 0;
  std::unique_ptr<h264::nalUnit> z(h264::makeNalUnit(zeros.data(), zeros.size(), offset, true));
  ASSERT_TRUE(z);
  EXPECT_EQ(hex(z->payload), "09 10");

  struct{
    std::string data;
    bool annexB;
    const char *logged;
  } failures[] = {
      {std::string("\x00\x00\x02", 3), true, "Encountered bullshit AnnexB data..?"},
      {std::string("\x00\x00\x00\x05\x67\x42", 6), false, "Not at least 4+5 bytes available - cancelling"},
      {std::string("\x00\x00\x01", 3), true, "Not at least 4 bytes available - cancelling"},
      {std::string("\x00\x00\x01", 3), false, "Not at least 4 bytes available - cancelling"},
      {std::string("\x00\x00\x00\x00\x41", 5), false, "Cannot determine packet length - cancelling"},
  };
  for (auto &f : failures){
    size_t at = 0;
    LogCapture fail(DLVL_WARN);
    EXPECT_EQ(h264::makeNalUnit(f.data.data(), f.data.size(), at, f.annexB), nullptr);
    EXPECT_NE(fail.finish().find(f.logged), std::string::npos) << f.logged;
    // This picks the first entry alone, the one without a start code: there offset must not move.
    if (f.data[2] == 2){EXPECT_EQ(at, 0u);}
  }

  std::string sps("\x00\x00\x00\x02\x67\x42", 6);
  offset = 0;
  std::unique_ptr<h264::nalUnit> s(h264::makeNalUnit(sps.data(), sps.size(), offset, false));
  // The class follows from the type bits, even when the unit is too short to hold a full parameter
  // set.
  ASSERT_NE(dynamic_cast<h264::spsUnit *>(s.get()), nullptr);
  EXPECT_EQ(s->payload.size(), 2u);
  EXPECT_EQ(offset, 6u);

  // A PPS from the factory reads no 8x8 lists, whatever transform_8x8_mode_flag says.
  std::string pps = makePps(true, true, [](bitWriter &w){w.appendBits(0, 12);});
  // The size has to stay below 256, as it fills just the last byte of the length prefix.
  std::string framed = std::string("\0\0\0", 3) + (char)pps.size() + pps;
  offset = 0;
  std::unique_ptr<h264::nalUnit> p(h264::makeNalUnit(framed.data(), framed.size(), offset, false));
  auto *ppsUnit = dynamic_cast<h264::ppsUnit *>(p.get());
  ASSERT_NE(ppsUnit, nullptr);
  EXPECT_TRUE(ppsUnit->transform_8x8_mode_flag);
  // Six is the count for format 0 in the table of the list-count test above.
  EXPECT_EQ(ppsUnit->scalingListCount, 6u);
}

TEST(H264Factory, Files){
  // One zero before 00 00 01 leaves the unit; further zeros stay.
  std::string data("\x00\x00\x01\x09\x10\x00\x00\x00\x00\x01\x65\x88\x00", 13);
  FILE *f = fmemopen(&data[0], data.size(), "rb");
  std::unique_ptr<h264::nalUnit> a(h264::makeNalUnit(f, true));
  ASSERT_TRUE(a);
  // Four zeros stand before the 01: two belong to the start code, one is dropped and one stays.
  // The buffer version above drops them all.
  EXPECT_EQ(hex(a->payload), "09 10 00");
  std::unique_ptr<h264::nalUnit> b(h264::makeNalUnit(f, true));
  ASSERT_TRUE(b);
  // In a file the end closes the last unit, unlike in a buffer, and its trailing zero is removed.
  // The call after that finds nothing and returns null.
  EXPECT_EQ(hex(b->payload), "65 88");
  EXPECT_NE(dynamic_cast<h264::codedSliceUnit *>(b.get()), nullptr);
  EXPECT_EQ(h264::makeNalUnit(f, true), nullptr);
  fclose(f);

  // A pipe cannot seek: no unit.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A complete unit is available, so the null result is not due to missing data. Closing the write
  // end lets a reader see the end instead of waiting.
  ASSERT_EQ(write(fds[1], "\x00\x00\x00\x02\x09\x10", 6), 6);
  close(fds[1]);
  FILE *p = fdopen(fds[0], "rb");
  LogCapture log(DLVL_WARN);
  EXPECT_EQ(h264::makeNalUnit(p, false), nullptr);
  log.finish();
  // fdopen handed the read descriptor to p, so this closes it too.
  fclose(p);

  // No start code within 1 MiB before the end of the file.
  std::string big = std::string("\x00\x00\x00\x01\x65", 5) + std::string(1024 * 1024 + 10, '\x55');
  FILE *g = fmemopen(&big[0], big.size(), "rb");
  // Opened at the failure level, since this case is reported more severely than the warnings
  // above.
  LogCapture fail(DLVL_FAIL);
  EXPECT_EQ(h264::makeNalUnit(g, true), nullptr);
  EXPECT_NE(fail.finish().find("NAL Unit of over 1MB, unexpected behaviour until next AnnexB boundary in file"),
            std::string::npos);
  fclose(g);
}
