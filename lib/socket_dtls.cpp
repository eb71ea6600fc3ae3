/// \file socket_dtls.cpp
/// DTLS-SRTP on UDP connections: set-up, records between the socket and
/// the session, handshake timers, cookies and the SRTP keying material.
#include "encodings.h"
#include "secure.h"
#include "socket.h"
#include "socket_internal.h"
#include "socket_mbedtls.h"
#include "timing.h"
#include <cctype>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/ssl_cookie.h>

using namespace Socket::Internal;

namespace{
  const char personalization[] = "vorn-dtls";
  /// The transport id when the sender is unknown.
  const char fallbackId[] = "vorn";
  // Records held for mbedtls: it takes at most one a call, and none while a
  // failed client waits to start over, so a peer's datagrams could pile up.
  const size_t maxQueuedRecords = 1024;
  // Both limits apply: many tiny records meet the count first, while records averaging over 4096
  // bytes meet this one.
  const size_t maxQueuedBytes = 4 * 1024 * 1024;
  /// The client's handshake retransmission waits.
  const uint32_t clientMinTimeoutMs = 100;
  // This is also the pause before a failed client starts over, as handshakeStep() explains.
  const uint32_t clientMaxTimeoutMs = 1000;
  const uint16_t srtpProfiles[] = {MBEDTLS_TLS_SRTP_AES128_CM_HMAC_SHA1_80, MBEDTLS_TLS_SRTP_AES128_CM_HMAC_SHA1_32,
                                   MBEDTLS_TLS_SRTP_UNSET};

  // Returns a copy, so the text outlives the local buffer.
  std::string dtlsError(int code){
    char buf[1024];
    mbedtls_strerror(code, buf, sizeof(buf));
    return buf;
  }

  // mbedtls hands back the pointer given at set-up, which is the connection itself. It must
  // therefore stay at the same address while the session lives.
  int sendCb(void *ctx, const unsigned char *buf, size_t len){return ((Socket::UDPConnection *)ctx)->dTLSWrite(buf, len);}
  int recvCb(void *ctx, unsigned char *buf, size_t len){return ((Socket::UDPConnection *)ctx)->dTLSRead(buf, len);}
  void setTimerCb(void *ctx, uint32_t intMs, uint32_t finMs){((Socket::UDPConnection *)ctx)->dTLSSetTimer(intMs, finMs);}
  int getTimerCb(void *ctx){return ((Socket::UDPConnection *)ctx)->dTLSGetTimer();}

  /// Upper-case hex pairs joined by colons, the "sha-256 " prefix dropped.
  std::string normalFingerprint(const std::string &fp){
    std::string s = fp;
    // The prefix is matched without regard to case and dropped only when something follows it.
    if (s.size() > 8 && !strncasecmp(s.c_str(), "sha-256 ", 8)){s.erase(0, 8);}
    for (char &c : s){c = (char)toupper((unsigned char)c);}
    return s;
  }

  uint16_t negotiatedProfile(const mbedtls_ssl_context *ssl){
    mbedtls_dtls_srtp_info info;
    mbedtls_ssl_get_dtls_srtp_negotiation_result(ssl, &info);
#if MBEDTLS_VERSION_MAJOR >= 3
    return info.MBEDTLS_PRIVATE(chosen_dtls_srtp_profile);
#else
    return info.chosen_dtls_srtp_profile;
#endif
  }
}// namespace

namespace Socket{
  // Builds a new session, as server or client. The expected fingerprint is not reset, so it may be
  // set before or after this call, as long as the handshake has not finished.
  void UDPConnection::initDTLS(mbedtls_x509_crt *cert, mbedtls_pk_context *key, bool isClient){
    deinitDTLS(); // also empties the record queue
    hasDTLS = true;
    dtlsClient = isClient;
    dtlsBroken = false;
    peerPrint.clear();
    dtlsEntropy = Tls::makeObject(mbedtls_entropy_init);
    dtlsDrbg = Tls::makeObject(mbedtls_ctr_drbg_init);
    dtlsSsl = Tls::makeObject(mbedtls_ssl_init);
    dtlsConf = Tls::makeObject(mbedtls_ssl_config_init);
    dtlsCookie = Tls::makeObject(mbedtls_ssl_cookie_init);
    dtlsKeys = new Tls::ExportedKeys;

    // Cookies, the handshake and the session all draw on this generator, so it is seeded before
    // anything else is set.
    int r = mbedtls_ctr_drbg_seed(dtlsDrbg, mbedtls_entropy_func, dtlsEntropy, (const unsigned char *)personalization,
                                  sizeof(personalization) - 1);
    if (r){
      FAIL_MSG("dTLS could not init drbg seed: %s", dtlsError(r).c_str());
      return;
    }
    r = mbedtls_ssl_config_defaults(dtlsConf, isClient ? MBEDTLS_SSL_IS_CLIENT : MBEDTLS_SSL_IS_SERVER,
                                    MBEDTLS_SSL_TRANSPORT_DATAGRAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (r){
      FAIL_MSG("dTLS could not set defaults: %s", dtlsError(r).c_str());
      return;
    }
    Tls::setMinimumVersion(dtlsConf);
    // Optional, not none: the server asks for a certificate (as WebRTC peers
    // expect) and the peer's certificate is kept for the fingerprint check.
    mbedtls_ssl_conf_authmode(dtlsConf, MBEDTLS_SSL_VERIFY_OPTIONAL);
    mbedtls_ssl_conf_rng(dtlsConf, mbedtls_ctr_drbg_random, dtlsDrbg);
    mbedtls_ssl_conf_ca_chain(dtlsConf, cert, 0);
    mbedtls_ssl_conf_cert_profile(dtlsConf, &mbedtls_x509_crt_profile_default);
    r = mbedtls_ssl_conf_dtls_srtp_protection_profiles(dtlsConf, srtpProfiles);
    // Only a warning: the session can still come up, but without a negotiated SRTP profile
    // exportKeyingMaterial() yields no keys.
    if (r){WARN_MSG("dTLS could not set SRTP profiles: %s", dtlsError(r).c_str());}
    r = mbedtls_ssl_conf_own_cert(dtlsConf, cert, key);
    if (r){
      FAIL_MSG("dTLS could not set certificate: %s", dtlsError(r).c_str());
      return;
    }
    if (isClient){
      mbedtls_ssl_conf_handshake_timeout(dtlsConf, clientMinTimeoutMs, clientMaxTimeoutMs);
      mbedtls_ssl_conf_session_tickets(dtlsConf, MBEDTLS_SSL_SESSION_TICKETS_DISABLED);
    }else{
      // The cookie makes a client prove that it receives at its address before the server does
      // costly handshake work.
      r = mbedtls_ssl_cookie_setup(dtlsCookie, mbedtls_ctr_drbg_random, dtlsDrbg);
      if (r){
        FAIL_MSG("dTLS could not set SSL cookie: %s", dtlsError(r).c_str());
        return;
      }
      mbedtls_ssl_conf_dtls_cookies(dtlsConf, mbedtls_ssl_cookie_write, mbedtls_ssl_cookie_check, dtlsCookie);
    }
    Tls::exportKeysBeforeSetup(dtlsConf, dtlsKeys);
    // The session keeps a pointer to the configuration, so the settings above are complete by now
    // and dtlsConf has to outlive dtlsSsl.
    r = mbedtls_ssl_setup(dtlsSsl, dtlsConf);
    if (r){
      FAIL_MSG("dTLS could not setup: %s", dtlsError(r).c_str());
      return;
    }
    Tls::exportKeysAfterSetup(dtlsSsl, dtlsKeys);
    // The read callback never waits, and no blocking variant is given; records come from the queue
    // that classifyDatagram() fills.
    mbedtls_ssl_set_bio(dtlsSsl, this, sendCb, recvCb, 0);
    // The timer is kept as deadlines that are only compared when asked, so retransmission needs
    // someone to call handshake() when getDTLSDeadline() has passed.
    mbedtls_ssl_set_timer_cb(dtlsSsl, this, setTimerCb, getTimerCb);
    if (isClient){
      // A client speaks first: this sends its hello. Later steps follow from arriving datagrams or
      // from handshake().
      mbedtls_ssl_handshake(dtlsSsl);
    }else{
      setTransportId();
    }
  }

  void UDPConnection::setTransportId(){
    // The sender's address and port: a cookie is then only valid from the
    // address it was sent to.
    std::string id;
    if (lastSender){
      id = lastSender.binForm();
      uint16_t port = lastSender.port();
      // The port is added high byte first: 5004 becomes the bytes 0x13 and 0x8C.
      id += (char)(port >> 8);
      id += (char)(port & 0xFF);
    }
    // With no address there are at most the two port bytes, too little to tell senders apart.
    if (id.size() < 3){id = fallbackId;}
    int r = mbedtls_ssl_set_client_transport_id(dtlsSsl, (const unsigned char *)id.data(), id.size());
    if (r){WARN_MSG("dTLS could not set transport ID: %s", dtlsError(r).c_str());}
  }

  void UDPConnection::clearRecords(){
    // Queue, byte count and drop flag change together, or the limits in queueRecord() would be
    // checked against stale numbers.
    dtlsRecords.clear();
    dtlsRecordBytes = 0;
    dtlsDropping = false;
  }

  void UDPConnection::deinitDTLS(){
    // This happens even without a session, so initDTLS() always starts from an empty queue.
    clearRecords();
    dtlsRestarting = false;
    if (!hasDTLS){return;}
    // Users go before what they use: the session points to the configuration, which points to the
    // cookie state and the generator, which draws on the entropy source.
    Tls::release(dtlsSsl, mbedtls_ssl_free);
    Tls::release(dtlsConf, mbedtls_ssl_config_free);
    Tls::release(dtlsCookie, mbedtls_ssl_cookie_free);
    Tls::release(dtlsDrbg, mbedtls_ctr_drbg_free);
    Tls::release(dtlsEntropy, mbedtls_entropy_free);
    delete dtlsKeys;
    dtlsKeys = 0;
    dtlsIntermediateDeadline = 0;
    dtlsFinalDeadline = 0;
    hasDTLS = false;
  }

  // Monotonic milliseconds, with 0 for no timer running. During a restart pause it holds the time
  // at which the client may try again.
  uint64_t UDPConnection::getDTLSDeadline() const{return dtlsFinalDeadline;}

  bool UDPConnection::handshakeComplete(){return hasDTLS && dtlsSsl && Tls::handshakeOver(dtlsSsl);}

  void UDPConnection::handshake(){
    if (!hasDTLS || !dtlsSsl){return;}
    handshakeStep();
  }

  // Moves the handshake one step, driven by an arriving record or by a caller whose timer ran out.
  // After completion it does nothing, so extra calls have no effect.
  void UDPConnection::handshakeStep(){
    if (handshakeComplete()){return;}
    if (dtlsRestarting){
      if (Util::monotonicMs() < dtlsFinalDeadline){return;}
      // What arrived meanwhile belongs to the failed attempt.
      dtlsRestarting = false;
      clearRecords();
    }
    // The sender may differ from the one seen at set-up, and the cookie must be checked against
    // the address of the current datagram.
    if (!dtlsClient){setTransportId();}
    int r = mbedtls_ssl_handshake(dtlsSsl);
    switch (r){
    // A normal stage for a server: the cookie has been sent, and the session is reset to await the
    // second hello that carries it back.
    case MBEDTLS_ERR_SSL_HELLO_VERIFY_REQUIRED: dTLSReset(); break;
    case MBEDTLS_ERR_SSL_WANT_READ: break;
    case 0:
      INFO_MSG("dTLS handshake complete!");
      handshakeDone();
      break;
    default:
      INFO_MSG("dTLS could not handshake (%d): %s", r, dtlsError(r).c_str());
      // A client whose server stayed silent gives up.
      if (dtlsClient && r == MBEDTLS_ERR_SSL_TIMEOUT){break;}
      // mbedtls wants the session reset after any other error; kept as it is,
      // it fails again on every later record and one bad datagram ends it.
      dTLSReset();
      // The client says hello afresh after its longest retransmission wait,
      // so neither a server refusing every hello nor a peer sending junk
      // draws more than one hello a wait.
      if (dtlsClient){
        dtlsRestarting = true;
        // The reset cancels the running timer, so the pause must be set after it. With 0 and 1000
        // only the final deadline counts, and handshakeStep() holds back until then.
        dTLSSetTimer(0, clientMaxTimeoutMs);
      }
    }
  }

  // Checks who the peer is before any SRTP key is made available. With verification optional, the
  // certificate chain has not been enforced, so this comparison is what ties the peer to the
  // fingerprint expected.
  void UDPConnection::handshakeDone(){
    const mbedtls_x509_crt *peer = mbedtls_ssl_get_peer_cert(dtlsSsl);
    peerPrint.clear();
    if (peer){
      char digest[32];
      // The digest covers the certificate's raw DER bytes, the form in which SDP fingerprints are
      // computed.
      Secure::sha256bin((const char *)peer->raw.p, peer->raw.len, digest);
      std::string hex = Encodings::Hex::encode(std::string(digest, 32));
      peerPrint = "sha-256 ";
      for (size_t i = 0; i < hex.size(); i += 2){
        // Colons go between pairs, not before the first: 32 bytes give 64 digits and 31 colons,
        // 103 characters with the prefix.
        if (i){peerPrint += ':';}
        peerPrint += (char)toupper((unsigned char)hex[i]);
        peerPrint += (char)toupper((unsigned char)hex[i + 1]);
      }
    }
    if (expectedPeer.empty()){
      WARN_MSG("dTLS peer is unverified: no fingerprint was set for its certificate");
    }else if (!peer || normalFingerprint(peerPrint) != expectedPeer){
      ERROR_MSG("dTLS peer %s does not match the expected fingerprint; the session is failed",
                peer ? "certificate" : "sent no certificate and");
      // From here classifyDatagram() discards DTLS records, and keys from an earlier handshake are
      // wiped so that they can't be used for this peer.
      dtlsBroken = true;
      cipher.clear();
      clientKey.clear();
      serverKey.clear();
      clientSalt.clear();
      serverSalt.clear();
      return;
    }
    exportKeyingMaterial();
  }

  // Derives the SRTP keys from the TLS master secret with the label that RFC 5764 sets. Both peers
  // compute the same bytes, so no key is ever sent.
  void UDPConnection::exportKeyingMaterial(){
    uint16_t profile = negotiatedProfile(dtlsSsl);
    unsigned char material[255];
    memset(material, 0, sizeof(material));
    // The 64 bytes of randoms are those of client and server, 32 each. Without exported secrets
    // there is nothing to derive from.
    if (!dtlsKeys->present || mbedtls_ssl_tls_prf(dtlsKeys->prf, dtlsKeys->master, 48, "EXTRACTOR-dtls_srtp",
                                                  dtlsKeys->randoms, 64, material, sizeof(material))){
      ERROR_MSG("mbedtls_ssl_tls_prf failed to create keying_material");
      return;
    }
    switch (profile){
    case MBEDTLS_TLS_SRTP_UNSET: WARN_MSG("Wasn't able to negotiate the use of DTLS-SRTP"); return;
    case MBEDTLS_TLS_SRTP_AES128_CM_HMAC_SHA1_80: cipher = "SRTP_AES128_CM_SHA1_80"; break;
    case MBEDTLS_TLS_SRTP_AES128_CM_HMAC_SHA1_32: cipher = "SRTP_AES128_CM_SHA1_32"; break;
    default: WARN_MSG("Unhandled SRTP profile: %hu, cannot extract keying material.", profile); return;
    }
    // RFC 5764 section 4.2: both keys, then both salts.
    clientKey.assign((const char *)material, 16);
    serverKey.assign((const char *)material + 16, 16);
    clientSalt.assign((const char *)material + 32, 14);
    serverSalt.assign((const char *)material + 46, 14);
  }

  // Hands over one whole datagram per call, as mbedtls expects of a datagram transport. What
  // doesn't fit in buf is lost with the record. An empty queue gives WANT_READ, which ends the
  // current step without an error.
  int UDPConnection::dTLSRead(unsigned char *buf, size_t len){
    if (dtlsRecords.empty()){return MBEDTLS_ERR_SSL_WANT_READ;}
    Util::ResizeablePointer &rec = dtlsRecords.front();
    size_t n = std::min(len, rec.size());
    memcpy(buf, (const char *)rec, n);
    // The size is subtracted while rec still exists; pop_front() destroys it.
    dtlsRecordBytes -= rec.size();
    dtlsRecords.pop_front();
    return (int)n;
  }

  int UDPConnection::dTLSWrite(const unsigned char *buf, size_t len){
    sendPaced((const char *)buf, len, false);
    // The whole length is reported as sent; on UDP a lost datagram is made good by the handshake's
    // own retransmission.
    return (int)len;
  }

  void UDPConnection::dTLSReset(){
    int r = mbedtls_ssl_session_reset(dtlsSsl);
    if (r){
      FAIL_MSG("dTLS could not reset session: %s", dtlsError(r).c_str());
      return;
    }
    // The reset drops the transport id, and a server can't check a cookie without one. A client
    // has none to set.
    if (!dtlsClient){setTransportId();}
  }

  // mbedtls passes a quarter of the wait and the full wait, so 100 ms arrives as 25 and 100. A
  // final time of 0 cancels the timer.
  void UDPConnection::dTLSSetTimer(uint32_t intermediateMs, uint32_t finalMs){
    uint64_t now = Util::monotonicMs();
    dtlsIntermediateDeadline = intermediateMs ? now + intermediateMs : 0;
    dtlsFinalDeadline = finalMs ? now + finalMs : 0;
  }

  // Answers in the form mbedtls asks for: -1 for cancelled, 0 for neither deadline passed, 1 for
  // the first, 2 for both. With 25 and 100 ms set, 30 ms later gives 1 and 100 ms later gives 2.
  int UDPConnection::dTLSGetTimer() const{
    if (!dtlsFinalDeadline){return -1;}
    uint64_t now = Util::monotonicMs();
    return (now >= dtlsIntermediateDeadline ? 1 : 0) + (now >= dtlsFinalDeadline ? 1 : 0);
  }

  void UDPConnection::setPeerFingerprint(const std::string &fingerprint){expectedPeer = normalFingerprint(fingerprint);}
  std::string UDPConnection::getPeerFingerprint() const{return peerPrint;}
  bool UDPConnection::dTLSFailed() const{return dtlsBroken;}

  // Copies the datagram, because data is reused: mbedtls_ssl_read() writes its plain text over it.
  // When the queue is full the new record is dropped, not the oldest.
  void UDPConnection::queueRecord(){
    if (dtlsRecords.size() >= maxQueuedRecords || dtlsRecordBytes + data.size() > maxQueuedBytes){
      // Warns once for each run of drops; the next record accepted arms the warning again.
      if (!dtlsDropping){
        WARN_MSG("dTLS session holds %zu records (%zu bytes) it has not taken; dropping new records",
                 dtlsRecords.size(), dtlsRecordBytes);
      }
      dtlsDropping = true;
      return;
    }
    dtlsDropping = false;
    dtlsRecords.emplace_back();
    dtlsRecords.back().assign((const char *)data, data.size());
    dtlsRecordBytes += dtlsRecords.back().size();
  }

  // Sorts one received datagram: 0 means it was empty, 1 that the caller should handle data, and
  // -1 that it was used up or discarded here. wasEncrypted tells whether data now holds decrypted
  // bytes.
  int UDPConnection::classifyDatagram(){
    wasEncrypted = false;
    if (!data.size()){return 0;}
    unsigned char first = (unsigned char)data[0];
    // RFC 7983: 20 to 63 are DTLS; RTP, STUN and the rest go to the caller.
    if (!hasDTLS || !dtlsSsl || first < 20 || first > 63){return 1;}
    bool complete = handshakeComplete();
    // Type 23 is application data, which can't advance a handshake, so it does not enter the queue
    // before completion.
    if (first == 23 && !complete){return 1;}
    if (dtlsBroken){return -1;}
    queueRecord();
    if (complete){
      // Reads back through dTLSRead() the record just queued. The plain text is shorter than its
      // record, so it fits in data.
      int n = mbedtls_ssl_read(dtlsSsl, (unsigned char *)(char *)data, data.size());
      if (n > 0){
        wasEncrypted = true;
        data.truncate(n);
      }
      return 1;
    }
    // The record may finish the handshake, so keys and fingerprint can be ready when this returns.
    handshakeStep();
    return -1;
  }
}// namespace Socket
