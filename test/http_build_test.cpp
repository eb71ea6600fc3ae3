#include "lib/http_parser.h"
#include "lib/secure.h"
#include "lib/timing.h"
#include "test/support/py_peer.h"
#include "test/support/run_capture.h"
#include "test/support/util_fixtures.h"
#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace{
  std::string pattern(size_t n){
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i){s[i] = (char)('a' + (i * 7 + i / 13) % 26);}
    return s;
  }

  /// Everything the other end of a socketpair has received so far.
  std::string drain(int fd){
    std::string got;
    char buf[65536];
    while (true){
      ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (r <= 0){break;}
      got.append(buf, r);
    }
    return got;
  }

  struct Pair{
    int fds[2] = {-1, -1};
    Pair(){EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);}
    ~Pair(){
      if (fds[1] != -1){close(fds[1]);}
    }
  };

  /// Test server: a listening socket on loopback whose accepted connections
  /// are served one by one (as Socket::Connection) until it is destroyed.
  class Server{
  public:
    explicit Server(std::function<void(const HTTP::Parser &, Socket::Connection &)> answer) : answer(answer){
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(bind(fd, (sockaddr *)&sa, sizeof(sa)), 0);
      EXPECT_EQ(listen(fd, 8), 0);
      socklen_t len = sizeof(sa);
      getsockname(fd, (sockaddr *)&sa, &len);
      port = ntohs(sa.sin_port);
      thread = std::thread([this]{run();});
    }
    ~Server(){
      shutdown(fd, SHUT_RDWR);
      thread.join();
      close(fd);
    }
    std::string url(const std::string &path) const{return "http://127.0.0.1:" + std::to_string(port) + path;}
    int port;
    std::atomic<int> connections{0};

  private:
    void run(){
      while (true){
        int c = accept(fd, 0, 0);
        if (c < 0){
          if (errno == EINTR){continue;}
          return;
        }
        ++connections;
        Socket::Connection conn(c);
        serve(conn);
      }
    }
    void serve(Socket::Connection &conn){
      while (conn.connected()){
        HTTP::Parser req;
        bool done;
        while (!(done = req.readFrom(conn)) && conn.connected() && req.malformed().empty()){conn.spool();}
        if (!done){return;}
        answer(req, conn);
      }
    }
    int fd;
    std::thread thread;
    std::function<void(const HTTP::Parser &, Socket::Connection &)> answer;
  };

  const std::string body1k = pattern(1024);

  /// The answers of the test server, chosen by path.
  void answer(const HTTP::Parser &req, Socket::Connection &conn){
    HTTP::Parser res;
    const std::string &path = req.url;
    if (path == "/data"){
      res.putHeader("Content-Length", (int64_t)body1k.size());
      res.respondOk(req, conn);
      for (size_t i = 0; i < body1k.size(); i += 256){res.emitChunk(body1k.substr(i, 256), conn);}
      res.emitChunk("", conn);
    }else if (path == "/empty"){
      res.respondOk(req, conn, true);
      res.emitChunk("", conn);
    }else if (path == "/204" || path == "/304"){
      res.beginResponse(path.substr(1), path == "/204" ? "No Content" : "Not Modified", req, conn);
      res.emitChunk("never sent", conn);
      res.emitChunk("", conn);
    }else if (path == "/cors"){
      res.addCorsHeaders();
      res.respondOk(req, conn, true);
      res.emitChunk("cors", conn);
      res.emitChunk("", conn);
    }else{
      res.beginResponse("404", "Not Found", req, conn, true);
      res.emitChunk("", conn);
    }
  }

  TestSupport::ProgramRun curl(const std::vector<std::string> &args){
    std::vector<std::string> all = {"-sS", "--max-time", "5", "-i"};
    all.insert(all.end(), args.begin(), args.end());
    return TestSupport::runProgram("/usr/bin/curl", all, {});
  }

  bool has(const std::string &text, const std::string &part){return text.find(part) != std::string::npos;}
}// namespace

TEST(HttpBuild, RequestBytes){
  HTTP::Parser p;
  p.url = "/a b";
  p.putVar("x", "1");
  p.putHeader("Host", "example.com");
  p.putHeader("Accept", "*/*");
  p.putHeader("x-lower", "l");
  p.putHeader("Empty", "");
  EXPECT_EQ(p.composeRequest(), "GET /a%20b?x=1 HTTP/1.1\r\nAccept: */*\r\nHost: example.com\r\nx-lower: l\r\n\r\n");

  // A form post sends its variables in the body only; a bad protocol token falls back.
  p.method = "POST";
  p.protocol = "HTP";
  p.putHeader("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_EQ(p.composeRequest().substr(0, 22), "POST /a%20b HTTP/1.0\r\n");
  // An encoded target goes out as it stands.
  p.method = "GET";
  p.protocol = "RTSP/1.0";
  p.encodedTarget = "/%7Euser/x?a=b+c&d";
  EXPECT_EQ(p.composeRequest().substr(0, 37), "GET /%7Euser/x?a=b+c&d RTSP/1.0\r\nAcce");
}

TEST(HttpBuild, HeaderInjectionLeftOut){
  HTTP::Parser p;
  p.putHeader("X-Good", "ok");
  p.putHeader("X-Bad", "a\r\nInjected: 1");
  p.putHeader("X-Nul", std::string("a\0b", 3));
  p.putHeader("Bad:Name", "v");
  p.putHeader("Bad Name", "v");
  p.putHeader("Bad\nName", "v");
  std::string req, log = VornTest::captureStderr([&]{req = p.composeRequest();});
  EXPECT_EQ(req, "GET / HTTP/1.1\r\nX-Good: ok\r\n\r\n");
  EXPECT_EQ(VornTest::countOf(log, "left out"), 5u) << log;
  EXPECT_TRUE(has(log, "Bad\\x0AName")) << log;
  std::string res = p.composeResponse("200", "OK");
  EXPECT_EQ(res, "HTTP/1.1 200 OK\r\nX-Good: ok\r\n\r\n");
}

TEST(HttpBuild, TransmitRequestForms){
  Pair sp;
  Socket::Connection c(sp.fds[0]);
  HTTP::Parser p;
  p.method = "PUT";
  p.putHeader("Host", "h");
  p.transmitRequest(c, "abc", 3, true);
  EXPECT_EQ(drain(sp.fds[1]), "PUT / HTTP/1.1\r\nContent-Length: 3\r\nHost: h\r\n\r\nabc");
  // A length without data: the head announces it, the caller sends the body.
  p.transmitRequest(c, 0, 5000000000ull);
  EXPECT_EQ(drain(sp.fds[1]), "PUT / HTTP/1.1\r\nContent-Length: 5000000000\r\nHost: h\r\n\r\n");
  // Chunked with a body: framed and ended, and the connection stays open.
  HTTP::Parser q;
  q.method = "POST";
  q.putHeader("Transfer-Encoding", "chunked");
  q.body = "hello";
  q.transmitRequest(c);
  EXPECT_EQ(drain(sp.fds[1]), "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_TRUE(c.connected());
  EXPECT_FALSE(c.isChunkedMode());
  EXPECT_EQ(q.method, "POST");
  // Chunked without a body: only the head; the caller continues.
  q.body.clear();
  q.transmitRequest(c);
  EXPECT_EQ(drain(sp.fds[1]), "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
}

TEST(HttpBuild, ResponseFlagsAndLines){
  struct{
    const char *proto, *connection, *method, *code;
    bool chunks, keep;
    const char *mustHave, *mustLack;
  } cases[] = {
      {"HTTP/1.1", "", "GET", "200", true, true, "Content-Range: bytes 0-1023/1024", "Content-Length"},
      {"HTTP/1.1", "close", "GET", "200", false, false, "Connection: close", "Transfer-Encoding"},
      {"HTTP/1.0", "", "GET", "200", false, false, "Connection: close", "Transfer-Encoding"},
      {"HTTP/1.0", "keep-alive", "GET", "200", false, true, "Connection: keep-alive", "Transfer-Encoding"},
      {"HTTP/1.1", "", "HEAD", "200", false, true, "Content-Length: 1024", "Transfer-Encoding"},
      {"HTTP/1.1", "", "GET", "304", false, true, "Content-Length: 1024", "Transfer-Encoding"},
      {"HTTP/1.1", "", "GET", "204", false, true, "HTTP/1.1 204", "Content-Length"},
      {"HTTP/1.1", "", "GET", "101", false, true, "HTTP/1.1 101", "Content-Length"},
  };
  for (auto &c : cases){
    HTTP::Parser req;
    req.protocol = c.proto;
    req.method = c.method;
    if (*c.connection){req.putHeader("Connection", c.connection);}
    Pair sp;
    Socket::Connection conn(sp.fds[0]);
    HTTP::Parser res;
    res.putHeader("Content-Length", "1024");
    res.beginResponse(c.code, "Msg", req, conn);
    std::string head = drain(sp.fds[1]);
    EXPECT_EQ(res.sendingChunks, c.chunks) << c.proto << c.connection << c.method << c.code;
    EXPECT_TRUE(has(head, c.mustHave)) << head;
    EXPECT_FALSE(has(head, c.mustLack)) << head;
    res.emitChunk("x", conn);
    res.emitChunk("", conn);
    std::string rest = drain(sp.fds[1]);
    if (c.chunks){EXPECT_EQ(rest, "1\r\nx\r\n0\r\n\r\n");}
    if (!res.sendBody && !c.chunks){EXPECT_EQ(rest, "");}
    EXPECT_EQ(conn.connected(), c.keep) << c.proto << c.connection << c.method << c.code;
  }
  // A parsed response prints its own status line; empty values are not sent.
  HTTP::Parser parsed;
  std::string in = "HTTP/1.1 404 Not Found\r\nX-Empty:\r\nContent-Length: 0\r\n\r\n";
  ASSERT_TRUE(parsed.parseBuffer(in));
  EXPECT_EQ(parsed.composeResponse(), "HTTP/1.1 404 Not Found\r\n\r\n");
}

TEST(HttpBuild, EmptyBodyLengthOnlyOnKeptConnections){
  for (const char *connection : {"", "close"}){
    HTTP::Parser req;
    if (*connection){req.putHeader("Connection", connection);}
    Pair sp;
    Socket::Connection conn(sp.fds[0]);
    HTTP::Parser res;
    res.respondOk(req, conn, true);
    res.emitChunk("", conn);
    std::string out = drain(sp.fds[1]);
    EXPECT_EQ(has(out, "Content-Length: 0\r\n"), !*connection) << out;
  }
}

TEST(HttpBuild, ForwardBodyRelaysBytes){
  std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string chunked = "4;x=y\r\nabcd\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n";
  Pair src, dst;
  Socket::Connection source(src.fds[0]), target(dst.fds[0]);
  ASSERT_EQ(write(src.fds[1], head.data(), head.size()), (ssize_t)head.size());
  HTTP::Parser p;
  while (!p.headersDone){
    source.spool();
    p.readFrom(source);
  }
  std::thread writer([&]{
    for (size_t i = 0; i < chunked.size(); i += 5){
      Util::napMs(2);
      if (write(src.fds[1], chunked.data() + i, std::min<size_t>(5, chunked.size() - i)) <= 0){return;}
    }
  });
  p.forwardBody(source, target);
  writer.join();
  EXPECT_EQ(drain(dst.fds[1]), chunked);
  EXPECT_FALSE(p.chunkedBody);

  // Length-delimited: exactly length bytes, the rest stays in the source.
  std::string msg = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n";
  ASSERT_EQ(write(src.fds[1], msg.data(), msg.size()), (ssize_t)msg.size());
  HTTP::Parser q;
  while (!q.headersDone){
    source.spool();
    q.readFrom(source);
  }
  ASSERT_EQ(write(src.fds[1], "123456NEXT", 10), 10);
  q.forwardBody(source, target);
  EXPECT_EQ(drain(dst.fds[1]), "123456");
  EXPECT_EQ(source.Received().copy(4), "NEXT");
}

TEST(HttpBuild, CurlReadsOurResponses){
  Server srv(answer);
  auto r = curl({srv.url("/data")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Transfer-Encoding: chunked\r\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Content-Range: bytes 0-1023/1024\r\n")) << r.out;
  EXPECT_TRUE(has(r.out, "\r\n\r\n" + body1k)) << r.out;

  r = curl({"--http1.0", srv.url("/data")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "HTTP/1.0 200 OK\r\n"));
  EXPECT_TRUE(has(r.out, "Connection: close\r\n"));
  EXPECT_TRUE(has(r.out, "Content-Length: 1024\r\n\r\n" + body1k)) << r.out;

  // HTTP/1.0 keep-alive: one connection for both requests.
  int before = srv.connections;
  r = curl({"--http1.0", "-H", "Connection: keep-alive", srv.url("/data"), srv.url("/data")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(VornTest::countOf(r.out, "Connection: keep-alive\r\n"), 2u) << r.out;
  EXPECT_EQ(srv.connections - before, 1);

  for (const char *path : {"/204", "/304", "/empty"}){
    r = curl({srv.url(path), srv.url(path)});
    EXPECT_EQ(r.status, 0) << path << r.err;
    EXPECT_LT(r.ms, 2000u) << path;
    EXPECT_FALSE(has(r.out, "never sent")) << r.out;
  }
  EXPECT_EQ(VornTest::countOf(r.out, "Content-Length: 0\r\n"), 2u) << r.out;
  r = curl({"-I", srv.url("/data")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Content-Length: 1024\r\n")) << r.out;
  EXPECT_LT(r.ms, 2000u);

  r = curl({srv.url("/cors")});
  for (const char *h : {"Access-Control-Allow-Origin: *", "Access-Control-Allow-Credentials: true",
                        "Access-Control-Expose-Headers: *", "Access-Control-Max-Age: 600",
                        "Access-Control-Allow-Methods: GET, POST, OPTIONS, HEAD", "Access-Control-Allow-Headers: *",
                        "Access-Control-Request-Method: GET", "Access-Control-Request-Headers: *",
                        "Cache-Control: no-cache, no-store, must-revalidate", "Pragma: no-cache", "Expires: 0"}){
    EXPECT_TRUE(has(r.out, std::string(h) + "\r\n")) << h;
  }
  EXPECT_TRUE(has(r.out, "\r\n\r\ncors"));
}

TEST(HttpBuild, HttpClientReadsOurResponses){
  Server srv(answer);
  TestSupport::PyPeer py("import http.client, hashlib\n"
                         "c = http.client.HTTPConnection('127.0.0.1', " + std::to_string(srv.port) + ", timeout=5)\n"
                         "for method, path in [('GET', '/data'), ('HEAD', '/data'), ('GET', '/204'), ('GET', '/304'),\n"
                         "                     ('GET', '/empty'), ('GET', '/missing'), ('GET', '/data')]:\n"
                         "    c.request(method, path)\n"
                         "    r = c.getresponse()\n"
                         "    b = r.read()\n"
                         "    print(method, path, r.status, len(b), hashlib.md5(b).hexdigest()[:8],\n"
                         "          r.getheader('Transfer-Encoding'), r.will_close, flush=True)\n");
  std::string md5 = Secure::md5(body1k).substr(0, 8);
  EXPECT_EQ(py.line(), "GET /data 200 1024 " + md5 + " chunked False");
  EXPECT_EQ(py.line(), "HEAD /data 200 0 d41d8cd9 None False");
  EXPECT_EQ(py.line(), "GET /204 204 0 d41d8cd9 None False");
  EXPECT_EQ(py.line(), "GET /304 304 0 d41d8cd9 None False");
  EXPECT_EQ(py.line(), "GET /empty 200 0 d41d8cd9 None False");
  EXPECT_EQ(py.line(), "GET /missing 404 0 d41d8cd9 None False");
  EXPECT_EQ(py.line(), "GET /data 200 1024 " + md5 + " chunked False");
  EXPECT_EQ(py.finish(), 0);
  EXPECT_EQ(srv.connections, 1);
}
