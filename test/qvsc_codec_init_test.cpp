// Track properties derived from real H.264, HEVC and AAC init data (ffmpeg's
// encoders, read back by ffprobe), and the names the exports give them.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include "test/support/log_capture.h"
#include "test/support/media_harness.h"
#include "test/support/mp4_media.h"
#include "test/support/qvsc_streams.h"
#include "test/support/util_fixtures.h"
#include <strings.h>

using TestSupport::LogCapture;

namespace{
  // Returns the path that file names are appended to. The tests that loop over the fixtures assert
  // first that it is not empty, so missing fixtures fail with a clear message.
  const std::string &initFixtures(){
    return TestSupport::mp4FixturesBy(VORN_SOURCE_DIR "/test/support/qvsc_init_fixtures.sh", "init", "");
  }

  class CodecInitTest : public VornTest::MediaTest{
  protected:
    static JSON::Value probe(const std::string &name){return TestSupport::probeStreams(initFixtures() + name + ".mp4")[0u];}
    static std::string extradata(const JSON::Value &s){return TestSupport::probeHexBytes(s["extradata"].asString());}

    /// ffprobe's frame rate as frames per 1000 s, truncated, held to 16 bits.
    static uint64_t probeFpks(const JSON::Value &s){
      // The rate is a fraction such as "30000/1001". The first atoll stops at the slash and the
      // second starts just after it: 30000 * 1000 / 1001 gives 29970. At 120 frames per second the
      // result, 120000, is held at 65535.
      std::string rate = s["r_frame_rate"].asString();
      uint64_t num = atoll(rate.c_str()), den = atoll(rate.c_str() + rate.find('/') + 1);
      uint64_t fpks = num * 1000 / den;
      return fpks > 65535 ? 65535 : fpks;
    }

    /// ffprobe's level number as a level name: H.264 "31" is "3.1", HEVC
    /// counts thirtieths ("93" is "3.1").
    static std::string levelName(int64_t level, int64_t unit){
      // For HEVC 93 the quotient is 3 and the remainder 3, and 3 / (30 / 10) gives the ".1". A
      // level without remainder gets no decimal part: 120 becomes "4".
      std::string name = std::to_string(level / unit);
      if (level % unit){name += "." + std::to_string(level % unit / (unit / 10));}
      return name;
    }
  };
}// namespace

TEST_F(CodecInitTest, VideoTracksTakeFfprobesPictureAndRate){
  ASSERT_FALSE(initFixtures().empty());
  for (const char *name : {"h264_1280_720_30000_1001", "h264_640_360_25", "h264_320_240_120",
                           "hevc_1280_720_30000_1001", "hevc_320_240_60000_1001"}){
    SCOPED_TRACE(name);
    JSON::Value s = probe(name);
    bool hevc = std::string(name).substr(0, 4) == "hevc";
    QVSC::Meta m("", true, true);
    size_t idx = TestSupport::addTrackOf(m, "video", hevc ? "HEVC" : "H264");
    // Neither size nor rate was set before, so the values checked next can come only from the init
    // data.
    m.setInit(idx, extradata(s));
    EXPECT_EQ(m.getWidth(idx), (uint64_t)s["width"].asInt());
    EXPECT_EQ(m.getHeight(idx), (uint64_t)s["height"].asInt());
    EXPECT_EQ(m.getFpks(idx), probeFpks(s));
    EXPECT_EQ(m.getInit(idx), extradata(s));
    TestSupport::giveParts(m, idx);
    JSON::Value j;
    m.toJSON(j);
    const JSON::Value &t = j["tracks"][m.getTrackIdentifier(idx, true)];
    std::string profile = t[hevc ? "h265_profile" : "h264_profile"].asString();
    // The exported profile may differ from ffprobe's in upper and lower case, but in nothing else.
    EXPECT_EQ(strcasecmp(profile.c_str(), s["profile"].asString().c_str()), 0) << profile;
    EXPECT_EQ(t[hevc ? "h265_level" : "h264_level"].asString(), levelName(s["level"].asInt(), hevc ? 30 : 10));
    if (!hevc){EXPECT_EQ(t["h264_chroma"].asString(), "4:2:0 (Quarter chroma)");}
  }
  // Ties the helper to a known number, so the loop above does not rest on its arithmetic alone.
  EXPECT_EQ(probeFpks(probe("h264_1280_720_30000_1001")), 29970u);
}

TEST_F(CodecInitTest, AacTracksTakeFfprobesRateAndChannels){
  ASSERT_FALSE(initFixtures().empty());
  for (const char *name : {"aac_44100_1", "aac_44100_2", "aac_44100_6", "aac_48000_2", "aac_48000_6", "aac_96000_2"}){
    SCOPED_TRACE(name);
    JSON::Value s = probe(name);
    QVSC::Meta m("", true, true);
    size_t idx = TestSupport::addTrackOf(m, "audio", "AAC");
    m.setInit(idx, extradata(s));
    uint64_t rate = atoi(s["sample_rate"].asString().c_str());
    // 96 kHz does not fit the 16-bit field and is held at its largest value.
    EXPECT_EQ(m.getRate(idx), rate > 65535 ? 65535 : rate);
    EXPECT_EQ(m.getChannels(idx), (uint64_t)s["channels"].asInt());
    // The parser itself reports the full rate, 96000 for the last file; only the track's field is
    // limited.
    QVSC::AudioInit a = QVSC::aacInitProperties(extradata(s).data(), extradata(s).size());
    EXPECT_EQ(a.rate, rate);
  }
}

// Init data fills in the size only if width or height is 0, and then replaces both: 999 by 0
// becomes 1280 by 720. A complete 640 by 360 is kept although the data says otherwise. The frame
// rate is judged separately, so a given 25000 stays.
TEST_F(CodecInitTest, VideoSizeIsTakenWhenEitherSideIsMissing){
  JSON::Value s = probe("h264_1280_720_30000_1001");
  std::string avcc = extradata(s);
  struct Case{
    uint32_t width, height, fpks;
    uint32_t wantWidth, wantHeight, wantFpks;
  } cases[] = {
      {1280, 0, 0, 1280, 720, 29970},
      {999, 0, 0, 1280, 720, 29970},
      {640, 360, 0, 640, 360, 29970},
      {0, 0, 25000, 1280, 720, 25000},
  };
  for (const Case &c : cases){
    QVSC::Meta m("", true, true);
    size_t idx = TestSupport::addTrackOf(m, "video", "H264");
    m.setWidth(idx, c.width);
    m.setHeight(idx, c.height);
    m.setFpks(idx, c.fpks);
    // The init data has to come last, since setInit looks at the values already stored to decide
    // what to fill in.
    m.setInit(idx, avcc);
    EXPECT_EQ(m.getWidth(idx), c.wantWidth);
    EXPECT_EQ(m.getHeight(idx), c.wantHeight);
    EXPECT_EQ(m.getFpks(idx), c.wantFpks);
  }
}

TEST_F(CodecInitTest, InvalidH264InitIsStoredWithAWarning){
  QVSC::Meta m("", true, true);
  size_t idx = TestSupport::addTrackOf(m, "video", "H264");
  // Twelve bytes cut the data off too early to be valid. It must still be stored unchanged, with
  // exactly one warning and no size taken from it.
  std::string junk = extradata(probe("h264_640_360_25")).substr(0, 12);
  LogCapture log(DLVL_WARN);
  m.setInit(idx, junk);
  std::string text = log.finish();
  EXPECT_EQ(VornTest::countOf(text, "Invalid H264 init data received!"), 1u) << text;
  EXPECT_EQ(m.getInit(idx), junk);
  EXPECT_EQ(m.getWidth(idx), 0u);
  // HEVC data without an SPS tells nothing either, without a message.
  size_t hevc = TestSupport::addTrackOf(m, "video", "HEVC");
  LogCapture quiet(DLVL_WARN);
  m.setInit(hevc, std::string(23, '\0'));
  EXPECT_EQ(quiet.finish(), "");
  EXPECT_EQ(m.getWidth(hevc), 0u);
  EXPECT_EQ(m.getFpks(hevc), 0u);
}

// Rates become frames per 1000 s, truncated: 30000 / 1001 gives 29970. 65.535 just reaches the
// largest 16-bit value and 120 is held there. For 1e300 the limit has to apply before the
// conversion to an integer, which could not hold the product.
TEST(CodecInitRates, FpksIsHeldToSixteenBits){
  EXPECT_EQ(QVSC::fpksFromRate(30000.0 / 1001), 29970u);
  EXPECT_EQ(QVSC::fpksFromRate(65.535), 65535u);
  EXPECT_EQ(QVSC::fpksFromRate(120), 65535u);
  EXPECT_EQ(QVSC::fpksFromRate(1e300), 65535u);
  EXPECT_EQ(QVSC::fpksFromRate(25), 25000u);
}
