/// \file url.h
/// The one address type: parsing, printing and link resolution of URLs and
/// plain local paths.
#pragma once
#include <cstdint>
#include <string>

namespace HTTP{

  /// A parsed URL. Parsing never fails: every text yields a URL and callers
  /// judge its parts. The empty text gives a blank URL to fill in directly.
  class URL{
  public:
    URL(const std::string &text = "");

    std::string getUrl() const;
    /// getUrl without the password: the only form that goes into log lines.
    std::string getLogUrl() const;
    /// Request target for an HTTP proxy: no user, password or fragment.
    std::string getProxyUrl() const;
    /// No query and no fragment; "/" and the path always printed.
    std::string getBareUrl() const;
    /// "/" + path, not encoded.
    std::string getFilePath() const;
    std::string getEncodedPath() const;
    /// Directory of the URL, up to and including its last '/'.
    std::string getBase() const;
    /// This URL relative to the directory of other, when it lies below it.
    std::string getLinkFrom(const URL &other) const;
    /// The target (full, protocol-relative, absolute or relative) resolved
    /// against this URL.
    URL link(const std::string &target) const;
    std::string getExt() const;
    /// The numeric port, or the protocol's default when none is written.
    /// 0 when the written port is above 65535 or has no digits: such a URL
    /// names no port that can be requested.
    uint16_t getPort() const;
    uint16_t getDefaultPort() const;
    bool isLocalPath() const;
    void assignPort(int newPort);

    bool operator==(const URL &o) const;
    bool operator!=(const URL &o) const;

    std::string host;
    std::string protocol;
    std::string port;
    std::string path;
    std::string args;
    std::string frag;
    std::string user;
    std::string pass;
    bool isIPv6;

  private:
    std::string print(bool withUser, bool withPass, bool alwaysPath, bool withArgs, bool withFrag) const;
    std::string bareLogUrl() const;
  };

  /// The working directory as a local URL (protocol "file", the directory
  /// with a trailing '/' as path). A blank URL when it cannot be read.
  URL cwdFileUrl();

  /// A source, target or argument as log lines show it: a URL (a text with
  /// "://") in its log form, everything through Util::logSafe.
  std::string logText(const std::string &text);
}// namespace HTTP
