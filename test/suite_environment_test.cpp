/*
 * Checks how global options are read from the controller's shared page and how commands reach the
 * controller as UDP datagrams. Tests set up a ScopedTmp first, then a FakeController with the
 * fields they need, and then write values and read them back through Util. Log lines are compared
 * as well, since they distinguish a missing page, an unready page and an unreadable field. Two
 * tests fork, so that one process reads while the other changes the page.
 */
#include "lib/json.h"
#include "lib/stream.h"
#include "lib/timing.h"
#include "test/support/fake_controller.h"
#include "test/support/shm_testing.h"
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using VornTest::FakeController;
using VornTest::ScopedTmp;

// Reads one option with stderr captured and overwrites log with what was printed. GoogleTest
// allows one stderr capture at a time, so it can't be called while another is running.
static JSON::Value readLogged(const std::string &name, std::string &log){
  testing::internal::CaptureStderr();
  JSON::Value v = Util::readGlobalOption(name);
  log = testing::internal::GetCapturedStderr();
  return v;
}

TEST(GlobalOption, ValuesByFieldType){
  ScopedTmp tmp;
  std::vector<VornTest::ControllerField> fields = FakeController::defaultFields();
  fields.push_back({"text16", 0x30, 0});
  fields.push_back({"raw16", 0x40, 0});
  fields.push_back({"neg", 0x27, 0});
  fields.push_back({"neg2", 0x21, 0});
  fields.push_back({"u3", 0x12, 0});
  FakeController ctl(fields);
  ASSERT_TRUE(ctl.ok());
  ctl.setString("cachePath", "/srv/cache");
  // Doesn't fit in 32 bits, whose unsigned maximum is 4294967295, so a cut value would show.
  ctl.setInt("cacheBytes", 5000000000ll);
  ctl.setInt("cachePercent", 80);
  ctl.setString("text16", "abc");
  // The explicit length keeps the NUL in the middle, which a plain literal would end at.
  ctl.setBytes("raw16", std::string("ab\0d", 4));
  ctl.setInt("neg", -12345678901ll);
  ctl.setInt("neg2", -2);
  // 24 set bits have to come back as 16777215. Treating the top bit as a sign would give -1.
  ctl.setInt("u3", 0xFFFFFF);
  EXPECT_EQ(Util::readGlobalOption("cachePath"), JSON::Value("/srv/cache"));
  EXPECT_EQ(Util::readGlobalOption("cacheBytes").asInt(), 5000000000ll);
  EXPECT_EQ(Util::readGlobalOption("cachePercent"), JSON::Value(80));
  // Not set above, so this is what an unset string field gives: an empty string, not an empty
  // value of another kind.
  EXPECT_EQ(Util::readGlobalOption("cacheSocket"), JSON::Value(""));
  EXPECT_EQ(Util::readGlobalOption("udpApi").asString(), ctl.udpApi());
  EXPECT_EQ(Util::readGlobalOption("text16").asString(), "abc");
  // Raw fields come back at full size, here 4 bytes plus 12 zero bytes of padding. A string field
  // such as text16 ends at its first NUL.
  EXPECT_EQ(Util::readGlobalOption("raw16").asString(), std::string("ab\0d", 4) + std::string(12, '\0'));
  JSON::Value neg = Util::readGlobalOption("neg");
  EXPECT_TRUE(neg.isInt());
  EXPECT_EQ(neg.asInt(), -12345678901ll);
  EXPECT_EQ(Util::readGlobalOption("neg2").asInt(), -2);
  EXPECT_EQ(Util::readGlobalOption("u3").asInt(), 0xFFFFFF);
  // Every call reads the page afresh.
  ctl.setString("cachePath", "/srv/other");
  EXPECT_EQ(Util::readGlobalOption("cachePath").asString(), "/srv/other");
}

TEST(GlobalOption, MissingFieldAndUnreadableTypes){
  ScopedTmp tmp;
  std::vector<VornTest::ControllerField> fields = FakeController::defaultFields();
  // These three fields exist but have types the reader doesn't convert. That is logged as FAIL,
  // while a field that doesn't exist is logged as INFO. Both give an empty value.
  fields.push_back({"nested", 0x01, 64});
  fields.push_back({"packed", 0x50, 16});
  fields.push_back({"odd", 0x60, 4});
  FakeController ctl(fields);
  ASSERT_TRUE(ctl.ok());
  std::string log;
  JSON::Value v = readLogged("nope", log);
  EXPECT_TRUE(v.isEmpty());
  EXPECT_NE(log.find("INFO|"), std::string::npos);
  EXPECT_NE(log.find("Global configuration field missing: nope"), std::string::npos);
  for (const char *name : {"nested", "packed", "odd"}){
    v = readLogged(name, log);
    EXPECT_TRUE(v.isEmpty()) << name;
    EXPECT_NE(log.find(std::string("FAIL|")), std::string::npos) << name;
    EXPECT_NE(log.find(std::string("Global configuration setting for '") + name + "' is not an implemented datatype!"),
              std::string::npos)
        << log;
  }
}

TEST(GlobalOption, PageNotReady){
  ScopedTmp tmp;
  // The second argument leaves the page unready, so the read waits before it gives up.
  FakeController ctl(FakeController::defaultFields(), false);
  ASSERT_TRUE(ctl.ok());
  std::string log;
  uint64_t start = Util::monotonicMs();
  JSON::Value v = readLogged("cachePath", log);
  // The wait is about ten seconds, with 100 ms of tolerance. The test takes that long to run.
  EXPECT_GE(Util::monotonicMs() - start, 9900u);
  EXPECT_TRUE(v.isEmpty());
  EXPECT_NE(log.find("Global configuration options not ready; cannot read setting for 'cachePath'"), std::string::npos);
}

// A poll that must not wait: a missing or unready page answers at once,
// tells which, and leaves the log line to the caller.
TEST(GlobalOption, ReadWithoutWaitingReportsThePageState){
  ScopedTmp tmp;
  // Starts as ok, so that missing can only have been written by the call.
  Util::GlobalPage state = Util::GlobalPage::ok;
  testing::internal::CaptureStderr();
  uint64_t start = Util::monotonicMs();
  JSON::Value v = Util::readGlobalOption("cachePath", false, state);
  EXPECT_TRUE(v.isEmpty());
  EXPECT_EQ(state, Util::GlobalPage::missing);
  {
    FakeController ctl(FakeController::defaultFields(), false);
    ASSERT_TRUE(ctl.ok());
    // The value is in the page before it is ready, yet the next read must not return it until
    // setReady() has run.
    ctl.setString("cachePath", "/now");
    v = Util::readGlobalOption("cachePath", false, state);
    EXPECT_TRUE(v.isEmpty());
    EXPECT_EQ(state, Util::GlobalPage::notReady);
    ctl.setReady();
    v = Util::readGlobalOption("cachePath", false, state);
    EXPECT_EQ(state, Util::GlobalPage::ok);
    EXPECT_EQ(v.asString(), "/now");
  }
  // Covers all three reads together. One waiting read would exceed it many times over.
  EXPECT_LT(Util::monotonicMs() - start, 200u);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("configuration options"), std::string::npos) << log;
  testing::internal::CaptureStderr();
  // The caller can log the failure itself, with the same wording that the waiting read uses.
  Util::logGlobalPageFailure(Util::GlobalPage::notReady, "cachePath");
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Global configuration options not ready; cannot read setting for 'cachePath'"), std::string::npos);
}

TEST(GlobalOption, PageBecomesReadyWhileWaiting){
  ScopedTmp tmp;
  FakeController ctl(FakeController::defaultFields(), false);
  // Written before the page is marked ready, so the waiting child can't see a ready page without
  // the value.
  ctl.setString("cachePath", "/late");
  pid_t pid = fork();
  if (!pid){
    JSON::Value v = Util::readGlobalOption("cachePath");
    // The child reports through its exit code, because its assertions wouldn't reach the parent's
    // results. _exit skips destructors and exit handlers, so the child doesn't tear down the page
    // and directory the parent still uses.
    _exit(v.asString() == "/late" ? 0 : 1);
  }
  // Gives the child time to enter the wait, so the page becomes ready during it and not before.
  Util::napMs(500);
  ctl.setReady();
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(GlobalOption, RunningProcessSeesAChange){
  ScopedTmp tmp;
  FakeController ctl;
  ctl.setString("cachePath", "/first");
  pid_t pid = fork();
  if (!pid){
    uint64_t start = Util::monotonicMs();
    // Exit code 2 means the new value came without the old one having been seen, so the change was
    // not observed. Code 1 means that it didn't come within five seconds.
    bool sawFirst = false;
    while (Util::monotonicMs() - start < 5000){
      std::string v = Util::readGlobalOption("cachePath").asString();
      if (v == "/first"){sawFirst = true;}
      if (v == "/second"){_exit(sawFirst ? 0 : 2);}
      Util::napMs(20);
    }
    _exit(1);
  }
  // The child polls every 20 ms, which leaves it many reads of "/first" before the change.
  Util::napMs(300);
  ctl.setString("cachePath", "/second");
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(GlobalOption, HostilePagesReadSafely){
  ScopedTmp tmp;
  std::vector<VornTest::ControllerField> fields = FakeController::defaultFields();
  fields.push_back({"text16", 0x30, 0});
  FakeController ctl(fields);
  ASSERT_TRUE(ctl.ok());
  // A string field with no NUL is read up to its size, not beyond.
  ctl.setBytes("text16", std::string(16, 'Q'));
  ctl.setBytes("udpApi", std::string(128, 'U'));
  EXPECT_EQ(Util::readGlobalOption("text16").asString(), std::string(16, 'Q'));
  EXPECT_EQ(Util::readGlobalOption("udpApi").asString().size(), 128u);
  std::string log;
  // A record count far beyond the page: the table is refused at once.
  char *p = ctl.pageBytes();
  uint32_t huge = 0xFFFFFFFFu;
  // The record count lies at byte 2 of the page. It is copied with memcpy because that address may
  // not be aligned for a uint32_t.
  memcpy(p + 2, &huge, 4);
  uint64_t start = Util::monotonicMs();
  JSON::Value v = readLogged("cachePath", log);
  // The answer is the same "not ready" as in PageNotReady, but it has to come without the
  // ten-second wait.
  EXPECT_LT(Util::monotonicMs() - start, 1000u);
  EXPECT_TRUE(v.isEmpty());
  EXPECT_NE(log.find("not ready; cannot read setting"), std::string::npos);
  uint32_t one = 1;
  // With a valid count the same page is readable again, so the refusal isn't remembered between
  // calls.
  memcpy(p + 2, &one, 4);
  EXPECT_EQ(Util::readGlobalOption("text16").asString(), std::string(16, 'Q'));
  // The file cut short under the table.
  ASSERT_EQ(truncate(ctl.pagePath().c_str(), 100), 0);
  // The table no longer fits in the 100 bytes left of the file. The read has to end in a log line
  // and an empty value, not in a crash.
  v = readLogged("cachePath", log);
  EXPECT_TRUE(v.isEmpty());
  EXPECT_NE(log.find("FAIL|"), std::string::npos);
}

TEST(ControllerCommand, ArrivesAsOneCompactDatagram){
  ScopedTmp tmp;
  FakeController ctl;
  ASSERT_TRUE(ctl.ok());
  JSON::Value cmd;
  // Set in the order b, a, but sent as a, b: the text follows the sorted keys, not the order of
  // assignment.
  cmd["b"] = 1;
  cmd["a"] = "x";
  Util::sendControllerCommand(cmd);
  std::string got;
  ASSERT_TRUE(ctl.receiveCommand(got, 3000));
  EXPECT_EQ(got, "{\"a\":\"x\",\"b\":1}");
  // 15 bytes is the bare JSON text, so the datagram carries no newline or NUL at its end.
  EXPECT_EQ(got.size(), 15u);
  // A second receive must time out, which shows the command was sent once.
  EXPECT_FALSE(ctl.receiveCommand(got, 300));
  // The parsed text contains spaces and the sent text has none, so the value is written anew and
  // not passed through.
  JSON::Value nested = JSON::parseText("{\"cache\": {\"hits\": [1, 2], \"path\": \"/c\"}}");
  Util::sendControllerCommand(nested);
  ASSERT_TRUE(ctl.receiveCommand(got, 3000));
  EXPECT_EQ(got, "{\"cache\":{\"hits\":[1,2],\"path\":\"/c\"}}");
}

TEST(ControllerCommand, NeedsAUdpAddress){
  ScopedTmp tmp;
  FakeController ctl;
  ASSERT_TRUE(ctl.ok());
  // Only the scheme is wrong; the port is the controller's own. A datagram sent in spite of the
  // scheme would arrive there and be caught by the last check.
  ctl.setString("udpApi", "http://127.0.0.1:" + std::to_string(ctl.port()));
  testing::internal::CaptureStderr();
  Util::sendControllerCommand(JSON::Value("x"));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Local UDP API address not defined; can't send command to VornController!"), std::string::npos);
  std::string got;
  EXPECT_FALSE(ctl.receiveCommand(got, 300));
}

TEST(ControllerCommand, NoPageAtAll){
  ScopedTmp tmp;
  testing::internal::CaptureStderr();
  // Without a page there are two messages: one from reading 'udpApi', then one from the send that
  // has no address to use.
  Util::sendControllerCommand(JSON::Value("x"));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Could not open global configuration options to read setting for 'udpApi'"), std::string::npos);
  EXPECT_NE(log.find("Local UDP API address not defined"), std::string::npos);
}
