/*
 * Exercises stream connections end to end over TCP, unix-domain sockets, socket pairs, pipes and a
 * plain file. Python echo peers or the raw far end of a pair show what really went over the wire,
 * while the connection's own counters and buffers are checked beside it. A connection owns the
 * descriptors given to it, so the tests close only the ends they kept. Timed loops bound the waits
 * on non-blocking connections.
 */
#include "lib/socket.h"
#include "lib/timing.h"
#include "test/support/py_peer.h"
#include "test/support/util_fixtures.h"
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace{
  /// A python TCP (or unix-domain) server that echoes one client until it
  /// closes; prints its port (or "ready") first.
  std::string echoServer(const std::string &family, const std::string &bindTo){
    // The port or "ready" is printed and flushed only after listen, so a test that has read that
    // line can connect at once. The 20-second time-outs end the server if its client never comes
    // or falls silent; a closed client ends the loop normally.
    return "import socket\n"
           "s = socket.socket(socket." + family + ", socket.SOCK_STREAM)\n"
           "s.bind(" + bindTo + ")\n"
           "s.listen(1)\n"
           "s.settimeout(20)\n"
           "print(s.getsockname()[1] if s.family != socket.AF_UNIX else 'ready', flush=True)\n"
           "c, _ = s.accept()\n"
           "c.settimeout(20)\n"
           "while True:\n"
           "    d = c.recv(65536)\n"
           "    if not d:\n"
           "        break\n"
           "    c.sendall(d)\n"
           "c.close()\n";
  }

  // The step of 7 walks through the alphabet and i / 251 shifts it by one letter every 251 bytes.
  // Index 251 gives 'q' where the plain step would give 'p', so lost or moved blocks are more
  // likely to show than with a simple repeat.
  std::string pattern(size_t n){
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i){s[i] = (char)('a' + (i * 7 + i / 251) % 26);}
    return s;
  }

  /// Spools until want bytes are received or the connection ends.
  std::string receiveAll(Socket::Connection &c, size_t want){
    // The nap keeps a non-blocking connection from spinning while nothing arrives. On a time-out
    // or an early end the bytes so far are returned; the minimum is needed because remove returns
    // nothing when asked for more than is held.
    uint64_t start = Util::monotonicMs();
    while (c.Received().bytes() < want && c && Util::monotonicMs() - start < 10000){
      if (!c.spool()){Util::napMs(1);}
    }
    return c.Received().remove(std::min<size_t>(want, c.Received().bytes()));
  }

  // Blocks until want bytes have come, the peer closes or a read fails. One read can bring more
  // than want, and the surplus is returned too, so unexpected extra bytes can show up in a
  // comparison.
  std::string readAll(int fd, size_t want){
    std::string got;
    char buf[65536];
    while (got.size() < want){
      ssize_t r = read(fd, buf, sizeof(buf));
      if (r <= 0){break;}
      got.append(buf, r);
    }
    return got;
  }

  // The tests hand fds[0] to a connection, which closes it, so only fds[1] is closed here. A test
  // that closes fds[1] itself must set it to -1 to prevent a second close.
  struct SocketPair{
    int fds[2] = {-1, -1};
    SocketPair(){EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);}
    ~SocketPair(){
      if (fds[1] != -1){close(fds[1]);}
    }
  };

}// namespace

TEST(SocketConnection, TcpEchoThroughPythonPeer){
  struct{
    const char *family, *bindTo, *host;
  } peers[] = {{"AF_INET", "('127.0.0.1', 0)", "127.0.0.1"}, {"AF_INET6", "('::1', 0)", "::1"}};
  for (auto &p : peers){
    TestSupport::PyPeer py(echoServer(p.family, p.bindTo));
    int port = atoi(py.line().c_str());
    ASSERT_GT(port, 0);
    Socket::Connection c(p.host, port, false);
    ASSERT_TRUE(c.connected()) << c.getError();
    EXPECT_TRUE(c.isBlocking());
    EXPECT_EQ(c.getHost(), p.host);
    EXPECT_EQ(c.getBoundAddress(), p.host);
    EXPECT_TRUE(c.isLocal());
    std::string payload = pattern(300000);
    c.SendNow(payload);
    EXPECT_EQ(receiveAll(c, payload.size()), payload);
    EXPECT_EQ(c.dataUp(), payload.size());
    EXPECT_EQ(c.dataDown(), payload.size());
    // The echo server leaves its loop only when the client closes, so this must come before finish
    // waits for its exit status.
    c.close();
    EXPECT_FALSE(c.connected());
    EXPECT_EQ(py.finish(), 0);
  }
}

TEST(SocketConnection, TcpOpenFailures){
  int port = VornTest::freeLoopbackPort();
  Socket::Connection c("127.0.0.1", port, false);
  EXPECT_FALSE(c.connected());
  EXPECT_NE(c.getError().find("Connection refused"), std::string::npos) << c.getError();
  EXPECT_EQ(c.getSocket(), -1);
}

TEST(SocketConnection, UnixDomainPeer){
  // This peer is used for its directory, which must outlive the socket path placed in it.
  TestSupport::PyPeer probe("");
  std::string path = probe.dir() + "/echo.sock";
  TestSupport::PyPeer py(echoServer("AF_UNIX", "'" + path + "'"));
  ASSERT_EQ(py.line(), "ready");
  Socket::Connection c(path, true);
  ASSERT_TRUE(c.connected()) << c.getError();
  EXPECT_FALSE(c.isBlocking());
  c.SendNow("line one\nline two\n");
  EXPECT_EQ(receiveAll(c, 18), "line one\nline two\n");
  c.close();
  EXPECT_EQ(py.finish(), 0);

  // 200 characters exceed what sun_path can hold, so the open must fail with its own message
  // instead of using a cut path.
  Socket::Connection tooLong(std::string(200, 'p'), false);
  EXPECT_FALSE(tooLong.connected());
  EXPECT_NE(tooLong.getError().find("too long"), std::string::npos);
  Socket::Connection missing(probe.dir() + "/nothing.sock", false);
  EXPECT_FALSE(missing.connected());
  EXPECT_NE(missing.getError().find("No such file"), std::string::npos);
}

TEST(SocketConnection, ChunkedFraming){
  SocketPair sp;
  Socket::Connection c(sp.fds[0]);
  c.setChunkedMode(true);
  std::string body = pattern(26);
  c.SendNow(body);
  c.SendNow(std::string(0x1A3, 'q'));
  // Sizes go out in hexadecimal: 26 bytes are announced as 1a. An empty send writes the closing
  // chunk "0" and switches the framing off, so "tail" follows bare.
  c.SendNow("", 0);
  EXPECT_FALSE(c.isChunkedMode());
  c.SendNow("", 0);// framing is off: nothing goes out
  c.SendNow("tail");
  std::string expect = "1a\r\n" + body + "\r\n1a3\r\n" + std::string(0x1A3, 'q') + "\r\n0\r\n\r\ntail";
  EXPECT_EQ(readAll(sp.fds[1], expect.size()), expect);
}

TEST(SocketConnection, CloseDetectionAndCallbacks){
  SocketPair sp;
  Socket::Connection c(sp.fds[0]);
  // The number is saved now because the connection gives it up when it closes, and the callback
  // must report the old one.
  int fd = c.getSocket();
  std::vector<int> closed;
  c.onClose([&](int f){closed.push_back(f);});
  ASSERT_EQ(write(sp.fds[1], "abc", 3), 3);
  EXPECT_TRUE(c.spool());
  EXPECT_EQ(c.Received().remove(3), "abc");
  close(sp.fds[1]);
  sp.fds[1] = -1;
  EXPECT_FALSE(c.spool());
  EXPECT_FALSE(c.connected());
  EXPECT_EQ(closed, std::vector<int>{fd});
  // Closing again must not run the callback a second time.
  c.close();
  EXPECT_EQ(closed.size(), 1u);
}

TEST(SocketConnection, PipesToChild){
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
  // These closes run in the child after both dup2 steps. Without them cat would hold a write end
  // of its own input and never see it end.
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}){posix_spawn_file_actions_addclose(&fa, fd);}
  pid_t pid;
  char *argv[] = {(char *)"cat", nullptr};
  ASSERT_EQ(posix_spawnp(&pid, "cat", &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(toChild[0]);
  close(fromChild[1]);

  // The first descriptor is for writing and the second for reading, which is why getSocket and
  // getReadSocket differ and there is no single pure socket.
  Socket::Connection c(toChild[1], fromChild[0]);
  EXPECT_EQ(c.getSocket(), toChild[1]);
  EXPECT_EQ(c.getReadSocket(), fromChild[0]);
  EXPECT_EQ(c.getPureSocket(), -1);
  // This is more than the usual 64 KiB of a Linux pipe, so the send can finish only once cat has
  // moved some of it on.
  std::string payload = pattern(100000);
  c.SendNow(payload);
  EXPECT_EQ(receiveAll(c, payload.size()), payload);
  // Closing the write end gives cat its end of input; otherwise waitpid would block.
  c.close();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SocketConnection, ReadOnlyDescriptorTakesItsBlockingMode){
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
  Socket::Connection c(-1, p[0]);
  EXPECT_FALSE(c.isBlocking());
  EXPECT_EQ(c.getSocket(), p[0]);
  EXPECT_FALSE(c.spool());// EAGAIN: nothing moved, still connected
  EXPECT_TRUE(c.connected());
  ASSERT_EQ(write(p[1], "xyz", 3), 3);
  EXPECT_TRUE(c.spool());
  EXPECT_EQ(c.Received().remove(3), "xyz");
  close(p[1]);
  EXPECT_FALSE(c.spool());
  EXPECT_FALSE(c.connected());

  // A single pipe end given alone is for writing: reading it is a hard error.
  ASSERT_EQ(pipe(p), 0);
  Socket::Connection w(p[1]);
  EXPECT_TRUE(w.isBlocking());
  EXPECT_FALSE(w.spool());
  EXPECT_FALSE(w.connected());
  close(p[0]);
}

TEST(SocketConnection, NonBlockingSendQueuesAndFlushes){
  SocketPair sp;
  // A small send buffer makes sure that 200000 bytes cannot all leave at once, so something is
  // left to queue.
  int small = 4096;
  setsockopt(sp.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  Socket::Connection c(sp.fds[0]);
  c.setBlocking(false);
  std::string first = pattern(200000), second = pattern(5000);
  c.send(first.data(), first.size());
  uint64_t queued = c.sendingBlocked();
  EXPECT_GT(queued, 0u);
  EXPECT_LE(queued, first.size());
  // The argument caps the count, which answers whether at least that much is waiting without
  // summing further.
  EXPECT_EQ(c.sendingBlocked(1), 1u);
  c.send(second.data(), second.size());// queued behind the first
  EXPECT_GE(c.sendingBlocked(), second.size());

  std::string got;
  std::thread reader([&]{got = readAll(sp.fds[1], first.size() + second.size());});
  uint64_t start = Util::monotonicMs();
  while (c.sendingBlocked() && Util::monotonicMs() - start < 10000){
    // A send without data pushes the queued bytes on; nothing else drains them in this loop.
    c.send(0, 0);
    Util::napMs(1);
  }
  // The reader thread writes got, so it may be read only after the join.
  reader.join();
  EXPECT_EQ(c.sendingBlocked(), 0u);
  EXPECT_EQ(got, first + second);
  EXPECT_EQ(c.dataUp(), first.size() + second.size());
}

// A blocking connection over a descriptor that a copy made non-blocking must
// wait for room, not spin on EAGAIN.
TEST(SocketConnection, BlockingWriteOnNonBlockingDescriptorWaits){
  SocketPair sp;
  int small = 4096;
  setsockopt(sp.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  Socket::Connection orig(sp.fds[0]);
  orig.setBlocking(false);
  // The copy has its own descriptor number, but a duplicate shares the open file's O_NONBLOCK
  // flag. It thus considers itself blocking while its writes can return EAGAIN.
  Socket::Connection copy(orig);
  EXPECT_TRUE(copy.isBlocking());
  EXPECT_NE(copy.getSocket(), orig.getSocket());

  std::string payload = pattern(400000);
  std::string got;
  std::thread reader([&]{
    char buf[32768];
    while (got.size() < payload.size()){
      // Each read takes at most 32768 bytes after a 15 ms nap, so 400000 bytes need at least 13
      // reads, or about 195 ms. The sender has to wait for much of that time.
      Util::napMs(15);
      ssize_t r = read(sp.fds[1], buf, sizeof(buf));
      if (r <= 0){break;}
      got.append(buf, r);
    }
  });
  timespec cpu0, cpu1;
  // This clock counts the calling thread alone, so the reader's work does not blur the
  // measurement. A spinning sender would use nearly as much CPU as wall time.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
  uint64_t wall0 = Util::monotonicMs();
  copy.SendNow(payload);
  uint64_t wallMs = Util::monotonicMs() - wall0;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
  reader.join();
  EXPECT_EQ(got, payload);
  double cpuMs = (cpu1.tv_sec - cpu0.tv_sec) * 1000.0 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
  EXPECT_GT(wallMs, 50u);
  EXPECT_LT(cpuMs, wallMs * 0.5) << "sender used " << cpuMs << " ms CPU in " << wallMs << " ms";
}

TEST(SocketConnection, SkipBytes){
  SocketPair sp;
  Socket::Connection c(sp.fds[0]);
  c.skipBytes(10);
  // Skipped bytes are reported as written but never sent: the first 4 of 10 go here, the next 6
  // swallow "123456", and only "78" reaches the peer. dataUp counts just those 2.
  EXPECT_EQ(c.iwrite("abcd", 4), 4);
  EXPECT_EQ(c.iwrite("12345678", 8), 8);
  EXPECT_EQ(c.dataUp(), 2u);
  std::string rest = "more";
  EXPECT_TRUE(c.iwrite(rest));
  EXPECT_EQ(rest, "");
  // The string form removes what it wrote, so a drained string has nothing left to send and yields
  // false.
  EXPECT_FALSE(c.iwrite(rest));
  EXPECT_EQ(readAll(sp.fds[1], 6), "78more");
}

TEST(SocketConnection, CopiesAndComparison){
  SocketPair sp;
  Socket::Connection c(sp.fds[0]);
  ASSERT_EQ(write(sp.fds[1], "data\n", 5), 5);
  ASSERT_TRUE(c.spool());
  Socket::Connection d(c);
  EXPECT_NE(d.getSocket(), c.getSocket());
  EXPECT_EQ(d.dataDown(), c.dataDown());
  EXPECT_EQ(d.Received().copy(5), "data\n");
  EXPECT_FALSE(d == c);
  Socket::Connection e;
  e = d;
  EXPECT_TRUE(e.connected());
  EXPECT_EQ(e.Received().copy(5), "data\n");

  Socket::Connection none;
  EXPECT_TRUE(none == Socket::Connection());// equal descriptors, whatever else differs
  EXPECT_FALSE(none.connected());
  Socket::Connection noneCopy(none);
  EXPECT_FALSE(noneCopy.connected());

  // A copy writes to the same peer.
  d.SendNow("via copy");
  EXPECT_EQ(readAll(sp.fds[1], 8), "via copy");
}

TEST(SocketConnection, CloneNeverShutsTheSharedSocketDown){
  SocketPair sp;
  {
    // The clone tag makes the connection work on a duplicate. Since shutdown would act on the
    // socket both descriptors share, neither close nor the end of this block may call it.
    Socket::Connection c(Socket::clone(), sp.fds[0]);
    EXPECT_NE(c.getSocket(), sp.fds[0]);
    c.close();
  }
  ASSERT_EQ(send(sp.fds[0], "alive", 5, MSG_NOSIGNAL), 5);
  EXPECT_EQ(readAll(sp.fds[1], 5), "alive");
  Socket::Connection owner(sp.fds[0]);
  owner.close();// shuts down: the peer sees the end
  char b;
  EXPECT_EQ(read(sp.fds[1], &b, 1), 0);
}

TEST(SocketConnection, HostsAndBoundAddress){
  SocketPair sp;
  Socket::Connection c(sp.fds[0]);
  c.setHost("127.0.0.1");
  EXPECT_EQ(c.getHost(), "::ffff:127.0.0.1");
  EXPECT_TRUE(c.isAddress("127.0.0.0/8"));
  EXPECT_FALSE(c.isAddress("10.0.0.0/8"));
  EXPECT_EQ(c.getBinHost().size(), 16u);
  c.setHost("PIPE");
  EXPECT_EQ(c.getHost(), "");

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The variable is set only while both connections are constructed, so the checks after unsetenv
  // show that the pipe took its value at construction.
  setenv("VORN_BOUND_ADDR", "127.0.0.1", 1);
  Socket::Connection piped(p[1], p[0]);
  // The duplicate gives this connection a descriptor of its own, since c already owns fds[0].
  Socket::Connection sock(dup(sp.fds[0]));
  unsetenv("VORN_BOUND_ADDR");
  EXPECT_EQ(piped.getBoundAddress(), "::ffff:127.0.0.1");
  EXPECT_EQ(sock.getBoundAddress(), "");// a socket reports its own name
}

TEST(SocketConnection, SpoolCompactsLargeBacklog){
  SocketPair sp;
  Socket::Connection c(sp.fds[0]);
  for (int i = 0; i < 5001; ++i){c.Received().append("x", 1);}
  ASSERT_EQ(write(sp.fds[1], "unread", 6), 6);
  // With 5001 tiny parts waiting, this call only merges them: it returns true, yet the byte count
  // stays at 5001 and "unread" remains in the socket. The strict call below reads as well, giving
  // 5007.
  EXPECT_TRUE(c.spool());
  EXPECT_LT(c.Received().size(), 5u);
  EXPECT_EQ(c.Received().bytes(), 5001u);
  EXPECT_TRUE(c.spool(true));
  EXPECT_EQ(c.Received().bytes(), 5007u);
}

TEST(SocketConnection, PeekLeavesDataQueued){
  SocketPair sp;
  Socket::Connection c(sp.fds[0]);
  ASSERT_EQ(write(sp.fds[1], "peekaboo", 8), 8);
  EXPECT_TRUE(c.peek());
  EXPECT_EQ(c.Received().copy(8), "peekaboo");
  // A second peek replaces the peeked bytes, so the count stays at 8. The spool after it reads the
  // same 8 for real and appends them, giving 16.
  EXPECT_TRUE(c.peek());
  EXPECT_EQ(c.Received().bytes(), 8u);
  EXPECT_TRUE(c.spool());
  EXPECT_EQ(c.Received().bytes(), 16u);
}

TEST(SocketConnection, LockIsAdvisoryPerDescriptor){
  char path[] = "/tmp/vorn_lock_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Opening the path again, instead of duplicating fd, gives an independent open file, so the two
  // connections compete for the lock. Locking twice through the same one succeeds.
  int fd2 = ::open(path, O_RDWR);
  Socket::Connection a(fd), b(fd2);
  EXPECT_TRUE(a.lock());
  EXPECT_TRUE(a.lock());
  EXPECT_FALSE(b.lock());
  a.unlock();
  EXPECT_TRUE(b.lock());
  unlink(path);
}
