/// \file socket_internal.h
/// Helpers shared by the socket component files; not part of the interface.
#pragma once
#include "defines.h"
#include "socket.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/un.h>
#include <unistd.h>

namespace Socket{
  namespace Internal{
    static const char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, (char)0xFF, (char)0xFF};

    /// Length of a raw address of the given family; 0 when not understood.
    inline size_t familyLength(int fam){
      switch (fam){
      case AF_UNIX: return sizeof(sockaddr_un);
      case AF_INET: return sizeof(sockaddr_in);
      case AF_INET6: return sizeof(sockaddr_in6);
      default: return 0;
      }
    }

    inline bool isMapped(const char *ip16){return !memcmp(ip16, mappedPrefix, 12);}

    /// Decimal prefix after the first "/" of host (cut there); dflt without one.
    inline uint8_t cutPrefix(std::string &host, uint8_t dflt){
      size_t slash = host.find('/');
      if (slash == std::string::npos){return dflt;}
      uint8_t prefix = (uint8_t)atoi(host.c_str() + slash + 1);
      host.erase(slash);
      return prefix;
    }

    inline void closeRetry(int fd){
      while (::close(fd) == -1 && errno == EINTR){}
    }

    /// Sets or clears O_NONBLOCK; false (with a WARN line) when the descriptor refuses.
    inline bool setNonBlockFlag(int fd, bool nonBlocking){
      int flags = fcntl(fd, F_GETFL, 0);
      if (flags != -1){
        flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
        if (fcntl(fd, F_SETFL, flags) != -1){return true;}
      }
      WARN_MSG("Could not change blocking mode of descriptor %d: %s", fd, strerror(errno));
      return false;
    }

    /// Raw address of family AF_INET (4 address bytes) or AF_INET6 (16 bytes).
    Address makeIpAddress(int fam, const void *ip, uint16_t port);
  }// namespace Internal
}// namespace Socket
