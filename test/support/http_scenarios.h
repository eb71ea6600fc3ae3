/// \file http_scenarios.h
/// A Python HTTP/1.1 scenario server for client tests: files with ranges,
/// drops mid-body, redirects, cookies, Basic and Digest challenges, a proxy
/// that wants authentication, POST echoes, slow and silent answers and PUTs
/// with interim answers. It listens on 127.0.0.1 and 127.0.0.2 (same
/// handler) and records every request; "/_log" returns and clears them.
#pragma once
#include "test/support/py_peer.h"
#include <memory>
#include <string>

namespace TestSupport{
  class HttpScenarios{
  public:
    /// With a certificate and key the 127.0.0.1 listener speaks TLS (and
    /// url() names it as https://localhost).
    explicit HttpScenarios(const std::string &cert = "", const std::string &key = "");
    /// Stops the server.
    ~HttpScenarios();
    /// "http://127.0.0.1:port" + path (or 127.0.0.2 with other).
    std::string url(const std::string &path, bool other = false) const;
    /// Request lines and headers received since the last call, one request
    /// per block: "<request line>\n<Name>: <value>\n...\n\n".
    std::string takeLog();
    /// The bytes the server serves for /file?size=n.
    static std::string fileBytes(size_t n);
    int port = 0, otherPort = 0;

  private:
    std::unique_ptr<PyPeer> peer;
    bool tls;
  };
}// namespace TestSupport
