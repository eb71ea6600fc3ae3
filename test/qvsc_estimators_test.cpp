/*
 * Feeds made-up and recorded packet times to two estimators: one derives a jitter allowance from
 * how far packets lag behind their media time, the other a frame rate from timestamps alone. The
 * jitter tests replace the global clock hook and advance time by hand, so delays are exact and no
 * test has to sleep. The frame rate tests need no clock, since the estimator sees only the times
 * it is given. Log levels are checked on both sides of the point where a change becomes large
 * enough for INFO.
 */
#include "lib/defines.h"
#include "lib/qvsc_estimators.h"
#include "lib/timing.h"
#include "test/support/log_capture.h"
#include <fstream>
#include <gtest/gtest.h>
#include <vector>

using TestSupport::LogCapture;
using TestSupport::lineWith;

namespace{
  uint64_t fakeNow = 0;
  uint64_t fakeClock(){return fakeNow;}

  // Installs the hand-driven clock for one test. It must be created before the first notePacket
  // call, and its destructor puts the real clock back even if a failed ASSERT leaves the test
  // early.
  struct FakeClock{
    FakeClock(){
      QVSC::jitterClock = fakeClock;
      fakeNow = 1000000;
    }
    ~FakeClock(){QVSC::jitterClock = Util::monotonicMs;}
  };

  // A file that cannot be opened gives an empty list, which the caller's check on the number of
  // times turns into a failure.
  std::vector<uint64_t> frameTimes(const std::string &name){
    std::ifstream in(std::string(VORN_SOURCE_DIR) + "/test/fixtures/frame_times/" + name);
    std::vector<uint64_t> out;
    uint64_t t;
    while (in >> t){out.push_back(t);}
    return out;
  }
}// namespace

// Without an override the first packet yields 120. With one, the value is fixed: even a packet
// about 100 s late leaves it at 77.
TEST(JitterTimer, FirstPacketAndOverride){
  FakeClock clock;
  QVSC::jitterTimer j;
  EXPECT_EQ(j.notePacket(5000), 120u);
  QVSC::jitterOverride = 77;
  QVSC::jitterTimer k;
  EXPECT_EQ(k.notePacket(0), 77u);
  fakeNow += 100000;
  EXPECT_EQ(k.notePacket(1), 77u);
  // The override is global, so it is set back to 0 for the tests that follow.
  QVSC::jitterOverride = 0;
}

TEST(JitterTimer, DelaysRaiseAtOnceAndEarlyPacketsChangeNothing){
  FakeClock clock;
  QVSC::jitterTimer j;
  j.notePacket(0);
  fakeNow += 300; // 300 ms of wall time for 100 ms of media: 200 ms late
  EXPECT_EQ(j.notePacket(100), 200u);
  EXPECT_EQ(j.slotPeak, 200u);
  // Early (negative delay): unchanged, no peak.
  QVSC::jitterTimer e;
  e.notePacket(0);
  // Only 10 ms pass for 500 ms of media, so the packet is 490 ms early.
  fakeNow += 10;
  EXPECT_EQ(e.notePacket(500), 120u);
  EXPECT_EQ(e.slotPeak, 0u);
}

TEST(JitterTimer, RiseLogLevels){
  FakeClock clock;
  for (uint64_t rise : {430u, 420u}){
    QVSC::jitterTimer j;
    j.notePacket(0);
    // The media time stays at 0, so all the time that passes counts as delay: 550 ms for a rise of
    // 430 and 540 ms for one of 420. The first is logged at INFO, the second only at HIGH.
    fakeNow += 120 + rise;
    LogCapture log(DLVL_HIGH);
    EXPECT_EQ(j.notePacket(0), 120 + rise);
    std::string line = lineWith(log.finish(), "Jitter increased from 120 to " + std::to_string(120 + rise) + " ms");
    ASSERT_NE(line, "");
    EXPECT_EQ(line.substr(0, line.find('|')), rise == 430 ? "INFO" : "HIGH");
  }
}

TEST(JitterTimer, DecaysPerSlot){
  FakeClock clock;
  QVSC::jitterTimer j;
  j.notePacket(0);
  fakeNow += 2000; // media 0, wall +2000: delay 2000
  EXPECT_EQ(j.notePacket(0), 2000u);
  // Packets on time from now on; every 2500 ms of media a slot ends.
  uint64_t base = fakeNow;
  uint64_t last = 2000;
  for (uint64_t t = 2500; t <= 2500 * 12; t += 2500){
    fakeNow = base + t;
    uint64_t now = j.notePacket(t);
    EXPECT_LE(now, last);
    // Adding to now instead of subtracting from last keeps the unsigned values from wrapping once
    // last falls below 250.
    EXPECT_GE(now + 250, last); // at most 250 ms per slot when far below
    last = now;
  }
  EXPECT_LT(last, 2000u);
}

TEST(FrameRateEstimator, Windows){
  // c -> w: 25 -> 125, 30 -> 180, 60 -> 720, 100 -> 200.
  struct Case{
    uint64_t fps, window;
  } cases[] = {{25, 125}, {30, 180}, {60, 720}, {100, 200}};
  for (const Case &c : cases){
    QVSC::frameRateEstimator f;
    // Holds how many timestamps had been given when the first estimate came; 0 means that none
    // came within 2000.
    uint64_t announcedAt = 0;
    for (uint64_t i = 0; i < 2000 && !announcedAt; ++i){
      // Exact times in microseconds, truncated to ms.
      if (f.addTimestamp(i * 1000000 / c.fps / 1000 + 1)){announcedAt = i + 1;}
    }
    EXPECT_EQ(announcedAt, c.window) << c.fps;
  }
}

TEST(FrameRateEstimator, RefusesNonIncreasingTimes){
  QVSC::frameRateEstimator f;
  EXPECT_FALSE(f.addTimestamp(10));
  EXPECT_FALSE(f.addTimestamp(10));
  EXPECT_FALSE(f.addTimestamp(5));
  // The repeated 10 and the earlier 5 are refused without being counted.
  EXPECT_EQ(f.count, 1u);
  EXPECT_GE(f.times.size(), 40000u);
}

TEST(FrameRateEstimator, Rounding){
  // Below 65 frames per second to the nearest 10 fpks, below 500 to the
  // nearest 100; millisecond times keep the result within one step.
  struct Case{
    uint64_t num, den, expected, step;
  } cases[] = {{30000, 1001, 29970, 10}, {120000, 1001, 119900, 100}};
  // 120000 / 1001 frames per second is 119880 fpks, which rounds to 119900 in steps of 100. The
  // bounds allow one step either way, so 29960 to 29980 passes in the first case.
  for (const Case &c : cases){
    QVSC::frameRateEstimator f;
    bool got = false;
    for (uint64_t i = 0; i < 5000 && !got; ++i){got = f.addTimestamp(i * 1000 * c.den / c.num);}
    ASSERT_TRUE(got);
    EXPECT_EQ(f.fpks % c.step, 0u);
    EXPECT_LE(f.fpks, c.expected + c.step);
    EXPECT_GE(f.fpks + c.step, c.expected);
  }
}

TEST(FrameRateEstimator, RealStreams){
  struct Case{
    const char *file;
    uint64_t fpks;
  } cases[] = {{"fps_25.txt", 25000}, {"fps_30000_1001.txt", 29970}, {"fps_60.txt", 60000}};
  for (const Case &c : cases){
    std::vector<uint64_t> times = frameTimes(c.file);
    ASSERT_GE(times.size(), 500u) << c.file; // 20 s: several windows at every rate
    QVSC::frameRateEstimator f;
    // Every time is fed in, also after the first announcement, so the check applies to the last
    // estimate and not just the first.
    for (uint64_t t : times){f.addTimestamp(t);}
    EXPECT_TRUE(f.announced) << c.file;
    EXPECT_EQ(f.fpks, c.fpks) << c.file;
  }
}

TEST(FrameRateEstimator, ChangeLogLevels){
  for (uint64_t to : {28000u, 27990u}){
    QVSC::frameRateEstimator f;
    uint64_t t = 0;
    // 200 frames at 40 ms are more than the 125 needed at this rate, so the estimate has settled
    // at 25000 before it is overwritten.
    for (int i = 0; i < 200; ++i){
      f.addTimestamp(t);
      t += 40;
    }
    ASSERT_EQ(f.fpks, 25000u);
    LogCapture log(DLVL_HIGH);
    // Force a change of rate by the next estimate.
    f.fpks = to;
    std::string wanted = "Frame rate change: " + std::to_string(to) + " -> 25000 fpks";
    f.addTimestamp(t);
    std::string line = lineWith(log.finish(), wanted);
    ASSERT_NE(line, "") << wanted;
    EXPECT_EQ(line.substr(0, line.find('|')), to == 28000 ? "INFO" : "HIGH");
  }
}
