/// \file config_capabilities.cpp
/// Options declared from a capabilities document, the standard connector
/// options and the standard push parameter groups.
#include "config.h"
#include <cstring>
#include <initializer_list>

namespace{
  /// The option declaration (for Util::Config) of one capabilities entry.
  JSON::Value specFrom(const JSON::Value &desc){
    // Callers check that "short" and "option" exist before coming here, since both are read
    // unconditionally. For an entry with short "p", option "--port", type "uint" and default 8080,
    // the result is short "p", long "port", arg "integer" and value [8080].
    JSON::Value spec;
    spec["short"] = desc["short"];
    std::string opt = desc["option"].asString();
    // Drops the two leading dashes, so "--port" becomes "port". The size test is needed because
    // substr(2) throws std::out_of_range on a shorter string; such an option, like a bare
    // two-character one, yields an empty long name.
    spec["long"] = opt.size() >= 2 ? opt.substr(2) : std::string();
    if (desc.isMember("type")){
      std::string type = desc["type"].asString();
      // Just "int" and "uint" count as integers; "str" and anything else become "string". An entry
      // without a type gets no "arg" member at all, which can happen for optional entries because
      // their type is not checked.
      spec["arg"] = (type == "int" || type == "uint") ? "integer" : "string";
    }
    // "value" is an array, so the default becomes its first element instead of being stored as a
    // bare value.
    if (desc.isMember("default")){spec["value"].pushBack(desc["default"]);}
    if (desc.isMember("help")){
      spec["help"] = desc["help"];
    }else{
      spec["help"].makeNull();
    }
    return spec;
  }

  // Builds a capabilities entry without a default. Callers add one afterwards, because
  // optionsFromCapabilities refuses an optional entry that has none.
  JSON::Value entry(const char *name, const char *help, const char *type, const char *shortName, const char *option){
    JSON::Value e;
    e["name"] = name;
    e["help"] = help;
    e["type"] = type;
    e["short"] = shortName;
    e["option"] = option;
    return e;
  }

  // Makes the outer object of a push parameter group; the caller fills its "options" member.
  // Passing 0 for help leaves that member out.
  JSON::Value group(const char *name, const char *help, const char *sort){
    JSON::Value g;
    g["type"] = "group";
    g["name"] = name;
    if (help){g["help"] = help;}
    g["sort"] = sort;
    return g;
  }

  /// One push option; unit, sort and the flag format only where given.
  JSON::Value pushOption(const char *name, const char *help, const char *type, const char *unit, const char *sort){
    JSON::Value o;
    o["name"] = name;
    o["help"] = help;
    o["type"] = type;
    // Passing 0 means the option has no unit, and the member is then absent rather than empty.
    if (unit){o["unit"] = unit;}
    o["sort"] = sort;
    // strcmp returns 0 on equality, hence the negation. Bool options carry this format in addition
    // to their type, so callers need not set it themselves.
    if (!strcmp(type, "bool")){o["format"] = "set_or_unset";}
    return o;
  }

  JSON::Value list(std::initializer_list<const char *> items){
    JSON::Value l;
    for (const char *i : items){l.pushBack(i);}
    return l;
  }
}// namespace

namespace Util{
  // The key of each entry becomes the option name. Required entries go first, so a name present in
  // both objects reaches declareOption twice, the optional entry last.
  void Config::optionsFromCapabilities(const JSON::Value &capabilities){
    if (capabilities.isMember("required") && capabilities["required"].size()){
      for (JSON::ConstIter it(capabilities["required"]); it; ++it){
        // The type is demanded here because specFrom would otherwise produce a declaration without
        // "arg". An incomplete entry is logged and skipped, and the remaining ones are still
        // declared.
        if (!it->isMember("short") || !it->isMember("option") || !it->isMember("type")){
          FAIL_MSG("Incomplete required option: %s", it.key().c_str());
          continue;
        }
        declareOption(it.key(), specFrom(*it));
      }
    }
    if (capabilities.isMember("optional") && capabilities["optional"].size()){
      for (JSON::ConstIter it(capabilities["optional"]); it; ++it){
        // An entry named "debug" stays in the document but is passed over silently, even when it
        // is complete. The required loop makes no such exception.
        if (it.key() == "debug"){continue;}
        // An optional entry needs a default where a required one needs a type.
        if (!it->isMember("short") || !it->isMember("option") || !it->isMember("default")){
          FAIL_MSG("Incomplete optional option: %s", it.key().c_str());
          continue;
        }
        declareOption(it.key(), specFrom(*it));
      }
    }
  }

  void Config::declareListenerCapabilities(int defaultPort, JSON::Value &capabilities){
    // A reference into the caller's document, so the added entries remain visible there as well as
    // being declared as options.
    JSON::Value &opt = capabilities["optional"];
    opt["port"] = entry("TCP port", "TCP port to listen on", "uint", "p", "--port");
    // The default has to follow the assignment of the entry, which replaces the whole value and
    // would discard a default set earlier.
    opt["port"]["default"] = (int64_t)defaultPort;
    opt["interface"] = entry("Interface", "Address of the interface to listen on", "str", "i", "--interface");
    opt["interface"]["default"] = "0.0.0.0";
    // Must stay last: this call ends up in optionsFromCapabilities, which declares port and
    // interface only if they are already in the document.
    declareConnectorCapabilities(capabilities);
  }

  void Config::declareConnectorCapabilities(JSON::Value &capabilities){
    JSON::Value &user = capabilities["optional"]["username"];
    // Overwrites any username entry the caller had put in the document, so a different default
    // cannot be supplied beforehand.
    user = entry("Username", "Username to drop privileges to - default if unprovided means do not drop privileges", "str",
                 "u", "--username");
    user["default"] = "root";
    // Runs after username has been added so that it is declared together with the caller's own
    // entries.
    optionsFromCapabilities(capabilities);
    // Declared directly rather than through the document, so the capabilities themselves never
    // list it. Its spec has no "arg", and its initial value is 0.
    declareOption("json", "{\"long\":\"json\",\"short\":\"j\",\"help\":\"Output connector info in JSON format, then "
                          "exit.\",\"value\":[0]}");
  }

  void Config::describePushParameters(JSON::Value &capabilities){
    // Groups are stored by key, so other members already under "push_parameters" are kept while a
    // group of the same key is replaced. Nothing here declares a command-line option:
    // optionsFromCapabilities reads just "required" and "optional".
    JSON::Value &pp = capabilities["push_parameters"];

    JSON::Value tracks = group("Track selectors", "Control which tracks are part of the output", "v");
    // Each row holds the option key, its label and its sort string. The key is also used as a word
    // in the help text, so it must read well in a sentence.
    const char *kinds[][3] = {{"audio", "Audio track(s)", "aa"}, {"video", "Video track(s)", "ab"},
                              {"subtitle", "Subtitle track(s)", "ac"}};
    for (auto &k : kinds){
      JSON::Value &o = tracks["options"][k[0]];
      // For "audio" the help reads "Override which audio tracks of the stream should be selected".
      // The temporary string lives until the end of the full expression, so the pointer from
      // c_str() is valid during the call; keeping it in a variable beyond that would leave it
      // dangling.
      o = pushOption(k[1], (std::string("Override which ") + k[0] + " tracks of the stream should be selected").c_str(),
                     "string", 0, k[2]);
      o["validate"] = list({"track_selector"});
    }
    pp["track_selectors"] = tracks;

    JSON::Value wait = group("Wait for tracks", "Before starting, ensure the available tracks satisfy certain conditions", "w");
    // Refers into the local group, so the options below become part of it before it is stored in
    // the document.
    JSON::Value &wo = wait["options"];
    wo["waittrackcount"] = pushOption("Wait for tracks count", "Wait for this number of tracks to be available", "int", 0, "bda");
    wo["waittrackcount"]["default"] = (int64_t)2;
    wo["mintrackkeys"] = pushOption("Wait for track keyframe count",
                                    "Consider a track available if it has this many keyframes buffered", "int", 0, "bdaa");
    wo["mintrackkeys"]["default"] = (int64_t)2;
    wo["mintrackms"] = pushOption("Wait for track duration", "Consider a track available if this much data is buffered in it",
                                  "int", "ms", "bdab");
    wo["mintrackms"]["default"] = (int64_t)500;
    wo["maxtrackms"] = pushOption("Max buffer duration for track wait",
                                  "Proceed immediately when this much data is buffered in any available track", "int", "ms", "bdac");
    // This default is a string, while the ones above are integers; code reading the defaults of
    // this group has to cope with both.
    wo["maxtrackms"]["default"] = "20000";
    wo["maxwaittrackms"] = pushOption("Track wait timeout",
                                      "Give up and proceed regardless after this many milliseconds of waiting", "int", "ms", "bdad");
    // A sentence rather than a number, because the default depends on another option: 5000 ms
    // normally, 120000 ms once waittrackcount is set. It cannot be parsed as a plain value.
    wo["maxwaittrackms"]["default"] = "5000 (5s), or 120000 (2m) if waittrackcount is specifically set to a value";
    pp["trackwait_opts"] = wait;

    JSON::Value time = group("Timing options", "Control speed and the start/stop timing", "x");
    JSON::Value &to = time["options"];
    to["rate"] = pushOption("Playback rate", "Multiplier for the playback speed rate, or 0 for unlimited", "int", 0, "ba");
    to["rate"]["default"] = "1";
    to["realtime"] = pushOption("Don't speed up output",
                                "If set to any value, removes the rate override to unlimited normally applied to push outputs",
                                "bool", 0, "bb");
    to["pushdelay"] = pushOption("Push delay",
                                 "Ensures the stream is always delayed by at least this many seconds. Internally overrides "
                                 "the \"realtime\" and \"start\" parameters",
                                 "int", "s", "bg");
    // The names are keys of sibling options in this group, so renaming one means updating the
    // lists that mention it.
    to["pushdelay"]["disable"] = list({"realtime", "start"});
    to["duration"] = pushOption("Duration of push",
                                "How much media time to push, in seconds. Internally overrides the stop time(s).", "int", "s", "bi");
    // The stop options form a one-way order: duration disables stop and stopunix, stopunix
    // disables stop, and stop disables nothing.
    to["duration"]["disable"] = list({"stop", "stopunix"});
    to["stop"] = pushOption("Media timestamp to stop at", "Stop where the (internal) media time is at this timestamp", "int", "s", "bk");
    to["start"] = pushOption("Media timestamp to start from", "Start where the (internal) media time is at this timestamp", "int",
                             "s", "bl");
    to["stopunix"] = pushOption("Time to stop at", "Stop where the stream timestamp reaches this point in time", "unixtime", "s", "bm");
    to["stopunix"]["disable"] = list({"stop"});
    to["startunix"] = pushOption("Time to start from", "Start where the stream timestamp is at this point in time", "unixtime", "s",
                                 "bn");
    to["startunix"]["disable"] = list({"start"});
    // Zero as the default is stated in the help text alone; the entry has no "default" member.
    to["split"] = pushOption("Split interval",
                             "Performs a gapless restart of the recording every this many seconds. Always aligns to the next "
                             "keyframe after this duration, to ensure each recording is fully playable. When set to zero (the "
                             "default) will not split at all.",
                             "int", "s", "bh");
    pp["time_opts"] = time;

    JSON::Value pls = group("Playlist writing options",
                            "Control the writing of a playlist file when recording to a segmented format", "y");
    JSON::Value &po = pls["options"];
    po["noendlist"] = pushOption("Don't end playlist", "If set, does not write #X-EXT-ENDLIST when finalizing the playlist on exit",
                                 "bool", 0, "bfa");
    // The 60 second split interval is likewise mentioned just in this text. Nothing here alters
    // the split entry, so a change to that figure must be made in the help too.
    po["m3u8"] = pushOption("Playlist path (relative to segments)",
                            "If set, will write a m3u8 playlist file for the segments to the given path (relative from the "
                            "first segment path). When this parameter is used, at least one of the variables $segmentCounter "
                            "or $currentMediaTime must be part of the segment path (to keep segments from overwriting each "
                            "other). The \"Split interval\" parameter will default to 60 seconds when using this option.",
                            "string", 0, "apa");
    po["targetAge"] = pushOption("Playlist target age",
                                 "When writing a playlist, delete segment entries that are more than this many seconds old from "
                                 "the playlist (and, if possible, also delete said segments themselves). When set to 0 or left "
                                 "empty, does not delete.",
                                 "int", "s", "apb");
    po["maxEntries"] = pushOption("Playlist max entries",
                                  "When writing a playlist, delete oldest segment entries once this entry count has been reached "
                                  "(and, if possible, also delete said segments themselves). When set to 0 or left empty, does "
                                  "not delete.",
                                  "int", 0, "apc");
    pp["pls_opts"] = pls;

    // The one group without a help text, which is why group() accepts 0 there.
    JSON::Value misc = group("Miscellaneous options", 0, "z");
    JSON::Value &mo = misc["options"];
    mo["unmask"] = pushOption("Unmask tracks",
                              "If set to any value, removes any applied track masking before selecting tracks, acting as if no "
                              "mask was applied at all",
                              "bool", 0, "bc");
    mo["append"] = pushOption("Append to file",
                              "If set to any value, will (if possible) append to an existing file, rather than overwriting it",
                              "bool", 0, "bf");
    mo["noinput"] = pushOption("Don't boot stream", "If set to any value, won't start a stream's input if it's not already running",
                               "bool", 0, "bg");
    pp["misc_genopts"] = misc;
  }
}// namespace Util
