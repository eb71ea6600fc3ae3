#include "lib/defines.h"
#include "lib/timing.h"
#include "lib/urireader.h"
#include "test/support/object_store.h"
#include "test/support/py_peer.h"
#include "test/support/util_fixtures.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace{
  using TestSupport::ObjectStore;

  struct StringSink : public Util::DataCallback{
    std::string got;
    void onData(const char *d, size_t n) override{got.append(d, n);}
    size_t getDataCallbackPos() const override{return got.size();}
  };

  bool has(const std::string &text, const std::string &part){return text.find(part) != std::string::npos;}

  // The server records a request from its own thread, which may still be
  // handling a dropped connection: collect its log for up to 2 s.
  bool logged(ObjectStore &srv, const std::string &line){
    std::string log;
    for (int i = 0; i < 40; ++i){
      log += srv.takeLog();
      if (has(log, line)){return true;}
      Util::napMs(50);
    }
    ADD_FAILURE() << "not in the server's log: " << line << "\n" << log;
    return false;
  }

  std::string readAll(HTTP::URIReader &r){
    StringSink s;
    r.readEverything(s);
    return s.got;
  }

  class URIReaderHttp : public testing::Test{
  protected:
    void SetUp() override{
      unsetenv("http_proxy");
      unsetenv("S3_ACCESS_KEY_ID");
      unsetenv("S3_SECRET_ACCESS_KEY");
    }
    ObjectStore srv;
  };
}// namespace

TEST(URIReaderFile, StepsSeekAndBufferedReads){
  VornTest::TempFolder dir;
  std::string bytes = ObjectStore::objectBytes(150);
  ASSERT_TRUE(VornTest::writeFile(dir.at("f.bin"), bytes));
  HTTP::URIReader r(dir.at("f.bin"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r.isSeekable());
  EXPECT_EQ(r.getSize(), 150u);
  EXPECT_EQ(r.getHost(), "");
  EXPECT_EQ(r.getBinHost(), std::string(16, '\0'));
  StringSink s;
  EXPECT_EQ(r.readSome(100, s), 100u);
  EXPECT_EQ(r.readSome(100, s), 50u);
  EXPECT_TRUE(r.isEOF());
  EXPECT_EQ(r.readSome(100, s), 0u);
  EXPECT_EQ(s.got, bytes);

  ASSERT_TRUE(r.seekTo(140));
  char *out;
  size_t len;
  EXPECT_EQ(r.readSome(out, len, 6), 6u);
  EXPECT_EQ(std::string(out, len), bytes.substr(140, 6));
  EXPECT_EQ(r.readSome(out, len, 10), 4u);
  EXPECT_EQ(std::string(out, len), bytes.substr(146));
  EXPECT_FALSE(r.readExact(out, 1));

  // A link text is taken relative to the file opened last.
  ASSERT_TRUE(VornTest::writeFile(dir.at("g.bin"), "sibling"));
  ASSERT_TRUE(r.openUrl("g.bin"));
  Util::ResizeablePointer all;
  r.readEverything(all);
  EXPECT_EQ(std::string(all, all.size()), "sibling");
}

TEST(URIReaderFile, RefusedSources){
  VornTest::TempFolder dir;
  ASSERT_TRUE(VornTest::writeFile(dir.at("empty"), ""));
  struct{
    std::string uri, message;
  } cases[] = {
      {dir.at("empty"), "Memory-mapping file '" + dir.at("empty") + "' failed: "},
      {dir.at("missing"), "Opening file '" + dir.at("missing") + "' failed: No such file"},
      {"ftp://u:secret@h/x", "URI type not implemented: ftp://u@h/x"},
  };
  for (auto &c : cases){
    HTTP::URIReader r;
    std::string log = VornTest::captureStderr([&]{EXPECT_FALSE(r.openUrl(c.uri));});
    EXPECT_TRUE(has(log, c.message)) << log;
    EXPECT_FALSE(has(log, "secret")) << log;
    EXPECT_TRUE(r.isEOF());
  }
}

TEST(URIReaderClosedPort, NamesTheConnectError){
  unsetenv("http_proxy");
  std::string uri = "http://127.0.0.1:" + std::to_string(VornTest::freeLoopbackPort()) + "/x";
  std::string refused = strerror(ECONNREFUSED);
  HTTP::URIReader r;
  std::string log = VornTest::captureStderr([&]{EXPECT_FALSE(r.openUrl(uri));});
  EXPECT_TRUE(has(log, "Error getting URI info for '" + uri + "': 0 " + refused)) << log;
  EXPECT_TRUE(has(log, "Could not open '" + uri + "': " + refused)) << log;
  EXPECT_TRUE(r.isEOF());
}

TEST(URIReaderFile, StandardInputAndDescriptors){
  for (const HTTP::URL &uri : {HTTP::URL("-"), HTTP::URL("file://-")}){
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int saved = dup(0);
    ASSERT_EQ(dup2(p[0], 0), 0);
    HTTP::URIReader r(uri);
    dup2(saved, 0);
    close(saved);
    close(p[0]);
    ASSERT_TRUE(r) << uri.getUrl();
    EXPECT_EQ(r.getSize(), (size_t)-1);
    EXPECT_FALSE(r.isSeekable());
    EXPECT_FALSE(r.seekTo(0));
    ASSERT_EQ(write(p[1], "from a pipe", 11), 11);
    close(p[1]);
    EXPECT_EQ(readAll(r), "from a pipe");
    EXPECT_TRUE(r.isEOF());
  }
  // A descriptor handed in is read the same way, and owned by the reader.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "0123456789", 10), 10);
  close(p[1]);
  HTTP::URIReader r;
  ASSERT_TRUE(r.openFd(p[0]));
  char *out;
  EXPECT_TRUE(r.readExact(out, 4));
  EXPECT_EQ(std::string(out, 4), "0123");
  EXPECT_EQ(readAll(r), "456789");
}

TEST_F(URIReaderHttp, RangedObjectAndSeek){
  std::string bytes = ObjectStore::objectBytes(1000);
  HTTP::URIReader r(srv.url("/r?size=1000"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r.isSeekable());
  EXPECT_EQ(r.getSize(), 1000u);
  EXPECT_EQ(r.getHost(), "127.0.0.1");
  EXPECT_TRUE(readAll(r) == bytes);
  ASSERT_TRUE(r.seekTo(500));
  EXPECT_TRUE(readAll(r) == bytes.substr(500));
  EXPECT_EQ(srv.takeLog(), "HEAD /r?size=1000 -\nGET /r?size=1000 bytes=0-\nGET /r?size=1000 bytes=500-\n");

  // Buffered reads of a remote source.
  ASSERT_TRUE(r.seekTo(990));
  char *out;
  size_t len;
  EXPECT_EQ(r.readSome(out, len, 20), 10u);
  EXPECT_EQ(std::string(out, len), bytes.substr(990));
}

TEST_F(URIReaderHttp, StdlibServerHasNoRanges){
  VornTest::TempFolder dir;
  std::string bytes = ObjectStore::objectBytes(3000);
  ASSERT_TRUE(VornTest::writeFile(dir.at("obj.bin"), bytes));
  TestSupport::PyPeer py("import functools, http.server\n"
                         "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory='" +
                         dir.path() +
                         "')\n"
                         "h.func.log_message = lambda *a: None\n"
                         "s = http.server.HTTPServer(('127.0.0.1', 0), h)\n"
                         "print(s.server_address[1], flush=True)\n"
                         "s.handle_request(); s.handle_request()\n");
  std::string port = py.line();
  HTTP::URIReader r("http://127.0.0.1:" + port + "/obj.bin");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r.isSeekable());
  EXPECT_EQ(r.getSize(), 3000u);
  EXPECT_FALSE(r.seekTo(10));
  char *out;
  size_t len;
  r.readEverything(out, len);
  EXPECT_TRUE(std::string(out, len) == bytes) << len;
}

TEST_F(URIReaderHttp, ErrorAnswers){
  // HEAD refused: logged, the GET is still made, without a range.
  HTTP::URIReader r;
  std::string log = VornTest::captureStderr([&]{ASSERT_TRUE(r.openUrl(srv.url("/h405?size=300")));});
  EXPECT_TRUE(has(log, "Error getting URI info for '" + srv.url("/h405?size=300") + "': 405")) << log;
  EXPECT_FALSE(r.isSeekable());
  EXPECT_EQ(readAll(r), ObjectStore::objectBytes(300));
  EXPECT_EQ(srv.takeLog(), "HEAD /h405?size=300 -\nGET /h405?size=300 -\n");

  // GET answered 404: nothing of the error page reaches the sink.
  ASSERT_TRUE(r.openUrl(srv.url("/g404?size=10")));
  StringSink s;
  size_t got = 0;
  log = VornTest::captureStderr([&]{
    for (int i = 0; i < 200 && !r.isEOF() && !got; ++i){
      got = r.readSome(1000, s);
      Util::napMs(5);
    }
  });
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(has(log, "Received error response code 404 (Not Found)")) << log;
  EXPECT_TRUE(r.isEOF());
  EXPECT_EQ(s.got, "");

  // Every GET fails: the reader ends, it does not retry forever.
  r.downloader.retryCount = 2;
  ASSERT_TRUE(r.openUrl(srv.url("/fail?size=100")));
  EXPECT_TRUE(r.isSeekable());
  uint64_t t0 = Util::monotonicMs();
  log = VornTest::captureStderr([&]{EXPECT_EQ(readAll(r), "");});
  EXPECT_TRUE(r.isEOF());
  EXPECT_LT(Util::monotonicMs() - t0, 10000u);
  EXPECT_TRUE(has(log, "Exceeded retry limit")) << log;

  // Sizes past 32 bits.
  ASSERT_TRUE(r.openUrl(srv.url("/big")));
  EXPECT_EQ(r.getSize(), 5368709120ull);
  EXPECT_TRUE(r.isSeekable());
}

TEST_F(URIReaderHttp, DropMidBodyResumesAtAbsolutePosition){
  std::string bytes = ObjectStore::objectBytes(5000);
  HTTP::URIReader r(srv.url("/drop?size=5000&at=1234"));
  EXPECT_TRUE(readAll(r) == bytes);
  EXPECT_TRUE(logged(srv, "GET /drop?size=5000&at=1234 bytes=1234-\n"));

  // The second GET (after a seek to 1000) drops after 700 bytes: the resume
  // asks for 1700, not for 700.
  ASSERT_TRUE(r.openUrl(srv.url("/drop?size=5000&at=700&from=1000")));
  ASSERT_TRUE(r.seekTo(1000));
  char *out;
  size_t len;
  r.readEverything(out, len);
  EXPECT_TRUE(std::string(out, len) == bytes.substr(1000)) << len;
  EXPECT_TRUE(logged(srv, "GET /drop?size=5000&at=700&from=1000 bytes=1700-\n"));
}

TEST_F(URIReaderHttp, S3ObjectsAreSigned){
  std::string bytes = ObjectStore::objectBytes(300);
  std::string log = VornTest::captureStderr([&]{
    HTTP::URIReader r(srv.s3Url("/bucket/a%3Fb c?size=300"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r.isSeekable());
    EXPECT_TRUE(readAll(r) == bytes);
    ASSERT_TRUE(r.seekTo(100));
    EXPECT_TRUE(readAll(r) == bytes.substr(100));
  });
  EXPECT_EQ(srv.takeLog(), "HEAD /s3/bucket/a%3Fb%20c?size=300 -\nGET /s3/bucket/a%3Fb%20c?size=300 bytes=0-\n"
                           "GET /s3/bucket/a%3Fb%20c?size=300 bytes=100-\n");
  EXPECT_FALSE(has(log, ObjectStore::secret)) << log;
  EXPECT_FALSE(has(log, "s3cr%2F")) << log;

  // Credentials from the environment; they never show in the URI handed out.
  std::string bare = "s3+http://127.0.0.1:" + std::to_string(srv.port) + "/s3/bucket/k?size=40";
  HTTP::URIReader r;
  log = VornTest::captureStderr([&]{EXPECT_FALSE(r.openUrl(bare));});
  EXPECT_TRUE(has(log, "error s3 uri without credentials. Consider setting S3_ACCESS_KEY_ID env var")) << log;
  EXPECT_TRUE(r.isEOF());
  setenv("S3_ACCESS_KEY_ID", ObjectStore::key, 1);
  log = VornTest::captureStderr([&]{EXPECT_FALSE(r.openUrl(bare));});
  EXPECT_TRUE(has(log, "Consider setting S3_SECRET_ACCESS_KEY env var")) << log;
  setenv("S3_SECRET_ACCESS_KEY", ObjectStore::secret, 1);
  ASSERT_TRUE(r.openUrl(bare));
  EXPECT_EQ(readAll(r), ObjectStore::objectBytes(40));
  EXPECT_EQ(r.getURI().getUrl(), bare);
  srv.takeLog();

  // A wrong secret is refused by the stand-in.
  setenv("S3_SECRET_ACCESS_KEY", "wrong", 1);
  ASSERT_TRUE(r.openUrl(bare));
  log = VornTest::captureStderr([&]{EXPECT_EQ(readAll(r), "");});
  EXPECT_TRUE(has(log, "403")) << log;
}

TEST_F(URIReaderHttp, LinksFromRemoteStayRemote){
  HTTP::URIReader r(srv.url("/r?size=10"));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r.openUrl("r?size=20"));
  EXPECT_EQ(r.getSize(), 20u);
  for (const char *link : {"file:///etc/passwd", "file://-"}){
    std::string log = VornTest::captureStderr([&]{EXPECT_FALSE(r.openUrl(link)) << link;});
    EXPECT_TRUE(has(log, "names a local source")) << log;
    EXPECT_TRUE(r.isEOF());
  }
  EXPECT_TRUE(HTTP::isOpenableUrl(HTTP::URL("s3+https://h/b/k")));
  EXPECT_TRUE(HTTP::isOpenableUrl(HTTP::URL("-")));
  EXPECT_FALSE(HTTP::isOpenableUrl(HTTP::URL("ftp://h/x")));
  EXPECT_FALSE(HTTP::isOpenableUrl(HTTP::URL("/no/such/file")));
}

TEST_F(URIReaderHttp, RefusedLinkShowsNoPassword){
  HTTP::URIReader r(srv.url("/r?size=10"));
  ASSERT_TRUE(r);
  std::string log = VornTest::captureStderr([&]{EXPECT_FALSE(r.openUrl("file://user:secret@/etc/passwd"));});
  EXPECT_TRUE(has(log, "Link 'file://user@/etc/passwd' from remote")) << log;
  EXPECT_FALSE(has(log, "secret")) << log;
}
