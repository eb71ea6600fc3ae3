// The event loop in child mode. Every test enables child mode before its
// first spawn, as a resident program does, so no reaper thread exists.
#include "lib/ev.h"
#include "lib/procs.h"
#include "lib/timing.h"
#include "test/support/children.h"
#include "test/support/log_capture.h"
#include <csignal>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace{
  pid_t runSh(const char *script){
    const char *argv[] = {"sh", "-c", script, 0};
    return Util::Procs::spawnWithPipes(argv, 0, 0, 0);
  }

  // ThreadSanitizer runs a handler only once the signal mask is restored,
  // not inside the pselect that the signal cuts short, so a wait that a
  // signal must end runs to its timeout there.
#if defined(__SANITIZE_THREAD__)
  const bool signalsEndWaits = false;
#else
  const bool signalsEndWaits = true;
#endif

  /// Sends sig to this process after ms from a thread that blocks the
  /// signal, so that the main thread is the one to take it.
  std::thread signalLater(int sig, int ms){
    return std::thread([sig, ms]{
      Util::Procs::blockReaperSignals();
      Util::napMs(ms);
      kill(getpid(), sig);
    });
  }
}// namespace

TEST(EventChildMode, LoopCollectsChildrenWithoutReaperThread){
  Event::Loop loop;
  loop.enableChildMode();
  int callbacks = 0;
  loop.addChildCallback([&]{return (size_t)++callbacks;});
  TestSupport::LogCapture log(DLVL_HIGH);
  pid_t pid = runSh("exit 7");
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(Util::Procs::reaperActive());
  uint64_t start = Util::monotonicMs();
  while (Util::Procs::childCount() && Util::monotonicMs() - start < 5000){loop.nextEvent(1000);}
  std::string text = log.finish();
  EXPECT_EQ(Util::Procs::childCount(), 0u);
  EXPECT_GE(callbacks, 1);
  EXPECT_TRUE(TestSupport::waitProcGone(pid, 100)); // no zombie left
  EXPECT_NE(text.find("Process " + std::to_string(pid) + " fully terminated with code 7"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("Grim reaper start"), std::string::npos);
}

TEST(EventChildMode, ChildEndIsHandledDuringTheWait){
  if (!signalsEndWaits){GTEST_SKIP() << "ThreadSanitizer delays the handler past the wait";}
  Event::Loop loop;
  loop.enableChildMode();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  for (bool withDescriptor : {false, true}){
    if (withDescriptor){loop.addReadSocket(1, fds[0]);} // never readable
    uint64_t handledAt = 0;
    loop.addChildCallback([&]{
      if (!handledAt){handledAt = Util::monotonicMs();}
      return (size_t)0;
    });
    pid_t pid = runSh("sleep 0.2; exit 0");
    ASSERT_GT(pid, 0);
    uint64_t start = Util::monotonicMs();
    loop.nextEvent(3000);
    ASSERT_NE(handledAt, 0u) << withDescriptor;
    EXPECT_LT(handledAt - start, 1500u) << withDescriptor;
    EXPECT_TRUE(TestSupport::waitProcGone(pid, 100));
  }
  close(fds[0]);
  close(fds[1]);
}

TEST(EventChildMode, SigContGivesOneContinueSignal){
  if (!signalsEndWaits){GTEST_SKIP() << "ThreadSanitizer delays the handler past the wait";}
  Event::Loop loop;
  loop.enableChildMode();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  loop.addReadSocket(1, fds[0]);
  raise(SIGCONT); // before the pass
  EXPECT_EQ(loop.nextEvent(1000), SIZE_MAX);
  EXPECT_EQ(loop.nextEvent(20), 0u);
  std::thread later = signalLater(SIGCONT, 100); // during the wait
  uint64_t start = Util::monotonicMs();
  EXPECT_EQ(loop.nextEvent(5000), SIZE_MAX);
  EXPECT_LT(Util::monotonicMs() - start, 2000u);
  later.join();
  EXPECT_EQ(loop.nextEvent(20), 0u);
  close(fds[0]);
  close(fds[1]);
}

TEST(EventChildMode, LoopWithoutChildModeIgnoresTheFlags){
  Event::Loop child;
  child.enableChildMode();
  Event::Loop plain;
  raise(SIGCONT);
  EXPECT_EQ(plain.nextEvent(0), 0u);
  EXPECT_EQ(child.nextEvent(0), SIZE_MAX);
}
