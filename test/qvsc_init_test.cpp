// Codec initialisation data: the properties read from real Opus and FLAC
// headers that ffmpeg wrote (test/fixtures/init_data/make.sh).
#include "lib/qvsc.h"
#include "test/support/util_fixtures.h"
#include <gtest/gtest.h>

namespace{
  std::string fixture(const std::string &name){
    return VornTest::readFile(std::string(VORN_SOURCE_DIR "/test/fixtures/init_data/") + name);
  }
}// namespace

TEST(InitProperties, OpusHeadersFromLibopus){
  struct{
    const char *file;
    uint16_t channels;
  } cases[] = {{"opus_2ch.bin", 2}, {"opus_6ch.bin", 6}};
  for (const auto &c : cases){
    std::string d = fixture(c.file);
    ASSERT_GE(d.size(), 19u) << c.file;
    QVSC::AudioInit a = QVSC::opusInitProperties(d.data(), d.size());
    EXPECT_EQ(a.rate, 48000u) << c.file;
    EXPECT_EQ(a.size, 16u) << c.file;
    EXPECT_EQ(a.channels, c.channels) << c.file;
  }
  std::string shortHead = fixture("opus_6ch.bin").substr(0, 8);
  EXPECT_EQ(QVSC::opusInitProperties(shortHead.data(), shortHead.size()).channels, 2u);
}

TEST(InitProperties, FlacStreamInfoFromFfmpeg){
  struct{
    const char *file;
    uint32_t rate;
    uint16_t channels, size;
  } cases[] = {{"flac_44100_16_2.bin", 44100, 2, 16}, {"flac_96000_24_6.bin", 96000, 6, 24}};
  for (const auto &c : cases){
    std::string d = fixture(c.file);
    ASSERT_EQ(d.size(), 34u) << c.file;
    QVSC::AudioInit a;
    ASSERT_TRUE(QVSC::flacInitProperties(d.data(), d.size(), a)) << c.file;
    EXPECT_EQ(a.rate, c.rate) << c.file;
    EXPECT_EQ(a.channels, c.channels) << c.file;
    EXPECT_EQ(a.size, c.size) << c.file;
  }
  std::string d = fixture("flac_44100_16_2.bin");
  EXPECT_EQ(d.substr(10, 4), std::string("\x0A\xC4\x42\xF0", 4));
  QVSC::AudioInit none;
  EXPECT_FALSE(QVSC::flacInitProperties(d.data(), 13, none));
  EXPECT_EQ(none.rate, 0u);
}
