/// \file test_pki.h
/// Certificates for TLS and DTLS tests, made with openssl in a private
/// folder: two authorities (EC P-256) and for each a certificate for
/// DNS:localhost, plus a self-signed one.
#pragma once
#include "test/support/util_fixtures.h"
#include <string>

namespace TestSupport{
  class TestPki{
  public:
    TestPki();
    /// False when openssl failed; the reason is in error().
    bool ok() const{return good;}
    const std::string &error() const{return why;}
    /// Trusted authority "A" and its localhost certificate and key.
    std::string caA() const{return dir.at("caA.pem");}
    std::string certA() const{return dir.at("srvA.pem");}
    std::string keyA() const{return dir.at("srvA.key");}
    /// Authority "B" (not trusted by the tests) and its localhost pair.
    std::string caB() const{return dir.at("caB.pem");}
    std::string certB() const{return dir.at("srvB.pem");}
    std::string keyB() const{return dir.at("srvB.key");}
    /// A self-signed certificate and key (CN=peer).
    std::string selfCert() const{return dir.at("self.pem");}
    std::string selfKey() const{return dir.at("self.key");}
    std::string at(const std::string &name) const{return dir.at(name);}

  private:
    bool makeAuthority(const std::string &name);
    bool makeLeaf(const std::string &name, const std::string &ca);
    bool run(const std::string &command);
    VornTest::TempFolder dir;
    bool good = false;
    std::string why;
  };

  /// The "AA:BB:..." SHA-256 fingerprint of a PEM certificate, from openssl.
  std::string opensslFingerprint(const std::string &certPath);
}// namespace TestSupport
