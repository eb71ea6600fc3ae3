/// \file socket_mbedtls.h
/// The one adapter between the socket code and mbedtls: it hides the
/// differences between the 2.28 and 3.x series and holds what TLS and DTLS
/// sessions share (trusted authorities, send/receive callbacks, handshake
/// waits, key export and the key log). Not part of the library interface;
/// test programs that build server configurations use it too.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/version.h>
#include <mbedtls/x509_crt.h>
#include <string>

namespace Socket{
  namespace Tls{
    /// mbedtls' text for an error code.
    std::string errorText(int code);

    /// The process-wide trusted authorities: SSL_CERT_FILE when set, else
    /// the system bundle, loaded on first use. Never null; may be empty, in
    /// which case every verifying handshake fails.
    mbedtls_x509_crt *trustedChain();
    /// Adds the certificates of a PEM file to the trusted authorities.
    bool addTrustedFile(const std::string &path);

    /// Refuses protocol versions below (D)TLS 1.2 (2.28 allows TLS 1.0).
    void setMinimumVersion(mbedtls_ssl_config *conf);
    /// Debug output of the library goes to standard error ("%s:%04d: %s").
    void setDebugOutput(mbedtls_ssl_config *conf);

    /// Parses a PEM or DER private key (text keys need their NUL counted in len).
    int parseKey(mbedtls_pk_context *pk, const unsigned char *key, size_t len, mbedtls_ctr_drbg_context *rng);

    /// True once the handshake has finished: the state equals "over" (in
    /// 2.28 two further states follow it, so "at or beyond" is wrong).
    bool handshakeOver(const mbedtls_ssl_context *ssl);

    /// Stream send and receive on ctx (an mbedtls_net_context): MSG_NOSIGNAL
    /// sends; EAGAIN and EINTR give want-write/want-read, EPIPE and
    /// ECONNRESET a reset.
    int sendCallback(void *ctx, const unsigned char *buf, size_t len);
    int recvCallback(void *ctx, unsigned char *buf, size_t len);

    /// Runs the handshake on descriptor fd (non-blocking), waiting with poll
    /// in the direction mbedtls asks for, at most ms in all. 0 on success,
    /// MBEDTLS_ERR_SSL_TIMEOUT at the deadline, else mbedtls' error.
    int handshake(mbedtls_ssl_context *ssl, int fd, uint64_t ms);

    /// What a TLS 1.2 session exported: its master secret, both randoms
    /// (client first) and the PRF it uses.
    struct ExportedKeys{
      bool present = false;
      unsigned char master[48];
      unsigned char randoms[64];
      mbedtls_tls_prf_types prf = MBEDTLS_SSL_TLS_PRF_NONE;
    };

    /// True when SSLKEYLOGFILE names a key log file.
    bool keyLogEnabled();
    /// Installs the key export: on the configuration before mbedtls_ssl_setup
    /// (2.28) and on the session after it (3.x), so callers make both calls.
    /// Installed when the key log is enabled or keys is not null; keys
    /// receives the session's secrets.
    void exportKeysBeforeSetup(mbedtls_ssl_config *conf, ExportedKeys *keys);
    void exportKeysAfterSetup(mbedtls_ssl_context *ssl, ExportedKeys *keys);
    /// Appends one key log line ("LABEL <client random> <secret>").
    void writeKeyLog(const char *label, const unsigned char *clientRandom, const unsigned char *secret, size_t len);
  }// namespace Tls
}// namespace Socket
