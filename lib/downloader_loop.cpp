// Event-looped downloads and the opening of streamed PUT uploads.
#include "downloader.h"
#include "defines.h"
#include "timing.h"
#include <memory>

namespace{
  std::string logUrl(const HTTP::URL &u){return Util::logSafe(u.getLogUrl());}
  /// Steps one loop callback may take while data keeps coming (a TLS
  /// record can hold more than one read takes, with the socket quiet).
  const int STEPS_PER_WAKE = 16;
}// namespace

namespace HTTP{

  // Starts the transfer and returns; the loop then drives it through a socket handler and a timer,
  // both ending in continueEventLooped. If the start fails, failure runs before this function
  // returns. A transfer that is replaced gets neither of its callbacks, since detachLoop clears
  // them.
  void Downloader::getEventLooped(Event::Loop &evLoop, const URL &url, uint8_t maxRecursiveDepth,
                                  std::function<void()> success, std::function<void()> failure,
                                  PositionCallback position, SinkCallback data){
    // A transfer started from the callback of the one before replaces it.
    detachLoop();
    if (!beginFetch(url, maxRecursiveDepth, "GET")){
      if (failure){failure();}
      return;
    }
    onDone = success;
    onFail = failure;
    // The caller's sink is used only when both callbacks are given. With just one of them, that
    // one is ignored and the body is collected here.
    ownSink = !(position && data);
    if (ownSink){
      collected.clear();
      // The position is the number of bytes collected so far, so it moves in step with what
      // dataCallback appends.
      positionCallback = [this](){return collected.size();};
      dataCallback = [this](const char *d, size_t n){collected.append(d, n);};
    }else{
      positionCallback = position;
      dataCallback = data;
    }
    loop = &evLoop;
    // Each transfer gets its own number. The callbacks below compare it, so one left over from an
    // earlier transfer does nothing instead of driving the new one.
    uint64_t mine = ++attachment;
    // The timer keeps the transfer moving when the socket is silent or there is no descriptor to
    // watch. Returning 0 makes the loop drop it, which happens once the transfer has ended or been
    // replaced.
    loopTimer = evLoop.addTimer(
        [this, mine]() -> size_t{
          if (attachment != mine || !loop){return 0;}
          continueEventLooped();
          return (attachment == mine && loop) ? 250 : 0;
        },
        250);
    rearmLoopSocket();
  }

  // Follows the connection when its descriptor changes, for instance after a reconnect. Without a
  // descriptor nothing is watched, and the timer alone carries on.
  void Downloader::rearmLoopSocket(){
    int fd = getSocket().getSocket();
    if (!loop || fd == loopFd){return;}
    if (loopFd != -1){loop->removeSocket(loopFd);}
    loopFd = fd;
    if (fd == -1){return;}
    // The loop refuses a second handler for the same descriptor, so an old entry under this number
    // has to go first.
    loop->removeSocket(fd);
    uint64_t mine = attachment;
    loop->addReadSocket(
        fd,
        [this, mine](void *){
          if (attachment == mine && loop){continueEventLooped();}
        },
        0);
  }

  void Downloader::continueEventLooped(){
    if (!loop){return;}
    for (int i = 0; i < STEPS_PER_WAKE; ++i){
      // Both values are taken before the step, so that afterwards it shows whether the step
      // brought new bytes on a connection that was already up.
      uint64_t before = getSocket().dataDown();
      bool wasUp = getSocket().connected();
      if (stepFetch(positionCallback, dataCallback)){
        // The collected body moves into the parser before the callback runs, so the success
        // callback finds it there. After a failure it is not handed over.
        if (ownSink && transferDone){
          httpParser.body.swap(collected);
          collected.clear();
        }
        // Copied and judged by attachment: the callback may start the next
        // transfer on this client, which the old one must not detach.
        uint64_t mine = attachment;
        std::function<void()> cb = transferDone ? onDone : onFail;
        if (cb){cb();}
        if (attachment == mine){detachLoop();}
        return;
      }
      // Another step is worth it only if this one read something and the connection lasted. After
      // 16 steps the rest waits for the next wake, so one fast transfer cannot hold up the loop's
      // other work.
      if (!wasUp || !getSocket().connected() || getSocket().dataDown() == before){break;}
    }
    rearmLoopSocket();
  }

  // May be called from within the loop's own socket or timer callback, because the loop holds a
  // running callback outside its tables. Calling it twice is harmless: the second call finds no
  // loop.
  void Downloader::detachLoop(){
    if (loop){
      if (loopFd != -1){loop->removeSocket(loopFd);}
      if (loopTimer != (uint64_t)-1){loop->removeTimer((size_t)loopTimer);}
    }
    loop = 0;
    onDone = std::function<void()>();
    onFail = std::function<void()>();
    loopFd = -1;
    loopTimer = (uint64_t)-1;
  }

  // Only the connecting is retried. Once the request head is out, the server's answer decides, and
  // a denial or silence is final.
  bool Downloader::startPut(const URL &url, Socket::Connection &conn, uint8_t){
    if (!isRequestable(url)){return false;}
    blockingConnect = true;
    for (uint32_t i = 1;; ++i){
      if (i > retryCount){return false;}
      MEDIUM_MSG("PUTting to %s (%zu/%u)", logUrl(url).c_str(), (size_t)i, retryCount);
      extraHeaders["X-Attempt"] = std::to_string(i);
      setupRequest(url, "PUT", conn);
      if (!conn.connected()){continue;}
      // The head must go out plain. Chunked mode is switched on only after it, for the body that
      // the caller will write.
      conn.setChunkedMode(false);
      conn.setBlocking(false);
      httpParser.putHeader("Expect", "100-continue");
      httpParser.putHeader("Transfer-Encoding", "chunked");
      httpParser.transmitRequest(conn);
      httpParser.resetMessage();
      conn.setChunkedMode(true);
      return awaitPutAnswer(url, conn);
    }
  }

  // Returns true only for an approval, and then leaves the connection open and blocking for the
  // upload. In the other cases the connection is closed.
  bool Downloader::awaitPutAnswer(const URL &url, Socket::Connection &conn){
    Event::Loop wait;
    wait.addReadSocket(1, conn);
    // The head was sent in non-blocking mode, so part of it may still be queued; this handler
    // pushes it out while the answer is awaited.
    wait.addSendSocket(conn);
    // The close callback outlives this wait: it touches the loop only
    // while the flag says the loop is there.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    Event::Loop *waitLoop = &wait;
    conn.onClose([alive, waitLoop](int fd){
      if (*alive){waitLoop->removeSocket(fd);}
    });
    uint64_t deadline = Util::monotonicMs() + 5000;
    // -1 means undecided, 0 denied and 1 approved. A result still at -1 after the loop stands for
    // a timeout or a lost connection.
    int result = -1;
    while (result < 0){
      Socket::Buffer &rb = conn.Received();
      // The status line may arrive in several pieces. They are joined until the oldest one ends in
      // a newline or nothing is left to join.
      while (rb.size() && rb.get().back() != '\n' && rb.mergeOldest()){}
      if (rb.size() && !rb.get().empty() && rb.get().back() == '\n'){
        std::string line = rb.get();
        // Cuts at the first line end, so headers in the same piece are dropped. The search cannot
        // fail, as the text is known to end in a newline.
        line.erase(line.find_first_of("\r\n"));
        size_t b1 = line.find(' ');
        size_t b2 = b1 == std::string::npos ? b1 : line.find(' ', b1 + 1);
        // In "HTTP/1.1 100 Continue" the blanks are at 8 and 12, so the code is the 3 characters
        // from 9. "HTTP/1.1 100" has no second blank and is denied below, although its code reads
        // 100.
        std::string code = b1 == std::string::npos ? "" : line.substr(b1 + 1, b2 == std::string::npos ? b2 : b2 - b1 - 1);
        // Denied unless the code stands between two blanks.
        if (b2 != std::string::npos && code == "100"){
          std::string reason = line.substr(b2 + 1);
          INFO_MSG("Server approved PUT request for %s: %s", logUrl(url).c_str(), HTTP::logText(reason).c_str());
          conn.Received().clear();
          conn.setBlocking(true);
          result = 1;
        }else{
          INFO_MSG("Server denied PUT request for %s: %s", logUrl(url).c_str(), HTTP::logText(line).c_str());
          conn.close();
          result = 0;
        }
        break;
      }
      uint64_t now = Util::monotonicMs();
      if (now >= deadline || !conn.connected()){break;}
      // The wait only serves to wake up; the returned id is not needed, because the spool and the
      // test above run either way.
      wait.nextEvent(std::min<uint64_t>(deadline - now, 1000));
      conn.spool();
    }
    if (result < 0){
      WARN_MSG("No response to PUT request from server for %s", logUrl(url).c_str());
      conn.close();
      result = 0;
    }
    *alive = false;
    return result == 1;
  }

}// namespace HTTP
