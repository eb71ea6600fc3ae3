#include "lib/http_parser.h"
#include "test/support/py_peer.h"
#include "test/support/run_capture.h"
#include "test/support/util_fixtures.h"
#include <gtest/gtest.h>

namespace{
  const std::string answersTool = std::string(VORN_BIN_DIR) + "/test/http_digest_answers";

  /// The header lines fresh parsers of a new process build.
  std::string freshAnswers(const std::vector<std::string> &args){
    TestSupport::ProgramRun r = TestSupport::runProgram(answersTool, args, {});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  std::string param(const std::string &header, const std::string &name){
    return HTTP::challengeField(header, name);
  }

  bool has(const std::string &text, const std::string &part){return text.find(part) != std::string::npos;}

  const std::string rfc2617 = "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                              "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
}// namespace

TEST(HttpAuth, PublishedDigestExamples){
  // RFC 2617 3.5: the first answer of a process counts 00000001.
  std::string h = freshAnswers({"Mufasa", "Circle Of Life", rfc2617, "GET", "/dir/index.html", "0a4f113b"});
  EXPECT_EQ(h, "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
               "uri=\"/dir/index.html\", response=\"6629fae49393a05397450978507c4ef1\", cnonce=\"0a4f113b\", "
               "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", qop=auth, nc=00000001\n");
  // RFC 7616 3.9.1, MD5.
  h = freshAnswers({"Mufasa", "Circle of Life",
                    "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=MD5, "
                    "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
                    "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
                    "GET", "/dir/index.html", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"});
  EXPECT_EQ(param(h, "response"), "8ca523f5e9506fed4657c9700eebdbec") << h;
  EXPECT_TRUE(has(h, ", algorithm=MD5, cnonce=")) << h;
  // Two parsers of one process share the count.
  h = freshAnswers({"u", "p", rfc2617, "GET", "/", "-", "2"});
  size_t nl = h.find('\n');
  EXPECT_TRUE(has(h.substr(0, nl), "nc=00000001")) << h;
  EXPECT_TRUE(has(h.substr(nl), "nc=00000002")) << h;
  EXPECT_NE(param(h.substr(0, nl), "cnonce"), param(h.substr(nl), "cnonce"));
  EXPECT_EQ(param(h, "cnonce").size(), 16u);
  EXPECT_EQ(param(h, "cnonce").find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(HttpAuth, BasicAndDigestForms){
  HTTP::Parser p;
  for (const char *scheme : {"Basic", "BASIC", "basic"}){
    p.buildAuthorization("Aladdin", "open sesame", std::string(scheme) + " realm=\"x\"", "Authorization");
    EXPECT_EQ(p.GetHeader("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    p.eraseHeader("Authorization");
  }
  // RFC 2069: no qop, so no cnonce, qop or nc.
  p.method = "GET";
  p.url = "/dir/index.html";
  p.buildAuthorization("Mufasa", "CircleOfLife",
                       "Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                       "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
                       "Proxy-Authorization");
  std::string h = p.GetHeader("Proxy-Authorization");
  EXPECT_EQ(param(h, "response"), "1949323746fe6a43ef61f9606e7febea") << h;
  EXPECT_FALSE(has(h, "cnonce") || has(h, "qop") || has(h, "nc=")) << h;
  // Quoted MD5 is repeated unquoted; quotes and backslashes in values are escaped.
  p.buildAuthorization("a\"b\\c", "pw", "Digest realm=\"r\", nonce=\"n\", algorithm=\"MD5\"", "Authorization");
  h = p.GetHeader("Authorization");
  EXPECT_TRUE(has(h, "username=\"a\\\"b\\\\c\", realm=\"r\"")) << h;
  EXPECT_TRUE(has(h, ", algorithm=MD5")) << h;

  // The digest uri: the target as sent; a proxied request's path only; RTSP's whole URL.
  struct{
    std::string url, encoded, uri;
  } uris[] = {{"/a b", "", "/a%20b?q=x%20y"},
              {"/ignored", "/%7Eu?x=a+b&k", "/%7Eu?x=a+b&k"},
              {"http://h:8080/p%20q/r?x=1", "", "/p q/r"},
              {"rtsp://h/stream?x=1", "", "rtsp://h/stream?x=1"}};
  for (auto &u : uris){
    HTTP::Parser d;
    d.url = u.url;
    d.encodedTarget = u.encoded;
    d.putVar("q", "x y");
    d.buildAuthorization("u", "p", "Digest realm=\"r\", nonce=\"n\"", "Authorization");
    EXPECT_EQ(param(d.GetHeader("Authorization"), "uri"), u.uri) << u.url;
  }
  // Parameters are found anywhere, also inside words, and case-sensitively.
  EXPECT_EQ(HTTP::challengeField("Digest myrealm=\"a\", realm=\"b\"", "realm"), "a");
  EXPECT_EQ(HTTP::challengeField("Digest Realm=\"a\"", "realm"), "");
  EXPECT_EQ(HTTP::challengeField("Digest qop=auth,nonce=1", "qop"), "auth");
  EXPECT_EQ(HTTP::challengeField("Digest nonce=\"open", "nonce"), "");
  EXPECT_EQ(HTTP::challengeField("Digest nonce=", "nonce"), "");
}

TEST(HttpAuth, RefusalsLogWhy){
  struct{
    std::string user, pass, challenge, line;
  } cases[] = {
      {"u", "p", "Basic", "No authentication possible"},
      {"u", "", "Basic realm=\"x\"", "No authentication possible"},
      {"", "p", "Digest realm=\"x\"", "No authentication possible"},
      {"u\r\nX-Injected: 1", "p", "Digest realm=\"x\", nonce=\"n\"", "No authentication possible"},
      {"u", "p", "Digest realm=\"x\", algorithm=MD5-sess", "Authorization algorithm MD5-sess not implemented"},
      {"u", "p", "Digest realm=\"x\", algorithm=SHA-256", "Authorization algorithm SHA-256 not implemented"},
      {"u", "p", "Digest realm=\"x\", algorithm=\"MD5 \"", "Authorization algorithm MD5  not implemented"},
      {"u", "p", "Negotiate abc", "No authentication possible, unimplemented method 'negotiate'"},
  };
  for (auto &c : cases){
    HTTP::Parser p;
    std::string log = VornTest::captureStderr([&]{
      VornTest::LevelGuard fail(1);
      p.buildAuthorization(c.user, c.pass, c.challenge, "Authorization");
    });
    EXPECT_TRUE(has(log, "FAIL|") && has(log, c.line)) << log;
    EXPECT_FALSE(p.hasHeader("Authorization")) << c.challenge;
  }
}

TEST(HttpAuth, PythonDigestCheckerAccepts){
  // A server that challenges, then checks the answer with hashlib against
  // the request-target it received.
  TestSupport::PyPeer py(R"PY(
import hashlib, http.server, re
md5 = lambda s: hashlib.md5(s.encode()).hexdigest()
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        a = self.headers.get('Authorization', '')
        f = dict(re.findall(r'(\w+)="?([^",]*)"?', a))
        ok = False
        if a.startswith('Digest ') and f.get('uri') == self.path:
            ha1 = md5('user:vorn:secret')
            ha2 = md5('GET:' + f['uri'])
            ok = f['response'] == md5(':'.join([ha1, 'abc123', f['nc'], f['cnonce'], 'auth', ha2]))
        self.send_response(200 if ok else 401)
        if not ok:
            self.send_header('WWW-Authenticate', 'Digest realm="vorn", qop="auth", nonce="abc123"')
        self.send_header('Content-Length', '0')
        self.end_headers()
        print(self.path, 200 if ok else 401, flush=True)
s = http.server.HTTPServer(('127.0.0.1', 0), H)
print(s.server_address[1], flush=True)
s.handle_request()
s.handle_request()
)PY");
  int port = atoi(py.line().c_str());
  ASSERT_GT(port, 0);
  std::string challenge;
  for (int round = 0; round < 2; ++round){
    Socket::Connection c("127.0.0.1", port, false);
    ASSERT_TRUE(c.connected());
    HTTP::Parser req;
    req.url = "/a b/c";
    req.putVar("q", "x y");
    req.putHeader("Host", "127.0.0.1");
    if (round){req.buildAuthorization("user", "secret", challenge, "Authorization");}
    req.transmitRequest(c);
    HTTP::Parser res;
    while (!res.readFrom(c) && c.connected()){c.spool();}
    challenge = res.GetHeader("WWW-Authenticate");
    EXPECT_EQ(res.url, round ? "200" : "401");
    EXPECT_EQ(py.line(), std::string("/a%20b/c?q=x%20y ") + (round ? "200" : "401"));
  }
  EXPECT_EQ(py.finish(), 0);
}
