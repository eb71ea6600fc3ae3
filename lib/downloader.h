/// \file downloader.h
/// The HTTP(S) client: blocking and stepwise transfers with attempts, a data
/// timeout, redirects, Basic and Digest authentication, a proxy, a cookie and
/// resumed ranges; HEAD and POST; event-looped downloads and streamed PUTs.
#pragma once
#include "ev.h"
#include "http_parser.h"
#include "socket.h"
#include "url.h"
#include "util.h"
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace HTTP{

  typedef std::function<size_t()> PositionCallback;
  typedef std::function<void(const char *, size_t)> SinkCallback;

  /// "/" and the path, escaped as the request line sends it.
  std::string requestPath(const URL &url);

  class Downloader{
  public:
    Downloader();
    ~Downloader();
    Downloader(const Downloader &) = delete;
    Downloader &operator=(const Downloader &) = delete;

    const std::string &const_data() const;
    std::string &mutable_data();
    unsigned int statusNumber() const;
    const std::string &reasonText() const;
    /// Status 200 to 299.
    bool succeeded() const;
    std::string responseHeader(const std::string &name) const;
    bool completed() const;
    const URL &currentLink() const;
    bool isProxied() const;
    /// The external connection when set, else the own one.
    Socket::Connection &getSocket();
    void setSocket(Socket::Connection *conn);
    void putHeader(const std::string &name, const std::string &value);
    void dropHeaders();
    const std::string &getCookie() const;

    /// Blocking GET of link with depth 6.
    bool get(const std::string &link, Util::DataCallback &cb = Util::defaultDataCallback);
    /// Blocking fetch; the default sink collects the body in the parser.
    bool get(const URL &url, const std::string &method, uint8_t maxRecursiveDepth,
             Util::DataCallback &cb = Util::defaultDataCallback);
    /// Blocking GET of bytes start to end - 1 (end 0: to the end).
    bool fetchRange(const URL &url, uint64_t start, uint64_t end, Util::DataCallback &cb = Util::defaultDataCallback);
    /// Blocking HEAD; the response headers stay in the parser.
    bool fetchHead(const URL &url, uint8_t maxRecursiveDepth = 6);
    bool sendPost(const URL &url, const std::string &payload, bool sync = true, uint8_t maxRecursiveDepth = 6);
    bool sendPost(const URL &url, const char *data, uint64_t len, bool sync = true, uint8_t maxRecursiveDepth = 6);

    /// Starts a non-blocking transfer advanced by stepFetch.
    bool beginFetch(const URL &url, uint8_t maxRecursiveDepth = 6, const std::string &method = "GET");
    bool beginRangeFetch(const URL &url, uint64_t start, uint64_t end);
    /// One step; true when the transfer has finished (completed() tells success).
    bool stepFetch(const PositionCallback &position, const SinkCallback &data);
    bool runFetch(const URL &url, const PositionCallback &position, const SinkCallback &data,
                  const std::string &method = "GET", uint8_t maxRecursiveDepth = 6);

    bool isRequestable(const URL &url);
    void setupRequest(const URL &url, const std::string &method, Socket::Connection &conn);
    bool needsAnotherRound();
    bool prepareFollowUp(const URL &url);
    void reset();

    /// Hands a GET to loop; exactly one of success and failure is called.
    /// Without both position and data the body collects in the client.
    void getEventLooped(Event::Loop &loop, const URL &url, uint8_t maxRecursiveDepth, std::function<void()> success,
                        std::function<void()> failure, PositionCallback position = PositionCallback(),
                        SinkCallback data = SinkCallback());
    void continueEventLooped();
    void detachLoop();
    /// Opens a chunked PUT with "Expect: 100-continue" on conn; true when the
    /// server agreed and conn (blocking, chunk-framed) is ready for the body.
    bool startPut(const URL &url, Socket::Connection &conn, uint8_t maxRecursiveDepth = 6);

    std::function<bool()> progressCallback;
    /// When set, a redirect from https to anything else is not followed.
    bool keepTls = false;
    uint32_t retryCount;
    uint32_t dataTimeout;
    bool transferDone;
    std::map<std::string, std::string> extraHeaders;
    std::string connectedHost;
    uint16_t connectedPort;
    Parser httpParser;
    Socket::Connection ownConnection;
    Socket::Connection *externalConnection;
    bool connectedTls;
    std::string authChallenge;
    std::string proxyAuthChallenge;
    bool proxied;
    URL proxyUrl;
    uint64_t attemptsLeft;
    bool blockingConnect;
    URL currentUrl;
    uint8_t depthLeft;
    uint64_t markSecs, markBytes;
    Event::Loop *loop;
    int loopFd;
    uint64_t loopTimer;
    std::function<void()> onDone, onFail;
    PositionCallback positionCallback;
    SinkCallback dataCallback;

  private:
    /// How a blocking wait for an answer ended.
    enum Wait{WAIT_DONE, WAIT_ENDED, WAIT_ABORT_IDLE, WAIT_ABORT_DATA};
    bool throughProxy(const URL &url) const;
    /// Reads what the connection holds into the parser (the body to data
    /// when given, else into the parser); true when a final response is
    /// complete. Interim 1xx answers (not 101) are skipped.
    bool readResponse(const SinkCallback &data);
    void toSink(const char *d, size_t n, const SinkCallback &data);
    void judgeHead();
    /// Sets the request up and sends its head (announcing bodyLength).
    void sendRequest(const URL &url, const std::string &method, uint64_t bodyLength = 0);
    void restart(const PositionCallback &position);
    void applyMark(uint64_t now, uint64_t count);
    bool finishFetch(bool done);
    /// The redirect target of the response, or false when it cannot be requested.
    bool redirectTarget(const URL &from, URL &to);
    void rearmLoopSocket();
    Wait waitAnswer(uint64_t &firstDataUs);
    void uploadBody(const char *data, uint64_t len, uint64_t t0);
    bool awaitPutAnswer(const URL &url, Socket::Connection &conn);

    std::string cookieOrigin;  ///< scheme, host and port that set the cookie
    std::string collected;     ///< body of a transfer into the client's own sink
    bool answerPending;        ///< an unanswered POST is on the connection
    bool rangedFetch;          ///< the "Range" was the caller's, removed at the end
    bool acceptRanges;         ///< the last response offered byte ranges
    uint64_t resumeFrom;       ///< the position a resumed request starts at
    uint64_t lastResumeAt;     ///< sink position at the last resume
    uint64_t skipLeft;         ///< bytes of a 200 answer to a resume already delivered
    bool headJudged;
    bool headBad;
    uint64_t attachment;       ///< counts loop attachments
    bool ownSink;              ///< the event-looped body collects in the client
  };

}// namespace HTTP
