#include "lib/encodings.h"
#include "lib/ev.h"
#include "lib/socket.h"
#include "lib/socket_mbedtls.h"
#include "lib/timing.h"
#include "test/support/log_capture.h"
#include "test/support/py_peer.h"
#include "test/support/running_program.h"
#include "test/support/test_pki.h"
#include "test/support/util_fixtures.h"
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <utility>
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of bytes in use (no header of gcc declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using TestSupport::RunningProgram;

namespace{
  const std::vector<std::string> shEnv = {"PATH=/usr/bin:/bin"};
  const char *exporter = " -keymatexport EXTRACTOR-dtls_srtp -keymatexportlen 60";

  TestSupport::TestPki &pki(){
    static TestSupport::TestPki p;
    return p;
  }

  /// A certificate and key in mbedtls form.
  struct Credentials{
    mbedtls_x509_crt crt;
    mbedtls_pk_context pk;
    bool ok = false;
    Credentials(const std::string &cert, const std::string &key){
      mbedtls_x509_crt_init(&crt);
      mbedtls_pk_init(&pk);
      std::string text = VornTest::readFile(key);
      ok = !mbedtls_x509_crt_parse_file(&crt, cert.c_str()) &&
           !Socket::Tls::parseKey(&pk, (const unsigned char *)text.c_str(), text.size() + 1, 0);
    }
    ~Credentials(){
      mbedtls_x509_crt_free(&crt);
      mbedtls_pk_free(&pk);
    }
  };

  std::string hexUpper(const std::string &s){
    std::string out = Encodings::Hex::encode(s);
    for (char &c : out){c = (char)toupper((unsigned char)c);}
    return out;
  }

  std::string keyingMaterial(const Socket::UDPConnection &u){
    return hexUpper(u.clientKey + u.serverKey + u.clientSalt + u.serverSalt);
  }

  /// Receives (and runs due handshake steps) until done() or ms passed;
  /// application datagrams go to got.
  bool pump(Socket::UDPConnection &u, const std::function<bool()> &done, uint64_t ms,
            std::vector<std::string> *got = 0){
    uint64_t end = Util::monotonicMs() + ms;
    while (!done()){
      if (Util::monotonicMs() > end){return false;}
      // The session's records leave through the paced queue.
      while (u.timeToNextPace() == 0){u.sendPaced((uint64_t)0);}
      pollfd p = {u.getSock(), POLLIN, 0};
      poll(&p, 1, 2);
      while (u.Receive()){
        if (got){got->push_back(std::string((const char *)u.data, u.data.size()));}
      }
      uint64_t dl = u.getDTLSDeadline();
      if (dl && Util::monotonicMs() >= dl){u.handshake();}
    }
    // The last flight may still wait in the paced queue.
    for (uint64_t wait; (wait = u.timeToNextPace()) != UINT64_MAX;){
      Util::napMs((int64_t)(wait / 1000));
      u.sendPaced((uint64_t)0);
    }
    return true;
  }

  /// The hex after "Keying material: " in an openssl peer's output.
  std::string opensslMaterial(RunningProgram &p){
    if (!p.waitFor("Keying material: ", 10000)){return "";}
    std::string out = p.output();
    size_t at = out.find("Keying material: ") + 17;
    return out.substr(at, 120);
  }

  int acceptPort(RunningProgram &p){
    if (!p.waitFor("ACCEPT", 10000)){return 0;}
    std::string out = p.output();
    size_t nl = out.find('\n', out.find("ACCEPT"));
    return atoi(out.c_str() + out.rfind(':', nl) + 1);
  }

  /// A FIFO held open for writing: an openssl peer reading it as standard
  /// input neither sees the end of its input nor outlives the test.
  struct HeldInput{
    VornTest::TempFolder dir;
    std::string path = dir.at("stdin");
    int fd = -1;
    HeldInput(){
      if (!mkfifo(path.c_str(), 0600)){fd = open(path.c_str(), O_RDWR | O_CLOEXEC);}
    }
    ~HeldInput(){
      if (fd != -1){close(fd);}
    }
    std::string redirect() const{return " < '" + path + "'";}
  };

  /// The shell command of an openssl DTLS server on an ephemeral port with
  /// authority A's localhost certificate.
  std::string opensslServer(const std::string &extra, const HeldInput &in){
    return "exec openssl s_server -dtls1_2 -accept 127.0.0.1:0 -naccept 1 -cert '" + pki().certA() + "' -key '" +
           pki().keyA() + "'" + extra + in.redirect();
  }

  struct Profile{
    const char *name;
  } profiles[] = {{"SRTP_AES128_CM_SHA1_80"}, {"SRTP_AES128_CM_SHA1_32"}};
}// namespace

namespace{
  /// Our client role against openssl s_server with the given extra arguments.
  struct ClientRun{
    Credentials me{pki().selfCert(), pki().selfKey()};
    HeldInput in;
    std::unique_ptr<RunningProgram> server;
    Socket::UDPConnection u;
    std::string log;
    bool done = false;
    explicit ClientRun(const std::string &serverArgs){
      server.reset(new RunningProgram("/bin/sh", {"-c", opensslServer(serverArgs, in)}, shEnv));
      int port = acceptPort(*server);
      if (!port || !me.ok || !u.bind(0, "127.0.0.1")){return;}
      u.SetDestination("127.0.0.1", port);
      TestSupport::LogCapture capture(4);
      u.initDTLS(&me.crt, &me.pk, true);
      done = pump(u, [&](){return u.handshakeComplete();}, 10000);
      log = capture.finish();
    }
  };
}// namespace

TEST(SocketDtls, ClientRoleAgainstOpensslServerBothProfiles){
  ASSERT_TRUE(pki().ok()) << pki().error();
  for (const Profile &prof : profiles){
    ClientRun run(std::string(" -use_srtp ") + prof.name + exporter);
    ASSERT_TRUE(run.done) << run.log << run.server->output();
    EXPECT_NE(run.log.find("dTLS handshake complete!"), std::string::npos) << run.log;
    // No fingerprint was set: the session works and says the peer is unverified.
    EXPECT_NE(run.log.find("unverified"), std::string::npos) << run.log;
    EXPECT_EQ(run.u.cipher, prof.name);
    EXPECT_EQ(keyingMaterial(run.u), opensslMaterial(*run.server));
    EXPECT_EQ(run.u.clientKey.size(), 16u);
    EXPECT_EQ(run.u.serverSalt.size(), 14u);
    EXPECT_EQ(run.u.getPeerFingerprint(), "sha-256 " + TestSupport::opensslFingerprint(pki().certA()));
  }
}

TEST(SocketDtls, PeerWithoutSrtpCompletesWithoutKeys){
  ASSERT_TRUE(pki().ok());
  ClientRun run("");
  ASSERT_TRUE(run.done) << run.log;
  EXPECT_NE(run.log.find("Wasn't able to negotiate the use of DTLS-SRTP"), std::string::npos) << run.log;
  EXPECT_EQ(run.u.cipher, "");
  EXPECT_EQ(run.u.clientKey, "");
  EXPECT_EQ(run.u.serverSalt, "");
}

namespace{
  /// Our server role against openssl s_client with the given extra arguments;
  /// returns the client's output once it printed its keying material.
  struct ServerRun{
    Credentials me{pki().certA(), pki().keyA()};
    Socket::UDPConnection u;
    HeldInput in;
    std::unique_ptr<RunningProgram> client;
    std::string log;
    bool done = false;
    /// serverUp runs once the server is set up, before the client starts.
    ServerRun(const std::string &fingerprint, const std::string &clientArgs,
              const std::function<void(Socket::UDPConnection &)> &serverUp = nullptr){
      if (!me.ok || !u.bind(0, "127.0.0.1")){return;}
      // Any destination: replies follow the sender of each datagram.
      u.SetDestination("127.0.0.1", 9);
      if (!fingerprint.empty()){u.setPeerFingerprint(fingerprint);}
      TestSupport::LogCapture capture(4);
      u.initDTLS(&me.crt, &me.pk, false);
      if (serverUp){serverUp(u);}
      client.reset(new RunningProgram("/bin/sh", {"-c", "exec openssl s_client -dtls1_2 -connect 127.0.0.1:" +
                                                            std::to_string(u.getBoundAddr().port()) + " " + clientArgs +
                                                            in.redirect()},
                                      shEnv));
      done = pump(u, [&](){return u.handshakeComplete();}, 10000);
      log = capture.finish();
    }
  };
}// namespace

TEST(SocketDtls, ServerRoleAgainstOpensslClientBothProfiles){
  ASSERT_TRUE(pki().ok());
  for (const Profile &prof : profiles){
    ServerRun run("", std::string("-use_srtp ") + prof.name + exporter);
    ASSERT_TRUE(run.done) << run.log << (run.client ? run.client->output() : "");
    // The cookie exchange resets the session without an error line.
    EXPECT_EQ(run.log.find("could not"), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("FAIL|"), std::string::npos) << run.log;
    EXPECT_EQ(run.u.cipher, prof.name);
    EXPECT_EQ(keyingMaterial(run.u), opensslMaterial(*run.client));
    // The client sent no certificate.
    EXPECT_EQ(run.u.getPeerFingerprint(), "");
  }
}

TEST(SocketDtls, PeerFingerprintChecked){
  ASSERT_TRUE(pki().ok());
  std::string clientCert = " -cert '" + pki().selfCert() + "' -key '" + pki().selfKey() + "'";
  std::string right = TestSupport::opensslFingerprint(pki().selfCert());
  ASSERT_FALSE(right.empty());
  {
    std::string lower = right;
    for (char &c : lower){c = (char)tolower((unsigned char)c);}
    ServerRun run("sha-256 " + lower, "-use_srtp SRTP_AES128_CM_SHA1_80" + clientCert + exporter);
    ASSERT_TRUE(run.done) << run.log;
    EXPECT_FALSE(run.u.dTLSFailed());
    EXPECT_EQ(run.u.getPeerFingerprint(), "sha-256 " + right);
    EXPECT_EQ(keyingMaterial(run.u), opensslMaterial(*run.client));
    EXPECT_EQ(run.log.find("unverified"), std::string::npos) << run.log;
  }
  for (const std::string &args : {clientCert, std::string()}){
    // Another certificate's fingerprint, and a client without certificate.
    ServerRun run(TestSupport::opensslFingerprint(pki().certA()), "-use_srtp SRTP_AES128_CM_SHA1_80" + args);
    ASSERT_TRUE(run.done) << run.log;
    EXPECT_TRUE(run.u.dTLSFailed());
    EXPECT_NE(run.log.find("ERROR|"), std::string::npos) << run.log;
    EXPECT_EQ(run.u.clientKey, "");
    EXPECT_EQ(run.u.cipher, "");
  }
}

TEST(SocketDtls, ExporterMatchesAnRfc5705Model){
  ASSERT_TRUE(pki().ok());
  VornTest::TempFolder dir;
  std::string keys = dir.at("keys");
  setenv("SSLKEYLOGFILE", keys.c_str(), 1);
  ServerRun run("", "-use_srtp SRTP_AES128_CM_SHA1_80 -msg" + std::string(exporter));
  unsetenv("SSLKEYLOGFILE");
  ASSERT_TRUE(run.done) << run.log;
  std::string material = opensslMaterial(*run.client);
  ASSERT_EQ(material.size(), 120u);
  EXPECT_EQ(run.log.find("CLIENT_RANDOM"), std::string::npos);
  EXPECT_EQ(keyingMaterial(run.u), material);
  ASSERT_TRUE(VornTest::writeFile(dir.at("trace"), run.client->output()));
  // The model: the TLS 1.2 PRF (RFC 5246 section 5) over the master secret
  // from our key log and both randoms from the client's message trace, with
  // the hash of the negotiated suite.
  TestSupport::PyPeer py(
      "import hmac, hashlib, re\n"
      "log = open('" + keys + "').read().split()\n"
      "client_random, master = bytes.fromhex(log[1]), bytes.fromhex(log[2])\n"
      "trace = open('" + dir.at("trace") + "').read()\n"
      "blocks = re.findall(r'<<< [^\\n]*content_type=22[^\\n]*\\n((?:[ \\t]+[0-9a-f ]+\\n)+)', trace)\n"
      "hello = [b for b in (bytes.fromhex(x.replace('\\n', ' ')) for x in blocks) if b[0] == 2][0]\n"
      "server_random = hello[14:46]\n"
      "h = hashlib.sha384 if 'SHA384' in trace[trace.index('Cipher is'):].split('\\n')[0] else hashlib.sha256\n"
      "def p_hash(secret, seed, n):\n"
      "    out, a = b'', seed\n"
      "    while len(out) < n:\n"
      "        a = hmac.new(secret, a, h).digest()\n"
      "        out += hmac.new(secret, a + seed, h).digest()\n"
      "    return out[:n]\n"
      "print(p_hash(master, b'EXTRACTOR-dtls_srtp' + client_random + server_random, 60).hex().upper(), flush=True)\n");
  EXPECT_EQ(py.line(), material);
}

TEST(SocketDtls, InProcessPairOnOneEventLoop){
  ASSERT_TRUE(pki().ok());
  Credentials serverCred(pki().certA(), pki().keyA()), clientCred(pki().selfCert(), pki().selfKey());
  ASSERT_TRUE(serverCred.ok && clientCred.ok);
  Socket::UDPConnection *srv = new Socket::UDPConnection(true);
  Socket::UDPConnection *cli = new Socket::UDPConnection(true);
  uint16_t sp = srv->bind(0, "127.0.0.1"), cp = cli->bind(0, "127.0.0.1");
  ASSERT_TRUE(sp && cp);
  srv->SetDestination("127.0.0.1", cp);
  cli->SetDestination("127.0.0.1", sp);
  srv->setPeerFingerprint(TestSupport::opensslFingerprint(pki().selfCert()));
  cli->setPeerFingerprint(TestSupport::opensslFingerprint(pki().certA()));
  srv->initDTLS(&serverCred.crt, &serverCred.pk, false);
  cli->initDTLS(&clientCred.crt, &clientCred.pk, true);

  TestSupport::LogCapture early(4);
  cli->sendPaced("early", 5, true);
  std::string text = early.finish();
  EXPECT_NE(text.find("Attempting to write encrypted data before handshake completed! Data was thrown away."),
            std::string::npos)
      << text;

  Event::Loop loop;
  std::vector<std::pair<std::string, bool>> got;
  auto reader = [&got](Socket::UDPConnection *u){
    return [&got, u](void *){
      while (u->Receive()){got.emplace_back(std::string((const char *)u->data, u->data.size()), u->wasEncrypted);}
    };
  };
  loop.addUDPConnection(srv);
  loop.addUDPConnection(cli);
  loop.addReadSocket(srv->getSock(), reader(srv), 0);
  loop.addReadSocket(cli->getSock(), reader(cli), 0);
  auto runUntil = [&](const std::function<bool()> &done){
    uint64_t end = Util::monotonicMs() + 5000;
    while (!done() && Util::monotonicMs() < end){loop.nextEvent(20);}
    return done();
  };
  ASSERT_TRUE(runUntil([&](){return srv->handshakeComplete() && cli->handshakeComplete();}));
  EXPECT_TRUE(got.empty()); // handshake records never reach the caller
  EXPECT_FALSE(srv->dTLSFailed());
  EXPECT_EQ(srv->cipher, "SRTP_AES128_CM_SHA1_80");
  EXPECT_EQ(cli->cipher, srv->cipher);
  EXPECT_EQ(keyingMaterial(*cli), keyingMaterial(*srv));
  EXPECT_EQ(srv->clientKey.size(), 16u);

  cli->sendPaced("hello", 5, true);
  ASSERT_TRUE(runUntil([&](){return got.size() >= 1;}));
  EXPECT_EQ(got[0], std::make_pair(std::string("hello"), true));
  // RTP (first byte 128) is not DTLS: it reaches the caller as it came.
  std::string rtp = "\x80\x60" + std::string(10, 'r');
  cli->SendNow(rtp);
  ASSERT_TRUE(runUntil([&](){return got.size() >= 2;}));
  EXPECT_EQ(got[1], std::make_pair(rtp, false));

  loop.removeSocket(srv->getSock());
  loop.removeSocket(cli->getSock());
}

TEST(SocketDtls, TimerCallbackCountsDeadlines){
  Socket::UDPConnection u;
  u.dTLSSetTimer(0, 0);
  EXPECT_EQ(u.dTLSGetTimer(), -1);
  EXPECT_EQ(u.getDTLSDeadline(), 0u);
  u.dTLSSetTimer(60, 160);
  EXPECT_EQ(u.dTLSGetTimer(), 0);
  Util::napMs(100);
  EXPECT_EQ(u.dTLSGetTimer(), 1);
  Util::napMs(100);
  EXPECT_EQ(u.dTLSGetTimer(), 2);
  u.dTLSSetTimer(0, 0);
  EXPECT_EQ(u.dTLSGetTimer(), -1);
}

namespace{
  /// A plain UDP socket on 127.0.0.1 that sends to port and receives with a time-out.
  struct RawPeer{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    explicit RawPeer(uint16_t port){
      sockaddr_in me{};
      me.sin_family = AF_INET;
      me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(bind(fd, (sockaddr *)&me, sizeof(me)), 0);
      to = me;
      to.sin_port = htons(port);
    }
    ~RawPeer(){close(fd);}
    void send(const std::string &d){
      EXPECT_EQ(sendto(fd, d.data(), d.size(), 0, (sockaddr *)&to, sizeof(to)), (ssize_t)d.size());
    }
    /// The next datagram, serving the server meanwhile.
    std::string receive(Socket::UDPConnection &server){
      std::string got;
      pump(server, [&](){
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0){got.assign(buf, n);}
        return n > 0;
      }, 5000);
      return got;
    }
  };

  /// The handshake type of a DTLS handshake record (0 for anything else).
  int handshakeType(const std::string &rec){return rec.size() > 13 && rec[0] == 22 ? (unsigned char)rec[13] : 0;}

  /// The real ClientHello (no cookie) of the fuzzer's seed.
  std::string seedHello(){
    std::string seed = VornTest::readFile(VORN_SOURCE_DIR "/fuzz/corpus/fuzz_dtls/client_hello");
    if (seed.size() < 2){return "";}
    return seed.substr(2, ((unsigned char)seed[0] << 8) | (unsigned char)seed[1]);
  }

  /// One handshake message in one record, with the record, message and
  /// fragment lengths set to what it holds.
  std::string withLengths(std::string rec){
    size_t body = rec.size() - 25; // 13 record header, 12 handshake header
    for (size_t at : {14u, 22u}){
      rec[at] = (char)(body >> 16);
      rec[at + 1] = (char)(body >> 8);
      rec[at + 2] = (char)body;
    }
    rec[11] = (char)((body + 12) >> 8);
    rec[12] = (char)(body + 12);
    return rec;
  }

  /// The ClientHello with the cookie put in; the hello carries no cookie yet.
  std::string withCookie(const std::string &hello, const std::string &cookie){
    // 13 record header, 12 handshake header, 2 version, 32 random.
    size_t sid = 13 + 12 + 2 + 32;
    size_t cookieAt = sid + 1 + (unsigned char)hello[sid];
    return withLengths(hello.substr(0, cookieAt) + (char)cookie.size() + cookie + hello.substr(cookieAt + 1));
  }
}// namespace

TEST(SocketDtls, CookieIsBoundToTheSendersAddress){
  ASSERT_TRUE(pki().ok());
  std::string hello = seedHello();
  ASSERT_EQ(handshakeType(hello), 1);
  Credentials me(pki().certA(), pki().keyA());
  Socket::UDPConnection srv(true);
  uint16_t port = srv.bind(0, "127.0.0.1");
  ASSERT_GT(port, 0);
  srv.SetDestination("127.0.0.1", 9);
  srv.initDTLS(&me.crt, &me.pk, false);
  RawPeer a(port), b(port);

  TestSupport::LogCapture log(4);
  a.send(hello);
  std::string verify = a.receive(srv);
  ASSERT_EQ(handshakeType(verify), 3); // HelloVerifyRequest
  // 13 record header, 12 handshake header, 2 version, then the cookie.
  std::string cookie = verify.substr(13 + 12 + 3, (unsigned char)verify[13 + 12 + 2]);
  ASSERT_FALSE(cookie.empty());
  // The cookie replayed from another source port earns a new cookie request.
  b.send(withCookie(hello, cookie));
  EXPECT_EQ(handshakeType(b.receive(srv)), 3);
  // From the address it was sent to it is accepted: the server says hello.
  a.send(withCookie(hello, cookie));
  EXPECT_EQ(handshakeType(a.receive(srv)), 2);
  std::string text = log.finish();
  EXPECT_EQ(text.find("could not"), std::string::npos) << text;
}

namespace{
  /// Heap bytes in use. In the sanitizer build the heap is the sanitizer's:
  /// its count leaves out the freed blocks it holds in quarantine.
  size_t heapInUse(){
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
#endif
  }

  /// Hands count datagrams of size pseudo-random bytes, each with a first
  /// byte in the DTLS range, to u as if received; returns the heap growth.
  size_t junkGrowth(Socket::UDPConnection &u, size_t count, size_t size){
    uint32_t x = 12345;
    std::string d(size, 0);
    size_t before = heapInUse();
    for (size_t i = 0; i < count; ++i){
      for (char &c : d){
        x = x * 1103515245u + 12345u;
        c = (char)(x >> 16);
      }
      d[0] = (char)(20 + i % 44);
      u.data.assign(d.data(), d.size());
      u.onData();
    }
    size_t after = heapInUse();
    return after > before ? after - before : 0;
  }

  /// A server and a client over loopback whose handshake completed.
  struct CompletedPair{
    Credentials serverCred{pki().certA(), pki().keyA()};
    Credentials clientCred{pki().selfCert(), pki().selfKey()};
    Socket::UDPConnection srv{true}, cli{true};
    bool ok = false;
    typedef std::function<void(CompletedPair &)> Hook;
    /// serverUp runs once the server is set up, clientUp once the client's
    /// first flight is out (before the server took it).
    explicit CompletedPair(const Hook &serverUp = nullptr, const Hook &clientUp = nullptr){
      uint16_t sp = srv.bind(0, "127.0.0.1"), cp = cli.bind(0, "127.0.0.1");
      if (!serverCred.ok || !clientCred.ok || !sp || !cp){return;}
      srv.SetDestination("127.0.0.1", cp);
      cli.SetDestination("127.0.0.1", sp);
      srv.initDTLS(&serverCred.crt, &serverCred.pk, false);
      if (serverUp){serverUp(*this);}
      cli.initDTLS(&clientCred.crt, &clientCred.pk, true);
      if (clientUp){clientUp(*this);}
      uint64_t end = Util::monotonicMs() + 10000;
      while (!srv.handshakeComplete() || !cli.handshakeComplete()){
        if (Util::monotonicMs() > end){return;}
        for (Socket::UDPConnection *u : {&srv, &cli}){
          bool once = false;
          pump(*u, [&once](){return std::exchange(once, true);}, 1000);
        }
      }
      ok = true;
    }
    /// What `to` receives as decrypted application data after `from` sent text.
    std::string carry(Socket::UDPConnection &from, Socket::UDPConnection &to, const std::string &text){
      from.sendPaced(text.data(), text.size(), true);
      pump(from, [](){return true;}, 0); // out of the paced queue
      std::vector<std::string> got;
      pump(to, [&](){return !got.empty();}, 5000, &got);
      return got.empty() ? "" : got[0];
    }
  };
}// namespace

namespace{
  /// Lets u take the datagrams that reached it.
  void takeArrived(Socket::UDPConnection &u){
    pollfd p = {u.getSock(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 5000), 1);
    while (u.Receive()){}
  }

  /// One datagram from another peer to the server, taken as it arrives.
  void strayToServer(Socket::UDPConnection &srv, const std::string &d){
    RawPeer(srv.getBoundAddr().port()).send(d);
    takeArrived(srv);
  }

  /// A record of epoch 0, sequence 0.
  std::string record(char type, const std::string &body){
    return std::string(1, type) + "\xfe\xfd" + std::string(8, '\0') + (char)(body.size() >> 8) + (char)body.size() +
           body;
  }

  /// The level name of the first line holding text; empty when none does.
  std::string levelOf(const std::string &log, const std::string &text){
    std::string line = TestSupport::lineWith(log, text);
    return line.substr(0, line.find('|'));
  }

  struct Junk{
    const char *name;
    std::string datagram;
  };

  /// A ServerHello no client can parse: a ClientHello's body.
  std::string badServerHello(){
    std::string rec = seedHello();
    rec[13] = 2;
    return rec;
  }

  /// Single datagrams that fail a fresh server's or a client's handshake step.
  std::vector<Junk> junkRecords(){
    std::string hello = seedHello();
    // 13 record header, 12 handshake header, 2 version, 32 random, then the
    // empty session id and cookie: the cipher list length is at 61.
    std::string badCiphers = hello;
    badCiphers[61] = badCiphers[62] = '\xff';
    std::string epochOne = hello;
    epochOne[4] = 1;
    return {
        {"ClientHello with a cipher list past its end", badCiphers},
        {"ClientHello cut short", withLengths(hello.substr(0, 13 + 12 + 40))},
        {"ServerHello with a ClientHello's body", badServerHello()},
        {"handshake record of epoch 1", epochOne},
        {"fatal alert", record(21, "\x02\x28")},
        {"change cipher spec", record(20, "\x01")},
        {"heartbeat", record(24, std::string("\x01\x00\x10", 3) + std::string(32, 'h'))},
        {"unassigned type 63", record(63, "junk")},
    };
  }
}// namespace

TEST(SocketDtls, JunkRecordsHeldWithinABound){
  ASSERT_TRUE(pki().ok());
  CompletedPair pair;
  ASSERT_TRUE(pair.ok);
  Credentials me(pki().certA(), pki().keyA()), you(pki().selfCert(), pki().selfKey());
  Socket::UDPConnection fresh(true), freshToo(true), waiting(true), waitingToo(true);
  for (Socket::UDPConnection *u : {&fresh, &freshToo}){
    u->SetDestination("127.0.0.1", 9);
    u->initDTLS(&me.crt, &me.pk, false);
  }
  // Clients whose handshake failed on a bad answer and that wait to start
  // over; the wait is stretched so that no run outlasts it.
  std::string badAnswer = badServerHello();
  for (Socket::UDPConnection *u : {&waiting, &waitingToo}){
    ASSERT_TRUE(u->bind(0, "127.0.0.1"));
    u->SetDestination("127.0.0.1", 9);
    u->initDTLS(&you.crt, &you.pk, true);
    TestSupport::LogCapture capture(4);
    u->data.assign(badAnswer.data(), badAnswer.size());
    u->onData();
    std::string log = capture.finish();
    ASSERT_NE(log.find("dTLS could not handshake"), std::string::npos) << log;
    u->dTLSSetTimer(0, 3600 * 1000);
  }
  const size_t MiB = 1024 * 1024;
  struct{
    const char *name;
    Socket::UDPConnection *u;
    size_t count, size, limit;
    size_t warnings;
  } cases[] = {
      // A fresh server takes each: a failed step resets its session.
      {"fresh server", &fresh, 200000, 500, 64 * MiB, 0},
      {"completed client", &pair.cli, 200000, 500, 64 * MiB, 0},
      {"completed server", &pair.srv, 200000, 500, 64 * MiB, 0},
      {"fresh server, large datagrams", &freshToo, 2000, 60000, 16 * MiB, 0},
      // A waiting client takes none of them.
      {"waiting client", &waiting, 200000, 500, 64 * MiB, 1},
      // Large datagrams reach the byte bound before the record bound.
      {"waiting client, large datagrams", &waitingToo, 2000, 60000, 16 * MiB, 1},
  };
  for (const auto &c : cases){
    SCOPED_TRACE(c.name);
    TestSupport::LogCapture capture(3);
    size_t growth = junkGrowth(*c.u, c.count, c.size);
    std::string log = capture.finish();
    EXPECT_LT(growth, c.limit);
    EXPECT_EQ(VornTest::countOf(log, "dropping new records"), c.warnings) << log.substr(0, 2000);
  }
  // The completed sessions still carry application data both ways.
  EXPECT_EQ(pair.carry(pair.cli, pair.srv, "after the junk"), "after the junk");
  EXPECT_EQ(pair.carry(pair.srv, pair.cli, "and back"), "and back");
}

TEST(SocketDtls, BadRecordDoesNotWedgeTheHandshake){
  ASSERT_TRUE(pki().ok());
  ASSERT_EQ(handshakeType(seedHello()), 1);
  for (const Junk &j : junkRecords()){
    // From another peer into the fresh server, and from the server's side
    // into the client waiting for its answer; then the real handshake.
    for (bool toClient : {false, true}){
      SCOPED_TRACE(std::string(toClient ? "to the client: " : "to the server: ") + j.name);
      CompletedPair::Hook stray = [&j, toClient](CompletedPair &p){
        if (toClient){
          p.srv.SendNow(j.datagram);
          takeArrived(p.cli);
        }else{
          strayToServer(p.srv, j.datagram);
        }
      };
      TestSupport::LogCapture capture(4);
      CompletedPair pair(toClient ? nullptr : stray, toClient ? stray : nullptr);
      std::string log = capture.finish();
      EXPECT_TRUE(pair.ok) << log.substr(0, 3000);
      if (!pair.ok){continue;}
      // The failed step is still logged.
      if (!toClient){EXPECT_EQ(levelOf(log, "|dTLS could not handshake ("), "INFO") << log;}
      EXPECT_EQ(log.find("FAIL|"), std::string::npos) << log;
      EXPECT_EQ(pair.srv.cipher, "SRTP_AES128_CM_SHA1_80");
      EXPECT_EQ(keyingMaterial(pair.srv), keyingMaterial(pair.cli));
      EXPECT_EQ(pair.srv.clientKey.size(), 16u);
      EXPECT_EQ(pair.carry(pair.cli, pair.srv, "after the junk"), "after the junk");
    }
    // And a server of ours facing openssl's client.
    SCOPED_TRACE(std::string("openssl client after ") + j.name);
    ServerRun run("", std::string("-use_srtp SRTP_AES128_CM_SHA1_32") + exporter,
                  [&j](Socket::UDPConnection &u){strayToServer(u, j.datagram);});
    EXPECT_TRUE(run.done) << run.log.substr(0, 3000) << (run.client ? run.client->output() : "");
    if (!run.done){continue;}
    EXPECT_EQ(run.u.cipher, "SRTP_AES128_CM_SHA1_32");
    EXPECT_EQ(keyingMaterial(run.u), opensslMaterial(*run.client));
  }
}

TEST(SocketDtls, FailedClientStartsOverAfterAWait){
  ASSERT_TRUE(pki().ok());
  Credentials you(pki().selfCert(), pki().selfKey());
  ASSERT_TRUE(you.ok);
  // The "server" only collects the hellos it is sent.
  Socket::UDPConnection peer(true), cli(true);
  uint16_t port = peer.bind(0, "127.0.0.1");
  ASSERT_TRUE(port && cli.bind(0, "127.0.0.1"));
  cli.SetDestination("127.0.0.1", port);
  std::vector<std::string> hellos;
  auto newHellos = [&](){
    pump(cli, [](){return true;}, 0); // out of the paced queue
    size_t before = hellos.size();
    while (peer.Receive()){
      std::string d((const char *)peer.data, peer.data.size());
      if (handshakeType(d) == 1){hellos.push_back(d);}
    }
    return hellos.size() - before;
  };
  // 13 record header, 12 handshake header, 2 version, then the random.
  auto helloRandom = [](const std::string &hello){return hello.substr(27, 32);};
  TestSupport::LogCapture capture(4);
  cli.initDTLS(&you.crt, &you.pk, true);
  ASSERT_EQ(newHellos(), 1u);
  // Bad answers fail the handshake; more of them draw no hello at once
  // (one at most, should the machine stall past the wait).
  std::string bad = badServerHello();
  for (int i = 0; i < 100; ++i){
    cli.data.assign(bad.data(), bad.size());
    cli.onData();
  }
  EXPECT_LE(newHellos(), 1u);
  // Unasked, the client says a new hello (not a retransmission of the old).
  EXPECT_TRUE(pump(cli, [&](){
    newHellos();
    return helloRandom(hellos.back()) != helloRandom(hellos[0]);
  }, 10000));
  std::string log = capture.finish();
  EXPECT_NE(log.find("|dTLS could not handshake ("), std::string::npos) << log;
  EXPECT_EQ(log.find("transport ID"), std::string::npos) << log;
  EXPECT_EQ(log.find("FAIL|"), std::string::npos) << log;
}
