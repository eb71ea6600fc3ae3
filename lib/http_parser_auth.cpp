// Basic and Digest (RFC 2617, MD5, qop auth) answers to server challenges.
#include "encodings.h"
#include "http_parser.h"
#include "secure.h"
#include "url.h"
#include "util.h"
#include <atomic>
#include <cstdio>

namespace{
  /// The nonce count of every Digest answer in the process (RFC 2617 3.2.2).
  std::atomic<uint32_t> nonceCount{0};

  /// A quoted-string value (RFC 7230 3.2.6): '"' and '\' escaped.
  std::string quoted(const std::string &v){
    // Escaping keeps a quote in the value from ending it early: a"b becomes "a\"b".
    std::string out = "\"";
    for (char c : v){
      if (c == '"' || c == '\\'){out += '\\';}
      out += c;
    }
    return out + "\"";
  }

  // The length 3 is explicit because the string would otherwise stop at its NUL and leave that
  // character out of the search.
  bool holdsLineBreak(const std::string &s){return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;}
}// namespace

namespace HTTP{

  std::string challengeField(const std::string &challenge, const std::string &name){
    size_t at = challenge.find(name + "=");
    if (at == std::string::npos){return "";}
    size_t start = at + name.size() + 1;
    if (start >= challenge.size()){return "";}
    // A quoted value runs to the next quote and may hold commas; an unquoted one such as
    // algorithm=MD5 ends at the comma or the end of the text.
    if (challenge[start] == '"'){
      size_t end = challenge.find('"', start + 1);
      if (end == std::string::npos){return "";}
      return challenge.substr(start + 1, end - start - 1);
    }
    size_t end = challenge.find(',', start);
    return challenge.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }

  std::string Parser::digestUri(){
    const std::string &target = encodedTarget.empty() ? url : encodedTarget;
    if (target.find("://") != std::string::npos){
      // A proxied request answers for its path only; RTSP names the whole URL.
      if (target.compare(0, 4, "rtsp")){return "/" + HTTP::URL(target).path;}
      return target;
    }
    // The digest has to cover the same target text that the request line carries, so both come
    // from requestTarget().
    return requestTarget();
  }

  // The Digest answer hashes method and target, so method, url, encodedTarget and vars must be
  // final before this call. On refusal headerName keeps whatever it held before.
  void Parser::buildAuthorization(const std::string &user, const std::string &pass, const std::string &challenge,
                                  const std::string &headerName){
    size_t blank = challenge.find(' ');
    if (blank == std::string::npos || user.empty() || pass.empty() || holdsLineBreak(user)){
      FAIL_MSG("No authentication possible");
      return;
    }
    std::string scheme = challenge.substr(0, blank);
    Util::lowerCase(scheme);
    if (scheme == "basic"){
      // User "a" with password "b" gives the Base64 text of "a:b", which is YTpi.
      putHeader(headerName, "Basic " + Encodings::Base64::encode(user + ":" + pass));
      return;
    }
    if (scheme != "digest"){
      FAIL_MSG("No authentication possible, unimplemented method '%s'", Util::logSafe(scheme).c_str());
      return;
    }
    std::string realm = challengeField(challenge, "realm");
    std::string nonce = challengeField(challenge, "nonce");
    std::string opaque = challengeField(challenge, "opaque");
    std::string qop = challengeField(challenge, "qop");
    std::string algorithm = challengeField(challenge, "algorithm");
    std::string ha1 = Secure::md5(user + ":" + realm + ":" + pass);
    // A challenge without an algorithm means MD5.
    if (algorithm.size() && algorithm != "MD5"){
      FAIL_MSG("Authorization algorithm %s not implemented", Util::logSafe(algorithm).c_str());
      return;
    }
    std::string uri = digestUri();
    std::string ha2 = Secure::md5(method + ":" + uri);
    std::string nc, response;
    if (qop.size()){
      // Eight hex digits and the closing NUL. fetch_add returns the count before the addition, so
      // the first answer in the process carries 00000001 and the tenth 0000000a.
      char hex[9];
      snprintf(hex, sizeof(hex), "%08x", (unsigned)(nonceCount.fetch_add(1) + 1));
      nc = hex;
      response = Secure::md5(ha1 + ":" + nonce + ":" + nc + ":" + clientNonce + ":auth:" + ha2);
    }else{
      // Without qop the server expects the older form, which hashes neither count nor client
      // nonce; the header then leaves out both.
      response = Secure::md5(ha1 + ":" + nonce + ":" + ha2);
    }
    // The hashes above take the raw values; only the header text is escaped.
    std::string v = "Digest username=" + quoted(user) + ", realm=" + quoted(realm) + ", nonce=" + quoted(nonce) +
                    ", uri=" + quoted(uri) + ", response=" + quoted(response);
    if (algorithm.size()){v += ", algorithm=" + algorithm;}
    if (qop.size()){v += ", cnonce=" + quoted(clientNonce);}
    if (opaque.size()){v += ", opaque=" + quoted(opaque);}
    if (qop.size()){v += ", qop=auth, nc=" + nc;}
    // A line break copied from the challenge is not caught here, but appendHeaderLine() then
    // leaves the whole header out of the request.
    putHeader(headerName, v);
  }

}// namespace HTTP
