// H.264 units built bit by bit: parse, dump, re-encode and renumber, with the
// edge cases and hostile values a stream can hold.
#include "lib/bitstream.h"
#include "lib/codec_checks.h"
#include "lib/defines.h"
#include "lib/h264.h"
#include "test/support/log_capture.h"
#include <functional>
#include <gtest/gtest.h>
#include <sstream>

using TestSupport::LogCapture;
using Utils::bitWriter;

// A unit: header byte, the fields, the stop bit, emulation prevention.
static std::string makeUnit(uint8_t header, const std::function<void(bitWriter &)> &fields, bool stopBit = true){
  bitWriter w;
  w.appendBits(header, 8);
  fields(w);
  if (stopBit){w.appendBits(1, 1);}
  return Codec::preventEmulation(w.str());
}

static std::string dump(const h264::nalUnit &u){
  std::stringstream s;
  u.printTo(s);
  return s.str();
}

static std::string hex(const std::string &s){
  static const char *d = "0123456789ABCDEF";
  std::string r;
  for (size_t i = 0; i < s.size(); ++i){
    if (i){r += ' ';}
    r += d[(uint8_t)s[i] >> 4];
    r += d[(uint8_t)s[i] & 15];
  }
  return r;
}

struct SpsShape{
  uint8_t profile = 66;
  uint8_t constraints = 0xC0; // set0 and set1
  uint8_t level = 30;
  uint64_t id = 0;
  uint64_t chroma = 1;
  std::function<void(bitWriter &)> lists; // high profiles: after the matrix flag
  uint64_t log2FrameNum = 0;
  uint64_t pocType = 2;
  uint64_t width = 19, height = 14;
};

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
  EXPECT_EQ(sps.RawMbBits, 3072u);
  EXPECT_EQ(sps.MaxFrameNum, 16u);
  EXPECT_TRUE(sps.complete);
  std::string text = dump(sps);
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
    for (int i = 0; i < 8; ++i){
      bool present = i == 0 || i == 2 || i == 7;
      w.appendBits(present, 1);
      if (i == 0){
        for (int d : {4, -2, 7, 100, -128}){w.appendSignedGolomb(d);}
        w.appendSignedGolomb(11); // 245 + 11 is 0 modulo 256: the run ends
      }
      if (i == 2){w.appendSignedGolomb(-8);}
      if (i == 7){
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
  s.width = 1ull << 40; // a code with 40 leading zeros: zero bytes in the RBSP
  s.height = 1ull << 41;
  std::string src = makeSps(s);
  ASSERT_NE(src.find(std::string("\0\0\3", 3)), std::string::npos);
  h264::spsUnit sps(src.data(), src.size());
  EXPECT_EQ(sps.pic_width_in_mbs_minus1, 1ull << 40);
  EXPECT_EQ(sps.pic_height_in_map_units_minus1, 1ull << 41);
  std::string enc = sps.encode();
  expectReencodes(src, enc);
  // Emulation prevention never starts within the first two bytes.
  EXPECT_EQ(Codec::preventEmulation(std::string("\0\0\1", 3)), std::string("\0\0\1", 3));
  EXPECT_EQ(hex(Codec::preventEmulation(std::string("\7\0\0\1\0\0\0", 7))), "07 00 00 03 01 00 00 03 00");
}

TEST(H264Sps, Renumbering){
  std::string src = makeSps(SpsShape());
  h264::spsUnit sps(src.data(), src.size());
  sps.renumberSps(5);
  EXPECT_EQ(sps.payload.size(), src.size() + 1);
  EXPECT_EQ(sps.payload[4], 0x08);
  EXPECT_EQ(sps.seq_parameter_set_id, 16u);
  std::string once = sps.payload;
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
  LogCapture log(DLVL_WARN);
  h264::spsUnit sps(src.data(), src.size());
  std::string logged = log.finish();
  size_t first = logged.find("picOrderCntType == 1 encountered, which has not-yet implemented parameters");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(logged.find("picOrderCntType", first + 1), std::string::npos);
  EXPECT_EQ(sps.pic_width_in_mbs_minus1, 0u);
  EXPECT_FALSE(sps.complete);
  EXPECT_NE(dump(sps).find("  pic_order_cnt_type: 1\n"), std::string::npos);
  EXPECT_EQ(sps.encode(), "");
}

TEST(H264Sps, HostileValuesEndQuickly){
  // Each: a unit and what must come out of it, in bounded time.
  struct{
    const char *name;
    std::string unit;
    std::function<void(const h264::spsUnit &)> check;
  } cases[] = {
      {"log2_max_frame_num_minus4 200",
       [] {
         SpsShape s;
         s.log2FrameNum = 200;
         return makeSps(s);
       }(),
       [](const h264::spsUnit &u){
         EXPECT_EQ(u.log2_max_frame_num_minus4, 200u);
         EXPECT_EQ(u.MaxFrameNum, 0u);
         EXPECT_NE(dump(u).find("log2_max_frame_num_minus4: 200 INVALID"), std::string::npos);
       }},
      {"ue all ones (64-zero runs)", std::string("\x67\x64\x00\x1F") + std::string(40, '\0') + "\x80",
       [](const h264::spsUnit &u){
         EXPECT_EQ(u.seq_parameter_set_id, UINT64_MAX);
         EXPECT_FALSE(u.complete);
       }},
      {"codes of 32 to 63 zeros",
       makeUnit(0x67,
                [](bitWriter &w){
                  w.appendBits(0x42C01E, 24);
                  for (int z = 32; z < 40; ++z){w.appendUnsignedGolomb((1ull << z) + 5);}
                }),
       [](const h264::spsUnit &u){
         EXPECT_EQ(u.seq_parameter_set_id, (1ull << 32) + 5);
         EXPECT_EQ(u.log2_max_frame_num_minus4, (1ull << 33) + 5);
         EXPECT_EQ(u.MaxFrameNum, 0u);
         EXPECT_EQ(u.pic_order_cnt_type, (1ull << 34) + 5);
       }},
      {"delta_scale of +-2^62",
       [] {
         SpsShape s;
         s.profile = 100;
         s.lists = [](bitWriter &w){
           w.appendBits(1, 1);
           for (int j = 0; j < 16; ++j){w.appendSignedGolomb(j % 2 ? -(1ll << 62) : (1ll << 62) + 3);}
           w.appendBits(0, 7);
         };
         return makeSps(s);
       }(),
       [](const h264::spsUnit &u){
         ASSERT_EQ(u.scalingMatrix4x4[0].size(), 16u);
         EXPECT_EQ(u.scalingMatrix4x4[0][0], 11u);
         EXPECT_EQ(u.scalingMatrix4x4[0][1], 11u);
         EXPECT_EQ(u.scalingMatrix4x4[0][2], 14u);
         EXPECT_TRUE(u.complete);
         // Re-encoded with the smallest deltas: the same lists.
         std::string enc = u.encode();
         h264::spsUnit again(enc.data(), enc.size());
         EXPECT_EQ(again.scalingMatrix4x4, u.scalingMatrix4x4);
       }},
      {"empty", "", [](const h264::spsUnit &u){EXPECT_EQ(u.profile_idc, 0); }},
      {"header only", "\x67", [](const h264::spsUnit &u){EXPECT_FALSE(u.complete); }},
  };
  for (auto &c : cases){
    SCOPED_TRACE(c.name);
    LogCapture quiet(DLVL_NONE);
    h264::spsUnit u(c.unit.data(), c.unit.size());
    dump(u);
    u.encode();
    c.check(u);
    quiet.finish();
  }
}

TEST(H264Pps, BaselineWithoutTail){
  std::string src("\x68\xCE\x3C\x80", 4);
  h264::ppsUnit pps(src.data(), src.size(), 0);
  EXPECT_EQ(pps.pic_parameter_set_id, 0u);
  EXPECT_EQ(pps.seq_parameter_set_id, 0u);
  EXPECT_TRUE(pps.deblocking_filter_control_present_flag);
  EXPECT_FALSE(pps.moreDataPresent);
  std::string text = dump(pps);
  EXPECT_EQ(text.substr(text.size() - 36), "  redundant_pic_cnt_present_flag: 0\n");
  EXPECT_EQ(hex(pps.encode()), "08 CE 3C 80");
  pps.renumberPps(1);
  EXPECT_EQ(pps.payload, src);
  EXPECT_EQ(hex(pps.encode()), "08 53 8F 20");
  EXPECT_TRUE(h264::ppsIsValid(src.data(), src.size()));
}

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
  EXPECT_TRUE(pad.moreDataPresent);
}

TEST(H264Pps, ListCountFollowsTheChromaArgument){
  auto lists = [](bitWriter &w){
    for (int i = 0; i < 12; ++i){
      w.appendBits(i == 1 || i == 11, 1);
      if (i == 1 || i == 11){
        for (int j = 0; j < (i < 6 ? 16 : 64); ++j){w.appendSignedGolomb(1);}
      }
    }
  };
  std::string src = makePps(true, true, lists);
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
  pps.renumberPps(16);
  std::string enc = pps.encode();
  h264::ppsUnit p16(enc.data(), enc.size(), 0);
  ASSERT_EQ(p16.pic_parameter_set_id, 16u);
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
  EXPECT_EQ(text.substr(text.size() - 29), "  num_slice_groups_minus1: 1\n");
  EXPECT_FALSE(h264::ppsIsValid(src.data(), src.size()));
  EXPECT_EQ(pps.encode(), "");
  std::string logged = log.finish();
  EXPECT_NE(logged.find("num_slice_groups_minus1 > 0, unimplemented structure"), std::string::npos);
  EXPECT_EQ(logged.find("Forcing"), std::string::npos);
}
