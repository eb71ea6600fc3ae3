/// \file socket.cpp
/// Socket addresses, the segmented buffer, stream and UDP connections.
#include "socket.h"
#include "timing.h"
#include "url.h"
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace{
  const char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, (char)0xFF, (char)0xFF};

  /// Length of a raw address of the given family; 0 when not understood.
  size_t familyLength(int fam){
    switch (fam){
    case AF_UNIX: return sizeof(sockaddr_un);
    case AF_INET: return sizeof(sockaddr_in);
    case AF_INET6: return sizeof(sockaddr_in6);
    default: return 0;
    }
  }

  bool isMapped(const char *ip16){return !memcmp(ip16, mappedPrefix, 12);}

  /// Decimal prefix after the first "/" of host (cut there); dflt without one.
  uint8_t cutPrefix(std::string &host, uint8_t dflt){
    size_t slash = host.find('/');
    if (slash == std::string::npos){return dflt;}
    // atoi stops at the first non-digit and gives 0 when no digits follow the slash. The number
    // must be read before the erase, because the pointer looks into the text that is about to be
    // cut off.
    uint8_t prefix = (uint8_t)atoi(host.c_str() + slash + 1);
    host.erase(slash);
    return prefix;
  }

  void closeRetry(int fd){
    while (::close(fd) == -1 && errno == EINTR){}
  }

  /// Sets or clears O_NONBLOCK; false (with a WARN line) when the descriptor refuses.
  bool setNonBlockFlag(int fd, bool nonBlocking){
    // The current flags are read first and just the O_NONBLOCK bit is changed, so other status
    // flags on the descriptor survive. The flag belongs to the open file description, so
    // descriptors made with dup() change mode together.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags != -1){
      flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
      if (fcntl(fd, F_SETFL, flags) != -1){return true;}
    }
    WARN_MSG("Could not change blocking mode of descriptor %d: %s", fd, strerror(errno));
    return false;
  }
}// namespace

namespace Socket{
  /// Raw address of family AF_INET (4 address bytes) or AF_INET6 (16 bytes).
  static Address makeIpAddress(int fam, const void *ip, uint16_t port){
    if (fam == AF_INET){
      // The structure is zeroed before it is filled because addresses are compared as raw bytes.
      // Padding with leftover stack content would make two equal addresses differ.
      sockaddr_in sa;
      memset(&sa, 0, sizeof(sa));
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      memcpy(&sa.sin_addr, ip, 4);
      return Address(&sa, sizeof(sa));
    }
    sockaddr_in6 sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    memcpy(&sa.sin6_addr, ip, 16);
    return Address(&sa, sizeof(sa));
  }
}// namespace Socket

namespace Socket{

  const char *familyName(int family){
    switch (family){
    case AF_UNSPEC: return "Unspecified";
    case AF_UNIX: return "Unix";
    case AF_INET: return "IPv4";
    case AF_INET6: return "IPv6";
    default: return "???";
    }
  }

  // ------------------------------------------------------------------ Address

  Address::Address(){}
  Address::Address(const std::string &raw){addr.assign(raw);}
  Address::Address(const Util::ResizeablePointer &raw){addr.assign((const char *)raw, raw.size());}
  Address::Address(const void *raw, size_t len){assign(raw, len);}

  // Resolves the URL's host with family 0, so IPv6 results come before IPv4 ones and the first one
  // wins. When nothing resolves, the address stays unset and tests as false, which is what a
  // caller has to check.
  Address::Address(const HTTP::URL &url){
    uint16_t port = url.getPort();
    std::deque<Address> addrs = getAddrs(url.host, port, 0, false);
    if (addrs.empty()){
      WARN_MSG("Could not resolve address for %s:%hu", url.host.c_str(), port);
      return;
    }
    addr = addrs.front().addr;
    if (addrs.size() > 1){
      WARN_MSG("Multiple addresses found for %s:%hu; only using %s", url.host.c_str(), port, toString().c_str());
    }
  }

  // A length of 0 means the size follows from the family field at the start of raw, so raw must
  // then point to a complete address of that family. A null pointer, or a family other than Unix,
  // IPv4 or IPv6 without a length, leaves the address unset.
  void Address::assign(const void *raw, size_t len){
    if (raw && !len){len = familyLength(((const sockaddr *)raw)->sa_family);}
    if (!raw || !len){
      FAIL_MSG("Cannot assign address from size-less pointer: address family not recognized");
      addr.truncate(0);
      return;
    }
    if (!addr.assign(raw, len)){addr.truncate(0);}
  }

  Address &Address::operator=(const void *raw){
    assign(raw, 0);
    return *this;
  }

  // Makes 128 zeroed bytes of room. Afterwards the address tests as true and has size 128 although
  // its family reads as 0 and its port as 0. UDPConnection::Receive relies on this: it fills in
  // the sender and the local address just when these members already test as true.
  void Address::reserve(){
    if (!addr.allocate(128)){
      FAIL_MSG("Out of memory allocating space for socket address!");
      return;
    }
    // Commit the whole room so the address can be passed as receive space.
    addr.truncate(0);
    memset((char *)addr, 0, 128);
    addr.append(0, 128);
  }

  void Address::clear(){addr.truncate(0);}
  void Address::swap(Address &o){addr.swap(o.addr);}
  Address::operator bool() const{return addr.size();}
  size_t Address::size() const{return addr.size();}

  // The family is copied out with memcpy after a size check, so an unset or very short address
  // gives 0 instead of a read past its end. The port, IP and text methods build on this value.
  int Address::family() const{
    if (addr.size() < sizeof(sa_family_t)){return 0;}
    sa_family_t f;
    memcpy(&f, (const char *)addr, sizeof(f));
    return f;
  }

  Address::operator sockaddr *(){return (sockaddr *)(char *)addr;}
  Address::operator const sockaddr *() const{return (const sockaddr *)(const char *)addr;}

  uint16_t Address::port() const{
    int f = family();
    if (f == AF_INET && addr.size() >= sizeof(sockaddr_in)){
      return ntohs(((const sockaddr_in *)(const char *)addr)->sin_port);
    }
    if (f == AF_INET6 && addr.size() >= sizeof(sockaddr_in6)){
      return ntohs(((const sockaddr_in6 *)(const char *)addr)->sin6_port);
    }
    return 0;
  }

  void Address::setPort(uint16_t p){
    int f = family();
    if (f == AF_INET && addr.size() >= sizeof(sockaddr_in)){
      ((sockaddr_in *)(char *)addr)->sin_port = htons(p);
    }
    if (f == AF_INET6 && addr.size() >= sizeof(sockaddr_in6)){
      ((sockaddr_in6 *)(char *)addr)->sin6_port = htons(p);
    }
  }

  // Points at the 4 or 16 address bytes inside the stored address, in network order, or gives 0
  // for another family or a size too small for its structure. The pointer goes stale once the
  // address is reassigned, and family() tells how many bytes may be read.
  const char *Address::ipPtr() const{
    int f = family();
    if (f == AF_INET && addr.size() >= sizeof(sockaddr_in)){
      return (const char *)&((const sockaddr_in *)(const char *)addr)->sin_addr;
    }
    if (f == AF_INET6 && addr.size() >= sizeof(sockaddr_in6)){
      return (const char *)&((const sockaddr_in6 *)(const char *)addr)->sin6_addr;
    }
    return 0;
  }

  bool Address::is4in6() const{return family() == AF_INET6 && ipPtr() && isMapped(ipPtr());}

  bool Address::isLoopback() const{
    const char *ip = ipPtr();
    if (!ip){return false;}
    if (family() == AF_INET){return (uint8_t)ip[0] == 127;}
    if (isMapped(ip)){return (uint8_t)ip[12] == 127;}
    static const char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return !memcmp(ip, loop6, 16);
  }

  bool Address::isWildcard() const{
    const char *ip = ipPtr();
    if (!ip){return false;}
    static const char zeros[16] = {0};
    if (family() == AF_INET){return !memcmp(ip, zeros, 4);}
    return !memcmp(ip, zeros, 16) || (isMapped(ip) && !memcmp(ip + 12, zeros, 4));
  }

  // Gives IPv4 as dotted decimal, mapped addresses with the ::ffff: prefix kept, and other IPv6
  // addresses in compressed lower-case hex. Unset and non-IP addresses give an empty string.
  std::string Address::host() const{
    const uint8_t *ip = (const uint8_t *)ipPtr();
    if (!ip){return "";}
    char buf[64];
    if (family() == AF_INET){
      snprintf(buf, sizeof(buf), "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
      return buf;
    }
    if (isMapped((const char *)ip)){
      snprintf(buf, sizeof(buf), "::ffff:%u.%u.%u.%u", ip[12], ip[13], ip[14], ip[15]);
      return buf;
    }
    uint16_t g[8];
    for (int i = 0; i < 8; ++i){g[i] = (uint16_t)(ip[2 * i] << 8 | ip[2 * i + 1]);}
    // Longest run of zero groups (at least two), the first of equal ones.
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;){
      if (g[i]){
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && !g[j]){++j;}
      // The strict comparison keeps the earliest of equally long zero runs. For
      // 2001:db8:0:0:0:0:0:1 the run starts at group 2 and is 5 long, which yields 2001:db8::1.
      if (j - i > bestLen){
        bestStart = i;
        bestLen = j - i;
      }
      i = j;
    }
    // A single zero group is written as 0 and not shortened, so a run of one is discarded here.
    if (bestLen < 2){bestStart = -1;}
    std::string out;
    for (int i = 0; i < 8; ++i){
      if (i == bestStart){
        out += "::";
        i += bestLen - 1;
        continue;
      }
      // The test for a trailing colon prevents a third one after "::". In 2001:db8::1 the last
      // group follows the double colon directly, while db8 gets its own separator.
      if (!out.empty() && out.back() != ':'){out += ":";}
      snprintf(buf, sizeof(buf), "%x", g[i]);
      out += buf;
    }
    return out;
  }

  std::string Address::toString() const{
    if (!addr.size()){return "unset address";}
    int f = family();
    if (f == AF_INET){return host() + ":" + std::to_string(port());}
    if (f == AF_INET6){return "[" + host() + "]:" + std::to_string(port());}
    return "unknown address type";
  }

  std::string Address::binForm() const{
    const char *ip = ipPtr();
    if (!ip){return "";}
    if (family() == AF_INET6){return std::string(ip, 16);}
    return std::string(mappedPrefix, 12) + std::string(ip, 4);
  }

  // An unset address equals nothing, not even another unset one. Use this where a match must mean
  // a known address; sameBytes below treats two unset addresses as equal.
  bool Address::operator==(const Address &o) const{return addr.size() && addr == o.addr;}
  bool Address::operator<(const Address &o) const{return addr < o.addr;}

  std::ostream &operator<<(std::ostream &os, const Address &a){return os << a.toString();}

  // --------------------------------------------------------- resolution

  namespace{
    /// getaddrinfo of host/service with hints; appends every result.
    int resolveInto(std::deque<Address> &out, const char *host, const char *service, const addrinfo &hints){
      addrinfo *res = 0;
      int r = getaddrinfo(host, service, &hints, &res);
      if (r){return r;}
      for (addrinfo *p = res; p; p = p->ai_next){out.push_back(Address(p->ai_addr, p->ai_addrlen));}
      freeaddrinfo(res);
      return 0;
    }
  }// namespace

  // Looks up a host, with an empty name meaning the wildcard address. Family 0 asks for IPv6 and
  // then appends the IPv4 results. A given family is asked first, and IPv4 is tried when that
  // lookup fails. With mapped set, IPv4 hosts also come back as mapped IPv6 addresses. An empty
  // list means that nothing resolved.
  std::deque<Address> getAddrs(std::string host, uint16_t port, int family, bool mapped){
    std::deque<Address> out;
    // The mapped prefix is stripped so the remaining text resolves as a plain IPv4 host. Whether
    // the result comes back mapped then depends on the mapped argument and not on how the caller
    // wrote the address.
    if (host.compare(0, 7, "::ffff:") == 0){host.erase(0, 7);}
    std::string service = std::to_string(port);
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG;
    if (mapped){hints.ai_flags |= AI_V4MAPPED | AI_ALL;}
    // Fixing the socket type and protocol makes getaddrinfo return one entry per address. Without
    // it, the same address would be listed again for each socket type.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_family = family ? family : AF_INET6;
    const char *h = host.empty() ? 0 : host.c_str();
    int r = resolveInto(out, h, service.c_str(), hints);
    if (r || !family){
      hints.ai_family = AF_INET;
      resolveInto(out, h, service.c_str(), hints);
    }
    return out;
  }

  namespace{
    typedef int (*nameQuery)(int, sockaddr *, socklen_t *);
    Address queryName(int fd, nameQuery q){
      // The kernel may report a length larger than the buffer it was given when it had to cut the
      // address, so the copy is limited to the size of the storage. A failed query gives an unset
      // address.
      sockaddr_storage st;
      socklen_t len = sizeof(st);
      if (q(fd, (sockaddr *)&st, &len) != 0 || !len){return Address();}
      return Address(&st, std::min((size_t)len, sizeof(st)));
    }
  }// namespace

  Address getSocketName(int fd){return queryName(fd, getsockname);}
  Address getPeerName(int fd){return queryName(fd, getpeername);}

  // Tells sockets from pipes, files and terminals. Connection uses the answer to choose between
  // the socket calls with flags and plain read and write, and to decide whether a shutdown and an
  // address query make sense.
  bool checkTrueSocket(int fd){
    if (fd == -1){return false;}
    struct stat st;
    if (fstat(fd, &st)){return false;}
    return S_ISSOCK(st.st_mode);
  }

  // Returns a run of 17-byte records, one per resolved address: 16 address bytes followed by one
  // prefix-length byte. An empty host gives one record of zero bytes, and a failed lookup gives an
  // empty string. Readers have to step through it by 17, as hostIsLocal does.
  std::string getBinForms(std::string host){
    if (host.empty()){return std::string(17, '\0');}
    uint8_t prefix = cutPrefix(host, 128);
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_V4MAPPED | AI_ADDRCONFIG | AI_ALL;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    std::deque<Address> addrs;
    if (resolveInto(addrs, host.c_str(), 0, hints)){return "";}
    std::string out;
    for (const Address &a : addrs){
      out += a.binForm();
      // An IPv4 prefix counts from the first IPv4 bit, which is bit 96 of the 16-byte form, so /24
      // is stored as 120. Without a prefix the default of 128 is above 32 and stays as it is,
      // which means a full match.
      out += (char)((a.family() == AF_INET && prefix <= 32) ? prefix + 96 : prefix);
    }
    return out;
  }

  // Accepts 4 or 16 raw bytes; any other length gives "unknown". A mapped address is written as
  // plain dotted decimal, unlike Address::host(), which keeps the ::ffff: prefix. General IPv6
  // addresses are written as eight full groups without zero compression.
  void hostBytesToStr(const char *bytes, size_t len, std::string &target){
    const uint8_t *b = (const uint8_t *)bytes;
    char buf[64];
    if (len == 4){
      snprintf(buf, sizeof(buf), "%hhu.%hhu.%hhu.%hhu", b[0], b[1], b[2], b[3]);
      target = buf;
      return;
    }
    if (len != 16){
      target = "unknown";
      return;
    }
    static const char zeros[15] = {0};
    if (!memcmp(bytes, zeros, 15)){
      if (!b[15]){
        target = "::";
      }else{
        snprintf(buf, sizeof(buf), "::%x", b[15]);
        target = buf;
      }
      return;
    }
    if (isMapped(bytes)){
      snprintf(buf, sizeof(buf), "%hhu.%hhu.%hhu.%hhu", b[12], b[13], b[14], b[15]);
      target = buf;
      return;
    }
    snprintf(buf, sizeof(buf), "%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    target = buf;
  }

  // Compares the leading prefix bits of two 16-byte addresses. Inputs shorter than 16 bytes do not
  // match, and a prefix of 0 means all 128 bits, so it cannot be used to match everything.
  bool matchIPv6Addr(const std::string &a, const std::string &b, uint8_t prefix){
    if (a.size() < 16 || b.size() < 16){return false;}
    if (!prefix){prefix = 128;}
    if (Util::debugLevel >= DLVL_MEDIUM){
      std::string at, bt;
      hostBytesToStr(a.data(), 16, at);
      hostBytesToStr(b.data(), 16, bt);
      MEDIUM_MSG("Matching: %s to %s with %u prefix", at.c_str(), bt.c_str(), prefix);
    }
    // Larger values are cut to 128 before the byte count is derived, which keeps the memcmp within
    // 16 bytes. Callers that add 96 to an IPv4 prefix can exceed 128.
    if (prefix > 128){prefix = 128;}
    size_t whole = prefix / 8;
    if (memcmp(a.data(), b.data(), whole)){return false;}
    // Compares the bits of a partly covered byte. A prefix of 124 gives 15 whole bytes and a mask
    // of 0xF0 for the last one. At 128 the remainder is 0, so byte 16, which lies past the
    // address, is not touched.
    if (prefix % 8){
      uint8_t mask = (uint8_t)(0xFF << (8 - prefix % 8));
      if (((uint8_t)a[whole] & mask) != ((uint8_t)b[whole] & mask)){return false;}
    }
    return true;
  }

  // Checks a 16-byte address against a host name or address with an optional prefix. The host may
  // resolve to several addresses, and one match is enough. A missing prefix is passed on as 0,
  // which matchIPv6Addr takes as an exact comparison.
  bool isBinAddress(const std::string &binForm, std::string host){
    uint8_t prefix = cutPrefix(host, 0);
    std::deque<Address> addrs = getAddrs(host, 0, 0, true);
    for (const Address &a : addrs){
      uint8_t p = prefix;
      // For IPv4, plain or mapped, the prefix is moved past the 96 fixed bits: /8 becomes 104. A
      // zero prefix must stay zero here to keep its meaning of an exact match.
      if (a.family() == AF_INET || a.is4in6()){p = prefix ? (uint8_t)(prefix + 96) : 0;}
      if (matchIPv6Addr(a.binForm(), binForm, p)){return true;}
    }
    return false;
  }

  namespace{
    /// Calls f(ifaddrs entry) for every interface with an IPv4 or IPv6
    /// address until f returns true; returns whether one did.
    bool walkInterfaces(const std::function<bool(const ifaddrs &)> &f){
      ifaddrs *list = 0;
      if (getifaddrs(&list)){return false;}
      bool found = false;
      for (ifaddrs *p = list; p && !found; p = p->ifa_next){
        // getifaddrs can list an interface without an address, so the pointer is checked before
        // the family is read.
        if (!p->ifa_addr){continue;}
        int fam = p->ifa_addr->sa_family;
        if (fam != AF_INET && fam != AF_INET6){continue;}
        found = f(*p);
      }
      freeifaddrs(list);
      return found;
    }

    std::string ifaceText(const ifaddrs &p){
      char buf[INET6_ADDRSTRLEN] = {0};
      const void *src = (p.ifa_addr->sa_family == AF_INET) ? (const void *)&((const sockaddr_in *)p.ifa_addr)->sin_addr
                                                           : (const void *)&((const sockaddr_in6 *)p.ifa_addr)->sin6_addr;
      inet_ntop(p.ifa_addr->sa_family, src, buf, sizeof(buf));
      return buf;
    }
  }// namespace

  // Compares text, not bytes, so the host must be written the way inet_ntop writes it. IPv4
  // interface addresses are also compared with the ::ffff: prefix, which is the form
  // Address::host() gives for mapped peers.
  bool isLocal(const std::string &host){
    return walkInterfaces([&](const ifaddrs &p){
      std::string t = ifaceText(p);
      INSANE_MSG("Comparing '%s'  to '%s'", host.c_str(), t.c_str());
      if (host == t){return true;}
      if (p.ifa_addr->sa_family != AF_INET){return false;}
      INSANE_MSG("Comparing '%s'  to '::ffff:%s'", host.c_str(), t.c_str());
      return host == "::ffff:" + t;
    });
  }

  bool hostIsLocal(const std::string &host){
    std::string forms = getBinForms(host);
    for (size_t i = 0; i + 17 <= forms.size(); i += 17){
      std::string t;
      hostBytesToStr(forms.data() + i, 16, t);
      if (isLocal(t)){return true;}
    }
    return false;
  }

  void getLocal(std::deque<std::string> &list){
    walkInterfaces([&](const ifaddrs &p){
      list.push_back(ifaceText(p));
      // Returning false keeps the walk going, so the addresses of the remaining interfaces are
      // collected too. The list is appended to, not cleared first.
      return false;
    });
  }

  // Keeps the network part of the subnet and fills the remaining bits at random, then picks a port
  // from minPort to maxPort inclusive. A missing slash, a malformed address or a prefix longer
  // than the address gives an unset address and a FAIL line.
  Address getRandomIP(const std::string &subnet, unsigned int minPort, unsigned int maxPort){
    size_t slash = subnet.find('/');
    if (slash == std::string::npos){
      FAIL_MSG("No valid subnet mask in %s -- could not generate an address!", subnet.c_str());
      return Address();
    }
    std::string ipText = subnet.substr(0, slash);
    unsigned char ip[16];
    size_t len = 0;
    if (inet_pton(AF_INET, ipText.c_str(), ip) == 1){
      len = 4;
    }else if (inet_pton(AF_INET6, ipText.c_str(), ip) == 1){
      len = 16;
    }else{
      FAIL_MSG("Invalid IP address in %s", subnet.c_str());
      return Address();
    }
    const char *pfx = subnet.c_str() + slash + 1;
    char *end = 0;
    long prefix = strtol(pfx, &end, 10);
    // The end pointer equals the start when no digits were read, which catches an empty prefix.
    // The upper limit is 32 for IPv4 and 128 for IPv6.
    if (end == pfx || prefix < 0 || prefix > (long)(8 * len)){
      FAIL_MSG("Invalid prefix length in %s", subnet.c_str());
      return Address();
    }
    unsigned char rnd[16];
    Util::fillRandom(rnd, len);
    for (size_t i = 0; i < len; ++i){
      long bits = prefix - 8 * (long)i;
      uint8_t mask = bits >= 8 ? 0xFF : (bits > 0 ? (uint8_t)(0xFF << (8 - bits)) : 0);
      ip[i] = (uint8_t)((mask & ip[i]) | (rnd[i] & ~mask));
    }
    uint32_t r;
    Util::fillRandom(&r, sizeof(r));
    uint32_t span = maxPort - minPort + 1;
    // A span of 0 arises when the range covers all 32-bit values and the addition wraps around.
    // The test avoids a division by zero there and uses the random number directly.
    uint16_t port = (uint16_t)(minPort + (span ? r % span : r));
    Address out = makeIpAddress(len == 4 ? AF_INET : AF_INET6, ip, port);
    INSANE_MSG("Generated address: %s", out.toString().c_str());
    return out;
  }

  // ------------------------------------------------------------------ Buffer

  bool string_compare(const char *a, const char *b, size_t n){return !memcmp(a, b, n);}

  // Parts are kept newest first: append adds at the front, prepend at the back, and reading starts
  // at the back. The default splitter cuts incoming data after each newline.
  Buffer::Buffer() : splitter("\n"){}

  // Drops emptied parts from the reading end before counting. Consumers clear a part in place
  // instead of removing it, so this call is what moves the buffer on to the next part. It
  // therefore changes the buffer and can end the lifetime of a reference obtained from get().
  size_t Buffer::size(){
    while (!data.empty() && data.back().empty()){data.pop_back();}
    return data.size();
  }

  uint64_t Buffer::bytes() const{
    uint64_t total = 0;
    for (const std::string &p : data){total += p.size();}
    return total;
  }

  // Stops adding once max is reached, which keeps the cost low on a buffer with many small parts.
  // The result is the exact total when that is below max, and max otherwise.
  uint64_t Buffer::bytes(uint32_t max) const{
    uint64_t total = 0;
    for (const std::string &p : data){
      total += p.size();
      if (total >= max){return max;}
    }
    return total;
  }

  // Counts from the oldest byte up to and including the first part that ends in the splitter. With
  // parts "ab" and "c" plus a newline, the result is 4. It is 0 when no part ends that way or the
  // splitter is empty.
  uint64_t Buffer::bytesToSplit() const{
    uint64_t total = 0;
    for (auto it = data.rbegin(); it != data.rend(); ++it){
      total += it->size();
      if (splitter.size() && it->size() >= splitter.size() &&
          string_compare(it->data() + it->size() - splitter.size(), splitter.data(), splitter.size())){
        return total;
      }
    }
    return 0;
  }

  // Adds up part sizes from the oldest and stops as soon as there is enough. On a buffer without
  // any parts the loop does not run, so even a count of 0 gives false.
  bool Buffer::available(uint32_t count) const{
    uint64_t total = 0;
    for (auto it = data.rbegin(); it != data.rend(); ++it){
      total += it->size();
      if (total >= count){return true;}
    }
    return false;
  }

  bool Buffer::available(uint32_t count){
    size();
    return static_cast<const Buffer *>(this)->available(count);
  }

  void Buffer::append(const std::string &newdata){append(newdata.data(), (uint32_t)newdata.size());}

  // Cuts the data into parts of at most 4096 bytes, ending a part early right after a splitter.
  // With the default splitter, "a\nbc" becomes the parts "a\n" and "bc". An empty splitter means
  // cutting by size alone. The bytes are copied, so the caller keeps its memory.
  void Buffer::append(const char *newdata, uint32_t len){
    const size_t sl = splitter.size();
    uint32_t p = 0;
    while (p < len){
      uint32_t i = 0;
      if (!sl){
        i = std::min<uint32_t>(len - p, 4096);
      }else{
        while (p + i < len && i < 4096){
          ++i;
          // The comparison looks back over the last bytes of the current part, so the splitter
          // stays at the end of the part it closes. The length check keeps it from reaching back
          // before the part's start.
          if (i >= sl && string_compare(newdata + p + i - sl, splitter.data(), sl)){break;}
        }
      }
      if (!i){
        FAIL_MSG("Appended an empty string to buffer: aborting!");
        break;
      }
      data.push_front(std::string(newdata + p, i));
      p += i;
    }
    if (data.size() > 5000){
      WARN_MSG("Warning: After %d new bytes, buffer has %d parts containing over %u bytes!", (int)len,
               (int)data.size(), (unsigned)bytes(9000));
    }
  }

  // Puts data in front of what is read next. It becomes one part as given, without being cut at
  // splitters or at 4096 bytes.
  void Buffer::prepend(const std::string &newdata){data.push_back(newdata);}
  void Buffer::prepend(const char *newdata, uint32_t len){data.push_back(std::string(newdata, len));}

  std::string &Buffer::get(){
    // Per thread: callers may shorten the returned string in place.
    static thread_local std::string empty;
    if (!size()){
      empty.clear();
      return empty;
    }
    return data.back();
  }

  // Walks from the oldest part and copies, removes or does both for up to count bytes. It does not
  // check that enough is there; callers that need all or nothing ask holds() first. Used-up parts
  // are cleared but stay in the deque, because removing them would disturb the running iteration,
  // and size() drops them later.
  void Buffer::consume(size_t count, bool take, std::string *target, Util::ResizeablePointer *targetPtr){
    for (auto it = data.rbegin(); it != data.rend() && count; ++it){
      size_t n = std::min(count, it->size());
      if (target){target->append(*it, 0, n);}
      if (targetPtr){targetPtr->append(it->data(), n);}
      if (take){
        if (n == it->size()){
          it->clear();
        }else{
          it->erase(0, n);
        }
      }
      count -= n;
    }
  }

  // Rejects counts that do not fit in 32 bits before the cast, since a cut-off value could wrongly
  // pass the check. The size() call first removes spent parts from the reading end.
  bool Buffer::holds(uint64_t count){
    size();
    return count <= 0xFFFFFFFFu && available((uint32_t)count);
  }

  std::string Buffer::takeString(size_t count, bool take){
    if (!holds(count)){return "";}
    std::string out;
    out.reserve(count);
    consume(count, take, &out, 0);
    return out;
  }

  std::string Buffer::remove(size_t count){return takeString(count, true);}
  std::string Buffer::copy(size_t count){return takeString(count, false);}

  // All or nothing: with too few bytes, or without memory for the result, both target and buffer
  // stay unchanged. The room is allocated before anything is consumed, so a failed allocation
  // loses no data.
  void Buffer::remove(Util::ResizeablePointer &target, size_t count){
    if (!holds(count)){return;}
    if (!target.allocate((uint32_t)(target.size() + count))){return;}
    consume(count, true, 0, &target);
  }

  // Unlike the string form, this copies as much as there is, up to count, and returns the number
  // of bytes added. The buffer keeps its data.
  size_t Buffer::copy(Util::ResizeablePointer &target, size_t count){
    if (!target.allocate((uint32_t)(target.size() + count))){return 0;}
    size_t before = target.size();
    consume(count, false, 0, &target);
    return target.size() - before;
  }

  void Buffer::skip(size_t count){consume(count, true, 0, 0);}
  void Buffer::clear(){data.clear();}

  // Merges neighbouring small parts so that a buffer with thousands of them becomes cheap to walk
  // again. The desired part size grows with the total: up to 4 MiB it is 4096 bytes, up to 256 MiB
  // it is 32768. False means that the buffer is too large or nothing could be merged, and spool()
  // then closes the connection.
  bool Buffer::compact(){
    size_t partsBefore = size();
    uint64_t total = bytes();
    size_t target;
    if (total <= 4194304){
      target = 4096;
    }else if (total <= 16777216){
      target = 8192;
    }else if (total <= 33554432){
      target = 16384;
    }else if (total <= 268435456){
      target = 32768;
    }else{
      FAIL_MSG("Disconnecting socket with buffer containing more than 256MiB of data!");
      return false;
    }
    bool merged = false;
    // The oldest part is at the back; newer parts sit at lower indices.
    size_t i = data.size();
    while (i > 0){
      std::string &cur = data[--i];
      if (cur.size() >= target){continue;}
      cur.reserve(target);
      while (cur.size() < target && i > 0){
        std::string &next = data[--i];
        // The older part takes the newer one onto its end, which keeps the byte order. With 10,000
        // parts of 100 bytes the target is 4096, so 41 parts go into one of 4100 bytes and 244
        // parts remain. Merged parts are just emptied here, so the indices stay valid, and are
        // erased together afterwards.
        cur += next;
        next.clear();
        merged = true;
      }
    }
    if (!merged){
      FAIL_MSG("Disconnecting socket due to socket buffer compacting failure");
      return false;
    }
    data.erase(std::remove_if(data.begin(), data.end(), [](const std::string &s){return s.empty();}), data.end());
    WARN_MSG("Compacted a %zub socket buffer of %zu parts into %zu parts", (size_t)total, partsBefore, data.size());
    return true;
  }

  // -------------------------------------------------------------- Connection

  Connection::Connection(){clear();}
  // The members must hold their start values before open() runs, because open() first drops the
  // current descriptors and would otherwise act on uninitialised numbers.
  Connection::Connection(int sockNo){
    clear();
    open(sockNo);
  }
  Connection::Connection(int write, int read){
    clear();
    open(write, read);
  }
  Connection::Connection(clone, int sockNo){
    clear();
    int copy = dup(sockNo);
    if (copy == -1){
      lastErr = strerror(errno);
      FAIL_MSG("Could not duplicate socket %d: %s", sockNo, lastErr.c_str());
      return;
    }
    open(copy);
    // The duplicate refers to the same socket as the original. A shutdown would end the connection
    // for both, so closing this object just gives up its own descriptor.
    shutdownOnClose = false;
  }
  Connection::Connection(std::string path, bool nonBlocking){
    clear();
    open(path, nonBlocking);
  }
  Connection::Connection(std::string host, int port, bool nonBlocking, bool useTls){
    clear();
    open(host, port, nonBlocking, useTls);
  }

  Connection::Connection(const Connection &o){
    clear();
    copyFrom(o, "Copying");
  }

  Connection &Connection::operator=(const Connection &o){
    if (this == &o){return *this;}
    // The old descriptors are dropped without a shutdown, so other copies of that connection keep
    // working. This has to come before clear(), which forgets the descriptor numbers.
    drop();
    clear();
    copyFrom(o, "Assigning");
    return *this;
  }

  Connection::~Connection(){
    // The lock is released explicitly because flock locks belong to the open file description. If
    // a duplicate of the descriptor is still open elsewhere, closing this one would leave the lock
    // held. It must happen while the descriptor is still open.
    unlock();
    drop();
  }

  // Copies counters, addresses and received data, then duplicates the descriptors, so each object
  // closes its own. A source that is not connected leaves the target in its cleared state. For a
  // TLS source the copy gets no descriptors and is therefore not connected.
  void Connection::copyFrom(const Connection &o, const char *verb){
    if (!o.connected()){return;}
    HIGH_MSG("%s %s socket", verb, o.sslConnected ? "SSL" : "regular");
    conntime = o.conntime;
    isTrueSocket = o.isTrueSocket;
    boundAddr = o.boundAddr;
    remoteAddr = o.remoteAddr;
    lastErr = o.lastErr;
    up = o.up;
    down = o.down;
    downbuffer = o.downbuffer;
    if (o.sslConnected){return;}
    if (o.sSend >= 0){sSend = dup(o.sSend);}
    if (o.sRecv >= 0){sRecv = dup(o.sRecv);}
    if ((o.sSend >= 0 && sSend == -1) || (o.sRecv >= 0 && sRecv == -1)){
      lastErr = strerror(errno);
      FAIL_MSG("Could not duplicate socket: %s", lastErr.c_str());
    }
    HIGH_MSG("Socket original = (%d / %d), copy = (%d / %d)", o.sSend, o.sRecv, sSend, sRecv);
  }

  // Resets the state without closing anything, so open descriptors have to be dropped first.
  // Received data, the last error and the close callbacks are not touched.
  void Connection::clear(){
    blocking = true;
    shutdownOnClose = true;
    chunkedMode = false;
    isLocked = false;
    sslConnected = false;
    sSend = -1;
    sRecv = -1;
    isTrueSocket = false;
    up = 0;
    down = 0;
    conntime = (int64_t)Util::monotonicSecs();
    skipCount = 0;
    hadError = false;
    remoteAddr.clear();
    server_fd = 0;
    entropy = 0;
    ctr_drbg = 0;
    ssl = 0;
    conf = 0;
  }

  void Connection::open(int sockNo){open(sockNo, sockNo);}

  // Takes ownership of the descriptors given. A real socket is used in both directions through
  // sSend alone. For pipes and files the read side goes into sRecv, so -1 for write makes a
  // read-only connection.
  void Connection::open(int write, int read){
    drop();
    clear();
    sSend = write;
    isTrueSocket = checkTrueSocket(write);
    if (write != read && !isTrueSocket){sRecv = read;}
    // A read-only connection takes its mode from the descriptor it reads.
    int modeFd = (write >= 0) ? write : read;
    if (modeFd >= 0){
      int flags = fcntl(modeFd, F_GETFL, 0);
      // The mode is read from the descriptor, because send() behaves differently in each mode.
      // When the flags cannot be read, blocking is assumed.
      blocking = (flags == -1) || !(flags & O_NONBLOCK);
    }
    setBoundAddr();
  }

  // A pipe has no address of its own, so the environment can supply the bound one. For a real
  // socket the kernel's answers replace that value and also give the peer address.
  void Connection::setBoundAddr(){
    boundAddr.clear();
    const char *env = getenv("VORN_BOUND_ADDR");
    if (env){
      std::deque<Address> addrs = getAddrs(env, 0, 0, true);
      if (addrs.size()){boundAddr = addrs.front();}
    }
    if (isTrueSocket){
      boundAddr = getSocketName(getSocket());
      remoteAddr = getPeerName(getSocket());
    }
  }

  void Connection::open(std::string path, bool nonBlocking){
    drop();
    clear();
    isTrueSocket = true;
    sockaddr_un sa;
    memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    // The path must leave one byte of sun_path for the terminating zero that the memset put there.
    // On Linux the field has 108 bytes, so 107 characters is the longest path that fits.
    if (path.size() >= sizeof(sa.sun_path)){
      lastErr = "Socket path too long (" + std::to_string(path.size()) + " bytes, at most " +
                std::to_string(sizeof(sa.sun_path) - 1) + ")";
      FAIL_MSG("Could not connect to %s! Error: %s", path.c_str(), lastErr.c_str());
      close();
      return;
    }
    sSend = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sSend < 0){
      lastErr = strerror(errno);
      FAIL_MSG("Could not create socket! Error: %s", lastErr.c_str());
      sSend = -1;
      return;
    }
    memcpy(sa.sun_path, path.data(), path.size());
    // The connect runs while the socket is still blocking, so its result is final when it returns.
    // Non-blocking mode is switched on after that, if asked for.
    if (::connect(sSend, (sockaddr *)&sa, sizeof(sa)) == 0){
      if (nonBlocking){setNonBlockFlag(sSend, true);}
      blocking = !nonBlocking;
      return;
    }
    lastErr = strerror(errno);
    FAIL_MSG("Could not connect to %s! Error: %s", path.c_str(), lastErr.c_str());
    close();
  }

  void Connection::open(std::string host, int port, bool nonBlocking, bool useTls, const std::string &serverName){
    drop();
    clear();
    (void)serverName;
    if (useTls){
      // TLS sessions are set up by the TLS layer; without it, refuse.
      lastErr = "SSL socket init failed";
      FAIL_MSG("SSL socket init failed");
      return;
    }
    if (!connectTcp(host, port, nonBlocking)){return;}
    int on = 1;
    if (setsockopt(sSend, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on))){
      WARN_MSG("Could not set keep-alive on socket %d: %s", sSend, strerror(errno));
    }
    setBoundAddr();
  }

  // Tries the resolved addresses in order until one accepts, with up to five waits of one second
  // each. Error texts of failed tries are collected in lastErr. On success the socket has the mode
  // the caller asked for and remoteAddr holds the address that answered.
  bool Connection::connectTcp(const std::string &host, int port, bool nonBlocking){
    isTrueSocket = true;
    std::string service = std::to_string(port);
    addrinfo hints, *res = 0;
    memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int s = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (s){
      lastErr = (s == EAI_SYSTEM) ? strerror(errno) : gai_strerror(s);
      FAIL_MSG("Could not connect to %s:%i! Error: %s", host.c_str(), port, lastErr.c_str());
      close();
      return false;
    }
    lastErr.clear();
    for (addrinfo *p = res; p; p = p->ai_next){
      sSend = socket(p->ai_family, SOCK_STREAM, p->ai_protocol);
      if (sSend < 0){
        sSend = -1;
        continue;
      }
      // The connect is started without blocking so that the wait can be limited by poll. A
      // blocking connect could hang for as long as the system's own timeout.
      setNonBlockFlag(sSend, true);
      blocking = false;
      int err = 0;
      while ((err = ::connect(sSend, p->ai_addr, p->ai_addrlen)) == -1 && errno == EINTR){}
      if (err){err = errno;}
      int waits = 0;
      while (err == EINPROGRESS && waits < 5){
        pollfd pfd = {sSend, POLLOUT, 0};
        int r = poll(&pfd, 1, 1000);
        if (r < 0 && errno != EINTR){
          err = errno;
          break;
        }
        if (r > 0){
          socklen_t len = sizeof(err);
          // Writability just says that the attempt has ended, not how. SO_ERROR gives the outcome:
          // 0 for a connection, otherwise the error number, which the code below handles like a
          // direct connect failure.
          if (getsockopt(sSend, SOL_SOCKET, SO_ERROR, &err, &len)){err = errno;}
          break;
        }
        ++waits;
      }
      if (!err){
        HIGH_MSG("Connect success!");
        remoteAddr.assign(p->ai_addr, p->ai_addrlen);
        setBlocking(!nonBlocking);
        break;
      }
      if (err == EINPROGRESS && waits >= 5){
        HIGH_MSG("Connect timeout!");
        lastErr += "connect timeout";
      }else{
        HIGH_MSG("Connect error: %s", strerror(err));
        lastErr += strerror(err);
      }
      // The failed socket is closed before the next address is tried, and sSend goes back to -1,
      // which is how the code after the loop recognises that no address worked.
      closeRetry(sSend);
      sSend = -1;
    }
    freeaddrinfo(res);
    if (sSend == -1){
      FAIL_MSG("Could not connect to %s! Error: %s", host.c_str(), lastErr.c_str());
      close();
      return false;
    }
    return true;
  }

  // Ends the connection for everyone: shutdown acts on the socket itself, so duplicates in other
  // objects or processes see it too. Use drop() to give up this object's descriptors and leave the
  // connection open for the others.
  void Connection::close(){
    if (sSend != -1 && shutdownOnClose && isTrueSocket){shutdown(sSend, SHUT_RDWR);}
    drop();
  }

  // Discards queued output even when nothing is open, so old bytes cannot reach a socket that is
  // opened later. Received data stays readable in downbuffer.
  void Connection::drop(){
    upbuffer.clear();
    if (!connected()){return;}
    closeDescriptors();
  }

  void Connection::closeDescriptors(){
    if (sSend != -1){
      HIGH_MSG("Socket %d closed", sSend);
      int fd = sSend;
      closeRetry(fd);
      if (sRecv == fd){sRecv = -1;}
      // The member is reset before the callbacks run, so a callback that looks at this connection
      // no longer finds the closed descriptor in it. Callbacks get the old number, and they run
      // once for each descriptor that was open.
      sSend = -1;
      for (auto &cb : closeCallbacks){cb(fd);}
    }
    if (sRecv != -1){
      int fd = sRecv;
      closeRetry(fd);
      sRecv = -1;
      for (auto &cb : closeCallbacks){cb(fd);}
    }
    // The callbacks serve one connection. After a later open() they have to be registered again.
    closeCallbacks.clear();
  }

  void Connection::setBlocking(bool b){
    blocking = b;
    if (sSend >= 0){setNonBlockFlag(sSend, !b);}
    if (sRecv >= 0 && sRecv != sSend){setNonBlockFlag(sRecv, !b);}
  }

  bool Connection::isBlocking() const{return blocking;}

  // Takes an exclusive flock without waiting; false means that another holder has it or the call
  // failed. Calling it again while locked succeeds without a second lock, so a single unlock()
  // releases it.
  bool Connection::lock(){
    if (isLocked){return true;}
    isLocked = (flock(getSocket(), LOCK_EX | LOCK_NB) == 0);
    return isLocked;
  }

  void Connection::unlock(){
    if (!isLocked){return;}
    flock(getSocket(), LOCK_UN | LOCK_NB);
    isLocked = false;
  }

  int Connection::getSocket() const{return sSend != -1 ? sSend : sRecv;}
  int Connection::getReadSocket() const{return sRecv != -1 ? sRecv : sSend;}
  int Connection::getPureSocket() const{return isTrueSocket ? sSend : -1;}
  bool Connection::connected() const{return sslConnected || sSend >= 0 || sRecv >= 0;}
  Connection::operator bool() const{return connected();}

  // Writes queued parts, oldest first, until the queue is empty or the descriptor takes no more. A
  // fully written part is cleared, and the next size() call removes it from the queue.
  void Connection::flushOutgoing(){
    while (upbuffer.size() && connected()){
      std::string &part = upbuffer.get();
      int r = iwrite(part.data(), (int)part.size());
      // A failed write closes the connection, and that empties upbuffer, so the reference to the
      // part is no longer valid. Returning here keeps the code below from using it.
      if (r <= 0){return;}
      if ((size_t)r < part.size()){
        // A short write means that the descriptor is full. Just the written bytes are removed, so
        // the next flush continues at the right byte.
        part.erase(0, r);
        return;
      }
      part.clear();
    }
  }

  void Connection::queueOutgoing(const char *data, size_t len){
    // Queued output is cut by size only; one append takes a 32-bit length.
    upbuffer.splitter.clear();
    for (size_t p = 0; p < len; p += 0x40000000){upbuffer.append(data + p, (uint32_t)std::min<size_t>(len - p, 0x40000000));}
  }

  void Connection::waitWritable(){
    if (sSend < 0){return;}
    pollfd pfd = {sSend, POLLOUT, 0};
    if (poll(&pfd, 1, 1000) < 0 && errno != EINTR){
      WARN_MSG("Waiting for socket %d to become writable failed: %s", sSend, strerror(errno));
    }
  }

  // In blocking mode this returns once everything is written or the connection has closed. In
  // non-blocking mode it makes one write attempt and queues the rest. The return value is void, so
  // callers check connected() for failure and sendingBlocked() for the backlog.
  void Connection::send(const char *data, size_t len){
    if (!blocking){
      flushOutgoing();
      if (!connected() || !len){return;}
      // Older output is still waiting, so the new bytes must go behind it. Writing them directly
      // would put them on the wire before earlier data.
      if (upbuffer.size()){
        INFO_MSG("%zu bytes left in buffer, buffering %zu more", (size_t)upbuffer.bytes(), len);
        queueOutgoing(data, len);
        return;
      }
    }
    if (!len){return;}
    size_t done = 0;
    while (done < len && connected()){
      int piece = (int)std::min<size_t>(len - done, 51200);
      int r = iwrite(data + done, piece);
      done += r;
      // One piece is at most 51200 bytes. For 100000 bytes on a non-blocking connection, 51200 are
      // offered to the descriptor; if it takes them, the other 48800 go to the queue.
      if (!blocking){break;}
      // A descriptor shared with a non-blocking copy meets EAGAIN: wait
      // for room instead of spinning.
      if (!r && connected()){waitWritable();}
    }
    if (!blocking && done < len && connected()){
      INFO_MSG("Socket full - buffering %zu bytes", len - done);
      queueOutgoing(data + done, len - done);
    }
  }

  // In chunked mode each call becomes one HTTP chunk: the length in hex, the data, then a line
  // break. For 26 bytes the head is "1a". An empty call sends the final chunk and switches chunked
  // mode off, so an empty payload must not be sent in the middle of a body.
  void Connection::SendNow(const char *data, size_t len){
    if (!chunkedMode){
      send(data, len);
      return;
    }
    if (!len){
      send("0\r\n\r\n", 5);
      chunkedMode = false;
      return;
    }
    char head[32];
    int n = snprintf(head, sizeof(head), "%zx\r\n", len);
    send(head, n);
    send(data, len);
    send("\r\n", 2);
  }

  void Connection::SendNow(const char *data){SendNow(data, strlen(data));}
  void Connection::SendNow(const std::string &data){SendNow(data.data(), data.size());}

  // Returns the number of bytes accepted, with 0 for both "try again later" and "now closed";
  // connected() tells these apart. Skipped bytes count as accepted, so callers advance past them.
  int Connection::iwrite(const void *buffer, int len){
    if (!connected() || len <= 0){return 0;}
    if (skipCount){
      if (skipCount < (uint32_t)len){
        uint32_t skipped = skipCount;
        skipCount = 0;
        // With 10 bytes to skip and 25 given, the first 10 are dropped and the other 15 are
        // written. A full write returns 25, and if the descriptor is full the result is 10. The
        // counter is zeroed first, so the inner call goes straight to the write.
        return skipped + iwrite((const char *)buffer + skipped, len - skipped);
      }
      skipCount -= len;
      return len;
    }
    ssize_t r;
    if (isTrueSocket){
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error. Without it the process
      // would receive SIGPIPE, which ends it by default.
      r = ::send(sSend, buffer, len, MSG_NOSIGNAL);
    }else{
      r = ::write(sSend, buffer, len);
    }
    return ioResult(r, true);
  }

  bool Connection::iwrite(std::string &buffer){
    if (buffer.empty()){return false;}
    int r = iwrite(buffer.data(), (int)std::min<size_t>(buffer.size(), 0x7FFFFFFF));
    if (r <= 0){return false;}
    buffer.erase(0, r);
    return true;
  }

  int Connection::iread(void *buffer, int len, int flags){
    if (!connected() || len <= 0){return 0;}
    ssize_t r;
    // The flags apply to recv on a real socket. The other branch uses read, which takes no flags.
    if (sRecv == -1 && isTrueSocket){
      r = recv(sSend, buffer, len, flags);
    }else{
      r = ::read(sRecv, buffer, len);
    }
    return ioResult(r, false);
  }

  // Turns a system call result into the byte count that iread and iwrite return. Interrupted or
  // would-block calls give 0 and leave the connection open. Other errors are stored in lastErr,
  // set hadError and close it. A result of 0 also closes it: callers ask for at least one byte, so
  // on a read it means end of stream.
  int Connection::ioResult(ssize_t r, bool isWrite){
    if (r < 0){
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK){return 0;}
      hadError = true;
      lastErr = strerror(errno);
      if (isWrite){
        INSANE_MSG("Could not iwrite data! Error: %s", lastErr.c_str());
      }else{
        INSANE_MSG("Could not iread data! Error: %s", lastErr.c_str());
      }
      close();
      return 0;
    }
    if (!r){
      DONTEVEN_MSG("Socket closed by remote");
      close();
      return 0;
    }
    (isWrite ? up : down) += r;
    return (int)r;
  }

  bool Connection::iread(Buffer &buffer, int flags){
    char cbuffer[4096];
    int r = iread(cbuffer, sizeof(cbuffer), flags);
    if (r <= 0){return false;}
    buffer.append(cbuffer, r);
    return true;
  }

  // Reads at most 4096 bytes into downbuffer per call. Above 5000 parts it compacts the buffer
  // instead of reading and returns true, so true does not promise new bytes. If compacting fails,
  // the connection is closed. With force set, the part limit is ignored.
  bool Connection::spool(bool force){
    if (force || downbuffer.size() <= 5000){return iread(downbuffer);}
    if (downbuffer.compact()){return true;}
    close();
    return false;
  }

  // The buffer is emptied first because the same bytes come back on the next peek or read, and
  // would otherwise be stored twice. Anything received earlier and not yet taken is discarded with
  // it.
  bool Connection::peek(){
    downbuffer.clear();
    return iread(downbuffer, MSG_PEEK);
  }

  Buffer &Connection::Received(){return downbuffer;}
  const Buffer &Connection::Received() const{return downbuffer;}

  // Returns how many bytes wait in the output queue, counted up to limit. Passing a small limit is
  // a cheap way to ask whether the backlog has reached that size.
  uint64_t Connection::sendingBlocked(uint64_t limit){
    if (!upbuffer.size()){return 0;}
    return upbuffer.bytes((uint32_t)std::min<uint64_t>(limit, 0xFFFFFFFFu));
  }

  void Connection::skipBytes(uint32_t byteCount){
    INFO_MSG("Skipping first %u bytes going to socket", byteCount);
    skipCount = byteCount;
  }

  void Connection::setChunkedMode(bool mode){chunkedMode = mode;}
  bool Connection::isChunkedMode() const{return chunkedMode;}
  void Connection::onClose(std::function<void(int)> cb){closeCallbacks.push_back(cb);}
  uint64_t Connection::dataUp() const{return up;}
  uint64_t Connection::dataDown() const{return down;}
  int64_t Connection::connTime() const{return conntime;}
  void Connection::addUp(uint32_t i){up += i;}
  void Connection::addDown(uint32_t i){down += i;}
  void Connection::resetCounter(){up = down = 0;}
  std::string Connection::getError() const{return lastErr;}
  std::string Connection::getHost() const{return remoteAddr.host();}
  std::string Connection::getBoundAddress() const{return boundAddr.host();}
  std::string Connection::getBinHost() const{return connected() ? remoteAddr.binForm() : "";}

  // Replaces the peer address by the first lookup result, which does not affect where data is
  // sent. "PIPE" and names that do not resolve leave it unset, and getHost() then gives an empty
  // string.
  void Connection::setHost(std::string host){
    if (host == "PIPE"){
      remoteAddr.clear();
      return;
    }
    std::deque<Address> addrs = getAddrs(host, 0, 0, true);
    if (addrs.size()){
      remoteAddr = addrs.front();
    }else{
      remoteAddr.clear();
    }
  }

  bool Connection::isAddress(const std::string &host) const{return isBinAddress(remoteAddr.binForm(), host);}
  bool Connection::isLocal() const{return Socket::isLocal(remoteAddr.host());}
  // Compares descriptor numbers, not peers: a duplicate of a connection is different from its
  // source, and two closed connections are equal.
  bool Connection::operator==(const Connection &o) const{return sSend == o.sSend && sRecv == o.sRecv;}
  bool Connection::operator!=(const Connection &o) const{return !(*this == o);}

  // ----------------------------------------------------------- UDPConnection

  UDPConnection::UDPConnection(bool nonblock){
    // init() does not set followSender, so the constructors do. While it is true, Receive()
    // redirects the destination to the latest sender.
    followSender = true;
    init(nonblock, AF_INET6);
  }

  UDPConnection::UDPConnection(const void *destination, size_t destLen, const void *local, size_t localLen){
    followSender = true;
    int fam = AF_INET6;
    if (destination){fam = ((const sockaddr *)destination)->sa_family;}
    // The local address decides the socket's family when both are given, because it is the one the
    // socket would be bound to. Without either address IPv6 is used.
    if (local){fam = ((const sockaddr *)local)->sa_family;}
    init(false, fam);
    allocateDestination(false);
    if (destination){remoteAddr.assign(destination, destLen);}
    if (local){localAddr.assign(local, localLen);}
  }

  UDPConnection::UDPConnection(const Address &destination, const Address &local){
    followSender = true;
    int fam = AF_INET6;
    if (destination){fam = destination.family();}
    if (local){fam = local.family();}
    init(false, fam);
    allocateDestination(false);
    remoteAddr = destination;
    localAddr = local;
  }

  // The copy gets a new socket of the same family and not a duplicate, so it is not bound to the
  // source's port. Data already received is copied and marked as pending, so the first Receive()
  // on the copy delivers it.
  UDPConnection::UDPConnection(const UDPConnection &o){
    init(!o.isBlocking, o.family);
    INFO_MSG("Copied socket of type %s", familyName(o.family));
    if (o.remoteAddr){remoteAddr = o.remoteAddr;}
    if (o.localAddr){localAddr = o.localAddr;}
    followSender = o.followSender;
    hasPacketInfo = o.hasPacketInfo;
    if (o.data.size()){
      data.assign((const char *)o.data, o.data.size());
      pendingData = true;
    }
  }

  UDPConnection::~UDPConnection(){
    close();
    deinitDTLS();
  }

  void UDPConnection::init(bool nonblock, int fam){
    lastPace = 0;
    family = fam;
    hasDTLS = false;
    isConnected = false;
    wasEncrypted = false;
    pendingData = false;
    ignoreSendErrors = false;
    dtlsIntermediateDeadline = 0;
    dtlsFinalDeadline = 0;
    interfaceIndex = 0;
    sock = socket(family, SOCK_DGRAM, 0);
    // A system without IPv6 refuses the first socket, so IPv4 is tried. The family member follows,
    // because later address lookups and packet info handling depend on it.
    if (sock == -1 && family == AF_INET6){
      sock = socket(AF_INET, SOCK_DGRAM, 0);
      family = AF_INET;
    }
    if (sock != -1){
      isBlocking = !nonblock;
      if (nonblock){setBlocking(false);}
      checkRecvBuf();
    }else{
      isBlocking = !nonblock;
      FAIL_MSG("Could not create UDP socket: %s", strerror(errno));
    }
    // No SO_REUSEADDR here: a unicast port must not be shared, or a second
    // socket would silently take its datagrams.
    up = 0;
    down = 0;
    hasPacketInfo = false;
    data.allocate(2048);
  }

  // Makes both addresses test as true before any real address is known, which lets Receive() store
  // the sender and the local address. With packetInfo set, the kernel is also asked to report the
  // local address each datagram was sent to.
  void UDPConnection::allocateDestination(bool packetInfo){
    remoteAddr.reserve();
    localAddr.reserve();
    if (!packetInfo){return;}
    int on = 1;
    // An IPv6 socket may refuse the IPv4 option, and that is ignored. It is still tried there
    // because a dual-stack socket can receive IPv4 datagrams as well.
    if (setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) && family != AF_INET6){
      WARN_MSG("Could not set IPv4 packet info receiving enabled!");
    }
    if (family == AF_INET6 && setsockopt(sock, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on))){
      WARN_MSG("Could not set IPv6 packet info receiving enabled!");
    }
  }

  void UDPConnection::setBlocking(bool blocking){
    if (sock < 0){return;}
    if (setNonBlockFlag(sock, !blocking)){isBlocking = blocking;}
  }

  // Raises the kernel's receive buffer so that bursts are not lost between reads. At 1 MiB or more
  // it is left alone. Otherwise 1 MiB is requested and the result read back, since the kernel may
  // grant less without an error. Below 200 KiB that size is requested too, and a warning follows
  // if even this fails.
  void UDPConnection::checkRecvBuf(){
    if (sock == -1){return;}
    int recvbuf = 0, origbuf = 0;
    socklen_t slen = sizeof(recvbuf);
    getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &origbuf, &slen);
    if (origbuf >= 1024 * 1024){return;}
    recvbuf = 1024 * 1024;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &recvbuf, sizeof(recvbuf));
    slen = sizeof(recvbuf);
    getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &recvbuf, &slen);
    if (recvbuf < 200 * 1024){
      recvbuf = 200 * 1024;
      setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &recvbuf, sizeof(recvbuf));
      slen = sizeof(recvbuf);
      getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &recvbuf, &slen);
      if (recvbuf < 200 * 1024){
        WARN_MSG("Your UDP receive buffer is set < 200 kbyte (%db) and the kernel denied our request for an increase. "
                 "It's recommended to set your net.core.rmem_max setting to at least 200 kbyte for best results.",
                 origbuf);
      }
    }
  }

  // Closes the current socket and takes ownership of the given one, whose bound address is read
  // back from the kernel. The destination is left as it was.
  void UDPConnection::assimilate(int newSock){
    close();
    sock = newSock;
    boundAddr.reserve();
    boundAddr = getSocketName(sock);
  }

  void UDPConnection::close(){
    if (sock == -1){return;}
    closeRetry(sock);
    sock = -1;
  }

  // Forgets the descriptor without closing it, for when something else now owns the number.
  // Calling close() instead would take the socket away from that owner.
  void UDPConnection::drop(){sock = -1;}
  UDPConnection::operator bool() const{return sock != -1;}

  namespace{
    /// Equal sizes and equal bytes; two empty addresses count as equal.
    bool sameBytes(const Address &a, const Address &b){
      if (a.size() != b.size()){return false;}
      return !a.size() || !memcmp((const sockaddr *)a, (const sockaddr *)b, a.size());
    }
  }// namespace

  // The same descriptor number means the same connection, and that includes two closed ones.
  // Different open sockets are equal when both their local and remote addresses match byte for
  // byte.
  bool UDPConnection::operator==(const UDPConnection &o) const{
    if (sock == o.sock){return true;}
    if (sock == -1 || o.sock == -1){return false;}
    return sameBytes(localAddr, o.localAddr) && sameBytes(remoteAddr, o.remoteAddr);
  }

  bool UDPConnection::equals(const Address &remote, const Address &local) const{
    return localAddr == local && remoteAddr == remote;
  }

  void UDPConnection::setSocketFamily(int fam){
    INFO_MSG("Switching UDP socket from %s to %s", familyName(family), familyName(fam));
    family = fam;
  }

  // Sets both ends and finds the interface that owns the local address, which sendWithPacketInfo
  // passes to the kernel. For loopback peers, or when both hosts are the same, the index becomes 0
  // and the kernel's routing decides.
  void UDPConnection::setAddresses(const void *destination, size_t destLen, const void *local, size_t localLen){
    allocateDestination(false);
    if (destination){remoteAddr.assign(destination, destLen);}
    if (!local){return;}
    localAddr.assign(local, localLen);
    if (remoteAddr.isLoopback() || remoteAddr.host() == localAddr.host()){
      interfaceIndex = 0;
      return;
    }
    ifaddrs *list = 0;
    if (getifaddrs(&list)){return;}
    std::string localBin = localAddr.binForm();
    uint32_t found = 0;
    for (ifaddrs *p = list; p && !found; p = p->ifa_next){
      if (!p->ifa_addr){continue;}
      int fam = p->ifa_addr->sa_family;
      if ((fam == AF_INET || fam == AF_INET6) && Address(p->ifa_addr, 0).binForm() == localBin){
        found = if_nametoindex(p->ifa_name);
      }
    }
    for (ifaddrs *p = list; p && !found; p = p->ifa_next){
      if (!p->ifa_addr || !p->ifa_netmask || p->ifa_addr->sa_family != p->ifa_netmask->sa_family){continue;}
      int fam = p->ifa_addr->sa_family;
      if (fam != AF_INET && fam != AF_INET6){continue;}
      Address mask(p->ifa_netmask, 0);
      const uint8_t *m = (const uint8_t *)mask.ipPtr();
      size_t mlen = (fam == AF_INET) ? 4 : 16;
      uint8_t prefix = (fam == AF_INET) ? 96 : 0;
      for (size_t i = 0; m && i < mlen; ++i){prefix += (uint8_t)__builtin_popcount(m[i]);}
      if (matchIPv6Addr(Address(p->ifa_addr, 0).binForm(), localBin, prefix)){found = if_nametoindex(p->ifa_name);}
    }
    freeifaddrs(list);
    interfaceIndex = found;
  }

  void UDPConnection::SetDestination(std::string host, uint32_t port){
    DONTEVEN_MSG("Setting destination to %s:%u", host.c_str(), port);
    // The lookup uses the socket's own family with mapping enabled, so an IPv6 socket gets an IPv4
    // host as a mapped address and does not have to be replaced.
    std::deque<Address> addrs = getAddrs(host, (uint16_t)port, family, true);
    for (const Address &a : addrs){
      if (setDestination(a)){return;}
    }
    remoteAddr.clear();
    allocateDestination(true);
    FAIL_MSG("Could not set destination for UDP socket: %s:%d", host.c_str(), (int)port);
  }

  bool UDPConnection::setDestination(const sockaddr *addr, size_t len){return setDestination(Address(addr, len));}

  int UDPConnection::makeSocket(int fam){
    int s = socket(fam, SOCK_DGRAM, 0);
    if (s == -1){return -1;}
    if (fam == AF_INET6){
      int off = 0;
      // Switching off IPV6_V6ONLY lets one IPv6 socket also exchange IPv4 datagrams through mapped
      // addresses. It is done before any bind, because Linux refuses the change on a bound socket.
      if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off))){
        WARN_MSG("Could not set IPv6 UDP socket to be dual-stack! %s", strerror(errno));
      }
    }
    // checkRecvBuf() works on the sock member, so the new descriptor is put there for the call and
    // the old one restored. The caller decides whether to store the result.
    int old = sock;
    sock = s;
    checkRecvBuf();
    sock = old;
    return s;
  }

  bool UDPConnection::setDestination(const Address &addr){
    if (!addr){return false;}
    if (addr.family() != family){
      // With send errors ignored, the socket is not replaced for another family: the call fails
      // and the current destination stays.
      if (ignoreSendErrors){return false;}
      WARN_MSG("Switching UDP socket from %s to %s", familyName(family), familyName(addr.family()));
      close();
      family = addr.family();
      sock = makeSocket(family);
      if (sock == -1){FAIL_MSG("Could not create UDP socket: %s", strerror(errno));}
      if (boundAddr){
        INFO_MSG("Rebinding to %s %s", boundAddr.toString().c_str(), multicastInterfaces.c_str());
        bind(boundAddr.port(), multicastInterfaces, "");
      }
    }
    hasPacketInfo = false;
    remoteAddr = addr;
    HIGH_MSG("Set UDP destination to %s", remoteAddr.toString().c_str());
    return true;
  }

  namespace{
    bool isMulticast(const Address &a, bool &mappedMulticast){
      mappedMulticast = false;
      const uint8_t *ip = (const uint8_t *)a.ipPtr();
      if (!ip){return false;}
      if (a.family() == AF_INET){return ip[0] >= 224 && ip[0] <= 239;}
      if (isMapped((const char *)ip)){
        mappedMulticast = ip[12] >= 224 && ip[12] <= 239;
        return mappedMulticast;
      }
      return ip[0] == 0xFF;
    }
  }// namespace

  uint16_t UDPConnection::bind(int port, std::string iface, const std::string &multicastIfaces){
    close();
    int destFam = remoteAddr.family();
    // Without an IP destination either family will do, so IPv6 is tried first and IPv4 after it
    // fails. With a destination its family is binding, because a socket of the other one could not
    // serve it.
    bool fallback = (destFam != AF_INET && destFam != AF_INET6);
    int fam = fallback ? AF_INET6 : destFam;
    std::string service = std::to_string(port);
    const char *host = (iface.empty() || iface == "0.0.0.0") ? 0 : iface.c_str();
    bool multicast = false;
    while (true){
      addrinfo hints, *res = 0;
      memset(&hints, 0, sizeof(hints));
      hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | AI_V4MAPPED;
      hints.ai_socktype = SOCK_DGRAM;
      hints.ai_protocol = IPPROTO_UDP;
      hints.ai_family = fam;
      int r = getaddrinfo(host, service.c_str(), &hints, &res);
      if (r){
        FAIL_MSG("Could not resolve %s for UDP: %s", iface.c_str(), gai_strerror(r));
        if (fallback && fam != AF_INET){
          fam = AF_INET;
          continue;
        }
        return 0;
      }
      std::string errors;
      for (addrinfo *p = res; p; p = p->ai_next){
        sock = makeSocket(p->ai_family);
        if (sock == -1){continue;}
        Address a(p->ai_addr, p->ai_addrlen);
        MEDIUM_MSG("Attempting bind to %s", a.toString().c_str());
        family = p->ai_family;
        bool mappedMc = false;
        multicast = isMulticast(a, mappedMc);
        if (mappedMc){
          close();
          continue;
        }
        int on = 1;
        // Port sharing is only wanted for multicast groups, where several
        // receivers may listen to one group and port.
        if (multicast && setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on))){
          WARN_MSG("Could not set multicast UDP socket re-use! %s", strerror(errno));
        }
        if (::bind(sock, p->ai_addr, p->ai_addrlen) != 0){
          if (errors.size()){errors += ", ";}
          errors += a.toString() + ": " + strerror(errno);
          close();
          continue;
        }
        // The address is read back from the kernel because the requested one may contain port 0.
        // setDestination() also uses it when it has to bind again.
        boundAddr = getSocketName(sock);
        if (!boundAddr){WARN_MSG("Could not read bind address: %s", strerror(errno));}
        multicastInterfaces = multicastIfaces;
        INFO_MSG("UDP bind success %d on %s", sock, boundAddr.toString().c_str());
        break;
      }
      freeaddrinfo(res);
      if (sock != -1){break;}
      if (fallback && fam != AF_INET){
        fam = AF_INET;
        continue;
      }
      FAIL_MSG("Could not open %s for %s UDP: %s", iface.c_str(), familyName(fam), errors.c_str());
      return 0;
    }
    if (multicast && !joinMulticast(iface, multicastIfaces)){
      close();
      return 0;
    }
    return boundAddr.port();
  }

  // Joins the group on the interfaces in a comma-separated list of addresses, or on the system's
  // default choice when the list is empty. The socket must exist and have the group's family. With
  // a list, one successful join is enough for true.
  bool UDPConnection::joinMulticast(const std::string &group, const std::string &ifaces){
    addrinfo hints, *res = 0;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    int r = getaddrinfo(group.c_str(), 0, &hints, &res);
    if (r){
      WARN_MSG("Unable to parse multicast address: %s", gai_strerror(r));
      return false;
    }
    Address groupAddr(res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    const bool v6 = (family == AF_INET6);
    if (ifaces.empty()){
      if (v6){
        ipv6_mreq m;
        memcpy(&m.ipv6mr_multiaddr, groupAddr.ipPtr(), 16);
        m.ipv6mr_interface = 0;
        if (setsockopt(sock, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof(m))){
          FAIL_MSG("Unable to register for IPv6 multicast on all interfaces: %s", strerror(errno));
          return false;
        }
      }else{
        ip_mreq m;
        memcpy(&m.imr_multiaddr, groupAddr.ipPtr(), 4);
        m.imr_interface.s_addr = INADDR_ANY;
        if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m))){
          FAIL_MSG("Unable to register for IPv4 multicast on all interfaces: %s", strerror(errno));
          return false;
        }
      }
      return true;
    }
    // Every listed interface is tried; the socket is only given up when no
    // join succeeded at all.
    bool joined = false;
    size_t start = 0;
    while (start <= ifaces.size()){
      size_t comma = ifaces.find(',', start);
      std::string entry = ifaces.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      // Moving the start past the end of the list ends the loop after the last entry. It is done
      // before the entry is handled, so the continue after a failed lookup still makes progress.
      start = (comma == std::string::npos) ? ifaces.size() + 1 : comma + 1;
      if (entry.size() && entry[0] == '['){
        entry.erase(0, 1);
        if (entry.size() && entry.back() == ']'){entry.pop_back();}
      }
      INFO_MSG("Registering for %s multicast on interface %s", v6 ? "IPv6" : "IPv4", entry.c_str());
      memset(&hints, 0, sizeof(hints));
      hints.ai_family = family;
      hints.ai_socktype = SOCK_DGRAM;
      r = getaddrinfo(entry.c_str(), 0, &hints, &res);
      if (r){
        WARN_MSG("Unable to resolve %s interface address %s: %s", v6 ? "IPv6" : "IPv4", entry.c_str(), gai_strerror(r));
        continue;
      }
      if (v6){
        ipv6_mreq m;
        memcpy(&m.ipv6mr_multiaddr, groupAddr.ipPtr(), 16);
        // IPv6 joins take an interface index, not an address. It comes from the scope of the
        // entry, such as the part after % in fe80::1%eth0. Without a scope it is 0, and the kernel
        // picks the interface.
        m.ipv6mr_interface = ((sockaddr_in6 *)res->ai_addr)->sin6_scope_id;
        if (setsockopt(sock, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof(m))){
          FAIL_MSG("Unable to register for IPv6 multicast on interface %s (%u): %s", entry.c_str(),
                   m.ipv6mr_interface, strerror(errno));
        }else{
          joined = true;
        }
      }else{
        ip_mreq m;
        memcpy(&m.imr_multiaddr, groupAddr.ipPtr(), 4);
        m.imr_interface = ((sockaddr_in *)res->ai_addr)->sin_addr;
        if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m))){
          FAIL_MSG("Unable to register for IPv4 multicast on interface %s: %s", entry.c_str(), strerror(errno));
        }else{
          joined = true;
        }
      }
      freeaddrinfo(res);
    }
    return joined;
  }

  Address &UDPConnection::getRemoteAddr(){return remoteAddr;}
  Address &UDPConnection::getLocalAddr(){return localAddr;}
  Address &UDPConnection::getBoundAddr(){return boundAddr;}
  int UDPConnection::getSock() const{return sock;}
  void UDPConnection::setIgnoreSendErrors(bool ign){ignoreSendErrors = ign;}

  void UDPConnection::setMulticastTTL(size_t ttl){
    int t = (int)ttl;
    if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof(t))){
      WARN_MSG("Could not set multicast TTL: %s", strerror(errno));
    }
    // A TTL of 0 or 1 keeps datagrams within this host or the local network, so loopback is
    // enabled to let receivers on the same machine get them too.
    if (ttl <= 1){
      unsigned char loop = 1;
      if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop))){
        WARN_MSG("Could not enable multicast loopback: %s", strerror(errno));
      }
    }
  }

  // Binds to localAddr and connects to remoteAddr, so both must be set first. From then on the
  // kernel passes on datagrams from that peer alone, SendNow() ignores its destination arguments,
  // and Receive() uses plain recv. isConnected is set after both steps succeed.
  bool UDPConnection::connect(){
    if (!localAddr || !remoteAddr){
      WARN_MSG("Attempting to connect a UDP socket without local and/or remote address!");
      return false;
    }
    if (family == AF_INET6){
      int off = 0;
      if (setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off))){
        WARN_MSG("Could not set IPv6 UDP socket to be dual-stack! %s", strerror(errno));
      }
    }
    if (::bind(sock, localAddr, localAddr.size())){
      FAIL_MSG("Failed to bind socket %d to %s: %s", sock, localAddr.toString().c_str(), strerror(errno));
      return false;
    }
    if (::connect(sock, remoteAddr, remoteAddr.size())){
      FAIL_MSG("Failed to connect socket %d to %s: %s", sock, remoteAddr.toString().c_str(), strerror(errno));
      return false;
    }
    INFO_MSG("Connected UDP socket %d: %s <-> %s", sock, localAddr.toString().c_str(), remoteAddr.toString().c_str());
    isConnected = true;
    return true;
  }

  void UDPConnection::SendNow(const std::string &d){SendNow(d.data(), d.size());}
  void UDPConnection::SendNow(const char *d){SendNow(d, strlen(d));}
  void UDPConnection::SendNow(const char *d, size_t len){SendNow(d, len, remoteAddr, remoteAddr.size());}

  // Adds sent bytes to the counter, or reports the failure. The error number comes in as an
  // argument because errno could change before it is printed. An unreachable network gives no log
  // line, since it may pass and would repeat for each datagram.
  bool UDPConnection::sendCounted(ssize_t r, int errnum, bool pktinfo){
    if (r > 0){
      up += (uint32_t)r;
      return true;
    }
    if (ignoreSendErrors || errnum == ENETUNREACH){return false;}
    if (pktinfo){
      FAIL_MSG("Could not send UDP data through %d: %s (%d)", sock, strerror(errnum), errnum);
    }else{
      FAIL_MSG("Could not send UDP data through %d: %s", sock, strerror(errnum));
    }
    return false;
  }

  // Sends one datagram with an explicit source address and interface, so a reply leaves from the
  // address the peer wrote to. On a host with several addresses the kernel might choose another
  // one, and the peer would not recognise the answer.
  void UDPConnection::sendWithPacketInfo(const char *d, size_t len, sockaddr *dest, size_t destLen){
    iovec iov = {(void *)d, len};
    msghdr mh;
    memset(&mh, 0, sizeof(mh));
    mh.msg_name = dest;
    mh.msg_namelen = (socklen_t)destLen;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    // The control block must be aligned for cmsghdr and large enough for the family used, with
    // padding included. CMSG_SPACE counts that padding, while CMSG_LEN, stored in the header, does
    // not.
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
    memset(ctl, 0, sizeof(ctl));
    mh.msg_control = ctl;
    cmsghdr *cm = (cmsghdr *)ctl;
    const char *ip = localAddr.ipPtr();
    if (family == AF_INET){
      in_pktinfo pi;
      memset(&pi, 0, sizeof(pi));
      pi.ipi_ifindex = (int)interfaceIndex;
      // An IPv4-mapped local address carries the IPv4 address in its last four bytes.
      if (ip){memcpy(&pi.ipi_spec_dst, localAddr.family() == AF_INET6 ? ip + 12 : ip, 4);}
      cm->cmsg_level = IPPROTO_IP;
      cm->cmsg_type = IP_PKTINFO;
      cm->cmsg_len = CMSG_LEN(sizeof(pi));
      memcpy(CMSG_DATA(cm), &pi, sizeof(pi));
      mh.msg_controllen = CMSG_SPACE(sizeof(pi));
    }else{
      in6_pktinfo pi;
      memset(&pi, 0, sizeof(pi));
      if (ip && localAddr.family() == AF_INET6){memcpy(&pi.ipi6_addr, ip, 16);}
      // On an IPv6 socket an IPv4 source has to be given in mapped form, so the 12 prefix bytes
      // are written in front of the four address bytes.
      if (ip && localAddr.family() == AF_INET){
        memcpy(&pi.ipi6_addr, mappedPrefix, 12);
        memcpy((char *)&pi.ipi6_addr + 12, ip, 4);
      }
      pi.ipi6_ifindex = interfaceIndex;
      cm->cmsg_level = IPPROTO_IPV6;
      cm->cmsg_type = IPV6_PKTINFO;
      cm->cmsg_len = CMSG_LEN(sizeof(pi));
      memcpy(CMSG_DATA(cm), &pi, sizeof(pi));
      mh.msg_controllen = CMSG_SPACE(sizeof(pi));
    }
    ssize_t r = sendmsg(sock, &mh, MSG_NOSIGNAL);
    sendCounted(r, errno, true);
  }

  // Sends in one of three ways: straight to the connected peer, with packet info once a received
  // datagram has supplied it, or with a plain sendto. Empty data and a closed socket are ignored.
  // Failures are logged and not returned.
  void UDPConnection::SendNow(const char *d, size_t len, sockaddr *dest, size_t destLen){
    if (!len || sock == -1){return;}
    if (isConnected){
      ssize_t r = ::send(sock, d, len, MSG_NOSIGNAL);
      if (r > 0){
        up += (uint32_t)r;
        return;
      }
      if (ignoreSendErrors){return;}
      if (errno == EDESTADDRREQ){
        close();
        return;
      }
      FAIL_MSG("Could not send UDP data through %d: %s", sock, strerror(errno));
      return;
    }
    if (hasPacketInfo && localAddr){
      sendWithPacketInfo(d, len, dest, destLen);
      return;
    }
    ssize_t r = sendto(sock, d, len, MSG_NOSIGNAL, dest, (socklen_t)destLen);
    sendCounted(r, errno, false);
  }

  // Sends at once when nothing is queued and the last paced packet is more than 10 ms old or there
  // was none. Otherwise the packet is copied to the queue, and the caller has to run the window
  // form of sendPaced() regularly to get it out.
  void UDPConnection::sendPaced(const char *d, size_t len, bool encrypt){
    if (hasDTLS && encrypt){
      // Application data over DTLS needs a completed handshake.
      if (!handshakeComplete()){
        WARN_MSG("Attempting to write encrypted data before handshake completed! Data was thrown away.");
        return;
      }
    }
    uint64_t now = Util::wallClockUs();
    if (pacedQueue.empty() && (!lastPace || now - lastPace > 10000)){
      SendNow(d, len);
      lastPace = now;
      return;
    }
    pacedQueue.emplace_back();
    pacedQueue.back().assign(d, len);
  }

  // Returns the microseconds until the next queued packet is due, or the largest value with an
  // empty queue. The queue is spread over 25 ms with at most 5 ms between packets: 10 packets give
  // 2500 us, while 3 would give 8333 and are held to 5000. An argument of 0 means the current
  // time.
  uint64_t UDPConnection::timeToNextPace(uint64_t uTime){
    if (pacedQueue.empty()){return UINT64_MAX;}
    uint64_t now = uTime ? uTime : Util::wallClockUs();
    uint64_t interval = std::min<uint64_t>(25000 / pacedQueue.size(), 5000);
    // The wall clock can be set back, so a last send time in the future counts as no time elapsed.
    // The unsigned subtraction would otherwise give a huge value.
    uint64_t elapsed = (now > lastPace) ? now - lastPace : 0;
    return elapsed < interval ? interval - elapsed : 0;
  }

  // Sends queued packets at their pace for about uSendWindow microseconds. It returns early when a
  // datagram arrives, so that the caller can read it. With an empty queue it simply waits for
  // input until the window ends.
  void UDPConnection::sendPaced(uint64_t uSendWindow){
    uint64_t start = Util::wallClockUs();
    uint64_t now = start;
    do{
      uint64_t remaining = uSendWindow - (now - start);
      remaining = std::min(remaining, timeToNextPace(now));
      if (!remaining){
        if (pacedQueue.empty()){return;}
        SendNow(pacedQueue.front(), pacedQueue.front().size());
        pacedQueue.pop_front();
        // The same time value serves as the last send time, so the next round finds no time
        // elapsed and waits one full interval, computed from the now shorter queue.
        lastPace = now;
      }else{
        // One descriptor: poll, not select (no FD_SETSIZE limit).
        pollfd pfd = {sock, POLLIN, 0};
        // ppoll takes nanoseconds, while poll would round to whole milliseconds, too coarse for
        // gaps such as 2500 us. That value becomes 0 seconds and 2500000 nanoseconds.
        timespec ts = {(time_t)(remaining / 1000000), (long)((remaining % 1000000) * 1000)};
        if (ppoll(&pfd, 1, &ts, 0) > 0 && (pfd.revents & POLLIN)){return;}
        now = Util::wallClockUs();
      }
    }while (now - start < uSendWindow);
  }

  // Reads the local address and interface a datagram arrived on from the control messages. Setting
  // hasPacketInfo makes SendNow() answer from that same address. Messages that are too short for
  // their structure are passed over.
  void UDPConnection::readPacketInfo(void *msghdrPtr){
    msghdr *mh = (msghdr *)msghdrPtr;
    for (cmsghdr *cm = CMSG_FIRSTHDR(mh); cm; cm = CMSG_NXTHDR(mh, cm)){
      if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO && cm->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))){
        in_pktinfo pi;
        memcpy(&pi, CMSG_DATA(cm), sizeof(pi));
        if (family == AF_INET6){
          char mapped[16];
          memcpy(mapped, mappedPrefix, 12);
          memcpy(mapped + 12, &pi.ipi_spec_dst, 4);
          // Packet info carries no port, so it is taken from the bound address. On an IPv6 socket
          // the IPv4 address is stored in mapped form, which keeps localAddr in the socket's
          // family.
          localAddr = makeIpAddress(AF_INET6, mapped, boundAddr.port());
        }else{
          localAddr = makeIpAddress(AF_INET, &pi.ipi_spec_dst, boundAddr.port());
        }
        interfaceIndex = (uint32_t)pi.ipi_ifindex;
        hasPacketInfo = true;
      }
      if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO &&
          cm->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))){
        in6_pktinfo pi;
        memcpy(&pi, CMSG_DATA(cm), sizeof(pi));
        localAddr = makeIpAddress(AF_INET6, &pi.ipi6_addr, boundAddr.port());
        interfaceIndex = pi.ipi6_ifindex;
        hasPacketInfo = true;
      }
    }
  }

  // Takes at most one datagram without waiting and leaves it in data. False means that nothing
  // usable came in, which covers an empty datagram and one too large for the buffer. Callers loop
  // until it returns false.
  bool UDPConnection::Receive(){
    if (pendingData){
      pendingData = false;
      return onData();
    }
    if (sock == -1){return false;}
    data.truncate(0);
    size_t cap = data.capacity();
    ssize_t r;
    if (isConnected){
      r = recv(sock, (char *)data, cap, MSG_DONTWAIT | MSG_TRUNC);
      if (r < 0){
        // A connected UDP socket reports ECONNREFUSED when the peer's host answers that the port
        // is closed. The socket is closed then, and the object tests as false.
        if (errno == ECONNREFUSED){
          close();
        }else if (errno != EAGAIN && errno != EWOULDBLOCK){
          INFO_MSG("UDP receive: %d (%s)", errno, strerror(errno));
        }
        return false;
      }
      if (!r){return false;}
    }else{
      sockaddr_storage sender;
      alignas(cmsghdr) char ctl[256];
      iovec iov = {(char *)data, cap};
      msghdr mh;
      memset(&mh, 0, sizeof(mh));
      mh.msg_name = &sender;
      mh.msg_namelen = sizeof(sender);
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = ctl;
      mh.msg_controllen = sizeof(ctl);
      // MSG_TRUNC makes the kernel return the datagram's full length even when it did not fit,
      // which is how the size check below notices a cut one.
      r = recvmsg(sock, &mh, MSG_DONTWAIT | MSG_TRUNC);
      if (r < 0){
        if (errno != EAGAIN && errno != EWOULDBLOCK){INFO_MSG("UDP receive: %d (%s)", errno, strerror(errno));}
        return false;
      }
      if (followSender && remoteAddr && mh.msg_namelen){remoteAddr.assign(&sender, mh.msg_namelen);}
      if (localAddr){readPacketInfo(&mh);}
    }
    down += (uint32_t)r;
    if ((size_t)r <= cap){
      // The kernel has already written the bytes into the buffer's memory, so this step just adds
      // them to its size. It comes after the length check, because r may exceed the capacity.
      data.append(0, r);
    }else{
      INFO_MSG("Doubling UDP socket buffer from %u to %u", (unsigned)cap, (unsigned)(cap * 2));
      // The cut datagram is not delivered: data stays empty, so onData() returns false. Later ones
      // have twice the room. From 2048 bytes, a sender of 9000-byte datagrams needs three
      // doublings, to 16384, before one fits.
      data.allocate((uint32_t)(cap * 2));
    }
    return onData();
  }

  bool UDPConnection::onData(){
    wasEncrypted = false;
    if (!data.size()){return false;}
    // DTLS records (first byte 20 to 63) belong to the DTLS layer when one
    // is set up; everything else goes to the caller.
    return true;
  }

  void UDPConnection::swapSocket(UDPConnection &other){
    if (sock < 0 || other.sock < 0){
      WARN_MSG("Refusing to swap UDP sockets %d and %d since at least one is invalid", sock, other.sock);
      return;
    }
    // The copy keeps this object's socket alive while dup2 overwrites its descriptor number. Both
    // objects keep their numbers and just the sockets behind them change places, so code that
    // polls those numbers need not be told.
    int copy = dup(sock);
    if (copy == -1){
      FAIL_MSG("Could not swap UDP sockets %d and %d: %s", sock, other.sock, strerror(errno));
      return;
    }
    if (dup2(other.sock, sock) == -1 || dup2(copy, other.sock) == -1){
      FAIL_MSG("Could not swap UDP sockets %d and %d: %s", sock, other.sock, strerror(errno));
    }
    closeRetry(copy);
    // The addresses and the family describe the socket, so they move along with it.
    localAddr.swap(other.localAddr);
    remoteAddr.swap(other.remoteAddr);
    std::swap(family, other.family);
  }

  void UDPConnection::handshake(){}
  // No handshake can finish here, so sendPaced() discards data that is to be encrypted whenever
  // hasDTLS is set.
  bool UDPConnection::handshakeComplete(){return false;}

  void UDPConnection::deinitDTLS(){
    if (!hasDTLS){return;}
    dtlsRecords.clear();
    hasDTLS = false;
  }

  uint64_t UDPConnection::getDTLSDeadline() const{return dtlsFinalDeadline;}

}// namespace Socket
