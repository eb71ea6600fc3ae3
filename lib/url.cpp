/*
 * Splits a URL or local path into its parts, prints the parts in several forms and resolves links
 * against them. The constructor cuts off the authority, splitQuery takes fragment and query from
 * the rest, and finishPath cleans the path and decodes it for remote protocols. The path is stored
 * without its leading '/', which the printers put back. The query stays as written, so print
 * encodes the other parts but not args. link uses the same two helpers in the same order,
 * splitting before decoding, so a coded '?' or '#' does not act as a separator.
 */
#include "url.h"
#include "defines.h"
#include "encodings.h"
#include <cctype>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace{
  // True for the empty text as well, so "host:" is accepted with an empty port; callers that need
  // a digit test for emptiness themselves.
  bool allDigits(const std::string &s){
    for (char c : s){
      if (c < '0' || c > '9'){return false;}
    }
    return true;
  }

  /// RFC 3986 scheme: a letter, then letters, digits, '+', '-' or '.'.
  bool isScheme(const std::string &s){
    if (s.empty() || !isalpha((unsigned char)s[0])){return false;}
    for (char c : s){
      if (!isalnum((unsigned char)c) && c != '+' && c != '-' && c != '.'){return false;}
    }
    return true;
  }

  /// Remote paths are kept decoded; local and protocol-relative ones as written.
  bool decodesPath(const std::string &protocol){return !protocol.empty() && protocol != "file";}

  /// Text up to and including the last '/', empty when there is none.
  std::string upToLastSlash(const std::string &s){
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? "" : s.substr(0, slash + 1);
  }

  /// Cuts "#fragment" and then "?query" off a path text. RTSP keeps both in
  /// its path: its request targets carry them as part of the resource.
  void splitQuery(std::string &text, const std::string &protocol, std::string &args, std::string &frag,
                  bool &hasFrag){
    hasFrag = false;
    if (protocol == "rtsp"){return;}
    // The fragment goes first because a '?' behind '#' belongs to it: "a#b?c" gives the fragment
    // "b?c" and no query.
    size_t hash = text.find('#');
    if (hash != std::string::npos){
      // Set for a bare "#" too, so link can tell an empty fragment from a missing one.
      hasFrag = true;
      frag = Encodings::URL::decode(text.substr(hash + 1));
      text.erase(hash);
    }
    size_t q = text.find('?');
    if (q != std::string::npos){
      args = text.substr(q + 1);
      text.erase(q);
    }
  }

  /// Resolves "." and ".." segments and doubled slashes of a path text.
  void cleanPath(std::string &p){
    if (!p.empty() && p[0] == '/'){p.erase(0, 1);}
    size_t at;
    // Each pass shortens the text and searches from the start again, so "a/././b" becomes "a/./b"
    // and then "a/b".
    while ((at = p.find("/./")) != std::string::npos){
      DONTEVEN_MSG("%s (/./ -> /)", p.c_str());
      p.replace(at, 3, "/");
    }
    // Doubled slashes must be gone before ".." is resolved: "a//../b" would otherwise lose the
    // empty segment and keep "a".
    while ((at = p.find("//")) != std::string::npos){
      DONTEVEN_MSG("%s (// -> /)", p.c_str());
      p.replace(at, 2, "/");
    }
    if (!p.empty() && p[0] == '/'){p.erase(0, 1);}
    // Removes a segment together with the ".." behind it: in "a/b/../c" at is 3 and prev is 1,
    // five characters go and "a/c" is left. With no segment further up, all text through the ".."
    // goes, so "a/../x" becomes "x".
    while ((at = p.find("/../")) != std::string::npos){
      size_t prev = at ? p.rfind('/', at - 1) : std::string::npos;
      if (prev != std::string::npos){
        p.erase(prev + 1, at + 4 - (prev + 1));
      }else{
        p.erase(0, at + 4);
      }
    }
    // A leading "./" or "../" has no slash before it, so the loops above do not match it.
    if (p.compare(0, 2, "./") == 0){p.erase(0, 2);}
    if (p.compare(0, 3, "../") == 0){p.erase(0, 3);}
    if (p == ".." || p == "."){p.clear();}
    size_t n = p.size();
    // A closing ".." takes the segment before it but leaves the slash, so the result still names a
    // directory: "a/b/.." becomes "a/", while "a/.." becomes empty.
    if (n > 2 && p.compare(n - 3, 3, "/..") == 0){
      if (n > 4){
        if (p.compare(n - 5, 5, "../..") != 0){
          size_t prev = p.rfind('/', n - 4);
          if (prev == std::string::npos){
            p.clear();
          }else{
            p.erase(prev + 1);
          }
        }
      }else{
        p.clear();
      }
    }
    n = p.size();
    if (n > 1 && p.compare(n - 2, 2, "/.") == 0){p.erase(n - 1);}
  }

  /// The path as stored: cleaned, then decoded for remote protocols.
  std::string finishPath(std::string p, const std::string &protocol){
    if (p.empty()){return p;}
    cleanPath(p);
    return decodesPath(protocol) ? Encodings::URL::decode(p) : p;
  }
}// namespace

namespace HTTP{

  URL::URL(const std::string &text) : isIPv6(false){
    if (text.empty()){return;}
    size_t authStart = 0;
    size_t scheme = text.find("://");
    if (scheme != std::string::npos){
      protocol = text.substr(0, scheme);
      authStart = scheme + 3;
    }else if (text.compare(0, 2, "//") == 0){
      authStart = 2;
    }
    // A plain "/a/b" ends its authority at index 0, which leaves host empty and makes the URL
    // local. "a/b" without the slash gives host "a" and path "b".
    size_t authEnd = text.find_first_of("/?#", authStart);
    std::string auth = text.substr(authStart, authEnd == std::string::npos ? std::string::npos : authEnd - authStart);
    if (authEnd != std::string::npos){
      std::string rest = text.substr(text[authEnd] == '/' ? authEnd + 1 : authEnd);
      bool hasFrag;
      splitQuery(rest, protocol, args, frag, hasFrag);
      path = finishPath(rest, protocol);
    }

    size_t at = auth.find('@');
    if (at != std::string::npos){
      std::string info = auth.substr(0, at);
      auth.erase(0, at + 1);
      // User and password are split first and decoded afterwards, so "u:p%40x@h" gives the
      // password "p@x".
      size_t colon = info.find(':');
      user = Encodings::URL::decode(info.substr(0, colon));
      if (colon != std::string::npos){pass = Encodings::URL::decode(info.substr(colon + 1));}
    }

    if (!auth.empty() && auth[0] == '['){
      isIPv6 = true;
      size_t close = auth.find(']');
      host = auth.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      size_t colon = close == std::string::npos ? std::string::npos : auth.find(':', close);
      if (colon != std::string::npos){port = auth.substr(colon + 1);}
      if (!allDigits(port)){
        host += ":" + port;
        port.clear();
      }
    }else{
      size_t colon = auth.rfind(':');
      host = auth.substr(0, colon);
      if (colon != std::string::npos){
        port = auth.substr(colon + 1);
        // Text behind the last colon that is not a number belongs to the address: "fe80::a" is
        // first cut into "fe80:" and "a", then joined again. isIPv6 makes print add the brackets.
        if (!allDigits(port)){
          isIPv6 = true;
          host += ":" + port;
          port.clear();
        }
      }
      if (host.find(':') != std::string::npos){isIPv6 = true;}
    }
    // An authority of digits alone is a port: "8080" gives an empty host and port "8080", which
    // also keeps the URL from counting as local.
    if (!host.empty() && allDigits(host)){
      port = host;
      host.clear();
    }
    EXTREME_MSG("URL: %s", getLogUrl().c_str());
  }

  std::string URL::print(bool withUser, bool withPass, bool alwaysPath, bool withArgs, bool withFrag) const{
    std::string out = protocol.empty() ? "//" : protocol + "://";
    bool showPass = withPass && !pass.empty();
    if (withUser && (!user.empty() || showPass)){
      out += Encodings::URL::encode(user);
      if (showPass){out += ":" + Encodings::URL::encode(pass);}
      out += "@";
    }
    if (isIPv6 || host.find(':') != std::string::npos){
      out += "[" + host + "]";
    }else{
      out += host;
    }
    // A written port that names no usable port (0, or above 65535) is shown
    // as written, so it never reads as the default port.
    uint16_t num = getPort();
    if (!port.empty() && (num != getDefaultPort() || !num)){out += ":" + port;}
    if (alwaysPath || (protocol != "rist" && protocol != "srt")){out += "/" + getEncodedPath();}
    if (withArgs && !args.empty()){out += "?" + args;}
    if (withFrag && !frag.empty()){out += "#" + Encodings::URL::encode(frag, "/:=@[]#?&");}
    return out;
  }

  std::string URL::getUrl() const{return print(true, true, false, true, true);}
  namespace{
    // Query values whose names speak of a secret are not logged.
    std::string maskedArgs(const std::string &args){
      static const char *const secretWords[] = {"pass", "key", "token", "secret", "sig"};
      std::string out;
      size_t start = 0;
      // The end position itself gets a turn, so a trailing '&' survives: "a=1&" comes out
      // unchanged.
      while (start <= args.size()){
        size_t end = args.find('&', start);
        if (end == std::string::npos){end = args.size();}
        std::string piece = args.substr(start, end - start);
        size_t eq = piece.find('=');
        if (eq != std::string::npos){
          std::string name = piece.substr(0, eq);
          for (char &c : name){c = (char)tolower((unsigned char)c);}
          for (const char *w : secretWords){
            // The word may stand anywhere in the lowered name, so "X-Signature=abc" is shown as
            // "X-Signature=***".
            if (name.find(w) != std::string::npos){
              piece = piece.substr(0, eq + 1) + "***";
              break;
            }
          }
        }
        out += (start ? "&" : "") + piece;
        start = end + 1;
      }
      return out;
    }
  }// namespace

  std::string URL::getLogUrl() const{
    URL shown(*this);
    shown.args = maskedArgs(args);
    return shown.print(true, false, false, true, true);
  }
  std::string URL::getProxyUrl() const{return print(false, false, true, true, false);}
  std::string URL::getBareUrl() const{return print(true, true, true, false, false);}
  std::string URL::getFilePath() const{return "/" + path;}

  std::string URL::getEncodedPath() const{
    if (path.empty()){return "";}
    // splitQuery leaves '?' and '#' in an RTSP path, so they must stay uncoded here to reach the
    // request target as they were.
    if (protocol == "rtsp"){return Encodings::URL::encode(path, "/:=@[]#?&");}
    // Local paths keep '+' and blanks: they name files, not web resources.
    if (isLocalPath()){return Encodings::URL::encode(path, "/:=@[]+ ");}
    return Encodings::URL::encode(path, "/:=@[]");
  }

  std::string URL::getBase() const{return upToLastSlash(isLocalPath() ? getFilePath() : getBareUrl());}

  std::string URL::bareLogUrl() const{
    return upToLastSlash(isLocalPath() ? getFilePath() : print(true, false, true, false, false));
  }

  std::string URL::getLinkFrom(const URL &other) const{
    std::string self = isLocalPath() ? getFilePath() : getUrl();
    std::string base = other.getBase();
    // A plain text comparison is enough because base ends in '/': "/a/bc" does not pass as lying
    // below "/a/b/". When the prefix differs, the full address is returned.
    if (self.compare(0, base.size(), base) == 0){return self.substr(base.size());}
    return self;
  }

  URL URL::link(const std::string &target) const{
    size_t scheme = target.find("://");
    if (scheme != std::string::npos && isScheme(target.substr(0, scheme))){
      URL full(target);
      DONTEVEN_MSG("Full link: %s", full.getLogUrl().c_str());
      return full;
    }
    if (target.compare(0, 2, "//") == 0){
      URL other(protocol + ":" + target);
      DONTEVEN_MSG("Absolute link: %s", other.getLogUrl().c_str());
      return other;
    }
    bool absolute = !target.empty() && target[0] == '/';
    if (absolute){
      DONTEVEN_MSG("Absolute link: %s", target.c_str());
    }else{
      DONTEVEN_MSG("Relative link: %s+%s", bareLogUrl().c_str(), target.c_str());
    }
    // Only the target is parsed: the base path is already clean and decoded,
    // and a '?' or '#' in it (a folder name) must not split it again.
    URL res;
    // A local base passes on nothing, not even the protocol "file", so the result is a plain path.
    // A remote base passes on host, port and credentials.
    if (!isLocalPath()){
      res = *this;
      res.args.clear();
      if (!absolute){res.frag.clear();}
    }
    std::string text = absolute ? target.substr(1) : target;
    std::string newArgs, newFrag;
    bool hasFrag;
    splitQuery(text, res.protocol, newArgs, newFrag, hasFrag);
    res.args = newArgs;
    if (hasFrag){res.frag = newFrag;}
    std::string dir;
    // finishPath decodes the joined text, so a decoded base path has to be encoded again first. A
    // folder stored as "a%41" goes in as "a%2541" and comes back unchanged; without this step it
    // would turn into "aA".
    if (!absolute){dir = upToLastSlash(decodesPath(protocol) ? getEncodedPath() : path);}
    res.path = finishPath(dir + text, res.protocol);
    return res;
  }

  std::string URL::getExt() const{
    size_t dot = path.rfind('.');
    // A dot with a '/' behind it belongs to a folder: "a.b/c" has no extension, while "a.tar.gz"
    // gives "gz".
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos){return "";}
    return path.substr(dot + 1);
  }

  uint16_t URL::getPort() const{
    if (port.empty()){return getDefaultPort();}
    uint32_t val = 0;
    for (char c : port){
      if (c < '0' || c > '9'){break;}
      val = val * 10 + (uint32_t)(c - '0');
      // Tested after each digit, so val stays far below the 32-bit limit however long the text is.
      if (val > 65535){return 0;}
    }
    return (uint16_t)val;
  }

  uint16_t URL::getDefaultPort() const{
    if (protocol == "http" || protocol == "ws"){return 80;}
    if (protocol == "https" || protocol == "wss" || protocol == "rtmps"){return 443;}
    if (protocol == "rtmp"){return 1935;}
    if (protocol == "qvsc"){return 4200;}
    if (protocol == "rtsp"){return 554;}
    return 0;
  }

  bool URL::isLocalPath() const{
    return protocol == "file" || (host.empty() && protocol.empty() && port.empty());
  }

  void URL::assignPort(int newPort){port = std::to_string(newPort);}

  bool URL::operator==(const URL &o) const{
    return host == o.host && getPort() == o.getPort() && protocol == o.protocol && path == o.path && args == o.args;
  }

  bool URL::operator!=(const URL &o) const{return !(*this == o);}

  URL cwdFileUrl(){
    // getcwd reports ERANGE when the buffer is short; grow it rather than
    // cut the path.
    std::string buf(512, '\0');
    while (!getcwd(&buf[0], buf.size())){
      if (errno != ERANGE || buf.size() >= (1u << 20)){
        ERROR_MSG("Cannot read the working directory: %s", strerror(errno));
        return URL();
      }
      buf.resize(buf.size() * 2);
    }
    // getcwd ends its text with a zero byte; the padding behind it has to go before the path is
    // used as a string.
    buf.resize(strlen(buf.c_str()));
    // Linux prefixes "(unreachable)" when the directory lies outside our root.
    if (buf.empty() || buf[0] != '/'){
      ERROR_MSG("Working directory is not reachable: %s", buf.c_str());
      return URL();
    }
    // The parts are set directly and not parsed, so a '?', '#' or '%' in a folder name stays part
    // of the path.
    URL res;
    res.protocol = "file";
    res.path = buf.substr(1);
    // For the root directory the path stays empty, as getFilePath adds the one '/' itself.
    if (!res.path.empty()){res.path += "/";}
    return res;
  }

}// namespace HTTP
