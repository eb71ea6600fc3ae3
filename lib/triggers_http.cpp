#include "lib/defines.h"
#include "lib/triggers.h"
#include "lib/triggers_internal.h"

namespace Triggers{
  std::string postToHandler(const std::string &type, const std::string &, const std::string &, int,
                            const std::string &defaultResponse, uint64_t startMs, const std::string &,
                            const std::string &){
    FAIL_MSG("Trigger failed to execute (%s), using default response: %s", "no HTTP client", defaultResponse.c_str());
    sendTriggerStat(type, startMs, false);
    return defaultResponse;
  }
}// namespace Triggers
