/*
 * Runs HTTP transfers as a sequence of small steps over one connection, with retries, redirects
 * and authentication. beginFetch resets the counters and sends the first request; each stepFetch
 * then reads what has arrived, lets readResponse parse it, and either finishes, sends a follow-up
 * request or restarts a lost transfer. The blocking calls loop over these same steps in runFetch.
 * One parser holds first the outgoing request and then its answer, so whatever is needed from an
 * answer has to be read before the next sendRequest.
 */
#include "downloader.h"
#include "defines.h"
#include "timing.h"
#include <climits>
#include <cstdlib>
#include <cstring>
#include <poll.h>

namespace{
  const char *const USER_AGENT = "VornServer/3.13.1";
  const char *const USER_AGENT_OWN = "VornServer3.13.1";
  const char *const VERSION = "3.13.1";
  /// Bytes that must move between two marks for a transfer to count as alive.
  const uint64_t MARK_BYTES = 25600;
  const int READS_PER_STEP = 16;

  std::string logUrl(const HTTP::URL &u){return Util::logSafe(u.getLogUrl());}

  /// Scheme, host and port: where credentials and cookies belong.
  std::string origin(const HTTP::URL &u){return u.protocol + "://" + u.host + ":" + std::to_string(u.getPort());}

  // Answers with these statuses lead to a further request rather than a result, so toSink
  // withholds their bodies.
  bool isRoundStatus(unsigned s){return s == 401 || s == 407 || (s >= 300 && s <= 399);}

  /// Escapes what a request-target cannot hold (RFC 3986 pchar, '/' and, in
  /// a query, '?'); an already encoded query keeps its '%' escapes.
  std::string escapeTarget(const std::string &text, bool query){
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text){
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  strchr("-._~!$&'()*+,;=:@/", c) || (query && (c == '?' || c == '%'));
      // strchr also matches the terminating zero of its list, so a zero byte has to be ruled out
      // here; it becomes "%00". A '%' in a path becomes "%25" but stays as it is in a query.
      if (keep && c){
        out += (char)c;
      }else{
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  }

  /// Waits at most ms for the connection's descriptor to become readable.
  void awaitReadable(Socket::Connection &c, int ms){
    pollfd p{c.getSocket(), POLLIN, 0};
    // Without a descriptor, or when poll fails, it sleeps instead, so that a caller's loop does
    // not spin.
    if (p.fd == -1 || poll(&p, 1, ms) < 0){Util::napMs(ms);}
  }
}// namespace

namespace HTTP{

  std::string requestPath(const URL &url){return escapeTarget("/" + url.path, false);}

  Downloader::Downloader(){
    retryCount = 5;
    dataTimeout = 5;
    transferDone = false;
    connectedPort = 0;
    externalConnection = 0;
    connectedTls = false;
    proxied = false;
    attemptsLeft = 0;
    blockingConnect = false;
    depthLeft = 0;
    markSecs = markBytes = 0;
    loop = 0;
    loopFd = -1;
    loopTimer = (uint64_t)-1;
    answerPending = false;
    rangedFetch = false;
    acceptRanges = false;
    resumeFrom = 0;
    // The maximum value means that no resume has taken place yet; restart() and finishFetch() test
    // against it.
    lastResumeAt = UINT64_MAX;
    skipLeft = 0;
    headJudged = false;
    headBad = false;
    attachment = 0;
    ownSink = false;
    const char *proxy = getenv("http_proxy");
    // An empty http_proxy counts as unset.
    if (proxy && *proxy){
      proxyUrl = URL(proxy);
      proxied = true;
      MEDIUM_MSG("Proxying through %s", logUrl(proxyUrl).c_str());
    }
  }

  Downloader::~Downloader(){
    detachLoop();
    // A connection given through setSocket() is left open for its owner.
    ownConnection.close();
  }

  const std::string &Downloader::const_data() const{return httpParser.body;}
  std::string &Downloader::mutable_data(){return httpParser.body;}
  // The parser keeps an answer's status code in url and its reason in method. Reading stops at the
  // first non-digit, so an empty or non-numeric field gives 0, and the limit of nine digits keeps
  // the value from overflowing.
  unsigned int Downloader::statusNumber() const{
    const std::string &s = httpParser.url;
    unsigned v = 0;
    for (size_t i = 0; i < s.size() && i < 9 && s[i] >= '0' && s[i] <= '9'; ++i){v = v * 10 + (unsigned)(s[i] - '0');}
    return v;
  }
  const std::string &Downloader::reasonText() const{return httpParser.method;}
  bool Downloader::succeeded() const{return statusNumber() >= 200 && statusNumber() <= 299;}
  std::string Downloader::responseHeader(const std::string &name) const{return httpParser.GetHeader(name);}
  bool Downloader::completed() const{return transferDone;}
  const URL &Downloader::currentLink() const{return currentUrl;}
  bool Downloader::isProxied() const{return proxied;}
  Socket::Connection &Downloader::getSocket(){return externalConnection ? *externalConnection : ownConnection;}
  void Downloader::setSocket(Socket::Connection *conn){externalConnection = conn;}
  void Downloader::putHeader(const std::string &name, const std::string &value){extraHeaders[name] = value;}
  void Downloader::dropHeaders(){extraHeaders.clear();}

  const std::string &Downloader::getCookie() const{
    // Returning a reference needs an object that outlives the call, hence the static empty string.
    static const std::string none;
    auto it = extraHeaders.find("Cookie");
    return it == extraHeaders.end() ? none : it->second;
  }

  bool Downloader::isRequestable(const URL &url){
    if (url.host.empty()){return false;}
    const std::string &p = url.protocol;
    if (p != "http" && p != "https" && p != "ws" && p != "wss"){
      FAIL_MSG("Protocol not supported: %s", Util::logSafe(p).c_str());
      return false;
    }
    return true;
  }

  // Requests for https and wss go directly to their host even when a proxy is set.
  bool Downloader::throughProxy(const URL &url) const{
    return proxied && (url.protocol == "http" || url.protocol == "ws");
  }

  // Fills the parser with a complete request but does not send it; sendRequest does. It reuses
  // conn if possible and reconnects otherwise. currentUrl changes only when a connection exists,
  // so a failed connect leaves the previous value in place.
  void Downloader::setupRequest(const URL &url, const std::string &method, Socket::Connection &conn){
    if (!isRequestable(url)){return;}
    bool tls = url.protocol == "https" || url.protocol == "wss";
    httpParser.resetMessage();
    bool viaProxy = throughProxy(url);
    // Reuse is judged by the peer actually connected to. Through a proxy that is the proxy itself,
    // so requests to two different http hosts can share one connection.
    const std::string &host = viaProxy ? proxyUrl.host : url.host;
    uint16_t port = viaProxy ? proxyUrl.getPort() : url.getPort();
    // An unanswered POST leaves its answer on the connection: start afresh.
    bool keep = conn.connected() && connectedHost == host && connectedPort == port && connectedTls == tls &&
                !answerPending;
    if (!keep){
      conn.close();
      conn.Received().clear();
      connectedHost = host;
      connectedPort = port;
      conn.open(host, port, !blockingConnect, tls);
      // Body bytes are cut at 4 KiB, not at every newline; the parser joins
      // the parts of a line that is cut.
      conn.Received().splitter.clear();
      connectedTls = tls;
      answerPending = false;
    }
    if (!conn.connected()){
      // Stored where reasonText() looks, so the caller can read why the connect failed.
      httpParser.method = conn.getError();
      return;
    }
    // The URL's own path and query, each escaped once; the variables are
    // filled for the caller's benefit only.
    std::string target = escapeTarget("/" + url.path, false);
    if (!url.args.empty()){target += "?" + escapeTarget(url.args, true);}
    if (viaProxy){
      URL base(url);
      base.path.clear();
      base.args.clear();
      std::string abs = base.getProxyUrl();
      if (!abs.empty() && abs.back() == '/'){abs.pop_back();}
      target = abs + target;
      httpParser.url = target;
    }else{
      httpParser.url = "/" + url.path;
      if (!url.args.empty()){splitKeyValuePairs(url.args, httpParser.vars, "&", true);}
    }
    httpParser.encodedTarget = target;
    // The method first: a Digest answer covers it.
    if (!method.empty()){httpParser.method = method;}
    // A HEAD answer may announce a length yet carries no body, so the parser must know not to
    // expect one.
    httpParser.headerOnly = httpParser.method == "HEAD";
    // An IPv6 address needs brackets to set its colons apart from the port: "::1" with port 8080
    // becomes "[::1]:8080". The port is added only when the URL names one.
    std::string hostHeader = (url.isIPv6 || url.host.find(':') != std::string::npos) ? "[" + url.host + "]" : url.host;
    if (!url.port.empty()){hostHeader += ":" + url.port;}
    httpParser.putHeader("Host", hostHeader);
    httpParser.putHeader("User-Agent", url.host.find("vornserver") != std::string::npos ? USER_AGENT_OWN : USER_AGENT);
    httpParser.putHeader("X-Version", VERSION);
    httpParser.putHeader("Accept", "*/*");
    // Credentials are sent only once a 401 has supplied a challenge, so the first request to a
    // protected resource goes without them.
    if (!authChallenge.empty() && (!url.user.empty() || !url.pass.empty())){
      httpParser.buildAuthorization(url.user, url.pass, authChallenge, "Authorization");
    }
    if (viaProxy && !proxyAuthChallenge.empty() && (!proxyUrl.user.empty() || !proxyUrl.pass.empty())){
      httpParser.buildAuthorization(proxyUrl.user, proxyUrl.pass, proxyAuthChallenge, "Proxy-Authorization");
    }
    std::string here = origin(url);
    for (const auto &h : extraHeaders){
      // A cookie received from a server goes back only to the scheme, host and port that set it.
      // While cookieOrigin is empty, as with a cookie set by putHeader() alone, this test lets it
      // through.
      if (h.first == "Cookie" && !cookieOrigin.empty() && cookieOrigin != here){continue;}
      // Meant for the proxy, so it is not shown to a server contacted directly.
      if (h.first == "Proxy-Authorization" && !viaProxy){continue;}
      httpParser.putHeader(h.first, h.second);
    }
    currentUrl = url;
  }

  // Besides judging the status it stores the cookie, so it has to run before currentUrl moves on
  // to a redirect target; otherwise the cookie would be tied to the wrong origin.
  bool Downloader::needsAnotherRound(){
    const std::string &cookie = httpParser.GetHeader("Set-Cookie");
    if (!cookie.empty()){
      // Only the name and value are kept: "id=7; Path=/" becomes "id=7". A new Set-Cookie replaces
      // the previous Cookie value.
      extraHeaders["Cookie"] = cookie.substr(0, cookie.find(';'));
      cookieOrigin = origin(currentUrl);
    }
    return isRoundStatus(statusNumber());
  }

  // Decides whether a further request makes sense and keeps the challenge that setupRequest will
  // answer; it sends nothing itself. It reads the answer's headers, so it must run before the
  // parser is reset. A 401 or 407 needs both a challenge and credentials in the URL concerned.
  bool Downloader::prepareFollowUp(const URL &url){
    unsigned s = statusNumber();
    if (s == 401){
      authChallenge = httpParser.GetHeader("WWW-Authenticate");
      auto exact = httpParser.headers.find("Www-Authenticate");
      // An entry under exactly this spelling takes precedence over the GetHeader result.
      if (exact != httpParser.headers.end()){authChallenge = exact->second;}
      if (authChallenge.empty()){
        FAIL_MSG("Authentication required but no WWW-Authenticate header present");
        return false;
      }
      if (url.user.empty() && url.pass.empty()){
        FAIL_MSG("Authentication required but not included in URL");
        return false;
      }
      INFO_MSG("Authenticating...");
      return true;
    }
    if (s == 407){
      proxyAuthChallenge = httpParser.GetHeader("Proxy-Authenticate");
      if (proxyAuthChallenge.empty()){
        FAIL_MSG("Proxy authentication required but no Proxy-Authenticate header present");
        return false;
      }
      if (proxyUrl.user.empty() && proxyUrl.pass.empty()){
        FAIL_MSG("Proxy authentication required but not included in URL");
        return false;
      }
      INFO_MSG("Authenticating proxy...");
      return true;
    }
    if (s < 300 || s > 399){return false;}
    const std::string &location = httpParser.GetHeader("Location");
    if (location.empty()){return false;}
    INFO_MSG("Following redirect to %s", logUrl(url.link(location)).c_str());
    return true;
  }

  // Resolves Location against from. The result is written to to even when false is returned, so
  // callers should use it only after true.
  bool Downloader::redirectTarget(const URL &from, URL &to){
    to = from.link(httpParser.GetHeader("Location"));
    if (!isRequestable(to)){
      FAIL_MSG("Redirect to %s cannot be requested", logUrl(to).c_str());
      return false;
    }
    if (keepTls && from.protocol == "https" && to.protocol != "https"){
      FAIL_MSG("Not following a redirect from https to %s", logUrl(to).c_str());
      return false;
    }
    // Credentials stay with the scheme, host and port they were meant for.
    if (origin(to) != origin(from)){
      // The origin includes the port, so even a move from port 80 to 8080 on the same host drops
      // these headers.
      extraHeaders.erase("Authorization");
      extraHeaders.erase("Cookie");
      extraHeaders.erase("Proxy-Authorization");
    }
    return true;
  }

  void Downloader::reset(){
    detachLoop();
    blockingConnect = false;
    httpParser.headerOnly = false;
    httpParser.resetMessage();
    ownConnection.close();
    ownConnection.Received().clear();
    extraHeaders.clear();
    answerPending = false;
  }

  // Once the request is out, the parser is emptied to receive the answer, and the two head flags
  // are cleared so that the new answer is judged afresh.
  void Downloader::sendRequest(const URL &url, const std::string &method, uint64_t bodyLength){
    Socket::Connection &c = getSocket();
    setupRequest(url, method, c);
    // Without a connection the fresh message keeps the connect error as its
    // reason.
    if (c.connected()){
      httpParser.transmitRequest(c, 0, bodyLength, true);
      httpParser.resetMessage();
    }
    headJudged = false;
    headBad = false;
  }

  void Downloader::applyMark(uint64_t now, uint64_t count){
    // A trickle does not renew the mark: 20000 bytes since the last one leave it unchanged, 30000
    // move it. stepFetch measures the data timeout from markSecs.
    if (count - markBytes > MARK_BYTES){
      markSecs = now;
      markBytes = count;
    }
  }

  // Runs once per answer, before any of its body is delivered. For a resumed request it checks
  // that the body lines up with what the sink already has. With resumeFrom 1000, "bytes
  // 1000-4999/5000" passes, while "bytes 0-4999/5000" sets headBad and readResponse drops the
  // connection.
  void Downloader::judgeHead(){
    headJudged = true;
    acceptRanges = !httpParser.GetHeader("Accept-Ranges").empty();
    if (!resumeFrom){return;}
    unsigned s = statusNumber();
    if (s == 200){
      // The whole object again: what the sink has is skipped.
      skipLeft = resumeFrom;
      return;
    }
    if (s != 206){return;}
    const std::string &range = httpParser.GetHeader("Content-Range");
    size_t at = range.find_first_of("0123456789");
    // A missing or unreadable range gives the maximum value, which counts as a mismatch.
    uint64_t start = at == std::string::npos ? UINT64_MAX : strtoull(range.c_str() + at, 0, 10);
    if (start != resumeFrom){
      FAIL_MSG("Resumed range starts at %s, not at %llu", HTTP::logText(range).c_str(), (unsigned long long)resumeFrom);
      headBad = true;
    }
  }

  void Downloader::toSink(const char *d, size_t n, const SinkCallback &data){
    if (!headJudged){judgeHead();}
    // Only the final response's body reaches the sink.
    if (headBad || isRoundStatus(statusNumber())){return;}
    // The skip may span several chunks: with 5000 bytes to skip and chunks of 4096, the first is
    // dropped whole, and the second loses 904 bytes and delivers 3192.
    size_t skip = (size_t)std::min<uint64_t>(skipLeft, n);
    skipLeft -= skip;
    if (n > skip){data(d + skip, n - skip);}
  }

  // False means either that more data is needed or that the connection was given up; stepFetch
  // tells the two apart by whether the connection is still up.
  bool Downloader::readResponse(const SinkCallback &data){
    Socket::Connection &c = getSocket();
    BodyCallback sink;
    // The lambda refers to data by reference, so it must not be kept beyond this call.
    if (data){sink = [this, &data](const char *d, size_t n){toSink(d, n, data);};}
    while (true){
      bool done = httpParser.readFrom(c, sink);
      // An answer without a body never passes through toSink, so its head is judged here.
      if (done && !headJudged){judgeHead();}
      if (!httpParser.malformed().empty() || headBad){
        // Treated as a lost connection: the next attempt starts afresh.
        c.close();
        return false;
      }
      if (!done){return false;}
      unsigned s = statusNumber();
      // Interim answers are followed by the real one, perhaps already buffered, so the loop reads
      // on. A 101 ends the exchange because the protocol changes after it.
      if (s < 100 || s > 199 || s == 101){return true;}
      bool headOnly = httpParser.headerOnly;
      httpParser.resetMessage();
      // Restored after the reset, since the answer still to come belongs to the same request.
      httpParser.headerOnly = headOnly;
      headJudged = false;
    }
  }

  // Returns true in every case, meaning "finished"; success is carried by transferDone. It also
  // removes a Range header that a ranged fetch or a resume put in, so that it does not leak into
  // the next transfer.
  bool Downloader::finishFetch(bool done){
    transferDone = done;
    if (rangedFetch || resumeFrom || lastResumeAt != UINT64_MAX){extraHeaders.erase("Range");}
    rangedFetch = false;
    return true;
  }

  // True means that the transfer has started, not that it is connected: if the connect failed, the
  // first stepFetch sees a lost connection and tries again.
  bool Downloader::beginFetch(const URL &url, uint8_t maxRecursiveDepth, const std::string &method){
    if (!isRequestable(url)){
      rangedFetch = false;
      return false;
    }
    currentUrl = url;
    depthLeft = maxRecursiveDepth;
    attemptsLeft = (uint64_t)retryCount + 1;
    transferDone = false;
    // beginRangeFetch and fetchRange set rangedFetch beforehand to keep their header; a leftover
    // Range is removed here.
    if (!rangedFetch){extraHeaders.erase("Range");}
    acceptRanges = false;
    resumeFrom = 0;
    lastResumeAt = UINT64_MAX;
    skipLeft = 0;
    sendRequest(url, method);
    markSecs = Util::monotonicSecs();
    markBytes = getSocket().dataDown();
    return true;
  }

  namespace{
    std::string rangeValue(uint64_t start, uint64_t end){
      // The end is exclusive while the header's is inclusive: 0 and 500 give "bytes=0-499". An end
      // of 0 leaves the range open, so 500 and 0 give "bytes=500-".
      if (!end){return "bytes=" + std::to_string(start) + "-";}
      return "bytes=" + std::to_string(start) + "-" + std::to_string(end - 1);
    }
  }// namespace

  bool Downloader::beginRangeFetch(const URL &url, uint64_t start, uint64_t end){
    extraHeaders["Range"] = rangeValue(start, end);
    rangedFetch = true;
    return beginFetch(url, 6, "GET");
  }

  // Asks again for currentUrl after a lost connection, from the sink's position when the server
  // offers ranges. If the whole object comes back with a 200, judgeHead makes toSink skip the part
  // already delivered. Without a position callback the transfer counts from 0.
  void Downloader::restart(const PositionCallback &position){
    uint64_t pos = position ? position() : 0;
    if (acceptRanges){
      // Attempts and depth start again only when the sink moved, so a
      // transfer that never gets further cannot retry without end.
      if (pos != lastResumeAt){
        attemptsLeft = (uint64_t)retryCount + 1;
        depthLeft = 6;
      }
      lastResumeAt = pos;
      extraHeaders["Range"] = rangeValue(pos, 0);
    }
    resumeFrom = pos;
    skipLeft = 0;
    sendRequest(currentUrl, "GET");
    markSecs = Util::monotonicSecs();
    markBytes = getSocket().dataDown();
  }

  // Each step first replaces a lost connection, then reads and parses what has arrived, and only
  // checks the timeout when nothing came. A follow-up request ends the step with false, leaving
  // its answer to later steps.
  bool Downloader::stepFetch(const PositionCallback &position, const SinkCallback &data){
    Socket::Connection &c = getSocket();
    if (!c.connected() && !transferDone){
      // The number of the attempt: with retryCount 5, attemptsLeft starts at 6 and gives n = 1. At
      // attemptsLeft 1, n is 6 and the transfer fails, reported as 5/5.
      size_t n = (size_t)(retryCount + 1 - attemptsLeft + 1);
      if (attemptsLeft < 2){
        FAIL_MSG("Exceeded retry limit while retrieving %s (%zu/%u)", logUrl(currentUrl).c_str(), n - 1, retryCount);
        return finishFetch(false);
      }
      --attemptsLeft;
      if (n == 1){
        MEDIUM_MSG("Retrieving %s (%zu/%u)", logUrl(currentUrl).c_str(), n, retryCount);
      }else if (n == 2){
        MEDIUM_MSG("Lost connection while retrieving %s (%zu/%u)", logUrl(currentUrl).c_str(), n, retryCount);
      }else{
        INFO_MSG("Lost connection while retrieving %s (%zu/%u)", logUrl(currentUrl).c_str(), n, retryCount);
      }
      // Taken from the interrupted answer now, because restart() sends a request and so empties
      // the parser.
      if (httpParser.headersDone){acceptRanges = !httpParser.GetHeader("Accept-Ranges").empty();}
      restart(position);
    }
    bool got = false;
    // A few reads per step: each takes at most 4 KiB.
    for (int i = 0; i < READS_PER_STEP && c.connected() && c.spool(); ++i){got = true;}
    // A closed connection is parsed as well: bytes buffered before the close may still complete
    // the answer.
    if (got || !c.connected()){
      uint64_t now = Util::monotonicSecs();
      // Within the second of the last mark, both the progress callback and the mark update are
      // skipped.
      if (now != markSecs){
        if (progressCallback && !progressCallback()){
          WARN_MSG("Download aborted by callback");
          return finishFetch(false);
        }
        applyMark(now, c.dataDown());
      }
      if (!readResponse(data)){return false;}
      if (!needsAnotherRound()){return finishFetch(true);}
      // A depth of 6 allows six follow-up requests, with authentication rounds counted like
      // redirects.
      if (!depthLeft){
        FAIL_MSG("Maximum recursion depth reached");
        return finishFetch(false);
      }
      if (!prepareFollowUp(currentUrl)){return false;}
      --depthLeft;
      // Read before sendRequest empties the parser. After a 401 or 407 currentUrl stays the same,
      // and the request is repeated with the stored challenge.
      unsigned s = statusNumber();
      if (s >= 300 && s <= 399){
        URL next;
        if (!redirectTarget(currentUrl, next)){return finishFetch(false);}
        currentUrl = next;
      }
      // With resumeFrom at 0, judgeHead makes no resume checks on the next answer.
      resumeFrom = 0;
      skipLeft = 0;
      sendRequest(currentUrl, "GET");
      return false;
    }
    if (progressCallback && !progressCallback()){
      WARN_MSG("Download aborted by callback");
      return finishFetch(false);
    }
    if (Util::monotonicSecs() >= markSecs + dataTimeout){
      // retryCount is public and may have been lowered since beginFetch set attemptsLeft; the
      // minimum keeps the subtraction from wrapping.
      size_t n = (size_t)(retryCount + 1 - std::min<uint64_t>(attemptsLeft, retryCount + 1));
      FAIL_MSG("Timeout while retrieving %s (%zu/%u)", logUrl(currentUrl).c_str(), n, retryCount);
      // A timeout only closes the connection. The next step finds it lost, uses up an attempt and
      // restarts from the sink's position; with markSecs 100 and dataTimeout 5 this happens from
      // second 105 on.
      c.close();
    }
    return false;
  }

  bool Downloader::runFetch(const URL &url, const PositionCallback &position, const SinkCallback &data,
                            const std::string &method, uint8_t maxRecursiveDepth){
    if (!beginFetch(url, maxRecursiveDepth, method)){return false;}
    // The socket stays non-blocking so that the data timeout holds; idle
    // steps wait in poll, at most a second.
    while (true){
      Socket::Connection &c = getSocket();
      bool wasUp = c.connected();
      uint64_t before = c.dataDown();
      if (stepFetch(position, data)){break;}
      Socket::Connection &now = getSocket();
      // Waits only when the connection was up throughout and the step moved no bytes; after a
      // reconnect or new data the next step follows at once. The limit of one second keeps the
      // progress and timeout checks running.
      if (wasUp && now.connected() && now.dataDown() == before){awaitReadable(now, 1000);}
    }
    if (transferDone){return true;}
    FAIL_MSG("Could not retrieve %s", logUrl(url).c_str());
    return false;
  }

  bool Downloader::get(const std::string &link, Util::DataCallback &cb){return get(URL(link), "GET", 6, cb);}

  bool Downloader::get(const URL &url, const std::string &method, uint8_t maxRecursiveDepth, Util::DataCallback &cb){
    // The default callback is recognised by its address and means "collect in the client"; any
    // other one receives the body directly, and its own position says where a resume starts.
    if (&cb != &Util::defaultDataCallback){
      return runFetch(url, [&cb](){return cb.getDataCallbackPos();}, [&cb](const char *d, size_t n){cb.onData(d, n);},
                      method, maxRecursiveDepth);
    }
    // Collected apart from the parser, which empties its body with each new
    // request: what a resumed attempt already got is kept.
    collected.clear();
    bool ok = runFetch(url, [this](){return collected.size();},
                       [this](const char *d, size_t n){collected.append(d, n);}, method, maxRecursiveDepth);
    // The swap puts the body where const_data() and mutable_data() look. It also happens after a
    // failure, so a partial body can be read there.
    httpParser.body.swap(collected);
    collected.clear();
    return ok;
  }

  bool Downloader::fetchRange(const URL &url, uint64_t start, uint64_t end, Util::DataCallback &cb){
    extraHeaders["Range"] = rangeValue(start, end);
    // Set before get(), because beginFetch would otherwise erase the Range header just stored.
    rangedFetch = true;
    return get(url, "GET", 6, cb);
  }

}// namespace HTTP
