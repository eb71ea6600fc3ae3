/*
 * Applies track selector strings to a fixed set of nine tracks and compares the chosen track
 * indexes. The suite loads two real avcC blobs once, and SetUp then builds fresh metadata for
 * every test. The table and the track number checks mostly go through select(), which offers all
 * nine tracks as candidates. The other checks call applySelector with a smaller candidate set, to
 * show caps, ties and numbers that reach outside it.
 */
#include "lib/defines.h"
#include "lib/stream.h"
#include "test/support/log_capture.h"
#include "test/support/mp4_media.h"
#include "test/support/stream_fixture.h"
#include <gtest/gtest.h>

using TestSupport::audioTrack;
using TestSupport::videoTrack;
typedef std::set<size_t> Tracks;

namespace{
  /// x264's avcC of a picture (ffprobe's extradata of the fixture file).
  std::string x264Avcc(const std::string &name){
    const std::string &dir = TestSupport::mp4Fixtures("h264");
    // An empty result stands for missing fixtures. SetUp asserts on it, so the tests fail there
    // instead of running with tracks that lack their init data.
    if (dir.empty()){return "";}
    return TestSupport::probeHexBytes(TestSupport::probeStreams(dir + name + ".mp4")[0u]["extradata"].asString());
  }

  /// 0 eng AAC 64,000 B/s stereo, 1 fre AAC 32,000 B/s 6 channels (id 7),
  /// 2 und opus mono; 3 H264 1280x720 eng with B-frames, 4 H264 1920x1080
  /// eng, 5 HEVC 3840x2160 jpn, 6 H264 640x360 und with x264's monochrome
  /// avcC, 7 H264 1920x1080 dut with its 4:2:0 avcC, 8 H264 1280x721 ger.
  class Selectors : public ::testing::Test{
  protected:
    // Runs once for the whole suite, so the files are probed once and not before every test. The
    // results are static for that reason.
    static void SetUpTestSuite(){
      gray = x264Avcc("gray");
      base = x264Avcc("base");
    }
    void SetUp() override{
      ASSERT_FALSE(gray.empty());
      ASSERT_FALSE(base.empty());
      // Track rates are in bytes per second while selectors use bits. 64000 B/s is 512 kbps, so
      // "<500kbps" leaves out track 0 and keeps track 1 at 256 kbps.
      std::vector<TestSupport::FixtureTrack> tracks = {
          audioTrack("AAC", "eng", 64000, 2), audioTrack("AAC", "fre", 32000, 6), audioTrack("opus", "und", 16000, 1),
          videoTrack("H264", 1280, 720, 200000, "eng"), videoTrack("H264", 1920, 1080, 300000, "eng"),
          videoTrack("HEVC", 3840, 2160, 400000, "jpn"), videoTrack("H264", 640, 360, 50000, "und"),
          videoTrack("H264", 1920, 1080, 50000, "dut"), videoTrack("H264", 1280, 721, 70000, "ger")};
      // The ids differ from the indexes on purpose: "I7" must find index 1, and "i105" index 5. If
      // both were equal, a mix-up between id and index would go unnoticed.
      tracks[1].id = 7;
      tracks[3].offsets = TestSupport::bframeOffsets();
      // Tracks 6 and 7 carry real init data, so "mono" has to read the chroma format from it: it
      // picks 6 and passes over 7.
      tracks[6].init = gray;
      tracks[7].init = base;
      for (size_t i = 0; i < tracks.size(); ++i){
        if (i != 1){tracks[i].id = 100 + i;}
      }
      TestSupport::addFixtureTracks(M, tracks);
      all = M.getValidTracks(true);
      // The expected sets below are written as indexes 0 to 8, so they hold only if all nine
      // tracks count as valid.
      ASSERT_EQ(all.size(), 9u);
    }
    Tracks select(const std::string &type, const std::string &selector){return Util::applySelector(M, all, type, selector);}

    static std::string gray, base;
    QVSC::Meta M{"", true, true};
    Tracks all;
  };
  std::string Selectors::gray, Selectors::base;

  struct Case{
    const char *selector;
    const char *type;
    Tracks want;
  };
}// namespace

TEST_F(Selectors, Table){
  // Parts of a selector are applied from left to right. "all,!eng" on audio starts with {0, 1, 2}
  // and drops 0, while "!eng,all" subtracts from nothing and then adds all three. A part after '|'
  // narrows the result so far: "eng" gives {0, 3, 4}, and "|highbps" leaves 4 with its 300000 B/s.
  // Empty parts are skipped, but a space is not trimmed, so " fre" matches nothing. Two-character
  // parts also match as languages, with "und" for unknown ones, hence the 6 in the "4k" row.
  const Case cases[] = {
      {"", "audio", {}},
      {"-1", "audio", {}},
      {"none", "audio", {}},
      {"NONE", "", {}},
      {"3", "video", {3}},
      {"3", "H264", {3}},
      {"03", "audio", {2}},
      {"I7", "video", {1}},
      {"i105", "", {5}},
      {"eng,|highbps", "", {4}},
      {"eng,|highbps", "audio", {0}},
      {"all,!eng", "audio", {1, 2}},
      {"!eng", "audio", {}},
      {"!eng,all", "audio", {0, 1, 2}},
      {"eng, fre", "audio", {0}},
      {"eng,,fre,", "audio", {0, 1}},
      {"all", "HEVC", {5}},
      {"first", "video", {3}},
      {"last", "audio", {2}},
      {"source", "audio", {0, 1, 2}},
      {"<500kbps", "audio", {1, 2}},
      {">500kbps", "", {3, 4, 5, 8}},
      {">0kbps", "", {}},
      {"<1920x1080", "", {0, 1, 2, 3, 6, 8}},
      {"<1920x1080", "video", {3, 6, 8}},
      {">1920x1080", "", {5}},
      {"max<2mbps", "video", {3}},
      {"max<1k", "video", {}},
      {"max<10bps", "video", {6}},
      {"lowbps", "video", {6}},
      {"highbps", "audio", {0}},
      {"400kbps", "video", {6}},
      {"max<400kbps", "video", {6}},
      {"6ch", "audio", {1}},
      {"6ch", "", {1}},
      {"0ch", "audio", {}},
      {"stereo", "audio", {0}},
      {"surround", "", {1}},
      {"mono", "", {2}},
      {"mono", "video", {6}},
      {"mono", "audio", {2}},
      {"bframes", "video", {3}},
      {"bframes", "", {3}},
      {"720p", "video", {3}},
      {"1280x721", "video", {8}},
      {"highres", "video", {5}},
      {"maxres", "", {5}},
      {"lowres", "video", {6}},
      {"lowres", "", {0}},
      {"~1280x700", "video", {3}},
      {"4k", "video", {5, 6}},
      {"4K", "audio", {2}},
      {"eng", "audio", {0}},
      {"en", "", {0, 3, 4}},
      {"h264", "video", {3, 4, 6, 7, 8}},
      {"OPUS", "", {2}},
      {"9223372036854775808", "", {}},
      {"+3", "video", {6}}, // no track number: a two-character language, "und"
  };
  for (const Case &c : cases){
    // Selector and type are quoted in the message so that empty ones stay visible.
    EXPECT_EQ(select(c.type, c.selector), c.want) << '"' << c.selector << "\" type \"" << c.type << '"';
  }
}

// Rule 1 warns, and picks valid tracks outside the candidates.
TEST_F(Selectors, TrackNumbers){
  TestSupport::LogCapture log(DLVL_WARN);
  EXPECT_EQ(select("video", "0"), Tracks());
  EXPECT_EQ(select("", "9"), Tracks());
  // A negative number is handled as unsigned: -5 wraps to 2^64 - 5, the 18446744073709551611
  // searched for below.
  EXPECT_EQ(select("", "-5"), Tracks());
  // One more than the largest signed 64-bit value. strtoll clamps such text to
  // 9223372036854775807, so that number in the log would mean the overflow was taken for a track.
  EXPECT_EQ(select("", "9223372036854775808"), Tracks());
  std::string text = log.finish();
  EXPECT_NE(text.find("Track 0 is not video (audio/AAC), cannot select"), std::string::npos) << text;
  EXPECT_NE(text.find("Track 9 does not exist in stream, cannot select"), std::string::npos) << text;
  EXPECT_NE(text.find("Track 18446744073709551611 does not exist"), std::string::npos) << text;
  EXPECT_EQ(text.find("9223372036854775807"), std::string::npos) << text;

  EXPECT_EQ(Util::applySelector(M, {0, 1}, "", "3"), Tracks{3});
  // "all" adds just the two candidates; the number then adds track 3.
  EXPECT_EQ(Util::applySelector(M, {0, 1}, "", "all,3"), (Tracks{0, 1, 3}));
}

// The cap rule in the second case, and ties: the lowest index wins.
TEST_F(Selectors, CapsAndTies){
  // 2 Mbps is 250000 B/s. Tracks 4 and 5 both exceed it, so the one with the lower rate is taken
  // instead of none.
  EXPECT_EQ(Util::applySelector(M, {4, 5}, "video", "max<2mbps"), Tracks{4});
  EXPECT_EQ(Util::applySelector(M, {6, 7}, "video", "highbps"), Tracks{6});
  // Both tracks have 50000 B/s. The candidates form a set, so writing 7 first changes nothing.
  EXPECT_EQ(Util::applySelector(M, {7, 6}, "video", "lowbps"), Tracks{6});
  // Tracks 4 and 7 have the same picture size, so highest, lowest and nearest resolution all end
  // in a tie.
  EXPECT_EQ(Util::applySelector(M, {4, 7}, "video", "highres"), Tracks{4});
  EXPECT_EQ(Util::applySelector(M, {4, 7}, "video", "lowres"), Tracks{4});
  EXPECT_EQ(Util::applySelector(M, {4, 7}, "video", "~1920x1000"), Tracks{4});
  EXPECT_EQ(Util::applySelector(M, {}, "", "all"), Tracks());
  EXPECT_EQ(Util::applySelector(M, {}, "", "first"), Tracks());
}
