// Blocking HEAD and POST requests of HTTP::Downloader.
#include "downloader.h"
#include "defines.h"
#include "timing.h"
#include <climits>
#include <poll.h>

namespace{
  std::string logUrl(const HTTP::URL &u){return Util::logSafe(u.getLogUrl());}
  // An end at or before the start counts as 0, since unsigned subtraction would wrap to a huge
  // span and the wall clock behind these stamps can be set back. A span of 1500 us gives 1.5.
  double msSince(uint64_t fromUs, uint64_t toUs){return toUs > fromUs ? (double)(toUs - fromUs) / 1000.0 : 0.0;}

  /// Waits at most ms for the descriptor to be ready for events.
  void awaitFd(int fd, short events, int ms){
    pollfd p{fd, events, 0};
    // Without a descriptor, or when poll fails, the nap stands in for the wait. The callers loop
    // around this function and would otherwise spin.
    if (fd == -1 || poll(&p, 1, ms) < 0){Util::napMs(ms);}
  }
}// namespace

namespace HTTP{

  // Reads until the response is complete, the callback aborts, the connection ends or the data
  // stalls. The stall clock restarts only when more than 25600 bytes have come since the last
  // mark, so a slow trickle also runs into dataTimeout, which is in seconds. firstDataUs stays 0
  // when nothing was read.
  Downloader::Wait Downloader::waitAnswer(uint64_t &firstDataUs){
    Socket::Connection &c = getSocket();
    uint64_t markMs = Util::monotonicMs(), markCount = c.dataDown();
    firstDataUs = 0;
    while (c.connected() && Util::monotonicMs() < markMs + (uint64_t)dataTimeout * 1000){
      bool got = c.spool();
      // A connection that has just dropped still gets a parse here, because its last bytes may
      // complete the response.
      if (got || !c.connected()){
        // This stamp uses the wall clock, unlike the timeouts, because sendPost subtracts it from
        // its own wall-clock stamps.
        if (got && !firstDataUs){firstDataUs = Util::wallClockUs();}
        if (readResponse(SinkCallback())){return WAIT_DONE;}
        uint64_t now = Util::monotonicMs();
        // While data flows, the callback is not asked during the first second after a mark. Once
        // 30000 bytes have come, the mark moves and that second starts again; with only 20000 it
        // stays, and the callback is asked after each further read.
        if (now > markMs + 1000){
          if (progressCallback && !progressCallback()){return WAIT_ABORT_DATA;}
          if (c.dataDown() - markCount > 25600){
            markMs = now;
            markCount = c.dataDown();
          }
        }
        continue;
      }
      // With no data the callback is asked every round, and a round waits at most 25 ms, so an
      // abort is noticed quickly.
      if (progressCallback && !progressCallback()){return WAIT_ABORT_IDLE;}
      awaitFd(c.getSocket(), POLLIN, 25);
    }
    // A closing peer may have completed a body that runs until close.
    if (!c.connected() && readResponse(SinkCallback())){return WAIT_DONE;}
    // This result covers both a stall and a lost connection. The callers tell them apart by
    // whether the connection is still up.
    return WAIT_ENDED;
  }

  bool Downloader::fetchHead(const URL &url, uint8_t maxRecursiveDepth){
    if (!isRequestable(url)){return false;}
    // A retry is the same request: the caller's headers go out each time.
    std::map<std::string, std::string> callerHeaders = extraHeaders;
    for (uint32_t i = 1;; ++i){
      // Attempts count from 1, so a retryCount of 3 allows three requests and 0 allows none.
      if (i > retryCount){
        FAIL_MSG("Could not retrieve %s", logUrl(url).c_str());
        return false;
      }
      MEDIUM_MSG("Retrieving %s (%zu/%u)", logUrl(url).c_str(), (size_t)i, retryCount);
      extraHeaders = callerHeaders;
      extraHeaders["X-Attempt"] = std::to_string(i);
      sendRequest(url, "HEAD");
      Socket::Connection &c = getSocket();
      // A connection that is down right after sending ends the call. Only a timeout or a loss
      // during the wait leads to another attempt.
      if (!c.connected()){
        FAIL_MSG("Could not retrieve %s: %s", logUrl(url).c_str(), c.getError().c_str());
        return false;
      }
      // A HEAD response may announce a Content-Length although no body follows. The parser has to
      // know this before waitAnswer reads, or it would wait for that body.
      httpParser.headerOnly = true;
      uint64_t firstData;
      Wait w = waitAnswer(firstData);
      if (w == WAIT_ABORT_DATA || w == WAIT_ABORT_IDLE){
        WARN_MSG("Download aborted by callback");
        reset();
        return false;
      }
      if (w == WAIT_DONE){
        httpParser.headerOnly = false;
        if (!statusNumber()){
          reset();
          return false;
        }
        if (needsAnotherRound()){
          // The depth is tested before it is reduced: it is a uint8_t, so 0 - 1 would be passed on
          // as 255 and lift the limit.
          if (!maxRecursiveDepth){
            FAIL_MSG("Maximum recursion depth reached");
            return false;
          }
          if (!prepareFollowUp(url)){return false;}
          unsigned s = statusNumber();
          // Only a status from 300 to 399 leads to a new address; other follow-ups repeat the same
          // URL. A 302 at depth 5 fetches its target at depth 4, with the attempts counted from 1
          // again.
          if (s < 300 || s > 399){return fetchHead(url, maxRecursiveDepth - 1);}
          URL next;
          if (!redirectTarget(url, next)){return false;}
          return fetchHead(next, maxRecursiveDepth - 1);
        }
        // HTTP/1.0 does not keep a connection open by default, so the next request must not count
        // on this one.
        if (httpParser.protocol == "HTTP/1.0"){c.close();}
        return true;
      }
      if (c.connected()){
        FAIL_MSG("Timeout while retrieving %s (%zu/%u)", logUrl(url).c_str(), (size_t)i, retryCount);
      }else if (i == 1){
        MEDIUM_MSG("Lost connection while retrieving %s (%zu/%u)", logUrl(url).c_str(), (size_t)i, retryCount);
      }else{
        INFO_MSG("Lost connection while retrieving %s (%zu/%u)", logUrl(url).c_str(), (size_t)i, retryCount);
      }
      reset();
      Util::napMs(100);
    }
  }

  bool Downloader::sendPost(const URL &url, const std::string &payload, bool sync, uint8_t maxRecursiveDepth){
    return sendPost(url, payload.data(), payload.size(), sync, maxRecursiveDepth);
  }

  // Sends the body without blocking, so that the stall clock keeps running while the peer accepts
  // nothing. There is no return value: after a timeout the connection is closed, and sendPost
  // checks for that. The earlier blocking mode is restored at the end.
  void Downloader::uploadBody(const char *data, uint64_t len, uint64_t t0){
    Socket::Connection &c = getSocket();
    bool wasBlocking = c.isBlocking();
    c.setBlocking(false);
    uint64_t written = 0, markMs = Util::monotonicMs(), markWritten = 0;
    while (c.connected() && written < len){
      int r = 0;
      if (c.sendingBlocked()){
        // The head is still queued: it goes first.
        c.send(0, 0);
      }else{
        // The count is passed as an int, so a longer remainder is capped and goes out over several
        // rounds.
        r = c.iwrite(data + written, (int)std::min<uint64_t>(len - written, INT_MAX));
        written += (uint64_t)r;
      }
      // r is also 0 after a round that only pushed queued bytes, so that round waits for the
      // socket to become writable, at most 100 ms.
      if (r <= 0){awaitFd(c.getSocket(), POLLOUT, 100);}
      uint64_t now = Util::monotonicMs();
      // Progress restarts the timeout only in steps of more than 25600 bytes, the same measure
      // that waitAnswer uses for incoming data.
      if (written - markWritten > 25600){
        markMs = now;
        markWritten = written;
      }
      if (now >= markMs + (uint64_t)dataTimeout * 1000){
        FAIL_MSG("Timeout during sending of POST body after %llu bytes and %.2fms!", (unsigned long long)written,
                 msSince(t0, Util::wallClockUs()));
        // Closing ends the loop through its own condition, which is why no break is needed.
        c.close();
      }
    }
    c.setBlocking(wasBlocking);
  }

  bool Downloader::sendPost(const URL &url, const char *data, uint64_t len, bool sync, uint8_t maxRecursiveDepth){
    if (!isRequestable(url)){return false;}
    for (uint32_t i = 1;; ++i){
      if (i > retryCount){return false;}
      MEDIUM_MSG("Posting to %s (%zu/%u)", logUrl(url).c_str(), (size_t)i, retryCount);
      uint64_t t0 = Util::wallClockUs();
      extraHeaders["X-Attempt"] = std::to_string(i);
      sendRequest(url, "POST", len);
      Socket::Connection &c = getSocket();
      if (len && data && c.connected()){uploadBody(data, len, t0);}
      // This catches both a failed connect and an upload that timed out; either one uses up an
      // attempt.
      if (!c.connected()){continue;}
      uint64_t t1 = Util::wallClockUs();
      if (!sync){
        // Without sync nobody reads the response here, so the flag records that one is still due
        // on this connection.
        answerPending = true;
        VERYHIGH_MSG("Post to %s completed in %.2f ms", logUrl(url).c_str(), msSince(t0, t1));
        return true;
      }
      uint64_t t2;
      Wait w = waitAnswer(t2);
      uint64_t t3 = Util::wallClockUs();
      // When no data came, the whole time after the upload counts as wait and the download as 0.
      // With t0 = 0, t1 = 40, t2 = 100 and t3 = 130 ms the log shows 40 upload, 60 wait and 30
      // download.
      if (!t2){t2 = t3;}
      if (w == WAIT_ABORT_IDLE || w == WAIT_ABORT_DATA){
        if (w == WAIT_ABORT_IDLE){
          WARN_MSG("Download aborted by callback");
        }else{
          WARN_MSG("Post to %s aborted by callback after %.2f ms (%.2f ms upload, %.2f ms wait, %.2f ms download)",
                   logUrl(url).c_str(), msSince(t0, t3), msSince(t0, t1), msSince(t1, t2), msSince(t2, t3));
        }
        // The rest of the response may still be on its way, and a later request on this connection
        // would read it as its own.
        c.close();
        return false;
      }
      if (w == WAIT_DONE){
        HIGH_MSG("Post to %s completed in %.2f ms (%.2f ms upload, %.2f ms wait, %.2f ms download)",
                 logUrl(url).c_str(), msSince(t0, t3), msSince(t0, t1), msSince(t1, t2), msSince(t2, t3));
        if (!statusNumber()){return false;}
        if (!needsAnotherRound()){return true;}
        if (!maxRecursiveDepth){
          FAIL_MSG("Maximum recursion depth reached");
          return false;
        }
        if (!prepareFollowUp(url)){return false;}
        unsigned s = statusNumber();
        if (s < 300 || s > 399){return sendPost(url, data, len, sync, maxRecursiveDepth - 1);}
        URL next;
        if (!redirectTarget(url, next)){return false;}
        return sendPost(next, data, len, sync, maxRecursiveDepth - 1);
      }
      if (c.connected()){
        FAIL_MSG("Post to %s timed out after %.2f ms (%.2f ms upload, %.2f ms wait, %.2f ms download)",
                 logUrl(url).c_str(), msSince(t0, t3), msSince(t0, t1), msSince(t1, t2), msSince(t2, t3));
        // The late response to this attempt must not be taken for the response to the next one, so
        // the connection is not reused.
        c.close();
        continue;
      }
      WARN_MSG("Post to %s failed after %.2f ms (%.2f ms upload, %.2f ms wait, %.2f ms download)", logUrl(url).c_str(),
               msSince(t0, t3), msSince(t0, t1), msSince(t1, t2), msSince(t2, t3));
      Util::napMs(100);
    }
  }

}// namespace HTTP
