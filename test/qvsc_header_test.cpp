// The binary stream header: bytes against an independent script, the length
// against the bytes, round trips through the reader, hostile headers, and a
// header file handed from process to process.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include "lib/socket.h"
#include "lib/timing.h"
#include "test/support/log_capture.h"
#include "test/support/media_harness.h"
#include "test/support/qvsc_streams.h"
#include "test/support/util_fixtures.h"
#include <random>
#include <sys/mman.h>
#include <unistd.h>

using TestSupport::appendFragments;
using TestSupport::appendKeys;
using TestSupport::appendParts;
using TestSupport::giveParts;
using TestSupport::LogCapture;
using TestSupport::sentHeader;

namespace{
  // Fixture that builds tracks with fixed properties, so that the bytes they take in a header can
  // be added up by hand. Track names end in the index, as in audio_AAC_2ch_48000hz_0, and the
  // tests use them to find a track in the header.
  class HeaderTest : public VornTest::MediaTest{
  protected:
    // The parts and keys arguments are table capacities, not records. The new track has no parts
    // yet, and the writer leaves such a track out, so tests add records before they send it.
    static size_t audioTrack(QVSC::Meta &m, uint64_t parts = 1800, uint64_t keys = 60){
      size_t idx = m.addTrack(60, keys, parts, 10, true, 0);
      m.setType(idx, "audio");
      m.setCodec(idx, "AAC");
      m.setInit(idx, std::string("\x11\x90", 2));
      m.setRate(idx, 48000);
      m.setSize(idx, 16);
      m.setChannels(idx, 2);
      // The stored id is the index plus one, the same number that renumbering writes.
      m.setID(idx, idx + 1);
      return idx;
    }

    static size_t videoTrack(QVSC::Meta &m){
      size_t idx = m.addTrack(60, 60, 1800, 10, true, 0);
      m.setType(idx, "video");
      m.setCodec(idx, "VP9");
      m.setWidth(idx, 640);
      m.setHeight(idx, 480);
      // Frames per 1000 seconds: 25000 appears as 25fps in the track's name.
      m.setFpks(idx, 25000);
      m.setID(idx, idx + 1);
      return idx;
    }

    // Bytes 4 to 7 hold the length in big-endian order, counting what follows the first 8 bytes. A
    // string too short to hold it gives 0 instead of a read past its end.
    static uint32_t statedLength(const std::string &h){
      return h.size() >= 8 ? Bit::btohl(h.data() + 4) : 0;
    }

    /// Loads what m sends into a memory-mode object.
    static void roundTrip(QVSC::Meta &m, QVSC::Meta &out, bool skipDynamic = false, bool renumber = false){
      std::string h = sentHeader(m, skipDynamic, {}, renumber);
      out.loadFromScan("", QVSC::Packet(h.data(), h.size(), true).getScan());
    }
  };

  // The pointer to member picks the table, so the same call reads a column from the stream sent
  // and from the stream loaded. Record numbers include dropped records, so the first one present
  // is getDeleted(). A track that is not loaded makes at() throw.
  uint64_t field(QVSC::Meta &m, size_t idx, Util::RelAccX QVSC::Track::*table, const char *name, uint64_t n){
    return (m.loadedTracks.at(idx).*table).getInt(name, n);
  }
}// namespace

TEST_F(HeaderTest, EmptyStreamIs42BytesStating34){
  QVSC::Meta m("", true, true);
  std::string h = sentHeader(m);
  EXPECT_EQ(h.size(), 42u);
  // The stated length leaves out the first 8 bytes: 42 - 8 = 34.
  EXPECT_EQ(statedLength(h), 34u);
  EXPECT_EQ(m.getSendLen(false, {}, false), 42u);
  EXPECT_EQ(h, TestSupport::scriptHeader(JSON::Value{{"tracks", JSON::Value{}}}));
}

// Each term of the length, as the difference between two headers that differ
// in that one thing; every length is the count of bytes written.
TEST_F(HeaderTest, EveryLengthTermIsTheDifferenceOfTwoHeaders){
  // The sums in grows follow two rules. An integer member takes 11 bytes plus its name: vod 14,
  // live 15, source 17, unixzero 19, missed_frags 23. A string member takes 7 plus its name and
  // its value, so uuid with six letters is 4 + 7 + 6 = 17.
  struct Case{
    const char *what;
    std::function<void(QVSC::Meta &, size_t)> change;
    bool renumber;
    uint64_t grows;
  };
  const std::string id = "audio_AAC_2ch_48000hz_0";
  // A language adds its member and also "_nld" to the track's name, while "und" counts as none.
  // The init grows from 2 to 10 bytes. A key takes 25 bytes in keys and 4 in keysizes. For the
  // video track, 54 is the cost of the four tables while empty, 16 + 11 + 15 + 12, followed by one
  // fragment, one key and one part.
  const Case cases[] = {
      {"vod", [](QVSC::Meta &m, size_t){m.setVod(true);}, false, 14},
      {"live, with unixzero", [](QVSC::Meta &m, size_t){m.setLive(true);}, false, 15 + 19},
      {"utc offset", [](QVSC::Meta &m, size_t){m.setUTCOffset(1000, 1);}, false, 19},
      {"uuid", [](QVSC::Meta &m, size_t){m.setUUID("abcdef");}, false, 11 + 6},
      {"lang, also in the name", [](QVSC::Meta &m, size_t i){m.setLang(i, "nld");}, false, 11 + 3 + 4},
      {"lang und", [](QVSC::Meta &m, size_t i){m.setLang(i, "und");}, false, 0},
      {"missed fragments", [](QVSC::Meta &m, size_t i){m.setMissedFragments(i, 3);}, false, 23},
      {"source, renumbered", [](QVSC::Meta &m, size_t i){m.setSourceTrack(i, 7);}, true, 17},
      {"source, not renumbered", [](QVSC::Meta &m, size_t i){m.setSourceTrack(i, 7);}, false, 0},
      {"longer init", [](QVSC::Meta &m, size_t i){m.setInit(i, std::string(10, 'x'));}, false, 8},
      {"a second part", [](QVSC::Meta &m, size_t i){appendParts(m, i, {{1, 1, 0}});}, false, 9},
      {"a second key", [](QVSC::Meta &m, size_t i){appendKeys(m, i, {{0, 1, 1, 0, 40, 0}});}, false, 29},
      {"a second fragment", [](QVSC::Meta &m, size_t i){appendFragments(m, i, {{1, 0, 0, 0}});}, false, 13},
      {"a video track", [](QVSC::Meta &m, size_t){giveParts(m, videoTrack(m));}, false,
       124 + 0 + 3 + 5 + std::string("video_VP9_640x480_25fps_1").size() + 64 + 54 + 13 + 29 + 9},
  };
  for (const Case &c : cases){
    SCOPED_TRACE(c.what);
    QVSC::Meta a("", true, true), b("", true, true);
    // Both streams are built alike and just b is changed, so everything they share cancels out in
    // the difference.
    size_t ia = audioTrack(a), ib = audioTrack(b);
    giveParts(a, ia);
    giveParts(b, ib);
    c.change(b, ib);
    uint64_t la = a.getSendLen(false, {}, c.renumber), lb = b.getSendLen(false, {}, c.renumber);
    EXPECT_EQ(lb - la, c.grows);
    EXPECT_EQ(sentHeader(a, false, {}, c.renumber).size(), la);
    EXPECT_EQ(sentHeader(b, false, {}, c.renumber).size(), lb);
  }
  // The track itself: 124 + init, codec, type and name; audio 49; the tables.
  QVSC::Meta a("", true, true);
  // The length without tracks is subtracted below, which leaves the cost of the track alone.
  uint64_t none = a.getSendLen(false, {}, false);
  giveParts(a, audioTrack(a));
  // The 49 is rate 15, size 15 and channels 19. After it come pairs of an empty table and its one
  // record: fragments 16 + 13, keys 11 + 25, keysizes 15 + 4, parts 12 + 9.
  EXPECT_EQ(a.getSendLen(false, {}, false) - none, 124 + 2 + 3 + 5 + id.size() + 49 + 16 + 13 + 11 + 25 + 15 + 4 + 12 + 9);
  // Without dynamic data the tables are left out altogether, their names included, so the last
  // eight terms go.
  EXPECT_EQ(a.getSendLen(true, {}, false) - none, 124 + 2 + 3 + 5 + id.size() + 49);
  // Input-local variables are written but not counted.
  a.inputLocalVars["x"] = 1;
  std::string h = sentHeader(a);
  // getSendLen is 28 bytes short here, but the length stated inside the header does include the
  // variables. Code that sizes a buffer by getSendLen must allow for this.
  EXPECT_EQ(h.size(), a.getSendLen(false, {}, false) + 21 + 7);
  EXPECT_EQ(statedLength(h), h.size() - 8);
}

// A memory-mode vod stream with one AAC track fed two packets: 376 bytes,
// stated 368, equal to what the script builds from the format's tables.
TEST_F(HeaderTest, OneTrackHeaderMatchesTheScript){
  QVSC::Meta m("", true, true);
  size_t idx = audioTrack(m);
  m.setVod(true);
  m.update(0, 0, idx, 100, 0, false, 0);
  m.update(500, 0, idx, 120, 0, false, 0);
  std::string h = sentHeader(m);
  // The sum is 42 for the empty stream, 14 for vod, 206 for the track with its name and audio
  // members, and 114 for the tables: 54 while empty, 13 for the fragment, 29 for the key and 18
  // for two parts.
  ASSERT_EQ(h.size(), 376u);
  EXPECT_EQ(statedLength(h), 368u);
  EXPECT_EQ(m.getSendLen(false, {}, false), 376u);
  // The packets give part durations 500 and 500 (the newest carries the gap
  // before it), one key of two parts lasting 500 ms whose size counts 35
  // bytes of packet per part, and one fragment of 220 payload bytes.
  JSON::Value track{{"name", "audio_AAC_2ch_48000hz_0"},
                    {"trackid", 1},
                    {"firstms", 0},
                    {"lastms", 500},
                    {"bps", 0},
                    {"maxbps", 0},
                    {"init", "1190"},
                    {"codec", "AAC"},
                    {"type", "audio"},
                    {"rate", 48000},
                    {"size", 16},
                    {"channels", 2},
                    {"fragments", JSON::Value{JSON::Value{500, 1, 0, 220}}},
                    {"keys", JSON::Value{JSON::Value{0, 500, 0, 2, 0, 290}}},
                    {"parts", JSON::Value{JSON::Value{100, 500, 0}, JSON::Value{120, 500, 0}}}};
  JSON::Value want{{"vod", 1}, {"tracks", JSON::Value{track}}};
  EXPECT_EQ(h, TestSupport::scriptHeader(want));
}

// Random streams, with tables whose records start past 0: the length is
// what is written, and every record comes back as it was.
TEST_F(HeaderTest, RandomStreamsRoundTrip){
  // The seed is fixed, so a failing round fails again in the next run and its number in the trace
  // is enough to find it.
  std::mt19937_64 rnd(26);
  // The bound is included, so upTo(1) is a coin toss and upTo(3) gives 0 to 3.
  auto upTo = [&](uint64_t n){return rnd() % (n + 1);};
  for (int round = 0; round < 40; ++round){
    SCOPED_TRACE(round);
    QVSC::Meta m("", true, true);
    m.setVod(upTo(1));
    m.setLive(upTo(1));
    if (upTo(1)){m.setUUID(std::string(upTo(20), 'u'));}
    size_t tracks = upTo(3);
    for (size_t t = 0; t < tracks; ++t){
      size_t idx = upTo(1) ? audioTrack(m) : videoTrack(m);
      if (upTo(1)){m.setLang(idx, "fra");}
      m.setMissedFragments(idx, (uint32_t)upTo(2));
      // A track gets 1 to 6 keys. Their numbers often start past 0, as on a stream that has run
      // for a while.
      uint64_t keys = 1 + upTo(5), number = upTo(3) ? upTo(1000) : 0, parts = 0;
      std::vector<TestSupport::KeyRec> krecs;
      // Key numbers must run on without a gap and the part counts must add up to the parts
      // appended below, or the reader drops the tables. Durations stay within 24 bits, the width
      // they have in a key record.
      for (uint64_t k = 0; k < keys; ++k){
        uint64_t p = 1 + upTo(4);
        krecs.push_back({upTo(1) ? rnd() : 0, upTo(0xFFFFFF), number + k, p, rnd(), (uint32_t)rnd()});
        parts += p;
      }
      std::vector<TestSupport::FragmentRec> frecs;
      // Each fragment takes two keys, and an odd last key gets a fragment of its own: five keys
      // give fragments of 2, 2 and 1. The first key is given by its number, not by its place in
      // the table.
      for (uint64_t k = 0; k < keys; k += 2){frecs.push_back({(uint32_t)rnd(), keys - k > 1 ? 2u : 1u, number + k, (uint32_t)rnd()});}
      std::vector<TestSupport::PartRec> precs;
      for (uint64_t p = 0; p < parts; ++p){precs.push_back({upTo(0xFFFFFF), upTo(0xFFFFFF), (int64_t)upTo(0x7FFF)});}
      appendFragments(m, idx, frecs);
      appendKeys(m, idx, krecs);
      appendParts(m, idx, precs);
      // More than two keys means at least two fragments, so one is left after the oldest is
      // dropped.
      if (keys > 2 && upTo(1)){
        // The oldest fragment with its two keys and their parts removed.
        QVSC::Track &trk = m.loadedTracks.at(idx);
        // All three tables must lose matching records. If the parts of the two dropped keys
        // stayed, the sum of the keys' parts would no longer equal the parts present.
        trk.parts.dropRecords((uint32_t)(krecs[0].parts + krecs[1].parts));
        trk.keys.dropRecords(2);
        trk.fragments.dropRecords(1);
      }
    }
    std::string h = sentHeader(m);
    // A wrong length ends the test at once, as parsing the header after that would tell nothing
    // more.
    ASSERT_EQ(h.size(), m.getSendLen(false, {}, false));
    ASSERT_EQ(statedLength(h), h.size() - 8);
    QVSC::Meta back("", QVSC::Packet(h.data(), h.size(), true).getScan());
    ASSERT_EQ(back.loadedTracks.size(), tracks);
    EXPECT_EQ(back.getVod(), m.getVod());
    EXPECT_EQ(back.getLive(), m.getLive());
    EXPECT_EQ(back.getUUID(), m.getUUID());
    // Every track here was given parts, so none is left out and the indexes are the same on both
    // sides.
    for (size_t idx = 0; idx < tracks; ++idx){
      EXPECT_EQ(back.getTrackIdentifier(idx, true), m.getTrackIdentifier(idx, true));
      EXPECT_EQ(back.getInit(idx), m.getInit(idx));
      using T = QVSC::Track;
      struct Column{
        Util::RelAccX T::*table;
        const char *name;
      } columns[] = {{&T::fragments, "duration"}, {&T::fragments, "keys"}, {&T::fragments, "firstkey"},
                     {&T::fragments, "size"},     {&T::keys, "bpos"},       {&T::keys, "duration"},
                     {&T::keys, "number"},        {&T::keys, "parts"},      {&T::keys, "time"},
                     {&T::keys, "size"},          {&T::keys, "firstpart"},  {&T::parts, "size"},
                     {&T::parts, "duration"},     {&T::parts, "offset"}};
      for (const Column &c : columns){
        SCOPED_TRACE(c.name);
        const Util::RelAccX &from = m.loadedTracks.at(idx).*c.table;
        uint64_t n = from.getPresent(), start = from.getDeleted();
        ASSERT_EQ((back.loadedTracks.at(idx).*c.table).getPresent(), n);
        // The reader numbers records and first parts from 0.
        uint64_t base = std::string(c.name) == "firstpart" ? field(m, idx, c.table, c.name, start) : 0;
        for (uint64_t r = 0; r < n; ++r){
          // The loaded table starts at record 0, while the sender's starts after its dropped
          // records.
          EXPECT_EQ(field(back, idx, c.table, c.name, r), field(m, idx, c.table, c.name, start + r) - base);
        }
      }
    }
  }
}

TEST_F(HeaderTest, SkippedDynamicDataGivesDefaultCapacitiesWithoutRecords){
  QVSC::Meta m("", true, true);
  // The capacity of 5000 parts differs from the default on purpose: the header does not carry it,
  // so the loaded track has 1800.
  size_t idx = audioTrack(m, 5000);
  giveParts(m, idx, 3);
  m.setMissedFragments(idx, 2);
  std::string h = sentHeader(m, true);
  // The track has three parts and two missed fragments, so a full header would hold all four
  // members.
  for (const char *member : {"fragments", "keysizes", "parts", "missed_frags"}){
    EXPECT_EQ(h.find(member), std::string::npos) << member;
  }
  QVSC::Meta back("", QVSC::Packet(h.data(), h.size(), true).getScan());
  ASSERT_EQ(back.loadedTracks.size(), 1u);
  QVSC::Track &t = back.loadedTracks.at(0);
  EXPECT_EQ(t.fragments.getRCount(), 60u);
  EXPECT_EQ(t.keys.getRCount(), 60u);
  EXPECT_EQ(t.parts.getRCount(), 1800u);
  // The counts are unsigned, so their sum is 0 just when each of them is 0.
  EXPECT_EQ(t.parts.getPresent() + t.keys.getPresent() + t.fragments.getPresent(), 0u);
  EXPECT_EQ(back.getRate(0), 48000u);
}

TEST_F(HeaderTest, RenumberingWritesIndexAndSourcePlusOne){
  QVSC::Meta m("", true, true);
  // Track 3 alone gets parts, so it is the one track in the header and sits at position 0 there.
  // Its source 1 is written as 2.
  for (int i = 0; i < 4; ++i){audioTrack(m);}
  m.setSourceTrack(3, 1);
  giveParts(m, 3);
  std::string h = sentHeader(m, false, {}, true);
  QVSC::Scan track = QVSC::Packet(h.data(), h.size(), true).getScan().getMember("tracks").getIndice(0);
  EXPECT_EQ(track.getMember("trackid").asInt(), 4);
  EXPECT_EQ(track.getMember("source").asInt(), 2);
  QVSC::Meta back("", QVSC::Packet(h.data(), h.size(), true).getScan());
  // The reader takes the one off again. The result is the sender's index: track 1 is not in this
  // header, which holds a single track.
  EXPECT_EQ(back.getSourceTrack(0), 1u);
  EXPECT_EQ(back.getID(0), 4u);
  // Not renumbered: the stored id, no source member.
  h = sentHeader(m);
  track = QVSC::Packet(h.data(), h.size(), true).getScan().getMember("tracks").getIndice(0);
  EXPECT_EQ(track.getMember("trackid").asInt(), 4);
  EXPECT_FALSE(track.hasMember("source"));
}

TEST_F(HeaderTest, FirstKeyTravelsPlusOneAndKeyCountsKeepEightBits){
  QVSC::Meta m("", true, true);
  size_t idx = audioTrack(m, 2000, 400);
  std::vector<TestSupport::KeyRec> keys;
  // Keys of 10 ms, one part and 3 bytes of payload make up the fragment's totals: 300 * 10 = 3000
  // ms and 300 * 3 = 900 bytes.
  for (uint64_t k = 0; k < 300; ++k){keys.push_back({0, 10, 57 + k, 1, k * 10, 9});}
  appendFragments(m, idx, {{3000, 300, 57, 900}});
  appendKeys(m, idx, keys);
  appendParts(m, idx, std::vector<TestSupport::PartRec>(300, TestSupport::PartRec{3, 10, 0}));
  std::string h = sentHeader(m);
  char *frag;
  size_t len;
  QVSC::Packet(h.data(), h.size(), true).getScan().getMember("tracks").getIndice(0).getMember("fragments").getString(frag, len);
  ASSERT_EQ(len, 13u);
  // The count has one byte, at offset 4 after the duration, so 300 is cut to 300 - 256 = 44.
  EXPECT_EQ((uint8_t)frag[4], 44u);
  // The next four bytes hold the first key, 57, plus one. A stored 0 therefore stands for no key
  // number.
  EXPECT_EQ(Bit::btohl(frag + 5), 58u);
  QVSC::Meta back("", QVSC::Packet(h.data(), h.size(), true).getScan());
  EXPECT_EQ(back.loadedTracks.at(0).fragments.getInt("firstkey", 0), 57u);
  EXPECT_EQ(back.loadedTracks.at(0).fragments.getInt("keys", 0), 44u);
  // The number of keys comes from the size of the key table, so the cut count in the fragment
  // costs no keys.
  EXPECT_EQ(back.loadedTracks.at(0).keys.getPresent(), 300u);
}

TEST_F(HeaderTest, WithoutUnixZeroTheBootOffsetComesFromTheNewestTrack){
  QVSC::Meta m("", true, true);
  size_t a = audioTrack(m), b = audioTrack(m);
  giveParts(m, a);
  giveParts(m, b);
  std::string h = sentHeader(m);
  ASSERT_EQ(h.find("unixzero"), std::string::npos);
  // A header that carries "nowms" (the writer never does) sets the base.
  QVSC::Meta withNow("", true, true);
  withNow.loadFromScan("", QVSC::Packet(h.data(), h.size(), true).getScan());
  withNow.storeNowms(0, 7000);
  withNow.storeNowms(1, 9000);
  std::string again = sentHeader(withNow);
  JSON::Value j = QVSC::Packet(again.data(), again.size(), true).getScan().asJSON();
  // The member is added to the parsed header and the whole is packed again, which keeps the rest
  // of the header as the writer made it.
  j["tracks"]["audio_AAC_2ch_48000hz_1"]["nowms"] = 9000;
  std::string packed = TestSupport::packedHeader(j);
  LogCapture log(DLVL_MEDIUM);
  uint64_t before = Util::monotonicMs();
  QVSC::Meta back("", QVSC::Packet(packed.data(), packed.size(), true).getScan());
  uint64_t after = Util::monotonicMs();
  std::string text = log.finish();
  EXPECT_NE(text.find("No member 'unixzero' found in QVSC::Scan. Calculating locally."), std::string::npos) << text;
  // The offset is the monotonic clock at load time minus the track's nowms. The exact moment is
  // unknown, so readings before and after bound it: a load at 50000 would give 41000.
  EXPECT_GE(back.getBootMsOffset(), (int64_t)before - 9000);
  EXPECT_LE(back.getBootMsOffset(), (int64_t)after - 9000);
}

TEST_F(HeaderTest, UnixZeroSetsBothOffsets){
  QVSC::Meta m("", true, true);
  giveParts(m, audioTrack(m));
  m.setUTCOffset(1700000000000ll, 2);
  std::string h = sentHeader(m);
  uint64_t before = Util::monotonicMs(), unixBefore = Util::currentUnixMs();
  QVSC::Meta back("", QVSC::Packet(h.data(), h.size(), true).getScan());
  EXPECT_EQ(back.getUTCOffset(), 1700000000000ll);
  // The source was set to 2 but is not part of the header, so the loaded stream has 0.
  EXPECT_EQ(back.getUTCSource(), 0u);
  // The stream's zero is placed on the monotonic clock by its distance from the present: with the
  // clock at 5000 and a zero 1000 ms ago, the offset is 4000. The 50 ms below allow for the time
  // between these readings and the load.
  int64_t want = (int64_t)before + (1700000000000ll - (int64_t)unixBefore);
  EXPECT_NEAR((double)back.getBootMsOffset(), (double)want, 50);
}

TEST_F(HeaderTest, OnlySelectedTracksWithPartsAreWritten){
  QVSC::Meta m("", true, true);
  size_t a = audioTrack(m), b = audioTrack(m), c = audioTrack(m);
  giveParts(m, a);
  giveParts(m, c);
  (void)b;
  // Sends the header for one selection and returns the track names found in it. The length is
  // asked for with the same selection, as both must skip the same tracks.
  auto names = [&](const std::set<size_t> &sel){
    std::string h = sentHeader(m, false, sel, false);
    EXPECT_EQ(h.size(), m.getSendLen(false, sel, false));
    std::vector<std::string> out;
    QVSC::Packet(h.data(), h.size(), true).getScan().getMember("tracks").forEachMember(
        [&](const QVSC::Scan &, const std::string &name){out.push_back(name);});
    return out;
  };
  // An empty selection means all tracks, yet track 1 is left out because it has no parts. The
  // other two keep their own indexes in their names.
  EXPECT_EQ(names({}), (std::vector<std::string>{"audio_AAC_2ch_48000hz_0", "audio_AAC_2ch_48000hz_2"}));
  // Selecting a track does not force it in: without parts it is still skipped, which leaves a
  // header without tracks.
  EXPECT_EQ(names({1}), std::vector<std::string>{});
  EXPECT_EQ(names({1, 2}), std::vector<std::string>{"audio_AAC_2ch_48000hz_2"});
}

// The reader takes counts from the bytes present and checks the tables.
TEST_F(HeaderTest, HostileTablesLoseTheirRecordsNotTheTrack){
  QVSC::Meta m("", true, true);
  size_t idx = audioTrack(m);
  // A consistent base for the cases: two keys of 40 ms and one part each, covered by one fragment
  // of 80 ms. A key size of 135 is the part's 100 bytes plus 35.
  appendFragments(m, idx, {{80, 2, 0, 200}});
  appendKeys(m, idx, {{0, 40, 0, 1, 0, 135}, {0, 40, 1, 1, 40, 135}});
  appendParts(m, idx, {{100, 40, 0}, {100, 40, 0}});
  std::string good = sentHeader(m);
  JSON::Value j = QVSC::Packet(good.data(), good.size(), true).getScan().asJSON();
  JSON::Value &t = j["tracks"]["audio_AAC_2ch_48000hz_0"];
  // The edits rely on the record layouts. A part has 9 bytes, so the cut leaves one part for two
  // keys. A key has 25, and offset 14 in the second is the last byte of its number. In a fragment,
  // byte 4 is the key count, set to 3 over two keys, and byte 8 ends the first key; there 0 minus
  // one becomes all ones.
  struct Case{
    const char *what;
    std::function<void(JSON::Value &)> spoil;
    const char *warning; ///< "" when the tables stay
    uint64_t keySize1;
  } cases[] = {
      {"sound", [](JSON::Value &){}, "", 135},
      {"parts do not add up", [](JSON::Value &v){v["parts"] = v["parts"].asString().substr(0, 9);},
       "the keys' parts do not add up", 0},
      {"key numbers jump", [](JSON::Value &v){std::string k = v["keys"].asString(); k[25 + 14] = 5; v["keys"] = k;},
       "key numbers do not run on", 0},
      {"fragment past the keys", [](JSON::Value &v){std::string f = v["fragments"].asString(); f[4] = 3; v["fragments"] = f;},
       "outside the keys present", 0},
      {"fragment key of all ones", [](JSON::Value &v){std::string f = v["fragments"].asString(); f[8] = 0; v["fragments"] = f;},
       "outside the keys present", 0},
      {"short key sizes", [](JSON::Value &v){v["keysizes"] = v["keysizes"].asString().substr(0, 6);}, "", 0},
  };
  for (const Case &c : cases){
    SCOPED_TRACE(c.what);
    // Each case spoils its own copy, so the sound track and the other cases stay as they are.
    JSON::Value v = t;
    c.spoil(v);
    JSON::Value whole = j;
    whole["tracks"]["audio_AAC_2ch_48000hz_0"] = v;
    std::string packed = TestSupport::packedHeader(whole);
    LogCapture log(DLVL_WARN);
    QVSC::Meta back("", QVSC::Packet(packed.data(), packed.size(), true).getScan());
    std::string text = log.finish();
    ASSERT_EQ(back.loadedTracks.size(), 1u);
    // The track's plain members must survive whatever happened to its tables.
    EXPECT_EQ(back.getRate(0), 48000u);
    EXPECT_EQ(back.getCodec(0), "AAC");
    QVSC::Track &bt = back.loadedTracks.at(0);
    if (*c.warning){
      EXPECT_NE(text.find(c.warning), std::string::npos) << text;
      // One bad table empties all three, since keys, parts and fragments refer to one another.
      EXPECT_EQ(bt.keys.getPresent() + bt.parts.getPresent() + bt.fragments.getPresent(), 0u);
    }else{
      EXPECT_EQ(text, "");
      EXPECT_EQ(bt.keys.getPresent(), 2u);
      // Sizes take 4 bytes each, so 6 bytes hold the first and half of the second. The second key
      // then reads 0, without a warning and without loss of its record.
      EXPECT_EQ(bt.keys.getInt("size", 1), c.keySize1);
    }
  }
}

TEST_F(HeaderTest, MoreThan1024TracksAreRefused){
  // Builds a header of n small tracks named t0, t1 and so on. Different names are needed, as equal
  // ones would fall together in the JSON object.
  auto header = [](size_t n){
    JSON::Value j{{"version", 4}};
    for (size_t i = 0; i < n; ++i){j["tracks"]["t" + std::to_string(i)] = JSON::Value{{"codec", "AAC"}};}
    return TestSupport::packedHeader(j);
  };
  std::string big = header(1025);
  LogCapture log(DLVL_FAIL);
  QVSC::Meta m("", QVSC::Packet(big.data(), big.size(), true).getScan());
  std::string text = log.finish();
  EXPECT_NE(text.find("more than 1024 tracks"), std::string::npos) << text;
  // A refused header leaves the object empty, with none of the tracks before the limit kept.
  EXPECT_TRUE(m.loadedTracks.empty());
  EXPECT_FALSE(m.isMemory);
  EXPECT_FALSE(m.stream.isReady());
  std::string fits = header(3);
  // The same object is used again, which shows that a refusal does not spoil it for a later load.
  m.loadFromScan("", QVSC::Packet(fits.data(), fits.size(), true).getScan());
  EXPECT_EQ(m.loadedTracks.size(), 3u);
}

TEST_F(HeaderTest, RawVideoTracksDropTheirTables){
  QVSC::Meta m("", true, true);
  size_t idx = videoTrack(m);
  m.setCodec(idx, "UYVY");
  // The track was added with a raw frame size of 0, so the reader has to recognise it by what the
  // header says of codec, width and height.
  m.setWidth(idx, 64);
  m.setHeight(idx, 48);
  giveParts(m, idx);
  size_t nv12 = videoTrack(m);
  m.setCodec(nv12, "NV12");
  giveParts(m, nv12, 2);
  std::string h = sentHeader(m);
  QVSC::Meta back("", QVSC::Packet(h.data(), h.size(), true).getScan());
  ASSERT_EQ(back.loadedTracks.size(), 2u);
  EXPECT_TRUE(back.hasEmbeddedFrames(0));
  EXPECT_EQ(back.getWidth(0), 64u);
  // No raw frame size: a normal track with its tables.
  EXPECT_FALSE(back.hasEmbeddedFrames(1));
  EXPECT_EQ(back.loadedTracks.at(1).parts.getPresent(), 2u);
}

TEST_F(HeaderTest, HeaderFilesAreCheckedForTheirLength){
  VornTest::TempFolder dir;
  QVSC::Meta m("", true, true);
  giveParts(m, audioTrack(m), 4);
  std::string path = dir.at("stream.qvsc");
  m.toFile(path);
  QVSC::Meta back("", path);
  ASSERT_EQ(back.loadedTracks.size(), 1u);
  EXPECT_EQ(back.loadedTracks.at(0).parts.getPresent(), 4u);
  {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    // Four bytes are too few for the 8 that come before the content, so the file holds no length
    // to check.
    fwrite("QVSC", 1, 4, f);
    fclose(f);
  }
  LogCapture log(DLVL_ERROR);
  // At this point back still holds the track from the sound file, so the empty list below shows
  // that a failed load also clears what was there before.
  back.loadFromFile("", path);
  std::string text = log.finish();
  EXPECT_NE(text.find("4 bytes is no stream header file"), std::string::npos) << text;
  EXPECT_TRUE(back.loadedTracks.empty());
  back.loadFromFile("", dir.at("missing"));
  EXPECT_TRUE(back.loadedTracks.empty());
  EXPECT_FALSE(back.isMemory);
}

// A writes its stream to a file; B loads it as master of a new stream; C
// attaches to that stream as a client and sees B's tracks.
TEST_F(HeaderTest, HeaderFileCarriesAStreamAcrossProcesses){
  VornTest::TempFolder dir;
  std::string path = dir.at("a.qvsc"), name = newStream();
  ASSERT_EQ(inChild([&]{
              // The file is written by a child that has ended before the next step, so all that
              // reaches the others went through the file.
              QVSC::Meta a("", true, true);
              giveParts(a, audioTrack(a), 3);
              giveParts(a, videoTrack(a), 2);
              a.setVod(true);
              a.toFile(path);
              return 0;
            }),
            0);
  // B reports on ready once it has loaded, and waits on done until the client has finished. Both
  // pipes must exist before B starts, so that it inherits them.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t b = startChild([&]{
    QVSC::Meta m(name, path);
    char c = m.loadedTracks.size() == 2 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1){return 2;}
    // This read keeps B and its stream in place while C attaches. Without it B could end first and
    // C might find no stream. The exit codes differ, so a failure names its step.
    return read(done[0], &c, 1) == 1 ? 0 : 3;
  });
  char c = 0;
  // Waits until B has loaded the file; C must not start before that.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_EQ(inChild([&]{
              QVSC::Meta client(name, false, false);
              std::set<size_t> valid = client.getValidTracks(false);
              // The codes 1 to 4 tell which check failed, as the parent sees just the exit status
              // of the child.
              if (valid != std::set<size_t>{0, 1}){return 1;}
              if (client.getCodec(1) != "VP9" || client.getWidth(1) != 640){return 2;}
              if (client.loadedTracks.at(0).parts.getPresent() != 3){return 3;}
              return client.getVod() ? 0 : 4;
            }),
            0);
  // Lets B leave its read and end, so that waitChild below can return.
  EXPECT_EQ(write(done[1], "x", 1), 1);
  EXPECT_EQ(waitChild(b), 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}){close(fd);}
}

// Many small fields, one SendNow per 64 KiB, the bytes unchanged.
TEST_F(HeaderTest, WriterGathersIntoWholeBuffers){
  int fd = memfd_create("gather", 0);
  ASSERT_GE(fd, 0);
  std::string want;
  uint64_t sends;
  {
    // The connection gets a duplicate to close, so fd stays open for reading the result back.
    Socket::Connection out(dup(fd));
    QVSC::HeaderWriter w(out);
    for (uint64_t i = 0; i < 40000; ++i){
      // A round writes 3 copied bytes and 4 filled in place through reserve. Seven does not divide
      // 65536, so fields also meet the end of a buffer: the first 65536 bytes end two bytes into a
      // 3-byte field.
      w.put(QVSC::c24(i), 3);
      want.append(QVSC::c24(i), 3);
      Bit::htobl(w.reserve(4), (uint32_t)i);
      want.append(QVSC::c32(i), 4);
    }
    // The last buffer is not full and goes out here, so the count of sends is taken after it.
    w.flush();
    sends = w.sends();
    out.close();
  }
  // Rounded up: 40000 * 7 = 280000 bytes fill four buffers and part of a fifth, so five sends.
  EXPECT_EQ(sends, (want.size() + 65535) / 65536);
  std::string got(want.size(), '\0');
  // The duplicate shares its file position with fd, and that now stands at the end. pread takes
  // its own offset and so reads from the start.
  EXPECT_EQ(pread(fd, &got[0], got.size(), 0), (ssize_t)got.size());
  close(fd);
  EXPECT_EQ(got, want);
  // The conversions put the highest byte first, whatever the order of the machine.
  EXPECT_EQ(std::string(QVSC::c16(0x1234), 2), "\x12\x34");
  EXPECT_EQ(std::string(QVSC::c64(0x0102030405060708ull), 8), "\x01\x02\x03\x04\x05\x06\x07\x08");
}
