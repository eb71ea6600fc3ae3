/// \file socket_mbedtls.cpp
/// The mbedtls adapter shared by TLS and DTLS sessions.
#include "socket_mbedtls.h"
#include "defines.h"
#include "timing.h"
#include "util.h"
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mbedtls/debug.h>
#include <mbedtls/error.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace{
  // Supplies what a TLS or DTLS session plugs into mbedtls: a certificate chain shared by the
  // whole process, socket callbacks, a timed handshake loop and export of session secrets. The
  // chain is filled on the first request for it or addition to it. The handshake loop depends on
  // the callbacks reporting a would-block result as want-read or want-write, which it then waits
  // out with poll. During the handshake mbedtls hands secrets to exportCallback, which copies TLS
  // 1.2 ones into the caller's ExportedKeys and appends to the key log when that is enabled.
  // Version branches keep one set of signatures for both mbedtls series.
  const char *systemBundle = "/etc/ssl/certs/ca-certificates.crt";

  // Guards chainLoaded and chain, both while loading and while adding files.
  std::mutex chainLock;
  bool chainLoaded = false;
  mbedtls_x509_crt chain;

  /// Parses one PEM file into the chain; false when nothing of it was usable.
  bool loadInto(const char *path){
    int r = mbedtls_x509_crt_parse_file(&chain, path);
    if (r < 0){
      ERROR_MSG("Could not load trusted certificates from %s: %s", Util::logSafe(path).c_str(),
                Socket::Tls::errorText(r).c_str());
      return false;
    }
    // A positive result is the number of certificates that failed to parse while the others were
    // added. With 2 bad entries in a large bundle the load therefore still counts as a success.
    if (r > 0){HIGH_MSG("Skipped %d unusable certificates in %s", r, Util::logSafe(path).c_str());}
    return true;
  }

  /// Call with chainLock held.
  void loadDefaultChain(){
    if (chainLoaded){return;}
    // Set before the load, so a failed load is not tried again and chain is initialised once; a
    // second init would forget certificates already added.
    chainLoaded = true;
    mbedtls_x509_crt_init(&chain);
    // secure_getenv returns null in a setuid process, so there the system bundle is used whatever
    // the environment says. A variable that is set but empty also falls back to it.
    const char *env = secure_getenv("SSL_CERT_FILE");
    loadInto((env && *env) ? env : systemBundle);
  }

  void debugOut(void *, int, const char *file, int line, const char *msg){
    fprintf(stderr, "%s:%04d: %s", file, line, msg);
    fflush(stderr);
  }

  // Limits the key log warning to one per process: exchange returns the old value, so just the
  // first writer sees false.
  std::atomic<bool> keyLogAnnounced(false);

  // Appends two lowercase digits per byte, high half first: 0x3f gives 3 (0x3f >> 4), then f (0x3f
  // & 15).
  void hexInto(std::string &out, const unsigned char *p, size_t len){
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; ++i){
      out += digits[p[i] >> 4];
      out += digits[p[i] & 15];
    }
  }

  // Copies, because the pointers belong to mbedtls and the caller reads the secrets later. A null
  // ctx means the callback was installed for the key log alone. present is set last, once the
  // other fields are filled.
  void storeKeys(void *ctx, const unsigned char *ms, const unsigned char *cr, const unsigned char *sr,
                 mbedtls_tls_prf_types prf){
    if (!ctx){return;}
    Socket::Tls::ExportedKeys *k = (Socket::Tls::ExportedKeys *)ctx;
    memcpy(k->master, ms, 48);
    memcpy(k->randoms, cr, 32);
    memcpy(k->randoms + 32, sr, 32);
    k->prf = prf;
    k->present = true;
  }

#if MBEDTLS_VERSION_MAJOR >= 3
  // Called once per secret. The type picks the key log label; a type not listed leaves label null
  // and is not logged. The TLS 1.3 secrets go to the log only, never to ctx.
  void exportCallback(void *ctx, mbedtls_ssl_key_export_type type, const unsigned char *secret, size_t len,
                      const unsigned char cr[32], const unsigned char sr[32], mbedtls_tls_prf_types prf){
    const char *label = 0;
    switch (type){
    case MBEDTLS_SSL_KEY_EXPORT_TLS12_MASTER_SECRET:
      label = "CLIENT_RANDOM";
      // storeKeys always copies 48 bytes, so a secret of another length must not reach it.
      if (len == 48){storeKeys(ctx, secret, cr, sr, prf);}
      break;
#if defined(MBEDTLS_SSL_PROTO_TLS1_3)
    case MBEDTLS_SSL_KEY_EXPORT_TLS1_3_CLIENT_HANDSHAKE_TRAFFIC_SECRET: label = "CLIENT_HANDSHAKE_TRAFFIC_SECRET"; break;
    case MBEDTLS_SSL_KEY_EXPORT_TLS1_3_SERVER_HANDSHAKE_TRAFFIC_SECRET: label = "SERVER_HANDSHAKE_TRAFFIC_SECRET"; break;
    case MBEDTLS_SSL_KEY_EXPORT_TLS1_3_CLIENT_APPLICATION_TRAFFIC_SECRET: label = "CLIENT_TRAFFIC_SECRET_0"; break;
    case MBEDTLS_SSL_KEY_EXPORT_TLS1_3_SERVER_APPLICATION_TRAFFIC_SECRET: label = "SERVER_TRAFFIC_SECRET_0"; break;
#endif
    default: break;
    }
    if (label && Socket::Tls::keyLogEnabled()){Socket::Tls::writeKeyLog(label, cr, secret, len);}
  }
#else
  // The 2.28 form passes no secret type or length; ms is the 48-byte master secret. Returning 0
  // reports success to mbedtls.
  int exportCallback(void *ctx, const unsigned char *ms, const unsigned char *, size_t, size_t, size_t,
                     const unsigned char cr[32], const unsigned char sr[32], mbedtls_tls_prf_types prf){
    storeKeys(ctx, ms, cr, sr, prf);
    if (Socket::Tls::keyLogEnabled()){Socket::Tls::writeKeyLog("CLIENT_RANDOM", cr, ms, 48);}
    return 0;
  }
#endif
}// namespace

namespace Socket{
  namespace Tls{
    std::string errorText(int code){
      char buf[200];
      mbedtls_strerror(code, buf, sizeof(buf));
      return buf;
    }

    mbedtls_x509_crt *trustedChain(){
      std::lock_guard<std::mutex> g(chainLock);
      loadDefaultChain();
      return &chain;
    }

    bool addTrustedFile(const std::string &path){
      std::lock_guard<std::mutex> g(chainLock);
      // The default chain comes first, so the file extends it instead of replacing it, and chain
      // is initialised before the parser appends to it.
      loadDefaultChain();
      return loadInto(path.c_str());
    }

    void setMinimumVersion(mbedtls_ssl_config *conf){
#if MBEDTLS_VERSION_MAJOR >= 3
      mbedtls_ssl_conf_min_tls_version(conf, MBEDTLS_SSL_VERSION_TLS1_2);
#else
      // Minor version 3 is TLS 1.2 on streams and DTLS 1.2 on datagrams.
      mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
#endif
    }

    void setDebugOutput(mbedtls_ssl_config *conf){mbedtls_ssl_conf_dbg(conf, debugOut, 0);}

    int parseKey(mbedtls_pk_context *pk, const unsigned char *key, size_t len, mbedtls_ctr_drbg_context *rng){
#if MBEDTLS_VERSION_MAJOR >= 3
      // The 3.x parser also wants a random source. No password is passed in either branch, so an
      // encrypted key gives an error.
      return mbedtls_pk_parse_key(pk, key, len, 0, 0, mbedtls_ctr_drbg_random, rng);
#else
      (void)rng;
      return mbedtls_pk_parse_key(pk, key, len, 0, 0);
#endif
    }

    bool handshakeOver(const mbedtls_ssl_context *ssl){
#if MBEDTLS_VERSION_MAJOR >= 3
      // The 3.x function takes a non-const pointer but only reads the state, so dropping const
      // here changes nothing.
      return mbedtls_ssl_is_handshake_over((mbedtls_ssl_context *)ssl);
#else
      return ssl->state == MBEDTLS_SSL_HANDSHAKE_OVER;
#endif
    }

    int sendCallback(void *ctx, const unsigned char *buf, size_t len){
      int fd = ((mbedtls_net_context *)ctx)->fd;
      if (fd < 0){return MBEDTLS_ERR_NET_INVALID_CONTEXT;}
      // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
      // by default end the process; with it the call fails with EPIPE. A partial send returns its
      // count, and mbedtls offers the rest again.
      ssize_t r = ::send(fd, buf, len, MSG_NOSIGNAL);
      if (r >= 0){return (int)r;}
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR){return MBEDTLS_ERR_SSL_WANT_WRITE;}
      if (errno == EPIPE || errno == ECONNRESET){return MBEDTLS_ERR_NET_CONN_RESET;}
      return MBEDTLS_ERR_NET_SEND_FAILED;
    }

    int recvCallback(void *ctx, unsigned char *buf, size_t len){
      int fd = ((mbedtls_net_context *)ctx)->fd;
      if (fd < 0){return MBEDTLS_ERR_NET_INVALID_CONTEXT;}
      ssize_t r = ::recv(fd, buf, len, 0);
      // Zero means the peer closed its side, and is passed on as such rather than as want-read.
      if (r >= 0){return (int)r;}
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR){return MBEDTLS_ERR_SSL_WANT_READ;}
      if (errno == EPIPE || errno == ECONNRESET){return MBEDTLS_ERR_NET_CONN_RESET;}
      return MBEDTLS_ERR_NET_RECV_FAILED;
    }

    int handshake(mbedtls_ssl_context *ssl, int fd, uint64_t ms){
      // One fixed deadline covers all waits: with ms at 5000 and 1200 already spent, the next poll
      // gets at most 3800.
      uint64_t deadline = Util::monotonicMs() + ms;
      while (true){
        int r = mbedtls_ssl_handshake(ssl);
        if (r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE){return r;}
        uint64_t now = Util::monotonicMs();
        // Tested after the handshake step, so even ms = 0 makes one attempt.
        if (now >= deadline){return MBEDTLS_ERR_SSL_TIMEOUT;}
        pollfd pfd = {fd, (short)(r == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT), 0};
        // poll takes an int, and a negative value would wait forever, hence the cap. A capped wait
        // that runs out just goes round the loop again.
        int left = (int)std::min<uint64_t>(deadline - now, INT_MAX);
        // Readiness, an expired wait and EINTR all lead back to the handshake call; the deadline
        // test ends the loop.
        if (poll(&pfd, 1, left) < 0 && errno != EINTR){return MBEDTLS_ERR_NET_POLL_FAILED;}
      }
    }

    bool keyLogEnabled(){
      const char *path = secure_getenv("SSLKEYLOGFILE");
      return path && *path;
    }

    void exportKeysBeforeSetup(mbedtls_ssl_config *conf, ExportedKeys *keys){
#if MBEDTLS_VERSION_MAJOR >= 3
      (void)conf;
      (void)keys;
#else
      // keys may be null here when only the key log is wanted; it becomes the ctx that storeKeys
      // tests.
      if (keys || keyLogEnabled()){mbedtls_ssl_conf_export_keys_ext_cb(conf, exportCallback, keys);}
#endif
    }

    void exportKeysAfterSetup(mbedtls_ssl_context *ssl, ExportedKeys *keys){
#if MBEDTLS_VERSION_MAJOR >= 3
      if (keys || keyLogEnabled()){mbedtls_ssl_set_export_keys_cb(ssl, exportCallback, keys);}
#else
      (void)ssl;
      (void)keys;
#endif
    }

    void writeKeyLog(const char *label, const unsigned char *clientRandom, const unsigned char *secret, size_t len){
      const char *path = secure_getenv("SSLKEYLOGFILE");
      if (!path || !*path){return;}
      // Opened anew for each line. O_APPEND places each write at the current end of the file, and
      // a newly created file is accessible to its owner only.
      int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd == -1){return;}
      if (!keyLogAnnounced.exchange(true)){
        WARN_MSG("Writing TLS session secrets to key log file %s (SSLKEYLOGFILE)", Util::logSafe(path).c_str());
      }
      // A CLIENT_RANDOM line with a 48-byte secret takes 13 + 1 + 64 + 1 + 96 + 2 = 177 bytes.
      std::string line = label;
      line += ' ';
      hexInto(line, clientRandom, 32);
      line += ' ';
      hexInto(line, secret, len);
      line += "\r\n";
      // One write per line, so concurrent sessions never interleave inside one.
      if (write(fd, line.data(), line.size()) != (ssize_t)line.size()){
        WARN_MSG("Could not append to the key log file: %s", strerror(errno));
      }
      close(fd);
    }
  }// namespace Tls
}// namespace Socket
