/// \file socket_tls.cpp
/// TLS sessions on stream connections: client set-up, server handshakes,
/// reads, writes and teardown.
#include "socket.h"
#include "socket_internal.h"
#include "socket_mbedtls.h"
#include <mbedtls/debug.h>
#include <mbedtls/entropy.h>

using namespace Socket::Internal;

namespace{
  /// Handshakes of both roles end here at the latest, blocking sockets too.
  const uint64_t handshakeMs = 10000;
  const char personalization[] = "vorn";
  const char reseedInput[] = "vornr";

  // The mbedtls free functions clear what a context holds but not the struct itself, which came
  // from new, so both steps are needed. Resetting the caller's pointer makes a second call do
  // nothing.
  template <class T> void release(T *&obj, void (*freeFn)(T *)){
    if (!obj){return;}
    freeFn(obj);
    delete obj;
    obj = 0;
  }
}// namespace

namespace Socket{
  bool addTrustedCaFile(const std::string &path){return Tls::addTrustedFile(path);}

  bool Connection::tlsObjects() const{return server_fd || ssl || conf || ctr_drbg || entropy;}

  // Initialises all five objects before the first step that can fail, so teardown after a failed
  // seeding never meets a half-built context. It must run before tlsStart, which uses them without
  // checks.
  bool Connection::tlsInit(){
    mbedtls_debug_set_threshold(0);
    server_fd = new mbedtls_net_context;
    mbedtls_net_init(server_fd);
    ssl = new mbedtls_ssl_context;
    mbedtls_ssl_init(ssl);
    conf = new mbedtls_ssl_config;
    mbedtls_ssl_config_init(conf);
    ctr_drbg = new mbedtls_ctr_drbg_context;
    mbedtls_ctr_drbg_init(ctr_drbg);
    entropy = new mbedtls_entropy_context;
    mbedtls_entropy_init(entropy);
    DONTEVEN_MSG("SSL init");
    if (mbedtls_ctr_drbg_seed(ctr_drbg, mbedtls_entropy_func, entropy, (const unsigned char *)personalization,
                              sizeof(personalization) - 1)){
      lastErr = "SSL socket init failed";
      FAIL_MSG("SSL socket init failed");
      close();
      return false;
    }
    return true;
  }

  // Runs the client handshake on the socket held in sSend. Nothing is returned: success shows only
  // in sslConnected, and a failure fills lastErr and closes the connection.
  void Connection::tlsStart(const std::string &name){
    // From here server_fd is the owner and tlsDrop closes the descriptor through it. Leaving the
    // number in sSend as well would risk a second close.
    server_fd->fd = sSend;
    sSend = -1;
    int r = mbedtls_ssl_config_defaults(conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (r){
      lastErr = Tls::errorText(r);
      FAIL_MSG("SSL config failed: %d: %s", r, lastErr.c_str());
      close();
      return;
    }
    Tls::setMinimumVersion(conf);
    // With required verification the handshake itself fails when the certificate does not chain to
    // trustedChain(); the flags read further down then give the reasons.
    mbedtls_ssl_conf_authmode(conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(conf, Tls::trustedChain(), 0);
    mbedtls_ssl_conf_rng(conf, mbedtls_ctr_drbg_random, ctr_drbg);
    Tls::setDebugOutput(conf);
    Tls::exportKeysBeforeSetup(conf, 0);
    r = mbedtls_ssl_setup(ssl, conf);
    if (!r){
      Tls::exportKeysAfterSetup(ssl, 0);
      // The name is sent to the server and is also what its certificate must match. It belongs to
      // the session, so it can only be set after the set-up.
      r = mbedtls_ssl_set_hostname(ssl, name.c_str());
    }
    if (r){
      lastErr = Tls::errorText(r);
      FAIL_MSG("SSL setup error %d: %s", r, lastErr.c_str());
      close();
      return;
    }
    mbedtls_ssl_set_bio(ssl, server_fd, Tls::sendCallback, Tls::recvCallback, 0);
    // The handshake waits with poll against its deadline, so the socket is
    // non-blocking while it runs.
    if (blocking){setNonBlockFlag(server_fd->fd, true);}
    r = Tls::handshake(ssl, server_fd->fd, handshakeMs);
    // Done before r is looked at, so success and failure both restore the mode the caller chose.
    if (blocking){setNonBlockFlag(server_fd->fd, false);}
    if (r){
      if (r == MBEDTLS_ERR_SSL_TIMEOUT){
        lastErr = "handshake timeout";
      }else{
        lastErr = Tls::errorText(r);
        uint32_t flags = mbedtls_ssl_get_verify_result(ssl);
        // All bits set means that no verification result exists, so there would be no reasons to
        // list.
        if (r == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED && flags && flags != (uint32_t)-1){
          char info[256];
          if (mbedtls_x509_crt_verify_info(info, sizeof(info), "", flags) > 0){
            // One line: the library ends each reason with a newline.
            for (char *c = info; *c; ++c){
              if (*c == '\n'){*c = ';';}
            }
            lastErr += std::string(" (") + info + ")";
          }
        }
      }
      FAIL_MSG("SSL handshake error %d: %s", r, lastErr.c_str());
      close();
      return;
    }
    sslConnected = true;
    DONTEVEN_MSG("SSL connect success");
  }

  // Server side of the handshake. The configuration and generator stay the caller's: they are not
  // stored in conf or ctr_drbg, so tlsDrop does not free them, and sslConf must outlive the
  // session because ssl refers to it.
  bool Connection::sslAccept(mbedtls_ssl_config *sslConf, mbedtls_ctr_drbg_context *dbrg){
    int fd = getSocket();
    // This exit leaves the connection as it was, while each later failure closes it because the
    // descriptor has moved by then.
    if (fd < 0 || tlsObjects()){
      lastErr = "no socket for a TLS session";
      FAIL_MSG("Could not set up SSL connection: %s", lastErr.c_str());
      return false;
    }
    // The network context owns the socket from here on.
    server_fd = new mbedtls_net_context;
    mbedtls_net_init(server_fd);
    server_fd->fd = fd;
    sSend = -1;
    sRecv = -1;
    ssl = new mbedtls_ssl_context;
    mbedtls_ssl_init(ssl);
    if (mbedtls_ctr_drbg_reseed(dbrg, (const unsigned char *)reseedInput, sizeof(reseedInput) - 1)){
      lastErr = "Could not reseed";
      FAIL_MSG("Could not reseed");
      close();
      return false;
    }
    Tls::exportKeysBeforeSetup(sslConf, 0);
    int r = mbedtls_ssl_setup(ssl, sslConf);
    if (r){
      lastErr = Tls::errorText(r);
      FAIL_MSG("Could not set up SSL connection");
      close();
      return false;
    }
    Tls::exportKeysAfterSetup(ssl, 0);
    // Unlike in tlsStart, the socket stays non-blocking after the handshake.
    setNonBlockFlag(fd, true);
    blocking = false;
    mbedtls_ssl_set_bio(ssl, server_fd, Tls::sendCallback, Tls::recvCallback, 0);
    r = Tls::handshake(ssl, fd, handshakeMs);
    if (r){
      lastErr = (r == MBEDTLS_ERR_SSL_TIMEOUT) ? "handshake timeout" : Tls::errorText(r);
      WARN_MSG("Could not handshake, SSL error: %s (%d)", lastErr.c_str(), r);
      close();
      return false;
    }
    sslConnected = true;
    HIGH_MSG("Started SSL connection handler");
    return true;
  }

  // A result of 0 covers a closed connection, an unusable length, a session that has to wait and a
  // fatal error; only the last sets hadError and closes here. A positive result may be less than
  // len, so the caller has to send the rest.
  int Connection::tlsWrite(const void *buffer, int len){
    DONTEVEN_MSG("SSL iwrite");
    if (!connected() || len <= 0){return 0;}
    int r = mbedtls_ssl_write(ssl, (const unsigned char *)buffer, len);
    if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE){return 0;}
    if (r < 0){
      hadError = true;
      lastErr = Tls::errorText(r);
      INSANE_MSG("Could not iwrite data! Error: %s", lastErr.c_str());
      close();
      return 0;
    }
    up += r;
    return r;
  }

  // Returns 0 both for no data yet and for an ended session. A peer that ends the stream, with or
  // without a close notification, does not count as an error; other failures set hadError.
  int Connection::tlsRead(void *buffer, int len){
    DONTEVEN_MSG("SSL iread");
    if (!connected() || len <= 0){return 0;}
    int r = mbedtls_ssl_read(ssl, (unsigned char *)buffer, len);
    if (r > 0){
      down += r;
      return r;
    }
    if (r == 0){
      DONTEVEN_MSG("Socket closed by remote");
      close();
      return 0;
    }
    if (r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY){
      close();
      return 0;
    }
    if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE){return 0;}
    hadError = true;
    std::string text = Tls::errorText(r);
    lastErr = text;
    INFO_MSG("Read returns %d: %s (%s)", r, text.c_str(), lastErr.c_str());
    close();
    return 0;
  }

  void Connection::tlsDrop(){
    // Remembered because the flag is cleared first, while the close notification is due only after
    // a finished handshake.
    bool established = sslConnected;
    sslConnected = false;
    DONTEVEN_MSG("SSL close");
    int fd = server_fd ? server_fd->fd : -1;
    if (ssl && established && fd >= 0){
      // Never block in teardown: a peer that stopped reading would hold us.
      setNonBlockFlag(fd, true);
      mbedtls_ssl_close_notify(ssl);
    }
    // Users go before what they use: the session refers to conf, conf to the generator and the
    // generator to the entropy source. After sslAccept the last three are null and skipped.
    release(ssl, mbedtls_ssl_free);
    release(conf, mbedtls_ssl_config_free);
    release(ctr_drbg, mbedtls_ctr_drbg_free);
    release(entropy, mbedtls_entropy_free);
    if (server_fd){
      // The callbacks run while the descriptor is still open, so its number cannot have been
      // reused by another socket yet.
      if (fd >= 0){
        for (auto &cb : closeCallbacks){cb(fd);}
      }
      closeCallbacks.clear();
      mbedtls_net_free(server_fd);
      delete server_fd;
      server_fd = 0;
    }
  }
}// namespace Socket
