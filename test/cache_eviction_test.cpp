/*
 * Builds small cache trees on disk, scans them into the accounting and clears them, checking which
 * files go, in what order, and what the counters and log say. A typical test adds files whose
 * attributes fix their scores, calls restoreCache to account them and then clearCache or
 * enforceLimits. The order of eviction is read back from the log. Accounting, limits and debug
 * level are global, so the fixture resets them around each test. Files added after a scan count
 * only once restoreCache runs again, while some tests plant records directly with accountFile. The
 * closing test checks the score list alone, without a disk.
 */
#include "lib/defines.h"
#include "lib/timing.h"
#include "src/utils/cache_eviction.h"
#include "src/utils/cache_layout.h"
#include "src/utils/cache_limits.h"
#include "src/utils/cache_scan.h"
#include "test/support/cache_tree.h"
#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>

namespace{
  class Eviction : public ::testing::Test{
  protected:
    void SetUp() override{
      resetAccounting();
      maxBytes = 0;
      maxPercent = 0;
      fsSize = 0;
      maxPercentBytes = 0;
      Util::debugLevel = DLVL_WARN;
      // Read once, so that decay times and expiries in a test share one reference. The clearing
      // reads the clock later, so an expiry equal to now has passed by then.
      now = Util::currentUnixMs();
    }
    void TearDown() override{
      resetAccounting();
      closeCacheRoot();
      Util::debugLevel = DLVL_INFO;
    }
    // A file whose score is freq * (gentime + 1) / size.
    std::string scored(const std::string &rel, uint64_t size, uint64_t freq, uint64_t gentime = 0){
      FileAttrs a;
      a.frequency = freq;
      a.gentime = gentime;
      // A record without a decay time scores 0. Stamping the current time also leaves the
      // frequency practically undecayed, so the formula above holds.
      a.lastdecay = now;
      return t.add(rel, size, a);
    }
    // Sets no frequency or decay time, so such a file also scores 0 and stands at the front of the
    // eviction order.
    std::string expiring(const std::string &rel, uint64_t size, uint64_t expiry){
      FileAttrs a;
      a.expiry = expiry;
      return t.add(rel, size, a);
    }
    // Runs clearCache with the marking lines logged; returns the paths
    // marked for space, in order, relative to the cache directory.
    std::vector<std::string> clearLogged(uint64_t bytes, bool &result, std::string *log = 0){
      // The marking lines appear only at this level; afterwards it drops to DLVL_WARN, whatever it
      // was before.
      Util::debugLevel = DLVL_INSANE;
      testing::internal::CaptureStderr();
      result = clearCache(bytes);
      std::string out = testing::internal::GetCapturedStderr();
      Util::debugLevel = DLVL_WARN;
      std::vector<std::string> order;
      const std::string mark = "Marking " + t.dir();
      for (size_t p = out.find(mark); p != std::string::npos; p = out.find(mark, p + 1)){
        size_t end = out.find(" (size=", p);
        // Files marked for expiry have no size part. The newline check keeps such a line from
        // borrowing the size part of a later one.
        if (end != std::string::npos && end < out.find('\n', p)){
          order.push_back(out.substr(p + mark.size(), end - p - mark.size()));
        }
      }
      if (log){*log = out;}
      return order;
    }
    uint64_t now;
    CacheTree t;
  };
}// namespace

TEST_F(Eviction, ExpiryOnlyRuns){
  // With nothing accounted the call returns false, yet it still plans the next expiry check an
  // hour ahead (3600000 ms).
  EXPECT_FALSE(clearCache(0)); // empty accounting
  EXPECT_GE(nextExpiry, now + 3600000);
  EXPECT_LE(nextExpiry, Util::currentUnixMs() + 3600000);

  t.add("ab/c/never", 10);
  expiring("ab/c/later", 10, now + 600000);
  restoreCache(t.dir());
  Util::debugLevel = DLVL_MEDIUM;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(clearCache(0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The next check falls on the nearest coming expiry when that is sooner than an hour: 600000 ms
  // here.
  EXPECT_EQ(nextExpiry, now + 600000);

  expiring("cd/e/past", 7, now - 1);
  expiring("cd/e/now", 5, now); // expiry equal to now counts as expired
  restoreCache(t.dir());
  Util::debugLevel = DLVL_MEDIUM;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(clearCache(0));
  std::string log = testing::internal::GetCapturedStderr();
  // 7 and 5 bytes, the two expired files, leaving the two of 10.
  EXPECT_NE(log.find("Removed 12b of expired cache files"), std::string::npos) << log;
  EXPECT_FALSE(t.exists("cd/e/past"));
  EXPECT_FALSE(t.exists("cd/e/now"));
  EXPECT_TRUE(t.exists("ab/c/never"));
  EXPECT_TRUE(t.exists("ab/c/later"));
  EXPECT_EQ(currentSize, 20u);
}

// Lowest score first; equal scores (here: no attributes at all) by path.
TEST_F(Eviction, EvictsLowestScoresThenPaths){
  scored("aa/a/hot", 100, 4096, 9); // 409.6
  scored("bb/b/warm", 100, 2048);   // 20.48
  scored("cc/c/cool", 1000, 1024);  // 1.024
  t.add("zz/z/plain2", 10);         // 0
  t.add("dd/d/plain1", 10);         // 0
  t.add("dd/d/plain0", 10);         // 0
  restoreCache(t.dir());
  ASSERT_EQ(currentSize, 1230u);
  bool ok;
  // Files are marked until the request is met: two of 10 bytes give 20, short of 25, so a third
  // goes too and 1230 falls to 1200.
  std::vector<std::string> order = clearLogged(25, ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(order, (std::vector<std::string>{"dd/d/plain0", "dd/d/plain1", "zz/z/plain2"}));
  EXPECT_EQ(currentSize, 1200u);
  // The list carries on from where it stopped.
  order = clearLogged(1000, ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(order, (std::vector<std::string>{"cc/c/cool"}));
  EXPECT_TRUE(t.exists("aa/a/hot"));
  EXPECT_TRUE(t.exists("bb/b/warm"));
  // The 100 bytes of warm don't cover 150, so hot follows although that overshoots to 200.
  order = clearLogged(150, ok);
  EXPECT_EQ(order, (std::vector<std::string>{"bb/b/warm", "aa/a/hot"}));
  EXPECT_EQ(currentSize, 0u);
}

TEST_F(Eviction, ExpiredFilesCountTowardsTheRequest){
  scored("aa/a/low", 100, 1024);
  expiring("bb/b/old", 60, now - 1000);
  restoreCache(t.dir());
  bool ok;
  // The 60 expired bytes already cover the 50 asked for, so no file is marked by score.
  std::vector<std::string> order = clearLogged(50, ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(t.exists("bb/b/old"));
  EXPECT_TRUE(t.exists("aa/a/low"));
  EXPECT_EQ(currentSize, 100u);
  // An expired file is marked once even when its score comes up.
  t.add("cc/c/zero", 5);
  expiring("cc/c/gone", 40, now - 1000);
  restoreCache(t.dir());
  std::string log;
  // The expired file gives 40 bytes, zero brings that to 45 and low to 145. By score and path gone
  // would come before zero, but it is already marked and must not count twice.
  order = clearLogged(60, ok, &log);
  EXPECT_TRUE(ok);
  EXPECT_EQ(order, (std::vector<std::string>{"cc/c/zero", "aa/a/low"})) << log;
}

TEST_F(Eviction, RefusesRequestsLargerThanTheCache){
  t.add("aa/a/x", 10);
  expiring("aa/a/old", 10, now - 1);
  restoreCache(t.dir());
  std::string log;
  bool ok;
  Util::debugLevel = DLVL_WARN;
  testing::internal::CaptureStderr();
  // One byte more than is accounted refuses the whole clearing, so even the expired file stays. A
  // request for exactly the accounted size is allowed.
  ok = clearCache(21);
  log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("Requested cache clear exceeds current cache size! (21 > 20)"), std::string::npos);
  EXPECT_TRUE(t.exists("aa/a/x"));
  EXPECT_TRUE(t.exists("aa/a/old"));
  EXPECT_EQ(attributeMap.size(), 2u);
}

TEST_F(Eviction, ShortfallWhenFilesCannotBeDeleted){
  t.add("aa/a/x", 10);
  t.add("bb/b/y", 10);
  restoreCache(t.dir());
  // Deleting needs write permission on the folder, not on the file: x can't be removed, while y
  // can.
  chmod((t.dir() + "aa/a").c_str(), 0555);
  chmod((t.dir() + "bb/b").c_str(), 0777);
  // Root would ignore the folder modes, so the clearing runs without privileges. The checks fold
  // into one result, and the log is printed by hand when it is false.
  bool ok = runUnprivileged([&]{
    Util::debugLevel = DLVL_WARN;
    testing::internal::CaptureStderr();
    bool r = clearCache(20);
    std::string log = testing::internal::GetCapturedStderr();
    // Only y is taken out of the accounting. The file that could not be deleted keeps its record
    // and its 10 bytes, so later clearings still know about it.
    bool good = !r && attributeMap.size() == 1 && attributeMap.count(t.dir() + "aa/a/x") && currentSize == 10 &&
                lastScoreComputation == 0 &&
                log.find("Could not remove cached file '" + t.dir() + "aa/a/x': Permission denied") != std::string::npos &&
                log.find("Cache overfull and could not clear! (10 < 20)") != std::string::npos;
    if (!good){fprintf(stderr, "%s", log.c_str());}
    return good;
  });
  // Gives the write permission back so that the tree can be removed after the test.
  chmod((t.dir() + "aa/a").c_str(), 0755);
  EXPECT_TRUE(ok);
}

TEST_F(Eviction, VanishedFilesCountAsRemoved){
  t.add("aa/a/x", 10);
  t.add("bb/b/y", 10);
  restoreCache(t.dir());
  removeTree(t.dir() + "aa");
  // Both files score 0, so aa/a/x goes first by path. It is already gone, but its 10 bytes count
  // as freed and y is spared.
  EXPECT_TRUE(clearCache(10));
  EXPECT_EQ(currentSize, 10u);
  EXPECT_TRUE(t.exists("bb/b/y"));
}

// A wrong or hostile tree: links out of the cache, folders of other names,
// files at other depths. Clearing everything removes only layout files.
TEST_F(Eviction, NothingOutsideTheLayoutIsRemoved){
  TempDir outside;
  ASSERT_EQ(system(("mkdir -p " + outside.dir() + "c && echo x > " + outside.dir() + "c/f && echo x > " +
                    outside.dir() + "f")
                       .c_str()),
            0);
  t.add("ab/c/mine", 10);
  // Each name breaks the layout in one way: wrong depth, a folder name of the wrong length,
  // capitals, or a leading dot.
  const char *others[] = {"top", "ab/lvl1", "ab/c/d/deep", "abc/d/f", "ab/cd/f", "AB/c/f", "ab/c/.tmp", "a/b/c"};
  for (const char *o : others){t.add(o, 1);}
  ASSERT_EQ(symlink(outside.dir().c_str(), (t.dir() + "zz").c_str()), 0);
  ASSERT_EQ(symlink(outside.dir().c_str(), (t.dir() + "ab/y").c_str()), 0);
  ASSERT_EQ(symlink((outside.dir() + "f").c_str(), (t.dir() + "ab/c/link").c_str()), 0);
  restoreCache(t.dir());
  ASSERT_EQ(attributeMap.size(), 1u);
  // Records planted for paths through the links are dropped, not followed.
  cacheAttribute r;
  r.size = 5;
  accountFile(t.dir() + "zz/c/f", &r);
  accountFile(t.dir() + "ab/y/f", &r);
  accountFile(t.dir() + "ab/c/link", &r);
  // Asks for 25 bytes: 10 for mine and 5 for each planted record. The records behind links count
  // as removed although nothing is deleted there.
  EXPECT_TRUE(clearCache(currentSize));
  EXPECT_EQ(currentSize, 0u);
  EXPECT_FALSE(t.exists("ab/c/mine"));
  for (const char *o : others){EXPECT_TRUE(t.exists(o)) << o;}
  struct stat st;
  EXPECT_EQ(stat((outside.dir() + "c/f").c_str(), &st), 0);
  EXPECT_EQ(stat((outside.dir() + "f").c_str(), &st), 0);
  // lstat shows that the link itself is still there, not just its target.
  EXPECT_EQ(lstat((t.dir() + "zz").c_str(), &st), 0);
}

TEST_F(Eviction, LimitsAndTheirLogLine){
  for (int i = 0; i < 10; ++i){t.add(std::string("aa/a/f") + char('0' + i), 100);}
  restoreCache(t.dir());
  ASSERT_GT(fsSize, 0u);
  enforceLimits(); // both limits off
  EXPECT_EQ(currentSize, 1000u);
  maxPercent = 0;
  maxPercentBytes = 0;
  maxBytes = 900;
  enforceLimits();
  EXPECT_EQ(currentSize, 900u);
  maxPercentBytes = 750;
  maxBytes = 850; // the smaller limit is the reference of the line
  Util::debugLevel = DLVL_MEDIUM;
  testing::internal::CaptureStderr();
  // 900 bytes exceed 850, so one file goes and leaves 800, which is 106.67% of 750. That still
  // exceeds 750, so another goes and leaves 700, or 93.33%.
  enforceLimits();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(currentSize, 700u);
  EXPECT_NE(log.find("Cache was full, removed 100b of data, cache is now 106.67% full"), std::string::npos) << log;
  EXPECT_NE(log.find("Cache was full, removed 100b of data, cache is now 93.33% full"), std::string::npos) << log;
}

TEST_F(Eviction, PercentOfTheFileSystem){
  maxPercent = 12.5;
  Util::debugLevel = DLVL_INFO;
  testing::internal::CaptureStderr();
  updateFsSize(t.dir());
  updateFsSize(t.dir()); // unchanged: logged once
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_GT(fsSize, 0u);
  EXPECT_EQ(maxPercentBytes, (uint64_t)(0.125 * (double)fsSize));
  // First and last match coincide when the line occurs once. They would also agree if it were
  // absent, hence the next check.
  EXPECT_EQ(log.find("Setting cache percent-size to 12.500"), log.rfind("Setting cache percent-size to 12.500"));
  EXPECT_NE(log.find("Setting cache percent-size to 12.500"), std::string::npos);
  uint64_t keep = maxPercentBytes;
  testing::internal::CaptureStderr();
  // A failed reading keeps the limit from the last good one instead of switching it off.
  updateFsSize(t.dir() + "missing/");
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(maxPercentBytes, keep);
  EXPECT_NE(log.find("Could not read cache filesystem size at '" + t.dir() + "missing/': No such file"), std::string::npos);
  maxPercent = 0;
  updateFsSize(t.dir());
  EXPECT_EQ(maxPercentBytes, 0u);
  // Percentages below 0 or beyond 64 bits of bytes do not wrap.
  maxPercent = -5;
  updateFsSize(t.dir());
  EXPECT_EQ(maxPercentBytes, 0u);
  maxPercent = 1e30;
  updateFsSize(t.dir());
  EXPECT_EQ(maxPercentBytes, UINT64_MAX);
  EXPECT_EQ(percentOfBytes(12.5, 1000), 125u);
  // As a double UINT64_MAX rounds up to 2^64, which no longer fits in 64 bits, so the result has
  // to be capped before conversion.
  EXPECT_EQ(percentOfBytes(100, UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(percentOfBytes(std::nan(""), 1000), 0u);
}

// One record claiming the largest size: the sizing of the sorted chunk
// must not divide by zero.
TEST_F(Eviction, LargestRecordSizeIsCleared){
  // Opened by hand because no scan runs in this test.
  ASSERT_TRUE(openCacheRoot(t.dir()));
  cacheAttribute r;
  r.size = UINT64_MAX;
  accountFile(t.dir() + "ab/c/huge", &r); // no such file: its removal finds ENOENT
  ASSERT_EQ(currentSize, UINT64_MAX);
  EXPECT_TRUE(clearCache(1));
  EXPECT_TRUE(attributeMap.empty());
  EXPECT_EQ(currentSize, 0u);
}

// The chunk-sorted list over the map's nodes gives the order of the sorted
// copy, ties by path.
TEST(ScoreOrder, PartialListMatchesSortedList){
  std::mt19937_64 rng(7);
  AttributeMap map;
  uint64_t now = 1700000000000ull;
  for (int i = 0; i < 5000; ++i){
    cacheAttribute r;
    r.size = 1 + rng() % 1000;
    r.frequency = (rng() % 4) ? rng() % 8192 : 0; // many ties at 0
    r.lastdecay = (rng() % 5) ? now - rng() % 900000000 : 0;
    r.gentime = rng() % 3;
    // The index at the end keeps every path unique, so emplace drops no record; the random part
    // mixes the path order.
    map.emplace("/c/" + std::to_string(rng() % 100000) + "/" + std::to_string(i), r);
  }
  auto sorted = sortedScoreList(map, now);
  ScoreList list;
  list.rebuild(map, now);
  list.expect(100);
  ASSERT_EQ(list.size(), sorted.size());
  size_t i = 0;
  // Draining the list to the end also checks the order beyond the first sorted chunk.
  for (; !list.empty(); ++i){EXPECT_EQ(list.pop().first, sorted[i].second);}
  EXPECT_EQ(i, sorted.size());
  // The key is the score times a million, cut to an integer and capped at 2^63: 1.5 becomes
  // 1500000, while 1e30 hits the cap.
  EXPECT_EQ(scoreKey(1e30), 9223372036854775808ull);
  EXPECT_EQ(scoreKey(1.5), 1500000u);
}
