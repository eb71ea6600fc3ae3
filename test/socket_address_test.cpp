/*
 * Checks how socket addresses are built, printed, compared, matched against prefixes and resolved.
 * The small helpers turn literal text into addresses, which the cases then pass to member
 * functions or to static functions of Socket. Binary cases share one 16-byte layout in which IPv4
 * follows the ::ffff prefix, so a single bitwise match can serve both families. The cases share no
 * state, but several need working IPv4 and IPv6 loopback and a resolvable localhost.
 */
#include "lib/socket.h"
#include "lib/url.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/un.h>
#include <unistd.h>

namespace{
  Socket::Address v4(const char *ip, uint16_t port){
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    return Socket::Address(&sa, sizeof(sa));
  }
  Socket::Address v6(const char *ip, uint16_t port){
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &sa.sin6_addr);
    return Socket::Address(&sa, sizeof(sa));
  }
  // The length passed is 0, so the size has to come from the family. Copying one byte less than
  // sun_path holds into a zeroed struct keeps the terminator; a longer path is cut.
  Socket::Address unixAddr(const char *path){
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path, sizeof(sa.sun_path) - 1);
    return Socket::Address(&sa, 0);
  }
  // Appending byte by byte keeps embedded zeros, which a C string literal would lose at the first
  // one.
  std::string bin(std::initializer_list<int> bytes){
    std::string s;
    for (int b : bytes){s += (char)b;}
    return s;
  }
}// namespace

TEST(SocketAddress, AssignTakesLengthFromFamily){
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  Socket::Address a(&sa, 0);
  EXPECT_EQ(a.size(), sizeof(sockaddr_in6));
  EXPECT_EQ(a.family(), AF_INET6);
  EXPECT_EQ(unixAddr("/tmp/x").size(), sizeof(sockaddr_un));

  // AF_APPLETALK stands for a family the class has no size for: with length 0 nothing can be
  // derived, and the address stays unset with family 0.
  sockaddr bogus{};
  bogus.sa_family = AF_APPLETALK;
  Socket::Address b(&bogus, 0);
  EXPECT_FALSE(b);
  EXPECT_EQ(b.family(), 0);
  Socket::Address c;
  c = (const void *)nullptr;
  EXPECT_FALSE(c);
}

TEST(SocketAddress, TextForms){
  EXPECT_EQ(Socket::Address().toString(), "unset address");
  EXPECT_EQ(unixAddr("/tmp/x").toString(), "unknown address type");
  EXPECT_EQ(unixAddr("/tmp/x").host(), "");
  EXPECT_EQ(v4("127.0.0.1", 80).toString(), "127.0.0.1:80");
  EXPECT_EQ(v6("::1", 443).toString(), "[::1]:443");

  // The longest run of zero groups shrinks to "::", and the first run wins a tie, as in
  // 2001:0:0:1:0:0:2:3. A single zero group stays written out, and a mapped IPv4 address keeps its
  // dotted tail.
  const char *hosts[][2] = {
      {"::", "::"},
      {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:2:3", "2001::1:0:0:2:3"},
      {"fe80:0:0:0:0:0:0:0", "fe80::"},
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3"},
      {"::1", "::1"},
      {"ff02::1:2", "ff02::1:2"},
  };
  for (auto &h : hosts){EXPECT_EQ(v6(h[0], 0).host(), h[1]) << h[0];}
}

// The compressed IPv6 text must agree with the C library's inet_ntop for
// every address that inet_ntop does not print in dotted IPv4 form.
TEST(SocketAddress, HostTextAgreesWithInetNtop){
  // A fixed seed repeats the same 5000 addresses in each run, so a failure can be reproduced.
  std::mt19937 rng(1234);
  for (int n = 0; n < 5000; ++n){
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    uint8_t *b = (uint8_t *)&sa.sin6_addr;
    for (int g = 0; g < 8; ++g){
      // Two groups in three are zero, which makes long and competing zero runs common. Of the
      // rest, two in three are below 16 and the others span all 16 bits, so short and full-width
      // groups both occur.
      uint16_t v = (rng() % 3) ? 0 : (uint16_t)(rng() % 3 ? rng() % 16 : rng());
      b[2 * g] = v >> 8;
      b[2 * g + 1] = v & 0xFF;
    }
    char ref[INET6_ADDRSTRLEN];
    ASSERT_TRUE(inet_ntop(AF_INET6, &sa.sin6_addr, ref, sizeof(ref)));
    if (strchr(ref, '.')){continue;}
    EXPECT_EQ(Socket::Address(&sa, sizeof(sa)).host(), ref);
  }
}

TEST(SocketAddress, PortsFlagsAndComparison){
  Socket::Address a = v4("10.0.0.1", 1234);
  EXPECT_EQ(a.port(), 1234);
  a.setPort(80);
  EXPECT_EQ(a.port(), 80);
  Socket::Address u = unixAddr("/tmp/x");
  EXPECT_EQ(u.port(), 0);
  // In an IPv4 address the port sits at offset 2, just where sun_path begins on Linux. Comparing
  // all bytes before and after shows that setPort does not overwrite the path.
  std::string before((const char *)(const sockaddr *)u, u.size());
  u.setPort(80);
  EXPECT_EQ(std::string((const char *)(const sockaddr *)u, u.size()), before);
  EXPECT_EQ(u.ipPtr(), nullptr);

  EXPECT_TRUE(v4("127.9.9.9", 0).isLoopback());
  EXPECT_TRUE(v6("::1", 0).isLoopback());
  EXPECT_TRUE(v6("::ffff:127.0.0.1", 0).isLoopback());
  EXPECT_FALSE(v6("::2", 0).isLoopback());
  EXPECT_TRUE(v4("0.0.0.0", 0).isWildcard());
  EXPECT_TRUE(v6("::", 0).isWildcard());
  EXPECT_TRUE(v6("::ffff:0.0.0.0", 0).isWildcard());
  EXPECT_FALSE(v6("::1", 0).isWildcard());
  EXPECT_TRUE(v6("::ffff:1.2.3.4", 0).is4in6());
  EXPECT_FALSE(v6("::1.2.3.4", 0).is4in6());

  // Unset addresses are unequal even to each other, and the port takes part in equality.
  EXPECT_FALSE(Socket::Address() == Socket::Address());
  Socket::Address copy = a;
  EXPECT_TRUE(copy == a);
  EXPECT_FALSE(v4("10.0.0.1", 1) == v4("10.0.0.1", 2));
  EXPECT_TRUE(v4("10.0.0.1", 1) < v6("::", 1));// shorter first

  Socket::Address r;
  r.reserve();
  EXPECT_EQ(r.size(), 128u);
  // The swap carries the sizes along: r takes the IPv4 address with port 80, while a is left with
  // the reserved 128 bytes.
  r.swap(a);
  EXPECT_EQ(r.port(), 80);
  EXPECT_EQ(a.size(), 128u);
  std::ostringstream os;
  os << r;
  EXPECT_EQ(os.str(), "10.0.0.1:80");
}

TEST(SocketAddress, BinaryForms){
  EXPECT_EQ(v4("192.168.1.1", 0).binForm(), bin({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 192, 168, 1, 1}));
  EXPECT_EQ(unixAddr("/tmp/x").binForm(), "");
  EXPECT_EQ(v6("::1", 0).binForm(), bin({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));

  EXPECT_EQ(Socket::getBinForms(""), std::string(17, '\0'));
  // Byte 16 holds the prefix length counted over the 16-byte form. An IPv4 prefix therefore gains
  // the 96 bits in front of it: /8 becomes 104, and a lone address gets 32 + 96 = 128.
  std::string net = Socket::getBinForms("10.0.0.0/8");
  ASSERT_EQ(net.size(), 17u);
  EXPECT_EQ((uint8_t)net[16], 104);
  EXPECT_EQ(net.substr(0, 16), v4("10.0.0.0", 0).binForm());
  std::string one = Socket::getBinForms("10.0.0.1");
  ASSERT_EQ(one.size(), 17u);
  EXPECT_EQ((uint8_t)one[16], 128);

  // Unlike host(), this conversion prints mapped IPv4 as plain dotted text and writes general IPv6
  // groups in full. Only addresses that are zero up to the last byte get a short form here, and
  // that byte is hexadecimal. Four bytes are read as IPv4; five match no address length.
  struct{
    std::string bytes;
    const char *text;
  } texts[] = {
      {std::string(16, '\0'), "::"},
      {bin({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {bin({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10}), "::a"},
      {bin({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 10, 1, 2, 3}), "10.1.2.3"},
      {bin({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "2001:0db8:0000:0000:0000:0000:0000:0001"},
      {bin({1, 2, 3, 4}), "1.2.3.4"},
      {bin({1, 2, 3, 4, 5}), "unknown"},
  };
  for (auto &t : texts){
    std::string out;
    Socket::hostBytesToStr(t.bytes.data(), t.bytes.size(), out);
    EXPECT_EQ(out, t.text);
  }
}

TEST(SocketAddress, PrefixMatching){
  std::string a(16, '\0'), b(16, '\0');
  b[15] = 1;
  EXPECT_FALSE(Socket::matchIPv6Addr(a, b, 0));// 0 means all 128 bits
  EXPECT_TRUE(Socket::matchIPv6Addr(a, b, 120));
  // 120 bits cover bytes 0 to 14, so byte 15 may differ. Bit 121 is the top bit of byte 15,
  // exactly the one that 0x80 sets.
  b[15] = (char)0x80;
  EXPECT_TRUE(Socket::matchIPv6Addr(a, b, 120));
  EXPECT_FALSE(Socket::matchIPv6Addr(a, b, 121));
  EXPECT_TRUE(Socket::matchIPv6Addr(a, std::string(16, '\0'), 0));

  std::string lo = v4("127.0.0.1", 0).binForm();
  EXPECT_TRUE(Socket::isBinAddress(lo, "127.0.0.1"));
  EXPECT_TRUE(Socket::isBinAddress(lo, "127.0.0.0/8"));
  EXPECT_FALSE(Socket::isBinAddress(lo, "10.0.0.0/8"));
  EXPECT_TRUE(Socket::isBinAddress(lo, "localhost"));
  EXPECT_TRUE(Socket::isBinAddress(v6("::1", 0).binForm(), "::1"));
  EXPECT_FALSE(Socket::isBinAddress(v6("::2", 0).binForm(), "::1"));
  EXPECT_TRUE(Socket::isBinAddress(v6("fd00::5", 0).binForm(), "fd00::/64"));
}

TEST(SocketAddress, Resolution){
  std::deque<Socket::Address> mapped = Socket::getAddrs("::ffff:10.0.0.1", 80);
  ASSERT_FALSE(mapped.empty());
  EXPECT_EQ(mapped.front().host(), "10.0.0.1");
  EXPECT_EQ(mapped.front().port(), 80);

  std::deque<Socket::Address> lit6 = Socket::getAddrs("::1", 9);
  ASSERT_FALSE(lit6.empty());
  EXPECT_EQ(lit6.front().toString(), "[::1]:9");

  // Family 0: every IPv6 result comes before every IPv4 result.
  std::deque<Socket::Address> local = Socket::getAddrs("localhost", 8080, 0, true);
  ASSERT_FALSE(local.empty());
  // Once an IPv4 result has been seen, a later IPv6 result fails the check below.
  bool seen4 = false, has127 = false;
  for (auto &a : local){
    if (a.family() == AF_INET){seen4 = true;}
    if (a.family() == AF_INET6){EXPECT_FALSE(seen4) << a.toString();}
    has127 |= a.isLoopback();
    EXPECT_EQ(a.port(), 8080);
  }
  EXPECT_TRUE(has127);

  std::deque<Socket::Address> only4 = Socket::getAddrs("127.0.0.1", 1, AF_INET);
  ASSERT_EQ(only4.size(), 1u);
  EXPECT_EQ(only4.front().toString(), "127.0.0.1:1");
}

TEST(SocketAddress, LocalInterfaces){
  EXPECT_TRUE(Socket::isLocal("127.0.0.1"));
  EXPECT_TRUE(Socket::isLocal("::ffff:127.0.0.1"));
  EXPECT_TRUE(Socket::isLocal("::1"));
  EXPECT_FALSE(Socket::isLocal("192.0.2.254"));
  EXPECT_TRUE(Socket::hostIsLocal("localhost"));
  EXPECT_TRUE(Socket::hostIsLocal("127.0.0.1"));
  std::deque<std::string> list;
  Socket::getLocal(list);
  EXPECT_NE(std::find(list.begin(), list.end(), "127.0.0.1"), list.end());
}

TEST(SocketAddress, DescriptorNames){
  EXPECT_FALSE(Socket::getSocketName(-1));
  EXPECT_FALSE(Socket::checkTrueSocket(-1));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A pipe end is a valid descriptor but no socket, a different failure from the -1 above.
  EXPECT_FALSE(Socket::checkTrueSocket(fds[0]));
  EXPECT_FALSE(Socket::getSocketName(fds[0]));
  close(fds[0]);
  close(fds[1]);

  int s = socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  // Port 0 lets the kernel choose a free port at bind, so the name read back must show a non-zero
  // one.
  Socket::Address any = v6("::1", 0);
  ASSERT_EQ(bind(s, any, any.size()), 0);
  EXPECT_TRUE(Socket::checkTrueSocket(s));
  Socket::Address name = Socket::getSocketName(s);
  EXPECT_EQ(name.family(), AF_INET6);
  EXPECT_EQ(name.host(), "::1");
  EXPECT_NE(name.port(), 0);
  close(s);

  // A unix-domain name longer than an IPv6 address is kept whole.
  char dir[] = "/tmp/vorn_addr_XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string path = std::string(dir) + "/a_rather_long_socket_name_for_testing";
  int u = socket(AF_UNIX, SOCK_STREAM, 0);
  Socket::Address ua = unixAddr(path.c_str());
  ASSERT_EQ(bind(u, ua, ua.size()), 0);
  Socket::Address un = Socket::getSocketName(u);
  EXPECT_EQ(un.family(), AF_UNIX);
  EXPECT_GT(un.size(), sizeof(sockaddr_in6));
  EXPECT_EQ(std::string(((const sockaddr_un *)(const sockaddr *)un)->sun_path), path);
  close(u);
  // Binding created a file at this path; rmdir removes only empty directories, so the file has to
  // go first.
  unlink(path.c_str());
  rmdir(dir);
}

TEST(SocketAddress, RandomIP){
  for (int i = 0; i < 50; ++i){
    Socket::Address a = Socket::getRandomIP("10.20.0.0/12", 1000, 1010);
    ASSERT_EQ(a.family(), AF_INET);
    const uint8_t *ip = (const uint8_t *)a.ipPtr();
    EXPECT_EQ(ip[0], 10);
    // With /12 the first 12 bits are fixed: 20 is 0x14, so its high half (16) stays and the second
    // byte ranges from 16 to 31.
    EXPECT_EQ(ip[1] & 0xF0, 16);
    EXPECT_GE(a.port(), 1000);
    EXPECT_LE(a.port(), 1010);
  }
  Socket::Address b = Socket::getRandomIP("fd00::/128", 5, 5);
  EXPECT_EQ(b.toString(), "[fd00::]:5");
  EXPECT_FALSE(Socket::getRandomIP("10.0.0.0", 1, 2));
  EXPECT_FALSE(Socket::getRandomIP("nonsense/8", 1, 2));
  EXPECT_FALSE(Socket::getRandomIP("10.0.0.0/33", 1, 2));
  // The port range spans 2^32 values, a count that wraps to 0 in 32 bits, and /0 fixes no address
  // bits. An address must still come back.
  EXPECT_TRUE(Socket::getRandomIP("10.0.0.0/0", 0, 0xFFFFFFFFu));
}

TEST(SocketAddress, FromUrl){
  Socket::Address a(HTTP::URL("udp://127.0.0.1:4242"));
  EXPECT_EQ(a.toString(), "127.0.0.1:4242");
  // Without a port in the URL, the default of the http scheme applies.
  Socket::Address b(HTTP::URL("http://[::1]/x"));
  EXPECT_EQ(b.toString(), "[::1]:80");
  Socket::Address c(HTTP::URL("http://localhost:8080/"));
  EXPECT_TRUE(c.isLoopback());
  EXPECT_EQ(c.port(), 8080);
}
