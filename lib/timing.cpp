/*
 * Reads the system clocks, sleeps, and converts between times and date texts. Wall-clock functions
 * serve timestamps, while waitMs relies on the monotonic clock. The nap functions cap their length
 * and may end early, so waitMs repeats them until its deadline has passed. Failed clock reads
 * count as 0, and a date that cannot be expressed gives an empty text or 0.
 */
#include "timing.h"
#include "defines.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <sys/time.h>

namespace Util{
  static void readClock(clockid_t id, uint64_t &secs, uint64_t &nanos){
    struct timespec t;
    if (clock_gettime(id, &t)){
      ERROR_MSG("Could not read clock %d: %s", (int)id, strerror(errno));
      // Zeroing both fields gives callers a defined 0, since a failed call may leave them unset.
      t.tv_sec = 0;
      t.tv_nsec = 0;
    }
    secs = (uint64_t)t.tv_sec;
    nanos = (uint64_t)t.tv_nsec;
  }

  uint64_t wallClockMs(){
    uint64_t s, n;
    readClock(CLOCK_REALTIME, s, n);
    return s * 1000 + n / 1000000;
  }

  uint64_t wallClockUs(){
    uint64_t s, n;
    readClock(CLOCK_REALTIME, s, n);
    return s * 1000000 + n / 1000;
  }

  // startUs has to come from wallClockUs; a start later than the current time wraps to a huge
  // value.
  uint64_t usSince(uint64_t startUs){return wallClockUs() - startUs;}

  uint64_t currentUnixMs(){
    struct timeval t;
    gettimeofday(&t, 0);
    return (uint64_t)t.tv_sec * 1000 + (uint64_t)t.tv_usec / 1000;
  }

  uint64_t unixSecs(){return (uint64_t)time(0);}

  uint64_t monotonicMs(){
    uint64_t s, n;
    readClock(CLOCK_MONOTONIC, s, n);
    return s * 1000 + n / 1000000;
  }

  uint64_t monotonicSecs(){
    uint64_t s, n;
    readClock(CLOCK_MONOTONIC, s, n);
    return s;
  }

  uint64_t ntpTimestampAt(uint64_t secs, uint64_t nanos){
    // The constant is the number of seconds from 1900 to 1970, and whole seconds fill the upper 32
    // bits. Half a second adds 500000000 * 4.2949 = 2147450000, just under 2^31. The sum is a
    // double with 53 significant bits, so present-day results move in steps of 2048, about half a
    // microsecond.
    uint64_t upper = (secs << 32) + (2208988800ull << 32);
    // 4.2949, not 2^32/10^9: the fraction stays just below 2^32.
    return (uint64_t)((double)upper + (double)nanos * 4.2949);
  }

  uint64_t ntpTimestamp(){
    uint64_t s, n;
    readClock(CLOCK_REALTIME, s, n);
    return ntpTimestampAt(s, n);
  }

  // clock_gettime is this platform's host clock service.
  void hostClockTime(int clockId, uint64_t &secs, uint64_t &nanos){readClock((clockid_t)clockId, secs, nanos);}

  static void sleepFor(int64_t nanos){
    if (nanos < 0){return;}
    struct timespec t;
    t.tv_sec = nanos / 1000000000;
    t.tv_nsec = nanos % 1000000000;
    // A signal can end the sleep early, and the remaining time is not slept here.
    nanosleep(&t, 0);
  }

  void napMs(int64_t ms){
    if (ms < 0){return;}
    // Caps one nap at 100 seconds; the same number in napUs is microseconds, a tenth of a second.
    if (ms > 100000){ms = 100000;}
    sleepFor(ms * 1000000);
  }

  void napUs(int64_t us){
    if (us < 0){return;}
    if (us > 100000){us = 100000;}
    sleepFor(us * 1000);
  }

  // Measured on the monotonic clock, so a step of the wall clock neither
  // lengthens nor shortens the wait.
  void waitMs(int64_t ms){
    if (ms < 0){return;}
    if (ms > 600000){ms = 600000;}
    uint64_t end = monotonicMs() + (uint64_t)ms;
    uint64_t now = monotonicMs();
    // Reads the clock again after each nap, which makes up for the cap and for early wake-ups:
    // 250000 ms takes at least three naps, of 100, 100 and 50 seconds.
    while (now < end){
      napMs((int64_t)(end - now));
      now = monotonicMs();
    }
  }

  // Seconds whose year does not fit the broken-down time fail the
  // conversion and leave tm unfilled.
  static bool brokenDown(time_t t, bool local, struct tm &tm){
    memset(&tm, 0, sizeof(tm));
    if (local ? localtime_r(&t, &tm) : gmtime_r(&t, &tm)){return true;}
    WARN_MSG("Cannot express %lld seconds as a date", (long long)t);
    return false;
  }

  std::string isoDateTime(uint64_t secs){
    // Zero stands for the current time, so the epoch itself cannot be requested.
    time_t t = secs ? (time_t)secs : time(0);
    struct tm tm;
    if (!brokenDown(t, false, tm)){return "";}
    char buf[64];
    // The remainders bound the width of every field, so the text has a fixed length and fits the
    // buffer.
    snprintf(buf, sizeof(buf), "%.4u-%.2u-%.2uT%.2u:%.2u:%.2u", (unsigned)(tm.tm_year + 1900) % 10000,
             (unsigned)(tm.tm_mon + 1) % 100, (unsigned)tm.tm_mday % 100, (unsigned)tm.tm_hour % 100,
             (unsigned)tm.tm_min % 100, (unsigned)tm.tm_sec % 100);
    return buf;
  }

  std::string isoDateTimeMs(uint64_t ms){
    if (!ms){ms = currentUnixMs();}
    time_t t = (time_t)(ms / 1000);
    struct tm tm;
    if (!brokenDown(t, false, tm)){return "";}
    char buf[64];
    snprintf(buf, sizeof(buf), "%.4u-%.2u-%.2uT%.2u:%.2u:%.2u.%.3uZ", (unsigned)(tm.tm_year + 1900) % 10000,
             (unsigned)(tm.tm_mon + 1) % 100, (unsigned)tm.tm_mday % 100, (unsigned)tm.tm_hour % 100,
             (unsigned)tm.tm_min % 100, (unsigned)tm.tm_sec % 100, (unsigned)(ms % 1000));
    return buf;
  }

  std::string rfcDateString(uint64_t secs){
    time_t t = secs ? (time_t)secs : time(0);
    struct tm tm;
    if (!brokenDown(t, true, tm)){return "";}
    char buf[80];
    size_t n = strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S %z", &tm);
    // strftime returns the length written, or 0 if the text did not fit, which then gives an empty
    // string.
    return std::string(buf, n);
  }

  // Cuts the text at its last "." and appends "Z"; returns the three fraction
  // digits as a number.
  static uint64_t cutFraction(std::string &text){
    size_t dot = text.rfind('.');
    if (dot == std::string::npos){return 0;}
    // At most three characters after the dot are read: "10:20:30.678Z" returns 678 and leaves
    // "10:20:30Z". Without a dot the text stays as it was.
    uint64_t frac = (uint64_t)atoll(text.substr(dot + 1, 3).c_str());
    text = text.substr(0, dot) + "Z";
    return frac;
  }

  static time_t parseLocal(const std::string &text){
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S%z", &tm);
    // mktime takes the fields as local time; the zone read by %z does not shift the result.
    return mktime(&tm);
  }

  uint64_t parseIsoDateTimeMs(std::string &text){
    // A date and time with three fraction digits takes 23 characters, so anything that short has
    // no zone mark and is refused. On longer texts the caller's string is modified.
    if (text.size() <= 23){return 0;}
    uint64_t frac = cutFraction(text);
    return (uint64_t)parseLocal(text) * 1000 + frac;
  }

  int64_t isoUtcOffset(std::string &text, uint64_t ms){
    if (!ms || text.size() <= 23){return 0;}
    time_t secs = (time_t)(ms / 1000);
    struct tm utc;
    if (!brokenDown(secs, false, utc)){return 0;}
    // Both times pass through mktime as if local, so the machine's own offset cancels in the
    // difference. With ms at 10:00 UTC and a text saying 12:00, the result is -7200 seconds.
    time_t t1 = mktime(&utc);
    cutFraction(text);
    time_t t2 = parseLocal(text);
    return (int64_t)(t1 - t2);
  }

  uint64_t fileModTime(const std::string &path){
    struct stat st;
    // A path that cannot be examined reports 0.
    if (stat(path.c_str(), &st)){return 0;}
    return (uint64_t)st.st_mtime;
  }
}// namespace Util
