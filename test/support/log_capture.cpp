#include "test/support/log_capture.h"
#include "lib/defines.h"
#include <gtest/gtest.h>

namespace TestSupport{
  LogCapture::LogCapture(uint32_t level) : oldLevel(Util::debugLevel){
    Util::debugLevel = level;
    testing::internal::CaptureStderr();
  }

  std::string LogCapture::finish(){
    Util::debugLevel = oldLevel;
    return testing::internal::GetCapturedStderr();
  }
}// namespace TestSupport
