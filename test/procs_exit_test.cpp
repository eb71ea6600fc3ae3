/*
 * Starts a helper program that exits with children still running, then judges the shutdown by the
 * helper's run time, its error output and the fate of the children. The helper prints a word and a
 * process id for each child, and leaveChildren collects the ids in that order, so an index in pids
 * stands for the same position among the scripts. The three tests go from a child that ends by
 * itself, through one that obeys SIGINT, to one that has to be killed.
 */
#include "test/support/children.h"
#include "test/support/run_capture.h"
#include "test/support/util_fixtures.h"
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>

// The shutdown runs at the exit of a helper program that leaves children
// behind; this process only watches.
namespace{
  struct ExitRun{
    TestSupport::ProgramRun run;
    std::vector<pid_t> pids;
  };

  ExitRun leaveChildren(const std::vector<std::string> &args){
    ExitRun r;
    r.run = TestSupport::runProgram(VORN_BIN_DIR "/test/procs_exit_children", args, {"PATH=/usr/bin:/bin"});
    std::istringstream lines(r.run.out);
    std::string word;
    pid_t pid;
    // Reading stops at the first text that does not fit the pattern, so the tests check the number
    // of ids before they index the list.
    while (lines >> word >> pid){r.pids.push_back(pid);}
    // This has to be an EXPECT, because a fatal gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(WIFEXITED(r.run.status) && WEXITSTATUS(r.run.status) == 0) << r.run.err;
    return r;
  }

  // The closing newline is part of the match, so id 123 is not found inside a line for 1234.
  std::string signalLine(const char *name, pid_t pid){return std::string("||") + name + " " + std::to_string(pid) + "\n";}
}// namespace

TEST(ExitShutdown, ChildEndingWithinGraceGetsNoSignal){
  ExitRun r = leaveChildren({"sleep 0.2"});
  ASSERT_EQ(r.pids.size(), 1u);
  // At least 200 ms shows that the exit waited for the child instead of leaving it behind.
  EXPECT_GE(r.run.ms, 200u);
  EXPECT_LT(r.run.ms, 1500u);
  EXPECT_EQ(r.run.err.find("SIGINT"), std::string::npos) << r.run.err;
  EXPECT_EQ(r.run.err.find("Waiting up to"), std::string::npos) << r.run.err;
  EXPECT_TRUE(TestSupport::waitProcGone(r.pids[0], 1000));
}

TEST(ExitShutdown, RunningChildIsInterruptedAfterGrace){
  ExitRun r = leaveChildren({"exec sleep 30"});
  ASSERT_EQ(r.pids.size(), 1u);
  EXPECT_GE(r.run.ms, 500u);
  EXPECT_LT(r.run.ms, 3000u);
  EXPECT_NE(r.run.err.find("||Waiting up to 10 seconds for 1 processes...\n"), std::string::npos) << r.run.err;
  EXPECT_EQ(VornTest::countOf(r.run.err, signalLine("SIGINT", r.pids[0])), 1u) << r.run.err;
  EXPECT_EQ(r.run.err.find("SIGKILL"), std::string::npos) << r.run.err;
  EXPECT_TRUE(TestSupport::waitProcGone(r.pids[0], 1000));
}

TEST(ExitShutdown, ChildIgnoringSignalsIsKilledAtTheEnd){
  // The first child and the sleep it turns into ignore both signals, so it lasts until SIGKILL.
  // The second obeys, so it must get exactly one SIGINT although the first is signalled again, and
  // it must not appear in the SIGKILL step.
  ExitRun r = leaveChildren({"--wait=3", "trap '' INT TERM; exec sleep 30", "exec sleep 30"});
  ASSERT_EQ(r.pids.size(), 2u);
  const std::string &err = r.run.err;
  EXPECT_GE(r.run.ms, 3000u);
  EXPECT_LT(r.run.ms, 6000u);
  EXPECT_NE(err.find("||Waiting up to 3 seconds for 2 processes...\n"), std::string::npos) << err;
  // About once a second from the end of the grace until the wait ends.
  size_t interrupts = VornTest::countOf(err, signalLine("SIGINT", r.pids[0]));
  EXPECT_GE(interrupts, 2u) << err;
  EXPECT_LE(interrupts, 4u) << err;
  EXPECT_EQ(VornTest::countOf(err, signalLine("SIGINT", r.pids[1])), 1u) << err;
  EXPECT_NE(err.find("ERROR|procs_exit_children|"), std::string::npos);
  EXPECT_NE(err.find("||Sending SIGKILL to remaining 1 children\n"), std::string::npos) << err;
  EXPECT_NE(err.find(signalLine("SIGKILL", r.pids[0])), std::string::npos) << err;
  EXPECT_EQ(err.find(signalLine("SIGKILL", r.pids[1])), std::string::npos) << err;
  EXPECT_NE(err.find("||Last chance for 1 children to terminate.\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("Giving up"), std::string::npos) << err;
  for (pid_t pid : r.pids){EXPECT_TRUE(TestSupport::waitProcGone(pid, 1000)) << pid;}
}
