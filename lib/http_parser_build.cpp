// The writing side of HTTP::Parser: requests, responses and body relays.
#include "http_parser.h"
#include "encodings.h"
#include "timing.h"
#include "util.h"
#include <cstring>

namespace{
  /// A header line must not be able to start another line or header.
  bool safeHeader(const std::string &name, const std::string &value){
    // Names are checked more strictly than values, since a colon or blank would end the name
    // early. A value may hold both, but not a line break: "a\r\nB: c" would come out as two
    // headers.
    for (char c : name){
      if (c == '\r' || c == '\n' || c == '\0' || c == ':' || c == ' ' || c == '\t'){return false;}
    }
    for (char c : value){
      if (c == '\r' || c == '\n' || c == '\0'){return false;}
    }
    return true;
  }

  uint64_t decimalValue(const std::string &s){
    uint64_t v = 0;
    // Stops after 19 digits, because the largest such number, 9999999999999999999, still fits 64
    // bits while a twentieth digit could overflow. Text that does not begin with a digit gives 0.
    for (size_t i = 0; i < s.size() && s[i] >= '0' && s[i] <= '9' && i < 19; ++i){v = v * 10 + (uint64_t)(s[i] - '0');}
    return v;
  }
}// namespace

namespace HTTP{

  void Parser::fixProtocol(){
    // Accepts names of four letters before the slash, such as HTTP/1.1 and RTSP/1.0. The size test
    // comes first so that index 4 exists.
    if (protocol.size() < 5 || protocol[4] != '/'){protocol = "HTTP/1.0";}
  }

  std::string Parser::requestTarget(){
    if (!encodedTarget.empty()){return encodedTarget;}
    std::string t = Encodings::URL::encode(url, "/:=@[]");
    // The variables are left out when url already has a query or the request is a form post.
    if (!vars.empty() && url.find('?') == std::string::npos && !isFormPost()){t += allVars();}
    return t;
  }

  void Parser::appendHeaderLine(std::string &out, const std::string &name, const std::string &value,
                                bool response) const{
    // Setting a header to an empty value therefore keeps it out of the message.
    if (name.empty() || value.empty()){return;}
    // An empty body on a kept connection needs its 0, or the client reads until close.
    if (response && value == "0" && name == "Content-Length" && !(keepAlive && bodyAllowed)){return;}
    if (!safeHeader(name, value)){
      FAIL_MSG("Header %s left out: CR, LF or NUL in it, or ':' or a blank in its name", Util::logSafe(name).c_str());
      return;
    }
    out.append(name).append(": ", 2).append(value).append("\r\n", 2);
  }

  void Parser::appendHeaderLines(std::string &out, bool response) const{
    for (const auto &h : headers){appendHeaderLine(out, h.first, h.second, response);}
  }

  // The returned reference is to builder, which the next compose or transmit call overwrites.
  const std::string &Parser::composeRequest(){
    fixProtocol();
    builder = method + " " + requestTarget() + " " + protocol + "\r\n";
    appendHeaderLines(builder, false);
    builder += "\r\n";
    builder += body;
    return builder;
  }

  void Parser::transmitRequest(Socket::Connection &conn, const std::string &data, bool allAtOnce){
    // An empty string passes a length of 0, which sends the parser's own body instead.
    transmitRequest(conn, data.data(), data.size(), allAtOnce);
  }

  void Parser::transmitRequest(Socket::Connection &conn, const char *data, uint64_t len, bool allAtOnce){
    if (len){putHeader("Content-Length", (int64_t)len);}
    fixProtocol();
    const char *out = len ? data : body.data();
    // Three cases: a length without data sends no body bytes, a length with data sends those, and
    // no length falls back to body.
    uint64_t outLen = (len && !data) ? 0 : (len ? len : body.size());
    if (allAtOnce){
      builder = method + " " + requestTarget() + " " + protocol + "\r\n";
      appendHeaderLines(builder, false);
      builder += "\r\n";
      builder.append(out, (size_t)outLen);
      conn.SendNow(builder);
      return;
    }
    conn.SendNow(method + " " + requestTarget() + " " + protocol + "\r\n");
    for (const auto &h : headers){
      builder.clear();
      appendHeaderLine(builder, h.first, h.second, false);
      // A header that appendHeaderLine() left out leaves builder empty, so there is nothing to
      // write.
      if (!builder.empty()){conn.SendNow(builder);}
    }
    conn.SendNow("\r\n", 2);
    auto te = headers.find("Transfer-Encoding");
    sendingChunks = te != headers.end() && te->second == "chunked";
    if (!outLen){return;}
    if (!sendingChunks){
      conn.SendNow(out, (size_t)outLen);
      return;
    }
    // The body and its end; the connection stays as it is for the reply.
    conn.setChunkedMode(true);
    conn.SendNow(out, (size_t)outLen);
    // In chunked mode a write of length 0 ends the body.
    conn.SendNow(out, 0);
  }

  const std::string &Parser::composeResponse(const std::string &code, const std::string &message){
    fixProtocol();
    builder = protocol + " " + code + " " + message + "\r\n";
    appendHeaderLines(builder, true);
    builder += "\r\n";
    builder += body;
    return builder;
  }

  void Parser::composeResponse(const std::string &code, const std::string &message, Socket::Connection &conn){
    conn.SendNow(composeResponse(code, message));
  }

  const std::string &Parser::composeResponse(){
    std::string code = url, message = method;
    return composeResponse(code, message);
  }

  // The request is read after this parser has been reset and has its own headers back, so it must
  // be a different object. With bufferAll nothing is sent until emitChunk() gets a length of 0.
  void Parser::beginResponse(const std::string &code, const std::string &message, const Parser &request,
                             Socket::Connection &conn, bool bufferAll){
    std::map<std::string, std::string> kept;
    // The headers set by the caller for this response are swapped out so that they outlast
    // resetMessage().
    kept.swap(headers);
    resetMessage();
    headers.swap(kept);
    protocol = request.protocol;
    std::string connection = request.getHeaderLower("Connection");
    // HTTP/1.1 connections persist unless the client says close; for other protocols the client
    // has to ask for keep-alive.
    keepAlive = (protocol == "HTTP/1.1") ? connection != "close" : connection == "keep-alive";
    // 204 and 1xx responses carry no body at all. HEAD and 304 responses only leave it unsent, so
    // their headers may still state its length.
    bodyAllowed = code != "204" && !(code.size() == 3 && code[0] == '1');
    sendBody = bodyAllowed && request.method != "HEAD" && code != "304";
    sendingChunks = sendBody && !bufferAll && request.protocol == "HTTP/1.1" && keepAlive;
    if (!sendingChunks){
      eraseHeader("Transfer-Encoding");
      if (!bodyAllowed){eraseHeader("Content-Length");}
      // Without chunks the client finds the end of a body only by its length or by the close. A
      // buffered response counts as having a length, since emitChunk() adds it at the end.
      keepAlive = keepAlive && (!sendBody || hasHeader("Content-Length") || bufferAll);
      if (keepAlive && protocol == "HTTP/1.0"){putHeader("Connection", "keep-alive");}
      if (!keepAlive){putHeader("Connection", "close");}
    }else{
      putHeader("Transfer-Encoding", "chunked");
      auto cl = headers.find("Content-Length");
      if (cl != headers.end()){
        uint64_t n = decimalValue(cl->second);
        // Chunked coding replaces Content-Length, so the known size moves to Content-Range: 500
        // becomes "bytes 0-499/500". A size of 0 is skipped, as n - 1 would wrap around.
        if (n && !headers.count("Content-Range")){
          putHeader("Content-Range", "bytes 0-" + std::to_string(n - 1) + "/" + std::to_string(n));
        }
        eraseHeader("Content-Length");
      }
    }
    bufferWholeBody = bufferAll;
    if (bufferAll){
      // Code and message wait in url and method until emitChunk() composes the response from them.
      url = code;
      method = message;
      return;
    }
    composeResponse(code, message, conn);
  }

  void Parser::respondOk(const Parser &request, Socket::Connection &conn, bool bufferAll){
    beginResponse("200", "OK", request, conn, bufferAll);
  }

  void Parser::emitChunk(const std::string &data, Socket::Connection &conn){
    // The cast below would wrap larger sizes: a piece of 4294967296 bytes would become length 0
    // and end the body.
    if (data.size() > UINT32_MAX){
      FAIL_MSG("Refusing a body piece of %zu bytes", data.size());
      return;
    }
    emitChunk(data.data(), (uint32_t)data.size(), conn);
  }

  void Parser::emitChunk(const char *data, uint32_t len, Socket::Connection &conn){
    if (bufferWholeBody){
      if (len){
        body.append(data, len);
        return;
      }
      // The length is taken before the body is cleared, so a HEAD response still reports the size
      // that a GET would have.
      if (bodyAllowed){putHeader("Content-Length", (int64_t)body.size());}
      if (!sendBody){body.clear();}
      std::string code = url, message = method;
      composeResponse(code, message, conn);
    }else{
      if (sendBody){
        if (sendingChunks){conn.setChunkedMode(true);}
        // In chunked mode the zero length must reach the connection to end the body. Without
        // chunks it would write nothing and is skipped.
        if (len || sendingChunks){conn.SendNow(data ? data : "", len);}
      }
      // Only a length of 0 goes on to close the connection if needed and reset the parser for the
      // next message.
      if (len){return;}
    }
    if (!keepAlive){conn.close();}
    resetMessage();
  }

  void Parser::addCorsHeaders(){
    putHeader("Access-Control-Allow-Origin", "*");
    putHeader("Access-Control-Allow-Credentials", "true");
    putHeader("Access-Control-Expose-Headers", "*");
    putHeader("Access-Control-Max-Age", "600");
    putHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS, HEAD");
    putHeader("Access-Control-Allow-Headers", "*");
    putHeader("Access-Control-Request-Method", "GET");
    putHeader("Access-Control-Request-Headers", "*");
    putHeader("Cache-Control", "no-cache, no-store, must-revalidate");
    putHeader("Pragma", "no-cache");
    putHeader("Expires", "0");
  }

  namespace{
    /// Waits for more source bytes: a read that brings nothing naps 100 ms.
    void awaitSource(Socket::Connection &source){
      if (!source.spool()){Util::napMs(100);}
    }
  }// namespace

  void Parser::forwardBody(Socket::Connection &source, Socket::Connection &target){
    if (chunkedBody){
      forwardChunked(source, target);
      return;
    }
    // Counts the full length, so the body must still be waiting in source, not already consumed by
    // the parser. If either side disconnects, the relay ends early.
    uint64_t left = length;
    while (left && source.connected() && target.connected()){
      Socket::Buffer &rb = source.Received();
      if (!rb.size()){
        awaitSource(source);
        continue;
      }
      std::string &part = rb.get();
      size_t n = (size_t)std::min<uint64_t>(left, part.size());
      target.SendNow(part.data(), n);
      part.erase(0, n);
      left -= n;
    }
  }

  void Parser::forwardChunked(Socket::Connection &source, Socket::Connection &target){
    // Payload bytes of the current chunk still to relay. At 0 the next bytes are read as a line,
    // so source must stand at a chunk-size line when the relay begins.
    uint64_t pending = 0;
    while (source.connected() && target.connected()){
      Socket::Buffer &rb = source.Received();
      if (!rb.size()){
        awaitSource(source);
        continue;
      }
      std::string &part = rb.get();
      if (pending){
        // A chunk may span several parts: with 26 pending and a part of 10, those 10 are sent and
        // 16 remain.
        size_t n = (size_t)std::min<uint64_t>(pending, part.size());
        target.SendNow(part.data(), n);
        part.erase(0, n);
        pending -= n;
        continue;
      }
      size_t nl = part.find('\n');
      if (nl == std::string::npos){
        // Bounds how much is merged while waiting for a line feed that may never come.
        if (part.size() > headerLimit){
          FAIL_MSG("Chunk-size line above %zu bytes: relay stopped", headerLimit);
          return;
        }
        // The line may continue in the next received part; only when there is nothing to merge
        // does it wait for the source.
        if (!rb.mergeOldest()){awaitSource(source);}
        continue;
      }
      // The line goes out unchanged, extensions included; the copy without CR and LF serves only
      // to read the size.
      target.SendNow(part.data(), nl + 1);
      size_t textLen = nl;
      const char *cr = (const char *)memchr(part.data(), '\r', nl);
      if (cr){textLen = (size_t)(cr - part.data());}
      std::string text = part.substr(0, textLen);
      part.erase(0, nl + 1);
      // This is the line break after a chunk's data, already passed on above.
      if (text.empty()){continue;}
      uint64_t size;
      if (!chunkSize(text.data(), text.size(), size)){
        FAIL_MSG("Bad chunk-size line: relay stopped");
        return;
      }
      if (!size){
        chunkedBody = false;
        // The line with the 0 has been sent, so this blank line completes the end of the body.
        target.SendNow("\r\n", 2);
        return;
      }
      pending = size;
    }
  }

}// namespace HTTP
