/// \file stream.h
/// The suite environment (the temporary folder, the global configuration
/// page and the controller's UDP command interface) and the packet sorter.
#pragma once
#include "json.h"
#include "qvsc.h"
#include "shared_memory.h"
#include "util.h"
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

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

namespace Util{
  /// One entry of a packetSorter: a track's next media time, with two values
  /// the sorter carries but never reads.
  struct sortedPageInfo{
    uint64_t trackId = 0;
    uint64_t time = 0;
    uint64_t offset = 0;
    uint64_t partIndex = 0;
    bool ghost = false;     ///< skipped by nonGhost()
    bool movedBack = false; ///< set by moveFirstToBack(); skipped by nonGhost()
    /// By time, then track id; the other fields take no part.
    bool operator<(const sortedPageInfo &rhs) const{
      return time < rhs.time || (time == rhs.time && trackId < rhs.trackId);
    }
  };

  /// Entries of several tracks handed out first entry first: in sync mode by
  /// time then track id (equal entries kept once), otherwise in arrival
  /// order. Not locked: one thread at a time.
  class packetSorter{
  public:
    void setSyncMode(bool synced);
    bool getSyncMode() const{return !arrivalMode;}
    void insert(const sortedPageInfo &entry);
    uint64_t size() const{return arrivalMode ? arrival.size() : sorted.size();}
    void clear();
    /// The first entry; null when there is none.
    const sortedPageInfo *begin() const{
      if (arrivalMode){return arrival.empty() ? 0 : &arrival.front();}
      return sorted.empty() ? 0 : &*sorted.begin();
    }
    /// Time of the first entry that is no ghost; 0 when there is none.
    uint64_t nonGhost() const;
    /// Removes the first entry (in the mode's order) of that track.
    void erase(uint64_t trackId);
    /// Removes the first entry (when there is one), then inserts entry.
    void replaceFirst(const sortedPageInfo &entry);
    /// Arrival order: the first entry goes to the back, marked movedBack.
    /// Sync mode, or no entry: nothing.
    void moveFirstToBack();
    bool hasEntry(uint64_t trackId) const;
    void getTrackList(std::set<uint64_t> &tracks) const;
    /// Each track's time of its last entry in the mode's order.
    void getTrackList(std::map<uint64_t, uint64_t> &tracks) const;

  private:
    template <typename F> void forEach(F f) const;
    bool arrivalMode = false;
    std::deque<sortedPageInfo> arrival;
    std::set<sortedPageInfo> sorted;
  };
}// namespace Util

namespace Util{
  /// Reduces a requested stream name to what stream names hold: the name is
  /// cut before its first '?', then split at its first '+' or ' ' into base
  /// name and wildcard part; the base name keeps only ASCII letters (lower
  /// cased), digits, '_', '.' and '-'; the wildcard part stays as it is. A
  /// ' ' separator becomes '+'.
  void cleanStreamName(std::string &name);

  /// Replaces every "${name}", then every "$name", by value (no word
  /// boundary after the name). Returns the number of replacements.
  uint64_t replaceVar(std::string &text, const std::string &name, const std::string &value);

  /// Replaces the operator's custom variables of the page "/VrnVars" in
  /// record order. Returns the number of replacements; 0 with an ERROR line
  /// when the page cannot be opened. Thread-safe.
  uint64_t applyCustomVars(std::string &text);

  /// Replaces the custom and the built-in variables ($source, $datetime,
  /// $day, $month, $year, $hour, $minute, $second, $wday, $yday, $week,
  /// $uuid, $stream, $basename, $wildcard, $pluswildcard) and repeats while a
  /// pass changes something and a '$' is left, at most 10 passes, each with
  /// the same stream name and source. An expansion that would pass 1 MiB
  /// stops there with a WARN. Returns the number of replacements.
  uint64_t streamVariables(std::string &text, const std::string &streamName, const std::string &source = "",
                           uint8_t depth = 0);

  /// The current local time in a strftime format; "" when it cannot be
  /// formatted into 79 characters.
  std::string localTimeString(const std::string &format);
}// namespace Util



namespace Util{
  /// A controller page whose record 0 holds one packed value in its field
  /// "qvsc_data" (stream configurations, capabilities). Views it hands out
  /// point into the page: convert what you keep before the reader goes.
  class ScanPageReader{
  public:
    /// Opens the page (5 attempts, 10 ms apart) and waits for its table.
    explicit ScanPageReader(const std::string &pageName);
    ScanPageReader(const ScanPageReader &) = delete;
    ScanPageReader &operator=(const ScanPageReader &) = delete;
    /// The packed value; empty when the page is not open.
    QVSC::Scan getScan() const;
    QVSC::Scan getMember(const std::string &name) const;
    IPC::sharedPage page;
    RelAccX table;
  };

  /// The configuration object of a stream's base name (the name up to its
  /// first '+' or ' '), or null (WARN, or INFO when "defaultStream" is set).
  /// Names over 100 characters are refused with a FAIL line.
  JSON::Value readStreamConfig(const std::string &streamName);

  /// The stream's tags: from "/VrnStateStreams" when the stream is listed
  /// there, else from its configuration's "tags".
  std::set<std::string> readStreamTags(const std::string &streamName);

  /// Whether a stream name matches a pattern: equal; a pattern ending in '+'
  /// that the name begins with; "#tag" for a tag of the stream; or one '*'
  /// standing for any run of characters.
  bool streamMatches(const std::string &streamName, const std::string &pattern);

  /// Looks the key up in "/VrnStrmKeys" (keys compared in constant time,
  /// never logged). On a match streamName becomes the stream the key stands
  /// for and the result is true; otherwise streamName is left unchanged.
  bool lookupStreamKey(const std::string &key, std::string &streamName);

  /// Byte 0 of the stream's state page "/VrnSTATE<name>"; 0 when missing.
  uint8_t readStreamState(const std::string &streamName);
  /// Byte 1 of the stream's state page; 0 when missing or shorter.
  uint8_t readSecondStateByte(const std::string &streamName);

  /// Whether an input process holds "/VrnSemInpt<name>" (only 19 characters
  /// of the stream name count: semaphore names are cut to 30 characters).
  /// The value is read, never taken.
  bool inputSemaphoreBusy(const std::string &streamName);

  /// The first record a reader of a page's table walks to the end position:
  /// the deleted count, or fewer than the record count before the end, so a
  /// hostile end position cannot stall the walk.
  uint64_t firstRecordToWalk(const RelAccX &table);

  /// A controller page name: prefix followed by text; "" when the two do not
  /// fit the 300-byte name buffer (such a page reads as missing).
  std::string controllerPageName(const char *prefix, const std::string &text);
}// namespace Util

namespace Util{
  /// The RFC 6381 codec string of a track from its codec name (exact case:
  /// "H264", "HEVC", "AAC", "MP3", "AC3", "AV1", "opus", "VP8", "ULAW",
  /// "ALAW", "VP9") and its initialisation data (avcC, hvcC payload, av1C);
  /// "" for other names. shortMp3 gives "mp3" instead of "mp4a.40.34".
  std::string codecString(const std::string &codec, const std::string &init, bool shortMp3 = false);
}// namespace Util

namespace Util{
  /// Time budget of each of launchInput's two waits (state, come-up); checked
  /// every 10 ms. Tests shorten it.
  extern uint64_t inputWaitBudgetMs;

  /// Starts the input of a stream: waits for a startable state, leaves an
  /// active stream alone ("alwaysStart" overrides), takes the source from the
  /// caller, the "STREAM_LOAD"/"STREAM_SOURCE" triggers or the configuration,
  /// chooses the input from "/VrnCapa" and runs it from this program's folder.
  /// Forking: waits until the child holds "/VrnSemInpt<name>" (unless
  /// "dontWaitForStream") and stores its pid. Not forking: this process
  /// becomes the input (exit 43 or 42 when that fails). Each child gets its
  /// own environment: this process's is never changed. Overrides may set any
  /// input option, "internal" ones too: never fill them from a request.
  /// Refused (FAIL, false): names over 100 characters, wildcard parts with
  /// control bytes, '$', '\', '/' or "..", sources starting with '-',
  /// program names that are no plain file names. A failing "STREAM_SOURCE"
  /// handler without a default answer gives the source "true" (the triggers'
  /// default answer), which the input choice then refuses.
  bool launchInput(std::string &streamName, std::string &source, bool forkFirst, bool provider,
                   const std::map<std::string, std::string> &overrides, int *pid = 0);
  /// The input description of "/VrnCapa" that takes the source (query cut
  /// off), or null (with a log line why).
  JSON::Value matchInput(const std::string &source, bool provider);
  /// The same over a capabilities "inputs" member already at hand.
  JSON::Value matchInput(const QVSC::Scan &inputs, const std::string &source, bool provider);
  /// Appends the input's "required", "optional" and "internal" options
  /// ("internal" only when an override names them).
  void addInputOptions(const JSON::Value &config, const JSON::Value &input, std::deque<std::string> &args,
                       const std::map<std::string, std::string> &overrides);
  /// The input's whole argument list (program, options, debug level, "-s",
  /// stream, source); false (FAIL) when its program name is no plain file name
  /// or this program's folder is unknown.
  bool inputArguments(const JSON::Value &config, const JSON::Value &input, const std::string &streamName,
                      const std::string &source, const std::map<std::string, std::string> &overrides,
                      std::deque<std::string> &args);

  /// Starts an output pushing the stream to target ("PUSH_OUT_START" may
  /// rewrite it, variables are replaced, a connector prefix is removed).
  /// Debug level < 0: this process's. The output's pid, 0 when none started.
  pid_t launchPush(const std::string &streamName, std::string &target, int debugLevel = -1);
  /// The output program for target from a capabilities value, "" when none
  /// serves it; a connector prefix that chose it is removed from target.
  std::string pushOutput(const QVSC::Scan &capabilities, std::string &target);
  /// [output, "--stream", stream, target] plus "-g" level unless it is 4.
  std::deque<std::string> pushArguments(const std::string &output, const std::string &streamName,
                                        const std::string &target, int debugLevel);
  /// Whether name can stand for a program in this program's folder: not
  /// empty, no '/', no NUL, not "." or "..".
  bool plainProgramName(const std::string &name);
}// namespace Util

namespace Util{
  // Track selection for consumers: selector strings (stream_selectors.cpp),
  // capability descriptions (stream_capabilities.cpp) and the choice itself
  // (stream_choice.cpp). Track sets are ascending; ties go to the lowest index.

  /// The tracks of one type (empty: any; else a type or a codec name) that a
  /// selector names among the candidates: "all", "first", a track number, a
  /// language, a codec, a bitrate or resolution bound, a channel layout, or a
  /// comma-separated list whose '!' items remove and '|' items restrict. Only
  /// a track number may select a valid track outside the candidates.
  std::set<size_t> applySelector(const QVSC::Meta &M, std::set<size_t> candidates, const std::string &trackType,
                                 const std::string &selector);

  /// A codec entry of a capability description: "@" makes it name a track
  /// type, then "+" lets its slot take several tracks; the rest is the name
  /// ("*" matches any track).
  struct CodecEntry{
    std::string name;
    bool byType = false;
    bool multi = false;
    bool any = false; ///< the name is "*"
    bool matches(const std::string &type, const std::string &codec) const{
      return any || (byType ? type : codec) == name;
    }
  };
  /// Reads entry into parsed; false for an entry that is no string (it
  /// matches nothing).
  bool readCodecEntry(const JSON::Value &entry, CodecEntry &parsed);
  /// Reads entry into parsed and tells whether it matches a track of this
  /// type and codec.
  bool codecEntryMatches(const JSON::Value &entry, const std::string &type, const std::string &codec,
                         CodecEntry &parsed);
  /// One combination of "codecs": its slots, each with its string entries.
  typedef std::vector<std::vector<CodecEntry>> CodecCombination;
  /// "codecs" read once, one combination per element in order (an element
  /// that is no array has no slots, a slot that is no array no entries).
  std::vector<CodecCombination> readCodecCombinations(const JSON::Value &codecs);
  /// Whether the capability description's "exceptions" refuse the entry name
  /// for this identity text (member "codec:" + name).
  bool codecEntryRefused(const JSON::Value &capa, const std::string &name, const std::string &identity);
  /// Whether a rule list ("whitelist", "blacklist" and their "_except" forms,
  /// the last applying rule deciding) accepts the identity text. An empty
  /// identity text is always accepted.
  bool matchesExceptionRules(const JSON::Value &rules, const std::string &identity);
  /// The valid, non-empty tracks a consumer can take ("codecs", "exceptions",
  /// "encryption", "maxdelay"), only those of type unless it is empty.
  std::set<size_t> compatibleTracks(const QVSC::Meta &M, const JSON::Value &capa, const std::string &type,
                                    const std::string &identity);
  /// A track's type and codec as the track list holds them.
  struct TrackNames{
    std::string type;
    std::string codec;
  };
  /// The same with "codecs" already read (readCodecCombinations), also
  /// handing out the names of every valid track as read.
  std::set<size_t> compatibleTracks(const QVSC::Meta &M, const JSON::Value &capa,
                                    const std::vector<CodecCombination> &combos, const std::string &type,
                                    const std::string &identity, std::map<size_t, TrackNames> &names);

  /// The preferred order of the automatic choice: 0 or 7 quality, 1 and 2
  /// bitrate up and down, 3 and 4 index up and down, 5 and 6 picture size and
  /// rate up and down, any other value index up. Set from any thread.
  extern std::atomic<int> trackSortOrder;
  /// The tracks of one type that one selector names among those the consumer
  /// can take; a selector starting with '!' acts on all tracks of the type.
  std::set<size_t> selectTracks(const QVSC::Meta &M, const JSON::Value &capa, const std::string &type,
                                const std::string &selector, const std::string &identity);
  /// The tracks to send: those the "audio", "video", "subtitle" and "meta"
  /// parameters name, then the best combination of "codecs" filled in the
  /// preferred order for the types not named.
  std::set<size_t> chooseTracks(const QVSC::Meta &M, const std::map<std::string, std::string> &targetParams,
                                const JSON::Value &capa, const std::string &identity);
  /// chooseTracks with the parameters of a URL query string.
  std::set<size_t> selectTracksFromQuery(const QVSC::Meta &M, const std::string &query, const JSON::Value &capa,
                                         const std::string &identity);
  /// Replaces out by the tracks in the given order (see trackSortOrder).
  void sortTracks(const std::set<size_t> &tracks, const QVSC::Meta &M, int order, std::vector<size_t> &out);
}// namespace Util
