/*
 * Sets the global log level while gtest captures standard error, and cuts single lines out of the
 * captured text.
 */
#include "test/support/log_capture.h"
#include "lib/defines.h"
#include <gtest/gtest.h>

namespace TestSupport{
  LogCapture::LogCapture(uint32_t level) : oldLevel(Util::debugLevel){
    Util::debugLevel = level;
    // gtest allows one stderr capture at a time, so finish() must run before another LogCapture is
    // made.
    testing::internal::CaptureStderr();
  }

  std::string LogCapture::finish(){
    Util::debugLevel = oldLevel;
    return testing::internal::GetCapturedStderr();
  }

  std::string lineWith(const std::string &log, const std::string &needle){
    size_t p = log.find(needle);
    if (p == std::string::npos){return "";}
    size_t b = log.rfind('\n', p);
    b = (b == std::string::npos) ? 0 : b + 1;
    // Without a closing newline find gives npos, and substr then stops at the end of the text.
    return log.substr(b, log.find('\n', p) - b);
  }
}// namespace TestSupport
