/// \file defines.h
/// The log-line macros, the level names, the per-thread log context and the
/// backtrace printer shared by every component.
#pragma once
#include <atomic>
#include <cstdint>

#define DLVL_NONE 0
#define DLVL_FAIL 1
#define DLVL_ERROR 2
#define DLVL_WARN 3
#define DLVL_INFO 4
#define DLVL_MEDIUM 5
#define DLVL_HIGH 6
#define DLVL_VERYHIGH 7
#define DLVL_EXTREME 8
#define DLVL_INSANE 9
#define DLVL_DONTEVEN 10

static const char *const DBG_LVL_LIST[] = {"NONE",   "FAIL",     "ERROR",   "WARN",   "INFO",    "MEDIUM",
                                           "HIGH",   "VERYHIGH", "EXTREME", "INSANE", "DONTEVEN"};

namespace Util{
  /// The log threshold as one word that every thread reads while a program
  /// (or a test) may set it at any time. Used as a plain uint32_t; relaxed
  /// order, since a level change orders no other memory. Lock-free, so a
  /// signal handler may log.
  class LogLevel{
  public:
    explicit constexpr LogLevel(uint32_t lvl) : level(lvl){}
    LogLevel(const LogLevel &) = delete;
    operator uint32_t() const{return level.load(std::memory_order_relaxed);}
    LogLevel &operator=(uint32_t lvl){
      level.store(lvl, std::memory_order_relaxed);
      return *this;
    }

  private:
    std::atomic<uint32_t> level;
    static_assert(std::atomic<uint32_t>::is_always_lock_free, "a signal handler reads the log threshold");
  };

  /// Log threshold: a message of level L is written when debugLevel >= L.
  extern LogLevel debugLevel;
  // __thread, not thread_local: plain TLS with no wrapper call, so the
  // context is safe to touch from a signal handler.
  extern __thread char threadStreamName[256];
  extern __thread char threadUuid[64];
  extern __thread const char *exitReasonCode;
  extern __thread char exitReasonText[256];

  /// Writes one log line "LEVEL|program|pid|file:line|stream|message\n" to
  /// standard error with a single write, so lines of concurrent threads and
  /// processes never interleave. Keeps errno. Safe to call from a signal
  /// handler for short messages (no allocation below 4 KiB, no stdio lock).
  void logLine(uint32_t lvl, const char *file, int line, const char *fmt, ...)
      __attribute__((format(printf, 4, 5)));
}// namespace Util

/// The one log macro family. The level test comes first: a disabled message
/// never evaluates its arguments.
#define VORN_LOG(lvl, ...)                                                                         \
  do{                                                                                              \
    if (Util::debugLevel >= (uint32_t)(lvl)){Util::logLine((lvl), __FILE__, __LINE__, __VA_ARGS__);} \
  }while (0)

#define NONE_MSG(...) Util::logLine(DLVL_NONE, __FILE__, __LINE__, __VA_ARGS__)
#define FAIL_MSG(...) VORN_LOG(DLVL_FAIL, __VA_ARGS__)
#define ERROR_MSG(...) VORN_LOG(DLVL_ERROR, __VA_ARGS__)
#define WARN_MSG(...) VORN_LOG(DLVL_WARN, __VA_ARGS__)
#define INFO_MSG(...) VORN_LOG(DLVL_INFO, __VA_ARGS__)
#define MEDIUM_MSG(...) VORN_LOG(DLVL_MEDIUM, __VA_ARGS__)
#define HIGH_MSG(...) VORN_LOG(DLVL_HIGH, __VA_ARGS__)
#define VERYHIGH_MSG(...) VORN_LOG(DLVL_VERYHIGH, __VA_ARGS__)
#define EXTREME_MSG(...) VORN_LOG(DLVL_EXTREME, __VA_ARGS__)
#define INSANE_MSG(...) VORN_LOG(DLVL_INSANE, __VA_ARGS__)
#define DONTEVEN_MSG(...) VORN_LOG(DLVL_DONTEVEN, __VA_ARGS__)

/// Writes the calling thread's call stack (up to 16 frames, the printer itself
/// skipped) as NONE lines "Backtrace[%d]: %s". Allocates nothing, so a signal
/// handler may call it once warmBacktrace() has run.
void printBacktrace();
/// Loads what the stack walker needs ahead of time (it loads a library on its
/// first use, which a signal handler must not do).
void warmBacktrace();
