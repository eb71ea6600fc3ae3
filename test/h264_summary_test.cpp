/*
 * Reduces H.264 parameter sets and MP4 configuration records to picture size, frame rate, profile
 * and level, and compares the results with hand-computed numbers and with ffprobe. Sps writes a
 * sequence parameter set bit by bit, record() wraps such units in the avcC layout, and the
 * summaries under test parse the bytes back. The builder must therefore keep the exact field order
 * of the standard, or the expected values lose their meaning. The first two tests build their
 * input in memory; the last one needs the generated MP4 and raw stream fixtures.
 */
#include "lib/bitstream.h"
#include "lib/h264_summary.h"
#include "lib/mp4_avcc.h"
#include "test/support/mp4_media.h"
#include "test/support/util_fixtures.h"
#include <cmath>
#include <gtest/gtest.h>
#include <map>

namespace{
  /// The fields of a made-up SPS; the defaults are a 1280x720 baseline one.
  struct Sps{
    uint8_t profile = 66;
    uint64_t chroma = 1;
    uint64_t poc = 0;
    uint64_t pocCycle = 0;
    // Sizes count macroblocks and are coded minus one: 80 * 16 is 1280 and 45 * 16 is 720. When
    // frameMbsOnly is false, one height unit spans two macroblock rows.
    uint64_t widthMbs = 80;
    uint64_t heightUnits = 45;
    bool frameMbsOnly = true;
    // Counted in crop units, not samples; how many samples a unit covers depends on chroma and
    // frameMbsOnly.
    uint64_t crop[4] = {0, 0, 0, 0}; // left, right, top, bottom
    int aspectIdc = -1;              // -1: no aspect ratio info
    uint16_t sar[2] = {0, 0};
    bool timing = false;
    uint32_t tick = 1;
    uint32_t scale = 50;
    int cutAfter = 0; // 1: after the picture-order fields, 2: inside the cycle, 3: after the timing flag

    std::string bytes() const{
      Utils::bitWriter w;
      w.appendBits(profile, 8);
      w.appendBits(0, 8);
      w.appendBits(31, 8);
      w.appendUnsignedGolomb(0);
      // These profiles carry chroma format, bit depths and scaling flags before the frame number
      // field. A profile outside this list is written without them, whatever chroma holds.
      if (profile == 100 || profile == 122 || profile == 244){
        w.appendUnsignedGolomb(chroma);
        if (chroma == 3){w.appendBits(0, 1);}
        w.appendUnsignedGolomb(0);
        w.appendUnsignedGolomb(0);
        w.appendBits(0, 1);
        w.appendBits(0, 1);
      }
      w.appendUnsignedGolomb(0);
      w.appendUnsignedGolomb(poc);
      // The codes before this one take 1 + 1 + 1 bits, so with cutAfter 1 the padding in cut()
      // adds nothing that could be read as another field.
      if (poc == 0){w.appendUnsignedGolomb(3);} // 5 bits: the fields end on a byte
      if (poc == 1){
        w.appendBits(0, 1);
        w.appendSignedGolomb(0);
        w.appendSignedGolomb(0);
        w.appendUnsignedGolomb(pocCycle);
        // With cutAfter 2 one offset is written although pocCycle announces more. For a cycle of
        // 40 the bits after the level are 1 + 1 + 3 + 1 + 1 + 1 + 11 + 5 = 24, so the unit ends on
        // a byte right after that offset.
        for (uint64_t i = 0; i < (cutAfter == 2 ? 1 : pocCycle); ++i){w.appendSignedGolomb(-3);}
      }
      if (cutAfter == 1 || cutAfter == 2){return cut(w);}
      w.appendUnsignedGolomb(1);
      w.appendBits(0, 1);
      w.appendUnsignedGolomb(widthMbs - 1);
      w.appendUnsignedGolomb(heightUnits - 1);
      w.appendBits(frameMbsOnly, 1);
      if (!frameMbsOnly){w.appendBits(0, 1);}
      w.appendBits(1, 1);
      // One flag covers all four offsets: a single nonzero one makes the other three appear as
      // zeros.
      bool cropping = crop[0] || crop[1] || crop[2] || crop[3];
      w.appendBits(cropping, 1);
      for (int i = 0; cropping && i < 4; ++i){w.appendUnsignedGolomb(crop[i]);}
      bool vui = aspectIdc >= 0 || timing;
      w.appendBits(vui, 1);
      if (vui){
        w.appendBits(aspectIdc >= 0, 1);
        if (aspectIdc >= 0){
          w.appendBits(aspectIdc, 8);
          if (aspectIdc == 255){
            w.appendBits(sar[0], 16);
            w.appendBits(sar[1], 16);
          }
        }
        w.appendBits(0, 3); // overscan, video signal, chroma location
        w.appendBits(timing, 1);
        if (cutAfter == 3){return cut(w);}
        if (timing){
          w.appendBits(tick, 32);
          w.appendBits(scale, 32);
          w.appendBits(1, 1);
        }
        w.appendBits(0, 4); // no HRD, pic_struct, restrictions
      }
      w.appendBits(1, 1); // rbsp_stop_one_bit
      return unit(w);
    }

    // The bytes written so far, with no bit after them.
    static std::string cut(Utils::bitWriter &w){
      while (w.size() % 8){w.appendBits(0, 1);}
      return unit(w);
    }

    // The NAL unit of an RBSP: header byte, 03 after each 00 00 that a byte
    // of 00 to 03 follows.
    static std::string unit(Utils::bitWriter &w){
      std::string rbsp = w.str(), out = "\x67";
      size_t zeros = 0;
      for (char c : rbsp){
        // 00 00 01 becomes 00 00 03 01. The count restarts after an inserted 03, so five zero
        // bytes become 00 00 03 00 00 03 00. The timing cases need this, since a 32-bit tick of 1
        // is mostly zero bits.
        if (zeros >= 2 && (uint8_t)c <= 3){
          out += '\3';
          zeros = 0;
        }
        out += c;
        zeros = c ? 0 : zeros + 1;
      }
      return out;
    }
  };

  // Big-endian length prefix; n has to fit 16 bits.
  std::string be16(size_t n){return std::string({(char)(n >> 8), (char)n});}

  // Builds version, profile 100, compatibility, level 31 and a length-size byte, then the counted
  // SPS and PPS lists. A spsCountByte of 0 or more replaces the count byte, so the announced
  // number can differ from the units present.
  std::string record(const std::vector<std::string> &sps, size_t ppsCount, int spsCountByte = -1){
    std::string r("\x01\x64\x00\x1f\xff", 5);
    r += (char)(spsCountByte >= 0 ? spsCountByte : 0xE0 | sps.size());
    for (const std::string &s : sps){r += be16(s.size()) + s;}
    r += (char)ppsCount;
    for (size_t i = 0; i < ppsCount; ++i){r += be16(4) + std::string("\x68\xce\x0f\xc8", 4);}
    return r;
  }
}// namespace

TEST(H264Summary, SequenceParameterSets){
  // Heights in field-coded cases double: 34 * 2 * 16 is 1088, and a bottom crop of 2 units of 4
  // rows leaves 1080. A frame-coded 4:2:0 crop unit is 2 samples each way, so 320 + 320 units
  // equal the whole 1280 width. An aspect ratio enlarges one axis and rounds down: 576 * 11 / 10
  // gives 633. The rate is scale / (2 * tick), so 50 over 1 is 25. A width of 2^28 macroblocks is
  // 2^32 samples, one too many for 32 bits.
  struct Case{
    const char *what;
    std::function<void(Sps &)> change;
    bool valid;
    uint32_t width, height;
    double fps;
  } cases[] = {
      {"720p", [](Sps &){}, true, 1280, 720, 0},
      {"1088 cropped by 4 units", [](Sps &s){s.heightUnits = 68, s.crop[3] = 4;}, true, 1280, 1080, 0},
      {"field coded 34 map units", [](Sps &s){s.heightUnits = 34, s.frameMbsOnly = false;}, true, 1280, 1088, 0},
      {"1080i: crop units of 4 rows", [](Sps &s){s.heightUnits = 34, s.frameMbsOnly = false, s.crop[3] = 2;}, true,
       1280, 1080, 0},
      {"4:2:2 crops rows one by one",
       [](Sps &s){s.profile = 122, s.chroma = 2, s.heightUnits = 68, s.crop[3] = 8, s.crop[1] = 4;}, true, 1272,
       1080, 0},
      {"4:4:4 crops both one by one",
       [](Sps &s){s.profile = 244, s.chroma = 3, s.heightUnits = 68, s.crop[3] = 8, s.crop[1] = 4;}, true, 1276,
       1080, 0},
      {"gray crops one by one", [](Sps &s){s.profile = 100, s.chroma = 0, s.heightUnits = 68, s.crop[3] = 8;}, true,
       1280, 1080, 0},
      {"a crop as large as the picture is ignored", [](Sps &s){s.crop[0] = 320, s.crop[1] = 320;}, true, 1280, 720,
       0},
      {"4:3 widens", [](Sps &s){s.widthMbs = 45, s.heightUnits = 36, s.aspectIdc = 14;}, true, 960, 576, 0},
      {"10:11 heightens", [](Sps &s){s.widthMbs = 45, s.heightUnits = 36, s.aspectIdc = 3;}, true, 720, 633, 0},
      {"extended SAR with height 0", [](Sps &s){s.aspectIdc = 255, s.sar[0] = 4;}, true, 1280, 720, 0},
      {"aspect idc 1 and 17 change nothing", [](Sps &s){s.aspectIdc = 17;}, true, 1280, 720, 0},
      {"25 fps", [](Sps &s){s.timing = true;}, true, 1280, 720, 25},
      {"30000/1001", [](Sps &s){s.timing = true, s.tick = 1001, s.scale = 60000;}, true, 1280, 720,
       30000.0 / 1001},
      {"tick 0 gives 0 fps", [](Sps &s){s.timing = true, s.tick = 0;}, true, 1280, 720, 0},
      {"largest tick", [](Sps &s){s.timing = true, s.tick = 0xFFFFFFFF, s.scale = 0xFFFFFFFF;}, true, 1280, 720, 0.5},
      {"timing cut short", [](Sps &s){s.timing = true, s.cutAfter = 3;}, false, 0, 0, 0},
      {"ends after the picture-order fields", [](Sps &s){s.cutAfter = 1;}, false, 0, 0, 0},
      {"ends inside the cycle", [](Sps &s){s.poc = 1, s.pocCycle = 40, s.cutAfter = 2;}, false, 0, 0, 0},
      {"cycle of 5", [](Sps &s){s.poc = 1, s.pocCycle = 5;}, true, 1280, 720, 0},
      {"beyond 32 bits", [](Sps &s){s.widthMbs = 1ull << 28;}, false, 0, 0, 0},
  };
  for (auto &c : cases){
    Sps s;
    c.change(s);
    std::string unit = s.bytes();
    h264::sequenceParameterSet sum(unit.data(), unit.size());
    EXPECT_EQ(sum.valid, c.valid) << c.what;
    EXPECT_EQ((bool)sum, c.valid) << c.what;
    // Rejected units have no meaningful sizes to compare, and a wrong verdict has already been
    // reported above.
    if (!c.valid || !sum.valid){continue;}
    EXPECT_EQ(sum.width, c.width) << c.what;
    EXPECT_EQ(sum.height, c.height) << c.what;
    EXPECT_DOUBLE_EQ(sum.fps, c.fps) << c.what;
    EXPECT_EQ(sum.profile_idc, s.profile) << c.what;
    EXPECT_EQ(sum.level_idc, 31) << c.what;
  }
  // Three bytes stop before the level; a null pointer with length 0 must not be read at all.
  EXPECT_FALSE(h264::sequenceParameterSet("\x67\x42\x00", 3));
  EXPECT_FALSE(h264::sequenceParameterSet(nullptr, 0));
  // Damaged counts end in bounded time.
  std::string zeros = "\x67\x42\x00\x1f" + std::string(40, '\0');
  // An Exp-Golomb code made of zeros never reaches its 1 bit. Nothing is asserted about z: the
  // constructor only has to return.
  h264::sequenceParameterSet z(zeros.data(), zeros.size());
  std::string ones = "\x67\x42\x00\x1f" + std::string(40, '\xff');
  h264::sequenceParameterSet o(ones.data(), ones.size());
  // With 32-bit fields and a tick of at least 1 the rate cannot pass (2^32 - 1) / 2, about 2.1e9.
  EXPECT_LE(o.fps, 1e10);
}

TEST(H264Summary, Records){
  Sps small, big, fast;
  // 20 x 15 macroblocks make 320x240, smaller than the default 1280x720 that both big and fast
  // keep. A scale of 120 with tick 1 makes 60 fps.
  small.widthMbs = 20, small.heightUnits = 15;
  fast.timing = true;
  fast.scale = 120;
  std::string a = small.bytes(), b = big.bytes(), f = fast.bytes();
  struct Case{
    const char *what;
    std::string rec;
    bool valid;
    uint32_t width, height;
    double fps;
    // Part of the message to look for; empty means that nothing may be logged.
    std::string log;
  } cases[] = {
      {"6 bytes", record({}, 0).substr(0, 6), false, 0, 0, 0, ""},
      {"one SPS and PPS", record({b}, 1), true, 1280, 720, 0, ""},
      {"no PPS", record({b}, 0), false, 1280, 720, 0, ""},
      {"PPS count missing", record({b}, 0).substr(0, 8 + b.size()), false, 1280, 720, 0,
       "H264 init error: PPS count does not fit " + std::to_string(8 + b.size()) + "b into " +
           std::to_string(8 + b.size()) + "b"},
      {"largest area and highest rate", record({a, f, a}, 1), true, 1280, 720, 60, ""},
      {"no SPS", record({}, 1, 0xE0), false, 0, 0, 0, ""},
      {"SPS length past the end", record({b}, 1).substr(0, 12), false, 0, 0, 0,
       "H264 init error: SPS #0 length " + std::to_string(b.size()) + " does not fit 6b into 12b"},
      {"SPS cut at its length", std::string("\x01\x64\x00\x1f\xff\xe2\x00\x04\x67\x42\x00\x1f\x00", 13), false, 0,
       0, 0, "H264 init error: SPS #1 does not fit 12b into 13b"},
      {"PPS cut", record({b}, 2).substr(0, 8 + b.size() + 1 + 6 + 3), false, 1280, 720, 0,
       "H264 init error: PPS #1 length 4 does not fit " + std::to_string(b.size() + 15) + "b into " +
           std::to_string(b.size() + 18) + "b"},
  };
  for (auto &c : cases){
    // Held by pointer because construction happens inside the capture, while the fields are
    // checked after it.
    h264::initData *sum = nullptr;
    std::string log = VornTest::captureStderr([&]{
      VornTest::LevelGuard info(4);
      sum = new h264::initData(c.rec.data(), c.rec.size());
    });
    EXPECT_EQ((bool)*sum, c.valid) << c.what;
    EXPECT_EQ(sum->width, c.width) << c.what;
    EXPECT_EQ(sum->height, c.height) << c.what;
    EXPECT_DOUBLE_EQ(sum->fps, c.fps) << c.what;
    // The header fields are checked from 7 bytes up. The expected profile is 100 although the
    // embedded SPSs say 66, which shows that it comes from the record and not from a unit.
    if (c.rec.size() >= 7){
      EXPECT_EQ(sum->profile, 100) << c.what;
      EXPECT_EQ(sum->level, 31) << c.what;
      EXPECT_EQ(sum->nalLengthSize, 4) << c.what;
    }
    if (!c.log.empty()){
      EXPECT_NE(log.find(c.log), std::string::npos) << c.what << ": " << log;
    }else{
      EXPECT_EQ(log, "") << c.what;
    }
    delete sum;
  }
  // Equal areas: the later SPS wins.
  Sps wide, tall;
  // 640x160 and 160x640 both cover 102400 samples, so the order in the record decides.
  wide.widthMbs = 40, wide.heightUnits = 10;
  tall.widthMbs = 10, tall.heightUnits = 40;
  std::string r = record({wide.bytes(), tall.bytes()}, 1);
  h264::initData eq(r.data(), r.size());
  EXPECT_EQ(eq.width, 160u);
  EXPECT_EQ(eq.height, 640u);
}

// x264 streams muxed by ffmpeg: the record's summary is what ffprobe says.
TEST(H264Summary, MatchesFfprobe){
  const std::string &dir = TestSupport::mp4Fixtures("h264 mux");
  ASSERT_FALSE(dir.empty());
  // ffprobe reports a name, the record a number; both baseline names share profile 66. A name not
  // listed makes at() throw.
  const std::map<std::string, int> profiles = {
      {"Constrained Baseline", 66}, {"Baseline", 66}, {"Main", 77}, {"High", 100}, {"High 10", 110}, {"High 4:2:2", 122},
      {"High 4:4:4 Predictive", 244}};
  for (const std::string name :
       {"base", "main720", "high1080", "cqm", "sar", "sar43", "yuv422", "yuv444", "gray", "i1080", "frag",
        "mux_baseline", "mux_main_bframes", "mux_high_1080p", "mux_high10", "mux_yuv422", "mux_yuv444", "mux_gray",
        "mux_interlaced_1080i", "mux_sar", "mux_hrd", "mux_cqm_jvt", "mux_cqm_file", "mux_level_1b"}){
    JSON::Value s = TestSupport::probeStreams(dir + name + ".mp4")[0u];
    // ffprobe prints the configuration record as a hex dump, which is turned back into bytes
    // first.
    std::string rec = TestSupport::probeHexBytes(s["extradata"].asString());
    h264::initData sum(rec.data(), rec.size());
    ASSERT_TRUE(sum) << name;
    uint64_t w = s["width"].asInt(), h = s["height"].asInt();
    // A sample aspect ratio stretches the wider axis.
    std::string sar = s["sample_aspect_ratio"].asString();
    uint64_t sw = atoi(sar.c_str()), sh = atoi(sar.c_str() + sar.find(':') + 1);
    // Multiply before dividing, to round as the summary does: 720 * 4 / 3 is 960. Equal terms
    // leave both axes alone.
    if (sw > sh){w = w * sw / sh;}
    if (sh > sw){h = h * sh / sw;}
    EXPECT_EQ(sum.width, w) << name;
    EXPECT_EQ(sum.height, h) << name;
    std::string rate = s["r_frame_rate"].asString();
    // The rate is a fraction such as 25/1; atof stops at the slash, so each half is read
    // separately.
    double fps = atof(rate.c_str()) / atof(rate.c_str() + rate.find('/') + 1);
    EXPECT_NEAR(sum.fps, fps, 1e-9) << name;
    EXPECT_EQ(sum.profile, profiles.at(s["profile"].asString())) << name;
    EXPECT_EQ(sum.level, s["level"].asInt()) << name;
    EXPECT_EQ(sum.nalLengthSize, 4) << name;
  }

  // Field-coded 1080i: the rate is time_scale / (2 num_units_in_tick) of the stream's VUI.
  double tick = 0, scale = 0;
  // The first unit with this flag is the sequence parameter set. Asserting 0 proves that the
  // fixture really is field coded.
  for (const TestSupport::TracedUnit &u : TestSupport::traceHeaders(dir + "i1080.264")){
    if (u.has("frame_mbs_only_flag")){
      ASSERT_EQ(u.get("frame_mbs_only_flag"), 0);
      tick = u.get("num_units_in_tick");
      scale = u.get("time_scale");
      break;
    }
  }
  // If no unit matched, tick is still 0 and the division below would mean nothing.
  ASSERT_GT(tick, 0);
  JSON::Value s = TestSupport::probeStreams(dir + "i1080.mp4")[0u];
  std::string rec = TestSupport::probeHexBytes(s["extradata"].asString());
  h264::initData sum(rec.data(), rec.size());
  EXPECT_DOUBLE_EQ(sum.fps, scale / (2 * tick));
  EXPECT_EQ(sum.height, 1080u);
}
