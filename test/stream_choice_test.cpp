/*
 * Checks how tracks are picked for a consumer from manual parameters, its codec combinations and
 * its identity. Manual choices are settled first, then a combination that agrees with them is
 * selected and its open slots are filled with the best tracks in sort order. Sorting and the
 * parsing of query strings are also tested on their own. The last test runs a writer in a child
 * process and steps it through marker files, to choose from a stream that changes while it is
 * read.
 */
#include "lib/defines.h"
#include "lib/stream.h"
#include "lib/timing.h"
#include "test/support/log_capture.h"
#include "test/support/media_harness.h"
#include "test/support/stream_fixture.h"
#include "test/support/util_fixtures.h"
#include <gtest/gtest.h>

using TestSupport::audioTrack;
using TestSupport::FixtureTrack;
using TestSupport::videoTrack;
typedef std::set<size_t> Tracks;
typedef std::map<std::string, std::string> Params;

namespace{
  JSON::Value json(const std::string &text){
    JSON::Value v;
    v.readText(text);
    return v;
  }

  // These are two alternatives, each with one video slot and one audio slot.
  const char *twoCombos = R"({"codecs":[[["H264"],["AAC"]],[["HEVC"],["AAC"]]]})";

  Tracks choose(const QVSC::Meta &M, const Params &params, const std::string &capa, const std::string &identity = ""){
    return Util::chooseTracks(M, params, json(capa), identity);
  }

  /// A memory-mode stream of these tracks.
  struct Stream{
    explicit Stream(const std::vector<FixtureTrack> &tracks){TestSupport::addFixtureTracks(M, tracks);}
    QVSC::Meta M{"", true, true};
  };
}// namespace

TEST(ChooseTracks, WithoutDescription){
  Stream s({videoTrack("H264", 640, 360, 1000), audioTrack("AAC", "eng", 1000, 2), audioTrack("opus", "fre", 1000, 2)});
  // Empty text, null and an empty object all mean that the consumer sets no limits, so every track
  // is taken.
  EXPECT_EQ(choose(s.M, {}, ""), (Tracks{0, 1, 2}));
  EXPECT_EQ(choose(s.M, {}, "null"), (Tracks{0, 1, 2}));
  EXPECT_EQ(choose(s.M, {}, "{}"), (Tracks{0, 1, 2}));
  // A selector only narrows its own type, so the video track stays. An empty selector counts as
  // not given.
  EXPECT_EQ(choose(s.M, {{"audio", "fre"}}, ""), (Tracks{0, 2}));
  EXPECT_EQ(choose(s.M, {{"audio", ""}}, ""), (Tracks{0, 1, 2}));
  EXPECT_EQ(choose(s.M, {{"video", "none"}}, ""), (Tracks{1, 2}));
  // Exceptions refuse per codec even without combinations.
  EXPECT_EQ(choose(s.M, {}, R"({"exceptions":{"codec:opus":[["blacklist"]]}})", "x"), (Tracks{0, 1}));
}

TEST(ChooseTracks, NoAudio){
  Stream s({videoTrack("H264", 640, 360, 1000), audioTrack("AAC", "eng", 1000, 2)});
  // Both spellings switch the type off. The AAC slot then stays open, and the combination is still
  // used for its video.
  for (const char *none : {"none", "-1"}){
    EXPECT_EQ(choose(s.M, {{"audio", none}}, twoCombos), Tracks{0}) << none;
    EXPECT_EQ(choose(s.M, {{"audio", none}}, ""), Tracks{0}) << none;
  }
  EXPECT_EQ(choose(s.M, {{"subtitle", "none"}}, twoCombos), (Tracks{0, 1}));
}

// The manual video is dropped (the consumer cannot take HEVC here), and
// video stays manually chosen.
TEST(ChooseTracks, RefusedManualStaysManual){
  Stream s({videoTrack("H264", 640, 360, 1000), videoTrack("HEVC", 640, 360, 1000), audioTrack("AAC", "eng", 1000, 2)});
  // Track 0 would fit the H264 slot, but it is not used as a substitute.
  EXPECT_EQ(choose(s.M, {{"video", "1"}}, R"({"codecs":[[["H264"],["AAC"]]]})"), Tracks{2});
}

TEST(ChooseTracks, Combinations){
  Stream hevc({videoTrack("HEVC", 640, 360, 1000), audioTrack("AAC", "eng", 1000, 2)});
  TestSupport::LogCapture log(DLVL_HIGH);
  // Without an H264 track the first combination could fill only its audio slot. The second fills
  // both and wins, although it is listed later.
  EXPECT_EQ(choose(hevc.M, {}, twoCombos), (Tracks{0, 1}));
  std::string text = log.finish();
  EXPECT_NE(text.find("Matched 0: [[\"H264\"],[\"AAC\"]]"), std::string::npos) << text;
  EXPECT_NE(text.find("Matched 0: [[\"HEVC\"],[\"AAC\"]]"), std::string::npos) << text;
  EXPECT_NE(text.find("Trying to fill: [[\"HEVC\"],[\"AAC\"]]"), std::string::npos) << text;

  Stream both({videoTrack("H264", 640, 360, 1000), videoTrack("HEVC", 640, 360, 1000), audioTrack("AAC", "eng", 1000, 2)});
  // Both combinations can be filled completely here, and the one listed first is taken.
  EXPECT_EQ(choose(both.M, {}, twoCombos), (Tracks{0, 2}));
  TestSupport::LogCapture log2(DLVL_VERYHIGH);
  // The manual HEVC track does not fit the first combination, which leaves the second, with AAC
  // added automatically.
  EXPECT_EQ(choose(both.M, {{"video", "1"}}, twoCombos), (Tracks{1, 2}));
  text = log2.finish();
  EXPECT_NE(text.find("Not a match for currently selected tracks: [[\"H264\"],[\"AAC\"]]"), std::string::npos) << text;
  EXPECT_NE(text.find("Selected manually: video_HEVC_640x360_25fps_1"), std::string::npos) << text;
  EXPECT_NE(text.find("Would select 2 out of 3 valid tracks: 1, 2"), std::string::npos) << text;
}

// Equal quality: the higher index comes first; "+" takes every match.
TEST(ChooseTracks, MultiAndOrder){
  Stream s({audioTrack("AAC", "eng", 1000, 2), audioTrack("AAC", "fre", 1000, 6), audioTrack("AAC", "ger", 1000, 2),
            videoTrack("H264", 640, 360, 1000), videoTrack("H264", 640, 360, 1000)});
  EXPECT_EQ(choose(s.M, {}, R"({"codecs":[[["+AAC"]]]})"), (Tracks{0, 1, 2}));
  // Track 1 wins by its six channels. By index alone track 2 would come first.
  EXPECT_EQ(choose(s.M, {}, R"({"codecs":[[["AAC"]]]})"), Tracks{1});
  EXPECT_EQ(choose(s.M, {}, R"({"codecs":[[["H264"]]]})"), Tracks{4});
  // Within one slot "@audio" takes a single track, and "+AAC" still adds the remaining ones.
  EXPECT_EQ(choose(s.M, {}, R"({"codecs":[[["@audio","+AAC"]]]})"), (Tracks{0, 1, 2}));
  // A manual choice fills the slot; "+" still adds the rest.
  EXPECT_EQ(choose(s.M, {{"audio", "eng"}}, R"({"codecs":[[["AAC"],["H264"]]]})"), (Tracks{0, 4}));
  // Video is chosen by hand, so the automatic stage adds none.
  EXPECT_EQ(choose(s.M, {{"video", "3"}}, R"({"codecs":[[["+H264"]]]})"), Tracks{3});
  // The sort order is a global, so it is put back afterwards, or later tests in this process would
  // sort differently. Order 3 is by rising index, hence track 0 instead of 1.
  int old = Util::trackSortOrder;
  Util::trackSortOrder = 3;
  EXPECT_EQ(choose(s.M, {}, R"({"codecs":[[["AAC"]]]})"), Tracks{0});
  Util::trackSortOrder = old;
}

TEST(ChooseTracks, NoBFrames){
  FixtureTrack withB = videoTrack("H264", 1280, 720, 1000);
  // The frame offsets are what marks this track as having B-frames.
  withB.offsets = TestSupport::bframeOffsets();
  Stream s({withB, videoTrack("H264", 640, 360, 1000), audioTrack("AAC", "eng", 1000, 2)});
  // One method that asks for no B-frames is enough, even if another method does not mention it.
  // The larger track 0 then gives way to track 1.
  const char *noB = R"({"codecs":[[["H264"],["AAC"]]],"methods":[{"x":1},{"nobframes":true}]})";
  EXPECT_EQ(choose(s.M, {}, noB), (Tracks{1, 2}));
  EXPECT_EQ(choose(s.M, {}, R"({"codecs":[[["H264"],["AAC"]]]})"), (Tracks{0, 2}));
  // A manual choice overrides the B-frame filter.
  EXPECT_EQ(choose(s.M, {{"video", "0"}}, noB), (Tracks{0, 2}));
  EXPECT_EQ(choose(s.M, {}, R"({"methods":[{"nobframes":true}]})"), (Tracks{1, 2}));
  EXPECT_EQ(choose(s.M, {}, R"({"methods":[{"nobframes":false}]})"), (Tracks{0, 1, 2}));
}

TEST(ChooseTracks, EmptyChoiceWarning){
  // The compatible tracks are taken without the identity; the fill refuses
  // every entry for it.
  const char *refuseAll = R"({"codecs":[[["*"]]],"exceptions":{"codec:*":[["blacklist"]]}})";
  // These tracks have no codec, so an empty selection is expected and no warning is logged. With
  // the real AAC track below the same result does warn.
  FixtureTrack bare = TestSupport::fixtureTrack("meta", "", "", 0);
  Stream empty({bare, bare});
  TestSupport::LogCapture log(DLVL_WARN);
  EXPECT_EQ(choose(empty.M, {}, refuseAll, "me"), Tracks());
  EXPECT_EQ(log.finish().find("Would select no tracks"), std::string::npos);

  Stream real({audioTrack("AAC", "eng", 1000, 2)});
  TestSupport::LogCapture log2(DLVL_WARN);
  EXPECT_EQ(choose(real.M, {}, refuseAll, "me"), Tracks());
  EXPECT_NE(log2.finish().find("Would select no tracks (1 total) for stream!"), std::string::npos);
}

TEST(SortTracks, Orders){
  Stream s({audioTrack("AAC", "eng", 5000, 2), audioTrack("AAC", "eng", 3000, 6), audioTrack("AAC", "eng", 5000, 1),
            videoTrack("H264", 640, 360, 1000), videoTrack("H264", 1920, 1080, 1000),
            videoTrack("HEVC", 640, 360, 1000), videoTrack("H264", 640, 360, 2000), videoTrack("H264", 320, 240, 1)});
  // Orders 3 and 4 go by index, 1 and 2 by bitrate, 5 and 6 by resolution, rising and falling in
  // turn. 0 and 7 give the quality order, and unknown values such as 9 and -1 act like 3. On a tie
  // the higher index leads: in order 1, tracks 2 and 0 share 5000 and come out as 2, 0. By
  // quality, HEVC at 1000 stands before H264 at 2000 of the same size.
  struct{
    Tracks tracks;
    int order;
    std::vector<size_t> want;
  }cases[] = {
      {{4, 1, 7}, 3, {1, 4, 7}},
      {{4, 1, 7}, 4, {7, 4, 1}},
      {{4, 1, 7}, 9, {1, 4, 7}},
      {{4, 1, 7}, -1, {1, 4, 7}},
      {{3, 4, 5, 6}, 0, {4, 5, 6, 3}},
      {{3, 4, 5, 6}, 7, {4, 5, 6, 3}},
      {{0, 1, 2}, 7, {1, 0, 2}},
      {{0, 1, 2, 6}, 1, {6, 1, 2, 0}},
      {{0, 1, 2, 6}, 2, {2, 0, 1, 6}},
      {{3, 4, 7}, 5, {7, 3, 4}},
      {{3, 4, 7}, 6, {4, 3, 7}},
      {{}, 7, {}},
  };
  for (const auto &c : cases){
    // The stale 99 shows that the output is replaced and not appended to, even for an empty set.
    std::vector<size_t> out = {99};
    Util::sortTracks(c.tracks, s.M, c.order, out);
    EXPECT_EQ(out, c.want) << "order " << c.order;
  }
}

TEST(SelectTracksFromQuery, Queries){
  Stream s({audioTrack("AAC", "eng", 1000, 2), audioTrack("AAC", "eng", 9000, 2), audioTrack("AAC", "fre", 5000, 2),
            videoTrack("H264", 640, 360, 1000), videoTrack("H264", 1920, 1080, 1000)});
  auto query = [&](const std::string &q){return Util::selectTracksFromQuery(s.M, q, JSON::Value(), "");};
  EXPECT_EQ(query("audio=eng&video=maxres"), (Tracks{0, 1, 4}));
  // This decodes to "eng,|highbps": of the two English tracks, the one with the higher bitrate,
  // track 1, is kept. Video is not mentioned and stays whole.
  EXPECT_EQ(query("audio=eng%2C%7Chighbps"), (Tracks{1, 3, 4}));
  // "+" and "%20" give the same result. With the space in front, "fre" neither adds track 2 nor
  // empties the choice.
  EXPECT_EQ(query("audio=eng,+fre&video=none"), (Tracks{0, 1}));
  EXPECT_EQ(query("audio=eng,%20fre&video=-1"), (Tracks{0, 1}));
  // When a key is repeated, its last value counts.
  EXPECT_EQ(query("audio=fre&audio=eng&video=4"), (Tracks{0, 1, 4}));
  EXPECT_EQ(query("audio=!eng"), (Tracks{2, 3, 4}));
  EXPECT_EQ(query(""), (Tracks{0, 1, 2, 3, 4}));
}

namespace{
  class ChooseAcrossProcesses : public VornTest::MediaTest{
  protected:
    ChooseAcrossProcesses() : VornTest::MediaTest("/dev/shm"){}
  };

  bool waitFor(const std::function<bool()> &done, uint64_t ms){
    uint64_t until = Util::monotonicMs() + ms;
    // The condition is tested before the deadline, so one that already holds returns at once, even
    // with a limit of 0.
    while (!done()){
      if (Util::monotonicMs() > until){return false;}
      Util::napMs(10);
    }
    return true;
  }
}// namespace

// The writer adds a track while the reader chooses: the reader selects the
// new index before it has loaded it without harm, and takes it once it has.
TEST_F(ChooseAcrossProcesses, WriterAddsTrack){
  std::string name = newStream();
  // Empty files serve as signals between the processes: the writer has laid its tracks, may add
  // one, has added it, and may stop.
  std::string laid = tmp.dir() + "/laid", go = tmp.dir() + "/add", added = tmp.dir() + "/added";
  std::string done = tmp.dir() + "/stop";
  pid_t writer = startChild([&](){
    QVSC::Meta W(name, true, false);
    TestSupport::addFixtureTracks(W, {videoTrack("H264", 640, 360, 1000), audioTrack("AAC", "eng", 1000, 2)});
    // Each step of the child that can fail has its own exit code, so the final wait tells where it
    // stopped.
    if (!VornTest::writeFile(laid, "")){return 4;}
    if (!waitFor([&](){return fileExists(go);}, 20000)){return 1;}
    TestSupport::addFixtureTrack(W, audioTrack("AAC", "fre", 1000, 6));
    if (!VornTest::writeFile(added, "")){return 3;}
    // The writer stays alive, with its stream open, until the reader has finished its checks.
    return waitFor([&](){return fileExists(done);}, 20000) ? 0 : 2;
  });
  ASSERT_TRUE(waitFor([&](){return fileExists(laid);}, 10000));
  QVSC::Meta R(name, false, false);
  ASSERT_EQ(R.getValidTracks(true).size(), 2u);
  EXPECT_EQ(Util::chooseTracks(R, {}, json(twoCombos), ""), (Tracks{0, 1}));
  ASSERT_TRUE(VornTest::writeFile(go, ""));
  ASSERT_TRUE(waitFor([&](){return fileExists(added);}, 10000));
  // The new track is already listed as valid, but this reader has not loaded it yet. The checks up
  // to the reload depend on that state.
  ASSERT_TRUE(R.trackValid(2));
  ASSERT_FALSE(R.trackLoaded(2));
  EXPECT_EQ(Util::applySelector(R, R.getValidTracks(true), "audio", "2"), Tracks{2});
  // The selector picks track 2, but an unloaded track is left out of the result. Audio still
  // counts as chosen by hand, so track 1 does not take its place.
  EXPECT_EQ(Util::chooseTracks(R, {{"audio", "2"}}, JSON::Value(), ""), Tracks{0});
  std::vector<size_t> order;
  Util::sortTracks({0, 1, 2}, R, 7, order);
  // An unloaded track reads as quality 0, so only its presence in the output is checked and not
  // its place.
  EXPECT_EQ(order.size(), 3u);
  EXPECT_EQ(R.getQuality(2), 0u);
  // After the reload the same request gives track 2 as well.
  R.reloadIfChanged();
  ASSERT_TRUE(R.trackLoaded(2));
  EXPECT_EQ(Util::chooseTracks(R, {{"audio", "2"}}, JSON::Value(), ""), (Tracks{0, 2}));
  EXPECT_EQ(Util::chooseTracks(R, {}, json(R"({"codecs":[[["H264"],["+AAC"]]]})"), ""), (Tracks{0, 1, 2}));
  // This releases the writer, so it has to come after the last use of the stream and before the
  // wait for the child.
  ASSERT_TRUE(VornTest::writeFile(done, ""));
  EXPECT_EQ(waitChild(writer), 0);
}
