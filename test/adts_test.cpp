#include "lib/adts.h"
#include "test/support/mp4_media.h"
#include "test/support/util_fixtures.h"
#include <gtest/gtest.h>

namespace{
  std::string bytes(std::initializer_list<int> b){
    std::string out;
    for (int c : b){out += (char)c;}
    return out;
  }
}// namespace

TEST(AacConfig, FieldsAndWarnings){
  struct Case{
    const char *what;
    std::string config;
    uint32_t rate;
    uint16_t channels;
    const char *warning; // "" for none
  } cases[] = {
      {"LC 44100 stereo", bytes({0x12, 0x10}), 44100, 2, ""},
      {"48000 stereo", bytes({0x11, 0x90}), 48000, 2, ""},
      // 00010 1111 then 24 bits of 22000 (0x0055F0), then configuration 2.
      {"explicit frequency", bytes({0x17, 0x80, 0x2A, 0xF8, 0x10}), 22000, 2, ""},
      // Object type 31 + 6 bits, then index 3, configuration 1.
      {"escaped object type", bytes({0xF8, 0x06, 0x20}), 48000, 1, ""},
      {"empty", "", 96000, 8, "Unimplemented AAC AOT Specific Config parsing"},
      {"configuration 7", bytes({0x11, 0xB8}), 48000, 8, ""},
      {"configuration 9", bytes({0x11, 0xC8}), 48000, 8, "Unimplemented AAC channel configuration 9"},
      {"reserved index 13", bytes({0x16, 0x90}), 0, 2, ""},
      // A field cut by the end reads as if padded with zero bits: index 4.
      {"one byte", bytes({0x12}), 44100, 8, "Unimplemented AAC AOT Specific Config parsing"},
  };
  for (auto &c : cases){
    uint16_t ch = 0;
    std::string log = VornTest::captureStderr([&]{
      VornTest::LevelGuard warn(3);
      EXPECT_EQ(aac::AudSpecConf::rate(c.config), c.rate) << c.what;
      ch = aac::AudSpecConf::channels(c.config);
    });
    EXPECT_EQ(ch, c.channels) << c.what;
    if (*c.warning){
      EXPECT_EQ(VornTest::countOf(log, c.warning), 1u) << c.what << ": " << log;
    }else{
      EXPECT_EQ(log, "") << c.what;
    }
  }
}

// ffmpeg's native encoder over its rates and channel counts: our reading of
// the AudioSpecificConfig in each file equals ffprobe's.
TEST(AacConfig, MatchesFfprobe){
  const std::string &dir = TestSupport::mp4Fixtures("aac");
  ASSERT_FALSE(dir.empty());
  std::vector<std::string> files;
  for (const char *rate : {"96000", "88200", "64000", "48000", "44100", "32000", "24000", "22050", "16000",
                           "12000", "11025", "8000", "7350"}){
    for (const char *ch : {"1", "2", "3", "6", "8"}){files.push_back(std::string("aac_") + rate + "_" + ch + ".mp4");}
  }
  files.push_back("aac_main.mp4");
  files.push_back("aac_ltp.mp4");
  files.push_back("aac_21.mp4");
  VornTest::LevelGuard quiet(0);
  for (const std::string &name : files){
    JSON::Value s = TestSupport::probeStreams(dir + name)[0u];
    std::string config = TestSupport::probeHexBytes(s["extradata"].asString());
    ASSERT_GE(config.size(), 2u) << name;
    EXPECT_EQ(aac::AudSpecConf::rate(config), (uint32_t)atoi(s["sample_rate"].asString().c_str())) << name;
    // The one difference: a program config element (the 2.1 layout) reads as 8.
    uint16_t want = name == "aac_21.mp4" ? 8 : (uint16_t)s["channels"].asInt();
    EXPECT_EQ(aac::AudSpecConf::channels(config), want) << name;
    if (name == "aac_21.mp4"){EXPECT_EQ(s["channels"].asInt(), 3);}
  }
}
