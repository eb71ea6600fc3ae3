#include "lib/config.h"
#include "lib/defines.h"
#include "lib/json.h"
#include "lib/timing.h"
#include "lib/triggers.h"
#include "test/support/fake_controller.h"
#include "test/support/shm_testing.h"
#include "test/support/util_fixtures.h"
#include "test/support/py_peer.h"
#include "test/support/test_pki.h"
#include "lib/socket.h"
#include <memory>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using VornTest::ControllerPage;

namespace{
  const std::string handlerBin = VORN_BIN_DIR "/test/trigger_handler";

  struct Handler{
    std::string url;
    bool sync = true;
    std::vector<std::string> streams;
    std::string params, defaultAnswer;
  };

  // Filter bytes: (32-bit host-order length, text) per entry.
  std::string filterBytes(const std::vector<std::string> &entries){
    std::string out;
    for (const std::string &e : entries){
      uint32_t len = (uint32_t)e.size();
      out.append((const char *)&len, 4);
      out += e;
    }
    return out;
  }

  // "/VrnTRGR<type>" listing the handlers.
  struct TriggerPage{
    TriggerPage(const std::string &type, const std::vector<Handler> &handlers)
        : page("/VrnTRGR" + type,
               {{"url", 0x30, 256}, {"sync", 0x17, 8}, {"streams", 0x40, 256}, {"params", 0x30, 64},
                {"default", 0x30, 64}},
               (uint32_t)handlers.size()){
      for (uint32_t i = 0; i < handlers.size(); ++i){
        page.setString("url", handlers[i].url, i);
        page.setInt("sync", handlers[i].sync, i);
        page.setBytes("streams", filterBytes(handlers[i].streams), i);
        page.setString("params", handlers[i].params, i);
        page.setString("default", handlers[i].defaultAnswer, i);
      }
    }
    ControllerPage page;
  };

  // The trigger handler linked under a behaviour name inside folder.
  std::string handler(const VornTest::TempFolder &folder, const std::string &mode){
    std::string path = folder.at(mode);
    if (access(path.c_str(), X_OK)){EXPECT_EQ(symlink(handlerBin.c_str(), path.c_str()), 0);}
    return path;
  }

  struct TriggerEnv{
    VornTest::ScopedTmp tmp;
    VornTest::FakeController ctl;
    VornTest::TempFolder folder;
  };
}// namespace

TEST(Triggers, MissingAndEmptyLists){
  TriggerEnv s;
  std::string response;
  EXPECT_FALSE(Triggers::shouldTrigger("NONE", "cam"));
  EXPECT_FALSE(Triggers::doTrigger("NONE", "", "cam"));
  TriggerPage empty("EMPTY", {});
  EXPECT_TRUE(Triggers::doTrigger("EMPTY", "", "cam"));
  EXPECT_FALSE(Triggers::shouldTrigger("EMPTY", "cam"));
}

TEST(Triggers, StreamFilters){
  TriggerEnv s;
  VornTest::ControllerPage streams("/VrnStateStreams", {{"stream", 0x30, 64}, {"tags", 0x30, 64}}, 1);
  streams.setString("stream", "cam+x");
  streams.setString("tags", "news");
  struct Case{
    std::vector<std::string> filter;
    const char *stream;
    bool applies;
  } cases[] = {
      {{}, "cam+x", true},
      {{"cam"}, "cam+x", true},
      {{"cam+x"}, "cam+x", true},
      {{"camera"}, "cam+x", false},
      {{"!cam"}, "cam+x", false},
      {{"!cam"}, "other", true},
      {{"!other"}, "cam+x", true},
      {{"cam", "!cam"}, "cam+x", false},
      {{"!cam", "cam"}, "cam+x", true},
      {{"#news"}, "cam+x", true},
      {{"#sport"}, "cam+x", false},
      {{"other", "", "cam"}, "cam+x", false}, // an empty entry ends the list
      {{"other"}, "", true},                   // an empty name matches everything
      {{"!"}, "cam+x", true},                  // a lone "!" ends the list
  };
  for (const Case &c : cases){
    Handler h;
    h.url = "";
    h.streams = c.filter;
    TriggerPage page("FILTER", {h});
    std::string desc;
    for (const std::string &e : c.filter){desc += "[" + e + "]";}
    EXPECT_EQ(Triggers::shouldTrigger("FILTER", c.stream), c.applies) << desc << " for " << c.stream;
  }
  // The caller's parameter check decides for a handler that applies.
  Handler h;
  h.params = "p=1";
  TriggerPage page("PARAMS", {h});
  EXPECT_TRUE(Triggers::shouldTrigger("PARAMS", "cam", [](const char *p){return !strcmp(p, "p=1");}));
  EXPECT_FALSE(Triggers::shouldTrigger("PARAMS", "cam", [](const char *p){return !strcmp(p, "p=2");}));
}

TEST(Triggers, AnswersCombineAndReport){
  TriggerEnv s;
  Handler yes, no;
  yes.url = handler(s.folder, "yes");
  no.url = handler(s.folder, "no");
  TriggerPage page("STREAM_LOAD", {yes, no});
  std::string response;
  EXPECT_FALSE(Triggers::doTrigger("STREAM_LOAD", "payload", "cam", false, response));
  EXPECT_EQ(response, "no");
  for (int i = 0; i < 2; ++i){
    std::string datagram;
    ASSERT_TRUE(s.ctl.receiveCommand(datagram, 2000));
    JSON::Value stat = JSON::parseText(datagram);
    EXPECT_EQ(stat["trigger_stat"]["name"].asString(), "STREAM_LOAD");
    EXPECT_TRUE(stat["trigger_stat"]["ok"].asBool());
    EXPECT_TRUE(stat["trigger_stat"]["ms"].isInt());
    EXPECT_EQ(datagram.find(' '), std::string::npos); // compact
  }
  // A blank handler answers its default (empty: "true") and reports nothing.
  Handler blank;
  TriggerPage blankPage("BLANK", {blank});
  EXPECT_TRUE(Triggers::doTrigger("BLANK", "", "cam"));
  std::string none;
  EXPECT_FALSE(s.ctl.receiveCommand(none, 300));
  // An asynchronous handler answers its default, which counts.
  Handler async;
  async.url = handler(s.folder, "yes");
  async.sync = false;
  async.defaultAnswer = "false";
  TriggerPage asyncPage("ASYNC", {async});
  EXPECT_FALSE(Triggers::doTrigger("ASYNC", "x", "cam"));
  // One that exits at once without output answers "", which is false.
  Handler quiet;
  quiet.url = handler(s.folder, "silent");
  TriggerPage quietPage("QUIET", {quiet});
  response = "old";
  EXPECT_FALSE(Triggers::doTrigger("QUIET", "", "cam", false, response));
  EXPECT_EQ(response, "");
}

TEST(Triggers, HandlerSeesArgvEnvironmentAndPayload){
  TriggerEnv s;
  Util::setThreadUuid("thread-uuid");
  Handler rec;
  rec.url = handler(s.folder, "record");
  rec.defaultAnswer = "dflt";
  TriggerPage page("PUSH_OUT_START", {rec});
  std::string payload = "cam\nsrt://host:9000?passphrase=x";
  EXPECT_TRUE(Triggers::doTrigger("PUSH_OUT_START", payload, "cam"));
  std::string record = VornTest::readFile(rec.url + ".record");
  EXPECT_EQ(record.substr(0, record.find("env:")), "arg:" + rec.url + "\narg:PUSH_OUT_START\n");
  for (std::string line : {"env:VORN_TRIGGER=PUSH_OUT_START\n", "env:VORN_TRIG_DEF=dflt\n",
                           "env:VORN_UUID=thread-uuid\n"}){
    EXPECT_NE(record.find(line), std::string::npos) << line;
  }
  EXPECT_NE(record.find("env:VORN_PID=" + std::to_string(getpid()) + "\n"), std::string::npos);
  EXPECT_NE(record.find("env:VORN_TUUID="), std::string::npos);
  EXPECT_NE(record.find("env:VORN_TIME="), std::string::npos);
  EXPECT_NE(record.find("env:VORN_DATE="), std::string::npos);
  EXPECT_EQ(record.find("env:VORN_INSTANCE="), std::string::npos); // "iid" is not set
  EXPECT_EQ(record.substr(record.find("stdin:") + 6), payload);
  // This process's environment never held them.
  for (const char *v : {"VORN_TRIGGER", "VORN_TUUID", "VORN_TIME", "VORN_DATE", "VORN_TRIG_DEF"}){
    EXPECT_EQ(getenv(v), nullptr) << v;
  }
  EXPECT_EQ(Triggers::currentFiring().uuid, "");
}

TEST(Triggers, HandlersThatDoNotReadCannotHang){
  TriggerEnv s;
  Handler noread, big;
  noread.url = handler(s.folder, "noread");
  big.url = handler(s.folder, "bigwrite");
  TriggerPage page("NOREAD", {noread});
  TriggerPage bigPage("BIG", {big});
  std::string payload(200 * 1024, 'p');
  uint64_t start = Util::monotonicMs();
  std::string response = "old";
  EXPECT_FALSE(Triggers::doTrigger("NOREAD", payload, "cam", false, response));
  EXPECT_EQ(response, "");
  EXPECT_LT(Util::monotonicMs() - start, 5000u);
  // A handler that writes 1 MiB before it reads its input.
  EXPECT_FALSE(Triggers::doTrigger("BIG", payload, "cam", false, response));
  EXPECT_EQ(response.size(), (size_t)1 << 20);
}

TEST(Triggers, ConcurrentFiringsKeepTheirOwnValues){
  TriggerEnv s;
  VornTest::TempFolder a, b;
  Handler ha, hb;
  ha.url = handler(a, "record");
  hb.url = handler(b, "record");
  TriggerPage pa("FIRE_A", {ha});
  TriggerPage pb("FIRE_B", {hb});
  std::atomic<bool> done(false);
  std::thread reader([&]{
    while (!done){
      getenv("VORN_TUUID");
      time_t now = time(0);
      struct tm t;
      localtime_r(&now, &t);
    }
  });
  std::thread ta([]{Triggers::doTrigger("FIRE_A", "a", "cam");});
  std::thread tb([]{Triggers::doTrigger("FIRE_B", "b", "cam");});
  ta.join();
  tb.join();
  done = true;
  reader.join();
  std::string ra = VornTest::readFile(ha.url + ".record"), rb = VornTest::readFile(hb.url + ".record");
  auto tuuid = [](const std::string &r){
    size_t p = r.find("env:VORN_TUUID=");
    return p == std::string::npos ? std::string() : r.substr(p, r.find('\n', p) - p);
  };
  EXPECT_NE(tuuid(ra), "");
  EXPECT_NE(tuuid(rb), "");
  EXPECT_NE(tuuid(ra), tuuid(rb));
  EXPECT_EQ(ra.substr(ra.find("stdin:")), "stdin:a");
  EXPECT_EQ(rb.substr(rb.find("stdin:")), "stdin:b");
}

// Slow: the 10 s and 14 s marks of a synchronous handler.
TEST(TriggersSlow, SlowHandlerStillAnswers){
  TriggerEnv s;
  Handler slow;
  slow.url = handler(s.folder, "slow");
  TriggerPage page("SLOW", {slow});
  std::string response;
  bool ok = false;
  std::string log = VornTest::captureStderr([&]{ok = Triggers::doTrigger("SLOW", "", "cam", false, response);});
  EXPECT_TRUE(ok);
  EXPECT_EQ(response, "true");
  EXPECT_NE(log.find("Trigger taking too long - killing process"), std::string::npos);
}

TEST(TriggersSlow, SilentHandlerIsKilledAndDefaulted){
  TriggerEnv s;
  Handler never;
  never.url = handler(s.folder, "never");
  never.defaultAnswer = "fallback";
  TriggerPage page("NEVER", {never});
  std::string response;
  uint64_t start = Util::monotonicMs();
  std::string log = VornTest::captureStderr([&]{Triggers::doTrigger("NEVER", "", "cam", false, response);});
  EXPECT_EQ(response, "fallback");
  EXPECT_LT(Util::monotonicMs() - start, 16500u);
  EXPECT_NE(log.find("Using default trigger response: fallback"), std::string::npos);
  std::string datagram;
  ASSERT_TRUE(s.ctl.receiveCommand(datagram, 2000));
  EXPECT_FALSE(JSON::parseText(datagram)["trigger_stat"]["ok"].asBool());
}

namespace{
  // Records each POST as one JSON line and answers by path: /yes, /no,
  // /fail (500), /moved (307 to /yes), /down (307 from https to plain http).
  const char *triggerPeer = R"PY(
import http.server, json, os, socketserver, ssl, sys, threading
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a):
        pass
    def do_GET(self):
        if self.path == '/_quit':
            os._exit(0)
    def do_POST(self):
        n = int(self.headers.get('Content-Length', '0'))
        body = self.rfile.read(n).decode('latin-1')
        print(json.dumps({'method': self.command, 'path': self.path,
                          'headers': dict(self.headers.items()), 'body': body}), flush=True)
        status, text, extra = 200, b'', []
        if self.path == '/yes':
            text = b'yes'
        elif self.path == '/no':
            text = b'no'
        elif self.path == '/fail':
            status, text = 500, b'broken'
        elif self.path == '/moved':
            status, extra = 307, [('Location', '/yes')]
        elif self.path == '/down':
            status, extra = 307, [('Location', 'http://127.0.0.1:%d/yes' % plain.server_address[1])]
        self.send_response(status)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header('Content-Length', str(len(text)))
        self.end_headers()
        self.wfile.write(text)
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
plain = S(('127.0.0.1', 0), H)
secure = S(('127.0.0.1', 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
secure.socket = ctx.wrap_socket(secure.socket, server_side=True)
print(plain.server_address[1], secure.server_address[1], flush=True)
threading.Thread(target=secure.serve_forever, daemon=True).start()
plain.serve_forever()
)PY";
}// namespace

namespace{
  struct TriggerPeer{
    TriggerPeer(){
      if (!pki.ok()){return;}
      Socket::addTrustedCaFile(pki.caA());
      peer.reset(new TestSupport::PyPeer("CERT = '" + pki.certA() + "'\nKEY = '" + pki.keyA() + "'\n" + triggerPeer));
      std::string ports = peer->line();
      plainPort = atoi(ports.c_str());
      size_t sp = ports.find(' ');
      tlsPort = sp == std::string::npos ? 0 : atoi(ports.c_str() + sp + 1);
    }
    ~TriggerPeer(){
      if (!plainPort){return;}
      Socket::Connection c("127.0.0.1", plainPort, false);
      c.SendNow("GET /_quit HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    std::string plain(const std::string &path) const{return "http://127.0.0.1:" + std::to_string(plainPort) + path;}
    std::string secure(const std::string &path) const{return "https://localhost:" + std::to_string(tlsPort) + path;}
    /// The next request the peer recorded.
    JSON::Value request(){return JSON::parseText(peer->line());}
    TestSupport::TestPki pki;
    std::unique_ptr<TestSupport::PyPeer> peer;
    int plainPort = 0, tlsPort = 0;
  };
}// namespace

TEST(TriggersHttp, PostsWithHeadersAndAnswers){
  TriggerEnv s;
  TriggerPeer peer;
  ASSERT_TRUE(peer.plainPort && peer.tlsPort) << peer.pki.error();
  Util::setThreadUuid("tid");
  Handler yes, no;
  yes.url = peer.plain("/yes");
  no.url = peer.secure("/no");
  TriggerPage page("STREAM_LOAD", {yes, no});
  std::string response;
  EXPECT_FALSE(Triggers::doTrigger("STREAM_LOAD", "cam\npayload", "cam", false, response));
  EXPECT_EQ(response, "no");
  JSON::Value first = peer.request(), second = peer.request();
  EXPECT_EQ(first["method"].asString(), "POST");
  EXPECT_EQ(first["path"].asString(), "/yes");
  EXPECT_EQ(first["body"].asString(), "cam\npayload");
  const JSON::Value &h = first["headers"];
  EXPECT_EQ(h["X-Trigger"].asString(), "STREAM_LOAD");
  EXPECT_EQ(h["X-PID"].asString(), std::to_string(getpid()));
  EXPECT_EQ(h["X-UUID"].asString(), "tid");
  EXPECT_EQ(h["Content-Type"].asString(), "text/plain");
  EXPECT_EQ(h["X-Trigger-UUID"].asString().size(), 36u);
  EXPECT_FALSE(h["X-Trigger-UnixMillis"].asString().empty());
  EXPECT_FALSE(h["Date"].asString().empty());
  EXPECT_FALSE(h.isMember("X-Instance"));
  // One firing: both posts carry the same firing values.
  EXPECT_EQ(second["headers"]["X-Trigger-UUID"], h["X-Trigger-UUID"]);
  EXPECT_EQ(second["path"].asString(), "/no");
  for (int i = 0; i < 2; ++i){
    std::string datagram;
    ASSERT_TRUE(s.ctl.receiveCommand(datagram, 2000));
    EXPECT_TRUE(JSON::parseText(datagram)["trigger_stat"]["ok"].asBool());
  }
}

TEST(TriggersHttp, FailuresAndRedirects){
  TriggerEnv s;
  TriggerPeer peer;
  ASSERT_TRUE(peer.plainPort && peer.tlsPort) << peer.pki.error();
  struct Case{
    std::string url;
    const char *answer;
    bool ok;
  } cases[] = {
      {peer.plain("/fail"), "dflt", false},   // 500: the default, statistic not ok
      {peer.plain("/moved"), "yes", true},    // a redirect is followed
      {peer.secure("/down"), "dflt", false},  // but never from https to http
  };
  for (const Case &c : cases){
    Handler h;
    h.url = c.url;
    h.defaultAnswer = "dflt";
    TriggerPage page("HTTP_CASE", {h});
    std::string response;
    Triggers::doTrigger("HTTP_CASE", "body", "cam", false, response);
    EXPECT_EQ(response, c.answer) << c.url;
    std::string datagram;
    ASSERT_TRUE(s.ctl.receiveCommand(datagram, 5000)) << c.url;
    EXPECT_EQ(JSON::parseText(datagram)["trigger_stat"]["ok"].asBool(), c.ok) << c.url;
  }
}

TEST(TriggersHttp, LogLinesShowNoPassword){
  TriggerEnv s;
  unsetenv("http_proxy");
  std::string closed = "http://u:secret@127.0.0.1:" + std::to_string(VornTest::freeLoopbackPort()) + "/x";
  std::string dflt = "http://u:secret@h/d?token=hush";
  struct Case{
    std::string handler;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {"Blank CASE trigger, responding: http://u@h/d?token=***"}},
      {closed,
       {"Executing CASE trigger: http://u@127.0.0.1:",
        std::string("Trigger failed to execute (") + strerror(ECONNREFUSED) +
            "), using default response: http://u@h/d?token=***"}},
  };
  for (const Case &c : cases){
    std::string answer;
    std::string log = VornTest::captureStderr([&]{
      VornTest::LevelGuard all(10);
      answer = Triggers::handleTrigger("CASE", c.handler, "body", 1, dflt);
    });
    EXPECT_EQ(answer, dflt);
    for (const std::string &line : c.lines){EXPECT_TRUE(log.find(line) != std::string::npos) << line << "\n" << log;}
    EXPECT_FALSE(log.find("secret") != std::string::npos || log.find("hush") != std::string::npos) << log;
  }
}
