// Time, key, part and page lookups as one table over a small track, the
// current time of track sets, wall-clock conversion, and a live writer
// in another process removing keys while this one looks them up.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include "lib/timing.h"
#include "test/support/log_capture.h"
#include "test/support/media_harness.h"
#include "test/support/packet_lists.h"
#include <functional>

using TestSupport::evenTrack;

namespace{
  // The table uses this value in two ways: as the expected answer when nothing matches, and as a
  // track index that does not exist.
  const uint64_t NONE = 4294967295ull;

  // Keys at 1000, 2000, 3000 and 4000 ms of four 250 ms parts each; page
  // records for keys 0 (loaded), 2 (not loaded) and 3 (loaded).
  size_t indexedTrack(QVSC::Meta &m){
    // This gives 16 parts, from 1000 to 4750 ms. The lookups see them as two fragments of two keys
    // each, starting at 1000 and 3000.
    size_t idx = evenTrack(m, "video", 4, 4, 1000, 250);
    QVSC::Track &t = *m.loadedTrack(idx);
    // Each row holds first key, loaded flag and first time. Key 1 has no row because it lies on
    // the page that starts with key 0.
    uint64_t pages[][3] = {{0, 1, 1000}, {2, 0, 3000}, {3, 1, 4000}};
    for (auto &p : pages){
      // The fields are filled at the end position first; appendRecords() then makes the finished
      // record part of the table.
      uint64_t n = t.pages.getEndPos();
      t.pages.setInt("firstkey", p[0], n);
      t.pages.setInt("avail", p[1], n);
      t.pages.setInt("firsttime", p[2], n);
      t.pages.appendRecords(1);
    }
    return idx;
  }

  // Packs both results into one number so that a table row can compare them: 399 means page 3 and
  // no next page, since 99 is the untouched start value. At 3500 ms the page of key 2 is not
  // loaded, so the answer is page 0 with next page 3, packed as 3.
  uint64_t pageNumbers(const QVSC::Meta &m, uint64_t t){
    size_t page = 99, next = 99;
    m.getPageNumbersForTime(0, t, page, next);
    return page * 100 + next;
  }

  class LookupsTest : public VornTest::MediaTest{};
}// namespace

TEST_F(LookupsTest, Lookups){
  // Page rows differ in what they return: an index is the position of the record, a number is its
  // first key. Key 3 is thus found at index 2, and key 9 gives page number 3. Key 2 falls back to
  // index 0 because its own page is not loaded, while the exact lookup returns index 1 regardless.
  struct Case{
    const char *name;
    // Live changes where the last fragment ends. Its end is then judged by the last packet time,
    // so asking for 4750 already gives 2, one past the last fragment, while 3500 still gives 1.
    bool live;
    // A window from 1300 starts at the first part at or after that time, part 2 at 1500. That is
    // why key 0 reports 1500, part 2 reports 1500 and part 1 reports 0. The limited duration is
    // instead the plain distance from 1300 to 3200, which is 1900.
    uint64_t limitFrom, limitTo; // no limiter when both are 0
    // Key numbers round forward near a boundary: 1800 falls in the last part of key 0, which
    // starts at 1750, so key 1 is returned, while 1700 still gives key 0. This lookup also ignores
    // the limiter, which is why 4500 finds key 3 with a window ending at 1500.
    std::function<uint64_t(const QVSC::Meta &)> lookup;
    // Zero is an answer for real positions as well as for a missing track, so the row names carry
    // the difference. A track that exists without keys gives NONE instead.
    uint64_t want;
  } cases[] = {
      {"fragment after everything", false, 0, 0, [](const QVSC::Meta &m){return m.getFragmentIndexForTime(0, 99999);}, 2},
      {"fragment by its duration", false, 0, 0, [](const QVSC::Meta &m){return m.getFragmentIndexForTime(0, 4700);}, 1},
      {"fragment before everything", false, 0, 0, [](const QVSC::Meta &m){return m.getFragmentIndexForTime(0, 0);}, 0},
      {"live fragment by lastms", true, 0, 0, [](const QVSC::Meta &m){return m.getFragmentIndexForTime(0, 3500);}, 1},
      {"live fragment at lastms", true, 0, 0, [](const QVSC::Meta &m){return m.getFragmentIndexForTime(0, 4750);}, 2},
      {"fragment time", false, 0, 0, [](const QVSC::Meta &m){return m.getTimeForFragmentIndex(0, 1);}, 3000},
      {"key at its time", false, 0, 0, [](const QVSC::Meta &m){return m.getKeyIndexForTime(0, 2000);}, 1},
      {"key by duration", false, 0, 0, [](const QVSC::Meta &m){return m.getKeyIndexForTime(0, 2999);}, 1},
      {"key before the first", false, 0, 0, [](const QVSC::Meta &m){return m.getKeyIndexForTime(0, 5);}, 0},
      {"key after the last", false, 0, 0, [](const QVSC::Meta &m){return m.getKeyIndexForTime(0, 4750);}, 4},
      {"key time", false, 0, 0, [](const QVSC::Meta &m){return m.getTimeForKeyIndex(0, 2);}, 3000},
      {"limited key time", false, 1300, 9000, [](const QVSC::Meta &m){return m.getTimeForKeyIndex(0, 0);}, 1500},
      {"part before the first key", false, 0, 0, [](const QVSC::Meta &m){return m.getPartIndex(5, 0);}, 0},
      {"part inside a key", false, 0, 0, [](const QVSC::Meta &m){return m.getPartIndex(1300, 0);}, 2},
      {"part after the last", false, 0, 0, [](const QVSC::Meta &m){return m.getPartIndex(99999, 0);}, 16},
      {"part of no track", false, 0, 0, [](const QVSC::Meta &m){return m.getPartIndex(1300, NONE);}, 0},
      {"limited part", false, 1300, 9000, [](const QVSC::Meta &m){return m.getPartIndex(5, 0);}, 2},
      {"part time", false, 0, 0, [](const QVSC::Meta &m){return m.getPartTime(5, 0);}, 2250},
      {"part time past the parts", false, 0, 0, [](const QVSC::Meta &m){return m.getPartTime(16, 0);}, 0},
      {"first part of a limited view", false, 1300, 9000, [](const QVSC::Meta &m){return m.getPartTime(2, 0);}, 1500},
      {"part before a limited view", false, 1300, 9000, [](const QVSC::Meta &m){return m.getPartTime(1, 0);}, 0},
      {"key number", false, 0, 0, [](const QVSC::Meta &m){return m.getKeyNumForTime(0, 2500);}, 1},
      {"key number before all", false, 0, 0, [](const QVSC::Meta &m){return m.getKeyNumForTime(0, 999);}, 0},
      {"key number in the part before", false, 0, 0, [](const QVSC::Meta &m){return m.getKeyNumForTime(0, 1800);}, 1},
      {"key number before that part", false, 0, 0, [](const QVSC::Meta &m){return m.getKeyNumForTime(0, 1700);}, 0},
      {"key number, no limiter", false, 0, 1500, [](const QVSC::Meta &m){return m.getKeyNumForTime(0, 4500);}, 3},
      {"key number, no track", false, 0, 0, [](const QVSC::Meta &m){return m.getKeyNumForTime(5, 2500);}, 0},
      {"key number, no keys", false, 0, 0, [](const QVSC::Meta &m){return m.getKeyNumForTime(1, 2500);}, NONE},
      {"page for key 1", false, 0, 0, [](const QVSC::Meta &m){return m.getPageIndexForKey(0, 1);}, 0},
      {"page for key 2", false, 0, 0, [](const QVSC::Meta &m){return m.getPageIndexForKey(0, 2);}, 0},
      {"page for key 3", false, 0, 0, [](const QVSC::Meta &m){return m.getPageIndexForKey(0, 3);}, 2},
      {"page number for key 9", false, 0, 0, [](const QVSC::Meta &m){return m.getPageNumberForKey(0, 9);}, 3},
      {"exact page, not loaded", false, 0, 0, [](const QVSC::Meta &m){return m.getPageIndexForKeyExact(0, 2);}, 1},
      {"exact page, none", false, 0, 0, [](const QVSC::Meta &m){return m.getPageIndexForKeyExact(0, 1);}, NONE},
      {"next page not loaded", false, 0, 0, [](const QVSC::Meta &m){return m.nextPageAvailable(0, 0);}, 0},
      {"next page loaded", false, 0, 0, [](const QVSC::Meta &m){return m.nextPageAvailable(0, 2);}, 1},
      {"next after the last page", false, 0, 0, [](const QVSC::Meta &m){return m.nextPageAvailable(0, 3);}, 0},
      {"pages for a time", false, 0, 0, [](const QVSC::Meta &m){return pageNumbers(m, 3500);}, 3},
      {"pages after the last", false, 0, 0, [](const QVSC::Meta &m){return pageNumbers(m, 4500);}, 399},
      {"biggest fragment", false, 0, 0, [](const QVSC::Meta &m){return m.biggestFragment(0);}, 2000},
      {"biggest fragment, main track", false, 0, 0, [](const QVSC::Meta &m){return m.biggestFragment();}, 2000},
      {"nowms", false, 0, 0, [](const QVSC::Meta &m){return m.getNowms(0);}, 4750},
      {"limited nowms", false, 0, 3000, [](const QVSC::Meta &m){return m.getNowms(0);}, 3000},
      {"duration", false, 0, 0, [](const QVSC::Meta &m){return m.getDuration(0);}, 3750},
      {"limited duration", false, 1300, 3200, [](const QVSC::Meta &m){return m.getDuration(0);}, 1900},
  };
  for (const Case &c : cases){
    SCOPED_TRACE(c.name);
    // A new object per row is needed because the live flag and the limiter would otherwise carry
    // over to the next lookup.
    QVSC::Meta m("", true, false);
    m.setLive(c.live);
    // The lookups are written for track 0, so any other index would make every expected value
    // meaningless.
    ASSERT_EQ(indexedTrack(m), 0u);
    // Track 1 stays without keys or parts, for the row that asks for a key number where there are
    // none.
    m.addTrack(60, 60, 1800, 10);
    if (c.limitFrom || c.limitTo){m.applyLimiter(c.limitFrom, c.limitTo);}
    EXPECT_EQ(c.lookup(m), c.want);
  }
}

TEST_F(LookupsTest, UnloadedTracksGiveZero){
  QVSC::Meta m("", true, false);
  // Without an index the main track is looked for first, and an empty list has none. This runs
  // before the capture, which is meant for the lookups on a missing track.
  EXPECT_EQ(m.biggestFragment(), 0u) << "empty track list";
  TestSupport::LogCapture log(DLVL_ERROR);
  EXPECT_EQ(m.getKeyIndexForTime(3, 100), 0u);
  EXPECT_EQ(m.getPartTime(1, 3), 0u);
  EXPECT_EQ(m.getFragmentIndexForTime(3, 100), 0u);
  EXPECT_EQ(m.getKeys(3).getValidCount(), 0u);
  std::string text = log.finish();
  // The zeros above could also be real answers, so the message is what shows that the track was
  // found missing.
  EXPECT_NE(text.find("Track 3 is not loaded"), std::string::npos) << text;
}

// The smallest non-zero nowms, whatever the order of the set.
TEST_F(LookupsTest, NowOfTrackSets){
  QVSC::Meta m("", true, false);
  // This track has no packets and its time stays 0. It must be skipped, or it would win every
  // comparison for the smallest time.
  size_t zero = m.addTrack(60, 60, 1800, 10);
  size_t late = evenTrack(m, "audio", 1, 1, 700, 10);
  size_t early = evenTrack(m, "audio", 1, 1, 500, 10);
  // A std::set is walked in index order, so 700 is met before 500 and has to be replaced by the
  // smaller value.
  EXPECT_EQ(m.getNowms(std::set<size_t>{zero, late, early}), 500u);
  EXPECT_EQ(m.getNowms(std::set<size_t>{early, zero}), 500u);
  EXPECT_EQ(m.getNowms(std::set<size_t>{zero}), 0u);
  // Neither track exists, and the result is the same 0 as for an empty set.
  EXPECT_EQ(m.getNowms(std::set<size_t>{7, 8}), 0u);
  EXPECT_EQ(m.getNowms(std::set<size_t>{}), 0u);
  m.setNowms(late, 600);
  EXPECT_EQ(m.getNowms(late), 700u) << "never lowered";
  m.setNowms(late, 900);
  EXPECT_EQ(m.getNowms(late), 900u);
}

TEST_F(LookupsTest, WallClock){
  QVSC::Meta m("", true, false);
  // Without a UTC offset and without the live flag there is no base to count from, so both
  // directions answer 0.
  EXPECT_EQ(m.packetTimeToUnixMs(1000, 5000), 0u) << "neither UTC-referenced nor live";
  EXPECT_EQ(m.unixMsToPacketTime(1000, 5000), 0u);
  m.setLive(true);
  m.stream.setInt(m.streamBootMsOffsetField, 7);
  // The sum is packet time 1000, plus the stream's boot offset 7, plus the 5000 passed in. The
  // reverse call subtracts the same two values.
  EXPECT_EQ(m.packetTimeToUnixMs(1000, 5000), 6007u);
  EXPECT_EQ(m.unixMsToPacketTime(6007, 5000), 1000u);
  // No controller: one look at the global page, then the monotonic clock's
  // zero in Unix time; no back-off.
  uint64_t start = Util::monotonicMs();
  // Unix time minus monotonic time is the Unix moment at which the monotonic clock stood at zero.
  // With the offset of 7 still set, packet time 1000 should land at this value plus 1007.
  uint64_t zero = Util::currentUnixMs() - Util::monotonicMs();
  for (int i = 0; i < 3; ++i){
    uint64_t got = m.packetTimeToUnixMs(1000);
    // The two clocks are read at slightly different moments here and inside the call, hence the
    // tolerance of 50 ms.
    EXPECT_NEAR((double)got, (double)(zero + 1007), 50.0);
    EXPECT_NEAR((double)m.unixMsToPacketTime(got), 1000.0, 50.0);
  }
  // Six conversions within a second show that a missing controller does not make each call wait.
  EXPECT_LT(Util::monotonicMs() - start, 1000u);
  m.stream.setInt(m.streamUTCOffsetField, 1600000000000ull);
  // Once a UTC offset is set it is used alone: neither the 7 nor the 5000 appears in the result.
  EXPECT_EQ(m.packetTimeToUnixMs(1000, 5000), 1600000001000ull);
  EXPECT_EQ(m.unixMsToPacketTime(1600000001000ull, 5000), 1000u);
}

// A live writer keeps 5 keys while a reader in another process polls the
// views and lookups for 5 s: every key it sees lies within the parts
// appended, and no answer lies outside the keys present around the call.
TEST_F(LookupsTest, LiveWriterAndReader){
  std::string name = newStream();
  QVSC::Meta m(name, true, false);
  m.setLive(true);
  size_t idx = m.addTrack(60, 60, 1800, 10);
  m.setType(idx, "video");
  // The first key is written before the fork, so the reader finds a key and a part in its first
  // round.
  m.update(0, 0, (uint32_t)idx, 100, 0, true);
  pid_t reader = startChild([&]{
    QVSC::Meta r(name, false, false);
    uint64_t until = Util::monotonicMs() + 5000, rounds = 0;
    while (Util::monotonicMs() < until){
      r.reloadIfChanged();
      QVSC::Keys keys = r.getKeys(idx);
      for (uint64_t k = keys.getFirstValid(); k < keys.getEndValid(); ++k){
        // Keys are read before the end of the parts. The end only grows, so a key reaching past it
        // was published ahead of its parts.
        uint64_t end = keys.getFirstPart(k) + keys.getParts(k);
        if (end > r.parts(idx).getEndPos()){return 2;}
      }
      const Util::RelAccX &table = r.keys(idx);
      // The first key is read before the lookup and the end after it, so keys removed or added
      // during the call still fall within the bounds. The time asked for goes back up to 2999 ms,
      // beyond the roughly 2000 ms that five keys cover, so times before the first key are tried
      // too.
      uint64_t first = table.getDeleted(), t = r.getLastms(idx) - rounds % 3000;
      uint64_t found = r.getKeyIndexForTime((uint32_t)idx, t);
      if (found < first || found > table.getEndPos()){return 3;}
      // Going back at most 40 parts stays close to what the writer keeps: four full keys of ten
      // parts plus the newest one. A part removed in the meantime reads as 0, which the check
      // below accepts.
      uint64_t firstms = r.getFirstms(idx), part = r.parts(idx).getEndPos() - 1 - rounds % 40;
      uint64_t at = r.getPartTime((uint32_t)part, idx);
      // A part is visible before its writer stores its time as lastms: one
      // packet step (40 ms) may be in flight.
      if (at && (at < firstms || at > r.getNowms(idx) + 40)){return 4;}
      ++rounds;
    }
    // A reader that hardly ran would prove nothing, so fewer than 101 rounds count as a failure.
    // Each check has its own exit code, so the result of waitChild() tells which one failed.
    return rounds > 100 ? 0 : 5;
  });
  // The writer runs half a second longer than the reader, so that updates and removals go on
  // during the reader's last rounds.
  uint64_t until = Util::monotonicMs() + 5500, n = 1;
  while (Util::monotonicMs() < until){
    // Every tenth packet is a key, so keys lie 400 ms apart in stream time.
    m.update(n * 40, 0, (uint32_t)idx, 100 + n % 7, 0, !(n % 10));
    if (m.keys(idx).getEndPos() - m.keys(idx).getDeleted() > 5){EXPECT_TRUE(m.deleteFirstKey(idx));}
    // A nap of 1 ms per 20 packets keeps the writer far ahead of real time, so keys come and go
    // many times while the reader polls.
    if (!(++n % 20)){Util::napMs(1);}
  }
  EXPECT_EQ(waitChild(reader), 0);
}
