#include "lib/ev.h"
#include "lib/socket.h"
#include "lib/timing.h"
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include "test/support/log_capture.h"
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using TestSupport::LogCapture;

namespace{
  /// A socketpair closed at the end of the test.
  struct Pair{
    int a = -1, b = -1;
    Pair(){EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, &a), 0);}
    ~Pair(){
      if (a != -1){close(a);}
      if (b != -1){close(b);}
    }
    void poke(){EXPECT_EQ(write(b, "x", 1), 1);}
  };

}// namespace

TEST(EventTimers, ZeroFirstDelayRunsAtOnce){
  Event::Loop loop;
  int runs = 0;
  EXPECT_EQ(loop.addTimer([&]{++runs; return (size_t)0;}, 0), SIZE_MAX);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(loop.nextEvent(0), 0u);
  EXPECT_EQ(runs, 1); // nothing was stored

  size_t id = loop.addTimer([&]{return (size_t)(++runs == 2 ? 30 : 0);}, 0);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(id, 0u); // first stored timer
  uint64_t start = Util::monotonicMs();
  while (runs < 3 && Util::monotonicMs() - start < 2000){loop.nextEvent(10);}
  EXPECT_EQ(runs, 3);
  EXPECT_GE(Util::monotonicMs() - start, 25u);
  EXPECT_EQ(loop.addTimer(std::function<size_t()>(), 5), SIZE_MAX);
}

TEST(EventTimers, ReArmedFromPreviousDueTime){
  Event::Loop loop;
  std::vector<uint64_t> fired;
  uint64_t added = Util::monotonicMs();
  loop.addTimer([&]{
    fired.push_back(Util::monotonicMs());
    return (size_t)100;
  }, 10);
  // On time: the cadence holds from the due times, whatever each pass cost.
  while (fired.size() < 3){loop.nextEvent(1000);}
  EXPECT_GE(fired[2], added + 210);
  EXPECT_LT(fired[2], added + 290);
}

// A pass that starts long after the due time, or a callback slower than
// its interval, runs the timer once and counts the interval from its end:
// the pass never replays the backlog.
TEST(EventTimers, LateOrSlowTimerRunsOncePerPass){
  Event::Loop loop;
  std::vector<uint64_t> fired;
  loop.addTimer([&]{
    fired.push_back(Util::monotonicMs());
    return (size_t)100;
  }, 10);
  Util::napMs(260); // the pass starts about 250 ms after the due time
  EXPECT_EQ(loop.nextEvent(0), 0u);
  ASSERT_EQ(fired.size(), 1u);
  uint64_t after = Util::monotonicMs();
  while (fired.size() < 2){loop.nextEvent(1000);}
  EXPECT_GE(fired[1], after + 99);
  EXPECT_LT(fired[1], after + 180);

  Event::Loop slowLoop;
  std::vector<uint64_t> starts, ends;
  slowLoop.addTimer([&]{
    starts.push_back(Util::monotonicMs());
    Util::napMs(150); // longer than its 50 ms interval
    ends.push_back(Util::monotonicMs());
    return (size_t)50;
  }, 1);
  Util::napMs(5);
  EXPECT_EQ(slowLoop.nextEvent(0), 0u);
  EXPECT_EQ(starts.size(), 1u);
  while (starts.size() < 2){slowLoop.nextEvent(1000);}
  EXPECT_GE(starts[1], ends[0] + 49);
}

TEST(EventTimers, DueTogetherFireInSchedulingOrder){
  Event::Loop loop;
  std::string order;
  for (char c : std::string("abcde")){
    loop.addTimer([&order, c]{
      order += c;
      return (size_t)0;
    }, 20);
  }
  Util::napMs(30);
  loop.nextEvent(0);
  EXPECT_EQ(order, "abcde");
}

TEST(EventTimers, RemoveRescheduleAndSelfRemoval){
  Event::Loop loop;
  int selfRuns = 0, otherRuns = 0;
  size_t self = 0;
  auto payload = std::make_shared<int>(5); // freed with the function object
  self = loop.addTimer([&, payload]{
    ++selfRuns;
    loop.removeTimer(self);
    return (size_t)*payload;
  }, 5);
  size_t other = loop.addTimer([&]{
    ++otherRuns;
    return (size_t)5;
  }, 5);
  loop.rescheduleTimer(other, 100000);
  Util::napMs(20);
  loop.nextEvent(0);
  EXPECT_EQ(selfRuns, 1);
  EXPECT_EQ(otherRuns, 0);
  Util::napMs(20);
  loop.nextEvent(0);
  EXPECT_EQ(selfRuns, 1); // removed itself: never re-armed
  loop.removeTimer(other);

  LogCapture log(DLVL_WARN);
  loop.rescheduleTimer(other, 5);
  EXPECT_NE(log.finish().find("Could not reschedule non-scheduled timer " + std::to_string(other) + "!"),
            std::string::npos);
}

TEST(EventTimers, ThrowingCallbacksStayInside){
  Event::Loop loop;
  LogCapture log(DLVL_FAIL);
  size_t id = loop.addTimer([]() -> size_t{throw std::runtime_error("boom");}, 1);
  Pair p;
  loop.addReadSocket(p.a, [](void *){throw 5;}, 0);
  p.poke();
  Util::napMs(5);
  // The socket is ready, so the pass ends at once; the long timeout leaves
  // room for a first throw's unwinding on a loaded sanitizer run.
  EXPECT_NO_THROW(loop.nextEvent(10000));
  std::string text = log.finish();
  EXPECT_NE(text.find("boom"), std::string::npos);
  EXPECT_NE(text.find("Event handler failed"), std::string::npos);
  LogCapture again(DLVL_WARN);
  loop.rescheduleTimer(id, 5); // the failed timer was stopped
  EXPECT_NE(again.finish().find("non-scheduled"), std::string::npos);
}

TEST(EventLoop, ZeroTimeoutFiresTimersButReportsNoDescriptor){
  Event::Loop loop;
  Pair p;
  loop.addReadSocket(7, p.a);
  p.poke();
  int runs = 0;
  loop.addTimer([&]{++runs; return (size_t)0;}, 1);
  Util::napMs(5);
  EXPECT_EQ(loop.nextEvent(0), 0u);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(loop.nextEvent(1000), 7u);
}

TEST(EventLoop, EmptyLoopSleepsForTheTimeout){
  Event::Loop loop;
  uint64_t start = Util::monotonicMs();
  EXPECT_EQ(loop.nextEvent(300), 0u);
  uint64_t took = Util::monotonicMs() - start;
  EXPECT_GE(took, 299u);
  EXPECT_LT(took, 1000u);
}

TEST(EventLoop, ReadyIdsCollapseAndComeSmallestFirst){
  Event::Loop loop;
  Pair p1, p2, p3, p4;
  loop.addReadSocket(5, p1.a);
  loop.addReadSocket(3, p2.a);
  loop.addReadSocket(3, p3.a);
  loop.addReadSocket(42, p4.a);
  p1.poke();
  p2.poke();
  p3.poke();
  EXPECT_EQ(loop.nextEvent(1000), 3u);
  uint64_t start = Util::monotonicMs();
  EXPECT_EQ(loop.nextEvent(5000), 5u); // waiting already, no select
  EXPECT_LT(Util::monotonicMs() - start, 50u);
  // Level-triggered: unread data is reported again.
  EXPECT_EQ(loop.nextEvent(1000), 3u);
}

TEST(EventLoop, CallbacksRunAndMayRemoveThemselves){
  Event::Loop loop;
  Pair p;
  std::string seen;
  auto payload = std::make_shared<std::string>("kept alive");
  loop.addReadSocket(p.a, [&, payload](void *arg){
    char c;
    ASSERT_EQ(read(p.a, &c, 1), 1);
    loop.removeSocket(p.a);
    seen = *payload + ":" + (const char *)arg; // used after its own removal
  }, (void *)"arg");
  payload.reset();
  p.poke();
  EXPECT_EQ(loop.nextEvent(1000), 0u);
  EXPECT_EQ(seen, "kept alive:arg");
  p.poke();
  EXPECT_EQ(loop.nextEvent(50), 0u); // removed: nothing runs
}

TEST(EventLoop, DuplicateAndUnwatchableDescriptorsAreRefused){
  Event::Loop loop;
  Pair p;
  int first = 0, second = 0;
  loop.addReadSocket(p.a, [&](void *){++first; char c; read(p.a, &c, 1);}, 0);
  LogCapture log(DLVL_ERROR);
  loop.addReadSocket(p.a, [&](void *){++second;}, 0);
  loop.addReadSocket(9, p.a);
  loop.addReadSocket(1, FD_SETSIZE);
  loop.addSendSocket(-1, [](void *){}, {}, 0);
  std::string text = log.finish();
  std::string dup = "Cannot add handler for socket " + std::to_string(p.a) + ": another handler is already installed!";
  size_t at = text.find(dup);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find(dup, at + 1), std::string::npos);
  EXPECT_NE(text.find("Cannot add handler for socket 1024: only descriptors 0 to 1023 can be watched"),
            std::string::npos) << text;
  EXPECT_NE(text.find("Cannot add handler for socket -1"), std::string::npos);
  // A send handler on the same descriptor is independent of the read one.
  int sends = 0;
  loop.addSendSocket(p.a, [&](void *){++sends;}, {}, 0);
  p.poke();
  EXPECT_EQ(loop.nextEvent(1000), 0u);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(sends, 1);
}

TEST(EventLoop, HighDescriptorIsNeverWatched){
  struct rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < FD_SETSIZE + 10){
    if (lim.rlim_max < FD_SETSIZE + 10){GTEST_SKIP() << "open-file limit too low";}
    lim.rlim_cur = FD_SETSIZE + 10;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  Pair p;
  int high = dup2(p.a, FD_SETSIZE + 5);
  ASSERT_EQ(high, FD_SETSIZE + 5);
  Event::Loop loop;
  LogCapture log(DLVL_ERROR);
  loop.addReadSocket(4, high);
  EXPECT_NE(log.finish().find("Cannot add handler for socket " + std::to_string(high)), std::string::npos);
  p.poke();
  EXPECT_EQ(loop.nextEvent(50), 0u);
  close(high);
}

TEST(EventLoop, SendHandlerOnlyWatchedWhileItWantsToWrite){
  Event::Loop loop;
  Pair p;
  bool wants = false;
  int runs = 0;
  loop.addSendSocket(p.a, [&](void *){++runs;}, [&](void *arg){
    EXPECT_EQ(arg, &wants);
    return wants;
  }, &wants);
  uint64_t start = Util::monotonicMs();
  EXPECT_EQ(loop.nextEvent(100), 0u);
  EXPECT_GE(Util::monotonicMs() - start, 99u); // writable, yet not watched
  EXPECT_EQ(runs, 0);
  wants = true;
  EXPECT_EQ(loop.nextEvent(1000), 0u);
  EXPECT_EQ(runs, 1);

  // A predicate may drop its own handler while the loop asks it.
  Pair q;
  int qRuns = 0;
  loop.addSendSocket(q.a, [&](void *){++qRuns;}, [&](void *){
    loop.removeSocket(q.a);
    return true;
  }, 0);
  EXPECT_EQ(loop.nextEvent(1000), 0u);
  EXPECT_EQ(qRuns, 0);
  EXPECT_EQ(runs, 2);
}

TEST(EventLoop, ClosedBehindItsBackIsDropped){
  Event::Loop loop;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  loop.addReadSocket(9, fds[0]);
  LogCapture log(DLVL_WARN); // before the close, so it cannot take the number
  close(fds[0]);
  EXPECT_EQ(loop.nextEvent(100), 0u);
  std::string text = log.finish();
  EXPECT_NE(text.find("File descriptor " + std::to_string(fds[0]) + " (returning 9) became invalid; removing from list"),
            std::string::npos) << text;
  EXPECT_NE(text.find(std::string("Event loop error: ") + strerror(EBADF)), std::string::npos) << text;
  LogCapture quiet(DLVL_WARN);
  EXPECT_EQ(loop.nextEvent(20), 0u);
  EXPECT_EQ(quiet.finish(), "");
  close(fds[1]);
}

TEST(EventLoop, PipeReadUntilEndOfFile){
  Event::Loop loop;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  bool open = true;
  loop.addReadSocket(fds[0], [&](void *){
    char buf[8];
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n > 0){
      got.append(buf, (size_t)n);
    }else{
      loop.removeSocket(fds[0]);
      open = false;
    }
  }, 0);
  ASSERT_EQ(write(fds[1], "hello, loop", 11), 11);
  close(fds[1]);
  for (int i = 0; i < 20 && open; ++i){loop.nextEvent(1000);}
  EXPECT_FALSE(open);
  EXPECT_EQ(got, "hello, loop");
  close(fds[0]);
}

TEST(EventLoop, ConnectionOutputFlushedWhenWritable){
  Pair p;
  Socket::Connection conn(p.a);
  p.a = -1; // owned by the connection now
  conn.setBlocking(false);
  std::string big(4 << 20, 'z');
  conn.send(big.data(), big.size());
  ASSERT_GT(conn.sendingBlocked(), 0u); // the socket could not take it all
  Event::Loop loop;
  loop.addSendSocket(conn);
  size_t got = 0;
  char buf[65536];
  uint64_t start = Util::monotonicMs();
  while (got < big.size() && Util::monotonicMs() - start < 10000){
    loop.nextEvent(10);
    ssize_t n;
    while ((n = recv(p.b, buf, sizeof(buf), MSG_DONTWAIT)) > 0){got += (size_t)n;}
  }
  EXPECT_EQ(got, big.size());
  EXPECT_EQ(conn.sendingBlocked(), 0u);
  loop.removeSocket(conn);
}

TEST(EventLoop, UdpDatagramsAndPacedSending){
  Socket::UDPConnection rx(true);
  uint16_t port = rx.bind(0, "127.0.0.1");
  ASSERT_NE(port, 0);
  Event::Loop loop;
  std::vector<std::string> got;
  loop.addReadSocket(rx.getSock(), [&](void *){
    while (rx.Receive()){got.emplace_back((char *)rx.data, rx.data.size());}
  }, 0);

  // Five datagrams queued at once leave at the pace the loop keeps.
  auto *tx = new Socket::UDPConnection(true);
  tx->SetDestination("127.0.0.1", port);
  for (int i = 0; i < 5; ++i){
    std::string msg = "paced " + std::to_string(i);
    tx->sendPaced(msg.data(), msg.size(), false);
  }
  loop.addUDPConnection(tx);
  loop.addUDPConnection(0);
  uint64_t start = Util::monotonicMs();
  while (got.size() < 5 && Util::monotonicMs() - start < 5000){loop.nextEvent(1000);}
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 5; ++i){EXPECT_EQ(got[i], "paced " + std::to_string(i));}
  EXPECT_EQ(tx->timeToNextPace(), UINT64_MAX);
  loop.removeSocket(tx->getSock()); // deletes tx (the leak checker watches)
}
