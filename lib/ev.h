/// \file ev.h
/// The select-based event loop: read and send handlers on descriptors,
/// interval timers, paced UDP connections and child-process callbacks.
#pragma once
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace Socket{
  class Connection;
  class UDPConnection;
}// namespace Socket

namespace Event{
  /// One registered descriptor.
  struct Handler{
    /// Returned by nextEvent when the descriptor is ready and there is no
    /// callback; 0 for handlers added with a callback.
    size_t id = 0;
    std::function<void(void *)> callback;
    /// Send handlers only: the descriptor is watched for writability only
    /// while this returns true. Empty counts as true.
    std::function<bool(void *)> wantsWrite;
    void *arg = nullptr;
  };

  /// Set only by the signal handlers below, cleared only by a loop in child
  /// mode.
  extern volatile sig_atomic_t gotSigCont;
  extern volatile sig_atomic_t gotSigChld;
  /// Set once by the first enableChildMode.
  extern std::atomic<bool> handlersInstalled;
  void onSigCont(int sig);
  void onSigChld(int sig);

  /// Single-threaded loop; one thread owns it. Never throws: a callback that
  /// throws is logged and the loop goes on. Only descriptors below
  /// FD_SETSIZE (1,024) can be registered.
  ///
  /// Event ids: nextEvent returns a ready id, 0 for a time-out or an event
  /// handled by a callback, SIZE_MAX as the continue signal (SIGCONT in child
  /// mode). Callers that must tell them apart use other ids.
  class Loop{
  public:
    Loop();
    ~Loop();

    /// Collect ended children (Util::Procs::sweepChildren) and run the child
    /// callbacks after each child signal; report SIGCONT as SIZE_MAX.
    void enableChildMode();

    /// Read handler without callback: nextEvent returns id when fd is
    /// readable.
    void addReadSocket(size_t id, int fd);
    void addReadSocket(size_t id, Socket::Connection &conn);
    /// Read handler run by the loop.
    void addReadSocket(int fd, std::function<void(void *)> callback, void *arg);
    void addReadSocket(Socket::Connection &conn, std::function<void(void *)> callback, void *arg);
    /// Send handler: callback runs when fd is writable, watched only while
    /// wantsWrite(arg) is true (an empty predicate counts as true).
    void addSendSocket(int fd, std::function<void(void *)> callback, std::function<bool(void *)> wantsWrite,
                       void *arg);
    void addSendSocket(Socket::Connection &conn, std::function<void(void *)> callback,
                       std::function<bool(void *)> wantsWrite, void *arg);
    /// Flushes the connection's buffered output whenever it can be written.
    void addSendSocket(Socket::Connection &conn);

    /// Services the connection's paced send queue and DTLS deadlines. The
    /// connection must be allocated with new: the loop takes ownership and
    /// deletes it in removeSocket of its descriptor. A loop destroyed with
    /// connections still added leaves them to the caller.
    void addUDPConnection(Socket::UDPConnection *udp);

    /// Drops the read and send handlers of fd, then deletes the first added
    /// UDP connection whose socket is fd. Never closes fd.
    void removeSocket(int fd);
    void removeSocket(Socket::Connection &conn);

    /// Runs callback after firstDelay ms and again after each result (ms,
    /// counted from the previous due time); a result of 0 ends the timer. A
    /// delay of 0 runs it at once. A timer whose next due time has already
    /// passed when its callback returns is re-armed from that moment, so it
    /// runs at most once per pass. Returns the timer id, SIZE_MAX when no
    /// timer was stored.
    size_t addTimer(std::function<size_t()> callback, size_t firstDelay);
    void removeTimer(size_t id);
    /// Moves a live timer to now + delay.
    void rescheduleTimer(size_t id, size_t delay);
    /// Runs after each reaping in child mode; the result is ignored.
    void addChildCallback(std::function<size_t()> callback);

    /// One pass: waits at most timeoutMs and dispatches what became ready.
    size_t nextEvent(uint64_t timeoutMs);

  private:
    /// Handlers are shared so that a running callback stays alive while it
    /// removes its own handler, without copying the function object.
    typedef std::map<int, std::shared_ptr<Handler>> HandlerMap;
    /// The new handler for fd, or null (logged) when fd cannot take one.
    Handler *newHandler(HandlerMap &handlers, int fd);
    void handleChildSignal();
    void fireTimers(uint64_t start);
    void serviceUDP(uint64_t start, uint64_t &timeout);
    int fillSets(void *readSet, void *writeSet);
    size_t waitAndDispatch(uint64_t start, uint64_t timeout, int width, const void *readSet, const void *writeSet,
                           const void *mask);
    void dropInvalidHandlers();
    void runReady(HandlerMap &handlers, void *set);
    size_t popReady();
    /// Waits up to ms for a descriptor of the sets or a signal, with the
    /// signal mask (sigset_t) mask, when not null, in force during the wait.
    static int waitSelect(int width, void *readSet, void *writeSet, uint64_t ms, const void *mask);

    bool childMode;
    std::set<Socket::UDPConnection *> udpConnections;
    HandlerMap readHandlers;
    HandlerMap sendHandlers;
    /// Descriptors to run in this pass; kept for its capacity.
    std::vector<int> runList;
    std::set<size_t> readyIds;
    std::multimap<uint64_t, size_t> schedule;
    std::map<size_t, std::function<size_t()>> timerCallbacks;
    size_t nextTimerId;
    std::deque<std::function<size_t()>> childCallbacks;
  };
}// namespace Event
