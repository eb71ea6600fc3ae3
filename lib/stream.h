/// \file stream.h
/// The suite environment: the temporary folder, the global configuration
/// page and the controller's UDP command interface.
#pragma once
#include "json.h"
#include <string>

namespace Util{
  /// The suite's temporary folder, ending in "/": $TMP, else $TEMP, else
  /// $TMPDIR, plus "/vorn"; "/tmp/vorn" when none is set. Created when
  /// missing, without write permission for group or others. Refused (FAIL
  /// line, "" returned) when it is a link, not a folder, owned by a user
  /// other than the current one or root, or writable by group or others
  /// without the sticky bit: pages in a folder that another local user
  /// controls would carry that user's settings. Computed anew on every call.
  std::string tempDirectory();
  /// The same folder opened (O_DIRECTORY, never through a link) and checked
  /// on that descriptor, so that pages opened relative to it are in the
  /// folder that was checked. The descriptor, with path set to what
  /// tempDirectory returns; -1 and an empty path when refused.
  int openTempDirectory(std::string &path);

  /// How a read of the global configuration page went.
  enum class GlobalPage{ok, missing, notReady};

  /// One global option from the page "/VrnGlobalConfig", read afresh on
  /// every call: integer fields as integers (signed ones keep their sign),
  /// string fields up to their first NUL, raw fields whole. The empty value
  /// (and one log line) when the page, its table or the field is missing, or
  /// the field's type has no value form. Waits for a missing or unready page
  /// with the page's back-off (about ten seconds).
  JSON::Value readGlobalOption(const std::string &name);
  /// The same, waiting only when wait is set, and without the log line for
  /// a missing or unready page: state tells, and a caller that polls logs
  /// it once per outage (logGlobalPageFailure) instead of on every poll.
  JSON::Value readGlobalOption(const std::string &name, bool wait, GlobalPage &state);
  /// The FAIL line readGlobalOption gives for a missing or unready page.
  void logGlobalPageFailure(GlobalPage state, const std::string &name);

  /// Sends the compact JSON text of command as one datagram to the address
  /// in the global option "udpApi" (a udp:// URL). Nothing is awaited.
  void sendControllerCommand(const JSON::Value &command);
}// namespace Util
