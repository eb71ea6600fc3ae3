/// \file socket_address.cpp
/// Socket addresses and name resolution.
#include "socket.h"
#include "socket_internal.h"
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

using namespace Socket::Internal;

namespace Socket{
  /// Raw address of family AF_INET (4 address bytes) or AF_INET6 (16 bytes).
  Address Internal::makeIpAddress(int fam, const void *ip, uint16_t port){
    // The port comes in host byte order and is swapped here, while ip must already be in network
    // order. Zeroing first also clears the padding, which matters because addresses are compared
    // byte for byte.
    if (fam == AF_INET){
      sockaddr_in sa;
      memset(&sa, 0, sizeof(sa));
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      memcpy(&sa.sin_addr, ip, 4);
      return Address(&sa, sizeof(sa));
    }
    // A family other than AF_INET lands here, so ip must then point to 16 readable bytes. Flow
    // info and scope id stay 0.
    sockaddr_in6 sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    memcpy(&sa.sin6_addr, ip, 16);
    return Address(&sa, sizeof(sa));
  }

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

  // On failure the address stays empty, so callers test it with operator bool. A lookup with
  // several results keeps the front one, which is an IPv6 result when there is one, as getAddrs
  // lists those first.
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

  void Address::assign(const void *raw, size_t len){
    // A zero length makes the family field decide, so raw must then point to a complete sockaddr
    // of that family and not just to its first bytes.
    if (raw && !len){len = familyLength(((const sockaddr *)raw)->sa_family);}
    if (!raw || !len){
      FAIL_MSG("Cannot assign address from size-less pointer: address family not recognized");
      // A failed assignment empties the address instead of keeping the previous one.
      addr.truncate(0);
      return;
    }
    if (!addr.assign(raw, len)){addr.truncate(0);}
  }

  // Passes length 0, so the size is derived from the family stored in the bytes.
  Address &Address::operator=(const void *raw){
    assign(raw, 0);
    return *this;
  }

  void Address::reserve(){
    if (!addr.allocate(128)){
      FAIL_MSG("Out of memory allocating space for socket address!");
      return;
    }
    // Commit the whole room so the address can be passed as receive space.
    addr.truncate(0);
    // Zeroed bytes make family() return 0 until a receive call has filled the address in.
    memset((char *)addr, 0, 128);
    addr.append(0, 128);
  }

  void Address::clear(){addr.truncate(0);}
  void Address::swap(Address &o){addr.swap(o.addr);}
  // Tests only for stored bytes, so an address prepared by reserve() counts as set before anything
  // was received into it.
  Address::operator bool() const{return addr.size();}
  size_t Address::size() const{return addr.size();}

  // Gives 0 (AF_UNSPEC) when too few bytes are stored to hold a family. The copy avoids reading
  // the field through a cast pointer.
  int Address::family() const{
    if (addr.size() < sizeof(sa_family_t)){return 0;}
    sa_family_t f;
    memcpy(&f, (const char *)addr, sizeof(f));
    return f;
  }

  // Points into the stored bytes, so writes through it change this address; do not keep the
  // pointer across an assignment.
  Address::operator sockaddr *(){return (sockaddr *)(char *)addr;}
  Address::operator const sockaddr *() const{return (const sockaddr *)(const char *)addr;}

  // The size checks keep a shortened address from being read past its end. A result of 0 can mean
  // port 0, a unix address or an empty one.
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

  // Takes host byte order. Unix, empty and shortened addresses are left unchanged without a
  // message.
  void Address::setPort(uint16_t p){
    int f = family();
    if (f == AF_INET && addr.size() >= sizeof(sockaddr_in)){
      ((sockaddr_in *)(char *)addr)->sin_port = htons(p);
    }
    if (f == AF_INET6 && addr.size() >= sizeof(sockaddr_in6)){
      ((sockaddr_in6 *)(char *)addr)->sin6_port = htons(p);
    }
  }

  // The result points into this object and is in network byte order. The null result is what the
  // methods below use to reject addresses that are not IP or are too short.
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

  // Formats by hand: dotted for IPv4, "::ffff:" plus dotted for mapped addresses, and otherwise
  // lower-case hexadecimal groups with one run of zeros shortened. 2001:db8:0:0:1:0:0:1 has two
  // zero runs of length 2, at groups 2 and 5; the first wins and gives "2001:db8::1:0:0:1".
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
    // Joins two network-order bytes into one group: 0x20 and 0x01 become 0x2001.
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
      // The strict comparison keeps the earlier of two equally long runs.
      if (j - i > bestLen){
        bestStart = i;
        bestLen = j - i;
      }
      i = j;
    }
    // A single zero group is written as "0" and not as "::".
    if (bestLen < 2){bestStart = -1;}
    std::string out;
    for (int i = 0; i < 8; ++i){
      if (i == bestStart){
        out += "::";
        // Skips the rest of the run; the loop's own increment takes the last step.
        i += bestLen - 1;
        continue;
      }
      // After "::" no further colon is added, so ::1 does not become ":::1".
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

  // IPv4 addresses get the 12-byte mapped prefix in front, so both families can be compared over
  // 128 bits. The port is not part of this form.
  std::string Address::binForm() const{
    const char *ip = ipPtr();
    if (!ip){return "";}
    if (family() == AF_INET6){return std::string(ip, 16);}
    return std::string(mappedPrefix, 12) + std::string(ip, 4);
  }

  // Two empty addresses are unequal, and so are an IPv4 address and its mapped IPv6 form. Port
  // differences count too; compare binForm() results to match on the IP alone.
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

  std::deque<Address> getAddrs(std::string host, uint16_t port, int family, bool mapped){
    std::deque<Address> out;
    if (host.compare(0, 7, "::ffff:") == 0){host.erase(0, 7);}
    std::string service = std::to_string(port);
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // AI_PASSIVE matters only when the host is null: the result is then the wildcard address, fit
    // for binding.
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG;
    if (mapped){hints.ai_flags |= AI_V4MAPPED | AI_ALL;}
    // Naming one socket type stops getaddrinfo from repeating each address per type. Only address
    // and port are kept, so the results are not tied to UDP.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_family = family ? family : AF_INET6;
    const char *h = host.empty() ? 0 : host.c_str();
    int r = resolveInto(out, h, service.c_str(), hints);
    // The IPv4 lookup runs after the IPv6 one for family 0, and also as a fallback when the lookup
    // for a requested family failed. Its own error is ignored, which leaves the earlier results or
    // an empty list.
    if (r || !family){
      hints.ai_family = AF_INET;
      resolveInto(out, h, service.c_str(), hints);
    }
    return out;
  }

  namespace{
    typedef int (*nameQuery)(int, sockaddr *, socklen_t *);
    Address queryName(int fd, nameQuery q){
      sockaddr_storage st;
      socklen_t len = sizeof(st);
      if (q(fd, (sockaddr *)&st, &len) != 0 || !len){return Address();}
      // The kernel reports the full address length even when it had to cut the address, so the
      // length is capped at the buffer size.
      return Address(&st, std::min((size_t)len, sizeof(st)));
    }
  }// namespace

  Address getSocketName(int fd){return queryName(fd, getsockname);}
  Address getPeerName(int fd){return queryName(fd, getpeername);}

  // A closed or invalid descriptor makes fstat fail and gives false, as files and pipes do.
  bool checkTrueSocket(int fd){
    if (fd == -1){return false;}
    struct stat st;
    if (fstat(fd, &st)){return false;}
    return S_ISSOCK(st.st_mode);
  }

  std::string getBinForms(std::string host){
    // An empty host gives one entry of 17 zero bytes, without a lookup.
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
      out += (char)((a.family() == AF_INET && prefix <= 32) ? prefix + 96 : prefix);
    }
    return out;
  }

  // Expects network byte order. Mapped addresses come out as plain dotted text without "::ffff:",
  // and general IPv6 addresses as eight full four-digit groups, so the text can differ from what
  // Address::host() gives for the same bytes.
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
    // Shortens only addresses whose first 15 bytes are zero: a last byte of 0 gives "::", and 10
    // gives "::a".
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

  bool matchIPv6Addr(const std::string &a, const std::string &b, uint8_t prefix){
    // Also rejects the empty form that binForm() gives for addresses that are not IP.
    if (a.size() < 16 || b.size() < 16){return false;}
    if (!prefix){prefix = 128;}
    if (Util::debugLevel >= DLVL_MEDIUM){
      std::string at, bt;
      hostBytesToStr(a.data(), 16, at);
      hostBytesToStr(b.data(), 16, bt);
      MEDIUM_MSG("Matching: %s to %s with %u prefix", at.c_str(), bt.c_str(), prefix);
    }
    // Without this limit the comparison could run past the 16 bytes.
    if (prefix > 128){prefix = 128;}
    size_t whole = prefix / 8;
    if (memcmp(a.data(), b.data(), whole)){return false;}
    if (prefix % 8){
      // Compares the leading bits of the byte after the whole ones. A prefix of 20 compares 2
      // bytes, then 4 bits with mask 0xF0.
      uint8_t mask = (uint8_t)(0xFF << (8 - prefix % 8));
      if (((uint8_t)a[whole] & mask) != ((uint8_t)b[whole] & mask)){return false;}
    }
    return true;
  }

  // True as soon as one address of the host matches within the prefix; an unresolvable host gives
  // false.
  bool isBinAddress(const std::string &binForm, std::string host){
    uint8_t prefix = cutPrefix(host, 0);
    std::deque<Address> addrs = getAddrs(host, 0, 0, true);
    for (const Address &a : addrs){
      uint8_t p = prefix;
      // An IPv4 prefix counts from the start of the IPv4 part, so 24 becomes 120. Zero must stay
      // 0, because matchIPv6Addr takes it as a full 128-bit comparison.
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
        // Interfaces without an address are listed with a null pointer.
        if (!p->ifa_addr){continue;}
        int fam = p->ifa_addr->sa_family;
        if (fam != AF_INET && fam != AF_INET6){continue;}
        found = f(*p);
      }
      freeifaddrs(list);
      return found;
    }

    // Handles only IPv4 and IPv6 entries, which walkInterfaces ensures by its filter; another
    // family would be read as sockaddr_in6.
    std::string ifaceText(const ifaddrs &p){
      char buf[INET6_ADDRSTRLEN] = {0};
      const void *src = (p.ifa_addr->sa_family == AF_INET) ? (const void *)&((const sockaddr_in *)p.ifa_addr)->sin_addr
                                                           : (const void *)&((const sockaddr_in6 *)p.ifa_addr)->sin6_addr;
      inet_ntop(p.ifa_addr->sa_family, src, buf, sizeof(buf));
      return buf;
    }
  }// namespace

  // Compares text without resolving anything, so host must be a numeric address spelled as
  // inet_ntop writes it. IPv4 interfaces also match in their "::ffff:" spelling.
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
    // Steps through the 17-byte entries and uses the first 16 bytes of each; the prefix byte plays
    // no part here.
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
      // Returning false keeps the walk going through the remaining interfaces. The list is
      // appended to and not cleared first.
      return false;
    });
  }

  // Keeps the network bits of the subnet and fills the host bits and the port with random values.
  // Each kind of malformed subnet is logged and gives an empty address.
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
    // The limit follows the family, 32 for IPv4 and 128 for IPv6. The end check catches a slash
    // with no number behind it.
    if (end == pfx || prefix < 0 || prefix > (long)(8 * len)){
      FAIL_MSG("Invalid prefix length in %s", subnet.c_str());
      return Address();
    }
    unsigned char rnd[16];
    Util::fillRandom(rnd, len);
    for (size_t i = 0; i < len; ++i){
      long bits = prefix - 8 * (long)i;
      // Set mask bits keep the subnet and clear ones take random bits. For a /20 IPv4 subnet, bits
      // is 20, 12, 4 and -4, giving the masks 0xFF, 0xFF, 0xF0 and 0.
      uint8_t mask = bits >= 8 ? 0xFF : (bits > 0 ? (uint8_t)(0xFF << (8 - bits)) : 0);
      ip[i] = (uint8_t)((mask & ip[i]) | (rnd[i] & ~mask));
    }
    uint32_t r;
    Util::fillRandom(&r, sizeof(r));
    uint32_t span = maxPort - minPort + 1;
    // Both port limits are included: 5000 to 5009 gives a span of 10, and r = 123 then gives port
    // 5003. A span that wrapped to 0 would divide by zero, so r is then used directly.
    uint16_t port = (uint16_t)(minPort + (span ? r % span : r));
    Address out = makeIpAddress(len == 4 ? AF_INET : AF_INET6, ip, port);
    INSANE_MSG("Generated address: %s", out.toString().c_str());
    return out;
  }

}// namespace Socket
