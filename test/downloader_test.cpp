#include "lib/downloader.h"
#include "lib/secure.h"
#include "lib/timing.h"
#include "test/support/http_scenarios.h"
#include "test/support/test_pki.h"
#include "test/support/util_fixtures.h"
#include <cerrno>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

namespace{
  using TestSupport::HttpScenarios;

  /// A sink that keeps what it gets.
  struct StringSink : public Util::DataCallback{
    std::string got;
    void onData(const char *d, size_t n) override{got.append(d, n);}
    size_t getDataCallbackPos() const override{return got.size();}
  };

  bool has(const std::string &text, const std::string &part){return text.find(part) != std::string::npos;}

  /// Every test talks to its own scenario server, never through a proxy.
  class Downloader : public testing::Test{
  protected:
    void SetUp() override{unsetenv("http_proxy");}
    HttpScenarios srv;
  };

  std::string portText(const HttpScenarios &s){return std::to_string(s.port);}

  /// Every byte as a %-escape, decoded by the server: a query value that
  /// shows none of its text in our own log lines.
  std::string escapeAll(const std::string &text){
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text){out += std::string("%") + hex[c >> 4] + hex[c & 15];}
    return out;
  }
}// namespace

TEST_F(Downloader, RequestBytesAndReuse){
  HTTP::Downloader d;
  ASSERT_TRUE(d.get(srv.url("/p a/t?x=a+b&k&y=%41")));
  EXPECT_EQ(d.const_data(), "plain");
  EXPECT_EQ(srv.takeLog(), "GET /p%20a/t?x=a+b&k&y=%41 HTTP/1.1\nAccept: */*\nHost: 127.0.0.1:" + portText(srv) +
                               "\nUser-Agent: VornServer/3.13.1\nX-Version: 3.13.1\n\n");
  EXPECT_EQ(d.httpParser.GetVar("x"), "");  // the parser now holds the response
  // One connection for two requests to the same place.
  int local = Socket::getSocketName(d.getSocket().getSocket()).port();
  ASSERT_TRUE(d.get(srv.url("/file?size=10")));
  EXPECT_EQ(Socket::getSocketName(d.getSocket().getSocket()).port(), local);
  EXPECT_TRUE(d.succeeded());
  // Not requestable: nothing is tried.
  std::string log = VornTest::captureStderr([&]{
    EXPECT_FALSE(d.get("ftp://127.0.0.1/x"));
    EXPECT_FALSE(d.get("http:///nohost"));
  });
  EXPECT_EQ(VornTest::countOf(log, "Protocol not supported: ftp"), 1u) << log;
}

TEST_F(Downloader, RedirectsAndDepth){
  HTTP::Downloader d;
  StringSink sink;
  // An interim answer is skipped; only the final body reaches the sink.
  ASSERT_TRUE(d.get(HTTP::URL(srv.url("/interim")), "GET", 6, sink));
  EXPECT_EQ(sink.got, "final");
  EXPECT_EQ(d.statusNumber(), 200u);
  sink.got.clear();
  ASSERT_TRUE(d.get(HTTP::URL(srv.url("/redir")), "GET", 6, sink));
  // The redirect's own page never reaches the sink.
  EXPECT_TRUE(sink.got == HttpScenarios::fileBytes(300));
  EXPECT_EQ(d.currentLink().path, "file");
  StringSink none;
  std::string log = VornTest::captureStderr([&]{EXPECT_FALSE(d.get(HTTP::URL(srv.url("/redir")), "GET", 0, none));});
  EXPECT_TRUE(has(log, "Maximum recursion depth reached")) << log;
  EXPECT_EQ(none.got, "");
}

TEST_F(Downloader, BasicAndDigestAuthentication){
  HTTP::Downloader d;
  HTTP::URL basic(srv.url("/basic"));
  basic.user = "user";
  basic.pass = "pass";
  ASSERT_TRUE(d.get(basic, "GET", 6));
  EXPECT_EQ(d.const_data(), "basic ok");
  std::string log = srv.takeLog();
  EXPECT_EQ(VornTest::countOf(log, "GET /basic"), 2u) << log;
  EXPECT_EQ(VornTest::countOf(log, "Authorization: Basic dXNlcjpwYXNz"), 1u) << log;

  HTTP::Downloader dd;
  HTTP::URL digest(srv.url("/digest?q=a%20b&r"));
  digest.user = "user";
  digest.pass = "pass";
  ASSERT_TRUE(dd.get(digest, "GET", 6));
  EXPECT_EQ(dd.const_data(), "digest ok");
  ASSERT_TRUE(dd.fetchHead(digest));
  EXPECT_EQ(dd.statusNumber(), 200u);

  HTTP::Downloader anon;
  log = VornTest::captureStderr([&]{EXPECT_FALSE(anon.fetchHead(HTTP::URL(srv.url("/basic"))));});
  EXPECT_TRUE(has(log, "Authentication required but not included in URL")) << log;
}

TEST_F(Downloader, CredentialsStayWithTheirHost){
  HTTP::Downloader d;
  ASSERT_TRUE(d.get(srv.url("/cookie")));
  EXPECT_EQ(d.getCookie(), "a=b");
  ASSERT_TRUE(d.get(srv.url("/plain")));
  ASSERT_TRUE(d.get(srv.url("/plain", true)));
  std::string log = srv.takeLog();
  size_t other = log.find("GET /plain HTTP/1.1\nAccept: */*\nHost: 127.0.0.2");
  ASSERT_NE(other, std::string::npos) << log;
  EXPECT_TRUE(has(log.substr(0, other), "Cookie: a=b")) << log;
  EXPECT_FALSE(has(log.substr(other), "Cookie")) << log;

  // A redirect to another host drops Authorization and cookies.
  HTTP::Downloader r;
  r.putHeader("Authorization", "Bearer s3cret");
  ASSERT_TRUE(r.get(srv.url("/cookieaway?to=" + srv.url("/plain", true))));
  log = srv.takeLog();
  other = log.find("Host: 127.0.0.2");
  ASSERT_NE(other, std::string::npos) << log;
  EXPECT_TRUE(has(log.substr(0, other), "Authorization: Bearer s3cret"));
  EXPECT_FALSE(has(log.substr(other), "Authorization")) << log;
  EXPECT_FALSE(has(log.substr(other), "Cookie")) << log;
}

TEST_F(Downloader, RedirectTargetsShowNoPassword){
  std::string closed = std::to_string(VornTest::freeLoopbackPort());
  std::string good = "http://user:secret@127.0.0.1:" + portText(srv) + "/plain";
  std::string gone = "http://user:secret@127.0.0.1:" + closed + "/x";
  struct{
    bool head;
    std::string to, shown;
    bool ok;
  } cases[] = {
      {false, good, "http://user@127.0.0.1:" + portText(srv) + "/plain", true},
      {false, gone, "http://user@127.0.0.1:" + closed + "/x", false},
      {true, good, "http://user@127.0.0.1:" + portText(srv) + "/plain", true},
      {true, gone, "http://user@127.0.0.1:" + closed + "/x", false},
      {false, "//user:secret@127.0.0.1:" + closed + "/x", "http://user@127.0.0.1:" + closed + "/x", false},
      {false, "ftp://user:secret@127.0.0.1/x", "ftp://user@127.0.0.1/x", false},
  };
  for (auto &c : cases){
    HTTP::Downloader d;
    d.retryCount = 1;
    // The server decodes the value: its Location holds the password.
    HTTP::URL from(srv.url("/away?to=" + escapeAll(c.to)));
    std::string log = VornTest::captureStderr([&]{
      VornTest::LevelGuard all(10);
      EXPECT_EQ(c.head ? d.fetchHead(from) : d.get(from, "GET", 6), c.ok) << c.to;
    });
    EXPECT_TRUE(has(log, "Following redirect to " + c.shown)) << log;
    EXPECT_FALSE(has(log, "secret")) << log;
  }
}

TEST_F(Downloader, DataTimeoutFollowsProgress){
  HTTP::Downloader d;
  d.dataTimeout = 1;
  d.retryCount = 1;
  // 40 KB a second keeps moving the mark.
  ASSERT_TRUE(d.get(srv.url("/slow?every=20000&secs=3")));
  EXPECT_EQ(d.const_data().size(), 120000u);
  uint64_t start = Util::monotonicMs();
  std::string log = VornTest::captureStderr([&]{EXPECT_FALSE(d.get(srv.url("/slow?every=100&secs=6")));});
  EXPECT_TRUE(has(log, "Timeout while retrieving")) << log;
  EXPECT_LT(Util::monotonicMs() - start, 5500u);
}

TEST_F(Downloader, AttemptsAndResume){
  // A port nobody listens on: six connection attempts, then the limit.
  int port = VornTest::freeLoopbackPort();
  HTTP::Downloader d;
  std::string log = VornTest::captureStderr([&]{
    VornTest::LevelGuard medium(5);
    EXPECT_FALSE(d.get("http://127.0.0.1:" + std::to_string(port) + "/x"));
  });
  EXPECT_EQ(VornTest::countOf(log, "Retrieving http://127.0.0.1"), 1u) << log;
  EXPECT_EQ(VornTest::countOf(log, "Lost connection while retrieving"), 4u) << log;
  EXPECT_TRUE(has(log, "Exceeded retry limit while retrieving")) << log;
  EXPECT_TRUE(has(log, "(5/5)")) << log;

  // A drop mid-body resumes: by range, or skipping what a 200 repeats.
  std::string want = HttpScenarios::fileBytes(300000);
  for (const char *path : {"/drop?size=300000&at=100000", "/drop200?size=300000&at=100000"}){
    HTTP::Downloader r;
    StringSink sink;
    ASSERT_TRUE(r.get(HTTP::URL(srv.url(path)), "GET", 6, sink)) << path;
    EXPECT_EQ(Secure::sha256(sink.got), Secure::sha256(want)) << path;
    log = srv.takeLog();
    EXPECT_TRUE(has(log, "Range: bytes=100000-")) << log;
    EXPECT_FALSE(r.extraHeaders.count("Range"));
  }
  // A 206 that does not start where the resume asked fails the attempt;
  // without progress the attempts are not renewed.
  HTTP::Downloader bad;
  bad.retryCount = 2;
  StringSink badSink;
  log = VornTest::captureStderr([&]{
    EXPECT_FALSE(bad.get(HTTP::URL(srv.url("/badrange?size=30000&at=10000")), "GET", 6, badSink));
  });
  EXPECT_TRUE(has(log, "Resumed range starts at bytes 0-29999/30000, not at 10000")) << log;
  EXPECT_EQ(badSink.got.size(), 10000u);
  // The default sink keeps what the first attempt collected.
  HTTP::Downloader own;
  ASSERT_TRUE(own.get(srv.url("/drop?size=50000&at=20000&own")));
  EXPECT_TRUE(own.const_data() == HttpScenarios::fileBytes(50000));
  // A range asked for is sent, and gone afterwards.
  StringSink part;
  ASSERT_TRUE(own.fetchRange(HTTP::URL(srv.url("/file?size=1000")), 100, 200, part));
  EXPECT_EQ(part.got, HttpScenarios::fileBytes(1000).substr(100));
  EXPECT_TRUE(has(srv.takeLog(), "Range: bytes=100-199"));
  EXPECT_FALSE(own.extraHeaders.count("Range"));
}

TEST_F(Downloader, ConnectErrorIsTheReason){
  HTTP::URL closed("http://127.0.0.1:" + std::to_string(VornTest::freeLoopbackPort()) + "/x");
  struct{
    const char *name;
    std::function<bool(HTTP::Downloader &)> run;
    bool result;
  } ops[] = {
      {"get", [&](HTTP::Downloader &d){return d.get(closed, "GET", 6);}, false},
      {"fetchHead", [&](HTTP::Downloader &d){return d.fetchHead(closed);}, false},
      {"sendPost", [&](HTTP::Downloader &d){return d.sendPost(closed, std::string("body"));}, false},
      {"beginFetch", [&](HTTP::Downloader &d){return d.beginFetch(closed);}, true},
  };
  for (auto &op : ops){
    HTTP::Downloader d;
    d.retryCount = 1;
    VornTest::captureStderr([&]{EXPECT_EQ(op.run(d), op.result) << op.name;});
    EXPECT_EQ(d.reasonText(), strerror(ECONNREFUSED)) << op.name;
    EXPECT_EQ(d.statusNumber(), 0u) << op.name;
  }
}

TEST_F(Downloader, ProxyWithAuthentication){
  setenv("http_proxy", ("http://pu:pp@127.0.0.1:" + portText(srv)).c_str(), 1);
  HTTP::Downloader d;
  unsetenv("http_proxy");
  EXPECT_TRUE(d.isProxied());
  ASSERT_TRUE(d.get("http://origin.test:81/a b/c?x=%41&y"));
  EXPECT_EQ(d.const_data(), "http://origin.test:81/a%20b/c?x=%41&y|Basic cHU6cHA=");
  std::string log = srv.takeLog();
  EXPECT_TRUE(has(log, "GET http://origin.test:81/a%20b/c?x=%41&y HTTP/1.1\nAccept: */*\nHost: origin.test:81\n")) << log;
  // HTTPS never goes through the proxy, and no proxy credentials go along.
  VornTest::captureStderr([&]{
    d.retryCount = 1;
    EXPECT_FALSE(d.get("https://127.0.0.1:" + portText(srv) + "/secure"));
  });
  EXPECT_FALSE(has(srv.takeLog(), "secure"));
}

TEST_F(Downloader, HeadRequests){
  HTTP::Downloader d;
  ASSERT_TRUE(d.fetchHead(HTTP::URL(srv.url("/file?size=1234"))));
  EXPECT_EQ(d.responseHeader("Content-Length"), "1234");
  EXPECT_TRUE(d.getSocket().connected());
  ASSERT_TRUE(d.fetchHead(HTTP::URL(srv.url("/http10"))));
  EXPECT_FALSE(d.getSocket().connected());
  // An unparsable status fails at once, without a second attempt.
  srv.takeLog();
  EXPECT_FALSE(d.fetchHead(HTTP::URL(srv.url("/badstatus"))));
  EXPECT_EQ(VornTest::countOf(srv.takeLog(), "HEAD /badstatus"), 1u);
  // A retry is the same request: the caller's headers go along again.
  HTTP::Downloader slow;
  slow.dataTimeout = 1;
  slow.retryCount = 2;
  slow.putHeader("X-Signature", "sig");
  std::string log = VornTest::captureStderr([&]{EXPECT_FALSE(slow.fetchHead(HTTP::URL(srv.url("/silent?secs=3"))));});
  EXPECT_EQ(VornTest::countOf(log, "Timeout while retrieving"), 2u) << log;
  EXPECT_TRUE(has(log, "Could not retrieve")) << log;
  log = srv.takeLog();
  EXPECT_EQ(VornTest::countOf(log, "X-Signature: sig"), 2u) << log;
  EXPECT_TRUE(has(log, "X-Attempt: 2")) << log;
}

TEST_F(Downloader, PostRequests){
  HTTP::Downloader d;
  std::string payload(200000, 'p');
  ASSERT_TRUE(d.sendPost(HTTP::URL(srv.url("/post")), payload));
  EXPECT_EQ(d.const_data(), "200000:" + Secure::sha256(payload));
  // A 302 sends the same body to the new place.
  ASSERT_TRUE(d.sendPost(HTTP::URL(srv.url("/post302")), std::string("abc")));
  EXPECT_EQ(d.const_data(), "3:" + Secure::sha256("abc"));
  // Asynchronous: true once written; the next request starts afresh.
  ASSERT_TRUE(d.sendPost(HTTP::URL(srv.url("/post")), std::string("async"), false));
  ASSERT_TRUE(d.get(srv.url("/plain")));
  EXPECT_EQ(d.const_data(), "plain");
  // The server may log the asynchronous post after the get: wait for it, so
  // its length is not taken for the next request's.
  std::string seen = srv.takeLog();
  for (int i = 0; i < 200 && !has(seen, "Content-Length: 5"); ++i){
    Util::waitMs(25);
    seen += srv.takeLog();
  }
  ASSERT_TRUE(has(seen, "Content-Length: 5")) << seen;
  // An empty body sends no length.
  ASSERT_TRUE(d.sendPost(HTTP::URL(srv.url("/post")), std::string()));
  EXPECT_EQ(d.const_data(), "0:" + Secure::sha256(""));
  std::string last = srv.takeLog();
  EXPECT_FALSE(has(last, "Content-Length")) << last;
}

TEST_F(Downloader, EventLoopedTransfers){
  Event::Loop loop;
  HTTP::Downloader d;
  int done = 0, failed = 0;
  std::string second;
  d.getEventLooped(loop, HTTP::URL(srv.url("/drop?size=200000&at=50000&loop")), 6,
                   [&]{
                     ++done;
                     EXPECT_TRUE(d.const_data() == HttpScenarios::fileBytes(200000));
                     // Chained from the callback: the old transfer must not detach it.
                     d.getEventLooped(loop, HTTP::URL(srv.url("/file?size=5000")), 6, [&]{++done; second = d.const_data();},
                                      [&]{++failed;});
                   },
                   [&]{++failed;});
  uint64_t start = Util::monotonicMs();
  while (done < 2 && !failed && Util::monotonicMs() - start < 10000){loop.nextEvent(100);}
  EXPECT_EQ(done, 2);
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(second == HttpScenarios::fileBytes(5000));
  for (int i = 0; i < 3; ++i){loop.nextEvent(100);}
  EXPECT_EQ(done, 2);
  // Attempts used up: the failure callback, once.
  HTTP::Downloader gone;
  gone.retryCount = 1;
  int goneFailed = 0;
  VornTest::captureStderr([&]{
    gone.getEventLooped(loop, HTTP::URL("http://127.0.0.1:" + std::to_string(VornTest::freeLoopbackPort()) + "/x"), 6,
                        [&]{++done;}, [&]{++goneFailed;});
    for (int i = 0; i < 20 && !goneFailed; ++i){loop.nextEvent(100);}
  });
  EXPECT_EQ(goneFailed, 1);
  EXPECT_EQ(done, 2);
  // Not requestable: failure before the call returns.
  VornTest::captureStderr([&]{d.getEventLooped(loop, HTTP::URL("ftp://h/x"), 6, [&]{++done;}, [&]{++failed;});});
  EXPECT_EQ(failed, 1);
}

TEST_F(Downloader, PutWithInterimAnswer){
  HTTP::Downloader d;
  Socket::Connection conn;
  ASSERT_TRUE(d.startPut(HTTP::URL(srv.url("/put100")), conn));
  EXPECT_TRUE(conn.isBlocking());
  EXPECT_TRUE(conn.isChunkedMode());
  conn.SendNow("hello ");
  conn.SendNow("world");
  conn.SendNow("", 0);
  HTTP::Parser res;
  while (!res.readFrom(conn) && conn.connected()){conn.spool();}
  EXPECT_EQ(res.url, "201");
  EXPECT_EQ(res.body, "hello world");
  EXPECT_TRUE(has(srv.takeLog(), "Expect: 100-continue"));

  Socket::Connection split;
  EXPECT_TRUE(d.startPut(HTTP::URL(srv.url("/putsplit")), split));
  // The code stands between the first and the second blank: a line
  // without the second one is no approval.
  struct{
    const char *line;
    bool approved;
  } lines[] = {
      {"HTTP/1.1 100 Continue", true},
      {"HTTP/1.1 100 ", true},
      {"HTTP/1.1 100", false},
      {"HTTP/1.1 417 Expectation Failed", false},
      {"HTTP/1.1", false},
      {"HTTP/1.1 417 see http://u:secret@h/x", false},
  };
  for (auto &l : lines){
    Socket::Connection conn;
    std::string log = VornTest::captureStderr([&]{
      VornTest::LevelGuard info(4);
      EXPECT_EQ(d.startPut(HTTP::URL(srv.url("/putline?line=" + escapeAll(l.line))), conn), l.approved) << l.line;
    });
    EXPECT_TRUE(has(log, l.approved ? "Server approved PUT request" : "Server denied PUT request")) << log;
    EXPECT_FALSE(has(log, "secret")) << log;
    EXPECT_EQ(conn.connected(), l.approved) << l.line;
  }
  Socket::Connection denied;
  std::string log = VornTest::captureStderr([&]{
    VornTest::LevelGuard info(4);
    EXPECT_FALSE(d.startPut(HTTP::URL(srv.url("/put417")), denied));
  });
  EXPECT_TRUE(has(log, "Server denied PUT request")) << log;
  EXPECT_FALSE(denied.connected());
  Socket::Connection silent;
  uint64_t start = Util::monotonicMs();
  log = VornTest::captureStderr([&]{EXPECT_FALSE(d.startPut(HTTP::URL(srv.url("/putsilent")), silent));});
  EXPECT_GE(Util::monotonicMs() - start, 4900u);
  EXPECT_TRUE(has(log, "No response to PUT request from server")) << log;
  EXPECT_FALSE(silent.connected());
}

TEST(DownloaderTls, HttpsTransfers){
  unsetenv("http_proxy");
  TestSupport::TestPki pki;
  ASSERT_TRUE(pki.ok()) << pki.error();
  ASSERT_TRUE(Socket::addTrustedCaFile(pki.caA()));
  HttpScenarios srv(pki.certA(), pki.keyA());
  HTTP::Downloader d;
  ASSERT_TRUE(d.get(srv.url("/file?size=300000")));
  EXPECT_TRUE(d.const_data() == HttpScenarios::fileBytes(300000));
  EXPECT_TRUE(d.connectedTls);
  StringSink sink;
  ASSERT_TRUE(d.get(HTTP::URL(srv.url("/drop?size=200000&at=70000")), "GET", 6, sink));
  EXPECT_EQ(Secure::sha256(sink.got), Secure::sha256(HttpScenarios::fileBytes(200000)));
  ASSERT_TRUE(d.fetchHead(HTTP::URL(srv.url("/file?size=77"))));
  EXPECT_EQ(d.responseHeader("Content-Length"), "77");
  ASSERT_TRUE(d.sendPost(HTTP::URL(srv.url("/post")), std::string(100000, 'q')));
  EXPECT_EQ(d.const_data(), "100000:" + Secure::sha256(std::string(100000, 'q')));
  srv.takeLog();

  // A client with a proxy and its credentials goes to HTTPS directly and
  // sends no proxy credentials there.
  HttpScenarios proxy;
  setenv("http_proxy", ("http://pu:pp@127.0.0.1:" + std::to_string(proxy.port)).c_str(), 1);
  HTTP::Downloader p;
  unsetenv("http_proxy");
  p.putHeader("Proxy-Authorization", "Basic bGVhazpsZWFr");
  ASSERT_TRUE(p.get("http://origin.test/x"));
  EXPECT_TRUE(has(p.const_data(), "|Basic")) << p.const_data();
  ASSERT_TRUE(p.get(srv.url("/file?size=10")));
  std::string log = srv.takeLog();
  EXPECT_TRUE(has(log, "GET /file?size=10 HTTP/1.1")) << log;
  EXPECT_FALSE(has(log, "Proxy-Authorization")) << log;
}
