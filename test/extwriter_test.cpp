#include "lib/socket.h"
#include "lib/timing.h"
#include "lib/urireader.h"
#include "lib/util.h"
#include "test/support/fake_controller.h"
#include "test/support/object_store.h"
#include "test/support/shm_testing.h"
#include "test/support/util_fixtures.h"
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace{
  using TestSupport::ObjectStore;

  bool has(const std::string &text, const std::string &part){return text.find(part) != std::string::npos;}

  /// Runs the test inside a folder of its own as working directory.
  class InFolder{
  public:
    InFolder(){
      char buf[4096];
      old = getcwd(buf, sizeof(buf)) ? buf : "/";
      EXPECT_EQ(chdir(dir.path().c_str()), 0);
    }
    ~InFolder(){EXPECT_EQ(chdir(old.c_str()), 0);}
    VornTest::TempFolder dir;

  private:
    std::string old;
  };

  /// Entries of a protocol list: a host-order length, then the name.
  std::string protocols(const std::vector<std::string> &names){
    std::string out;
    for (const std::string &n : names){
      uint32_t len = (uint32_t)n.size();
      out.append((const char *)&len, 4);
      out += n;
    }
    return out;
  }

  std::string waitForFile(const std::string &path, size_t size){
    for (int i = 0; i < 500; ++i){
      std::string got = VornTest::readFile(path);
      if (got.size() >= size){return got;}
      Util::napMs(10);
    }
    return VornTest::readFile(path);
  }

  /// "/VrnExtWriters" with one record per (name, cmdline, protocol list).
  struct WritersPage{
    explicit WritersPage(const std::vector<std::vector<std::string>> &rows)
        : page("/VrnExtWriters", {{"name", 0x30, 64}, {"cmdline", 0x30, 512}, {"protocols", 0x40, 256}},
               (uint32_t)rows.size()){
      for (size_t i = 0; i < rows.size(); ++i){
        page.setString("name", rows[i][0], (uint32_t)i);
        page.setString("cmdline", rows[i][1], (uint32_t)i);
        page.setBytes("protocols", rows[i][2], (uint32_t)i);
      }
    }
    VornTest::ControllerPage page;
  };

  /// A writer (run by the shell, as a controller may register one) that
  /// stores its standard input in <dir>/<tag>.data and its last argument
  /// in <dir>/<tag>.arg.
  std::string writerCmd(const std::string &dir, const std::string &tag){
    return "/bin/sh -c 'cat > " + dir + "/" + tag + ".data; printf %s \"$0\" > " + dir + "/" + tag + ".arg'";
  }
}// namespace

TEST(ExternalWriter, LocalFiles){
  InFolder here;
  Socket::Connection c;
  ASSERT_TRUE(Util::externalWriter("out/a.ts", c));
  c.SendNow("first");
  c.close();
  EXPECT_EQ(VornTest::readFile(here.dir.at("out/a.ts")), "first");

  ASSERT_TRUE(Util::externalWriter("out/a.ts", c, true));
  c.SendNow("+more");
  // A second connection on the locked file gets false and empties nothing.
  Socket::Connection other;
  EXPECT_FALSE(Util::externalWriter("out/a.ts", other));
  EXPECT_FALSE(other.connected());
  EXPECT_FALSE(Util::externalWriter(here.dir.at("out/a.ts"), other, true));
  c.close();
  EXPECT_EQ(VornTest::readFile(here.dir.at("out/a.ts")), "first+more");

  ASSERT_TRUE(Util::externalWriter("out/a.ts", c));
  c.close();
  EXPECT_EQ(VornTest::readFile(here.dir.at("out/a.ts")), "");

  ASSERT_TRUE(VornTest::writeFile(here.dir.at("blocker"), "x"));
  std::string log = VornTest::captureStderr([&]{EXPECT_FALSE(Util::externalWriter("blocker/f.ts", c));});
  EXPECT_TRUE(has(log, "Cannot not create file " + here.dir.at("blocker/f.ts") + ": could not create parent folder"))
      << log;
}

TEST(ExternalWriter, RegisteredWriters){
  VornTest::ScopedTmp tmp;
  VornTest::TempFolder out;
  // Record 0 is removed; record 1 lists rtmp and an srt entry that passes
  // byte 256; record 2 is the srt writer.
  std::string overflow = protocols({"rtmp", std::string(242, 'x'), "srt"});
  ASSERT_EQ(overflow.size(), 4 + 4 + 4 + 242 + 4 + 3u);
  WritersPage writers({{"removed", writerCmd(out.path(), "w0"), protocols({"srt"})},
                       {"rtmp only", writerCmd(out.path(), "w1"), overflow},
                       {"srt writer", writerCmd(out.path(), "w2"), protocols({"rist", "srt"})}});
  writers.page.setCounters(1, 3);
  std::string target = "srt://127.0.0.1:9999?streamid=a:b";
  Socket::Connection c;
  std::string log = VornTest::captureStderr([&]{
    uint32_t level = Util::debugLevel;
    Util::debugLevel = 6;
    ASSERT_TRUE(Util::externalWriter(target, c));
    Util::debugLevel = level;
  });
  EXPECT_TRUE(has(log, "Using srt writer in order connect to URL with protocol srt")) << log;
  c.SendNow("what is sent");
  c.close();
  EXPECT_EQ(waitForFile(out.at("w2.arg"), target.size()), target);
  EXPECT_EQ(waitForFile(out.at("w2.data"), 12), "what is sent");
  Util::napMs(100);
  EXPECT_EQ(out.entries(), (std::vector<std::string>{"w2.arg", "w2.data"}));

  // A page that others may write is not trusted.
  ASSERT_EQ(chmod(writers.page.pagePath().c_str(), 0666), 0);
  log = VornTest::captureStderr([&]{EXPECT_FALSE(Util::externalWriter(target, c));});
  EXPECT_TRUE(has(log, "Refusing page /VrnExtWriters: writable by group or others")) << log;
  EXPECT_TRUE(has(log, "since we do not have a configured external writer to handle 'srt' protocols")) << log;
}

TEST(ExternalWriter, ProtocolListWalk){
  struct{
    std::string field;
    uint64_t size;
    std::vector<std::string> names;
  } cases[] = {
      {protocols({"srt", "rist"}), 256, {"srt", "rist"}},
      {protocols({"srt", "rist"}), 10, {"srt"}},
      {protocols({"a", ""}) + protocols({"b"}), 256, {"a"}},
      {protocols({std::string(244, 'x'), "srt"}), 256, {std::string(244, 'x'), "srt"}},
      {protocols({std::string(246, 'x'), "srt"}), 256, {std::string(246, 'x')}},
      {protocols({std::string(240, 'x'), "srt"}), 400, {std::string(240, 'x'), "srt"}},
      {std::string("\xff\xff\xff\xff", 4), 256, {}},
  };
  for (auto &c : cases){
    std::string field = c.field;
    field.resize(std::max<size_t>(field.size(), 400), '\0');
    std::vector<std::string> got;
    Util::walkProtocolList(field.data(), c.size, [&](const char *name, uint64_t len){
      got.emplace_back(name, len);
      return true;
    });
    EXPECT_EQ(got, c.names);
  }
}

TEST(ExternalWriter, NativeUploads){
  VornTest::ScopedTmp tmp;
  unsetenv("http_proxy");
  ObjectStore srv;
  std::string target = "http://user:pw0rd@127.0.0.1:" + std::to_string(srv.port) + "/up/a";
  Socket::Connection c;
  std::string log = VornTest::captureStderr([&]{
    uint32_t level = Util::debugLevel;
    Util::debugLevel = 6;
    ASSERT_TRUE(Util::externalWriter(target, c));
    c.SendNow("uploaded bytes");
    // The next call finishes the upload first.
    EXPECT_FALSE(Util::externalWriter("s3+http://k:s3cret@127.0.0.1/b/k", c));
    Util::debugLevel = level;
  });
  EXPECT_TRUE(has(log, "Using native HTTP PUT handler with protocol http")) << log;
  EXPECT_TRUE(has(log, "Server response to upload (before s3+http://k@127.0.0.1/b/k): 201 Created")) << log;
  EXPECT_TRUE(has(log, "Could not connect to 's3+http://k@127.0.0.1/b/k', since we do not have a configured "
                       "external writer to handle 's3+http' protocols"))
      << log;
  EXPECT_FALSE(has(log, "pw0rd") || has(log, "s3cret")) << log;
  EXPECT_FALSE(c.connected());
  HTTP::Downloader dl;
  ASSERT_TRUE(dl.get(srv.url("/_obj/up/a")));
  EXPECT_EQ(dl.const_data(), "uploaded bytes");
}

TEST(ExternalWriter, SignedPutAcceptedByStandIn){
  ObjectStore srv;
  for (const char *secret : {ObjectStore::secret, "wrong"}){
    HTTP::Downloader dl;
    HTTP::URL url(srv.s3Url("/bucket/put me"));
    url.pass = secret;
    Socket::Connection c;
    ASSERT_TRUE(dl.startPut(HTTP::s3SignedUrl(url, "PUT", dl), c));
    c.SendNow("signed body");
    c.SendNow("", 0);
    HTTP::Parser reply;
    while (!reply.readFrom(c) && c.connected()){c.spool();}
    EXPECT_EQ(reply.url, secret == ObjectStore::secret ? "201" : "403");
  }
  HTTP::Downloader dl;
  ASSERT_TRUE(dl.get(srv.url("/_obj/s3/bucket/put%20me")));
  EXPECT_EQ(dl.const_data(), "signed body");
}

// Slow: waits out the 5 s given to a silent server.
TEST(ExternalWriter, UnansweredUploadGivesUpAfterFiveSeconds){
  InFolder here;
  ObjectStore srv;
  Socket::Connection c;
  ASSERT_TRUE(Util::externalWriter(srv.url("/silent"), c));
  c.SendNow("never answered");
  uint64_t t0 = Util::monotonicMs();
  std::string log = VornTest::captureStderr([&]{ASSERT_TRUE(Util::externalWriter("next.ts", c));});
  uint64_t ms = Util::monotonicMs() - t0;
  EXPECT_TRUE(has(log, "No reply from remote server to PUT request")) << log;
  EXPECT_GE(ms, 4900u);
  EXPECT_LT(ms, 6500u);
  c.close();
}

TEST(ExternalWriter, RefusedTargetShowsNoSecret){
  VornTest::ScopedTmp tmp;
  Socket::Connection c;
  std::string log = VornTest::captureStderr([&]{
    EXPECT_FALSE(Util::externalWriter("s3+http://127.0.0.1/b/k?sig=hush&part=2", c));
  });
  EXPECT_TRUE(has(log, "Could not connect to 's3+http://127.0.0.1/b/k?sig=***&part=2'")) << log;
  EXPECT_FALSE(has(log, "hush")) << log;
}
