/// \file http_parser.h
/// HTTP/1.x and RTSP messages: incremental reading, request and response
/// building, and the Basic and Digest authorization headers.
#pragma once
#include "socket.h"
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace HTTP{

  /// Receives body bytes instead of the parser's `body`; valid only during the call.
  typedef std::function<void(const char *, size_t)> BodyCallback;

  /// Adds the pairs of text (pieces between separators, "name=value" or a
  /// bare name) to map, both decoded; pieces with an empty name are skipped.
  void splitKeyValuePairs(const std::string &text, std::map<std::string, std::string> &map,
                          const std::string &separator, bool plusAsSpace);

  /// The value of name= in an authentication challenge (first occurrence,
  /// case-sensitive, also inside a longer word); "" when absent.
  std::string challengeField(const std::string &challenge, const std::string &name);

  /// Reads a chunk-size line: the hex digits up to the first other
  /// character (extensions after ';' ignored). False when the line does not
  /// begin with a hex digit or the size does not fit 64 bits.
  bool chunkSize(const char *text, size_t len, uint64_t &size);

  /// One HTTP/1.x or RTSP message being read or built.
  ///
  /// Reading stops for good at the first framing fault (RFC 9112): a
  /// Content-Length that is not all digits, overflows or disagrees with a
  /// repeated one; a bad chunk-size line; a header block above the limit;
  /// in a request also blanks before a header's colon or a Transfer-Encoding
  /// other than chunked. The parser then consumes nothing, never reports
  /// completion and malformed() says why.
  class Parser{
  public:
    Parser();

    // ---------------------------------------------------------------- reading
    /// Starts a new message; received, headerOnly, clientNonce and builder stay.
    void resetMessage();
    /// Consumes complete lines and body bytes from the front of buffer; true
    /// when the message is complete.
    bool parseBuffer(std::string &buffer, const BodyCallback &cb = BodyCallback());
    bool consumeString(std::string &buffer);
    /// parseBuffer over the connection's received parts, merging parts only
    /// while a line is incomplete. A body that runs until close completes
    /// only once the peer has closed.
    bool readFrom(Socket::Connection &conn, const BodyCallback &cb = BodyCallback());
    /// Why the message was refused; empty while it reads well.
    const std::string &malformed() const{return malformedWhy;}
    /// Largest header block (first line, headers, chunk trailers) accepted.
    void setHeaderLimit(size_t bytes){headerLimit = bytes;}

    /// Exact name first, then the first name equal ignoring ASCII case.
    const std::string &GetHeader(const std::string &name) const;
    bool hasHeader(const std::string &name) const;
    std::string getHeaderLower(const std::string &name) const;
    const std::string &GetVar(const std::string &name) const;
    std::string getUrl() const;
    uint8_t getPercentage() const;
    /// "?a=1&c=x%20y" of the variables with values; "" without any.
    std::string allVars() const;
    /// Name and value trimmed of blanks and tabs.
    void putHeader(const std::string &name, const std::string &value);
    void putHeader(const std::string &name, int64_t value);
    void eraseHeader(const std::string &name);
    void putVar(const std::string &name, const std::string &value);
    void assignBody(const std::string &value);
    void assignBody(const char *data, int32_t len);

    // --------------------------------------------------------------- building
    /// The request target as the request line sends it.
    std::string requestTarget();
    const std::string &composeRequest();
    /// Sends the request; a length without data sends the head with its
    /// Content-Length only. allAtOnce makes it one write without chunking.
    void transmitRequest(Socket::Connection &conn, const char *data = 0, uint64_t len = 0, bool allAtOnce = false);
    void transmitRequest(Socket::Connection &conn, const std::string &data, bool allAtOnce = false);
    const std::string &composeResponse(const std::string &code, const std::string &message);
    void composeResponse(const std::string &code, const std::string &message, Socket::Connection &conn);
    /// With `url` as code and `method` as message.
    const std::string &composeResponse();
    void beginResponse(const std::string &code, const std::string &message, const Parser &request,
                       Socket::Connection &conn, bool bufferAll = false);
    void respondOk(const Parser &request, Socket::Connection &conn, bool bufferAll = false);
    /// One piece of a response body; a length of 0 ends it.
    void emitChunk(const char *data, uint32_t len, Socket::Connection &conn);
    void emitChunk(const std::string &data, Socket::Connection &conn);
    void addCorsHeaders();
    /// Relays the body of the message just parsed from source to target.
    void forwardBody(Socket::Connection &source, Socket::Connection &target);

    // ---------------------------------------------------------- authorization
    /// Sets headerName to the Basic or Digest answer to challenge, or logs why not.
    void buildAuthorization(const std::string &user, const std::string &pass, const std::string &challenge,
                            const std::string &headerName);

    std::string body;
    std::string method;
    std::string url;
    std::string protocol;
    uint64_t length;
    bool hasLength;
    uint64_t received;
    bool headerOnly;
    bool bufferWholeBody;
    bool sendingChunks;
    std::string clientNonce;
    bool headersDone;
    bool firstLineSeen;
    bool chunkedBody;
    bool completeOnEmpty;
    bool keepAlive;
    bool sendBody;
    bool bodyAllowed;
    uint64_t chunkRemaining;
    std::string builder;
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> vars;
    /// An already encoded request target (path and query), sent as it stands
    /// in place of `url` and the `vars` query.
    std::string encodedTarget;

  private:
    bool parseHeaders(const std::string &buf, size_t &pos, bool hasCallback);
    /// The next line into `line` (CR before LF dropped, other CRs blanked);
    /// false without a whole line. cumulative counts it into the header block.
    bool takeLine(const std::string &buf, size_t &pos, bool cumulative);
    /// The next line in place (CR before LF left off); false without one.
    bool lineAt(const std::string &buf, size_t &pos, bool cumulative, const char *&text, size_t &len);
    void firstLine();
    void headerLine();
    void headersEnd(bool hasCallback);
    bool checkFraming(const std::string &name, const std::string &value);
    /// Body rules after the headers; true when the message is complete.
    bool bodyStep(const std::string &buf, size_t &pos, const BodyCallback &cb);
    bool chunkStep(const std::string &buf, size_t &pos, const BodyCallback &cb);
    void deliver(const char *data, size_t len, const BodyCallback &cb);
    void refuse(const char *why);
    bool completes(const Socket::Connection &conn) const;
    bool isFormPost() const;
    void appendHeaderLine(std::string &out, const std::string &name, const std::string &value, bool response) const;
    void appendHeaderLines(std::string &out, bool response) const;
    void fixProtocol();
    std::string digestUri();
    void forwardChunked(Socket::Connection &source, Socket::Connection &target);
    bool isRequest;
    bool trailers;
    bool folding;
    size_t headerBytes;
    size_t headerLimit;
    std::string malformedWhy;
    std::string lastHeader;
    std::string lengthSeen;
    std::string line;
  };

}// namespace HTTP
