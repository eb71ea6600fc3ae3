/// \file socket_server.cpp
/// Listening TCP and unix-domain servers.
#include "socket.h"
#include "socket_internal.h"
#include <arpa/inet.h>
#include <sys/stat.h>

using namespace Socket::Internal;

namespace Socket{
  // Opens listening stream sockets on IP addresses or unix paths and turns waiting clients into
  // Connection objects. sock carries the state: -1 means not listening, and a setup step that
  // fails for good leaves it at -1 with the reason in errors. Successful setup ends by reading the
  // bound address back from the kernel. accept closes the listener on errors it does not regard as
  // temporary, so callers should check connected() after an empty result.
  Server::Server() : sock(-1){}

  // Adopts a descriptor as it stands, with no bind or listen; the address is looked up only for a
  // valid one.
  Server::Server(int existingSock) : sock(existingSock){
    if (sock >= 0){boundAddr = getSocketName(sock);}
  }

  Server::Server(int port, std::string hostname, bool nonblock) : sock(-1){
    if (!IPv6bind(port, hostname, nonblock) && !IPv4bind(port, hostname, nonblock)){
      FAIL_MSG("Could not create socket %s:%i! Error: %s", hostname.c_str(), port, errors.c_str());
      sock = -1;
    }
  }

  Server::Server(std::string path, bool nonblock) : sock(-1){
    // Only a stale socket is replaced: any other file at the path stays.
    struct stat st;
    // lstat examines the path itself, so a symbolic link to a socket does not match and stays. A
    // socket file left in place would make bind fail with address in use.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)){unlink(path.c_str());}
    sock = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock < 0){
      errors = strerror(errno);
      ERROR_MSG("Could not create unix socket %s! Error: %s", path.c_str(), errors.c_str());
      sock = -1;
      return;
    }
    if (nonblock){setNonBlockFlag(sock, true);}
    sockaddr_un sa;
    memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    // One byte must remain for the terminating NUL that memset already wrote. With the 108-byte
    // sun_path of Linux, 107 characters fit and 108 are refused.
    if (path.size() >= sizeof(sa.sun_path)){
      errors = "socket path too long (" + std::to_string(path.size()) + " bytes, at most " +
               std::to_string(sizeof(sa.sun_path) - 1) + ")";
      ERROR_MSG("Unix Binding %s failed (%s)", path.c_str(), errors.c_str());
      close();
      return;
    }
    memcpy(sa.sun_path, path.data(), path.size());
    if (::bind(sock, (sockaddr *)&sa, sizeof(sa)) != 0){
      // errno is saved first, since logging and close() may overwrite it.
      errors = strerror(errno);
      ERROR_MSG("Unix Binding %s failed (%s)", path.c_str(), errors.c_str());
      close();
      return;
    }
    if (listen(sock, 500) != 0){
      errors = strerror(errno);
      ERROR_MSG("Unix listen failed! Error: %s", errors.c_str());
      close();
      return;
    }
    readBoundAddr();
  }

  Server &Server::operator=(Server &&o){
    // Without this test, self-assignment would reach the line that sets the source to -1 and lose
    // the listener.
    if (this == &o){return *this;}
    errors = o.errors;
    sock = o.sock;
    boundAddr = o.boundAddr;
    // The source must never be able to close the listener it handed over.
    o.sock = -1;
    return *this;
  }

  // Asks the kernel instead of reusing the requested address, so a bind to port 0 shows the port
  // actually chosen. Failure only warns; the listener keeps working.
  void Server::readBoundAddr(){
    boundAddr.reserve();
    socklen_t len = (socklen_t)boundAddr.size();
    if (getsockname(sock, boundAddr, &len) != 0){
      WARN_MSG("Could not read bind address: %s", strerror(errno));
    }
  }

  bool Server::IPv6bind(int port, std::string hostname, bool nonblock){
    return ipBind(AF_INET6, port, hostname, nonblock);
  }

  bool Server::IPv4bind(int port, std::string hostname, bool nonblock){
    return ipBind(AF_INET, port, hostname, nonblock);
  }

  // Shared path for both families. Each failure after socket() goes through close(), so the next
  // attempt starts with sock at -1.
  bool Server::ipBind(int fam, int port, const std::string &host, bool nonblock){
    const char *name = (fam == AF_INET6) ? "IPv6" : "IPv4";
    sock = socket(fam, SOCK_STREAM, 0);
    if (sock < 0){
      errors = strerror(errno);
      ERROR_MSG("Could not create %s socket %s:%i! Error: %s", name, host.c_str(), port, errors.c_str());
      sock = -1;
      return false;
    }
    int on = 1;
    // Must precede bind: it lets a restarted server take its port while old connections are still
    // in TIME_WAIT.
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on))){
      WARN_MSG("Could not set SO_REUSEADDR on socket %d: %s", sock, strerror(errno));
    }
    if (nonblock){setNonBlockFlag(sock, true);}
    // Hosts must be numeric: a listener never resolves names.
    bool any = host.empty() || host == "0.0.0.0";
    Address addr;
    if (fam == AF_INET6){
      in6_addr ip = in6addr_any;
      if (!any && inet_pton(AF_INET6, host.c_str(), &ip) != 1){
        errors = "not a numeric IPv6 address";
        HIGH_MSG("Could not convert '%s' to a valid IPv6 address", host.c_str());
        close();
        return false;
      }
      addr = makeIpAddress(AF_INET6, &ip, (uint16_t)port);
    }else{
      in_addr ip;
      ip.s_addr = htonl(INADDR_ANY);
      if (!any && inet_pton(AF_INET, host.c_str(), &ip) != 1){
        errors = "not a numeric IPv4 address";
        HIGH_MSG("Could not convert '%s' to a valid IPv4 address", host.c_str());
        close();
        return false;
      }
      addr = makeIpAddress(AF_INET, &ip, (uint16_t)port);
    }
    if (::bind(sock, addr, (socklen_t)addr.size()) != 0){
      errors = strerror(errno);
      ERROR_MSG("%s Binding %s:%i failed (%s)", name, host.c_str(), port, errors.c_str());
      close();
      return false;
    }
    // 500 is the requested queue of connections waiting for accept; the kernel may cap it lower.
    if (listen(sock, 500) != 0){
      errors = strerror(errno);
      ERROR_MSG("%s listen failed! Error: %s", name, errors.c_str());
      close();
      return false;
    }
    readBoundAddr();
    INFO_MSG("Socket bound to: %s", boundAddr.toString().c_str());
    return true;
  }

  // An empty Connection can mean no client yet, a temporary error or a closed listener;
  // connected() tells the last apart.
  Connection Server::accept(bool nonblock){
    if (sock < 0){return Connection();}
    // Linux does not pass the listener's O_NONBLOCK on to accepted sockets.
    int fd = accept4(sock, 0, 0, nonblock ? SOCK_NONBLOCK : 0);
    if (fd < 0){
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR){return Connection();}
      // EINVAL means the socket is not listening, as after a shutdown, so it is released without
      // an error message.
      if (errno == EINVAL){
        close();
        return Connection();
      }
      FAIL_MSG("Error during accept: %s. Closing server socket %d.", strerror(errno), sock);
      close();
      return Connection();
    }
    // Keep-alive probes let an idle connection notice a vanished peer. A refusal only warns, and
    // the client is still returned.
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on))){
      WARN_MSG("Could not set keep-alive on socket %d: %s", fd, strerror(errno));
    }
    return Connection(fd);
  }

  void Server::setBlocking(bool blocking){
    if (sock >= 0){setNonBlockFlag(sock, !blocking);}
  }

  bool Server::isBlocking(){
    if (sock < 0){return false;}
    int flags = fcntl(sock, F_GETFL, 0);
    // The -1 test is needed because -1 has every bit set and would read as non-blocking. A failed
    // query thus reports blocking.
    return flags == -1 || !(flags & O_NONBLOCK);
  }

  bool Server::connected() const{return sock >= 0;}

  void Server::close(){
    // shutdown acts on the socket itself, so it also stops listening for other holders of the
    // descriptor, such as a forked child. drop() alone leaves theirs working.
    if (sock != -1){shutdown(sock, SHUT_RDWR);}
    drop();
  }

  void Server::drop(){
    // Makes repeated calls harmless: after the first, sock is -1 and nothing is closed twice.
    if (sock < 0){return;}
    HIGH_MSG("ServerSocket %d closed", sock);
    closeRetry(sock);
    sock = -1;
  }

  int Server::getSocket(){return sock;}
  Address &Server::getBoundAddr(){return boundAddr;}
}// namespace Socket
