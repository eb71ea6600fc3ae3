/*
 * Real files in a temporary tree are scanned, added, removed and made unreadable, and the
 * accounting globals are checked against them: attributeMap, currentSize, nextExpiry and
 * unreadableDirs. Restoring and rebuilding fill these from disk, while accountFile and
 * unaccountFile change one record at a time. The layout is a two-letter folder, a one-letter
 * folder and a file, and whatever falls outside it, or is reached through a link, must be ignored.
 * Because the state is global, the fixture resets it around each test. Tests that call the layout
 * helpers or accountFile without a restore first open the cache root themselves.
 */
#include "lib/defines.h"
#include "lib/timing.h"
#include "src/utils/cache_layout.h"
#include "src/utils/cache_limits.h"
#include "src/utils/cache_scan.h"
#include "test/support/cache_tree.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace{
  class Accounting : public ::testing::Test{
  protected:
    void SetUp() override{
      // Reset before as well as after, so that a test does not depend on what ran earlier in the
      // same process.
      resetAccounting();
      maxBytes = 0;
      maxPercent = 0;
      Util::debugLevel = DLVL_WARN;
    }
    void TearDown() override{
      resetAccounting();
      closeCacheRoot();
      Util::debugLevel = DLVL_INFO;
    }
    // A sorted set of paths, so that results can be compared whatever order the files were found
    // in.
    std::set<std::string> keys(){
      std::set<std::string> k;
      for (auto &it : attributeMap){k.insert(it.first);}
      return k;
    }
    CacheTree t;
  };
}// namespace

TEST_F(Accounting, SplitsOnlyTheLayout){
  ASSERT_TRUE(openCacheRoot(t.dir()));
  const std::string &d = t.dir();
  // Level 0 is the cache directory, 1 and 2 are the folders, 3 is a file and -1 is no part of the
  // layout. A trailing slash is accepted on folders but not on a file, and folder names must be
  // lowercase letters of the exact length.
  struct{
    std::string path;
    int level;
  } cases[] = {{d, 0},           {d + "ab", 1},      {d + "ab/", 1},       {d + "ab/c", 2},
               {d + "ab/c/", 2}, {d + "ab/c/f", 3},  {d + "ab/c/.tmp", 3}, {d + "ab/c/f/", -1},
               {d + "abc/d/f", -1}, {d + "a/b/f", -1}, {d + "ab/cd/f", -1}, {d + "AB/c/f", -1},
               {d + "ab/C/f", -1}, {d + "a1/c/f", -1}, {d + "ab/c/d/f", -1}, {d + "ab/c/..", -1},
               {d + "ab//f", -1},  {"/elsewhere/ab/c/f", -1}, {d + "ab/c/", 2}};
  for (auto &c : cases){EXPECT_EQ(layoutLevel(c.path), c.level) << c.path;}
  // The explicit length keeps the zero byte in the path. A system call would stop there and act on
  // "x", a different file, so such a path is refused.
  EXPECT_EQ(layoutLevel(d + std::string("ab/c/x\0y", 8)), -1);
  LayoutPath lp = splitLayoutPath(d + "qz/k/clip_abc.mp4");
  EXPECT_EQ(lp.l1, "qz");
  EXPECT_EQ(lp.l2, "k");
  EXPECT_EQ(lp.name, "clip_abc.mp4");
}

TEST_F(Accounting, EmptyDirectoryRestoresNothing){
  Util::debugLevel = DLVL_INFO;
  testing::internal::CaptureStderr();
  restoreCache(t.dir());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(attributeMap.empty());
  EXPECT_EQ(currentSize, 0u);
  EXPECT_NE(log.find("Restored cache directory at " + t.dir() + " with 0 files (0 accounted bytes, limit 0b / 0.000%)"),
            std::string::npos)
      << log;
  EXPECT_EQ(restoreWorkerCount(0), 0u);
  // There are no more workers than level-1 folders or hardware threads.
  EXPECT_EQ(restoreWorkerCount(3), std::min(3u, std::thread::hardware_concurrency()));
  // 676 is 26 * 26, every possible two-letter folder name; even then the count stays within 32.
  EXPECT_LE(restoreWorkerCount(676), 32u);
}

// Everything that is not a regular file at level 3 under layout names stays
// out of the accounting, links above all.
TEST_F(Accounting, RestoreAccountsOnlyLayoutFiles){
  TempDir outside;
  std::string outFile = outside.dir() + "victim";
  // The outside folder copies the lower part of the layout, so that through the links made below,
  // yy/c/victim and ab/e/victim look like valid cached files. Only refusing the links themselves
  // keeps them out.
  ASSERT_EQ(system(("mkdir -p " + outside.dir() + "c " + outside.dir() + "d && head -c 100 /dev/zero > " + outFile +
                    " && cp " + outFile + " " + outside.dir() + "c/victim && cp " + outFile + " " + outside.dir() +
                    "d/victim")
                       .c_str()),
            0);
  FileAttrs a;
  a.stream = "s";
  t.add("ab/c/one.ts", 100, a);
  t.add("ab/c/two", 20);
  t.add("zz/q/three", 3);
  t.add("top", 1);           // in the cache directory
  t.add("ab/lvl1", 1);       // in a level-1 folder
  t.add("ab/c/d/deep", 1);   // deeper than level 3
  t.add("ab/c/.writing", 1); // a write in progress
  t.add("abc/d/wrongname", 1);
  t.add("ab/cd/wrongname", 1);
  t.add("AB/c/upper", 1);
  t.add("a1/c/digit", 1);
  t.add("ab/C/upper", 1);
  ASSERT_EQ(symlink(outFile.c_str(), (t.dir() + "ab/c/link").c_str()), 0);
  // Following this link would count the 20 bytes of "two" a second time.
  ASSERT_EQ(symlink((t.dir() + "ab/c/two").c_str(), (t.dir() + "ab/c/innerlink").c_str()), 0);
  ASSERT_EQ(symlink(outside.dir().c_str(), (t.dir() + "yy").c_str()), 0);          // level-1 link
  ASSERT_EQ(symlink(outside.dir().c_str(), (t.dir() + "ab/e").c_str()), 0);        // level-2 link
  ASSERT_EQ(mkfifo((t.dir() + "ab/c/fifo").c_str(), 0644), 0);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string sockPath = t.dir() + "ab/c/sock";
  snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", sockPath.c_str());
  ASSERT_EQ(bind(s, (sockaddr *)&sa, sizeof(sa)), 0);
  t.mkdirs("ab/c/subdir");

  restoreCache(t.dir());
  close(s);
  std::set<std::string> want = {t.dir() + "ab/c/one.ts", t.dir() + "ab/c/two", t.dir() + "zz/q/three"};
  EXPECT_EQ(keys(), want);
  // 100 + 20 + 3, the three regular files at level 3.
  EXPECT_EQ(currentSize, 123u);
  EXPECT_EQ(attributeMap[t.dir() + "ab/c/one.ts"].stream, "s");
  // Records keep no descriptor open; otherwise a large cache would use up the process's limit.
  for (auto &it : attributeMap){EXPECT_EQ(it.second.fd, -1);}
}

TEST_F(Accounting, WorkerThreadsFindWhatOneThreadFinds){
  uint64_t total = 0;
  for (int i = 0; i < 60; ++i){
    // The second letter changes after 26 folders, so all 60 names differ: 27 gives "bb". With five
    // files each that makes 300.
    std::string l1 = {char('a' + i % 26), char('a' + i / 26)};
    for (int j = 0; j < 5; ++j){
      std::string rel = l1 + "/" + char('a' + j) + "/f" + std::to_string(j);
      t.add(rel, i * 10 + j);
      total += i * 10 + j;
    }
  }
  // A single worker gives the reference result, and the accounting is then emptied so that the
  // second scan has to find everything itself.
  restoreCacheWith(t.dir(), 1);
  std::set<std::string> single = keys();
  EXPECT_EQ(single.size(), 300u);
  EXPECT_EQ(currentSize, total);
  resetAccounting();
  restoreCache(t.dir());
  EXPECT_EQ(keys(), single);
  EXPECT_EQ(currentSize, total);
  // A second restore replaces records; nothing is counted twice.
  restoreCache(t.dir());
  EXPECT_EQ(currentSize, total);
}

TEST_F(Accounting, AccountAndUnaccountKeepSizeInStep){
  ASSERT_TRUE(openCacheRoot(t.dir()));
  std::string p = t.add("ab/c/f", 50);
  // With a null record the attributes and size are read from the file, here 50 bytes.
  accountFile(p, 0);
  EXPECT_EQ(currentSize, 50u);
  cacheAttribute r;
  r.size = 70;
  // A non-zero marker: accounting a file must set it to 0, while removing an unknown path below
  // must leave it alone.
  lastScoreComputation = 5;
  accountFile(p, &r);
  EXPECT_EQ(attributeMap.size(), 1u);
  // The record's size wins over the 50 bytes on disk, and the old 50 is taken off first, so the
  // sum is 70 and not 120.
  EXPECT_EQ(currentSize, 70u);
  EXPECT_EQ(lastScoreComputation, 0u);

  lastScoreComputation = 5;
  unaccountFile(t.dir() + "ab/c/nothere");
  EXPECT_EQ(currentSize, 70u);
  EXPECT_EQ(lastScoreComputation, 5u);

  currentSize = 10; // changed from outside: replacing or removing floors at 0
  r.size = 0;
  accountFile(p, &r);
  // Taking the old 70 from 10 would wrap around in unsigned arithmetic; it stops at 0.
  EXPECT_EQ(currentSize, 0u);
  r.size = 30;
  accountFile(p, &r);
  currentSize = 10;
  unaccountFile(p);
  EXPECT_EQ(currentSize, 0u);
  EXPECT_TRUE(attributeMap.empty());

  // Not a cached file: outside the layout, or a link in it.
  accountFile(t.dir() + "abc/d/x", &r);
  accountFile("/etc/passwd", 0);
  ASSERT_EQ(symlink(p.c_str(), (t.dir() + "ab/c/l").c_str()), 0);
  accountFile(t.dir() + "ab/c/l", 0);
  EXPECT_TRUE(attributeMap.empty());
  // A vanished file is accounted with the default record.
  accountFile(t.dir() + "ab/c/gone", 0);
  EXPECT_EQ(attributeMap.count(t.dir() + "ab/c/gone"), 1u);
  EXPECT_EQ(currentSize, 0u);
}

// The expiry timer lives on the utility's event loop: an earlier expiry
// brings it forward, one already past makes it fire after 1 ms.
TEST_F(Accounting, EarlierExpiryMovesTheTimer){
  ASSERT_TRUE(openCacheRoot(t.dir()));
  int fired = 0;
  size_t id = evLp.addTimer([&]{
    ++fired;
    return (size_t)0;
  }, 3600000);
  // accountFile finds the timer to move through this id, so it must be set before the first record
  // is added.
  expiryInterval = (int32_t)id;
  uint64_t now = Util::currentUnixMs();
  cacheAttribute r;
  r.expiry = now + 3600000 * 2; // later than nextExpiry: nothing moves
  accountFile(t.dir() + "ab/c/a", &r);
  EXPECT_LE(nextExpiry, now + 3600000);
  // The lower bound leaves 100 seconds of slack for a slow machine, yet lies far below the
  // two-hour expiry that must not be taken over.
  EXPECT_GT(nextExpiry, now + 3500000);
  r.expiry = now + 60000;
  accountFile(t.dir() + "ab/c/b", &r);
  EXPECT_EQ(nextExpiry, now + 60000);
  // The timer is now a minute away, so a short turn of the loop must not fire it.
  evLp.nextEvent(30);
  EXPECT_EQ(fired, 0);
  r.expiry = now - 5000; // already past
  accountFile(t.dir() + "ab/c/c", &r);
  // The past time is stored as it is, not raised to the present.
  EXPECT_EQ(nextExpiry, now - 5000);
  // Up to 20 turns of 20 ms, ending at the first call, so a loaded machine gets time without
  // slowing the usual case.
  for (int i = 0; i < 20 && !fired; ++i){evLp.nextEvent(20);}
  EXPECT_EQ(fired, 1);
  expiryInterval = -1; // no timer: nextExpiry still follows
  r.expiry = now - 9000;
  accountFile(t.dir() + "ab/c/d", &r);
  EXPECT_EQ(nextExpiry, now - 9000);
}

// A folder that became unreadable keeps its old records; a vanished one
// loses them; everything else comes fresh from disk.
TEST_F(Accounting, RebuildKeepsUnreadableAndDropsVanished){
  t.add("ab/c/kept", 11);
  t.add("cd/e/gone", 22);
  t.add("ef/g/fresh", 33);
  t.add("gh/i/locked", 44);
  restoreCache(t.dir());
  ASSERT_EQ(currentSize, 110u);
  removeTree(t.dir() + "cd");
  t.add("ef/g/fresh", 35);
  t.add("ef/g/new", 1);
  // One folder is locked at each level: "ab" hides a whole subtree, "gh/i" only its own files.
  chmod((t.dir() + "ab").c_str(), 0);
  chmod((t.dir() + "gh/i").c_str(), 0);
  std::string dir = t.dir();
  // Root can read folders of mode 0, so the rebuild has to run without privileges. Only a bool
  // comes back, which is why the log is printed by hand when a check fails.
  bool ok = runUnprivileged([&]{
    testing::internal::CaptureStderr();
    rebuildAccounting(dir);
    std::string log = testing::internal::GetCapturedStderr();
    std::set<std::string> want = {dir + "ab/c/kept", dir + "ef/g/fresh", dir + "ef/g/new", dir + "gh/i/locked"};
    // 11 and 44 come from the old records, 35 and 1 from disk, and the 22 of the vanished file is
    // gone.
    bool good = keys() == want && currentSize == 11 + 35 + 1 + 44 && unreadableDirs.count(dir + "ab/") &&
                unreadableDirs.count(dir + "gh/i/") && unreadableDirs.size() == 2 &&
                log.find("Could not read cache directory '" + dir + "ab/': Permission denied") != std::string::npos;
    if (!good){fprintf(stderr, "%s", log.c_str());}
    return good;
  });
  // The modes are restored before the result is checked, as the next rebuild and the removal of
  // the tree both need access.
  chmod((t.dir() + "ab").c_str(), 0755);
  chmod((t.dir() + "gh/i").c_str(), 0755);
  EXPECT_TRUE(ok);
  // Readable again: a rebuild forgets the unreadable set and reads it all.
  rebuildAccounting(t.dir());
  EXPECT_EQ(currentSize, 11u + 35 + 1 + 44);
  EXPECT_TRUE(unreadableDirs.empty());
}

TEST_F(Accounting, ScanTreeFromAFolder){
  t.add("ab/c/x", 1);
  t.add("ab/d/y", 2);
  t.add("cd/e/z", 4);
  ASSERT_TRUE(openCacheRoot(t.dir()));
  // The second argument is the level of the folder given: 1 scans both subfolders, 1 + 2 bytes,
  // while 2 below reads files directly.
  scanTree(t.dir() + "ab/", 1);
  EXPECT_EQ(currentSize, 3u);
  scanTree(t.dir() + "cd/e/", 2);
  EXPECT_EQ(currentSize, 7u);
  scanTree(t.dir() + "cd/", 2); // level does not match the depth: nothing
  scanTree(t.dir() + "nothere/", 1);
  EXPECT_EQ(attributeMap.size(), 3u);
  struct stat st;
  // The result is an errno value, 0 for success, and folders are accepted as well as files. A path
  // outside the layout gives ENOENT, just like a missing one.
  EXPECT_EQ(statInLayout(t.dir() + "ab/c/x", st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(statInLayout(t.dir() + "ab/c", st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(statInLayout(t.dir() + "ab/c/none", st), ENOENT);
  EXPECT_EQ(statInLayout(t.dir() + "abc/x/y", st), ENOENT);
}

TEST_F(Accounting, WarnsWhenUserAttributesAreUnsupported){
  testing::internal::CaptureStderr();
  EXPECT_TRUE(checkAttributeSupport(t.dir()));
  EXPECT_FALSE(checkAttributeSupport("/proc/")); // procfs keeps no user attributes
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("WARN|"), std::string::npos);
  EXPECT_NE(log.find("'/proc/' does not support user extended attributes"), std::string::npos) << log;
  // The first and last match are the same, so exactly one warning was logged and the temporary
  // tree caused none.
  EXPECT_EQ(log.find("WARN|"), log.rfind("WARN|"));
}

// The single-file helpers of the hit flush and the wipe stay in the layout.
TEST_F(Accounting, SingleFileHelpersNeverLeaveTheLayout){
  TempDir outside;
  std::string victim = outside.dir() + "victim";
  ASSERT_EQ(system(("echo x > " + victim).c_str()), 0);
  std::string file = t.add("ab/c/f", 4);
  ASSERT_EQ(symlink(victim.c_str(), (t.dir() + "ab/c/link").c_str()), 0);
  ASSERT_EQ(symlink(outside.dir().c_str(), (t.dir() + "zz").c_str()), 0);
  ASSERT_TRUE(openCacheRoot(t.dir()));
  // Opened for writing because the attribute is set through this descriptor. It is then read back
  // by path, to show that it reached the file.
  int fd = openLayoutFile(file, O_RDWR);
  ASSERT_GE(fd, 0);
  Cache::setXattrInt(fd, Cache::attrFrequency, 2048);
  close(fd);
  EXPECT_EQ(cacheAttribute(file).frequency, 2048u);
  EXPECT_EQ(openLayoutFile(t.dir() + "ab/c/link", O_RDWR), -1);
  EXPECT_EQ(openLayoutFile(t.dir() + "zz/c/victim", O_RDONLY), -1);
  EXPECT_EQ(openLayoutFile(victim, O_RDONLY), -1);
  // A path outside the layout is EINVAL, while one that has the right shape but passes through a
  // linked folder is ENOENT.
  EXPECT_EQ(removeLayoutFile(victim), EINVAL);
  EXPECT_EQ(removeLayoutFile(t.dir() + "zz/c/victim"), ENOENT);
  EXPECT_EQ(removeLayoutFile(t.dir() + "ab/c/link"), 0); // the link goes, not its target
  EXPECT_EQ(removeLayoutFile(file), 0);
  EXPECT_EQ(removeLayoutFile(file), ENOENT);
  struct stat st;
  // The target must outlive the removal of the link that pointed to it.
  EXPECT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_FALSE(t.exists("ab/c/link"));
}

// The cache directory itself gone or unreadable at a rebuild: gone loses
// every record, unreadable keeps them all; either is logged at most once.
TEST_F(Accounting, RebuildWhenTheCacheDirectoryIsGoneOrUnreadable){
  t.add("ab/c/x", 5);
  t.add("cd/e/y", 7);
  restoreCache(t.dir());
  ASSERT_EQ(currentSize, 12u);
  std::string dir = t.dir();
  chmod(dir.c_str(), 0);
  bool ok = runUnprivileged([&]{
    testing::internal::CaptureStderr();
    rebuildAccounting(dir);
    std::string log = testing::internal::GetCapturedStderr();
    // The reason is left off so that the comparison of first and last match catches a second line
    // whatever error it gives.
    const std::string line = "Could not read cache directory '" + dir + "'";
    bool good = attributeMap.size() == 2 && currentSize == 12 && unreadableDirs.size() == 1 &&
                log.find(line + ": Permission denied") != std::string::npos && log.find(line) == log.rfind(line);
    if (!good){fprintf(stderr, "%s", log.c_str());}
    return good;
  });
  chmod(dir.c_str(), 0755);
  EXPECT_TRUE(ok);

  removeTree(dir);
  testing::internal::CaptureStderr();
  rebuildAccounting(dir);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(attributeMap.empty());
  EXPECT_EQ(currentSize, 0u);
  // A directory that is gone counts as empty, not as unreadable, so no record is held back for it.
  EXPECT_TRUE(unreadableDirs.empty());
  EXPECT_EQ(log.find("Could not read cache directory"), std::string::npos) << log;
  mkdir(dir.c_str(), 0755); // for the tree's own clean-up
}

// Sizes of sparse files may add up past 64 bits: the sum stops at the top.
TEST_F(Accounting, SizesSaturateInsteadOfWrapping){
  ASSERT_TRUE(openCacheRoot(t.dir()));
  cacheAttribute r;
  // Two of these make 2^64, one more than 64 bits can hold.
  r.size = 1ull << 63;
  accountFile(t.dir() + "ab/c/x", &r);
  accountFile(t.dir() + "ab/c/y", &r);
  EXPECT_EQ(currentSize, UINT64_MAX);
  r.size = UINT64_MAX;
  // Replacing takes the old 2^63 off first and then adds the new size, which runs into the top
  // again.
  accountFile(t.dir() + "ab/c/y", &r);
  EXPECT_EQ(currentSize, UINT64_MAX);
  // The sum that reaches the maximum exactly, without overflowing.
  EXPECT_EQ(addSaturated(UINT64_MAX - 1, 1), UINT64_MAX);
  EXPECT_EQ(addSaturated(3, 4), 7u);
}
