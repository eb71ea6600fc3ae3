/*
 * Runs shell scripts through the two output-capturing calls and checks the text, the elapsed time
 * and the warnings they leave. The helpers wrap each call in a timer and a log capture, so a test
 * gets all three from one run. Scripts that are meant to be stopped print their process id first;
 * the test reads it back from the output and checks that the process is gone. Time checks come as
 * a range where a wait is expected: the lower bound shows that it took place, the upper that the
 * child's long sleep was not waited out.
 */
#include "lib/procs.h"
#include "lib/timing.h"
#include "test/support/children.h"
#include "test/support/log_capture.h"
#include <algorithm>
#include <gtest/gtest.h>

namespace{
  struct Captured{
    std::string out;
    std::string log;
    uint64_t ms;
  };

  // The log capture is open before the call starts, and the time is taken before finish, so
  // collecting the log does not add to the measured milliseconds.
  template <typename F> Captured timed(F capture){
    TestSupport::LogCapture log(DLVL_WARN);
    uint64_t start = Util::monotonicMs();
    std::string out = capture();
    uint64_t ms = Util::monotonicMs() - start;
    return {out, log.finish(), ms};
  }

  Captured outputOf(const std::string &script, uint64_t maxWaitMs){
    return timed([&]{
      const char *argv[] = {"/bin/sh", "-c", script.c_str(), 0};
      return Util::Procs::getOutputOf(argv, maxWaitMs);
    });
  }

  Captured boundedOutputOf(const std::string &script, uint64_t timeoutMs, uint32_t limit){
    return timed([&]{
      const char *argv[] = {"/bin/sh", "-c", script.c_str(), 0};
      return Util::Procs::getBoundedOutputOf(argv, timeoutMs, limit);
    });
  }

  // The scripts print their own id first ("echo $$"); exec keeps it.
  pid_t leadingPid(const std::string &out){return (pid_t)atoi(out.c_str());}
}// namespace

TEST(OutputCapture, WholeOutputAndStartFailures){
  EXPECT_EQ(outputOf("printf 'hello\\nworld'", 5000).out, "hello\nworld");
  EXPECT_EQ(boundedOutputOf("printf 'hello\\nworld'", 5000, 100).out, "hello\nworld");
  std::deque<std::string> args{"/bin/sh", "-c", "printf queued"};
  EXPECT_EQ(Util::Procs::getOutputOf(args, 5000), "queued");
  EXPECT_EQ(Util::Procs::getBoundedOutputOf(args, 5000, 100), "queued");
  const char *missing[] = {"/nonexistent/program", 0};
  // Both calls run inside one measurement. A program that cannot start must return empty text at
  // once, so even together they stay far below one 5000 ms wait.
  Captured failed = timed([&]{return Util::Procs::getOutputOf(missing, 5000) + Util::Procs::getBoundedOutputOf(missing, 5000, 10);});
  EXPECT_EQ(failed.out, "");
  EXPECT_LT(failed.ms, 1000u);
}

TEST(OutputCapture, DeadlineKillsTheChild){
  // exec turns the shell into sleep under the same id, so the kill hits the sleeping process
  // itself and leaves no grandchild. The id printed before the deadline must still be returned.
  Captured c = outputOf("echo $$; exec sleep 20", 300);
  EXPECT_GE(c.ms, 300u);
  EXPECT_LT(c.ms, 2000u);
  EXPECT_NE(c.log.find("Process execution deadline passed: 300ms"), std::string::npos) << c.log;
  pid_t pid = leadingPid(c.out);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(TestSupport::waitProcGone(pid, 3000));
}

TEST(OutputCapture, ChildThatClosesItsOutputIsKilledAtOnce){
  // Closing stdout gives the reader end of file while the process lives on. The call must then
  // neither wait for the exit nor use up its 10000 ms, and this normal end logs no warning.
  Captured c = outputOf("echo $$; exec >&-; exec sleep 20", 10000);
  EXPECT_LT(c.ms, 1500u);
  EXPECT_EQ(c.log, "");
  pid_t pid = leadingPid(c.out);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(TestSupport::waitProcGone(pid, 3000));
}

TEST(BoundedOutput, LimitStopsTheChildAndKeepsAllThatWasRead){
  // The limit is a trigger and not a cut: what has been read is returned whole, so the result is
  // longer than 1000 bytes and the warning names its real size.
  Captured c = boundedOutputOf("echo $$; head -c 300000 /dev/zero; exec sleep 20", 10000, 1000);
  EXPECT_GT(c.out.size(), 1000u);
  EXPECT_LT(c.ms, 2000u) << "SIGTERM ends the child";
  std::string warn = "Have a limit of 1000B, but received " + std::to_string(c.out.size()) +
                     "B of data. Killing process with command /bin/sh -c echo $$; head -c 300000 /dev/zero; exec "
                     "sleep 20 ...";
  EXPECT_NE(c.log.find(warn), std::string::npos) << c.log;
  EXPECT_TRUE(TestSupport::waitProcGone(leadingPid(c.out), 3000));
}

TEST(BoundedOutput, IdleTimeout){
  Captured c = boundedOutputOf("echo $$; exec sleep 20", 300, 1000);
  EXPECT_GE(c.ms, 300u);
  EXPECT_LT(c.ms, 2000u);
  EXPECT_NE(c.log.find("Reached timeout of 300 ms. Killing process with command /bin/sh -c echo $$; exec sleep 20 ..."),
            std::string::npos)
      << c.log;
  EXPECT_TRUE(TestSupport::waitProcGone(leadingPid(c.out), 3000));
}

TEST(BoundedOutput, ChildIgnoringTermGetsKillAfterAboutTwoSeconds){
  // An ignored signal stays ignored across exec, so sleep does not react to SIGTERM either. The
  // lower bound of 2100 ms is the 100 ms time-out plus two seconds before SIGKILL.
  Captured c = boundedOutputOf("trap '' TERM; echo $$; exec sleep 20", 100, 1000);
  EXPECT_GE(c.ms, 2100u);
  EXPECT_LT(c.ms, 4500u);
  EXPECT_TRUE(TestSupport::waitProcGone(leadingPid(c.out), 3000));
}

// Output between the waits does not reset the time-out. With gaps of about 150 ms, three of them
// use up 450 ms, so the run is cut after a few lines, while 10000 ms leaves room for all ten.
TEST(BoundedOutput, TimeoutSumsIdleWaitsOverTheWholeRun){
  const std::string ticks = "for i in 1 2 3 4 5 6 7 8 9 10; do echo $i; sleep 0.15; done";
  // Each gap alone is well within the time-out; their sum is not.
  Captured cut = boundedOutputOf(ticks, 450, 1000);
  size_t lines = std::count(cut.out.begin(), cut.out.end(), '\n');
  EXPECT_GE(lines, 2u) << cut.out;
  EXPECT_LT(lines, 9u) << cut.out;
  EXPECT_NE(cut.log.find("Reached timeout of 450 ms"), std::string::npos);
  EXPECT_EQ(boundedOutputOf(ticks, 10000, 1000).out, "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
}
