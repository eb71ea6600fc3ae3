/// \file stream.h
/// The suite environment: the temporary folder.
#pragma once
#include <string>

namespace Util{
  /// The suite's temporary folder, ending in "/": $TMP, else $TEMP, else
  /// $TMPDIR, plus "/vorn"; "/tmp/vorn" when none is set. Created when
  /// missing. Refused (FAIL line, "" returned) when it is a link, not a
  /// folder, or owned by a user other than the current one or root: pages in
  /// a folder that another local user controls would carry that user's
  /// settings. Computed anew on every call.
  std::string tempDirectory();
}// namespace Util
