#include "lib/defines.h"
#include <gtest/gtest.h>
#include <atomic>
#include <sstream>
#include <vector>
#include <string>
#include <thread>
#include <unistd.h>

namespace{
  // The fields of a log line: level, program, pid, source:line, stream, message.
  std::vector<std::string> fields(const std::string &line){
    std::vector<std::string> out;
    size_t start = 0;
    for (int i = 0; i < 5; ++i){
      size_t bar = line.find('|', start);
      if (bar == std::string::npos){return {};}
      out.push_back(line.substr(start, bar - start));
      start = bar + 1;
    }
    out.push_back(line.substr(start));
    return out;
  }

  struct LevelGuard{
    uint32_t saved = Util::debugLevel;
    ~LevelGuard(){Util::debugLevel = saved;}
  };

  std::string captureLogs(void (*fn)()){
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
  }
}// namespace

TEST(LogLine, FormatHasFiveFieldsAndRelativeSource){
  LevelGuard g;
  Util::debugLevel = DLVL_INFO;
  std::string out = captureLogs([]{INFO_MSG("hello %d|x", 42);});
  std::vector<std::string> f = fields(out);
  ASSERT_EQ(f.size(), 6u) << out;
  EXPECT_EQ(f[0], "INFO");
  EXPECT_EQ(f[1], program_invocation_short_name);
  EXPECT_EQ(f[2], std::to_string(getpid()));
  EXPECT_EQ(f[3].rfind("test/defines_test.cpp:", 0), 0u) << f[3];
  EXPECT_EQ(f[4], "");
  EXPECT_EQ(f[5], "hello 42|x\n");
}

TEST(LogLine, LevelTestComesBeforeArguments){
  LevelGuard g;
  int evaluated = 0;
  auto count = [&]{return ++evaluated;};
  testing::internal::CaptureStderr();
  Util::debugLevel = DLVL_INFO;
  MEDIUM_MSG("%d", count());
  INFO_MSG("%d", count());
  Util::debugLevel = 0;
  FAIL_MSG("%d", count());
  NONE_MSG("always %d", count());
  Util::debugLevel = (uint32_t)-1; // a negative -g enables everything
  DONTEVEN_MSG("%d", count());
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(evaluated, 3);
  EXPECT_NE(out.find("INFO|"), std::string::npos);
  EXPECT_NE(out.find("NONE|"), std::string::npos);
  EXPECT_NE(out.find("DONTEVEN|"), std::string::npos);
  EXPECT_EQ(out.find("FAIL|"), std::string::npos);
  EXPECT_EQ(out.find("MEDIUM|"), std::string::npos);
}

TEST(LogLine, StreamNameIsCutAt200AndPerThread){
  LevelGuard g;
  Util::debugLevel = DLVL_INFO;
  std::string name(250, 's');
  strncpy(Util::threadStreamName, name.c_str(), 255);
  testing::internal::CaptureStderr();
  INFO_MSG("main");
  std::thread([]{INFO_MSG("other");}).join();
  std::string out = testing::internal::GetCapturedStderr();
  Util::threadStreamName[0] = 0;
  EXPECT_NE(out.find("|" + std::string(200, 's') + "|main\n"), std::string::npos);
  EXPECT_EQ(out.find(std::string(201, 's')), std::string::npos);
  EXPECT_NE(out.find("||other\n"), std::string::npos);
}

TEST(LogLine, LongMessageIsWrittenWhole){
  LevelGuard g;
  Util::debugLevel = DLVL_INFO;
  std::string big(10000, 'q');
  testing::internal::CaptureStderr();
  INFO_MSG("%s", big.c_str());
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(big + "\n"), std::string::npos);
}

TEST(LogLine, KeepsErrno){
  LevelGuard g;
  testing::internal::CaptureStderr();
  errno = EACCES;
  INFO_MSG("x");
  int after = errno;
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(after, EACCES);
}

// The threshold is read by every logging thread while a program (or a test
// fixture) changes it; a race detector build must find nothing here.
TEST(LogLine, LevelChangesWhileOtherThreadsLog){
  LevelGuard g;
  // Relaxed: the counters must not order the level's reads and writes.
  std::atomic<bool> stop(false);
  std::atomic<unsigned> rounds(0);
  testing::internal::CaptureStderr();
  std::vector<std::thread> loggers;
  for (int i = 0; i < 2; ++i){
    loggers.emplace_back([&]{
      while (!stop.load(std::memory_order_relaxed)){
        INFO_MSG("tick");
        rounds.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // Switch for as long as the loggers take 400 more rounds, however early they started.
  unsigned until = rounds.load(std::memory_order_relaxed) + 400;
  for (unsigned i = 0; rounds.load(std::memory_order_relaxed) < until; ++i){
    Util::debugLevel = (i & 1) ? DLVL_INFO : DLVL_WARN;
  }
  stop.store(true, std::memory_order_relaxed);
  for (std::thread &t : loggers){t.join();}
  Util::debugLevel = DLVL_INFO;
  INFO_MSG("after");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("||after\n"), std::string::npos);
}

static void __attribute__((noinline)) deeper(int n){
  if (n){
    deeper(n - 1);
    asm volatile("");
    return;
  }
  printBacktrace();
}

TEST(Backtrace, PrintsAtMostFifteenNumberedLinesAtNone){
  LevelGuard g;
  Util::debugLevel = 0;
  warmBacktrace();
  std::string out = captureLogs([]{deeper(20);});
  std::istringstream in(out);
  std::string l;
  int n = 0;
  while (std::getline(in, l)){
    std::vector<std::string> f = fields(l);
    ASSERT_EQ(f.size(), 6u) << l;
    EXPECT_EQ(f[0], "NONE");
    EXPECT_EQ(f[3].rfind("lib/defines.cpp:", 0), 0u);
    std::string want = "Backtrace[" + std::to_string(++n) + "]: ";
    ASSERT_EQ(f[5].rfind(want, 0), 0u) << l;
    ASSERT_GT(f[5].size(), want.size());
    EXPECT_TRUE(f[5][want.size()] == '(' || f[5][want.size()] == ' ') << l;
  }
  EXPECT_EQ(n, 15);
}
