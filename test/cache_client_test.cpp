// The cache client against a stand-in controller page and a real UDP
// listener on loopback: placement, atomic writes with attributes, reads
// with hit reports.
#include "lib/cache.h"
#include "lib/defines.h"
#include "lib/timing.h"
#include "src/utils/cache_accounting.h"
#include "src/utils/cache_layout.h"
#include "test/support/cache_tree.h"
#include "test/support/fake_controller.h"
#include "test/support/shm_testing.h"
#include "test/support/util_fixtures.h"
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <cstring>
#include <unistd.h>

namespace{
  // Each test gets its own controller page and cache tree. The client finds its directory through
  // the cachePath option, so a test moves the cache by changing that option.
  class Client : public ::testing::Test{
  protected:
    void SetUp() override{
      ASSERT_TRUE(ctl.ok());
      ctl.setString("cachePath", cache.dir());
      Util::debugLevel = DLVL_WARN;
    }
    void TearDown() override{Util::debugLevel = DLVL_INFO;}
    static std::string readAll(int fd){
      std::string out;
      char buf[256];
      ssize_t n;
      // An error ends the loop just as the end of the file does, so a bad descriptor yields an
      // empty string. The descriptor stays open for the caller to close.
      while ((n = read(fd, buf, sizeof(buf))) > 0){out.append(buf, (size_t)n);}
      return out;
    }
    /// Every entry of a folder, hidden ones included.
    static std::set<std::string> entries(const std::string &dir){
      std::set<std::string> out;
      DIR *d = opendir(dir.c_str());
      // A folder that can't be opened gives an empty set, so callers can't tell it from an empty
      // one.
      if (!d){return out;}
      while (dirent *e = readdir(d)){
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")){out.insert(e->d_name);}
      }
      closedir(d);
      return out;
    }
    VornTest::ScopedTmp tmp;
    VornTest::FakeController ctl;
    CacheTree cache;
  };
}// namespace

TEST_F(Client, LoadsTheDirectoryFromTheGlobalOption){
  EXPECT_TRUE(Cache::loadCachePath());
  EXPECT_EQ(Cache::getCachePath(), cache.dir());
  // Takes off the trailing slash that dir() carries; loading has to put it back.
  std::string noSlash = cache.dir().substr(0, cache.dir().size() - 1);
  ctl.setString("cachePath", noSlash);
  EXPECT_TRUE(Cache::loadCachePath());
  EXPECT_EQ(Cache::getCachePath(), cache.dir());
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
  ctl.setString("cachePath", "rel/cache");
  EXPECT_TRUE(Cache::loadCachePath());
  EXPECT_EQ(Cache::getCachePath(), std::string(cwd) + "/rel/cache/");
  // Only the closing slash is added: the doubled slash, the .. and the # and ? stay as written,
  // neither resolved nor read as parts of a URL.
  ctl.setString("cachePath", "/odd//dir#1/../x?");
  EXPECT_TRUE(Cache::loadCachePath());
  EXPECT_EQ(Cache::getCachePath(), "/odd//dir#1/../x?/"); // as the utility spells its keys
  // An empty option also drops the path loaded just before, so reads then give -1 and writes
  // false.
  ctl.setString("cachePath", "");
  EXPECT_FALSE(Cache::loadCachePath());
  EXPECT_FALSE(Cache::hasCachePath());
  EXPECT_EQ(Cache::cacheRead("/live/clip.mp4", true), -1);
  EXPECT_FALSE(Cache::cacheWrite("/live/clip.mp4", "data", 1, "s", 0));
}

TEST_F(Client, WritesAtomicallyWithAttributes){
  // The write stamps lastdecay itself, so the test can only pin it between clock readings taken
  // before and after.
  uint64_t before = Util::currentUnixMs();
  ASSERT_TRUE(Cache::cacheWrite("/live/clip.mp4", "first", 7, "live+cam", 1800000000000ull));
  // The folders repeat the first three letters of the suffix: ypenhrhfbllqub goes under yp, then
  // e.
  std::string copy = cache.dir() + "yp/e/clip_ypenhrhfbllqub.mp4";
  cacheAttribute rec(copy);
  EXPECT_EQ(rec.size, 5u);
  EXPECT_EQ(rec.stream, "live+cam");
  EXPECT_EQ(rec.frequency, 1024u);
  EXPECT_EQ(rec.gentime, 7u);
  EXPECT_GE(rec.lastdecay, before);
  EXPECT_LE(rec.lastdecay, Util::currentUnixMs());
  EXPECT_EQ(rec.expiry, 1800000000000ull);

  // Opened before the overwrite and read after it: had the second write truncated the file in
  // place, this descriptor would no longer yield the first content.
  int old = Cache::cacheRead("/live/clip.mp4", false);
  ASSERT_GE(old, 0);
  // This overload lets the caller write the content through a descriptor. The zero gentime and
  // expiry and the empty stream must not bring over the attributes of the first copy.
  ASSERT_TRUE(Cache::cacheWrite("/live/clip.mp4", [](int fd){EXPECT_EQ(write(fd, "second!", 7), 7);}, 0, "", 0));
  EXPECT_EQ(readAll(old), "first"); // the old copy stays whole for its reader
  close(old);
  int fresh = Cache::cacheRead("/live/clip.mp4", false);
  EXPECT_EQ(readAll(fresh), "second!");
  close(fresh);
  // Without gentime, expiry and stream only frequency and last decay are set.
  char names[1024];
  ssize_t len = listxattr(copy.c_str(), names, sizeof(names));
  std::set<std::string> got;
  // listxattr packs the names one after another, each ended by a zero byte, hence the step of
  // strlen plus one. If it fails, len is -1, the loop doesn't run and the comparison below fails.
  for (ssize_t i = 0; i < len; i += (ssize_t)strlen(names + i) + 1){got.insert(names + i);}
  EXPECT_EQ(got, (std::set<std::string>{"user.vorn.frequency", "user.vorn.lastdecay"}));
  // No temporary file is left in the folder.
  EXPECT_EQ(system(("test -z \"$(ls -A " + cache.dir() + "yp/e | grep -v '^clip_')\"").c_str()), 0);
}

TEST_F(Client, RefusesEmptyContentAndCreatesNothing){
  // Forgetting the path makes the next write load it from the controller again, which the check
  // after it relies on.
  Cache::setCachePath("");
  EXPECT_FALSE(Cache::cacheWrite("/live/clip.mp4", "", 1, "s", 0));
  EXPECT_EQ(Cache::getCachePath(), cache.dir()); // the directory is loaded before the content is looked at
  EXPECT_FALSE(Cache::cacheWrite("/live/clip.mp4", std::function<void(int)>(), 1, "s", 0));
  EXPECT_FALSE(cache.exists("yp"));
}

TEST_F(Client, ReadSendsOneHitDatagram){
  ctl.setString("cacheSocket", ctl.udpApi());
  std::string got;
  // A miss sends no hit, even when a report is asked for.
  EXPECT_EQ(Cache::cacheRead("/never/written", true), -1);
  EXPECT_FALSE(ctl.receiveCommand(got, 200));

  ASSERT_TRUE(Cache::cacheWrite("/live/clip.mp4", "x", 0, "", 0));
  int fd = Cache::cacheRead("/live/clip.mp4", false);
  EXPECT_GE(fd, 0);
  close(fd);
  EXPECT_FALSE(ctl.receiveCommand(got, 200));

  fd = Cache::cacheRead("/live/clip.mp4", true);
  EXPECT_GE(fd, 0);
  close(fd);
  // Waits longer than the 200 ms used where nothing should come: an arriving datagram ends the
  // wait early, while a silent check costs its full time.
  ASSERT_TRUE(ctl.receiveCommand(got, 2000));
  EXPECT_EQ(got, "{\"hit\":\"" + cache.dir() + "yp/e/clip_ypenhrhfbllqub.mp4\"}");

  ctl.setString("cacheSocket", "http://127.0.0.1:" + std::to_string(ctl.port()) + "/");
  fd = Cache::cacheRead("/live/clip.mp4", true);
  EXPECT_GE(fd, 0); // the read works, no datagram goes out
  close(fd);
  EXPECT_FALSE(ctl.receiveCommand(got, 200));
}

// What the client writes, the utility accounts and can evict.
TEST_F(Client, CopiesAreAccountedByTheUtility){
  // The accounting is global to the process, so it is emptied before and after to keep records of
  // other tests out.
  resetAccounting();
  ASSERT_TRUE(Cache::cacheWrite("/a/.hidden", "12345", 3, "s", 0));
  ASSERT_TRUE(openCacheRoot(cache.dir()));
  std::string copy = "/a/.hidden";
  // Rewrites copy in place from the requested path to the path in the cache, which is also the key
  // of attributeMap.
  Cache::mapPath(copy, false, false);
  accountFile(copy, 0);
  // Must come before the lookups below, since operator[] would insert an empty record for a
  // missing key.
  ASSERT_EQ(attributeMap.count(copy), 1u);
  EXPECT_EQ(attributeMap[copy].size, 5u);
  EXPECT_GT(attributeMap[copy].score(Util::currentUnixMs()), 0.0);
  resetAccounting();
  closeCacheRoot();
}

// A stand-in utility beside the test program records how it was started.
TEST_F(Client, WipeStartsTheUtilityBesideTheProgram){
  std::string fake = std::string(VORN_BIN_DIR) + "/test/VornUtilCache";
  std::string log = cache.dir() + "args";
  {
    // Written under another name, made executable and then renamed, so the utility's name never
    // stands for a half-written script.
    FILE *f = fopen((fake + ".tmp").c_str(), "w");
    ASSERT_TRUE(f);
    // The script ends each argument with a bar and moves the log into place when it is complete,
    // so the polling below can't see part of it. The doubled percent sign leaves a single one for
    // the shell's printf.
    fprintf(f, "#!/bin/sh\nprintf '%%s|' \"$@\" >> '%s.part' && mv '%s.part' '%s'\n", log.c_str(), log.c_str(),
            log.c_str());
    fclose(f);
    ASSERT_EQ(chmod((fake + ".tmp").c_str(), 0755), 0);
    ASSERT_EQ(rename((fake + ".tmp").c_str(), fake.c_str()), 0);
  }
  // The log expected at the end holds the arguments of the third call alone, so neither this call
  // nor the next may start the utility.
  Cache::wipeStream("", false, false);
  Cache::wipeStream("live", false, true);
  testing::internal::CaptureStderr();
  // The leading dash and the space show that the stream travels as one argument, not split by a
  // shell.
  Cache::wipeStream("-live+x y", true, false);
  std::string warned = testing::internal::GetCapturedStderr();
  EXPECT_NE(warned.find("WARN|"), std::string::npos) << warned;
  EXPECT_NE(warned.find("Suffix-only wipe of stream -live+x y"), std::string::npos) << warned;
  std::string got;
  // The utility runs on its own, so its log is polled for: 200 tries of 10 ms, about 2 s at most.
  for (int i = 0; i < 200 && !cache.exists("args"); ++i){usleep(10000);}
  unlink(fake.c_str());
  FILE *f = fopen(log.c_str(), "r");
  ASSERT_TRUE(f);
  char buf[256] = {0};
  ASSERT_TRUE(fgets(buf, sizeof(buf), f));
  fclose(f);
  EXPECT_EQ(std::string(buf), "-s|-live+x y|--suffix-only|"); // only the one real call
}

// A link planted in place of either folder level makes the write fail and
// puts nothing where it points; a link in place of the copy is replaced.
TEST_F(Client, WritesNeverFollowPlantedLinks){
  struct Case{
    const char *name;
    std::string folders; // made before the link
    std::string link;    // relative to the cache directory
    const char *warning;
  };
  std::vector<Case> cases = {
      {"level 1", "", "yp", "Cache folder "},
      {"level 2", "yp", "yp/e", "Cache folder "},
  };
  for (const Case &c : cases){
    CacheTree fresh;
    ctl.setString("cachePath", fresh.dir());
    TempDir outside;
    if (!c.folders.empty()){fresh.mkdirs(c.folders);}
    ASSERT_EQ(symlink(outside.dir().c_str(), (fresh.dir() + c.link).c_str()), 0) << c.name;
    // With e present behind the link, a write that followed it would succeed, so the refusal can't
    // come from a missing folder.
    if (c.link == "yp"){ASSERT_EQ(mkdir((outside.dir() + "e").c_str(), 0755), 0);} // the path would resolve fully
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Cache::cacheWrite("/live/clip.mp4", "data", 1, "s", 0)) << c.name;
    EXPECT_FALSE(Cache::cacheWrite("/live/clip.mp4", [](int fd){EXPECT_EQ(write(fd, "w", 1), 1);}, 1, "s", 0))
        << c.name;
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.warning), std::string::npos) << c.name << ": " << log;
    std::set<std::string> expected;
    if (c.link == "yp"){expected.insert("e");}
    EXPECT_EQ(entries(outside.dir()), expected) << c.name;
    // In the level 2 case there is no e outside, and the set is empty because the folder can't be
    // opened.
    EXPECT_TRUE(entries(outside.dir() + "e").empty()) << c.name;
  }

  ctl.setString("cachePath", cache.dir());
  TempDir outside;
  std::string target = outside.dir() + "kept";
  ASSERT_TRUE(VornTest::writeFile(target, "outside"));
  cache.mkdirs("yp/e");
  std::string copy = cache.dir() + "yp/e/clip_ypenhrhfbllqub.mp4";
  ASSERT_EQ(symlink(target.c_str(), copy.c_str()), 0);
  ASSERT_TRUE(Cache::cacheWrite("/live/clip.mp4", "inside", 0, "", 0));
  EXPECT_EQ(VornTest::readFile(target), "outside");
  struct stat st;
  // lstat looks at the entry itself; stat would follow a surviving link and report its target as a
  // regular file.
  ASSERT_EQ(lstat(copy.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(VornTest::readFile(copy), "inside");
  EXPECT_EQ(entries(cache.dir() + "yp/e"), std::set<std::string>{"clip_ypenhrhfbllqub.mp4"});
}

// Two client processes writing the same copy into a fresh cache: both make
// the folders, and the copy left at the end is one whole version.
TEST_F(Client, RacingWritersLeaveOneWholeCopy){
  std::string tool = std::string(VORN_BIN_DIR) + "/test/cache_client_tool";
  std::string loop = "for i in $(seq 25); do '" + tool + "' write /live/race.ts %s 1 s 0 >/dev/null || exit 1; done";
  char a[512], b[512];
  snprintf(a, sizeof(a), loop.c_str(), "300000");
  snprintf(b, sizeof(b), loop.c_str(), "200000");
  // The first loop runs in the background and the second in front. wait passes on the status of
  // the first, so system returns 0 only if both succeeded.
  std::string both = "(" + std::string(a) + ") & p=$!; (" + b + ") || exit 1; wait $p";
  ASSERT_EQ(system(both.c_str()), 0);
  ASSERT_TRUE(Cache::loadCachePath());
  std::string copy = "/live/race.ts";
  Cache::mapPath(copy, false, false);
  std::string seen = VornTest::readFile(copy);
  // Either writer may finish last, so both lengths are right; any other would mean a partial or
  // mixed copy.
  EXPECT_TRUE(seen.size() == 300000u || seen.size() == 200000u) << seen.size();
  EXPECT_EQ(seen.find_first_not_of('x'), std::string::npos);
  std::string folder = copy.substr(0, copy.rfind('/'));
  EXPECT_EQ(entries(folder), std::set<std::string>{copy.substr(copy.rfind('/') + 1)});
}
