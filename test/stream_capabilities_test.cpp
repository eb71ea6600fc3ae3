/*
 * Checks which tracks of a stream a consumer can take, given a JSON description of its codecs,
 * exceptions, encryption and maximum delay. The fixture builds one in-memory stream of five
 * tracks, and the expected sets hold indexes into it. Lower-level tests check the parsing of a
 * single codec entry and the evaluation of an exception rule list, on which the whole filter
 * builds. Malformed descriptions appear throughout, because a value of the wrong JSON type must
 * give a defined result too.
 */
#include "lib/defines.h"
#include "lib/stream.h"
#include "test/support/log_capture.h"
#include "test/support/stream_fixture.h"
#include <gtest/gtest.h>

using TestSupport::audioTrack;
using TestSupport::videoTrack;
typedef std::set<size_t> Tracks;

namespace{
  JSON::Value json(const std::string &text){
    JSON::Value v;
    v.readText(text);
    return v;
  }

  /// 0 H264, 1 AAC, 2 opus, 3 HEVC, 4 a subtitle track.
  class Capabilities : public ::testing::Test{
  protected:
    void SetUp() override{
      TestSupport::FixtureTrack sub = TestSupport::fixtureTrack("meta", "subtitle", "", 0);
      // The position in this list becomes the track index, so inserting a track anywhere but at
      // the end shifts the expected sets.
      TestSupport::addFixtureTracks(M, {videoTrack("H264", 1280, 720, 1000), audioTrack("AAC", "eng", 1000, 2),
                                        audioTrack("opus", "eng", 1000, 2), videoTrack("HEVC", 1280, 720, 1000), sub});
    }
    Tracks compatible(const std::string &capa, const std::string &identity = "", const std::string &type = ""){
      // Type comes before identity here, the reverse of this helper's own parameters. Both are
      // strings, so the compiler would not notice a swap.
      return Util::compatibleTracks(M, json(capa), type, identity);
    }
    QVSC::Meta M{"", true, true};
  };
}// namespace

TEST_F(Capabilities, CodecEntries){
  // The capture has to be running before the first call, as the refusals are checked in its text.
  TestSupport::LogCapture log(DLVL_HIGH);
  EXPECT_EQ(compatible(R"({"codecs":[[["H264"],["AAC"]]]})"), (Tracks{0, 1}));
  std::string text = log.finish();
  EXPECT_NE(text.find("Track 2 with codec opus not supported!"), std::string::npos) << text;
  EXPECT_NE(text.find("Track 3 with codec HEVC not supported!"), std::string::npos) << text;

  // "@" matches on track type. The subtitle track has type meta, so neither entry takes it, while
  // "*" on the next line does.
  EXPECT_EQ(compatible(R"({"codecs":[[["@video"],["@audio"]]]})"), (Tracks{0, 1, 2, 3}));
  EXPECT_EQ(compatible(R"({"codecs":[[["*"]]]})"), (Tracks{0, 1, 2, 3, 4}));
  EXPECT_EQ(compatible(R"({"codecs":[[["+H264"]]]})"), Tracks{0});
  EXPECT_EQ(compatible(R"({"codecs":[[["@+audio"]]]})"), (Tracks{1, 2}));
  // After a leading "+" the "@" is no longer a type mark, so the entry matches no track. The
  // working order is "@+".
  EXPECT_EQ(compatible(R"({"codecs":[[["+@video"]]]})"), Tracks());
  // The number 5 and the bare "x" are skipped without spoiling their neighbours, and "@*" matches
  // every type.
  EXPECT_EQ(compatible(R"({"codecs":[[[5, "AAC"]], [["@*"]], "x"]})"), (Tracks{0, 1, 2, 3, 4}));
  // An empty list admits nothing, while a description without codecs, two lines down, admits
  // everything.
  EXPECT_EQ(compatible(R"({"codecs":[]})"), Tracks());
  EXPECT_EQ(compatible(R"({"codecs":{"a":[["H264"]]}})"), Tracks());
  EXPECT_EQ(compatible(R"({})"), (Tracks{0, 1, 2, 3, 4}));
  EXPECT_EQ(compatible(R"({})", "", "audio"), (Tracks{1, 2}));
}

TEST(CodecEntry, Parse){
  struct{
    const char *entry;
    bool byType, multi;
    const char *name;
  }cases[] = {{"H264", false, false, "H264"}, {"@video", true, false, "video"}, {"@+video", true, true, "video"},
              {"+AAC", false, true, "AAC"},   {"+@video", false, false, "+@video"}, {"+", false, true, ""},
              {"@", true, false, ""},         {"*", false, false, "*"}};
  for (const auto &c : cases){
    Util::CodecEntry e;
    Util::codecEntryMatches(JSON::Value(c.entry), "video", "H264", e);
    EXPECT_EQ(e.byType, c.byType) << c.entry;
    EXPECT_EQ(e.multi, c.multi) << c.entry;
    EXPECT_EQ(e.name, c.name) << c.entry;
  }
  Util::CodecEntry e;
  EXPECT_TRUE(Util::codecEntryMatches(JSON::Value("@*"), "audio", "AAC", e));
  // Codec names are compared with case. A JSON number matches nothing, even where its text would
  // equal the codec.
  EXPECT_FALSE(Util::codecEntryMatches(JSON::Value("h264"), "video", "H264", e));
  EXPECT_FALSE(Util::codecEntryMatches(JSON::Value(7), "video", "7", e));
}

TEST_F(Capabilities, Exceptions){
  // The listed text only has to occur within the identity, so "OldClient" also hits
  // "OldClient/1.0".
  const char *refuseOld = R"({"codecs":[[["H264"]]],"exceptions":{"codec:H264":[["blacklist",["OldClient"]]]}})";
  EXPECT_EQ(compatible(refuseOld, "OldClient/1.0"), Tracks());
  EXPECT_EQ(compatible(refuseOld, "NewClient/2.0"), Tracks{0});
  EXPECT_EQ(compatible(refuseOld, ""), Tracks{0});
  const char *laterStar =
      R"({"codecs":[[["H264"],["*"]]],"exceptions":{"codec:H264":[["blacklist",["OldClient"]]]}})";
  // A refusal strikes the codec entry, not the track. "codec:H264" disables the H264 entry for
  // this client, but the "*" entry has no rule and still lets track 0 in.
  EXPECT_EQ(compatible(laterStar, "OldClient/1.0"), (Tracks{0, 1, 2, 3, 4}));
  EXPECT_TRUE(Util::codecEntryRefused(json(refuseOld), "H264", "OldClient/1.0"));
  EXPECT_FALSE(Util::codecEntryRefused(json(refuseOld), "AAC", "OldClient/1.0"));
  EXPECT_FALSE(Util::codecEntryRefused(json(R"({"exceptions":[1]})"), "H264", "OldClient/1.0"));
}

TEST(ExceptionRules, Table){
  struct{
    const char *rules;
    const char *identity;
    bool accepted;
  }cases[] = {
      {R"([["blacklist"],["whitelist",["Good"]]])", "Bad/1", false},
      {R"([["blacklist"],["whitelist",["Good"]]])", "VeryGood/1", true},
      {R"([["blacklist"],["whitelist",["Good"]]])", "", true},
      {R"([["blacklist",["Old"]]])", "OldClient", false},
      {R"([["blacklist",["Old"]]])", "old", true},
      {R"([["blacklist_except",["Good"]]])", "Bad", false},
      {R"([["blacklist_except",["Good"]]])", "Good", true},
      {R"([["whitelist_except",["Good"]]])", "Bad", true},
      {R"([["blacklist"],["whitelist_except",["Good"]]])", "Good", false},
      {R"([["frobnicate",["x"]]])", "x", false},
      {R"([[7]])", "x", false},
      {R"([["blacklist",[""]]])", "anything", false},
      {R"([["blacklist","Old"]])", "Old", true},
      {R"([["blacklist",[3, {"a":1}]]])", "3", true},
      {R"([["blacklist",[3, "ld"]]])", "Old", false},
      {R"([[], 5, ["blacklist"]])", "x", false},
      {R"([])", "x", true},
      {R"({"a":["blacklist"]})", "x", true},
  };
  for (const auto &c : cases){
    JSON::Value rules = json(c.rules);
    // Rules apply in order, starting from accepted, and a later match overrides an earlier one.
    // For "VeryGood/1" the bare blacklist refuses and the whitelist then accepts; "Bad/1" misses
    // the whitelist and stays refused. An empty identity is accepted, an unknown rule name
    // refuses, and a list that is not an array hits nobody.
    EXPECT_EQ(Util::matchesExceptionRules(rules, c.identity), c.accepted) << c.rules << " " << c.identity;
  }
}

TEST_F(Capabilities, Encryption){
  M.setEncryption(1, "cenc/xyz");
  M.setEncryption(2, "cbcs");
  TestSupport::LogCapture log(DLVL_INFO);
  // Only the part of a track's encryption before the slash counts, so "cenc" admits "cenc/xyz",
  // whereas the full text on the next line admits no encrypted track. Unencrypted tracks pass in
  // each case.
  EXPECT_EQ(compatible(R"({"encryption":["cenc"]})"), (Tracks{0, 1, 3, 4}));
  EXPECT_EQ(compatible(R"({"encryption":["cenc/xyz"]})"), (Tracks{0, 3, 4}));
  EXPECT_EQ(compatible(R"({})"), (Tracks{0, 3, 4}));
  // A plain string instead of an array counts as no supported encryption.
  EXPECT_EQ(compatible(R"({"encryption":"cenc"})"), (Tracks{0, 3, 4}));
  std::string text = log.finish();
  EXPECT_NE(text.find("Track 1 with encryption type cenc not supported!"), std::string::npos) << text;
  EXPECT_NE(text.find("Track 2 with encryption type cbcs not supported!"), std::string::npos) << text;
}

TEST(MaxDelay, LastTimes){
  QVSC::Meta M("", true, true);
  for (uint64_t last : {100000, 96000, 94000}){
    TestSupport::FixtureTrack t = audioTrack("AAC", "eng", 1000, 2);
    t.lastms = last;
    TestSupport::addFixtureTrack(M, t);
  }
  auto with = [&](const std::string &capa){
    JSON::Value v;
    v.readText(capa);
    return Util::compatibleTracks(M, v, "", "");
  };
  // The delay is measured from the newest track at 100000. 96000 is 4000 behind and stays; 94000
  // is 6000 behind and goes.
  EXPECT_EQ(with(R"({"maxdelay":5000})"), (Tracks{0, 1}));
  EXPECT_EQ(with(R"({"maxdelay":200000})"), (Tracks{0, 1, 2}));
  // A negative value sets no limit, whereas 0 on the next line keeps only the newest track.
  EXPECT_EQ(with(R"({"maxdelay":-1})"), (Tracks{0, 1, 2}));
  EXPECT_EQ(with(R"({"maxdelay":0})"), Tracks{0});
  // Refused for its encryption, the newest track still sets the mark.
  M.setEncryption(0, "cenc");
  // Were the mark taken from the remaining tracks, it would be 96000, and track 2 would pass with
  // a delay of 2000.
  EXPECT_EQ(with(R"({"maxdelay":5000})"), Tracks{1});
}
