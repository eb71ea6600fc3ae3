/*
 * Runs an event loop on pselect: one call of nextEvent makes one pass over child signals, timers,
 * UDP pacing and watched descriptors. Timers run first, and the next due one shortens the wait. A
 * ready descriptor either has its callback run or has its id stored, and nextEvent hands out
 * stored ids one per call. It returns 0 when there is no id to report and SIZE_MAX after a SIGCONT
 * in child mode. The signal flags are shared by all loops of the process, while handlers, timers
 * and ids belong to one loop.
 */
#include "ev.h"
#include "defines.h"
#include "procs.h"
#include "socket.h"
#include "timing.h"
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <pthread.h>
#include <sys/select.h>

namespace Event{
  // The signal handlers only set these flags, as little else is allowed inside one. The loops do
  // the real work later, in normal context.
  volatile sig_atomic_t gotSigCont = 0;
  volatile sig_atomic_t gotSigChld = 0;
  std::atomic<bool> handlersInstalled{false};

  void onSigCont(int){gotSigCont = 1;}
  void onSigChld(int){gotSigChld = 1;}
}// namespace Event

namespace{
  // The largest size_t reports a SIGCONT from nextEvent and a timer that was not created from
  // addTimer, so it should not be used as a socket id.
  const size_t CONTINUE = SIZE_MAX;

  // A sum that would overflow becomes the largest value, a time that is never reached. Wrapping
  // would instead put a far deadline in the past and fire it at once.
  uint64_t addSaturated(uint64_t a, uint64_t b){return b > UINT64_MAX - a ? UINT64_MAX : a + b;}

  void installPlain(int sig, void (*handler)(int)){
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    act.sa_handler = handler;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0; // no SA_RESTART: the signal interrupts the loop's wait
    if (sigaction(sig, &act, 0)){ERROR_MSG("Could not install handler for signal %d: %s", sig, strerror(errno));}
  }

  bool defaultOrIgnored(int sig){
    struct sigaction cur;
    // If the current handler cannot be read, the answer is no, so that an unknown handler is not
    // replaced.
    if (sigaction(sig, 0, &cur)){return false;}
    // The flag is tested first because sa_handler is not the valid member when SA_SIGINFO is set.
    return !(cur.sa_flags & SA_SIGINFO) && (cur.sa_handler == SIG_DFL || cur.sa_handler == SIG_IGN);
  }

  // Callbacks are the caller's code: an exception from one must not escape
  // the loop.
  void callHandler(const std::function<void(void *)> &cb, void *arg){
    try{
      cb(arg);
    }catch (const std::exception &e){
      FAIL_MSG("Event handler failed: %s", e.what());
    }catch (...){
      FAIL_MSG("Event handler failed");
    }
  }

  // A callback that throws counts as having returned 0, which ends its timer.
  size_t callTimer(const std::function<size_t()> &cb){
    try{
      return cb();
    }catch (const std::exception &e){
      FAIL_MSG("Timer callback failed: %s", e.what());
    }catch (...){
      FAIL_MSG("Timer callback failed");
    }
    return 0;
  }

  bool callPredicate(const std::function<bool(void *)> &pred, void *arg){
    // Without a predicate the handler wants to write all the time, so each pass watches its
    // descriptor. A predicate that throws counts as no.
    if (!pred){return true;}
    try{
      return pred(arg);
    }catch (...){
      FAIL_MSG("Send predicate failed");
    }
    return false;
  }

  /// Blocks SIGCHLD and SIGCONT for the lifetime of a pass in child mode.
  struct SignalWindow{
    bool active;
    sigset_t old;
    explicit SignalWindow(bool on) : active(on){
      if (!active){return;}
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGCHLD);
      sigaddset(&set, SIGCONT);
      // active stays true only if the mask was really changed. Otherwise old holds nothing usable,
      // and neither the destructor nor nextEvent may use it.
      active = !pthread_sigmask(SIG_BLOCK, &set, &old);
    }
    ~SignalWindow(){
      if (active){pthread_sigmask(SIG_SETMASK, &old, 0);}
    }
  };
}// namespace

namespace Event{
  Loop::Loop() : childMode(false), nextTimerId(0){}

  Loop::~Loop(){}

  void Loop::enableChildMode(){
    childMode = true;
    // Signal handlers belong to the process, so only the first loop to get here installs them; the
    // others just switch on their own child mode.
    if (handlersInstalled.exchange(true)){return;}
    installPlain(SIGCONT, onSigCont);
    // A SIGCHLD handler that the program has already set is kept. In that case this code does not
    // set gotSigChld.
    if (defaultOrIgnored(SIGCHLD)){
      MEDIUM_MSG("Installing event-looped child signal handler");
      installPlain(SIGCHLD, onSigChld);
    }else{
      VERYHIGH_MSG("Not installing event-looped child signal handler");
    }
  }

  Handler *Loop::newHandler(HandlerMap &handlers, int fd){
    // An fd_set has room for FD_SETSIZE descriptors only, and FD_SET on a number outside that
    // range would write past it.
    if (fd < 0 || fd >= FD_SETSIZE){
      ERROR_MSG("Cannot add handler for socket %d: only descriptors 0 to %d can be watched", fd, FD_SETSIZE - 1);
      return 0;
    }
    // One descriptor has at most one handler per table. A second one is refused with a log line,
    // so a caller that wants to replace a handler has to remove the old one first. The map keeps
    // ownership of the handler returned here.
    std::shared_ptr<Handler> &slot = handlers[fd];
    if (slot){
      FAIL_MSG("Cannot add handler for socket %d: another handler is already installed!", fd);
      return 0;
    }
    slot = std::make_shared<Handler>();
    return slot.get();
  }

  // A handler without a callback reports through its id, which nextEvent returns. An id of 0 would
  // look the same as a pass without an event.
  void Loop::addReadSocket(size_t id, int fd){
    if (Handler *h = newHandler(readHandlers, fd)){h->id = id;}
  }

  void Loop::addReadSocket(size_t id, Socket::Connection &conn){addReadSocket(id, conn.getReadSocket());}

  void Loop::addReadSocket(int fd, std::function<void(void *)> callback, void *arg){
    Handler *h = newHandler(readHandlers, fd);
    if (!h){return;}
    h->callback = std::move(callback);
    h->arg = arg;
  }

  void Loop::addReadSocket(Socket::Connection &conn, std::function<void(void *)> callback, void *arg){
    addReadSocket(conn.getReadSocket(), std::move(callback), arg);
  }

  void Loop::addSendSocket(int fd, std::function<void(void *)> callback, std::function<bool(void *)> wantsWrite,
                           void *arg){
    Handler *h = newHandler(sendHandlers, fd);
    if (!h){return;}
    h->callback = std::move(callback);
    h->wantsWrite = std::move(wantsWrite);
    h->arg = arg;
  }

  void Loop::addSendSocket(Socket::Connection &conn, std::function<void(void *)> callback,
                           std::function<bool(void *)> wantsWrite, void *arg){
    addSendSocket(conn.getSocket(), std::move(callback), std::move(wantsWrite), arg);
  }

  // Flushes what the connection has queued. The predicate asks for writability only while
  // something is queued, since an idle socket is nearly always writable and would end every wait
  // at once. The handler holds a plain pointer, so it must be removed before the connection is
  // destroyed.
  void Loop::addSendSocket(Socket::Connection &conn){
    addSendSocket(
        conn.getSocket(), [](void *c){((Socket::Connection *)c)->send(0, 0);},
        [](void *c){return ((Socket::Connection *)c)->sendingBlocked(1) > 0;}, &conn);
  }

  // Registers the connection for its handshake deadlines and paced sending only; reading from its
  // socket needs a read handler of its own. removeSocket deletes the object, so it must come from
  // new.
  void Loop::addUDPConnection(Socket::UDPConnection *udp){
    if (udp){udpConnections.insert(udp);}
  }

  // Removes everything tied to the descriptor. A UDP connection using it is deleted as well, so
  // the caller must not touch that object afterwards.
  void Loop::removeSocket(int fd){
    readHandlers.erase(fd);
    sendHandlers.erase(fd);
    for (auto it = udpConnections.begin(); it != udpConnections.end(); ++it){
      if ((*it)->getSock() != fd){continue;}
      Socket::UDPConnection *udp = *it;
      udpConnections.erase(it);
      delete udp;
      return;
    }
  }

  void Loop::removeSocket(Socket::Connection &conn){
    int readFd = conn.getReadSocket();
    int mainFd = conn.getSocket();
    if (readFd != -1){removeSocket(readFd);}
    // Reading and writing may use different descriptors. The comparison avoids a second removal
    // when they are the same.
    if (mainFd != readFd && mainFd != -1){removeSocket(mainFd);}
  }

  size_t Loop::addTimer(std::function<size_t()> callback, size_t firstDelay){
    if (!callback){
      ERROR_MSG("Cannot add a timer without a callback");
      return CONTINUE;
    }
    // A first delay of 0 runs the callback right here, and its result becomes the delay. If that
    // returns 250, the timer is due in 250 ms; if it returns 0 as well, no timer is created.
    if (!firstDelay){firstDelay = callTimer(callback);}
    if (!firstDelay){return CONTINUE;}
    size_t id = nextTimerId++;
    timerCallbacks[id] = std::move(callback);
    schedule.emplace(addSaturated(Util::monotonicMs(), firstDelay), id);
    return id;
  }

  void Loop::removeTimer(size_t id){
    // For a timer that is just running this is the step that counts: it has no schedule entry
    // then, and fireTimers stops it when the id is gone.
    timerCallbacks.erase(id);
    for (auto it = schedule.begin(); it != schedule.end(); ++it){
      if (it->second == id){
        schedule.erase(it);
        return;
      }
    }
  }

  // The delay counts from now, not from the old due time. A timer that is just running is not in
  // the schedule, so it sets its next delay through its return value instead.
  void Loop::rescheduleTimer(size_t id, size_t delay){
    uint64_t now = Util::monotonicMs();
    for (auto it = schedule.begin(); it != schedule.end(); ++it){
      if (it->second != id){continue;}
      schedule.erase(it);
      schedule.emplace(addSaturated(now, delay), id);
      return;
    }
    WARN_MSG("Could not reschedule non-scheduled timer %zu!", id);
  }

  void Loop::addChildCallback(std::function<size_t()> callback){childCallbacks.push_back(std::move(callback));}

  void Loop::handleChildSignal(){
    if (!gotSigChld){return;}
    // The flag is cleared before the sweep, so a signal that comes during the sweep sets it again
    // and leads to another one.
    gotSigChld = 0;
    Util::Procs::sweepChildren();
    // Goes by index and copies each callback, because a callback may add another one and so move
    // the stored ones. The returned value is not used.
    for (size_t i = 0; i < childCallbacks.size(); ++i){
      std::function<size_t()> cb = childCallbacks[i];
      if (cb){callTimer(cb);}
    }
  }

  void Loop::fireTimers(uint64_t start){
    while (!schedule.empty() && schedule.begin()->first <= start){
      uint64_t due = schedule.begin()->first;
      size_t id = schedule.begin()->second;
      // The entry goes before the callback runs, so the callback can add, remove or reschedule
      // timers without upsetting this loop.
      schedule.erase(schedule.begin());
      auto it = timerCallbacks.find(id);
      if (it == timerCallbacks.end()){continue;}
      VERYHIGH_MSG("Firing timer %zu", id);
      // Held outside the map while it runs, so it may remove itself.
      std::function<size_t()> cb;
      // The swap leaves an empty entry in the map. If it is gone after the call, the timer was
      // removed from within its callback.
      cb.swap(it->second);
      size_t next = cb ? callTimer(cb) : 0;
      it = timerCallbacks.find(id);
      if (it == timerCallbacks.end()){continue;}
      if (!next){
        VERYHIGH_MSG("Stopping timer %zu", id);
        timerCallbacks.erase(it);
        continue;
      }
      it->second.swap(cb);
      // A timer that is already late again (the pass started late, or the
      // callback itself took longer than its interval) runs once per pass
      // and counts its interval from when it finished: catching up in one
      // pass could hold the loop for as long as the backlog.
      uint64_t again = addSaturated(due, next);
      uint64_t finished = Util::monotonicMs();
      // With due = 1000 and next = 250, a callback finished at 1100 runs again at 1250, which
      // keeps the rhythm. One finished at 1400 has missed that and runs at 1650.
      if (again <= finished){again = addSaturated(finished, next);}
      schedule.emplace(again, id);
    }
  }

  // Does the UDP work that is due and lowers timeout to the next moment when more will be. The
  // timeout is only ever shortened, so an earlier timer still wins.
  void Loop::serviceUDP(uint64_t start, uint64_t &timeout){
    if (udpConnections.empty()){return;}
    uint64_t nowUs = Util::wallClockUs();
    for (Socket::UDPConnection *udp : udpConnections){
      uint64_t deadline = udp->getDTLSDeadline();
      if (deadline && start >= deadline){udp->handshake();}
      // The deadline is read again because the handshake step may have moved it. 0 means that none
      // is set.
      deadline = udp->getDTLSDeadline();
      if (deadline > start && deadline - start < timeout){timeout = deadline - start;}
      uint64_t wait;
      // A wait of 0 means a packet is due, so packets go out until the next one lies in the
      // future. UINT64_MAX means that none is queued.
      while (!(wait = udp->timeToNextPace(nowUs))){udp->sendPaced((uint64_t)0);}
      if (wait != UINT64_MAX){
        // Rounds up to whole milliseconds, so 1500 us becomes 2. Rounding down would turn 500 us
        // into 0 and make the loop spin until the packet is due.
        uint64_t waitMs = wait / 1000 + (wait % 1000 ? 1 : 0);
        if (waitMs < timeout){timeout = waitMs;}
      }
    }
  }

  // Returns the highest watched descriptor plus one, as pselect expects: descriptors 4 and 9 give
  // 10. 0 means there is nothing to watch.
  int Loop::fillSets(void *readSet, void *writeSet){
    fd_set *rd = (fd_set *)readSet, *wr = (fd_set *)writeSet;
    FD_ZERO(rd);
    FD_ZERO(wr);
    int width = 0;
    for (auto &entry : readHandlers){
      if (entry.first >= FD_SETSIZE){break;}
      FD_SET(entry.first, rd);
      if (entry.first >= width){width = entry.first + 1;}
    }
    // The predicates are the caller's code and may change the handlers:
    // walk by key and hold the handler, never an iterator, across a call.
    for (auto it = sendHandlers.begin(); it != sendHandlers.end() && it->first < FD_SETSIZE;){
      int fd = it->first;
      std::shared_ptr<Handler> keep = it->second;
      if (callPredicate(keep->wantsWrite, keep->arg)){
        FD_SET(fd, wr);
        if (fd >= width){width = fd + 1;}
      }
      // Finds the next larger descriptor by key, which works even if the predicate has just
      // removed this entry.
      it = sendHandlers.upper_bound(fd);
    }
    return width;
  }

  int Loop::waitSelect(int width, void *readSet, void *writeSet, uint64_t ms, const void *mask){
    // A far-off deadline only makes the pass end early, never overflow.
    if (ms > 100000000){ms = 100000000;}
    struct timespec ts;
    ts.tv_sec = (time_t)(ms / 1000);
    // The remainder below a second goes into nanoseconds: 2500 ms becomes 2 s and 500000000 ns.
    ts.tv_nsec = (long)(ms % 1000) * 1000000;
    return pselect(width, (fd_set *)readSet, (fd_set *)writeSet, 0, &ts, (const sigset_t *)mask);
  }

  // EBADF does not tell which descriptor is bad, so each one is tested. If a closed one stayed in
  // the tables, every later wait would fail in the same way.
  void Loop::dropInvalidHandlers(){
    for (HandlerMap *handlers : {&readHandlers, &sendHandlers}){
      for (auto it = handlers->begin(); it != handlers->end();){
        if (it->first < FD_SETSIZE && fcntl(it->first, F_GETFD) == -1){
          WARN_MSG("File descriptor %d (returning %zu) became invalid; removing from list", it->first, it->second->id);
          it = handlers->erase(it);
        }else{
          ++it;
        }
      }
    }
  }

  // Works in two steps: it first notes the ready descriptors that have a callback, then runs them.
  // Callbacks may change the handlers, which would be unsafe during the walk over the map.
  void Loop::runReady(HandlerMap &handlers, void *set){
    fd_set *ready = (fd_set *)set;
    // Taken out while in use, so a nested pass of this loop gets its own.
    std::vector<int> toRun;
    toRun.swap(runList);
    toRun.clear();
    for (auto &entry : handlers){
      if (entry.first >= FD_SETSIZE){break;}
      if (!FD_ISSET(entry.first, ready)){continue;}
      if (entry.second->callback){
        toRun.push_back(entry.first);
      }else{
        readyIds.insert(entry.second->id);
      }
    }
    for (int fd : toRun){
      // Looked up again because an earlier callback in this list may have removed the handler.
      auto it = handlers.find(fd);
      if (it == handlers.end()){continue;}
      std::shared_ptr<Handler> keep = it->second; // the callback may remove it
      if (keep->callback){callHandler(keep->callback, keep->arg);}
    }
    // Gives the buffer back, so that later passes can reuse its memory.
    runList.swap(toRun);
  }

  size_t Loop::popReady(){
    if (readyIds.empty()){return 0;}
    size_t id = *readyIds.begin();
    readyIds.erase(readyIds.begin());
    return id;
  }

  size_t Loop::waitAndDispatch(uint64_t start, uint64_t timeout, int width, const void *readSet, const void *writeSet,
                               const void *mask){
    fd_set rd, wr;
    // The end is fixed once, so signals that interrupt the wait do not make it longer.
    uint64_t deadline = addSaturated(start, timeout);
    int res, err = 0;
    while (true){
      uint64_t now = Util::monotonicMs();
      if (now >= deadline){return 0;}
      // pselect overwrites the sets with its result, so each try starts from fresh copies.
      rd = *(const fd_set *)readSet;
      wr = *(const fd_set *)writeSet;
      res = waitSelect(width, &rd, &wr, deadline - now, mask);
      // Saved at once, because the child callbacks and the logging below may change errno.
      err = errno;
      // When descriptors are ready they are served first. The flag then stays set and is reported
      // by a later call.
      if (res <= 0 && childMode && gotSigCont){
        gotSigCont = 0;
        return CONTINUE;
      }
      if (childMode && gotSigChld){handleChildSignal();}
      if (res < 0 && (err == EINTR || err == EAGAIN)){continue;}
      break;
    }
    if (res < 0){
      if (err == EBADF){dropInvalidHandlers();}
      WARN_MSG("Event loop error: %s", strerror(err));
    }else if (res > 0){
      // Readable descriptors come first. If a read callback removes a send handler, runReady does
      // not find it any more and skips it.
      runReady(readHandlers, &rd);
      runReady(sendHandlers, &wr);
    }
    return popReady();
  }

  size_t Loop::nextEvent(uint64_t timeoutMs){
    // Ids left from an earlier pass are handed out before anything else; such a call neither waits
    // nor fires timers.
    if (!readyIds.empty()){return popReady();}
    // Child mode blocks SIGCHLD and SIGCONT for the pass and lets the waits
    // restore the previous mask, so no signal slips in between a flag test
    // and the wait that it should cut short.
    SignalWindow window(childMode);
    // pselect puts this mask in place for the wait only, so a blocked signal gets through there
    // and interrupts it. Without child mode the mask is null and stays unchanged.
    const sigset_t *mask = window.active ? &window.old : 0;
    if (childMode){
      // Handles a signal that came between two calls, before the wait could delay it.
      handleChildSignal();
      if (gotSigCont){
        gotSigCont = 0;
        return CONTINUE;
      }
    }
    uint64_t start = Util::monotonicMs();
    fireTimers(start);
    if (!schedule.empty()){
      uint64_t due = schedule.begin()->first;
      // A timer that came due while the others ran gives 0 here, as the subtraction would
      // otherwise wrap.
      uint64_t untilDue = due > start ? due - start : 0;
      if (untilDue < timeoutMs){timeoutMs = untilDue;}
    }
    fd_set rd, wr;
    int width = fillSets(&rd, &wr);
    if (!width){
      uint64_t deadline = addSaturated(start, timeoutMs), now = Util::monotonicMs();
      // Nothing is watched, so this is a plain sleep. It still goes through pselect, which lets a
      // child signal or SIGCONT end it early.
      if (now < deadline){waitSelect(0, 0, 0, deadline - now, mask);}
      if (childMode){
        handleChildSignal();
        if (gotSigCont){
          gotSigCont = 0;
          return CONTINUE;
        }
      }
      return 0;
    }
    serviceUDP(start, timeoutMs);
    return waitAndDispatch(start, timeoutMs, width, &rd, &wr, mask);
  }
}// namespace Event
