/// \file socket.h
/// Socket addresses and name resolution, the segmented byte buffer, stream
/// connections (sockets, pipe pairs, descriptors, TLS) and UDP connections.
#pragma once
#include "defines.h"
#include "util.h"
#include <cstdint>
#include <deque>
#include <functional>
#include <netinet/in.h>
#include <ostream>
#include <string>
#include <sys/socket.h>

namespace HTTP{
  class URL;
}

// TLS and DTLS session objects; only pointers are kept here.
struct mbedtls_net_context;
struct mbedtls_entropy_context;
struct mbedtls_ctr_drbg_context;
struct mbedtls_ssl_context;
struct mbedtls_ssl_config;
struct mbedtls_x509_crt;
struct mbedtls_pk_context;
struct mbedtls_ssl_cookie_ctx;

namespace Socket{
  namespace Tls{
    struct ExportedKeys;
  }

  // ------------------------------------------------------------------ addresses

  /// One IPv4, IPv6 or unix-domain address, kept as the raw sockaddr bytes
  /// (sockaddr_in, sockaddr_in6 or sockaddr_un) with their length.
  class Address{
  public:
    Address();
    /// Raw sockaddr bytes as they are; no name resolution.
    explicit Address(const std::string &raw);
    explicit Address(const Util::ResizeablePointer &raw);
    Address(const void *raw, size_t len);
    /// Resolves the URL's host and port; keeps the first result.
    explicit Address(const HTTP::URL &url);

    /// Replaces the bytes; a length of 0 takes the length from the family.
    void assign(const void *raw, size_t len);
    Address &operator=(const void *raw);
    /// Makes room (128 bytes) for an address a receive call fills in.
    void reserve();
    void clear();
    void swap(Address &o);

    explicit operator bool() const;
    size_t size() const;
    int family() const;
    operator sockaddr *();
    operator const sockaddr *() const;
    uint16_t port() const;
    void setPort(uint16_t port);
    /// The 4 or 16 address bytes inside the raw address; null for other families.
    const char *ipPtr() const;
    bool is4in6() const;
    bool isLoopback() const;
    bool isWildcard() const;
    /// Numeric host text; empty for unix and empty addresses.
    std::string host() const;
    /// "1.2.3.4:80", "[::1]:443", "unset address" or "unknown address type".
    std::string toString() const;
    /// 16-byte IPv6-shaped form (IPv4 as IPv4-mapped); empty for other families.
    std::string binForm() const;
    /// Equal only when both are non-empty and byte-for-byte the same.
    bool operator==(const Address &o) const;
    bool operator!=(const Address &o) const{return !(*this == o);}
    bool operator<(const Address &o) const;

  private:
    Util::ResizeablePointer addr;
  };

  std::ostream &operator<<(std::ostream &os, const Address &a);

  /// The no-address default of optional address arguments.
  static const Address noAddress;

  /// Resolves host and port; family 0 lists IPv6 results, then IPv4 ones.
  /// An unresolvable host gives an empty list; nothing is logged.
  std::deque<Address> getAddrs(std::string host, uint16_t port, int family = 0, bool mapped = false);
  /// Bound / peer address of a descriptor; empty when the query fails.
  Address getSocketName(int fd);
  Address getPeerName(int fd);
  /// True when fd is not -1 and is a socket.
  bool checkTrueSocket(int fd);
  /// 17-byte entries (binary form and prefix byte) for a host text with an
  /// optional "/prefix"; empty on resolution failure.
  std::string getBinForms(std::string host);
  void hostBytesToStr(const char *bytes, size_t len, std::string &target);
  /// Prefix comparison of two 16-byte binary forms; prefix 0 means 128.
  bool matchIPv6Addr(const std::string &a, const std::string &b, uint8_t prefix);
  bool isBinAddress(const std::string &binForm, std::string host);
  bool isLocal(const std::string &host);
  bool hostIsLocal(const std::string &host);
  void getLocal(std::deque<std::string> &list);
  Address getRandomIP(const std::string &subnet, unsigned int minPort, unsigned int maxPort);

  // ------------------------------------------------------------ segmented buffer

  /// True when the first n bytes of a and b are equal.
  bool string_compare(const char *a, const char *b, size_t n);

  /// Queue of byte strings (parts), newest at the front, oldest at the back.
  /// Appended bytes are cut after each splitter and at 4,096 bytes.
  class Buffer{
  public:
    Buffer();
    /// Drops empty parts at the oldest end, then counts the parts.
    size_t size();
    uint64_t bytes() const;
    /// The total, counting stops at max.
    uint64_t bytes(uint32_t max) const;
    uint64_t bytesToSplit() const;
    bool available(uint32_t count);
    bool available(uint32_t count) const;
    void append(const char *data, uint32_t len);
    void append(const std::string &data);
    void prepend(const char *data, uint32_t len);
    void prepend(const std::string &data);
    /// The oldest part (may be shortened in place); a shared empty string
    /// when there are none.
    std::string &get();
    std::string remove(size_t count);
    void remove(Util::ResizeablePointer &target, size_t count);
    std::string copy(size_t count);
    size_t copy(Util::ResizeablePointer &target, size_t count);
    void skip(size_t count);
    void clear();
    /// Merges small parts; false when nothing could be merged or the
    /// backlog is above 256 MiB.
    bool compact();
    /// Joins the oldest part to the front of the next one (a line cut
    /// across parts becomes whole); false with fewer than two parts.
    bool mergeOldest();

    std::string splitter;

  private:
    /// Walks from the oldest part taking count bytes, into target when not
    /// null, erasing them when take is set.
    void consume(size_t count, bool take, std::string *target, Util::ResizeablePointer *targetPtr);
    /// At least count bytes are buffered (empty oldest parts dropped first).
    bool holds(uint64_t count);
    std::string takeString(size_t count, bool take);
    std::deque<std::string> data;
  };

  // ---------------------------------------------------------- stream connections

  /// Tag selecting the Connection constructor that duplicates a descriptor and
  /// never shuts the shared socket down.
  struct clone{};

  /// A byte-stream endpoint: TCP or unix-domain client socket, one descriptor
  /// (accepted socket, file, pipe) or a write/read descriptor pair.
  /// A descriptor that is only read from is given as read descriptor with -1
  /// as write descriptor; a single descriptor is written to, and read from
  /// only when it is a socket.
  class Connection{
  public:
    Connection();
    explicit Connection(int sockNo);
    Connection(int write, int read);
    Connection(clone, int sockNo);
    Connection(std::string path, bool nonBlocking = false);
    Connection(std::string host, int port, bool nonBlocking, bool useTls = false);
    Connection(const Connection &o);
    Connection &operator=(const Connection &o);
    ~Connection();

    /// With useTls a TLS client session is set up after the TCP connect; it
    /// verifies the server's certificate for serverName (the host when empty).
    void open(std::string host, int port, bool nonBlocking, bool useTls = false, const std::string &serverName = "");
    void open(int write, int read);
    void open(int sockNo);
    void open(std::string path, bool nonBlocking = false);

    void close();
    void drop();
    void clear();

    /// Server-side TLS handshake on the accepted socket, with the caller's
    /// configuration and random generator (used by one thread at a time).
    /// At most 10 s; the connection is non-blocking afterwards.
    bool sslAccept(mbedtls_ssl_config *sslConf, mbedtls_ctr_drbg_context *dbrg);

    void setBlocking(bool blocking);
    bool isBlocking() const;
    bool lock();
    void unlock();

    /// Descriptor queries (see the class comment for which one each gives).
    int getSocket() const;
    int getReadSocket() const;
    int getPureSocket() const;
    bool connected() const;
    explicit operator bool() const;

    /// Writes or buffers (non-blocking mode); a length of 0 only flushes.
    void send(const char *data, size_t len);
    void SendNow(const char *data, size_t len);
    void SendNow(const char *data);
    void SendNow(const std::string &data);
    /// One write attempt; the bytes taken (0 = none).
    int iwrite(const void *buffer, int len);
    /// Writes once and removes the written bytes from the front of buffer.
    bool iwrite(std::string &buffer);
    /// One read attempt; the bytes read (0 = none).
    int iread(void *buffer, int len, int flags = 0);
    /// Reads up to 4,096 bytes once and appends them.
    bool iread(Buffer &buffer, int flags = 0);
    bool spool(bool force = false);
    bool peek();
    Buffer &Received();
    const Buffer &Received() const;
    /// Outgoing bytes still buffered, counted up to limit.
    uint64_t sendingBlocked(uint64_t limit = 0xFFFFFFFFull);
    void skipBytes(uint32_t byteCount);
    void setChunkedMode(bool mode);
    bool isChunkedMode() const;

    void onClose(std::function<void(int)> cb);
    uint64_t dataUp() const;
    uint64_t dataDown() const;
    int64_t connTime() const;
    void addUp(uint32_t i);
    void addDown(uint32_t i);
    void resetCounter();
    std::string getError() const;
    std::string getHost() const;
    std::string getBoundAddress() const;
    std::string getBinHost() const;
    void setHost(std::string host);
    bool isAddress(const std::string &host) const;
    bool isLocal() const;
    void setBoundAddr();
    bool operator==(const Connection &o) const;
    bool operator!=(const Connection &o) const;

  private:
    void copyFrom(const Connection &o, const char *verb);
    void closeDescriptors();
    /// Outcome of one read or write call: EINTR/EAGAIN give 0; hard errors
    /// and the end of the stream close the connection.
    int ioResult(ssize_t r, bool isWrite);
    void flushOutgoing();
    void queueOutgoing(const char *data, size_t len);
    /// Waits (poll) until the write descriptor can take bytes.
    void waitWritable();
    bool connectTcp(const std::string &host, int port, bool nonBlocking);
    // The TLS session (socket_tls.cpp).
    bool tlsInit();
    void tlsStart(const std::string &name);
    bool tlsObjects() const;
    int tlsSocket() const;
    void tlsDrop();
    int tlsWrite(const void *buffer, int len);
    int tlsRead(void *buffer, int len);

    bool isTrueSocket;
    int sSend;
    int sRecv;
    Address boundAddr;
    Address remoteAddr;
    std::deque<std::function<void(int)>> closeCallbacks;
    uint64_t up;
    uint64_t down;
    int64_t conntime;
    Buffer downbuffer;
    Buffer upbuffer;
    std::string lastErr;
    bool isLocked;
    bool chunkedMode;
    bool blocking;
    bool shutdownOnClose;
    bool sslConnected;
    mbedtls_net_context *server_fd;
    mbedtls_entropy_context *entropy;
    mbedtls_ctr_drbg_context *ctr_drbg;
    mbedtls_ssl_context *ssl;
    mbedtls_ssl_config *conf;
    uint32_t skipCount;
    bool hadError;
  };

  // ------------------------------------------------------------ listening servers

  /// A listening TCP (IPv6 first, then IPv4) or unix-domain socket, or an
  /// inherited listening descriptor. Destruction never closes the
  /// descriptor: only close() and drop() do.
  class Server{
  public:
    Server();
    explicit Server(int existingSock);
    Server(int port, std::string hostname, bool nonblock = false);
    Server(std::string adres, bool nonblock = false);
    /// Takes over o's listener; o is left without one.
    Server &operator=(Server &&o);
    bool IPv6bind(int port, std::string hostname, bool nonblock);
    bool IPv4bind(int port, std::string hostname, bool nonblock);
    /// The next client; a connection that is not connected when none is
    /// waiting or the server closed (test connected() on the server).
    Connection accept(bool nonblock = false);
    void setBlocking(bool blocking);
    bool isBlocking();
    bool connected() const;
    void close();
    void drop();
    int getSocket();
    Address &getBoundAddr();
    std::string getError() const{return errors;}

  private:
    /// One TCP listening attempt in family fam (AF_INET6 or AF_INET).
    bool ipBind(int fam, int port, const std::string &host, bool nonblock);
    void readBoundAddr();
    std::string errors;
    int sock;
    Address boundAddr;
  };

  /// Adds the certificates of a PEM file to the authorities every TLS client
  /// trusts (loaded once per process from SSL_CERT_FILE, else the system
  /// bundle). Meant for tests; call it before sessions start.
  bool addTrustedCaFile(const std::string &path);

  // ------------------------------------------------------------- UDP connections

  /// A datagram socket (IPv6 dual-stack where possible, else IPv4) with a
  /// destination, optional bind with multicast membership, a paced send queue
  /// and a growable receive buffer (`data`).
  ///
  /// A connection handed to Event::Loop::addUDPConnection must be allocated
  /// with new: the loop deletes it when its descriptor is removed
  /// (Event::Loop::removeSocket).
  class UDPConnection{
  public:
    explicit UDPConnection(bool nonblock = false);
    UDPConnection(const void *destination, size_t destLen, const void *local, size_t localLen);
    explicit UDPConnection(const Address &destination, const Address &local = noAddress);
    UDPConnection(const UDPConnection &o);
    UDPConnection &operator=(const UDPConnection &o) = delete;
    ~UDPConnection();

    void init(bool nonblock, int family = AF_INET6);
    void allocateDestination(bool packetInfo);
    void setBlocking(bool blocking);
    void checkRecvBuf();
    void assimilate(int sock);
    void close();
    void drop();
    explicit operator bool() const;
    bool operator==(const UDPConnection &o) const;
    bool equals(const Address &remote, const Address &local) const;
    void setSocketFamily(int family);
    void setAddresses(const void *destination, size_t destLen, const void *local, size_t localLen);
    void SetDestination(std::string host, uint32_t port);
    bool setDestination(const Address &addr);
    bool setDestination(const sockaddr *addr, size_t len);
    /// Binds a new socket; joins the group when the address is multicast.
    /// Returns the bound port, 0 on failure (also when the socket was closed
    /// because no multicast group could be joined).
    uint16_t bind(int port, std::string iface = "", const std::string &multicastInterfaces = "");
    Address &getRemoteAddr();
    Address &getLocalAddr();
    Address &getBoundAddr();
    int getSock() const;
    void setIgnoreSendErrors(bool ign);
    void setMulticastTTL(size_t ttl);
    bool connect();

    void SendNow(const std::string &data);
    void SendNow(const char *data, size_t len);
    void SendNow(const char *data);
    void SendNow(const char *data, size_t len, sockaddr *dest, size_t destLen);
    /// Sends at once when nothing is queued and the last paced send is more
    /// than 10 ms old, else queues a copy. With DTLS and encrypt set the bytes
    /// go through the DTLS session.
    void sendPaced(const char *data, size_t len, bool encrypt = true);
    /// Microseconds (wall clock) until the next paced send; UINT64_MAX when
    /// nothing is queued. uTime 0 means now.
    uint64_t timeToNextPace(uint64_t uTime = 0);
    /// Sends queued datagrams at their pace for up to uSendWindow µs,
    /// returning early when the socket becomes readable. A budget of 0 sends
    /// exactly the head of the queue (which must not be empty).
    void sendPaced(uint64_t uSendWindow);
    /// True when `data` holds a datagram for the caller.
    bool Receive();
    bool onData();
    void swapSocket(UDPConnection &other);

    // DTLS-SRTP (socket_dtls.cpp). Without initDTLS these do nothing.
    /// Sets a DTLS 1.2 session up over this socket in the client or the
    /// server role, with the caller's certificate and key (kept by the
    /// caller while the session lives). Failures are logged.
    void initDTLS(mbedtls_x509_crt *cert, mbedtls_pk_context *key, bool isClient);
    /// One handshake step (the event loop's retransmissions); result ignored.
    void handshake();
    bool handshakeComplete();
    void deinitDTLS();
    /// Final DTLS retransmission deadline (Util::monotonicMs), 0 = none.
    uint64_t getDTLSDeadline() const;
    /// The session's receive and send: the oldest queued record (cut to len,
    /// the rest dropped) / the bytes sent unencrypted through sendPaced.
    int dTLSRead(unsigned char *buf, size_t len);
    int dTLSWrite(const unsigned char *buf, size_t len);
    /// Session reset after a cookie request or a failed handshake step.
    void dTLSReset();
    /// The session's timer: deadlines from now (0 cancels), and the number
    /// of deadlines reached (-1 when cancelled).
    void dTLSSetTimer(uint32_t intermediateMs, uint32_t finalMs);
    int dTLSGetTimer() const;
    /// The SHA-256 fingerprint ("sha-256 AB:CD:...", RFC 8122) the peer's
    /// certificate must have; the "sha-256 " prefix and case are optional.
    /// A peer without it or with another one fails the session.
    void setPeerFingerprint(const std::string &fingerprint);
    /// The peer certificate's fingerprint in that form; empty before the
    /// handshake completed or when the peer sent none.
    std::string getPeerFingerprint() const;
    /// The peer failed its fingerprint check: nothing goes through the session.
    bool dTLSFailed() const;

    Util::ResizeablePointer data;
    bool wasEncrypted;
    std::string cipher, clientKey, serverKey, clientSalt, serverSalt;

  private:
    bool sendCounted(ssize_t r, int errnum, bool pktinfo);
    void sendWithPacketInfo(const char *data, size_t len, sockaddr *dest, size_t destLen);
    int makeSocket(int fam);
    bool joinMulticast(const std::string &group, const std::string &ifaces);
    void readPacketInfo(void *msghdrPtr);

    int sock;
    Address remoteAddr;
    Address localAddr;
    Address boundAddr;
    uint32_t up;
    uint32_t down;
    int family;
    std::string multicastInterfaces;
    std::deque<Util::ResizeablePointer> pacedQueue;
    uint64_t lastPace;
    uint32_t interfaceIndex;
    bool hasPacketInfo;
    bool isBlocking;
    bool isConnected;
    bool ignoreSendErrors;
    bool pendingData;
    /// One datagram into data; false when none was waiting.
    bool receiveDatagram();
    /// 1 or 0: onData's answer for the datagram in data; -1: DTLS took it.
    int classifyDatagram();
    /// A copy of data to the records waiting for mbedtls, within the bound.
    void queueRecord();
    void clearRecords();
    /// One handshake step with its outcome handled.
    void handshakeStep();
    void handshakeDone();
    void exportKeyingMaterial();
    void setTransportId();

    bool hasDTLS;
    std::deque<Util::ResizeablePointer> dtlsRecords;
    /// Bytes held in dtlsRecords; past the bound new records are dropped.
    size_t dtlsRecordBytes;
    /// Records are being dropped (one warning per run of drops).
    bool dtlsDropping;
    uint64_t dtlsIntermediateDeadline;
    uint64_t dtlsFinalDeadline;
    bool followSender;
    bool dtlsClient;
    bool dtlsBroken;
    /// A client whose handshake failed waits for its final deadline to start over.
    bool dtlsRestarting;
    mbedtls_entropy_context *dtlsEntropy;
    mbedtls_ctr_drbg_context *dtlsDrbg;
    mbedtls_ssl_context *dtlsSsl;
    mbedtls_ssl_config *dtlsConf;
    mbedtls_ssl_cookie_ctx *dtlsCookie;
    Tls::ExportedKeys *dtlsKeys;
    std::string expectedPeer;
    std::string peerPrint;
    /// Sender of the last datagram received (empty when unknown).
    Address lastSender;
  };

  /// Name of an address family for messages.
  const char *familyName(int family);

}// namespace Socket
