// Datagrams from the network through a real loopback UDP socket: the input
// is cut into datagrams (a two-byte length before each), sent from a plain
// socket and received with packet information on. Every datagram that fits
// the receive buffer arrives whole, with its sender.
#include "lib/socket.h"
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

static Socket::UDPConnection *receiver = 0;
static int sender = -1;
static sockaddr_in target;

extern "C" int LLVMFuzzerInitialize(int *, char ***){
  Util::debugLevel = DLVL_NONE;
  receiver = new Socket::UDPConnection(true);
  uint16_t port = receiver->bind(0, "127.0.0.1");
  if (!port){abort();}
  receiver->allocateDestination(true);
  receiver->setBlocking(false);
  sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sender == -1){abort();}
  memset(&target, 0, sizeof(target));
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  size_t at = 0;
  while (at + 2 <= size){
    size_t len = ((size_t)data[at] << 8 | data[at + 1]) % 8192;
    at += 2;
    if (len > size - at){len = size - at;}
    size_t room = receiver->data.capacity();
    if (sendto(sender, data + at, len, 0, (sockaddr *)&target, sizeof(target)) != (ssize_t)len){abort();}
    // Loopback delivers before sendto returns.
    bool got = receiver->Receive();
    if (got != (len && len <= room)){abort();}
    if (got && (receiver->data.size() != len || memcmp((const char *)receiver->data, data + at, len))){abort();}
    if (got && !receiver->getRemoteAddr().isLoopback()){abort();}
    at += len;
  }
  // Nothing left over for the next input.
  while (receiver->Receive()){}
  return 0;
}
