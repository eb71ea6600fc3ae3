#include "lib/timing.h"
#include <gtest/gtest.h>

TEST(Timing, NtpTimestampOfKnownInstant){
  uint64_t ts = Util::ntpTimestampAt(1700000000, 500000000);
  EXPECT_EQ(ts >> 32, 3908988800u);
  EXPECT_EQ(ts & 0xFFFFFFFFu, 2147450880u);
}

TEST(Timing, ClocksAgree){
  uint64_t ms = Util::wallClockMs();
  uint64_t us = Util::wallClockUs();
  EXPECT_LE(ms, us / 1000);
  EXPECT_LT(us / 1000 - ms, 1000u);
  EXPECT_LT(Util::currentUnixMs() / 1000 - Util::unixSecs(), 2u);
  EXPECT_EQ(Util::monotonicMs() / 1000, Util::monotonicSecs());
  EXPECT_LT(Util::usSince(Util::wallClockUs()), 1000000u);
  uint64_t s, n;
  Util::hostClockTime(0, s, n);
  EXPECT_LT(n, 1000000000u);
}

TEST(Timing, Sleeps){
  uint64_t start = Util::monotonicMs();
  Util::napMs(-1);
  Util::napUs(-5);
  Util::waitMs(-1);
  EXPECT_LT(Util::monotonicMs() - start, 50u);
  start = Util::monotonicMs();
  Util::napUs(150000); // capped at 0.1 s
  Util::waitMs(30);
  uint64_t took = Util::monotonicMs() - start;
  EXPECT_GE(took, 129u);
  EXPECT_LT(took, 1000u);
}

TEST(Timing, DateTexts){
  EXPECT_EQ(Util::isoDateTime(86400), "1970-01-02T00:00:00");
  EXPECT_EQ(Util::isoDateTimeMs(1500), "1970-01-01T00:00:01.500Z");
  EXPECT_EQ(Util::isoDateTime(0).size(), 19u);
  EXPECT_EQ(Util::isoDateTimeMs(0).size(), 24u);
  EXPECT_FALSE(Util::rfcDateString(0).empty());
}

TEST(Timing, ParseIsoDateTime){
  std::string shortText = "2020-01-01T00:00:00.25Z";
  EXPECT_EQ(Util::parseIsoDateTimeMs(shortText), 0u);
  EXPECT_EQ(shortText, "2020-01-01T00:00:00.25Z");
  std::string text = "2020-01-01T00:00:00.250000Z";
  struct tm tm = {};
  tm.tm_year = 120;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  uint64_t local = (uint64_t)mktime(&tm);
  uint64_t got = Util::parseIsoDateTimeMs(text);
  EXPECT_EQ(text, "2020-01-01T00:00:00Z");
  // mktime of a zeroed struct takes the zone's standard time.
  EXPECT_LE((int64_t)got - (int64_t)(local * 1000 + 250), 3600000);
  EXPECT_EQ(got % 1000, 250u);
  std::string again = "2020-01-01T00:00:00.250000Z";
  EXPECT_EQ(Util::isoUtcOffset(again, 0), 0);
  std::string third = "2020-01-01T00:00:00.250000Z";
  EXPECT_EQ(Util::isoUtcOffset(third, 1577836800250ull), 0);
}

TEST(Timing, FileModTime){
  EXPECT_EQ(Util::fileModTime("/nonexistent/path/x"), 0u);
  EXPECT_GT(Util::fileModTime("/"), 0u);
}

// Seconds past what a broken-down time holds (year beyond INT_MAX) must not
// print whatever the stack held.
TEST(Timing, DatesOutOfRangeGiveEmptyText){
  EXPECT_EQ(Util::isoDateTime(1ull << 62), "");
  EXPECT_EQ(Util::rfcDateString(1ull << 62), "");
  EXPECT_EQ(Util::isoDateTime(86400), "1970-01-02T00:00:00");
}

static void __attribute__((noinline)) dirtyStack(){
  volatile char junk[4096];
  for (size_t i = 0; i < sizeof(junk); ++i){junk[i] = (char)0xA5;}
}

TEST(Timing, HostClockOfUnknownClockIsZero){
  uint64_t s = 77, n = 77;
  dirtyStack();
  Util::hostClockTime(-12345, s, n);
  EXPECT_EQ(s, 0u);
  EXPECT_EQ(n, 0u);
}
