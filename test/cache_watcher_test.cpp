#include "src/utils/cache_watcher.h"
#include "lib/timing.h"
#include "test/support/log_capture.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace{
  // One watcher per process: the suite starts it once over a fresh folder.
  class WatcherTest : public ::testing::Test{
  protected:
    static std::string root;
    static void SetUpTestSuite(){
      char tmpl[] = "/tmp/vorn-watch-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      root = std::string(tmpl) + "/";
      ASSERT_EQ(mkdir((root + "ab").c_str(), 0755), 0);
      ASSERT_EQ(mkdir((root + "ab/c").c_str(), 0755), 0);
      ASSERT_TRUE(startWatcher(root));
    }
    static void TearDownTestSuite(){
      stopWatcher();
      std::string cmd = "rm -rf '" + root + "'";
      ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void SetUp() override{takeChanges();}

    // Waits for a wake-up, then takes what was recorded so far (events of one
    // action may arrive in several batches, so collect for a short while).
    static std::set<std::string> takeChanges(bool *rescan = 0){
      std::set<std::string> all;
      bool anyRescan = false;
      uint64_t until = Util::monotonicMs() + 300;
      while (Util::monotonicMs() < until){
        struct pollfd p = {fsPipe[0], POLLIN, 0};
        poll(&p, 1, 50);
        char buf[64];
        while (read(fsPipe[0], buf, sizeof(buf)) > 0){}
        std::lock_guard<std::mutex> lock(fsMutex);
        all.insert(fsChanges.begin(), fsChanges.end());
        fsChanges.clear();
        anyRescan |= fsRescan;
        fsRescan = false;
      }
      if (rescan){*rescan = anyRescan;}
      return all;
    }
    static void writeFile(const std::string &path, const std::string &data){
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0) << path;
      ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
      close(fd);
    }
  };
  std::string WatcherTest::root;
}// namespace

TEST_F(WatcherTest, RenamedCopyIsOneFinalPathAndTemporariesAreIgnored){
  writeFile(root + "ab/c/.tmp123", "data");
  ASSERT_EQ(rename((root + "ab/c/.tmp123").c_str(), (root + "ab/c/clip.mp4").c_str()), 0);
  EXPECT_EQ(takeChanges(), std::set<std::string>({"ab/c/clip.mp4"}));
}

TEST_F(WatcherTest, AttributeChangeAndDeletionAreRecorded){
  writeFile(root + "ab/c/f1", "x");
  takeChanges();
  ASSERT_EQ(setxattr((root + "ab/c/f1").c_str(), "user.vorn.frequency", "2048", 4, 0), 0);
  EXPECT_EQ(takeChanges(), std::set<std::string>({"ab/c/f1"}));
  ASSERT_EQ(unlink((root + "ab/c/f1").c_str()), 0);
  EXPECT_EQ(takeChanges(), std::set<std::string>({"ab/c/f1"}));
}

TEST_F(WatcherTest, NewFoldersAreRecordedAndWatched){
  ASSERT_EQ(mkdir((root + "qq").c_str(), 0755), 0);
  EXPECT_EQ(takeChanges(), std::set<std::string>({"qq"}));
  ASSERT_EQ(mkdir((root + "qq/z").c_str(), 0755), 0);
  EXPECT_EQ(takeChanges(), std::set<std::string>({"qq/z"}));
  writeFile(root + "qq/z/new", "y");
  EXPECT_EQ(takeChanges(), std::set<std::string>({"qq/z/new"}));
}

TEST_F(WatcherTest, FolderMovedInWithContentIsWatchedAndMovedOutIsRecorded){
  char tmpl[] = "/tmp/vorn-watch-out-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string outside = tmpl;
  ASSERT_EQ(mkdir((outside + "/m").c_str(), 0755), 0);
  writeFile(outside + "/m/old", "z");
  ASSERT_EQ(rename(outside.c_str(), (root + "mm").c_str()), 0);
  EXPECT_EQ(takeChanges(), std::set<std::string>({"mm"}));
  writeFile(root + "mm/m/later", "z");
  EXPECT_EQ(takeChanges(), std::set<std::string>({"mm/m/later"}));
  ASSERT_EQ(rename((root + "mm").c_str(), outside.c_str()), 0);
  EXPECT_EQ(takeChanges(), std::set<std::string>({"mm"}));
  // No longer reported under the old name.
  writeFile(outside + "/m/after", "z");
  EXPECT_TRUE(takeChanges().empty());
  std::string cmd = "rm -rf '" + outside + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST_F(WatcherTest, PathsOutsideTheLayoutAreIgnored){
  writeFile(root + "top", "a");          // level 1 file
  writeFile(root + "ab/level2", "a");    // level 2 file
  ASSERT_EQ(mkdir((root + "notlayout").c_str(), 0755), 0);
  writeFile(root + "notlayout/x", "a");
  ASSERT_EQ(mkdir((root + "ab/c/deep").c_str(), 0755), 0);
  writeFile(root + "ab/c/deep/x", "a");
  ASSERT_EQ(symlink("/tmp", (root + "ln").c_str()), 0);
  EXPECT_TRUE(takeChanges().empty());
}

// While the loop takes nothing, a storm of new names costs at most 65,536
// waiting paths: past that the names go and a rebuild is asked for.
TEST_F(WatcherTest, PendingChangesAreCapped){
  TestSupport::LogCapture log(3);
  ASSERT_EQ(mkdir((root + "st").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "st/s").c_str(), 0755), 0);
  Util::napMs(100); // the new folders are watched
  const int names = 66000;
  std::string dir = root + "st/s/";
  for (int i = 0; i < names; ++i){
    std::string n = dir + "f" + std::to_string(i);
    int fd = open(n.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    if (i % 1000 != 999){continue;}
    // Keep pace with the watcher, so that the kernel's queue (16,384
    // events) does not overflow first: the cap is what is tested.
    uint64_t until = Util::monotonicMs() + 2000;
    while (Util::monotonicMs() < until){
      {
        std::lock_guard<std::mutex> lock(fsMutex);
        EXPECT_LE(fsChanges.size(), 65536u);
        if (fsRescan || fsChanges.size() + 1000 > (size_t)i){break;}
      }
      Util::napMs(1);
    }
  }
  uint64_t until = Util::monotonicMs() + 3000;
  bool rescan = false;
  while (!rescan && Util::monotonicMs() < until){
    Util::napMs(20);
    std::lock_guard<std::mutex> lock(fsMutex);
    EXPECT_LE(fsChanges.size(), 65536u);
    rescan = fsRescan;
  }
  EXPECT_TRUE(rescan);
  std::string text = log.finish();
  EXPECT_NE(text.find("More than 65536 cache changes waiting"), std::string::npos) << text.substr(0, 2000);
  std::string cmd = "rm -rf '" + root + "st'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  takeChanges();
}

// Events lost in a queue overflow, among them the move of a folder out of
// the tree: the watch table is rebuilt from the walk, so the folder that
// left does not go on reporting under its old name.
TEST_F(WatcherTest, OverflowRebuildsTheWatchTable){
  char tmpl[] = "/tmp/vorn-watch-gone-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string outside = tmpl;
  ASSERT_EQ(mkdir((root + "ov").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "ov/o").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "fl").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "fl/f").c_str(), 0755), 0);
  takeChanges();
  {
    // Holding the lock stalls the watcher at its next publish, so the
    // kernel's queue (16,384 events by default) overflows.
    std::lock_guard<std::mutex> lock(fsMutex);
    for (int i = 0; i < 20000; ++i){
      int fd = open((root + "fl/f/n" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      close(fd);
    }
    ASSERT_EQ(rename((root + "ov").c_str(), (outside + "/ov").c_str()), 0);
  }
  // The overflow comes after the 16,384 queued events, which a sanitizer
  // build on a loaded machine takes a while to go through.
  bool rescan = false;
  for (uint64_t until = Util::monotonicMs() + 30000; !rescan && Util::monotonicMs() < until;){takeChanges(&rescan);}
  EXPECT_TRUE(rescan);
  writeFile(outside + "/ov/o/after", "z");
  EXPECT_TRUE(takeChanges().empty());
  // What is still in the tree is still watched.
  writeFile(root + "ab/c/still", "z");
  EXPECT_EQ(takeChanges(), std::set<std::string>({"ab/c/still"}));
  std::string cmd = "rm -rf '" + outside + "' '" + root + "fl'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  takeChanges();
}
