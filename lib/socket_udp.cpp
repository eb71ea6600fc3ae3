/// \file socket_udp.cpp
/// UDP connections: bind, multicast, pacing.
#include "socket.h"
#include "socket_internal.h"
#include <mbedtls/ssl.h>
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

  // ----------------------------------------------------------- UDPConnection

  UDPConnection::UDPConnection(bool nonblock){
    followSender = true;
    init(nonblock, AF_INET6);
  }

  // The local address decides the family when both are given: an IPv4 destination with an IPv6
  // local address makes an IPv6 socket. This is settled before init, which creates the socket.
  UDPConnection::UDPConnection(const void *destination, size_t destLen, const void *local, size_t localLen){
    followSender = true;
    int fam = AF_INET6;
    if (destination){fam = ((const sockaddr *)destination)->sa_family;}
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

  // The copy opens a socket of its own and shares no descriptor with o. init comes first because
  // it resets fields that are copied after it. DTLS state and the paced queue are not taken over;
  // a datagram held in o.data is, and it is marked pending so that the first Receive handles it
  // before reading the socket.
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

  // Resets the state and creates an unbound socket. On a host without IPv6 the second try uses
  // IPv4, and family then records what was really made. followSender is not touched, so the
  // constructors set it themselves.
  void UDPConnection::init(bool nonblock, int fam){
    lastPace = 0;
    family = fam;
    hasDTLS = false;
    dtlsRecordBytes = 0;
    dtlsDropping = false;
    dtlsClient = false;
    dtlsBroken = false;
    dtlsRestarting = false;
    dtlsEntropy = 0;
    dtlsDrbg = 0;
    dtlsSsl = 0;
    dtlsConf = 0;
    dtlsCookie = 0;
    dtlsKeys = 0;
    isConnected = false;
    wasEncrypted = false;
    pendingData = false;
    ignoreSendErrors = false;
    dtlsIntermediateDeadline = 0;
    dtlsFinalDeadline = 0;
    interfaceIndex = 0;
    sock = socket(family, SOCK_DGRAM, 0);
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

  // With packetInfo set, the kernel reports the local address and interface of arriving datagrams,
  // which readPacketInfo evaluates. An IPv6 socket asks for both kinds because it may also carry
  // IPv4 traffic; a refused IPv4 option is passed over silently there.
  void UDPConnection::allocateDestination(bool packetInfo){
    remoteAddr.reserve();
    localAddr.reserve();
    if (!packetInfo){return;}
    int on = 1;
    if (setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) && family != AF_INET6){
      WARN_MSG("Could not set IPv4 packet info receiving enabled!");
    }
    if (family == AF_INET6 && setsockopt(sock, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on))){
      WARN_MSG("Could not set IPv6 packet info receiving enabled!");
    }
  }

  void UDPConnection::setBlocking(bool blocking){
    if (sock < 0){return;}
    // Only a successful change is recorded.
    if (setNonBlockFlag(sock, !blocking)){isBlocking = blocking;}
  }

  // Does nothing at 1048576 bytes or more. Otherwise it requests that size, and 204800 bytes if
  // the result is still below 204800. The size is read back because the kernel may cap a request
  // without an error. Linux reports double the value it granted, so a limit of 212992 reads back
  // as 425984 and passes.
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

  // Takes ownership of newSock after closing the previous socket. The bound address is read from
  // the socket because no bind ran here.
  void UDPConnection::assimilate(int newSock){
    close();
    sock = newSock;
    boundAddr.reserve();
    boundAddr = getSocketName(sock);
  }

  // Can be called repeatedly. bind relies on the -1 left here to tell a failed candidate from a
  // bound one.
  void UDPConnection::close(){
    if (sock == -1){return;}
    closeRetry(sock);
    sock = -1;
  }

  // Gives the descriptor up without closing it, so whoever else holds the number has to do that.
  void UDPConnection::drop(){sock = -1;}
  UDPConnection::operator bool() const{return sock != -1;}

  namespace{
    /// Equal sizes and equal bytes; two empty addresses count as equal.
    bool sameBytes(const Address &a, const Address &b){
      if (a.size() != b.size()){return false;}
      return !a.size() || !memcmp((const sockaddr *)a, (const sockaddr *)b, a.size());
    }
  }// namespace

  // A shared descriptor number is enough, which also makes two closed objects equal. Otherwise
  // both must be open and have byte-identical local and remote addresses.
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

  // Null arguments are skipped, and without a local address the interface is not looked up.
  // Otherwise interfaceIndex is found in two passes: an interface owning the exact address wins,
  // then one whose subnet contains it. An index of 0 leaves the choice to the kernel when
  // sendWithPacketInfo sends.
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

  // Takes the first resolved address that setDestination accepts. If there is none, the remote
  // address is emptied, so an earlier destination does not stay in use.
  void UDPConnection::SetDestination(std::string host, uint32_t port){
    DONTEVEN_MSG("Setting destination to %s:%u", host.c_str(), port);
    std::deque<Address> addrs = getAddrs(host, (uint16_t)port, family, true);
    for (const Address &a : addrs){
      if (setDestination(a)){return;}
    }
    remoteAddr.clear();
    allocateDestination(true);
    FAIL_MSG("Could not set destination for UDP socket: %s:%d", host.c_str(), (int)port);
  }

  bool UDPConnection::setDestination(const sockaddr *addr, size_t len){return setDestination(Address(addr, len));}

  // The descriptor is returned, not stored, so the caller owns it; on -1 errno is left for the
  // caller to report.
  int UDPConnection::makeSocket(int fam){
    int s = socket(fam, SOCK_DGRAM, 0);
    if (s == -1){return -1;}
    if (fam == AF_INET6){
      // Cleared so that an IPv6 socket can also exchange IPv4 traffic through mapped addresses.
      // This has to happen before bind.
      int off = 0;
      if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off))){
        WARN_MSG("Could not set IPv6 UDP socket to be dual-stack! %s", strerror(errno));
      }
    }
    // checkRecvBuf acts on the member, so the new descriptor is put there for the call and the
    // former one restored afterwards.
    int old = sock;
    sock = s;
    checkRecvBuf();
    sock = old;
    return s;
  }

  bool UDPConnection::setDestination(const Address &addr){
    if (!addr){return false;}
    if (addr.family() != family){
      // Another family needs another socket. With send errors ignored the address is refused
      // instead, and the current socket and destination stay.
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
    // The local address and interface learned from a packet belong to the earlier peer. Until
    // readPacketInfo sets the flag again, an unconnected SendNow uses plain sendto.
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

  // Replaces the current socket by one bound to iface and port. It returns the port really bound,
  // which the kernel chooses for port 0, or 0 on failure. The family follows remoteAddr if that
  // has an IP family; otherwise IPv6 is tried first, then IPv4. If iface is a multicast group, it
  // is joined as well.
  uint16_t UDPConnection::bind(int port, std::string iface, const std::string &multicastIfaces){
    close();
    int destFam = remoteAddr.family();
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
        boundAddr = getSocketName(sock);
        if (!boundAddr){WARN_MSG("Could not read bind address: %s", strerror(errno));}
        multicastInterfaces = multicastIfaces;
        INFO_MSG("UDP bind success %d on %s", sock, boundAddr.toString().c_str());
        break;
      }
      freeaddrinfo(res);
      // Failed candidates were closed and left sock at -1, so another value means that a bind
      // succeeded.
      if (sock != -1){break;}
      if (fallback && fam != AF_INET){
        fam = AF_INET;
        continue;
      }
      FAIL_MSG("Could not open %s for %s UDP: %s", iface.c_str(), familyName(fam), errors.c_str());
      return 0;
    }
    // A socket that joined no group could not count on receiving its data, so a failed join undoes
    // the bind.
    if (multicast && !joinMulticast(iface, multicastIfaces)){
      close();
      return 0;
    }
    return boundAddr.port();
  }

  // The group has to resolve in the family of the bound socket, since the join options differ by
  // family. On false the socket is left open for the caller to close.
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
        // IPv6 joins name the interface by index, taken from the scope of an address such as
        // fe80::1%eth0; without a scope it is 0. IPv4 joins use the interface's own address.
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

  // A mutable reference: changing the address through it redirects the next unconnected SendNow
  // that names no destination.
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
    // Such a TTL keeps packets on the local network, and loopback lets receivers on this host get
    // them too.
    if (ttl <= 1){
      unsigned char loop = 1;
      if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop))){
        WARN_MSG("Could not enable multicast loopback: %s", strerror(errno));
      }
    }
  }

  // Binds to localAddr and fixes the peer to remoteAddr, so both must be set. Afterwards the
  // kernel delivers only datagrams from that peer, SendNow ignores its destination argument, and
  // receiveDatagram takes remoteAddr as the sender.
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
  // The length ends at the first zero byte, so binary data needs an overload that carries its
  // size.
  void UDPConnection::SendNow(const char *d){SendNow(d, strlen(d));}
  void UDPConnection::SendNow(const char *d, size_t len){SendNow(d, len, remoteAddr, remoteAddr.size());}

  // Shared by both unconnected send paths. errnum is a copy, so later library calls cannot change
  // it. An unreachable network fails without a message, as do all errors while ignoreSendErrors is
  // set.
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

  // Replies from the address and interface the peer's packet came in on. On a host with several
  // addresses plain sendto could pick another source, which the peer might not recognise.
  void UDPConnection::sendWithPacketInfo(const char *d, size_t len, sockaddr *dest, size_t destLen){
    iovec iov = {(void *)d, len};
    msghdr mh;
    memset(&mh, 0, sizeof(mh));
    mh.msg_name = dest;
    mh.msg_namelen = (socklen_t)destLen;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    // Has room for either kind of message, while msg_controllen is later set to the one filled in.
    // The alignment is needed because the bytes are accessed as a cmsghdr.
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

  // The other overloads end here. Empty data and a closed socket are ignored. A connected socket
  // sends to its fixed peer, learned packet info selects the source address, and plain sendto
  // serves the rest.
  void UDPConnection::SendNow(const char *d, size_t len, sockaddr *dest, size_t destLen){
    if (!len || sock == -1){return;}
    if (isConnected){
      ssize_t r = ::send(sock, d, len, MSG_NOSIGNAL);
      if (r > 0){
        up += (uint32_t)r;
        return;
      }
      if (ignoreSendErrors){return;}
      // The socket has no peer to send to, so it is closed. With ignoreSendErrors set this point
      // is not reached and it stays open.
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

  void UDPConnection::sendPaced(const char *d, size_t len, bool encrypt){
    if (hasDTLS && encrypt){
      // Application data over DTLS needs a completed handshake; its records
      // come back through dTLSWrite, unencrypted at this level.
      if (!handshakeComplete()){
        WARN_MSG("Attempting to write encrypted data before handshake completed! Data was thrown away.");
        return;
      }
      if (dtlsBroken){
        HIGH_MSG("Not sending through a failed DTLS session");
        return;
      }
      if (mbedtls_ssl_write(dtlsSsl, (const unsigned char *)d, len) <= 0){WARN_MSG("Could not write DTLS packet!");}
      return;
    }
    uint64_t now = Util::wallClockUs();
    // Sent at once only if nothing waits, as it would otherwise overtake queued packets, and if
    // over 10000 us have passed since the last paced send. After a pause of 12000 us a packet goes
    // out directly; one following 3000 us later is queued.
    if (pacedQueue.empty() && (!lastPace || now - lastPace > 10000)){
      SendNow(d, len);
      lastPace = now;
      return;
    }
    pacedQueue.emplace_back();
    pacedQueue.back().assign(d, len);
  }

  // Gives the microseconds until the next queued packet is due, 0 meaning now and UINT64_MAX an
  // empty queue. Longer queues shorten the gap: up to 5 packets use 5000 us, 10 use 25000 / 10 =
  // 2500 us and 50 use 500 us.
  uint64_t UDPConnection::timeToNextPace(uint64_t uTime){
    if (pacedQueue.empty()){return UINT64_MAX;}
    uint64_t now = uTime ? uTime : Util::wallClockUs();
    uint64_t interval = std::min<uint64_t>(25000 / pacedQueue.size(), 5000);
    // Guards the unsigned subtraction: if the clock was set back, a full interval applies instead
    // of a huge wrapped elapsed time.
    uint64_t elapsed = (now > lastPace) ? now - lastPace : 0;
    return elapsed < interval ? interval - elapsed : 0;
  }

  // Drains the queue for up to uSendWindow microseconds. It has to be called repeatedly, since
  // nothing else here empties the queue. It returns early once the socket is readable, so that the
  // caller can receive.
  void UDPConnection::sendPaced(uint64_t uSendWindow){
    uint64_t start = Util::wallClockUs();
    uint64_t now = start;
    do{
      // Cannot wrap, because the loop condition keeps now - start below the window. An empty queue
      // yields UINT64_MAX, so the rest of the window becomes the waiting time.
      uint64_t remaining = uSendWindow - (now - start);
      remaining = std::min(remaining, timeToNextPace(now));
      if (!remaining){
        if (pacedQueue.empty()){return;}
        SendNow(pacedQueue.front(), pacedQueue.front().size());
        pacedQueue.pop_front();
        // now is not read again, so the next pass sees no elapsed time and waits a full interval.
        lastPace = now;
      }else{
        // One descriptor: poll, not select (no FD_SETSIZE limit).
        pollfd pfd = {sock, POLLIN, 0};
        timespec ts = {(time_t)(remaining / 1000000), (long)((remaining % 1000000) * 1000)};
        if (ppoll(&pfd, 1, &ts, 0) > 0 && (pfd.revents & POLLIN)){return;}
        now = Util::wallClockUs();
      }
    }while (now - start < uSendWindow);
  }

  // Turns the kernel's control messages into localAddr and interfaceIndex, so that replies can
  // leave the way the packet came. Packet info has no port, so the bound one is added. Messages
  // too short for their struct are skipped, and memcpy avoids depending on the alignment of the
  // payload.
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

  // Returns true only when classifyDatagram gives 1; 0 ends the call with false, and a negative
  // result moves on to the next datagram. False can also mean that nothing is waiting.
  bool UDPConnection::Receive(){
    // DTLS records are taken one after the other here, never by recursion.
    while (true){
      // This datagram is already in data, and reading the socket first would discard it.
      if (pendingData){
        pendingData = false;
      }else if (!receiveDatagram()){
        return false;
      }
      int r = classifyDatagram();
      if (r >= 0){return r == 1;}
    }
  }

  // Classifies what data already holds without reading first; the socket is only read if the
  // result is negative.
  bool UDPConnection::onData(){
    int r = classifyDatagram();
    if (r >= 0){return r == 1;}
    return Receive();
  }

  // Takes one datagram without blocking, even on a blocking socket. The old content of data is
  // gone even if nothing arrives, and true does not promise that data is filled, because an
  // oversized datagram also counts.
  bool UDPConnection::receiveDatagram(){
    if (sock == -1){return false;}
    data.truncate(0);
    size_t cap = data.capacity();
    ssize_t r;
    if (isConnected){
      // MSG_TRUNC makes the call return the full length of the datagram even beyond cap, which is
      // how an overflow is noticed.
      r = recv(sock, (char *)data, cap, MSG_DONTWAIT | MSG_TRUNC);
      if (r < 0){
        // On a connected socket this reports that nothing listens on the peer's port.
        if (errno == ECONNREFUSED){
          close();
        }else if (errno != EAGAIN && errno != EWOULDBLOCK){
          INFO_MSG("UDP receive: %d (%s)", errno, strerror(errno));
        }
        return false;
      }
      if (!r){return false;}
      lastSender = remoteAddr;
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
      r = recvmsg(sock, &mh, MSG_DONTWAIT | MSG_TRUNC);
      if (r < 0){
        if (errno != EAGAIN && errno != EWOULDBLOCK){INFO_MSG("UDP receive: %d (%s)", errno, strerror(errno));}
        return false;
      }
      if (mh.msg_namelen){
        lastSender.assign(&sender, mh.msg_namelen);
      }else{
        lastSender.clear();
      }
      // The destination moves to whoever wrote last, but only if one was set before; lastSender
      // records the sender regardless.
      if (followSender && remoteAddr && mh.msg_namelen){remoteAddr.assign(&sender, mh.msg_namelen);}
      if (localAddr){readPacketInfo(&mh);}
    }
    down += (uint32_t)r;
    if ((size_t)r <= cap){
      data.append(0, r);
    }else{
      INFO_MSG("Doubling UDP socket buffer from %u to %u", (unsigned)cap, (unsigned)(cap * 2));
      // The cut datagram is not kept, so data stays empty and the larger buffer serves later ones.
      // With cap 2048, a datagram of 3000 bytes raises the size to 4096, enough for the next one
      // like it.
      data.allocate((uint32_t)(cap * 2));
    }
    return true;
  }

  // Exchanges what the two descriptor numbers refer to, not the numbers. With 5, 7 and the copy 8,
  // dup2(7, 5) puts the other socket behind 5 and dup2(8, 7) puts the first behind 7, so code
  // holding a number can go on using it.
  void UDPConnection::swapSocket(UDPConnection &other){
    if (sock < 0 || other.sock < 0){
      WARN_MSG("Refusing to swap UDP sockets %d and %d since at least one is invalid", sock, other.sock);
      return;
    }
    // dup2 closes what its target referred to, so without this extra reference the first socket
    // would be lost.
    int copy = dup(sock);
    if (copy == -1){
      FAIL_MSG("Could not swap UDP sockets %d and %d: %s", sock, other.sock, strerror(errno));
      return;
    }
    if (dup2(other.sock, sock) == -1 || dup2(copy, other.sock) == -1){
      FAIL_MSG("Could not swap UDP sockets %d and %d: %s", sock, other.sock, strerror(errno));
    }
    closeRetry(copy);
    // The addresses and the family describe the socket, so they have to move with it.
    localAddr.swap(other.localAddr);
    remoteAddr.swap(other.remoteAddr);
    std::swap(family, other.family);
  }

}// namespace Socket
