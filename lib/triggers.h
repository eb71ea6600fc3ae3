/// \file triggers.h
/// Event triggers: the handlers that the controller lists for a trigger type
/// ("/VrnTRGR<type>"), chosen per stream, run one after another (executables
/// or HTTP(S) posts) and combined into one yes or no.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace Triggers{
  /// Checks a handler's "params" text; may be empty.
  typedef std::function<bool(const char *)> ParamCheck;

  /// Runs every handler of type that applies to the stream. Outside a dry
  /// run: true when every answer was true (also when none applied); false
  /// when the list is missing or not ready, or some answer was false; each
  /// synchronous answer is stored in response (the last one stays). A dry
  /// run is true as soon as one handler applies, without running it.
  bool doTrigger(const std::string &type, const std::string &payload, const std::string &streamName, bool dryRun,
                 std::string &response, const ParamCheck &paramsCheck = ParamCheck());
  bool doTrigger(const std::string &type, const std::string &payload, const std::string &streamName);
  /// Whether a handler of type applies to the stream (a dry run).
  bool shouldTrigger(const std::string &type, const std::string &streamName,
                     const ParamCheck &paramsCheck = ParamCheck());

  /// The answer of one handler: an executable run as [handler, type] with
  /// the payload on its standard input (waited for up to 15 s when sync),
  /// or a URL posted to. The default answer when it is blank or fails.
  std::string handleTrigger(const std::string &type, const std::string &handler, const std::string &payload,
                            int sync, const std::string &defaultResponse);

  /// Reports one handler run to the controller: {"trigger_stat": {"name",
  /// "ms" since startMs on the monotonic clock, "ok"}}.
  void sendTriggerStat(const std::string &type, uint64_t startMs, bool ok);

  /// The current firing of this thread ("VORN_TUUID", "VORN_TIME",
  /// "VORN_DATE" for handlers); empty outside a firing.
  struct Firing{
    std::string uuid, unixMs, date;
  };
  const Firing &currentFiring();
}// namespace Triggers
