// The per-packet index update and the removal of the oldest key: the edge
// cases as one table, a property run against a plain model of the index,
// the removal's refusals and page bookkeeping, growth, frames mode, and a
// reader in another process following a growing track.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include "test/support/index_invariants.h"
#include "test/support/log_capture.h"
#include "test/support/media_harness.h"
#include "test/support/packet_lists.h"
#include <functional>
#include <random>
#include <signal.h>
#include <sys/resource.h>

using TestSupport::IndexModel;
using TestSupport::LogCapture;

namespace{
  // The order t, size, key, offset, bpos, send lets most rows stop early: {40, 1} is a payload of
  // 1 at 40 ms without a key flag. It is not the argument order of Meta::update, so hand packets
  // over through feed().
  struct Pkt{
    uint64_t t;
    uint64_t size;
    bool key = false;
    int64_t offset = 0;
    uint64_t bpos = 0;
    // The whole packet size to add to the key. With 0 the update estimates it from the payload and
    // flags; the 7 in "packet sizes estimated" is taken as given, although that payload is 30.
    uint64_t send = 0;
  };

  // The default capacities hold the small cases without growth. Tests that want growth pass tiny
  // ones instead.
  size_t newTrack(QVSC::Meta &m, const char *type, size_t frags = 60, size_t keys = 60, size_t parts = 1800,
                  size_t pages = 10){
    size_t idx = m.addTrack(frags, keys, parts, pages);
    m.setType(idx, type);
    m.setCodec(idx, !strcmp(type, "video") ? "H264" : "AAC");
    return idx;
  }

  // Reorders the Pkt fields for Meta::update, which takes the offset and track before the size.
  // Packets go in list order, so an older time in a list reaches the index as an out-of-order
  // packet.
  void feed(QVSC::Meta &m, size_t idx, const std::vector<Pkt> &packets){
    for (const Pkt &p : packets){m.update(p.t, p.offset, (uint32_t)idx, p.size, p.bpos, p.key, p.send);}
  }

  uint64_t field(const Util::RelAccX &table, const char *name, uint64_t n){return table.getInt(name, n);}

  // Record n of the parts, keys or fragments table as "a/b/c" of the given fields.
  std::string record(const Util::RelAccX &table, std::initializer_list<const char *> names, uint64_t n){
    std::string out;
    for (const char *name : names){
      if (out.size()){out += "/";}
      uint64_t v = table.getInt(name, n);
      // getInt hands back an unsigned value, so an offset has to pass through int16_t to regain
      // its sign. Without the cast, the -40 in PacketForms would not print as "-40".
      out += !strcmp(name, "offset") ? std::to_string((int16_t)v) : std::to_string(v);
    }
    return out;
  }

  std::string part(const QVSC::Meta &m, size_t idx, uint64_t n){
    return record(m.parts(idx), {"size", "duration", "offset"}, n);
  }
  // Expected strings read number/time/firstpart/parts/duration/size. The size here counts whole
  // packets, while the size of a part or fragment counts payload only.
  std::string key(const QVSC::Meta &m, size_t idx, uint64_t n){
    return record(m.keys(idx), {"number", "time", "firstpart", "parts", "duration", "size"}, n);
  }
  std::string fragment(const QVSC::Meta &m, size_t idx, uint64_t n){
    return record(m.fragments(idx), {"firstkey", "keys", "duration", "size"}, n);
  }

  class UpdateTest : public VornTest::MediaTest{
  protected:
    UpdateTest() : VornTest::MediaTest("/dev/shm"){}
  };
}// namespace

// Out of order: the first such packet in the process logs at ERROR, every
// later one (on any track) at HIGH. The flag is process-wide, so the child
// starts with it cleared as long as no test before it in this process
// sent packets out of order: it comes first.
TEST_F(UpdateTest, WrongOrderLogsOnceAtError){
  EXPECT_EQ(inChild([]{
    QVSC::Meta m("", true, false);
    size_t a = newTrack(m, "video"), b = newTrack(m, "audio");
    feed(m, a, {{100, 1, true}});
    feed(m, b, {{100, 1, true}});
    // Capture starts after both tracks hold a packet at 100 ms, so it sees just the two refused
    // ones.
    LogCapture log(DLVL_HIGH);
    feed(m, a, {{99, 1}});
    feed(m, b, {{50, 1}});
    std::string text = log.finish();
    bool first = text.find("ERROR|") != std::string::npos &&
                 text.find("Received packets for track 0 in wrong order (99 < 100) - ignoring! Further messages on "
                           "HIGH level.") != std::string::npos;
    // The newline right after "ignoring!" matters: the first message goes on with "Further
    // messages on HIGH level", so this text matches only the short form.
    bool second = text.find("HIGH|") != std::string::npos &&
                  text.find("Received packets for track 1 in wrong order (50 < 100) - ignoring!\n") != std::string::npos;
    return first && second ? 0 : 1;
  }),
            0);
}

// Each row gets a fresh index, so rows don't depend on their order. The row's own check runs
// first, then the general index rules, which catch damage in fields the row doesn't look at.
TEST_F(UpdateTest, EdgeCases){
  struct Case{
    const char *name;
    const char *type;
    bool live;
    std::vector<Pkt> packets;
    std::function<void(const QVSC::Meta &, size_t)> check;
  } cases[] = {
      {"two audio packets", "audio", false, {{0, 100}, {500, 120}},
       [](const QVSC::Meta &m, size_t i){
         // A part's duration is known only when the next packet arrives: 500 - 0 = 500. The newest
         // part has no successor and repeats the duration before it, hence 500 for part 1 too.
         EXPECT_EQ(part(m, i, 0), "100/500/0");
         EXPECT_EQ(part(m, i, 1), "120/500/0");
         EXPECT_EQ(m.keys(i).getEndPos(), 1u);
         // The key size is 100 + 120 payload plus 35 for each of the two packets, 290. The
         // fragment below counts the payload alone, 220.
         EXPECT_EQ(key(m, i, 0), "0/0/0/2/500/290");
         EXPECT_EQ(m.fragments(i).getEndPos(), 1u);
         EXPECT_EQ(fragment(m, i, 0), "0/1/500/220");
         EXPECT_EQ(m.getFirstms(i), 0u);
         EXPECT_EQ(m.getLastms(i), 500u);
         EXPECT_EQ(m.getNowms(i), 500u);
       }},
      {"first packet without key flag", "video", false, {{1234, 10}},
       [](const QVSC::Meta &m, size_t i){
         // With a single packet there is neither a successor nor an earlier duration to repeat, so
         // the duration is 0.
         EXPECT_EQ(part(m, i, 0), "10/0/0");
         EXPECT_EQ(m.getFirstms(i), 1234u);
         // The first packet opens a key even without the flag. Its size is 10 + 35 = 45: the extra
         // 19 goes with the flag, not with being first in a key.
         EXPECT_EQ(key(m, i, 0), "0/1234/0/1/0/45");
         EXPECT_EQ(fragment(m, i, 0), "0/1/0/10");
       }},
      {"same time twice", "video", false, {{100, 1, true}, {100, 2}},
       [](const QVSC::Meta &m, size_t i){
         // An equal time is accepted and gives the first part a duration of 0; only a strictly
         // older time is dropped, as the next row shows.
         EXPECT_EQ(part(m, i, 0), "1/0/0");
         EXPECT_EQ(m.parts(i).getEndPos(), 2u);
       }},
      {"one millisecond older", "video", false, {{100, 1, true}, {99, 2}},
       [](const QVSC::Meta &m, size_t i){
         EXPECT_EQ(m.parts(i).getEndPos(), 1u);
         EXPECT_EQ(m.getLastms(i), 100u);
       }},
      {"audio keys 2047 ms apart", "audio", false, {{0, 1}, {1000, 1}, {2046, 1}, {2047, 1}, {3000, 1}, {4094, 1}},
       [](const QVSC::Meta &m, size_t i){
         // Audio opens a key once 2047 ms have passed since the current key's time. 2046 stays in
         // key 0, 2047 opens key 1, 3000 is only 953 ms on, and 4094 - 2047 = 2047 opens key 2.
         ASSERT_EQ(m.keys(i).getEndPos(), 3u);
         EXPECT_EQ(field(m.keys(i), "time", 1), 2047u);
         EXPECT_EQ(field(m.keys(i), "time", 2), 4094u);
         EXPECT_EQ(field(m.keys(i), "parts", 0), 3u);
       }},
      {"video without key flags", "video", false, {{0, 1}, {1000, 1}, {2047, 1}, {5000, 1}, {9000, 1}},
       [](const QVSC::Meta &m, size_t i){
         // The 2047 ms rule does not apply to video: after the first packet only a key flag opens
         // a key. The size is 5 * (1 + 35) = 180.
         EXPECT_EQ(m.keys(i).getEndPos(), 1u);
         EXPECT_EQ(key(m, i, 0), "0/0/0/5/9000/180");
       }},
      {"fragments of 1900 ms", "video", false, {{100, 1, true}, {1999, 1, true}, {2000, 1, true}},
       [](const QVSC::Meta &m, size_t i){
         // The key at 1999 is 1899 ms after the fragment's start and joins it; the one at 2000 is
         // exactly 1900 ms after it and opens fragment 1. The first fragment therefore holds two
         // keys and lasts 2000 - 100 = 1900.
         ASSERT_EQ(m.fragments(i).getEndPos(), 2u);
         EXPECT_EQ(fragment(m, i, 0), "0/2/1900/2");
         EXPECT_EQ(fragment(m, i, 1), "2/1/0/1");
       }},
      {"packet sizes estimated", "video", false, {{0, 10, true}, {40, 20, false, 3, 9}, {80, 30, false, 0, 0, 7}},
       [](const QVSC::Meta &m, size_t i){
         // 10 + 35 + 19 (key); 20 + 35 + 17 (offset) + 15 (byte position); 7 as given.
         EXPECT_EQ(field(m.keys(i), "size", 0), 64u + 87u + 7u);
         EXPECT_EQ(part(m, i, 1), "20/40/3");
         // One packet with a byte position, the second with 9, is enough to mark the whole stream
         // as VOD.
         EXPECT_TRUE(m.getVod());
       }},
      {"no byte position, no VOD", "video", false, {{0, 10, true}},
       [](const QVSC::Meta &m, size_t){EXPECT_FALSE(m.getVod());}},
      {"live fragment has no duration yet", "video", true, {{0, 1, true}, {40, 1}, {80, 1}},
       [](const QVSC::Meta &m, size_t i){
         // While live, the open fragment keeps duration 0 although its key already shows 80. The
         // key size is 3 * (1 + 35) + 19 = 127.
         EXPECT_EQ(fragment(m, i, 0), "0/1/0/3");
         EXPECT_EQ(key(m, i, 0), "0/0/0/3/80/127");
       }},
      {"live fragment closes with the next", "video", true, {{0, 1, true}, {40, 1}, {2000, 1, true}},
       [](const QVSC::Meta &m, size_t i){
         // The closed fragment runs up to the time of the key that opens the next one, 2000 - 0.
         // Its 2 payload bytes over 2000 ms give the rate of 1 byte per second checked below.
         EXPECT_EQ(fragment(m, i, 0), "0/1/2000/2");
         EXPECT_EQ(fragment(m, i, 1), "1/1/0/1");
         EXPECT_EQ(m.getBps(i), 1u);
         EXPECT_EQ(m.getMaxBps(i), 1u);
       }},
      {"gap past 16 bits", "video", false, {{0, 1, true}, {70000, 1}, {70040, 1}},
       [](const QVSC::Meta &m, size_t i){
         // A part's duration is stored in 16 bits and wraps: 70000 - 65536 = 4464. The key's
         // duration is wider and keeps the full 70040, so long gaps must be read from there and
         // not summed from parts.
         EXPECT_EQ(part(m, i, 0), "1/4464/0");
         EXPECT_EQ(field(m.keys(i), "duration", 0), 70040u);
       }},
  };
  for (const Case &c : cases){
    SCOPED_TRACE(c.name);
    QVSC::Meta m("", true, false);
    m.setLive(c.live);
    // A setting of 0 does not mean a new fragment at every key: the 1900 ms minimum seen in
    // "fragments of 1900 ms" still applies.
    m.setMinimumFragmentDuration(0);
    size_t idx = newTrack(m, c.type);
    feed(m, idx, c.packets);
    c.check(m, idx);
    EXPECT_EQ(TestSupport::brokenIndexRule(m, idx, c.live), "");
  }
}

TEST_F(UpdateTest, UnknownTrackChangesNothing){
  QVSC::Meta m("", true, false);
  size_t idx = newTrack(m, "video");
  LogCapture log(DLVL_ERROR);
  m.update(0, 0, 7, 100, 5, true);
  std::string text = log.finish();
  EXPECT_NE(text.find("Could not buffer packet for track 7: track not found"), std::string::npos) << text;
  EXPECT_EQ(m.parts(idx).getEndPos(), 0u);
  EXPECT_TRUE(m.getVod()) << "the byte position is noted before the track is looked up";
}

// Random packets and removals against the plain model: every field of every
// present record, the track's times and rates, after each step. Small
// capacities make the tables grow many times on the way.
TEST_F(UpdateTest, FollowsThePlainModel){
  // Random frame times make the rate estimator chatty.
  struct Quiet{
    // The member initialiser saves the level before the constructor body changes it. The
    // destructor restores it even when a failed ASSERT returns from the middle of the test.
    uint32_t level = Util::debugLevel;
    Quiet(){Util::debugLevel = DLVL_FAIL;}
    ~Quiet(){Util::debugLevel = level;}
  } quiet;
  for (unsigned seed = 1; seed <= 6; ++seed){
    SCOPED_TRACE(seed);
    std::mt19937 rnd(seed);
    // Odd seeds are live and multiples of 3 are audio, so the six seeds cover all four pairings:
    // seed 1 is live video, 2 is video that isn't live, 3 is live audio and 6 is audio that isn't
    // live.
    bool live = seed % 2, video = seed % 3;
    QVSC::Meta m("", true, false);
    m.setLive(live);
    m.setMinimumFragmentDuration(seed == 4 ? 0 : 700);
    size_t idx = newTrack(m, video ? "video" : "audio", 1, 1, 2, 1);
    IndexModel model;
    model.live = live;
    model.video = video;
    // Read back from the index instead of copied from the setting, so the model works with the
    // value the index reports, also for seed 4, which sets 0.
    model.minFragment = m.getMinimumFragmentDuration();
    uint64_t t = 0;
    for (int step = 0; step < 3000; ++step){
      if (rnd() % 9 == 0){
        // The results are compared too, so a removal that one side refuses and the other carries
        // out fails at this step.
        EXPECT_EQ(m.deleteFirstKey(idx), model.deleteFirstKey());
      }else{
        // About one jump in fifty passes 16 bits, to exercise the wrapped part duration. The
        // ordinary range includes 0, which repeats a time.
        uint64_t jump = rnd() % 50 == 0 ? 70000 : rnd() % 120;
        // About one packet in forty is 10 ms too old and has to be refused. The check on t keeps
        // the unsigned subtraction from wrapping into a huge time.
        uint64_t time = rnd() % 40 == 0 && t > 10 ? t - 10 : t + jump;
        // Offsets run from -100 to 99. The cast comes before the subtraction, which would
        // otherwise wrap below zero as unsigned.
        int64_t offset = rnd() % 4 ? 0 : (int64_t)(rnd() % 200) - 100;
        // step + 1 keeps a chosen byte position from being 0, the value that stands for none.
        uint64_t size = rnd() % 5000, bpos = rnd() % 3 ? 0 : step + 1;
        bool keyframe = rnd() % 17 == 0;
        m.update(time, offset, (uint32_t)idx, size, bpos, keyframe);
        // The clock moves only for packets the model accepted; a refused one leaves the last time
        // alone, so later times still build on the newest stored packet.
        if (model.packet(time, offset, size, bpos, keyframe)){t = time;}
      }
      ASSERT_EQ(TestSupport::brokenIndexRule(m, idx, live), "") << "step " << step;
      const Util::RelAccX &parts = m.parts(idx), &keys = m.keys(idx), &frags = m.fragments(idx);
      ASSERT_EQ(parts.getDeleted(), model.partsDeleted);
      ASSERT_EQ(parts.getEndPos(), model.parts.size());
      ASSERT_EQ(keys.getDeleted(), model.keysDeleted);
      ASSERT_EQ(keys.getEndPos(), model.keys.size());
      ASSERT_EQ(frags.getDeleted(), model.fragmentsDeleted);
      ASSERT_EQ(frags.getEndPos(), model.fragments.size());
      // The model keeps removed records in its vectors, so a vector index equals the record number
      // in the table and the loop can start at the deleted count.
      for (uint64_t n = model.partsDeleted; n < model.parts.size(); ++n){
        const IndexModel::Part &p = model.parts[n];
        // The casts cut the model's values to the width of the table fields: a 70000 ms gap
        // compares as 4464.
        ASSERT_EQ(part(m, idx, n), std::to_string((uint32_t)p.size) + "/" + std::to_string((uint16_t)p.duration) +
                                      "/" + std::to_string((int16_t)p.offset));
      }
      for (uint64_t n = model.keysDeleted; n < model.keys.size(); ++n){
        const IndexModel::Key &k = model.keys[n];
        ASSERT_EQ(key(m, idx, n), std::to_string(k.number) + "/" + std::to_string(k.time) + "/" +
                                     std::to_string(k.firstpart) + "/" + std::to_string(k.parts) + "/" +
                                     std::to_string((uint32_t)k.duration) + "/" + std::to_string((uint32_t)k.size));
        ASSERT_EQ(field(keys, "bpos", n), k.bpos);
      }
      for (uint64_t n = model.fragmentsDeleted; n < model.fragments.size(); ++n){
        const IndexModel::Fragment &f = model.fragments[n];
        ASSERT_EQ(fragment(m, idx, n), std::to_string(f.firstkey) + "/" + std::to_string((uint16_t)f.keys) + "/" +
                                          std::to_string((uint32_t)f.duration) + "/" +
                                          std::to_string((uint32_t)f.size));
      }
      ASSERT_EQ(m.getFirstms(idx), model.firstms);
      ASSERT_EQ(m.getLastms(idx), model.lastms);
      ASSERT_EQ(m.getNowms(idx), model.lastms);
      ASSERT_EQ(m.getBps(idx), model.bps);
      ASSERT_EQ(m.getMaxBps(idx), model.maxbps);
      ASSERT_EQ(m.getMissedFragments(idx), model.missedFragments);
      ASSERT_EQ(m.getVod(), model.vod);
    }
  }
}

// Covers both refusals, a normal removal, a key with a wrong part count and a restart after the
// track has run empty. The steps build on one track, so their order matters.
TEST_F(UpdateTest, DeleteFirstKeyRefusalsAndCuts){
  QVSC::Meta m("", true, false);
  size_t idx = newTrack(m, "video");
  LogCapture log(DLVL_WARN);
  EXPECT_FALSE(m.deleteFirstKey(idx));
  EXPECT_FALSE(m.deleteFirstKey(9));
  std::string text = log.finish();
  EXPECT_NE(text.find("Track 0 has no key to delete"), std::string::npos) << text;
  EXPECT_NE(text.find("Track 9 is not loaded"), std::string::npos) << text;

  // Key 0 owns the parts at 1000 and 1040, key 1 the one at 2000. Removing key 0 drops two parts
  // and moves the first time to the next key.
  feed(m, idx, {{1000, 1, true}, {1040, 1}, {2000, 1, true}});
  ASSERT_TRUE(m.deleteFirstKey(idx));
  EXPECT_EQ(m.getFirstms(idx), 2000u);
  EXPECT_EQ(m.parts(idx).getDeleted(), 2u);
  // A key that counts more parts than are present loses only those.
  QVSC::Track &t = *m.loadedTrack(idx);
  // Writes straight into the table to make key 1 claim 5 parts while only part 2 is left. Trusting
  // that count would push the deleted count past the end of the parts.
  t.keys.setInt(t.keyPartsField, 5, 1);
  LogCapture cut(DLVL_WARN);
  ASSERT_TRUE(m.deleteFirstKey(idx));
  text = cut.finish();
  EXPECT_NE(text.find("Key 1 of track 0 counts 5 parts, but only 1 are present"), std::string::npos) << text;
  EXPECT_EQ(m.parts(idx).getPresent(), 0u);
  // Nothing left: firstms stays, and the next removal is refused.
  EXPECT_EQ(m.getFirstms(idx), 2000u);
  EXPECT_FALSE(m.deleteFirstKey(idx));
  // A non-key packet after that opens a key of its own.
  feed(m, idx, {{3000, 4}});
  // Numbers continue after the table has run empty: key 2 starts at part 3, not at 0. The size is
  // 4 + 35 = 39.
  EXPECT_EQ(key(m, idx, 2), "2/3000/3/1/0/39");
  EXPECT_EQ(m.getFirstms(idx), 3000u);
  EXPECT_EQ(TestSupport::brokenIndexRule(m, idx, false), "");
}

// Page records are kept by the buffer of a stream: a loaded page whose only
// key goes is removed with its record; an unloaded page only shrinks.
TEST_F(UpdateTest, DeleteFirstKeyKeepsThePageRecords){
  std::string name = newStream();
  QVSC::Meta m(name, true, false);
  size_t idx = newTrack(m, "video");
  // Four keys at 0, 2000, 4000 and 6000 ms with two parts each. The page records below have to
  // agree: key 0 with 2 parts, keys 1 to 3 with 6.
  for (uint64_t k = 0; k < 4; ++k){feed(m, idx, {{k * 2000, 10, true}, {k * 2000 + 40, 10}});}
  QVSC::Track &t = *m.loadedTrack(idx);
  struct PageRec{
    uint64_t firstkey, keycount, parts, avail;
  } recs[] = {{0, 1, 2, 1}, {1, 3, 6, 0}};
  for (const PageRec &r : recs){
    // A record is filled at the current end position first and counted by appendRecords only
    // afterwards, so a reader doesn't see it half written.
    uint64_t n = t.pages.getEndPos();
    t.pages.setInt("firstkey", r.firstkey, n);
    t.pages.setInt("keycount", r.keycount, n);
    t.pages.setInt("parts", r.parts, n);
    t.pages.setInt("avail", r.avail, n);
    t.pages.appendRecords(1);
  }
  std::string dataPage = "/VrnData" + name + "@0_0";
  IPC::sharedPage data(dataPage, 4096, true, false);
  ASSERT_TRUE(data.mapped);
  // The removal is what should delete the page. This object gives up its master role so that the
  // deletion checked below belongs to deleteFirstKey.
  data.master = false;
  std::string dataFile = tmp.suiteDir() + dataPage.substr(1);
  ASSERT_TRUE(fileExists(dataFile));

  ASSERT_TRUE(m.deleteFirstKey(idx));
  EXPECT_FALSE(fileExists(dataFile));
  EXPECT_EQ(m.pages(idx).getDeleted(), 1u);
  ASSERT_TRUE(m.deleteFirstKey(idx));
  // The page held keys 1 to 3. Without key 1 it starts at key 2, with 3 - 1 = 2 keys and 6 - 2 = 4
  // parts. Keys remain on it, so its record stays.
  EXPECT_EQ(record(m.pages(idx), {"firstkey", "keycount", "parts"}, 1), "2/2/4");
  EXPECT_EQ(m.pages(idx).getDeleted(), 1u);
}

// Growth doubles a full table; a table of capacity 0 takes its default.
TEST_F(UpdateTest, GrowthDoublesAndKeepsRecordNumbers){
  QVSC::Meta m("", true, false);
  size_t idx = newTrack(m, "audio", 1, 1, 2, 1);
  QVSC::Track &t = *m.loadedTrack(idx);
  t.parts.setRCount(0);
  LogCapture log(DLVL_MEDIUM);
  // The packets are 3000 ms apart, more than both the 2047 ms for an audio key and the 1900 ms for
  // a fragment, so each one adds a part, a key and a fragment.
  feed(m, idx, {{0, 1}, {3000, 2}, {6000, 3}});
  std::string text = log.finish();
  EXPECT_NE(text.find("not enough parts"), std::string::npos) << text;
  EXPECT_NE(text.find("not enough keys"), std::string::npos) << text;
  EXPECT_NE(text.find("not enough frags"), std::string::npos) << text;
  // The capacity of 0 set above can't be doubled and becomes 1800. Keys and fragments began at 1
  // and needed room for three records: 1, 2, 4.
  EXPECT_EQ(m.parts(idx).getRCount(), 1800u);
  EXPECT_EQ(m.keys(idx).getRCount(), 4u);
  EXPECT_EQ(m.fragments(idx).getRCount(), 4u);
  EXPECT_EQ(key(m, idx, 2), "2/6000/2/1/0/38");
  EXPECT_EQ(TestSupport::brokenIndexRule(m, idx, false), "");
}

// A growth that cannot make its page stops the packet there; the tables are
// gone, later packets are refused, and nothing crashes.
TEST_F(UpdateTest, FailedGrowthStopsTheUpdate){
  std::string name = newStream();
  EXPECT_EQ(inChild([name]{
    QVSC::Meta m(name, true, false);
    size_t idx = newTrack(m, "video", 60, 60, 4, 10);
    // Exactly fills the four parts of the track, so the next packet has to grow the table.
    feed(m, idx, {{0, 1, true}, {40, 1}, {80, 1}, {120, 1}});
    // By default SIGXFSZ ends the process. Ignored, it turns an oversized file operation into an
    // ordinary error, which the growth has to handle.
    signal(SIGXFSZ, SIG_IGN);
    // The hard limit is lowered as well, which an unprivileged process can't undo. That is one
    // reason this runs in a child.
    struct rlimit lim = {1000000, 1000000};
    if (setrlimit(RLIMIT_FSIZE, &lim)){return 2;}
    LogCapture log(DLVL_FAIL);
    // The first packet fails in the growth; the second reaches a track whose tables are already
    // gone and has to be refused without touching them.
    feed(m, idx, {{160, 1}, {200, 1}});
    std::string text = log.finish();
    // The exit code tells the failures apart: 2 for the limit, 3 for the missing message, 4 for a
    // parts table that is still ready.
    int status = text.find("Failed to re-allocate shared memory for track 0") != std::string::npos ? 0 : 3;
    if (m.parts(idx).isReady()){status = 4;}
    m.reset();
    return status;
  }),
            0);
}

TEST_F(UpdateTest, FramesKeepTheNewest){
  std::string name = newStream();
  QVSC::Meta m(name, true, false);
  size_t idx = m.addTrack(0, 0, 0, 0, true, 16);
  m.setType(idx, "video");
  // Four bytes longer than the 16 the track stores per frame, to show that the excess is cut off.
  std::string frame(20, 'x');
  for (uint64_t n = 0; n < 95; ++n){
    frame[0] = (char)n;
    m.update(idx, 1000 + n * 40, frame.data(), frame.size());
  }
  const QVSC::Track &t = *m.loadedTrack(idx);
  EXPECT_EQ(t.frames.getEndPos(), 95u);
  // 95 frames were added and 90 stay. The oldest one left is frame 5, hence the first time of 1000
  // + 5 * 40 = 1200.
  EXPECT_EQ(t.frames.getDeleted(), 5u);
  EXPECT_EQ(m.getFirstms(idx), 1200u);
  EXPECT_EQ(m.getLastms(idx), 1000u + 94 * 40);
  // Frame 94 carries its number as its first byte, and character 94 is '^'. Only 15 of the 19 'x'
  // bytes behind it fit.
  EXPECT_EQ(std::string(t.frames.getPointer(t.framesDataField, 94), 16), "^" + std::string(15, 'x'));
  // An older frame is ignored; a frame update of a track that is not loaded logs.
  m.update(idx, 500, frame.data(), frame.size());
  EXPECT_EQ(t.frames.getEndPos(), 95u);
  LogCapture log(DLVL_ERROR);
  m.update(7, 500, frame.data(), frame.size());
  EXPECT_NE(log.finish().find("Track 7 is not loaded"), std::string::npos);
}

// A reader in another process follows the writer's track past its first
// 1,800 parts: it reloads the grown page and finds every part at its number.
TEST_F(UpdateTest, ReaderFollowsGrowth){
  std::string name = newStream();
  QVSC::Meta m(name, true, false);
  size_t idx = newTrack(m, "video");
  // The track has to exist with a part before the child opens the stream, so that the child starts
  // on the small page and really has to follow the growth.
  feed(m, idx, {{0, 7, true}});
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  pid_t child = startChild([&]{
    QVSC::Meta r(name, false, false);
    char c;
    // Reports that the old page is open, then blocks until the writer is done. Without this
    // handshake the child might first open the stream after the growth and never need a reload.
    if (write(toParent[1], "r", 1) != 1 || read(toChild[0], &c, 1) != 1){return 2;}
    r.reloadIfChanged();
    const Util::RelAccX &parts = r.parts(idx);
    if (parts.getEndPos() != 4000){return 3;}
    for (uint64_t n = 0; n < 4000; ++n){
      // The same formula the writer uses; part 0 fits it too, with its size of 7. A part that
      // moved during growth would show a wrong size at its number.
      if (parts.getInt("size", n) != 7 + n % 100){return 4;}
    }
    return r.getKeys(idx).getTotalPartCount() == 4000 ? 0 : 5;
  });
  char c;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  // Starts at 1 because part 0 is already stored. A key every 50 packets of 40 ms means one every
  // 2000 ms.
  for (uint64_t n = 1; n < 4000; ++n){m.update(n * 40, 0, (uint32_t)idx, 7 + n % 100, 0, !(n % 50));}
  EXPECT_GE(m.parts(idx).getRCount(), 4000u);
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  EXPECT_EQ(waitChild(child), 0);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}){close(fd);}
}

// The packet forms take time, offset, track, payload, key flag and whole
// size from the packet; the byte position from the argument or its "bpos".
TEST_F(UpdateTest, PacketForms){
  QVSC::Meta m("", true, false);
  size_t idx = newTrack(m, "video");
  std::string payload(300, 'p');
  QVSC::Packet key, delta;
  key.fillMedia(1000, 80, (uint32_t)idx, payload.data(), payload.size(), 0, true);
  delta.fillMedia(1040, -40, (uint32_t)idx, payload.data(), 120, 4242, false);
  // This packet was filled with byte position 0, so the 77 can only come from the argument. The
  // second call passes none and relies on the packet's own 4242.
  m.update(key, 77);
  m.update(delta);
  EXPECT_EQ(part(m, idx, 0), "300/40/80");
  EXPECT_EQ(part(m, idx, 1), "120/40/-40");
  EXPECT_EQ(field(m.keys(idx), "bpos", 0), 77u);
  EXPECT_EQ(field(m.keys(idx), "size", 0), (uint64_t)key.getDataLen() + delta.getDataLen());
  // The same terms as the estimate in EdgeCases, here matched against real packet lengths. The key
  // packet adds no 15: its position 77 was an argument and is not part of the packet.
  EXPECT_EQ(field(m.keys(idx), "size", 0), 300u + 35 + 17 + 19 + 120 + 35 + 17 + 15);
  EXPECT_EQ(m.keys(idx).getEndPos(), 1u);
  EXPECT_TRUE(m.getVod());
}

// A removal right after this process reloaded the metadata (another process
// added a track) is put off; the next one goes ahead.
TEST_F(UpdateTest, DeleteFirstKeyWaitsAfterAReload){
  std::string name = newStream();
  QVSC::Meta master(name, true, false);
  size_t idx = newTrack(master, "video");
  feed(master, idx, {{0, 1, true}, {2000, 1, true}});
  // A second, non-master view of the same stream stands in for the other process.
  QVSC::Meta writer(name, false, false);
  ASSERT_TRUE(writer.loadedTrack(idx));
  // Adding a track replaces the stream's metadata, which the writer notices only on its next call,
  // the removal below.
  newTrack(master, "audio");
  LogCapture log(DLVL_MEDIUM);
  EXPECT_FALSE(writer.deleteFirstKey(idx));
  EXPECT_NE(log.finish().find("Metadata just got replaced, delaying deletion of key a bit"), std::string::npos);
  EXPECT_EQ(writer.keys(idx).getDeleted(), 0u);
  EXPECT_TRUE(writer.deleteFirstKey(idx));
  // Both objects work on the same shared table, so the writer's removal shows up in the master.
  EXPECT_EQ(master.keys(idx).getDeleted(), 1u);
}
