// Datagrams into DTLS sessions: the input is cut into datagrams (a two-byte
// length before each); each goes into a new server-role connection and into
// a client-role connection whose handshake completed at start-up over
// loopback. The seed holds a real ClientHello.
#include "lib/socket.h"
#include "lib/socket_mbedtls.h"
#include "lib/timing.h"
#include <cstdlib>
#include <poll.h>

namespace{
  // A throw-away self-signed P-256 pair, for this fuzzer only.
  const char certPem[] = "-----BEGIN CERTIFICATE-----\n"
                         "MIIBdDCCARugAwIBAgIUVqFZQUu5VLW8VRn88NGcmB7ckS0wCgYIKoZIzj0EAwIw\n"
                         "DzENMAsGA1UEAwwEZnV6ejAgFw0yNjEyMTkwNzMwMDBaGA8yMTI2MTEyNTA3MzAw\n"
                         "MFowDzENMAsGA1UEAwwEZnV6ejBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABAEv\n"
                         "c4OPF7ecQV7VwLEZ+E1/WWHNxo42pFbPoTsavKkx6qA1pL4O8DWFZu17JTKrkvDi\n"
                         "jwmmbY8Qmg/JvNJ7SQWjUzBRMB0GA1UdDgQWBBQe60E1cQL643uauDAcOuyn7HRG\n"
                         "eDAfBgNVHSMEGDAWgBQe60E1cQL643uauDAcOuyn7HRGeDAPBgNVHRMBAf8EBTAD\n"
                         "AQH/MAoGCCqGSM49BAMCA0cAMEQCIGW8oWJNWPGSM4F+EKJQr8SOceO+IetrRsJy\n"
                         "wCwvFpvHAiBiC/F2gxGOqB3BFI4BdOzGEkY/LLS5vRs9AdDYPIiw6g==\n"
                         "-----END CERTIFICATE-----\n";
  const char keyPem[] = "-----BEGIN PRIVATE KEY-----\n"
                        "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgER6FZquu9HcQimLs\n"
                        "exQHHg0baUmbVtrT8TxhSynbXT2hRANCAAQBL3ODjxe3nEFe1cCxGfhNf1lhzcaO\n"
                        "NqRWz6E7GrypMeqgNaS+DvA1hWbteyUyq5Lw4o8Jpm2PEJoPybzSe0kF\n"
                        "-----END PRIVATE KEY-----\n";

  mbedtls_x509_crt crt;
  mbedtls_pk_context pk;
  Socket::UDPConnection *client = 0;
  Socket::UDPConnection *peer = 0;

  void service(Socket::UDPConnection *u){
    while (u->timeToNextPace() == 0){u->sendPaced((uint64_t)0);}
    while (u->Receive()){}
    uint64_t dl = u->getDTLSDeadline();
    if (dl && Util::monotonicMs() >= dl){u->handshake();}
  }
}// namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***){
  Util::debugLevel = DLVL_NONE;
  mbedtls_x509_crt_init(&crt);
  mbedtls_pk_init(&pk);
  if (mbedtls_x509_crt_parse(&crt, (const unsigned char *)certPem, sizeof(certPem)) ||
      Socket::Tls::parseKey(&pk, (const unsigned char *)keyPem, sizeof(keyPem), 0)){
    abort();
  }
  client = new Socket::UDPConnection(true);
  peer = new Socket::UDPConnection(true);
  uint16_t cp = client->bind(0, "127.0.0.1"), pp = peer->bind(0, "127.0.0.1");
  if (!cp || !pp){abort();}
  client->SetDestination("127.0.0.1", pp);
  peer->SetDestination("127.0.0.1", cp);
  peer->initDTLS(&crt, &pk, false);
  client->initDTLS(&crt, &pk, true);
  uint64_t end = Util::monotonicMs() + 10000;
  while (!client->handshakeComplete() || !peer->handshakeComplete()){
    if (Util::monotonicMs() > end){abort();}
    pollfd p[2] = {{client->getSock(), POLLIN, 0}, {peer->getSock(), POLLIN, 0}};
    poll(p, 2, 2);
    service(client);
    service(peer);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  Socket::UDPConnection server(true);
  server.SetDestination("127.0.0.1", 9);
  server.initDTLS(&crt, &pk, false);
  size_t at = 0;
  while (at + 2 <= size){
    size_t len = ((size_t)data[at] << 8 | data[at + 1]) % 4096;
    at += 2;
    if (len > size - at){len = size - at;}
    for (Socket::UDPConnection *u : {&server, client}){
      u->data.assign((const char *)data + at, len);
      u->onData();
    }
    at += len;
  }
  // Whatever the sessions answered leaves now, so nothing piles up.
  for (Socket::UDPConnection *u : {&server, client}){
    while (u->timeToNextPace() != UINT64_MAX){u->sendPaced((uint64_t)0);}
  }
  return 0;
}
