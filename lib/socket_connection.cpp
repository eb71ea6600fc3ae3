/// \file socket_connection.cpp
/// Stream connections over sockets, pipes and descriptors.
#include "socket.h"
#include "socket_internal.h"
#include "socket_mbedtls.h"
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

  // -------------------------------------------------------------- Connection

  Connection::Connection(){clear();}
  Connection::Connection(int sockNo){
    clear();
    open(sockNo);
  }
  Connection::Connection(int write, int read){
    clear();
    open(write, read);
  }
  // Works on its own duplicate of sockNo, so closing this object leaves the caller's descriptor
  // open.
  Connection::Connection(clone, int sockNo){
    clear();
    int copy = dup(sockNo);
    if (copy == -1){
      lastErr = strerror(errno);
      FAIL_MSG("Could not duplicate socket %d: %s", sockNo, lastErr.c_str());
      return;
    }
    open(copy);
    // This has to follow open(), whose clear() turns the flag back on. With it off, close() skips
    // the shutdown that would end the stream for every holder of the socket.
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
    // The old descriptors are closed before clear() overwrites their numbers, or they would leak.
    drop();
    clear();
    copyFrom(o, "Assigning");
    return *this;
  }

  Connection::~Connection(){
    // A flock() lock belongs to the open file, not to one descriptor, so closing alone would leave
    // it held while a duplicate lives.
    unlock();
    drop();
  }

  // Takes over counters, addresses and received data, then duplicates the descriptors so that both
  // objects can close their own. Queued output, the lock and close callbacks stay with the
  // original. A source that isn't connected leaves the target as clear() made it.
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
    // A TLS session can't be shared by duplicating a descriptor, so such a copy keeps the data and
    // statistics but is not connected.
    if (o.sslConnected){return;}
    if (o.sSend >= 0){sSend = dup(o.sSend);}
    if (o.sRecv >= 0){sRecv = dup(o.sRecv);}
    if ((o.sSend >= 0 && sSend == -1) || (o.sRecv >= 0 && sRecv == -1)){
      lastErr = strerror(errno);
      FAIL_MSG("Could not duplicate socket: %s", lastErr.c_str());
    }
    HIGH_MSG("Socket original = (%d / %d), copy = (%d / %d)", o.sSend, o.sRecv, sSend, sRecv);
  }

  // Sets the state of an unconnected object without closing or freeing anything, so a live object
  // needs drop() first. lastErr is left alone and outlasts a reset.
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
    // Monotonic seconds, so changes to the wall clock don't disturb it; it is no calendar time.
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

  void Connection::open(int write, int read){
    drop();
    clear();
    sSend = write;
    isTrueSocket = checkTrueSocket(write);
    // A socket carries both directions on sSend, and sRecv stays -1. Only a separate read
    // descriptor, such as the other end of a pipe pair, is kept here; one number in both fields
    // would invite a double close.
    if (write != read && !isTrueSocket){sRecv = read;}
    // A read-only connection takes its mode from the descriptor it reads.
    int modeFd = (write >= 0) ? write : read;
    if (modeFd >= 0){
      int flags = fcntl(modeFd, F_GETFL, 0);
      // When the flags can't be read, the connection is taken as blocking.
      blocking = (flags == -1) || !(flags & O_NONBLOCK);
    }
    setBoundAddr();
  }

  // The environment value is a fallback for pipes and other descriptors: for a real socket the
  // address the kernel reports replaces it.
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
    // The path needs room for a closing zero, which the memset() above provides. With a field of
    // 108 bytes, as on Linux, 107 is the longest path accepted.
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
    if (useTls){
      // The TLS state is prepared before any network traffic, so a failure here costs no
      // connection attempt.
      if (!tlsInit()){return;}
      DONTEVEN_MSG("SSL connect");
    }
    if (!connectTcp(host, port, nonBlocking)){return;}
    int on = 1;
    if (setsockopt(sSend, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on))){
      WARN_MSG("Could not set keep-alive on socket %d: %s", sSend, strerror(errno));
    }
    setBoundAddr();
    // The handshake needs the connected socket, so it comes last. Without a separate server name,
    // the host that was dialled is used.
    if (useTls){tlsStart(serverName.size() ? serverName : host);}
  }

  // Tries each resolved address in turn and keeps the first that connects. An attempt waits for at
  // most five polls of one second, so a host with three silent addresses can take about 15
  // seconds. Failures are gathered in lastErr.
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
      // The connect runs non-blocking whatever the caller asked for, so that the polls below can
      // limit its time; setBlocking() applies the wanted mode once it succeeds.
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
          // Writable only means that the attempt has ended. SO_ERROR tells how, with 0 for
          // success.
          if (getsockopt(sSend, SOL_SOCKET, SO_ERROR, &err, &len)){err = errno;}
          break;
        }
        ++waits;
      }
      if (!err){
        HIGH_MSG("Connect success!");
        remoteAddr.assign(p->ai_addr, p->ai_addrlen);
        // This is called on success alone; a failed socket is closed below and the next address
        // gets a new one.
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

  // The shutdown ends the stream for duplicates in other objects or processes too, while drop()
  // alone just gives up this object's descriptors.
  void Connection::close(){
    if (sSend != -1 && shutdownOnClose && isTrueSocket){shutdown(sSend, SHUT_RDWR);}
    drop();
  }

  void Connection::drop(){
    // Output still waiting is discarded, not flushed; a caller that needs it sent must see the
    // queue empty before closing.
    upbuffer.clear();
    if (tlsObjects()){tlsDrop();}
    if (!connected()){return;}
    closeDescriptors();
  }

  void Connection::closeDescriptors(){
    if (sSend != -1){
      HIGH_MSG("Socket %d closed", sSend);
      int fd = sSend;
      closeRetry(fd);
      if (sRecv == fd){sRecv = -1;}
      // The fields are reset before the callbacks run, so a callback that looks at this connection
      // finds the descriptor gone. It gets the old number, already closed, which is fit for
      // lookups in a table but not for I/O.
      sSend = -1;
      for (auto &cb : closeCallbacks){cb(fd);}
    }
    if (sRecv != -1){
      int fd = sRecv;
      closeRetry(fd);
      sRecv = -1;
      for (auto &cb : closeCallbacks){cb(fd);}
    }
    // Callbacks serve one connection and don't carry over when the object is opened again.
    closeCallbacks.clear();
  }

  // O_NONBLOCK belongs to the open file, so this also changes the mode for duplicates, whose own
  // blocking field does not follow.
  void Connection::setBlocking(bool b){
    blocking = b;
    if (server_fd && server_fd->fd >= 0){setNonBlockFlag(server_fd->fd, !b);}
    if (sSend >= 0){setNonBlockFlag(sSend, !b);}
    if (sRecv >= 0 && sRecv != sSend){setNonBlockFlag(sRecv, !b);}
  }

  bool Connection::isBlocking() const{return blocking;}

  bool Connection::lock(){
    if (isLocked){return true;}
    // LOCK_NB makes this return false at once when another holder has the lock. Repeated calls
    // don't nest: one unlock() releases it.
    isLocked = (flock(getSocket(), LOCK_EX | LOCK_NB) == 0);
    return isLocked;
  }

  void Connection::unlock(){
    if (!isLocked){return;}
    flock(getSocket(), LOCK_UN | LOCK_NB);
    isLocked = false;
  }

  int Connection::tlsSocket() const{return server_fd ? server_fd->fd : -1;}
  int Connection::getSocket() const{
    if (server_fd){return tlsSocket();}
    return sSend != -1 ? sSend : sRecv;
  }
  int Connection::getReadSocket() const{
    if (server_fd){return tlsSocket();}
    return sRecv != -1 ? sRecv : sSend;
  }
  // Gives -1 for pipes and plain files, for callers that need a descriptor on which socket calls
  // work.
  int Connection::getPureSocket() const{
    if (server_fd){return tlsSocket();}
    return isTrueSocket ? sSend : -1;
  }
  bool Connection::connected() const{return sslConnected || sSend >= 0 || sRecv >= 0;}
  Connection::operator bool() const{return connected();}

  // Writes queued parts, oldest first, until the queue is empty or the descriptor takes no more. A
  // part written in full is only cleared; the size() in the loop condition removes it.
  void Connection::flushOutgoing(){
    while (upbuffer.size() && connected()){
      std::string &part = upbuffer.get();
      int r = iwrite(part.data(), (int)part.size());
      // A write that fails closes the connection, which empties upbuffer, so part must not be
      // touched after a result of 0.
      if (r <= 0){return;}
      if ((size_t)r < part.size()){
        // A short write means the descriptor is full. The unsent tail stays as the oldest part,
        // and the next flush goes on from there.
        part.erase(0, r);
        return;
      }
      part.clear();
    }
  }

  void Connection::queueOutgoing(const char *data, size_t len){
    // Queued output is cut by size only; one append takes a 32-bit length.
    upbuffer.splitter.clear();
    // Pieces of 1 GiB keep each length within 32 bits. append() then cuts them further: 10000
    // bytes become parts of 4096, 4096 and 1808.
    for (size_t p = 0; p < len; p += 0x40000000){upbuffer.append(data + p, (uint32_t)std::min<size_t>(len - p, 0x40000000));}
  }

  // Waits at most one second, so the loop in send() regularly checks again whether the connection
  // is still open.
  void Connection::waitWritable(){
    int fd = getSocket();
    if (fd < 0){return;}
    pollfd pfd = {fd, POLLOUT, 0};
    if (poll(&pfd, 1, 1000) < 0 && errno != EINTR){
      WARN_MSG("Waiting for socket %d to become writable failed: %s", fd, strerror(errno));
    }
  }

  // In blocking mode this returns once all is written or the connection is closed. In non-blocking
  // mode it makes one write and queues the rest: of 120000 bytes at most 51200 go out now, and at
  // least 68800 wait for a later call. There is no result, so callers check connected().
  void Connection::send(const char *data, size_t len){
    if (!blocking){
      // Older output goes first. If some of it remains, the new data joins the queue, since
      // writing it directly would put it ahead in the stream. A call with zero length thus serves
      // as a plain flush.
      flushOutgoing();
      if (!connected() || !len){return;}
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

  // In chunked mode each call becomes one HTTP chunk: 26 bytes are sent as "1a", a line break, the
  // data and another line break. The length is hexadecimal.
  void Connection::SendNow(const char *data, size_t len){
    if (!chunkedMode){
      send(data, len);
      return;
    }
    // A chunk of size zero marks the end of an HTTP body, so an empty call finishes the body and
    // leaves chunked mode.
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

  int Connection::iwrite(const void *buffer, int len){
    if (sslConnected){return tlsWrite(buffer, len);}
    if (!connected() || len <= 0){return 0;}
    // Bytes to be skipped are reported as written but never reach the descriptor or the up
    // counter. With 3 to skip and 10 given, 7 are written and 3 are added to the result; with 10
    // to skip and 4 given, 6 remain.
    if (skipCount){
      if (skipCount < (uint32_t)len){
        uint32_t skipped = skipCount;
        skipCount = 0;
        return skipped + iwrite((const char *)buffer + skipped, len - skipped);
      }
      skipCount -= len;
      return len;
    }
    ssize_t r;
    if (isTrueSocket){
      // MSG_NOSIGNAL makes a closed peer show up as an error here instead of a SIGPIPE that could
      // end the process.
      r = ::send(sSend, buffer, len, MSG_NOSIGNAL);
    }else{
      r = ::write(sSend, buffer, len);
    }
    return ioResult(r, true);
  }

  bool Connection::iwrite(std::string &buffer){
    if (buffer.empty()){return false;}
    // The length is capped at the largest int; the erase below leaves the rest for the next call.
    int r = iwrite(buffer.data(), (int)std::min<size_t>(buffer.size(), 0x7FFFFFFF));
    if (r <= 0){return false;}
    buffer.erase(0, r);
    return true;
  }

  // The flags count only for recv(). The TLS and read() paths ignore them, so a peek there
  // consumes what it reads.
  int Connection::iread(void *buffer, int len, int flags){
    if (sslConnected){return tlsRead(buffer, len);}
    if (!connected() || len <= 0){return 0;}
    ssize_t r;
    if (sRecv == -1 && isTrueSocket){
      r = recv(sSend, buffer, len, flags);
    }else{
      r = ::read(sRecv, buffer, len);
    }
    return ioResult(r, false);
  }

  // Both directions end here. A result of 0 can mean either no progress for now or a connection
  // just closed, and connected() tells the two apart.
  int Connection::ioResult(ssize_t r, bool isWrite){
    if (r < 0){
      // The descriptor is merely busy or the call was interrupted, so the connection stays open
      // and the caller may try again.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK){return 0;}
      hadError = true;
      // errno is saved before close(), whose system calls could overwrite it.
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

  // Makes one read of at most 4096 bytes, so a caller that wants everything available repeats it
  // until false.
  bool Connection::iread(Buffer &buffer, int flags){
    char cbuffer[4096];
    int r = iread(cbuffer, sizeof(cbuffer), flags);
    if (r <= 0){return false;}
    buffer.append(cbuffer, r);
    return true;
  }

  bool Connection::spool(bool force){
    if (force || downbuffer.size() <= 5000){return iread(downbuffer);}
    // Past 5000 parts, the call compacts instead of reading and returns true although nothing new
    // arrived. For 5001 parts of 4096 bytes the total passes 16777216, so the target is 16384 and
    // every four parts become one. If nothing can be merged, the connection is closed.
    if (downbuffer.compact()){return true;}
    close();
    return false;
  }

  bool Connection::peek(){
    // Peeked bytes stay in the socket and are returned again by the next read, so leaving them
    // here would store them twice.
    downbuffer.clear();
    return iread(downbuffer, MSG_PEEK);
  }

  Buffer &Connection::Received(){return downbuffer;}
  const Buffer &Connection::Received() const{return downbuffer;}

  uint64_t Connection::sendingBlocked(uint64_t limit){
    if (!upbuffer.size()){return 0;}
    // The limit is clamped before the cast to 32 bits, as a larger one could wrap to a small
    // number.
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

  // Replaces the recorded peer address without touching the socket. "PIPE" or a name that gives no
  // address leaves it empty.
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
  bool Connection::operator==(const Connection &o) const{return sSend == o.sSend && sRecv == o.sRecv;}
  bool Connection::operator!=(const Connection &o) const{return !(*this == o);}

}// namespace Socket
