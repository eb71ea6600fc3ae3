// A client page served from the cache utility's copy of its file.
#include "lib/cache.h"
#include "lib/shared_memory.h"
#include "test/support/fake_controller.h"
#include "test/support/shm_testing.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

// Follows a page from the cache: the entry is written first, then opened by its page name, and the
// fake controller receives the hit report.
TEST(SharedPageFromCache, MapsTheCachedCopyReadOnlyAndReportsAHit){
  VornTest::ScopedTmp tmp;
  VornTest::FakeController ctl;
  ASSERT_TRUE(ctl.ok());
  std::string cacheDir = tmp.dir() + "/cache/";
  mkdir(cacheDir.c_str(), 0755);
  // Both settings must be in place before cacheWrite, which needs to know where to store the
  // entry.
  ctl.setString("cachePath", cacheDir);
  ctl.setString("cacheSocket", ctl.udpApi());
  ASSERT_TRUE(Cache::cacheWrite("/VrnCachedPage", "cached bytes", 0, "", 0));
  std::string copy = "/VrnCachedPage";
  // Rewrites copy in place from the page name to the path of the cached file, which the hit report
  // and the access check below rely on.
  Cache::mapPath(copy, false, false);
  {
    IPC::sharedPage page("/VrnCachedPage", 0, false, true, true);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page.fromCache);
    EXPECT_GT(page.handle, 2);
    // The entry was stored without a terminator, so the comparison goes by length.
    EXPECT_EQ(std::string(page.mapped, page.len), "cached bytes");
    std::string got;
    ASSERT_TRUE(ctl.receiveCommand(got, 2000));
    EXPECT_EQ(got, "{\"hit\":\"" + copy + "\"}");
  }
  // Closing never removes the cached file.
  EXPECT_EQ(access(copy.c_str(), F_OK), 0);
  // Without back-off no hit is reported.
  IPC::sharedPage quiet("/VrnCachedPage", 0, false, false, true);
  ASSERT_TRUE(quiet);
  std::string got;
  // Waits 200 ms to give an unwanted report time to arrive.
  EXPECT_FALSE(ctl.receiveCommand(got, 200));
}

// Nothing was written to the cache here, so the request for a cached copy has to end at the
// master's own file.
TEST(SharedPageFromCache, FallsBackToThePageFile){
  VornTest::ScopedTmp tmp;
  VornTest::FakeController ctl;
  ASSERT_TRUE(ctl.ok());
  IPC::sharedPage master("/VrnPlain", 64, true);
  ASSERT_TRUE(master);
  memcpy(master.mapped, "page", 5);
  IPC::sharedPage page("/VrnPlain", 0, false, false, true);
  ASSERT_TRUE(page);
  EXPECT_FALSE(page.fromCache);
  EXPECT_STREQ(page.mapped, "page");
  page.mapped[0] = 'P'; // mapped writable: it is the page itself
  EXPECT_EQ(master.mapped[0], 'P');
}
