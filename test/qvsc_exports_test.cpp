// The metadata exports: the JSON description and the health report of
// known streams as fixtures, their key statistics and the issue texts.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include "test/support/media_harness.h"
#include "test/support/qvsc_streams.h"
#include "test/support/util_fixtures.h"

using TestSupport::appendFragments;
using TestSupport::appendKeys;
using TestSupport::appendParts;
using TestSupport::giveParts;

namespace{
  // Fixture whose keysOf fills a track's tables by hand, so that a test can pick key lengths and
  // frame counts without sending packets. The expected text of a whole export comes from fixture,
  // while smaller results stand in the tests themselves.
  class ExportTest : public VornTest::MediaTest{
  protected:
    /// Keys of the given durations and part counts, one fragment, and a
    /// last key of one part that is never counted.
    static void keysOf(QVSC::Meta &m, size_t idx, const std::vector<std::pair<uint64_t, uint64_t>> &keys){
      std::vector<TestSupport::KeyRec> recs;
      uint64_t time = 0, parts = 0;
      // The key number is the size of recs before the push, so numbers run 0, 1, 2. Each key
      // starts where the one before it ended: {2000, 50} and {3000, 75} start at 0 and 2000, and
      // the closing key starts at 5000.
      for (const auto &k : keys){
        recs.push_back({0, k.first, recs.size(), k.second, time, 100});
        time += k.first;
        parts += k.second;
      }
      recs.push_back({0, 0, recs.size(), 1, time, 100});
      appendFragments(m, idx, {{time, recs.size(), 0, 100}});
      appendKeys(m, idx, recs);
      // One part more than the listed keys hold, for the closing key, so that the part table
      // agrees with the sum of the keys' part counts.
      appendParts(m, idx, std::vector<TestSupport::PartRec>(parts + 1, TestSupport::PartRec{10, 1, 0}));
    }

    static std::string fixture(const std::string &name){
      std::string text = VornTest::readFile(VORN_SOURCE_DIR "/test/fixtures/qvsc_exports/" + name);
      // The exported text has no final newline, so those at the end of the file are cut before
      // comparing.
      while (text.size() && text.back() == '\n'){text.pop_back();}
      return text;
    }
  };
}// namespace

// The one-track stream of the header tests: vod, AAC 48 kHz stereo, two packets.
TEST_F(ExportTest, OneTrackStreamMatchesItsFixtures){
  QVSC::Meta m("", true, true);
  size_t idx = TestSupport::addTrackOf(m, "audio", "AAC");
  m.setInit(idx, std::string("\x11\x90", 2));
  m.setRate(idx, 48000);
  m.setSize(idx, 16);
  m.setChannels(idx, 2);
  m.setVod(true);
  m.update(0, 0, idx, 100, 0, false, 0);
  m.update(500, 0, idx, 120, 0, false, 0);
  JSON::Value j;
  m.toJSON(j);
  EXPECT_EQ(j.toString(), fixture("one_track.json"));
  // No call above sets these two values; the export derives them. Checking them here as well means
  // that a fixture written anew from wrong output still fails.
  EXPECT_NE(j.toString().find("\"codecstring\":\"mp4a.40.2\""), std::string::npos);
  EXPECT_NE(j.toString().find("\"qscore\":24576000"), std::string::npos);
  JSON::Value h;
  m.getHealthJSON(h);
  EXPECT_EQ(h.toString(), fixture("one_track_health.json"));
  JSON::Value only;
  // With the third argument set, the result is the bare set of tracks without the stream's own
  // members, hence the comparison with the "tracks" member of the full export.
  m.toJSON(only, true, true);
  EXPECT_EQ(only, j["tracks"]);
}

TEST_F(ExportTest, EmptyStream){
  QVSC::Meta m("", true, true);
  JSON::Value j, h;
  m.toJSON(j);
  // A stream for which neither vod nor live was set is described as vod, and without tracks there
  // is no "tracks" member at all.
  EXPECT_EQ(j, JSON::Value({{"bframes", 0}, {"vod", 1}, {"type", "vod"}, {"version", 4}}));
  m.getHealthJSON(h);
  EXPECT_EQ(h, JSON::Value({{"jitter", 0}, {"buffer", 0}}));
}

TEST_F(ExportTest, KeyTimingIssues){
  // In the first row both keys have 40 ms frames (2000 / 50 and 3000 / 75), so just the lengths
  // differ: 1000 ms over the shorter 2000 is 50%. A key of 2500 is 25% longer and passes. 2400 / 4
  // is 600 ms a frame, which raises the frame time and the frame count issue together.
  struct Case{
    const char *what;
    std::vector<std::pair<uint64_t, uint64_t>> keys; ///< duration, parts
    const char *health;                              ///< issue text, "" for none
    const char *json;                                ///< detailed toJSON entry
  } cases[] = {
      {"variance 50%", {{2000, 50}, {3000, 75}}, "unstable key interval (50% H264 variance)! ",
       "unstable key interval (50% variance)!"},
      {"2500 is below 2600", {{2000, 50}, {2500, 60}}, "", ""},
      {"600 ms frames", {{2400, 4}, {2400, 4}}, "unstable connection (600ms H264 frame)! unstable connection (4 H264 frame(s) in key)! ",
       "unstable connection (600ms frame)!"},
      {"5 frames in a key", {{200, 5}, {200, 5}}, "unstable connection (5 H264 frame(s) in key)! ",
       "unstable connection (5 frame(s) in key)!"},
      {"a key without parts counts for ms and frames", {{1000, 0}, {1000, 30}}, "unstable connection (0 H264 frame(s) in key)! ",
       "unstable connection (0 frame(s) in key)!"},
  };
  // In the fourth row 200 / 5 gives 40 ms frames, so the count alone is reported. The key without
  // parts lowers the frame minimum to 0 but adds no frame time issue, and the other key's 1000 /
  // 30 is about 33 ms.
  for (const Case &c : cases){
    SCOPED_TRACE(c.what);
    QVSC::Meta m("", true, true);
    size_t idx = TestSupport::addTrackOf(m, "video", "H264");
    keysOf(m, idx, c.keys);
    JSON::Value h, j;
    m.getHealthJSON(h);
    // Health joins its issues into one string with the codec in the text and a space after each.
    // The detailed export keeps a list per track and leaves the codec out.
    EXPECT_EQ(h["issues"].asString(), c.health);
    m.toJSON(j, true, false, true);
    const JSON::Value &t = j["tracks"][m.getTrackIdentifier(idx, true)];
    if (*c.json){
      // This compares the first entry of the list, so for the 600 ms row the frame count issue is
      // checked through the health text above.
      EXPECT_EQ(t["issues"][0u].asString(), c.json) << t.toString();
    }else{
      EXPECT_FALSE(t.isMember("issues")) << t.toString();
    }
    EXPECT_EQ(t["keys"], h[m.getTrackIdentifier(idx, true)]["keys"]);
  }
  QVSC::Meta m("", true, true);
  size_t idx = TestSupport::addTrackOf(m, "video", "H264");
  // 2400 / 4 gives 600 ms and 1200 / 3 gives 400 ms. If the closing key of 0 ms and one part were
  // counted, it would pull the minimums down.
  keysOf(m, idx, {{2400, 4}, {1200, 3}});
  JSON::Value h;
  m.getHealthJSON(h);
  EXPECT_EQ(h[m.getTrackIdentifier(idx, true)]["keys"],
            JSON::Value({{"ms_min", 1200}, {"ms_max", 2400}, {"frame_ms_min", 400}, {"frame_ms_max", 600},
                         {"frames_min", 3}, {"frames_max", 4}}));
  QVSC::Meta none("", true, true);
  idx = TestSupport::addTrackOf(none, "video", "H264");
  giveParts(none, idx);
  none.getHealthJSON(h);
  // With no key to count, the minimum stays at the largest 32-bit number and the maximum at 0. A
  // minimum above the maximum therefore means that there were no statistics.
  EXPECT_EQ(h[none.getTrackIdentifier(idx, true)]["keys"]["ms_min"].asInt(), 4294967295);
  EXPECT_EQ(h[none.getTrackIdentifier(idx, true)]["keys"]["frames_max"].asInt(), 0);
}

TEST_F(ExportTest, HlsIssuesNeedAudioAndVideo){
  // The issue needs one usable side and one unusable: H264 with opus lacks audio, VP9 with AAC
  // lacks video. VP9 with opus has neither, and a lone audio track has no counterpart, so both
  // stay silent.
  struct Case{
    std::vector<std::pair<const char *, const char *>> tracks;
    const char *issues;
  } cases[] = {
      {{{"video", "H264"}, {"audio", "AAC"}}, ""},
      {{{"video", "H264"}, {"audio", "opus"}}, "HLS no audio!"},
      {{{"video", "VP9"}, {"audio", "AAC"}}, "HLS no video!"},
      {{{"audio", "AAC"}}, ""},
      {{{"video", "VP9"}, {"audio", "opus"}}, ""},
  };
  for (const Case &c : cases){
    QVSC::Meta m("", true, true);
    for (const auto &t : c.tracks){giveParts(m, TestSupport::addTrackOf(m, t.first, t.second), 6);}
    JSON::Value h;
    m.getHealthJSON(h);
    EXPECT_EQ(h["issues"].asString(), c.issues) << c.tracks.size() << " " << c.tracks.back().second;
  }
}

TEST_F(ExportTest, DerivedTracksAddNoIssuesAndNameTheirSource){
  QVSC::Meta m("", true, true);
  size_t main = TestSupport::addTrackOf(m, "video", "H264");
  keysOf(m, main, {{2000, 50}, {2000, 50}});
  size_t derived = TestSupport::addTrackOf(m, "video", "H264");
  // On a track without a source these keys would raise every key issue: 50% variance, 3000 / 2 =
  // 1500 ms frames and 2 frames in a key. The keep-away of 900 set below would add the jitter
  // issue.
  keysOf(m, derived, {{2000, 50}, {3000, 2}});
  m.setMinKeepAway(derived, 900);
  m.setSourceTrack(derived, main);
  giveParts(m, TestSupport::addTrackOf(m, "audio", "AAC"));
  JSON::Value h;
  m.getHealthJSON(h);
  EXPECT_FALSE(h.isMember("issues")) << h.toString();
  EXPECT_EQ(h["jitter"].asInt(), 0);
  EXPECT_EQ(h[m.getTrackIdentifier(derived, true)]["jitter"].asInt(), 900);
  EXPECT_EQ(h[m.getTrackIdentifier(derived, true)]["source"].asString(), m.getTrackIdentifier(main, false));
  // The tracks are 0 to 2, so 7 names none of them. Health puts a text in its place, while the
  // JSON export gives the bare number. The track still counts as derived, as the last check finds
  // the jitter issue alone.
  m.setSourceTrack(derived, 7);
  m.getHealthJSON(h);
  EXPECT_EQ(h[m.getTrackIdentifier(derived, true)]["source"].asString(), "Invalid track 7");
  JSON::Value j;
  m.toJSON(j, true, false, true);
  EXPECT_EQ(j["tracks"][m.getTrackIdentifier(derived, true)]["source"].asInt(), 7);
  // A jitter above 500 on the main track is the stream's.
  m.setMinKeepAway(main, 700);
  m.getHealthJSON(h);
  EXPECT_EQ(h["issues"].asString(), "High jitter (700ms)! ");
}

TEST_F(ExportTest, VideoTracksNameTheirParameterSets){
  QVSC::Meta m("", true, true);
  size_t h264 = TestSupport::addTrackOf(m, "video", "H264"), hevc = TestSupport::addTrackOf(m, "video", "HEVC");
  giveParts(m, h264);
  giveParts(m, hevc);
  // The rate is stored in frames per 1000 seconds, so 29970 is exported as 29.97.
  m.setFpks(h264, 29970);
  JSON::Value j;
  m.toJSON(j);
  const JSON::Value &a = j["tracks"][m.getTrackIdentifier(h264, true)];
  // No SPS: the names of the empty parameter set.
  EXPECT_EQ(a["h264_profile"].asString(), "Unknown");
  EXPECT_EQ(a["h264_level"].asString(), "Unknown");
  EXPECT_EQ(a["h264_chroma"].asString(), "4:2:0 (Quarter chroma)");
  EXPECT_DOUBLE_EQ(a["fps"].asDouble(), 29.97);
  EXPECT_EQ(j["tracks"][m.getTrackIdentifier(hevc, true)]["h265_profile"].asString(), "Unknown");
}

TEST_F(ExportTest, PrettyTextDumpsTheStreamAndEachTrack){
  std::string name = newStream();
  QVSC::Meta m(name, true, false);
  giveParts(m, TestSupport::addTrackOf(m, "audio", "AAC"));
  giveParts(m, TestSupport::addTrackOf(m, "video", "H264"));
  std::string text = m.toPrettyString();
  // The heading carries the stream's name, so this test needs a named stream. Position 0 means
  // that nothing may come before it.
  EXPECT_EQ(text.find("Metadata for stream " + name + "\n"), 0u) << text;
  size_t one = text.find("  Track 0: "), two = text.find("  Track 1: ");
  ASSERT_NE(one, std::string::npos);
  ASSERT_NE(two, std::string::npos);
  EXPECT_LT(one, two);
  // The search starts at the second track's heading, so an H264 printed earlier would not satisfy
  // it.
  EXPECT_NE(text.find("H264", two), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

// Raw frames: one key per frame, timed by the gaps between frames.
TEST_F(ExportTest, RawFrameTracksTimeKeysByTheirGaps){
  QVSC::Meta m("", true, true);
  // The last argument is the size of a raw frame, and the updates below pass exactly 16 bytes
  // each.
  size_t idx = m.addTrack(0, 0, 0, 0, true, 16);
  m.setType(idx, "video");
  m.setCodec(idx, "UYVY");
  char frame[16] = {0};
  // The gaps are 40, 60, 800 and 100 ms, which gives 40 and 800 as the extremes. With one frame in
  // a key, frame times equal key times. The frame at 1000 has no gap after it and adds no value.
  for (uint64_t t : {0, 40, 100, 900, 1000}){m.update(idx, t, frame, sizeof frame);}
  JSON::Value h;
  m.getHealthJSON(h);
  const JSON::Value &t = h[m.getTrackIdentifier(idx, true)];
  EXPECT_EQ(t["keys"], JSON::Value({{"ms_min", 40}, {"ms_max", 800}, {"frame_ms_min", 40}, {"frame_ms_max", 800},
                                    {"frames_min", 1}, {"frames_max", 1}}));
  // Tracks of raw frames report no key issues.
  EXPECT_FALSE(h.isMember("issues")) << h.toString();
}
