/*
 * Parses HTTP messages, and RTSP ones of the same shape, piece by piece from a string or a socket,
 * and holds the headers and variables for building messages. parseBuffer feeds lines to
 * parseHeaders up to the empty one, then bodyStep picks how the body is framed and hands its bytes
 * to a callback or to body. Progress lives in members, so input may be split anywhere, and used
 * bytes are erased from the caller's buffer. A refused message makes further parsing fail until
 * resetMessage, which must also run between two messages.
 */
#include "http_parser.h"
#include "encodings.h"
#include "timing.h"
#include "util.h"
#include <cstring>

namespace{
  /// Storage reserved ahead of an announced body at most: the length comes from the peer.
  const uint64_t MAX_RESERVE = 16ull * 1024 * 1024;

  bool isBlank(char c){return c == ' ' || c == '\t';}
  bool isDigit(char c){return c >= '0' && c <= '9';}

  /// Trims blanks and tabs off [b, e).
  void trimRange(const char *&b, const char *&e){
    while (b < e && isBlank(*b)){++b;}
    while (e > b && isBlank(e[-1])){--e;}
  }

  std::string trimmed(const std::string &s){
    const char *b = s.data(), *e = b + s.size();
    trimRange(b, e);
    return std::string(b, e);
  }

  // The second text must already be lower case and hold len characters. Only ASCII letters are
  // folded, whatever the locale.
  bool equalsNoCase(const std::string &a, const char *lower, size_t len){
    if (a.size() != len){return false;}
    for (size_t i = 0; i < len; ++i){
      char c = a[i];
      if (c >= 'A' && c <= 'Z'){c = (char)(c + 32);}
      if (c != lower[i]){return false;}
    }
    return true;
  }

  bool sameNoCase(const std::string &a, const std::string &b){
    if (a.size() != b.size()){return false;}
    for (size_t i = 0; i < a.size(); ++i){
      if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i])){return false;}
    }
    return true;
  }

  /// All digits and within 64 bits; false otherwise.
  bool decimal64(const std::string &s, uint64_t &out){
    out = 0;
    for (char c : s){
      if (!isDigit(c)){return false;}
      uint64_t d = (uint64_t)(c - '0');
      // Tests before multiplying, so nothing wraps. After 1844674407370955161 a digit 5 still fits
      // and gives the 64-bit maximum, but a 6 is refused.
      if (out > (UINT64_MAX - d) / 10){return false;}
      out = out * 10 + d;
    }
    return !s.empty();
  }

  /// Value of the leading digits (no overflow check: callers validated).
  uint64_t leadingNumber(const std::string &s){
    uint64_t v = 0;
    for (size_t i = 0; i < s.size() && isDigit(s[i]) && i < 20; ++i){v = v * 10 + (uint64_t)(s[i] - '0');}
    return v;
  }

  int hexDigit(char c){
    if (c >= '0' && c <= '9'){return c - '0';}
    if (c >= 'a' && c <= 'f'){return c - 'a' + 10;}
    if (c >= 'A' && c <= 'F'){return c - 'A' + 10;}
    return -1;
  }

  // GetHeader and GetVar return references, so a missing name needs an object that outlives the
  // call.
  const std::string emptyString;
}// namespace

namespace HTTP{

  // Reads hex digits up to the first other character, which drops any chunk extension: "1A;x"
  // gives 26. At least one digit must lead.
  bool chunkSize(const char *text, size_t len, uint64_t &size){
    size = 0;
    if (!len || hexDigit(text[0]) < 0){return false;}
    for (size_t i = 0; i < len; ++i){
      int d = hexDigit(text[i]);
      if (d < 0){break;}
      // If any of the top four bits is in use, the next shift would lose them.
      if (size >> 60){return false;}
      size = (size << 4) | (uint64_t)d;
    }
    return true;
  }

  void splitKeyValuePairs(const std::string &text, std::map<std::string, std::string> &map,
                          const std::string &separator, bool plusAsSpace){
    // An empty separator is found at every position without advancing, so the loop would never
    // end.
    if (separator.empty()){return;}
    size_t pos = 0;
    while (pos < text.size()){
      size_t end = text.find(separator, pos);
      if (end == std::string::npos){end = text.size();}
      size_t eq = text.find('=', pos);
      std::string name, value;
      // An equals sign beyond the separator belongs to a later pair. Only the first one splits, so
      // "a=b=c" gives the value "b=c".
      if (eq != std::string::npos && eq < end){
        name = text.substr(pos, eq - pos);
        value = text.substr(eq + 1, end - eq - 1);
      }else{
        name = text.substr(pos, end - pos);
      }
      pos = end + separator.size();
      if (name.empty()){continue;}
      // The value may be a secret (a token in a query): only its size is logged.
      DONTEVEN_MSG("Found key:value pair '%s' with a value of %zu bytes", Util::logSafe(name).c_str(), value.size());
      // Decoding comes after splitting, so an encoded separator or equals sign stays part of its
      // text. A repeated name keeps its last value.
      map[Encodings::URL::decode(name, plusAsSpace)] = Encodings::URL::decode(value, plusAsSpace);
    }
  }

  Parser::Parser(){
    length = 0;
    received = 0;
    // These settings and the nonce are set here but not in resetMessage, so they carry over from
    // one message to the next.
    headerOnly = false;
    headerLimit = 64 * 1024;
    resetMessage();
    // Random, not the clock: a hostile server must not predict the nonce.
    unsigned char rnd[8];
    Util::fillRandom(rnd, sizeof(rnd));
    clientNonce = Encodings::Hex::encode(std::string((const char *)rnd, sizeof(rnd)));
  }

  // Clears everything tied to one message, including the refusal reason and the limit counter. A
  // kept parser would otherwise read the next message as more body of the last.
  void Parser::resetMessage(){
    method = "GET";
    url = "/";
    protocol = "HTTP/1.1";
    body.clear();
    length = 0;
    hasLength = false;
    headersDone = false;
    firstLineSeen = false;
    chunkedBody = false;
    completeOnEmpty = false;
    keepAlive = false;
    bufferWholeBody = false;
    sendingChunks = false;
    sendBody = true;
    bodyAllowed = true;
    chunkRemaining = 0;
    headers.clear();
    vars.clear();
    encodedTarget.clear();
    isRequest = false;
    trailers = false;
    folding = false;
    headerBytes = 0;
    malformedWhy.clear();
    lengthSeen.clear();
  }

  void Parser::refuse(const char *why){
    // The first reason is kept; later ones would be consequences of it.
    if (!malformedWhy.empty()){return;}
    malformedWhy = why;
    WARN_MSG("Malformed HTTP message: %s", why);
  }

  bool Parser::consumeString(std::string &buffer){return parseBuffer(buffer);}

  // Returns true once a message is complete as far as its framing tells. With false, the caller
  // adds data and calls again, unless the message was refused.
  bool Parser::parseBuffer(std::string &buf, const BodyCallback &cb){
    if (!malformedWhy.empty()){return false;}
    // No new bytes can complete a message only if its body has no announced end, or if just the
    // headers were wanted.
    if (buf.empty()){return completeOnEmpty;}
    size_t pos = 0;
    // The body step runs in the same call that ends the headers, so a message held in one buffer
    // is done at once.
    bool done = (headersDone || parseHeaders(buf, pos, (bool)cb)) && bodyStep(buf, pos, cb);
    // One erase per call: parsing walks an index.
    buf.erase(0, pos);
    return done && malformedWhy.empty();
  }

  // Finds one line without copying it. The text points into buf and is valid only until buf
  // changes; the line end is not part of len. Without a newline, pos stays put, so the same bytes
  // are looked at again when more arrive.
  bool Parser::lineAt(const std::string &buf, size_t &pos, bool cumulative, const char *&text, size_t &len){
    const char *start = buf.data() + pos;
    size_t avail = buf.size() - pos;
    const char *nl = (const char *)memchr(start, '\n', avail);
    // Header and trailer lines share one running total, while a chunk-size line is measured on its
    // own; otherwise a long chunked body would use up the limit.
    size_t counted = cumulative ? headerBytes : 0;
    if (!nl){
      // Unfinished lines count too, so a peer that sends no newline can't make the buffer grow
      // without end.
      if (counted + avail > headerLimit){refuse("header block above the limit");}
      return false;
    }
    size_t n = (size_t)(nl - start);
    if (counted + n + 1 > headerLimit){
      refuse("header block above the limit");
      return false;
    }
    if (cumulative){headerBytes += n + 1;}
    pos += n + 1;
    if (n && start[n - 1] == '\r'){--n;}
    text = start;
    len = n;
    return true;
  }

  bool Parser::takeLine(const std::string &buf, size_t &pos, bool cumulative){
    const char *text;
    size_t n;
    if (!lineAt(buf, pos, cumulative, text, n)){return false;}
    line.assign(text, n);
    // A CR not followed by LF is a blank, never a line end (RFC 9112).
    if (memchr(line.data(), '\r', n)){
      for (char &c : line){
        if (c == '\r'){c = ' ';}
      }
    }
    return true;
  }

  bool Parser::parseHeaders(const std::string &buf, size_t &pos, bool hasCallback){
    // Stops at the empty line, leaving pos on the first body byte. On a missing line the state
    // stays in members and the next call resumes here.
    while (!headersDone){
      if (!takeLine(buf, pos, true)){return false;}
      if (!firstLineSeen){
        firstLine();
      }else if (line.empty()){
        headersEnd(hasCallback);
      }else{
        headerLine();
      }
      if (!malformedWhy.empty()){return false;}
    }
    return true;
  }

  void Parser::firstLine(){
    size_t sp = line.find(' ');
    // Lines without two spaces are passed over and the next is tried as the first line, so empty
    // lines ahead of a message do no harm.
    if (sp == std::string::npos){return;}
    size_t sp2 = line.find(' ', sp + 1);
    if (sp2 == std::string::npos){return;}
    firstLineSeen = true;
    // A response reuses the request members: "HTTP/1.1 404 Not Found" puts "404" in url and "Not
    // Found" in method. bodyStep and completes rely on finding the status code in url.
    if (!line.compare(0, 4, "HTTP")){
      protocol.assign(line, 0, sp);
      url.assign(line, sp + 1, sp2 - sp - 1);
      method.assign(line, sp2 + 1, std::string::npos);
      isRequest = false;
    }else{
      method.assign(line, 0, sp);
      url.assign(line, sp + 1, sp2 - sp - 1);
      protocol.assign(line, sp2 + 1, std::string::npos);
      // An RTSP response line reads as a request line with the protocol first.
      isRequest = method.compare(0, 5, "RTSP/") != 0;
    }
    size_t q = url.find('?');
    if (q != std::string::npos){
      // The query is cut off and split while still encoded; decoding the path first could create a
      // question mark that wasn't a delimiter.
      splitKeyValuePairs(url.substr(q + 1), vars, "&", true);
      url.erase(q);
    }
    if (url.find('%') != std::string::npos){url = Encodings::URL::decode(url);}
  }

  void Parser::headerLine(){
    // Reading the first character is valid because parseHeaders sends empty lines to headersEnd
    // instead.
    if (isBlank(line[0])){
      // obs-fold: the line continues the previous value (RFC 9112 5.2).
      if (!folding){return;}
      auto it = headers.find(lastHeader);
      if (it == headers.end()){return;}
      std::string joined = trimmed(it->second + " " + trimmed(line));
      // The joined value is checked before it replaces the old one: a Content-Length of "1"
      // continued by "2" becomes "1 2" and is refused.
      if (checkFraming(it->first, joined)){it->second.swap(joined);}
      return;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos){
      // A line without a colon is ignored, and so are its continuations, which would otherwise be
      // added to an earlier header.
      folding = false;
      return;
    }
    const char *nb = line.data(), *ne = nb + colon;
    const char *vb = ne + 1, *ve = line.data() + line.size();
    // In a request such a blank is refused, while in a response it is trimmed off below.
    if (isRequest && ne > nb && isBlank(ne[-1])){
      refuse("blank before a header's colon in a request");
      return;
    }
    trimRange(nb, ne);
    trimRange(vb, ve);
    lastHeader.assign(nb, ne);
    folding = true;
    // These are the lengths of "content-length" and "transfer-encoding", so other headers mostly
    // skip the copy and the check.
    if (lastHeader.size() == 14 || lastHeader.size() == 17){
      // Framing headers are judged before they are stored.
      std::string value(vb, ve);
      if (!checkFraming(lastHeader, value)){return;}
      headers[lastHeader].swap(value);
      return;
    }
    headers[lastHeader].assign(vb, ve);
  }

  // Judges the two headers that decide where a body ends; any other name passes. On false the
  // message is already refused and the value must not be stored.
  bool Parser::checkFraming(const std::string &name, const std::string &value){
    if (equalsNoCase(name, "content-length", 14) && !value.empty()){
      uint64_t n;
      if (!decimal64(value, n)){
        refuse("Content-Length is not a 64-bit decimal number");
        return false;
      }
      // Repeats are compared as text, so "5" twice passes while "5" and "05" are refused.
      if (!lengthSeen.empty() && lengthSeen != value){
        refuse("differing Content-Length headers");
        return false;
      }
      lengthSeen = value;
    }
    // Responses may name other codings here, but a request with one would have a body of unknown
    // extent.
    if (isRequest && equalsNoCase(name, "transfer-encoding", 17) && !equalsNoCase(value, "chunked", 7)){
      refuse("Transfer-Encoding other than chunked in a request");
      return false;
    }
    return true;
  }

  // Turns the stored headers into framing state. It must run before any body byte is handled, as
  // it also resets the received count.
  void Parser::headersEnd(bool hasCallback){
    headersDone = true;
    folding = false;
    received = 0;
    body.clear();
    hasLength = false;
    length = 0;
    const std::string &len = GetHeader("Content-Length");
    if (!len.empty()){
      length = leadingNumber(len);
      hasLength = true;
      // With a callback the body string isn't filled, so no storage is set aside. A length above
      // the cap isn't refused; the string just grows as data comes.
      if (!hasCallback && body.capacity() < length){body.reserve((size_t)std::min(length, MAX_RESERVE));}
    }
    if (equalsNoCase(GetHeader("Transfer-Encoding"), "chunked", 7)){
      chunkedBody = true;
      chunkRemaining = 0;
    }
  }

  void Parser::deliver(const char *data, size_t len, const BodyCallback &cb){
    if (cb){
      cb(data, len);
    }else{
      body.append(data, len);
    }
  }

  bool Parser::isFormPost() const{
    return method == "POST" && getHeaderLower("Content-Type") == "application/x-www-form-urlencoded";
  }

  // The order of the tests decides the framing: header-only use, statuses without a body, a plain
  // length, chunks, then messages with no framing at all. Chunked wins when a length is given as
  // well.
  bool Parser::bodyStep(const std::string &buf, size_t &pos, const BodyCallback &cb){
    if (headerOnly){
      // With no body expected, later calls on an empty buffer also report completion. The body
      // bytes themselves are left in the buffer.
      if (!length && !chunkedBody){completeOnEmpty = true;}
      return true;
    }
    if (!url.empty() && isDigit(url[0])){
      uint64_t code = leadingNumber(url);
      // These statuses have no body even if a Content-Length is present, so waiting for that many
      // bytes could hang.
      if ((code >= 100 && code <= 199) || code == 204 || code == 304){return true;}
    }
    if (hasLength && !chunkedBody){
      // Takes no more than the message still lacks; bytes beyond it stay in the buffer for the
      // next one.
      uint64_t n = std::min<uint64_t>(length - received, buf.size() - pos);
      if (n){
        deliver(buf.data() + pos, (size_t)n, cb);
        pos += (size_t)n;
        received += n;
      }
      if (received != length){return false;}
      // Form fields join the query variables, and win over one of the same name. With a callback,
      // body holds none of the data.
      if (isFormPost()){splitKeyValuePairs(body, vars, "&", true);}
      return true;
    }
    if (chunkedBody){return chunkStep(buf, pos, cb);}
    // RTSP without a length has no body. Both members are tested because an RTSP response has its
    // protocol in method.
    if (!protocol.compare(0, 4, "RTSP") || !method.compare(0, 4, "RTSP")){return true;}
    // A request frames its body or has none, so pipelined requests stay apart.
    if (isRequest){return true;}
    // A response without framing runs until the connection closes. Each call takes all there is
    // and returns true; completes tells readFrom whether that is really the end.
    deliver(buf.data() + pos, buf.size() - pos, cb);
    pos = buf.size();
    completeOnEmpty = true;
    return true;
  }

  // Cycles through size line, data and trailers until input runs out or the message ends. The
  // current phase is kept in chunkRemaining and trailers, so a call may stop inside a chunk and a
  // later one goes on from there.
  bool Parser::chunkStep(const std::string &buf, size_t &pos, const BodyCallback &cb){
    while (true){
      if (trailers){
        // Trailer lines up to the empty line belong to this message.
        while (takeLine(buf, pos, true)){
          if (line.empty()){
            trailers = false;
            chunkedBody = false;
            return true;
          }
        }
        return false;
      }
      if (chunkRemaining){
        uint64_t n = std::min<uint64_t>(buf.size() - pos, chunkRemaining);
        if (!n){return false;}
        deliver(buf.data() + pos, (size_t)n, cb);
        pos += (size_t)n;
        chunkRemaining -= n;
        continue;
      }
      // Read in place: a stray CR ends the digits as a blank would.
      const char *text;
      size_t n;
      if (!lineAt(buf, pos, false, text, n)){return false;}
      // The empty line is the CRLF after chunk data.
      if (!n){continue;}
      if (!chunkSize(text, n, chunkRemaining)){
        refuse("bad chunk-size line");
        return false;
      }
      // A zero size ends the data. The counter restarts so that trailers get the full limit rather
      // than what the headers left over.
      if (!chunkRemaining){
        trailers = true;
        headerBytes = 0;
      }
    }
  }

  bool Parser::completes(const Socket::Connection &conn) const{
    // False only for a response with a status code, read in full and without announced end, on a
    // connection that is still open: more body may follow.
    return !completeOnEmpty || !conn.connected() || !leadingNumber(url) || headerOnly;
  }

  bool Parser::readFrom(Socket::Connection &conn, const BodyCallback &cb){
    if (!malformedWhy.empty()){return false;}
    Socket::Buffer &rb = conn.Received();
    // With nothing received, an empty parse lets a body that runs until close finish once the
    // connection is gone.
    if (!rb.size()){
      std::string none;
      return parseBuffer(none, cb) && completes(conn);
    }
    while (rb.size()){
      std::string &part = rb.get();
      // parseBuffer erases what it used from the part itself, so what remains belongs to a later
      // message or to a line not yet whole.
      bool done = parseBuffer(part, cb);
      if (!malformedWhy.empty()){return false;}
      bool leftover = !part.empty();
      size_t parts = rb.size();
      // A body that runs until close takes every part that arrived first.
      if (done && completes(conn) && !(completeOnEmpty && !headerOnly && parts)){return true;}
      if (!leftover){continue;}
      // What is left is an incomplete line: it joins the next part.
      if (!rb.mergeOldest()){return false;}
    }
    return false;
  }

  const std::string &Parser::GetHeader(const std::string &name) const{
    // The exact spelling is tried first; the scan over all headers runs only when that fails. The
    // reference is tied to the stored header, so copy it before changing headers.
    auto it = headers.find(name);
    if (it != headers.end()){return it->second;}
    for (const auto &h : headers){
      if (sameNoCase(h.first, name)){return h.second;}
    }
    return emptyString;
  }

  bool Parser::hasHeader(const std::string &name) const{
    if (headers.count(name)){return true;}
    for (const auto &h : headers){
      if (sameNoCase(h.first, name)){return true;}
    }
    return false;
  }

  std::string Parser::getHeaderLower(const std::string &name) const{
    std::string v = GetHeader(name);
    Util::lowerCase(v);
    return v;
  }

  const std::string &Parser::GetVar(const std::string &name) const{
    auto it = vars.find(name);
    return it == vars.end() ? emptyString : it->second;
  }

  std::string Parser::getUrl() const{return url.substr(0, url.find('?'));}

  uint8_t Parser::getPercentage() const{
    // Stays 0 without a length, which also avoids dividing by zero.
    if (!headersDone || !length){return 0;}
    return (uint8_t)(received * 100 / length);
  }

  std::string Parser::allVars() const{
    std::string out;
    for (const auto &v : vars){
      // Variables with empty values are left out, so the first one written gets the question mark
      // and no stray separator appears.
      if (v.second.empty()){continue;}
      out += out.empty() ? "?" : "&";
      out += Encodings::URL::encode(v.first) + "=" + Encodings::URL::encode(v.second);
    }
    return out;
  }

  void Parser::putHeader(const std::string &name, const std::string &value){headers[trimmed(name)] = trimmed(value);}

  void Parser::putHeader(const std::string &name, int64_t value){putHeader(name, std::to_string(value));}

  // Uses the map's own lookup, without the case-insensitive scan that GetHeader falls back to.
  void Parser::eraseHeader(const std::string &name){headers.erase(name);}

  void Parser::putVar(const std::string &name, const std::string &value){
    std::string n = trimmed(name);
    if (n.empty()){return;}
    vars[n] = trimmed(value);
  }

  // Sets the length header along with the body so that the two agree; the text is stored
  // untrimmed.
  void Parser::assignBody(const std::string &value){
    body = value;
    putHeader("Content-Length", (int64_t)body.size());
  }

  void Parser::assignBody(const char *data, int32_t len){
    // A null pointer is accepted only with length 0, which gives an empty body. On refusal the old
    // body and its length stay.
    if (len < 0 || (len && !data)){
      FAIL_MSG("Refusing a body of %d bytes", (int)len);
      return;
    }
    assignBody(std::string(data ? data : "", (size_t)len));
  }

}// namespace HTTP
