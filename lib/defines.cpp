/*
 * Formats log lines straight to standard error and prints stack traces through the same route.
 * logLine builds a prefix, appends the message and hands the finished line to writeAll;
 * printBacktrace sends one such line per frame. The stream name in the prefix is a per-thread
 * variable, so reading it takes no lock.
 */
#include "defines.h"
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

namespace Util{
  LogLevel debugLevel(DLVL_INFO);
  __thread char threadStreamName[256] = {0};
  __thread char threadUuid[64] = {0};
  __thread const char *exitReasonCode = "UNKNOWN";
  __thread char exitReasonText[256] = {0};

  static void writeAll(const char *buf, size_t len){
    while (len){
      // A write may take only part of the line: of 100 bytes with 60 taken, the loop goes on with
      // the last 40.
      ssize_t r = write(STDERR_FILENO, buf, len);
      if (r < 0){
        if (errno == EINTR){continue;}
        return; // logging never fails visibly
      }
      buf += r;
      len -= (size_t)r;
    }
  }

  void logLine(uint32_t lvl, const char *file, int line, const char *fmt, ...){
    int savedErrno = errno;
    char stackBuf[4096];
    // The precisions bound the prefix to a few hundred bytes, so it fits the buffer and room below
    // cannot wrap.
    int pre = snprintf(stackBuf, sizeof(stackBuf), "%.8s|%.30s|%d|%.100s:%d|%.200s|",
                       DBG_LVL_LIST[lvl > DLVL_DONTEVEN ? DLVL_DONTEVEN : lvl],
                       program_invocation_short_name, (int)getpid(), file, line, threadStreamName);
    if (pre < 0){
      errno = savedErrno;
      return;
    }
    va_list args;
    va_start(args, fmt);
    va_list again;
    // The first vsnprintf uses up args; formatting a long message a second time needs its own
    // copy.
    va_copy(again, args);
    size_t room = sizeof(stackBuf) - (size_t)pre;
    int msg = vsnprintf(stackBuf + pre, room, fmt, args);
    va_end(args);
    // The newline replaces the terminating zero. After a 60-byte prefix room is 4036, so messages
    // up to 4034 bytes stay on the stack.
    if (msg >= 0 && (size_t)msg + 1 < room){
      stackBuf[pre + msg] = '\n';
      writeAll(stackBuf, (size_t)pre + msg + 1);
    }else if (msg >= 0){
      size_t total = (size_t)pre + msg + 1;
      // If this allocation fails, the long line is dropped.
      char *big = (char *)malloc(total + 1);
      if (big){
        memcpy(big, stackBuf, pre);
        vsnprintf(big + pre, (size_t)msg + 1, fmt, again);
        big[total - 1] = '\n';
        writeAll(big, total);
        free(big);
      }
    }
    va_end(again);
    errno = savedErrno;
  }
}// namespace Util

void warmBacktrace(){
  void *frames[2];
  backtrace(frames, 2);
}

void printBacktrace(){
  void *frames[16];
  int count = backtrace(frames, 16);
  for (int i = 1; i < count; ++i){
    // Our own "module(symbol+0xoff) [address]" text: backtrace_symbols would allocate.
    char text[512];
    Dl_info info;
    // Takes the most precise form available: symbol plus offset, else module plus offset from its
    // load address, else the bare address.
    if (dladdr(frames[i], &info) && info.dli_sname){
      snprintf(text, sizeof(text), "%s(%s+0x%lx) [%p]", info.dli_fname ? info.dli_fname : "",
               info.dli_sname, (unsigned long)((char *)frames[i] - (char *)info.dli_saddr), frames[i]);
    }else if (dladdr(frames[i], &info) && info.dli_fname){
      snprintf(text, sizeof(text), "%s(+0x%lx) [%p]", info.dli_fname,
               (unsigned long)((char *)frames[i] - (char *)info.dli_fbase), frames[i]);
    }else{
      snprintf(text, sizeof(text), " [%p]", frames[i]);
    }
    // Cuts the module path off: "/usr/lib/a.so(f+0x1c) [0x10]" is logged as "(f+0x1c) [0x10]".
    const char *from = text + strcspn(text, "( ");
    NONE_MSG("Backtrace[%d]: %s", i, from);
  }
}
