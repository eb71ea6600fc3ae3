// Raw socket addresses as a receive call or a peer hands them over, and
// subnet texts: every query must stay inside the given bytes.
#include "lib/socket.h"
#include <cstring>
#include <netinet/in.h>
#include <sys/un.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***){
  Util::debugLevel = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  if (!size){return 0;}
  // Raw address bytes, with and without a length of their own.
  Socket::Address raw(std::string((const char *)data, size));
  raw.host();
  raw.toString();
  raw.binForm();
  raw.port();
  raw.setPort(1);
  raw.isLoopback();
  raw.isWildcard();
  raw.is4in6();
  if (size >= sizeof(sockaddr_un)){
    Socket::Address derived(data, 0);
    derived.toString();
    bool ignored = derived == raw || derived < raw;
    (void)ignored;
  }

  std::string out;
  Socket::hostBytesToStr((const char *)data, size, out);
  if (size >= 33){
    std::string a((const char *)data, 16), b((const char *)data + 16, 16);
    Socket::matchIPv6Addr(a, b, data[32]);
  }

  // Subnet texts are parsed numerically only (no name resolution).
  std::string text((const char *)data, size);
  Socket::Address r = Socket::getRandomIP(text, data[0], data[0] + 100u);
  if (r){r.toString();}
  return 0;
}
