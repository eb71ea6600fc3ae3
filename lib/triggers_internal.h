/// \file triggers_internal.h
/// The HTTP(S) side of trigger handlers (internal to the triggers component).
#pragma once
#include <cstdint>
#include <string>

namespace Triggers{
  /// Posts the payload to a URL handler with the trigger headers; the answer
  /// (sync) or the default, and the statistic sent.
  std::string postToHandler(const std::string &type, const std::string &url, const std::string &payload, int sync,
                            const std::string &defaultResponse, uint64_t startMs, const std::string &instance,
                            const std::string &name);
}// namespace Triggers
