// The controller stand-in writes a page the library reads as the suite's
// global configuration.
#include "lib/shared_memory.h"
#include "lib/stream.h"
#include "lib/util.h"
#include "test/support/fake_controller.h"
#include "test/support/shm_testing.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

TEST(FakeController, PageReadsThroughTheLibrary){
  VornTest::ScopedTmp tmp;
  VornTest::FakeController ctl;
  ASSERT_TRUE(ctl.ok());
  EXPECT_EQ(ctl.pagePath(), tmp.suiteDir() + "/VrnGlobalConfig");
  ctl.setString("cachePath", "/var/cache/vorn");
  ctl.setInt("cacheBytes", 1ll << 40);
  IPC::sharedPage page("/VrnGlobalConfig", 0, false, false);
  ASSERT_TRUE(page);
  Util::RelAccX t(page.mapped, true, page.len);
  ASSERT_TRUE(t.isReady());
  EXPECT_EQ(t.getFieldCount(), 6u);
  EXPECT_EQ(t.getRCount(), 1u);
  EXPECT_TRUE(t.isRecordAvailable(0));
  EXPECT_EQ(t.fieldAccessor("cachePath").string(0), "/var/cache/vorn");
  EXPECT_EQ(t.getInt("cacheBytes", 0), 1ull << 40);
  EXPECT_EQ(t.fieldAccessor("udpApi").string(0), ctl.udpApi());
  EXPECT_GT(t.getInt("systemBoot", 0), 0u);
  // A change while the reader holds the page is seen on the next read.
  ctl.setString("cachePath", "/elsewhere");
  ctl.setInt("cachePercent", 42);
  EXPECT_EQ(t.fieldAccessor("cachePath").string(0), "/elsewhere");
  EXPECT_EQ(t.getInt("cachePercent", 0), 42u);
}

TEST(FakeController, CustomFieldsAndWidths){
  VornTest::ScopedTmp tmp;
  VornTest::FakeController ctl({{"big", 0x10, 300}, {"s3", 0x22, 0}, {"neg", 0x23, 0}, {"raw", 0x40, 0},
                                {"huge", 0x30, 70000}, {"udpApi", 0x33, 0}});
  ASSERT_TRUE(ctl.ok());
  ctl.setInt("s3", 0x123456);
  ctl.setInt("neg", -7);
  ctl.setBytes("raw", std::string("\0\1\2", 3));
  IPC::sharedPage page("/VrnGlobalConfig", 0, false, false);
  Util::RelAccX t(page.mapped, true, page.len);
  ASSERT_TRUE(t.isReady());
  EXPECT_EQ(t.getFieldData("big").size, 300u);
  EXPECT_EQ(t.getFieldData("huge").size, 70000u);
  EXPECT_EQ(t.getInt("s3"), 0x123456u);
  EXPECT_EQ((int64_t)t.getInt("neg"), -7);
  EXPECT_EQ(t.getSize("raw", 0), 16u);
  EXPECT_EQ(t.fieldAccessor("udpApi").string(0), ctl.udpApi());
}

TEST(FakeController, ReceivesDatagrams){
  VornTest::ScopedTmp tmp;
  VornTest::FakeController ctl;
  ASSERT_TRUE(ctl.ok());
  std::string got;
  EXPECT_FALSE(ctl.receiveCommand(got, 50));
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(ctl.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(s, "{\"a\":1}", 7, 0, (sockaddr *)&a, sizeof(a)), 7);
  close(s);
  ASSERT_TRUE(ctl.receiveCommand(got, 2000));
  EXPECT_EQ(got, "{\"a\":1}");
}

TEST(FakeController, RemovesItsPage){
  VornTest::ScopedTmp tmp;
  std::string path;
  {
    VornTest::FakeController ctl;
    path = ctl.pagePath();
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
  }
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}
