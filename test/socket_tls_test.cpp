/*
 * Tests Socket::Connection over TLS in both roles. For the client role, SServer runs openssl
 * s_server, which sends each line back reversed, and receiveLine() collects the reply. For the
 * server role, Listener takes a raw TCP connection and sslAccept() runs the handshake with the
 * settings held in ServerConfig. Both roles draw their certificates from pki(), which also
 * registers authority A as trusted, so it has to be called before a client session can verify its
 * server.
 */
#include "lib/socket.h"
#include "lib/socket_mbedtls.h"
#include "lib/timing.h"
#include "test/support/children.h"
#include "test/support/log_capture.h"
#include "test/support/running_program.h"
#include "test/support/test_pki.h"
#include "test/support/util_fixtures.h"
#include <arpa/inet.h>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <mbedtls/entropy.h>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using TestSupport::RunningProgram;

namespace{
  // The shell command in the s_client test finds openssl through this PATH; s_server is started by
  // its full path.
  const std::vector<std::string> opensslEnv = {"PATH=/usr/bin:/bin"};

  /// Certificates shared by every test of this program; authority A is trusted.
  TestSupport::TestPki &pki(){
    static TestSupport::TestPki p;
    // Both statics are set up once, on the first call, and the authority is added only if the
    // certificates were made. The check below runs on every call, so a failed setup is reported in
    // each test that asks.
    static bool added = p.ok() && Socket::addTrustedCaFile(p.caA());
    EXPECT_TRUE(added) << p.error();
    return p;
  }

  /// openssl s_server on an ephemeral port; each received line comes back reversed.
  struct SServer{
    std::unique_ptr<RunningProgram> prog;
    int port = 0;
    SServer(const std::string &cert, const std::string &key, const std::vector<std::string> &extra = {}){
      // Port 0 lets the kernel choose. -tlsextdebug dumps the client's TLS extensions to the
      // output, where tests look for the server name.
      std::vector<std::string> args = {"s_server", "-accept", "0", "-cert", cert, "-key", key, "-rev", "-tlsextdebug"};
      args.insert(args.end(), extra.begin(), extra.end());
      prog.reset(new RunningProgram("/usr/bin/openssl", args, opensslEnv));
      // On a timeout port stays 0, which the tests check before connecting.
      if (!prog->waitFor("ACCEPT", 10000)){return;}
      std::string out = prog->output();
      size_t at = out.find("ACCEPT");
      size_t colon = out.find_first_of("\n", at);
      colon = out.rfind(':', colon);
      port = atoi(out.c_str() + colon + 1);
    }
  };

  // Looks at a copy of the buffer first and removes data only once a newline is there, so anything
  // after the line stays for the next call. The nap keeps a non-blocking connection from spinning.
  // Returns an empty string on timeout or when the connection ends.
  std::string receiveLine(Socket::Connection &c, uint64_t ms = 5000){
    uint64_t start = Util::monotonicMs();
    while (c && Util::monotonicMs() - start < ms){
      std::string held = c.Received().copy(c.Received().bytes());
      size_t nl = held.find('\n');
      if (nl != std::string::npos){return c.Received().remove(nl + 1);}
      if (!c.spool()){Util::napMs(5);}
    }
    return "";
  }

  /// A blocking client session to localhost:port that says "hello" and gets "olleh".
  bool echoOnce(int port, const std::string &serverName = ""){
    Socket::Connection c;
    c.open("localhost", port, false, true, serverName);
    if (!c){return false;}
    c.SendNow("hello\n");
    bool ok = receiveLine(c) == "olleh\n";
    c.close();
    return ok;
  }

  // CPU time used by all threads of the process, in seconds. Time spent asleep does not count, so
  // it can tell waiting from spinning.
  double cpuSeconds(){
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
  }
}// namespace

TEST(SocketTls, ClientCarriesDataBothWaysAndSendsTheServerName){
  ASSERT_TRUE(pki().ok()) << pki().error();
  SServer srv(pki().certA(), pki().keyA());
  ASSERT_GT(srv.port, 0) << srv.prog->output();
  Socket::Connection c("localhost", srv.port, false, true);
  ASSERT_TRUE(c) << c.getError();
  // Makes 8001 bytes: an 'a', 7999 times 'x' and the newline. The server reverses the text but
  // keeps the newline last, so the 'a' must come back at index 7999, which is size - 2.
  std::string big(8000, 'x');
  big[0] = 'a';
  big += "\n";
  c.SendNow(big);
  std::string back = receiveLine(c);
  ASSERT_EQ(back.size(), big.size());
  EXPECT_EQ(back[back.size() - 2], 'a');
  // The counters are expected to hold the application's bytes only, without the TLS records and
  // handshake around them.
  EXPECT_EQ(c.dataUp(), big.size());
  EXPECT_EQ(c.dataDown(), big.size());
  c.close();
  EXPECT_FALSE(c);
  // The host went out as the server name.
  EXPECT_TRUE(srv.prog->waitFor(".localhost", 2000)) << srv.prog->output();
}

TEST(SocketTls, NonBlockingClientAndExplicitServerName){
  ASSERT_TRUE(pki().ok());
  SServer srv(pki().certA(), pki().keyA());
  ASSERT_GT(srv.port, 0);
  Socket::Connection c;
  // A numeric host with the certificate's name given for SNI and the check.
  c.open("127.0.0.1", srv.port, true, true, "localhost");
  ASSERT_TRUE(c) << c.getError();
  EXPECT_FALSE(c.isBlocking());
  c.SendNow("abc\n");
  EXPECT_EQ(receiveLine(c), "cba\n");
}

TEST(SocketTls, UnverifiedServersFailAndLeaveNoDescriptor){
  ASSERT_TRUE(pki().ok());
  SServer untrusted(pki().certB(), pki().keyB());
  SServer trusted(pki().certA(), pki().keyA());
  ASSERT_GT(untrusted.port, 0);
  ASSERT_GT(trusted.port, 0);
  struct Case{
    int port;
    std::string name;
  } cases[] = {{untrusted.port, ""}, {trusted.port, "other.test"}};
  // The first server has a fitting name but a certificate from authority B, which is not trusted.
  // The second has a trusted certificate that does not cover the name asked for. Each must fail on
  // its own.
  for (const Case &k : cases){
    // Counted anew for each case, after both servers are running, so that only the failed
    // connection can change the number.
    int before = TestSupport::openDescriptorCount();
    TestSupport::LogCapture log(4);
    Socket::Connection c;
    c.open("localhost", k.port, false, true, k.name);
    std::string text = log.finish();
    EXPECT_FALSE(c);
    EXPECT_NE(text.find("SSL handshake error"), std::string::npos) << text;
    EXPECT_FALSE(c.getError().empty());
    EXPECT_EQ(TestSupport::openDescriptorCount(), before);
  }
  // The name travels in the client's first message, so the server sees it even though the client
  // then rejects the certificate.
  EXPECT_TRUE(trusted.prog->waitFor("other.test", 2000));
}

TEST(SocketTls, KeyLogIsOptInAndMatchesTheServers){
  ASSERT_TRUE(pki().ok());
  VornTest::TempFolder dir;
  std::string theirs = dir.at("server.keys"), ours = dir.at("client.keys");
  SServer srv(pki().certA(), pki().keyA(), {"-keylogfile", theirs});
  ASSERT_GT(srv.port, 0);

  unsetenv("SSLKEYLOGFILE");
  ASSERT_TRUE(echoOnce(srv.port));
  // The server's own log is the only file, so a client without the variable wrote nothing here.
  EXPECT_EQ(dir.entries(), std::vector<std::string>({"server.keys"}));

  // An unwritable key log does not disturb sessions.
  setenv("SSLKEYLOGFILE", dir.at("missing/folder/keys").c_str(), 1);
  EXPECT_TRUE(echoOnce(srv.port));

  setenv("SSLKEYLOGFILE", ours.c_str(), 1);
  TestSupport::LogCapture log(4);
  // Two sessions in a row show that the log message about the key file appears once, while the
  // file gains an entry for each session.
  bool twice = echoOnce(srv.port) && echoOnce(srv.port);
  std::string text = log.finish();
  unsetenv("SSLKEYLOGFILE");
  ASSERT_TRUE(twice);
  EXPECT_EQ(VornTest::countOf(text, "key log file"), 1u) << text;
  // The session secrets belong in the key file and must not leak into the program's log.
  EXPECT_EQ(text.find("CLIENT_RANDOM"), std::string::npos);

  struct stat st;
  ASSERT_EQ(stat(ours.c_str(), &st), 0);
  // Only the owner may read or write the file, since its contents can decrypt the recorded
  // sessions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string mine = VornTest::readFile(ours);
  EXPECT_EQ(VornTest::countOf(mine, "CLIENT_RANDOM "), 2u);
  EXPECT_EQ(VornTest::countOf(mine, "\r\n"), 2u);
  // Every line of ours (without its CR) is a line of the server's key log.
  std::string server = VornTest::readFile(theirs);
  size_t pos = 0;
  while (pos < mine.size()){
    size_t end = mine.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = mine.substr(pos, end - pos);
    // The parts are the label CLIENT_RANDOM (13), the 32-byte client random as 64 hex digits, the
    // 48-byte master secret as 96, and two spaces: 175 characters.
    EXPECT_EQ(line.size(), 13 + 1 + 64 + 1 + 96u);
    // The added newline makes the match reach the end of the server's line, so a shortened secret
    // would not pass.
    EXPECT_NE(server.find(line + "\n"), std::string::npos) << line << "\n" << server;
    pos = end + 2;
  }
}

namespace{
  /// A TLS server configuration over authority A's localhost certificate.
  struct ServerConfig{
    // The configuration keeps pointers to the certificate, key and random generator beside it. A
    // copy of this struct would still point into the first one, so tests pass the address of a
    // single instance that outlives the session.
    mbedtls_ssl_config conf;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_context entropy;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    bool ok = false;
    ServerConfig(){
      // Every context is initialised before anything can fail, because the destructor frees them
      // all even when the chain below stops early.
      mbedtls_ssl_config_init(&conf);
      mbedtls_ctr_drbg_init(&drbg);
      mbedtls_entropy_init(&entropy);
      mbedtls_x509_crt_init(&cert);
      mbedtls_pk_init(&key);
      std::string keyText = VornTest::readFile(pki().keyA());
      // These calls return 0 on success, hence the negations, and the first failure skips the
      // rest. The generator is seeded first because parseKey uses it. The key length includes the
      // terminating zero, which mbedtls requires for PEM text.
      ok = !mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, (const unsigned char *)"test", 4) &&
           !mbedtls_x509_crt_parse_file(&cert, pki().certA().c_str()) &&
           !Socket::Tls::parseKey(&key, (const unsigned char *)keyText.c_str(), keyText.size() + 1, &drbg) &&
           !mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT) &&
           !mbedtls_ssl_conf_own_cert(&conf, &cert, &key);
      // Has to follow the defaults call, which fills in the protocol versions itself.
      Socket::Tls::setMinimumVersion(&conf);
      mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
    }
    ~ServerConfig(){
      mbedtls_ssl_config_free(&conf);
      mbedtls_pk_free(&key);
      mbedtls_x509_crt_free(&cert);
      mbedtls_ctr_drbg_free(&drbg);
      mbedtls_entropy_free(&entropy);
    }
  };

  /// A plain listening socket on 127.0.0.1; port() tells where.
  struct Listener{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    Listener(){
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // sin_port is still zero, so the kernel picks a free port, which port() reads back with
      // getsockname.
      EXPECT_EQ(bind(fd, (sockaddr *)&sa, sizeof(sa)), 0);
      // The kernel completes connections into this queue without an accept, so a test can connect
      // and accept in turn from one thread.
      EXPECT_EQ(listen(fd, 4), 0);
    }
    ~Listener(){close(fd);}
    int port(){
      sockaddr_in sa{};
      socklen_t len = sizeof(sa);
      getsockname(fd, (sockaddr *)&sa, &len);
      return ntohs(sa.sin_port);
    }
    // Gives -1 if no client comes within ms milliseconds. Otherwise the new descriptor belongs to
    // the caller.
    int acceptOne(int ms){
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, ms) != 1){return -1;}
      return accept(fd, 0, 0);
    }
  };
}// namespace

TEST(SocketTls, AcceptedSessionAgainstOpensslClient){
  ASSERT_TRUE(pki().ok());
  ServerConfig cfg;
  ASSERT_TRUE(cfg.ok);
  Listener l;
  // The client sends a line, keeps its input open for a while, then ends
  // the session with a close notify.
  std::string cmd = "(printf 'ping\\n'; sleep 2) | openssl s_client -connect 127.0.0.1:" + std::to_string(l.port()) +
                    " -servername localhost -CAfile '" + pki().caA() + "' -verify_return_error -quiet -no_ign_eof";
  // A pipeline's exit status is that of its last command, so the final check sees the result of
  // s_client, not of printf or sleep. -quiet alone would make s_client ignore the end of its
  // input; -no_ign_eof makes it end the session after the two seconds.
  RunningProgram client("/bin/sh", {"-c", cmd}, opensslEnv);
  int fd = l.acceptOne(10000);
  ASSERT_GE(fd, 0);
  Socket::Connection c(fd);
  TestSupport::LogCapture log(6);
  bool accepted = c.sslAccept(&cfg.conf, &cfg.drbg);
  std::string text = log.finish();
  ASSERT_TRUE(accepted) << text;
  EXPECT_NE(text.find("Started SSL connection handler"), std::string::npos);
  EXPECT_FALSE(c.isBlocking());
  EXPECT_EQ(receiveLine(c), "ping\n");
  c.SendNow("pong\n");
  EXPECT_TRUE(client.waitFor("pong", 5000)) << client.output();
  uint64_t start = Util::monotonicMs();
  // Keeps reading until the peer's close notify is processed. The 10 s limit leaves ample room for
  // the client's two-second sleep.
  while (c && Util::monotonicMs() - start < 10000){
    if (!c.spool()){Util::napMs(10);}
  }
  EXPECT_FALSE(c);
  // An orderly end by the peer is not an error, so no error text may remain.
  EXPECT_EQ(c.getError(), "");
  EXPECT_EQ(client.waitExit(5000), 0) << client.output();
}

TEST(SocketTls, AcceptRefusesAPlainClient){
  ASSERT_TRUE(pki().ok());
  ServerConfig cfg;
  ASSERT_TRUE(cfg.ok);
  Listener l;
  Socket::Connection plain("127.0.0.1", l.port(), false);
  ASSERT_TRUE(plain);
  // The request waits in the socket buffer until sslAccept reads it and finds HTTP text where a
  // TLS record should be.
  plain.SendNow("GET / HTTP/1.0\r\n\r\n");
  int fd = l.acceptOne(5000);
  ASSERT_GE(fd, 0);
  Socket::Connection c(fd);
  TestSupport::LogCapture log(4);
  EXPECT_FALSE(c.sslAccept(&cfg.conf, &cfg.drbg));
  std::string text = log.finish();
  EXPECT_NE(text.find("Could not handshake, SSL error:"), std::string::npos) << text;
  EXPECT_FALSE(c);
}

// Slow (10 s): the handshake deadline against a peer that never answers.
TEST(SocketTls, SilentPeerFailsAtTheDeadlineWithoutSpinning){
  Listener l; // never accepts: the kernel completes the TCP handshake only
  int before = TestSupport::openDescriptorCount();
  uint64_t start = Util::monotonicMs();
  double cpu = cpuSeconds();
  // The constructor runs the handshake itself and returns only when it succeeds or gives up, so
  // the clocks around it measure the whole wait.
  Socket::Connection c("127.0.0.1", l.port(), false, true);
  uint64_t wall = Util::monotonicMs() - start;
  cpu = cpuSeconds() - cpu;
  EXPECT_FALSE(c);
  EXPECT_EQ(c.getError(), "handshake timeout");
  // The lower bound allows 100 ms of slack below the ten seconds, and the upper one leaves two
  // seconds for a busy machine.
  EXPECT_GE(wall, 9900u);
  EXPECT_LT(wall, 12000u);
  // A loop that polled without sleeping would use close to ten seconds of CPU time here.
  EXPECT_LT(cpu, 0.5);
  EXPECT_EQ(TestSupport::openDescriptorCount(), before);
}
