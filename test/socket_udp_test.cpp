/*
 * Exercises UDP connections over the loopback interface, with both ends in this process or with a
 * python script as an independent peer. A test binds a receiver to port 0, takes the port number
 * the bind returns, points a sender at it and compares payloads and addresses. The helpers in the
 * unnamed namespace retry the receive until a deadline, since a datagram may arrive a little after
 * the send returns. Other tests cover refused binds, multicast joins, buffer growth, paced
 * sending, and the handing over of sockets between connections.
 */
#include "lib/socket.h"
#include "lib/timing.h"
#include "test/support/py_peer.h"
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

namespace{
  /// Waits up to ms for a datagram and receives it.
  bool waitReceive(Socket::UDPConnection &u, int ms = 5000){
    // The deadline uses the monotonic clock, so a change of the wall clock cannot stretch or cut
    // the wait. A false from Receive only leads to another round, so a datagram that Receive
    // rejects is lost here without a trace.
    uint64_t end = Util::monotonicMs() + ms;
    while (Util::monotonicMs() < end){
      if (u.Receive()){return true;}
      pollfd p = {u.getSock(), POLLIN, 0};
      poll(&p, 1, 50);
    }
    return false;
  }

  /// Waits until a datagram is queued on the socket, without reading it.
  bool waitReadable(Socket::UDPConnection &u, int ms = 5000){
    // poll gives 1 for a readable socket, 0 on timeout and -1 on error, so only the first counts
    // as success. Tests use this when the result of the very first Receive matters.
    pollfd p = {u.getSock(), POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }

  // The explicit size keeps zero bytes in the payload, and the copy stays valid after a later
  // Receive has changed the buffer.
  std::string dataOf(Socket::UDPConnection &u){return std::string((const char *)u.data, u.data.size());}

  // front() needs a non-empty list, so this relies on the literal address resolving to at least
  // one entry.
  Socket::Address loopback4(uint16_t port){return Socket::getAddrs("127.0.0.1", port, AF_INET).front();}
}// namespace

// A python peer sends from its own socket; the datagram arrives with the
// sender's address, the reply goes back to it from our bound port.
TEST(SocketUDP, DatagramsCarryTheSenderAddress){
  struct{
    const char *family, *host, *mappedHost;
  } peers[] = {{"AF_INET", "127.0.0.1", "::ffff:127.0.0.1"}, {"AF_INET6", "::1", "::1"}};
  for (auto &p : peers){
    Socket::UDPConnection u(true);
    // Port 0 lets the system pick a free port, and the return value is the port really bound. A
    // return of 0 means the bind failed.
    uint16_t port = u.bind(0, "");
    ASSERT_NE(port, 0);
    EXPECT_EQ(u.getBoundAddr().family(), AF_INET6);
    EXPECT_TRUE(u.getBoundAddr().isWildcard());
    // This has to come before the first Receive: it reserves the room into which the sender's
    // address is stored, and the reply further down depends on that address.
    u.allocateDestination(true);
    TestSupport::PyPeer py(std::string("import socket\n"
                                       "s = socket.socket(socket.") + p.family + ", socket.SOCK_DGRAM)\n"
                           "s.bind(('" + p.host + "', 0))\n"
                           "s.settimeout(10)\n"
                           "print(s.getsockname()[1], flush=True)\n"
                           "s.sendto(b'hello from py', ('" + p.host + "', " + std::to_string(port) + "))\n"
                           "d, a = s.recvfrom(100)\n"
                           "print(d.decode(), a[1], flush=True)\n");
    // The peer prints its port after binding. atoi turns anything that is not a number into 0, so
    // a script that failed to start is caught by the next check.
    int pyPort = atoi(py.line().c_str());
    ASSERT_GT(pyPort, 0);
    ASSERT_TRUE(waitReceive(u));
    EXPECT_EQ(dataOf(u), "hello from py");
    EXPECT_EQ(u.getRemoteAddr().host(), p.mappedHost);
    EXPECT_EQ(u.getRemoteAddr().port(), pyPort);
    // Packet information names the local address the datagram came to.
    EXPECT_EQ(u.getLocalAddr().host(), p.mappedHost);
    EXPECT_EQ(u.getLocalAddr().port(), port);
    // No address is given, so the reply goes to the sender stored by the last Receive. The peer
    // prints the port it came from, which must be the bound one.
    u.SendNow("reply");
    EXPECT_EQ(py.line(), "reply " + std::to_string(port));
    EXPECT_EQ(py.finish(), 0);
  }
}

TEST(SocketUDP, UnicastBindOfTakenPortFails){
  Socket::UDPConnection a;
  uint16_t port = a.bind(0, "");
  ASSERT_NE(port, 0);
  Socket::UDPConnection b;
  EXPECT_EQ(b.bind(port, ""), 0);
  EXPECT_EQ(b.bind(port, "127.0.0.1"), 0);
  EXPECT_FALSE(b);

  // Starting at -1 makes sure that the 0 checked below was written by getsockopt.
  int reuse = -1;
  socklen_t len = sizeof(reuse);
  ASSERT_EQ(getsockopt(a.getSock(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  EXPECT_EQ(reuse, 0);

  Socket::UDPConnection c;
  uint16_t p4 = c.bind(0, "127.0.0.1");
  ASSERT_NE(p4, 0);
  Socket::UDPConnection d;
  EXPECT_EQ(d.bind(p4, "127.0.0.1"), 0);

  // A port held by another program with address re-use on stays refused.
  TestSupport::PyPeer py("import socket, time\n"
                         "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                         "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                         "s.bind(('127.0.0.1', 0))\n"
                         "print(s.getsockname()[1], flush=True)\n"
                         "time.sleep(1)\n");
  int held = atoi(py.line().c_str());
  ASSERT_GT(held, 0);
  Socket::UDPConnection e;
  // On Linux two UDP sockets share an address and port only if both have address re-use on, so the
  // peer's setting alone is not enough. The peer keeps its socket for one second after printing,
  // and the bind has to fall within that time.
  EXPECT_EQ(e.bind(held, "127.0.0.1"), 0);
}

TEST(SocketUDP, MulticastJoinTriesEveryInterface){
  const char *group = "239.255.42.42";
  Socket::UDPConnection a;
  uint16_t port = a.bind(0, group, "203.0.113.7,127.0.0.1");
  ASSERT_NE(port, 0);
  EXPECT_TRUE(a);
  EXPECT_EQ(a.getBoundAddr().family(), AF_INET);
  EXPECT_EQ(a.getBoundAddr().host(), group);
  int reuse = 0;
  socklen_t len = sizeof(reuse);
  ASSERT_EQ(getsockopt(a.getSock(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  EXPECT_NE(reuse, 0);

  // Group members may share the port.
  Socket::UDPConnection b;
  // The interface address is also accepted in square brackets. The port can be taken twice because
  // group binds have address re-use on, as just checked.
  EXPECT_EQ(b.bind(port, group, "[127.0.0.1]"), port);
  // The script starts only after both joins, since a datagram sent to a group before a member
  // joins never reaches that member. It sends through the loopback interface, where both receivers
  // joined.
  TestSupport::PyPeer py("import socket\n"
                         "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                         "s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton('127.0.0.1'))\n"
                         "s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)\n"
                         "s.sendto(b'to the group', ('" + std::string(group) + "', " + std::to_string(port) + "))\n");
  EXPECT_EQ(py.finish(), 0);
  // Every member socket gets its own copy of a multicast datagram, so reading it from one leaves
  // the other's in place.
  ASSERT_TRUE(waitReceive(a));
  EXPECT_EQ(dataOf(a), "to the group");
  ASSERT_TRUE(waitReceive(b));
  EXPECT_EQ(dataOf(b), "to the group");

  Socket::UDPConnection none;
  // With the unusable interface as the only candidate no join succeeds, and the whole bind fails.
  EXPECT_EQ(none.bind(0, group, "203.0.113.7"), 0);
  EXPECT_FALSE(none);
}

TEST(SocketUDP, TruncatedDatagramGrowsTheBuffer){
  Socket::UDPConnection u(true);
  uint16_t port = u.bind(0, "127.0.0.1");
  ASSERT_NE(port, 0);
  EXPECT_EQ(u.data.capacity(), 2048u);
  // The script sends 3000 times 'A' and then 3000 times 'B', so the payload tells which of the two
  // datagrams was received.
  TestSupport::PyPeer py("import socket\n"
                         "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                         "for i in range(2):\n"
                         "    s.sendto(bytes([65 + i]) * 3000, ('127.0.0.1', " + std::to_string(port) + "))\n");
  EXPECT_EQ(py.finish(), 0);
  // waitReceive would swallow the failing first call, so this only waits until something is
  // queued.
  ASSERT_TRUE(waitReadable(u));
  // 3000 bytes do not fit in 2048: the first datagram is given up, the data stays empty and the
  // capacity goes to 4096. The second one then fits whole.
  EXPECT_FALSE(u.Receive());
  EXPECT_EQ(u.data.size(), 0u);
  EXPECT_EQ(u.data.capacity(), 4096u);
  ASSERT_TRUE(waitReceive(u));
  EXPECT_EQ(dataOf(u), std::string(3000, 'B'));
}

TEST(SocketUDP, PacedSending){
  Socket::UDPConnection rx(true);
  uint16_t port = rx.bind(0, "127.0.0.1");
  ASSERT_NE(port, 0);
  Socket::UDPConnection tx(loopback4(port));
  // The largest value stands for an empty queue, with no next send to wait for.
  EXPECT_EQ(tx.timeToNextPace(), UINT64_MAX);

  // The first packet leaves somewhere between these two clock readings, so later checks can only
  // bound the time elapsed since the send.
  uint64_t before = Util::wallClockUs();
  tx.sendPaced("one", 3);
  uint64_t after = Util::wallClockUs();
  tx.sendPaced("two", 3);
  // One queued: interval 5,000 µs capped; 3,000 µs after the send 2,000 remain.
  uint64_t left = tx.timeToNextPace(after + 3000);
  EXPECT_LE(left, 2000u);
  // If the packet left right at the first reading, the elapsed time is longer by the gap between
  // the readings and the remaining wait is shorter by as much.
  EXPECT_GE(left, 2000u - (after - before));
  EXPECT_EQ(tx.timeToNextPace(1), 5000u);// a time before the last send counts as 0 elapsed
  EXPECT_EQ(tx.timeToNextPace(after + 10000), 0u);
  tx.sendPaced("three", 5);
  EXPECT_EQ(tx.timeToNextPace(1), 5000u);// 25,000 / 2 is capped too

  ASSERT_TRUE(waitReceive(rx));
  EXPECT_EQ(dataOf(rx), "one");
  EXPECT_FALSE(rx.Receive());// the others wait for their pace

  uint64_t start = Util::monotonicMs();
  // A budget of 200,000 is enough to send both queued packets with their pauses, after which the
  // queue is empty again.
  tx.sendPaced(200000);
  EXPECT_EQ(tx.timeToNextPace(), UINT64_MAX);
  EXPECT_GE(Util::monotonicMs() - start, 5u);
  ASSERT_TRUE(waitReceive(rx));
  EXPECT_EQ(dataOf(rx), "two");
  ASSERT_TRUE(waitReceive(rx));
  EXPECT_EQ(dataOf(rx), "three");

  for (int i = 0; i < 11; ++i){tx.sendPaced("x", 1);}// the first goes out at once
  // Ten packets are queued, and 25,000 / 10 gives 2,500 µs, which is below the cap of 5,000.
  EXPECT_EQ(tx.timeToNextPace(1), 2500u);
  tx.sendPaced(0);// a budget of 0 sends exactly the head
  // Nine are left, and 25,000 / 9 is cut to 2,777.
  EXPECT_EQ(tx.timeToNextPace(1), 2777u);
}

TEST(SocketUDP, ManyQueuedMeansNoWait){
  Socket::UDPConnection tx(loopback4(9));
  tx.setIgnoreSendErrors(true);
  std::string d(1, 'z');
  // The interval is an integer division of 25,000 by the queue length, so a queue longer than
  // 25,000 gives 0 and no wait.
  for (int i = 0; i < 30001; ++i){tx.sendPaced(d.data(), 1);}
  EXPECT_EQ(tx.timeToNextPace(1), 0u);
}

TEST(SocketUDP, DestinationFamilySwitch){
  Socket::UDPConnection rx(true);
  uint16_t port = rx.bind(0, "127.0.0.1");
  ASSERT_NE(port, 0);
  Socket::UDPConnection tx;
  int oldSock = tx.getSock();
  // A connection made without arguments starts on an IPv6 socket. An IPv4 destination makes it
  // change to an IPv4 socket, which the family check below confirms.
  ASSERT_TRUE(tx.setDestination(loopback4(port)));
  EXPECT_TRUE(tx);
  tx.SendNow("switched");
  ASSERT_TRUE(waitReceive(rx));
  EXPECT_EQ(dataOf(rx), "switched");
  EXPECT_EQ(Socket::getSocketName(tx.getSock()).family(), AF_INET);
  (void)oldSock;

  Socket::UDPConnection keep;
  // With send errors ignored the switch does not take place: setDestination returns false and the
  // same IPv6 socket stays in use.
  keep.setIgnoreSendErrors(true);
  int s = keep.getSock();
  EXPECT_FALSE(keep.setDestination(loopback4(port)));
  EXPECT_EQ(keep.getSock(), s);
  EXPECT_EQ(Socket::getSocketName(s).family(), AF_INET6);
}

TEST(SocketUDP, SetDestinationByName){
  Socket::UDPConnection rx(true);
  uint16_t port = rx.bind(0, "127.0.0.1");
  ASSERT_NE(port, 0);
  Socket::UDPConnection tx;
  tx.SetDestination("localhost", port);
  EXPECT_EQ(tx.getRemoteAddr().port(), port);
  EXPECT_TRUE(tx.getRemoteAddr().isLoopback());
  tx.SendNow(std::string("by name"));
  ASSERT_TRUE(waitReceive(rx));
  EXPECT_EQ(dataOf(rx), "by name");
  EXPECT_EQ(rx.getRemoteAddr().size(), 0u);// no destination reserved: the sender is not followed

  // Neither form of empty send makes Receive succeed at the other end. That can only be shown by
  // waiting, hence the short limit of 100 ms.
  tx.SendNow("", 0);
  tx.SendNow("");
  EXPECT_FALSE(waitReceive(rx, 100));
}

TEST(SocketUDP, ConnectedPair){
  Socket::UDPConnection a(true);
  uint16_t pa = a.bind(0, "127.0.0.1");
  ASSERT_NE(pa, 0);
  Socket::UDPConnection free4(true);
  uint16_t pb = free4.bind(0, "127.0.0.1");
  free4.close();// the port is free again
  // The first address is the remote end and the second the local one, so the other side can answer
  // to a port known in advance.
  Socket::UDPConnection b(loopback4(pa), loopback4(pb));
  ASSERT_TRUE(b.connect());
  b.SendNow("connected");
  ASSERT_TRUE(waitReceive(a));
  EXPECT_EQ(dataOf(a), "connected");
  // No destination was reserved on this side, so the answer names its address. The length 9 is
  // that of "connected".
  a.SendNow(dataOf(a).data(), 9, loopback4(pb), sizeof(sockaddr_in));
  // A Receive that blocks would hold waitReceive past its deadline.
  b.setBlocking(false);
  ASSERT_TRUE(waitReceive(b));
  EXPECT_EQ(dataOf(b), "connected");

  // Without a destination there is nothing to connect to.
  Socket::UDPConnection c;
  EXPECT_FALSE(c.connect());
}

TEST(SocketUDP, CopySwapAndCompare){
  Socket::UDPConnection rx(true);
  uint16_t port = rx.bind(0, "127.0.0.1");
  Socket::UDPConnection tx(loopback4(port));
  tx.SendNow("pending");
  ASSERT_TRUE(waitReceive(rx));

  Socket::UDPConnection copy(rx);
  EXPECT_NE(copy.getSock(), rx.getSock());
  // The datagram was already read from the first socket, so this payload came along with the
  // copied buffer. It is handed out once, and the next call finds nothing.
  EXPECT_TRUE(copy.Receive());
  EXPECT_EQ(dataOf(copy), "pending");
  EXPECT_FALSE(copy.Receive());

  EXPECT_TRUE(rx == rx);
  Socket::UDPConnection other(loopback4(port));
  // Equality looks at the addresses, not at the sockets, which differ here.
  EXPECT_TRUE(other == tx);// same addresses
  EXPECT_TRUE(other.equals(loopback4(port), Socket::Address()) == false);// empty addresses never match

  Socket::UDPConnection closed;
  closed.close();
  EXPECT_FALSE(closed == tx);
  int s = tx.getSock();
  // Swapping with a closed connection changes nothing: descriptor and destination both stay.
  tx.swapSocket(closed);
  EXPECT_EQ(tx.getSock(), s);
  EXPECT_EQ(tx.getRemoteAddr().port(), port);

  Socket::UDPConnection t2;
  int s2 = t2.getSock();
  // The earlier send gave this socket a local port. Finding that port under the other descriptor
  // after the swap proves that the socket itself moved.
  uint16_t p1 = Socket::getSocketName(s).port();
  tx.swapSocket(t2);
  EXPECT_EQ(tx.getSock(), s);// numbers stay, sockets and addresses move
  EXPECT_EQ(t2.getSock(), s2);
  EXPECT_EQ(t2.getRemoteAddr().port(), port);
  EXPECT_EQ(Socket::getSocketName(s2).port(), p1);
}

TEST(SocketUDP, AssimilateAndDrop){
  Socket::UDPConnection owner(true);
  uint16_t port = owner.bind(0, "127.0.0.1");
  // dup makes a second descriptor for the same socket, so closing it at the end leaves the owner's
  // descriptor open.
  int fd = dup(owner.getSock());
  Socket::UDPConnection u;
  // Taking over a descriptor also reads the address it is bound to, so the port is known without a
  // bind call.
  u.assimilate(fd);
  EXPECT_EQ(u.getSock(), fd);
  EXPECT_EQ(u.getBoundAddr().port(), port);
  u.drop();
  EXPECT_FALSE(u);
  EXPECT_EQ(close(fd), 0);// drop left it open
}

TEST(SocketUDP, RawAddressConstructorAndTTL){
  Socket::UDPConnection rx(true);
  uint16_t port = rx.bind(0, "127.0.0.1");
  ASSERT_NE(port, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A null local address is accepted, and the destination still reads back complete with its port.
  Socket::UDPConnection tx(&sa, 0, nullptr, 0);
  EXPECT_EQ(tx.getRemoteAddr().toString(), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(tx.getLocalAddr().size(), 128u);// reserved room, no local address yet
  tx.setMulticastTTL(1);
  int ttl = 0;
  socklen_t len = sizeof(ttl);
  ASSERT_EQ(getsockopt(tx.getSock(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len), 0);
  EXPECT_EQ(ttl, 1);
  tx.SendNow("raw", 3);
  ASSERT_TRUE(waitReceive(rx));
  EXPECT_EQ(dataOf(rx), "raw");
}
