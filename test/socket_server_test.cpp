/*
 * Drives Socket::Server through its whole life: binding, accepting, being shut down from outside,
 * moving and closing. TCP tests bind port 0 and read the real port back through getBoundAddr().
 * Where data is exchanged, pyClient() supplies the script for a separate python process,
 * serveOne() plays the server side in the test's own thread, and the line the client prints proves
 * the round trip. Log checks start a LogCapture before the call under test and finish it before
 * the text is examined.
 */
#include "lib/socket.h"
#include "lib/timing.h"
#include "test/support/log_capture.h"
#include "test/support/py_peer.h"
#include "test/support/util_fixtures.h"
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace{
  /// A python client that connects to 127.0.0.1:port (or a unix path), sends
  /// "hi", prints what comes back and ends.
  std::string pyClient(const std::string &family, const std::string &target){
    return "import socket\n"
           "s = socket.socket(socket." + family + ", socket.SOCK_STREAM)\n"
           "s.settimeout(10)\n"
           "s.connect(" + target + ")\n"
           "s.sendall(b'hi')\n"
           "print(s.recv(100).decode(), flush=True)\n"
           "s.close()\n";
  }

  /// Accepts one client (blocking), answers its "hi" with "yo".
  bool serveOne(Socket::Server &srv){
    Socket::Connection c = srv.accept(false);
    if (!c){return false;}
    uint64_t start = Util::monotonicMs();
    // The two bytes may arrive separately, so spool until both are there, the connection ends or 5
    // s have passed. The time is checked only between spool calls.
    while (c.Received().bytes() < 2 && c && Util::monotonicMs() - start < 5000){c.spool();}
    if (c.Received().copy(2) != "hi"){return false;}
    c.SendNow("yo");
    return true;
  }

  // F_GETFD only reads the descriptor's flags and fails when the number is not open. A number that
  // was closed and reused since would count as open again.
  bool descriptorOpen(int fd){return fcntl(fd, F_GETFD) != -1;}
}// namespace

TEST(SocketServer, AnyHostListensOnIPv6AndTakesIPv4Clients){
  TestSupport::LogCapture log(4);
  Socket::Server srv(0, "", false);
  std::string text = log.finish();
  ASSERT_TRUE(srv.connected());
  // Port 0 lets the kernel choose, so the number the client needs exists only after the bind.
  uint16_t port = srv.getBoundAddr().port();
  ASSERT_GT(port, 0);
  EXPECT_NE(text.find("Socket bound to: [::]:" + std::to_string(port)), std::string::npos) << text;
  EXPECT_TRUE(srv.isBlocking());
  // An IPv4 client can reach a listener on [::] only if that socket is not limited to IPv6.
  TestSupport::PyPeer client(pyClient("AF_INET", "('127.0.0.1', " + std::to_string(port) + ")"));
  EXPECT_TRUE(serveOne(srv));
  EXPECT_EQ(client.line(), "yo");
  srv.close();
}

TEST(SocketServer, NumericIPv4HostFallsBackToIPv4){
  TestSupport::LogCapture log(6);
  Socket::Server srv(0, "127.0.0.1", false);
  std::string text = log.finish();
  ASSERT_TRUE(srv.connected());
  EXPECT_NE(text.find("Could not convert '127.0.0.1' to a valid IPv6 address"), std::string::npos) << text;
  // The full address storage is reported, not the 16 bytes that an IPv4 sockaddr_in takes on
  // Linux.
  EXPECT_EQ(srv.getBoundAddr().size(), 128u);
  EXPECT_EQ(srv.getBoundAddr().family(), AF_INET);
  std::string port = std::to_string(srv.getBoundAddr().port());
  EXPECT_NE(text.find("Socket bound to: 127.0.0.1:" + port), std::string::npos) << text;
  TestSupport::PyPeer client(pyClient("AF_INET", "('127.0.0.1', " + port + ")"));
  EXPECT_TRUE(serveOne(srv));
  EXPECT_EQ(client.line(), "yo");
  srv.close();
}

TEST(SocketServer, HostNamesAreNeverResolved){
  TestSupport::LogCapture log(4);
  Socket::Server srv(0, "localhost", false);
  std::string text = log.finish();
  EXPECT_FALSE(srv.connected());
  EXPECT_EQ(srv.getSocket(), -1);
  // The machine itself could normally resolve localhost, so this failure shows that no lookup is
  // tried.
  EXPECT_NE(text.find("Could not create socket localhost:0! Error: "), std::string::npos) << text;
}

TEST(SocketServer, UnixListenerReplacesOnlyStaleSockets){
  VornTest::TempFolder dir;
  std::string path = dir.at("s.sock");
  {
    Socket::Server first(path, false);
    ASSERT_TRUE(first.connected());
    first.drop(); // the socket file stays behind, stale
  }
  struct stat st;
  // Proves the leftover file is really there. Without it the next bind would succeed on a free
  // path and show nothing about replacement.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  Socket::Server srv(path, false);
  ASSERT_TRUE(srv.connected()) << srv.getError();
  EXPECT_EQ(srv.getBoundAddr().family(), AF_UNIX);
  TestSupport::PyPeer client(pyClient("AF_UNIX", "'" + path + "'"));
  EXPECT_TRUE(serveOne(srv));
  EXPECT_EQ(client.line(), "yo");
  srv.close();

  std::string plain = dir.at("plain");
  // An ordinary file in the way must make the bind fail and must keep its contents, unlike the
  // stale socket above.
  ASSERT_TRUE(VornTest::writeFile(plain, "keep me"));
  TestSupport::LogCapture log(4);
  Socket::Server refused(plain, false);
  std::string text = log.finish();
  EXPECT_FALSE(refused.connected());
  EXPECT_NE(text.find("Unix Binding " + plain + " failed"), std::string::npos) << text;
  EXPECT_EQ(VornTest::readFile(plain), "keep me");

  // 108 bytes do not fit with their terminating zero.
  std::string longPath = dir.path() + "/" + std::string(107 - dir.path().size(), 'x');
  // With a folder path of 20 characters this is 20 + 1 + 87 = 108. A folder path longer than 107
  // would make the unsigned subtraction wrap.
  ASSERT_EQ(longPath.size(), 108u);
  TestSupport::LogCapture log2(4);
  Socket::Server tooLong(longPath, false);
  text = log2.finish();
  EXPECT_FALSE(tooLong.connected());
  EXPECT_NE(tooLong.getError().find("too long"), std::string::npos);
  EXPECT_NE(text.find("Unix Binding"), std::string::npos) << text;
  EXPECT_NE(lstat(longPath.c_str(), &st), 0);
}

TEST(SocketServer, NonBlockingAcceptAndAcceptedSocketMode){
  Socket::Server srv(0, "127.0.0.1", true);
  ASSERT_TRUE(srv.connected());
  EXPECT_FALSE(srv.isBlocking());
  // With no client waiting, a non-blocking accept gives an empty connection. That is not an error,
  // so the server has to stay connected.
  EXPECT_FALSE(srv.accept(true));
  EXPECT_TRUE(srv.connected());
  Socket::Connection client("127.0.0.1", srv.getBoundAddr().port(), false);
  ASSERT_TRUE(client);
  // Accept in a loop without copying: a copy of a connection is blocking.
  pollfd pfd = {srv.getSocket(), POLLIN, 0};
  // The client's connect can finish before any accept because the kernel queues it. Waiting for
  // POLLIN makes sure the single non-blocking accept below finds it.
  ASSERT_EQ(poll(&pfd, 1, 5000), 1);
  Socket::Connection c = srv.accept(true);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c.isBlocking());
  // isBlocking() gives the object's own view, while this asks the kernel. Linux does not pass
  // O_NONBLOCK from a listener to accepted sockets, so it has to be set on each one.
  EXPECT_NE(fcntl(c.getSocket(), F_GETFL) & O_NONBLOCK, 0);
  srv.close();
}

TEST(SocketServer, ShutdownFromOutsideEndsABlockedAcceptSilently){
  Socket::Server srv(0, "127.0.0.1", false);
  ASSERT_TRUE(srv.connected());
  int fd = srv.getSocket();
  // The thread gets the descriptor number by value and never touches srv. The 200 ms nap gives the
  // main thread time to block in accept; shutdown then wakes it without closing the descriptor.
  std::thread killer([fd](){
    Util::napMs(200);
    shutdown(fd, SHUT_RDWR);
  });
  TestSupport::LogCapture log(4);
  Socket::Connection c = srv.accept(false);
  std::string text = log.finish();
  killer.join();
  EXPECT_FALSE(c);
  EXPECT_FALSE(srv.connected());
  EXPECT_EQ(text, "");
}

TEST(SocketServer, OnlyCloseAndDropCloseTheDescriptor){
  int fd;
  {
    Socket::Server srv(0, "127.0.0.1", false);
    fd = srv.getSocket();
  }
  // The server went out of scope without close() or drop(), so its destructor must have left the
  // listener open.
  EXPECT_TRUE(descriptorOpen(fd));
  // Only the number is handed over, so the address family checked below has to be found from the
  // descriptor itself.
  Socket::Server wrapped(fd);
  EXPECT_TRUE(wrapped.connected());
  EXPECT_EQ(wrapped.getBoundAddr().family(), AF_INET);

  Socket::Server owner;
  owner = std::move(wrapped);
  // Moving must leave -1 behind, or two objects would hold the same descriptor and either could
  // close it.
  EXPECT_EQ(wrapped.getSocket(), -1);
  wrapped.close(); // must not touch the new owner's listener
  EXPECT_TRUE(descriptorOpen(fd));

  TestSupport::LogCapture log(6);
  owner.close();
  std::string text = log.finish();
  EXPECT_NE(text.find("ServerSocket " + std::to_string(fd) + " closed"), std::string::npos) << text;
  EXPECT_FALSE(descriptorOpen(fd));
  EXPECT_FALSE(owner.connected());
}
