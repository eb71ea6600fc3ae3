/*
 * Cached files carry their metadata in user extended attributes, and these tests check how a
 * record is read from them, written back, aged and turned into a score. Attributes are set or read
 * with the system's own tools where possible, so that the stored text is checked independently of
 * the code that writes it. The second half covers where a file's copy is placed: its path is
 * hashed, and the hash chooses both folders and often part of the name. Opening such a copy is
 * then limited to regular files.
 */
#include "lib/util.h"
#include "lib/cache.h"
#include "lib/secure.h"
#include "test/support/cache_tree.h"
#include <cmath>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

// The half-life of a frequency in milliseconds: 3 * 24 * 3600 * 1000.
static const uint64_t day3 = 259200000ull;

// Values set with the attr package's own tool, read back by the record.
TEST(CacheAttribute, ReadsAttributesSetBySetfattr){
  CacheTree t;
  std::string path = t.add("ab/c/file.ts", 4321);
  std::string cmd = "setfattr -n user.vorn.stream -v live+cam " + path + " && setfattr -n user.vorn.frequency -v 2048 " +
                    path + " && setfattr -n user.vorn.gentime -v 4294967301 " + path +
                    " && setfattr -n user.vorn.lastdecay -v 1700000000000 " + path +
                    " && setfattr -n user.vorn.expiry -v ' 42xyz' " + path;
  ASSERT_EQ(system(cmd.c_str()), 0);
  cacheAttribute rec(path);
  EXPECT_EQ(rec.fd, -1);
  EXPECT_EQ(rec.stream, "live+cam");
  EXPECT_EQ(rec.frequency, 2048u);
  EXPECT_EQ(rec.size, 4321u);
  // 4294967301 is 2^32 + 5, and gentime keeps only the 5.
  EXPECT_EQ(rec.gentime, 5u); // low 32 bits
  EXPECT_EQ(rec.lastdecay, 1700000000000ull);
  EXPECT_EQ(rec.expiry, 42u); // leading blanks and trailing garbage, as atoll
}

TEST(CacheAttribute, AbsentUnreadableAndOverlongValues){
  CacheTree t;
  std::string bare = t.add("ab/c/bare", 10);
  cacheAttribute rec(bare);
  EXPECT_EQ(rec.size, 10u);
  EXPECT_EQ(rec.stream, "");
  EXPECT_EQ(rec.frequency + rec.gentime + rec.lastdecay + rec.expiry, 0u);
  // A file without attributes scores 0 instead of failing.
  EXPECT_EQ(rec.score(1700000000000ull), 0.0);

  FileAttrs a;
  // A stream name one byte over the limit of 300 reads as empty and is not cut short, since a
  // shortened name could be that of another stream.
  a.stream = std::string(301, 's');
  std::string longName = t.add("ab/c/long", 1, a);
  EXPECT_EQ(cacheAttribute(longName).stream, "");
  a.stream = std::string(300, 's');
  EXPECT_EQ(cacheAttribute(t.add("ab/c/edge", 1, a)).stream, a.stream);

  // A missing file gives a default record, with no error to catch.
  cacheAttribute missing(t.dir() + "ab/c/none");
  EXPECT_EQ(missing.fd, -1);
  EXPECT_EQ(missing.size, 0u);

  // A link is never followed, even to a real cached file.
  ASSERT_EQ(symlink(bare.c_str(), (t.dir() + "ab/c/link").c_str()), 0);
  EXPECT_EQ(cacheAttribute(t.dir() + "ab/c/link").size, 0u);
}

TEST(CacheAttribute, AttrTextToIntLikeAtoll){
  struct{
    const char *text;
    int64_t v;
  } cases[] = {{"", 0},        {"abc", 0},      {"123", 123},          {"  77", 77},
               {"-5", -5},     {"+9", 9},       {"12ab", 12},          {"9223372036854775807", INT64_MAX},
               {"99999999999999999999", INT64_MAX}, {"\t\n 3", 3}};
  for (auto &c : cases){EXPECT_EQ(Cache::attrTextToInt(c.text), c.v) << c.text;}
  // Parsing stops at the zero byte. The literal is split because "\05" would be read as a single
  // octal escape.
  EXPECT_EQ(Cache::attrTextToInt(std::string("4\0" "5", 3)), 4);
}

TEST(CacheAttribute, SetXattrWritesNoZeroAndSkipsEmpty){
  CacheTree t;
  std::string path = t.add("ab/c/w", 1);
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  Cache::setXattrInt(fd, Cache::attrFrequency, 1024);
  Cache::setXattr(fd, Cache::attrStream, "s1");
  Cache::setXattrInt(fd, Cache::attrFrequency, 0); // leaves 1024
  Cache::setXattr(fd, Cache::attrStream, "");      // leaves s1
  // Written as unsigned decimal, so all 20 digits are stored, although attrTextToInt stops at
  // INT64_MAX when reading.
  Cache::setXattrInt(fd, Cache::attrExpiry, UINT64_MAX);
  char buf[64];
  ssize_t n = fgetxattr(fd, "user.vorn.frequency", buf, sizeof(buf));
  // The value is stored without a terminating zero, so its length comes from n, which is negative
  // on failure.
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "1024");
  n = fgetxattr(fd, "user.vorn.expiry", buf, sizeof(buf));
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "18446744073709551615");
  EXPECT_EQ(Cache::getXattr(fd, Cache::attrStream), "s1");
  EXPECT_EQ(Cache::getXattr(fd, Cache::attrGentime), "");
  close(fd);
  // The stored text is what the attr tool reports.
  std::string cmd = "getfattr --only-values -n user.vorn.stream " + path + " | grep -qx s1";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST(CacheAttribute, DecayHalvesEveryThreeDays){
  cacheAttribute r;
  r.frequency = 1025;
  r.lastdecay = 1700000000000ull;
  EXPECT_EQ(r.freq(r.lastdecay), 1025u);
  EXPECT_EQ(r.freq(r.lastdecay + day3), 512u); // 512.5 truncated
  EXPECT_EQ(r.freq(r.lastdecay + 2 * day3), 256u);
  // A clock stepped back: no decay, not 0.
  EXPECT_EQ(r.freq(r.lastdecay - 1000), 1025u);
  r.lastdecay = 0;
  // Counted from time 0 this is over 6500 half-lives, so nothing remains of the frequency.
  EXPECT_EQ(r.freq(1700000000000ull), 0u);
  r.frequency = UINT64_MAX;
  r.lastdecay = 5;
  // As a double this value rounds up to 2^64, which no longer fits in 64 bits; the result must
  // still be the maximum.
  EXPECT_EQ(r.freq(5), UINT64_MAX);
}

TEST(CacheAttribute, ScoreFromFrequencyGentimeAndSize){
  uint64_t now = 1700000000000ull;
  cacheAttribute r;
  r.frequency = 2048;
  r.lastdecay = now;
  r.size = 512;
  r.gentime = 3;
  // Frequency times gentime + 1, divided by size: 2048 * 4 / 512 = 16.
  EXPECT_DOUBLE_EQ(r.score(now), 2048.0 * 4 / 512);
  r.gentime = UINT32_MAX; // gentime + 1 does not wrap to 0
  EXPECT_DOUBLE_EQ(r.score(now), 2048.0 * 4294967296.0 / 512);
  r.size = 0;
  // Size 0 would be a division by zero, so the score is defined as 0.
  EXPECT_EQ(r.score(now), 0.0);
  r.size = 512;
  r.lastdecay = 0;
  EXPECT_EQ(r.score(now), 0.0);
}

TEST(CacheAttribute, CopyAndMove){
  cacheAttribute a;
  a.stream = "s";
  a.frequency = 1;
  a.size = 2;
  a.gentime = 3;
  a.lastdecay = 4;
  a.expiry = 5;
  cacheAttribute b(a);
  EXPECT_EQ(b.stream, "s");
  EXPECT_EQ(b.expiry, 5u);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  // Set only after the copy above, so that a and b do not own the same descriptor.
  b.fd = fds[0];
  cacheAttribute c(std::move(b));
  // The source must give up the descriptor, or both destructors would close it.
  EXPECT_EQ(b.fd, -1);
  EXPECT_EQ(c.fd, fds[0]);
  EXPECT_EQ(c.lastdecay, 4u);
} // c closes the pipe end

TEST(CacheAttribute, LogSafeEscapesOutsideBytes){
  EXPECT_EQ(Util::logSafe("plain/name.ts"), "plain/name.ts");
  // The backslash is escaped too, so an escape in the output cannot be confused with the same
  // characters in a name. The length is given because of the zero byte.
  EXPECT_EQ(Util::logSafe(std::string("a\nb\0c\x7f\xff\\", 8)), "a\\x0Ab\\x00c\\x7F\\xFF\\x5C");
}

TEST(CacheMapPath, LayoutExamples){
  Cache::setCachePath("/var/cache/vc");
  EXPECT_EQ(Cache::getCachePath(), "/var/cache/vc/");
  // The hash ypenhrhfbllqub gives the folders "yp" and "e". A hash-only name drops those three
  // letters, as the folders already hold them. A bare file name keeps its name without a hash.
  struct{
    const char *file;
    bool hashOnly;
    const char *copy;
  } cases[] = {
      {"/live/clip.mp4", false, "/var/cache/vc/yp/e/clip_ypenhrhfbllqub.mp4"},
      {"/live/clip.mp4", true, "/var/cache/vc/yp/e/nhrhfbllqub"},
      {"clip.mp4", false, "/var/cache/vc/il/n/clip.mp4"},
  };
  for (auto &c : cases){
    std::string f = c.file;
    // The path is replaced in place, and the false means that no folder is created.
    Cache::mapPath(f, false, c.hashOnly);
    EXPECT_EQ(f, c.copy) << c.file;
  }
  EXPECT_EQ(Secure::fnv1a("/live/clip.mp4"), "ypenhrhfbllqub");
}

// No copy name ever starts with "." (the utility would take it for a write
// in progress and never account or evict it) or is empty.
TEST(CacheMapPath, NamesNeverStartWithADot){
  Cache::setCachePath("/c/");
  // The hash goes before the last dot, so b.c.d becomes b.c_hash.d. With nothing before that dot,
  // the name starts with the underscore.
  struct{
    const char *file;
    const char *base; // with H for "_" + hash
  } cases[] = {{"/a/.x", "H.x"},   {"/a/..x", "H..x"}, {"/.x", "H.x"},     {".x", "H.x"},    {"/a/", "H"},
               {"/a/b", "bH"},     {"/a/b.c.d", "b.cH.d"}, {"/top.ts", "top.ts"}, {"", "H"},  {"/", "H"},
               {"/a/.", "H."},     {"/a/..", "H.."}};
  for (auto &c : cases){
    std::string f = c.file;
    std::string h = Secure::fnv1a(c.file);
    Cache::mapPath(f, false, false);
    std::string want = c.base;
    size_t at = want.find('H');
    if (at != std::string::npos){want.replace(at, 1, "_" + h);}
    EXPECT_EQ(f, "/c/" + h.substr(0, 2) + "/" + h.substr(2, 1) + "/" + want) << c.file;
  }
}

TEST(CacheMapPath, CreatesBothFolderLevels){
  CacheTree t;
  Cache::setCachePath(t.dir());
  std::string f = "/live/clip.mp4";
  Cache::mapPath(f, true, false);
  EXPECT_TRUE(t.exists("yp/e"));
  EXPECT_FALSE(t.exists("yp/e/clip_ypenhrhfbllqub.mp4"));
  // The previous call overwrote f with the copy's path, so it is set again before mapping.
  Cache::mapPath(f = "/live/clip.mp4", true, false); // existing folders are fine
  EXPECT_EQ(f, t.dir() + "yp/e/clip_ypenhrhfbllqub.mp4");
}

TEST(CacheOpenCopy, OnlyRegularFiles){
  CacheTree t;
  std::string file = t.add("ab/c/copy", 3);
  int fd = Cache::openCopy(file);
  ASSERT_GE(fd, 0);
  // The flag must be off on the descriptor handed out, so that later reads behave normally.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
  ASSERT_EQ(symlink(file.c_str(), (t.dir() + "ab/c/link").c_str()), 0);
  // Opening a FIFO for reading waits for a writer unless O_NONBLOCK is given, so a plain open
  // would hang here.
  ASSERT_EQ(mkfifo((t.dir() + "ab/c/fifo").c_str(), 0644), 0); // must not block
  t.mkdirs("ab/c/dir");
  const char *others[] = {"ab/c/link", "ab/c/fifo", "ab/c/dir", "ab/c/missing"};
  for (const char *o : others){EXPECT_EQ(Cache::openCopy(t.dir() + o), -1) << o;}
}
