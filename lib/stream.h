/// \file stream.h
/// The suite environment: the temporary folder, the global configuration
/// page and the controller's UDP command interface.
#pragma once
#include "json.h"
#include <string>

namespace Util{
  /// The suite's temporary folder, ending in "/": $TMP, else $TEMP, else
  /// $TMPDIR, plus "/vorn"; "/tmp/vorn" when none is set. Created when
  /// missing. Refused (FAIL line, "" returned) when it is a link, not a
  /// folder, or owned by a user other than the current one or root: pages in
  /// a folder that another local user controls would carry that user's
  /// settings. Computed anew on every call.
  std::string tempDirectory();

  /// One global option from the page "/VrnGlobalConfig", read afresh on
  /// every call: integer fields as integers (signed ones keep their sign),
  /// string fields up to their first NUL, raw fields whole. The empty value
  /// (and one log line) when the page, its table or the field is missing, or
  /// the field's type has no value form.
  JSON::Value readGlobalOption(const std::string &name);

  /// Sends the compact JSON text of command as one datagram to the address
  /// in the global option "udpApi" (a udp:// URL). Nothing is awaited.
  void sendControllerCommand(const JSON::Value &command);
}// namespace Util
