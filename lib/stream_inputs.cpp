/*
 * Starts the input program that feeds a stream. launchInput cleans and checks the stream name,
 * waits for a startable state, finds the source through the caller, triggers or configuration,
 * expands its variables and matches it against the known inputs. It then builds arguments and
 * environment, and either replaces the current process or spawns a child and waits for the
 * stream's input semaphore. That semaphore is the sign that an input is running, both before the
 * launch and after it.
 */
#include "config.h"
#include "defines.h"
#include "procs.h"
#include "stream.h"
#include "timing.h"
#include "triggers.h"
#include "url.h"
#include "util.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace Util{
  // In milliseconds, and spent per wait: a launch that waits for the state and then for the input
  // can take twice this, 120 seconds at the default.
  uint64_t inputWaitBudgetMs = 60000;
}// namespace Util

namespace{
  const uint64_t POLL_MS = 10;
  // Counted in bytes, after the name has been cleaned.
  const size_t NAME_MAX_LEN = 100;

  bool has(const std::map<std::string, std::string> &overrides, const char *key){return overrides.count(key);}

  std::string lower(std::string text){
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char &c : text){c = (char)tolower((unsigned char)c);}
    return text;
  }

  // Polls test() every 10 ms until it holds or the budget is spent; whether it held.
  template <typename F> bool waitFor(F test){
    uint64_t start = Util::monotonicMs();
    while (!test()){
      // Tests once more after the budget is spent, so a change during the last nap still counts.
      if (Util::monotonicMs() - start >= Util::inputWaitBudgetMs){return test();}
      Util::napMs(POLL_MS);
    }
    return true;
  }

  // States 0 and 4 allow any start, state 3 only one by a provider, and state 2 only one with the
  // "throughboot" override.
  bool startableState(const std::string &stream, bool provider, const std::map<std::string, std::string> &overrides){
    uint8_t state = Util::readStreamState(stream);
    return state == 0 || state == 4 || (provider && state == 3) || (state == 2 && has(overrides, "throughboot"));
  }

  // '$' would re-enter the variable expansion; '/' and ".." walk out of
  // folders in sources such as "/media/$wildcard" (and a '/' makes the
  // semaphore name invalid, so the start would wait for nothing).
  bool validWildcard(const std::string &stream){
    // Only the first '+' separates, and a name without one has no wildcard part to check.
    // launchInput cleans the name first, which turns a separating space into '+'.
    size_t plus = stream.find('+');
    if (plus == std::string::npos){return true;}
    std::string part = stream.substr(plus + 1);
    if (part == ".."){return false;}
    for (char c : part){
      // The cast keeps bytes from 0x80 up, as in UTF-8 text, from comparing as negative and being
      // refused as control characters.
      if ((unsigned char)c < 0x20 || c == 0x7F || c == '$' || c == '\\' || c == '/'){return false;}
    }
    return true;
  }

  // A positional argument starting with '-' would be read as a switch.
  bool switchLike(const std::string &text){return text.size() > 1 && text[0] == '-';}

  // Only the first '*' is a wildcard; later ones are compared literally. The length test keeps
  // prefix and suffix from sharing characters: "ab*ba" does not match "aba", as 3 is less than 2 +
  // 2.
  bool patternMatches(const std::string &pattern, const std::string &text){
    size_t star = pattern.find('*');
    if (star == std::string::npos){return pattern == text;}
    std::string pre = pattern.substr(0, star), suf = pattern.substr(star + 1);
    return text.size() >= pre.size() + suf.size() && !text.compare(0, pre.size(), pre) &&
           !text.compare(text.size() - suf.size(), suf.size(), suf);
  }

  std::string trimLineEnds(std::string text){
    while (text.size() && (text.back() == '\n' || text.back() == '\r')){text.pop_back();}
    return text;
  }

  /// The source from the triggers or the configuration; false when none may be used.
  bool findSource(const std::string &stream, const std::string &base, const JSON::Value &config, std::string &source){
    if (config.isMember("hardlimit_active")){return false;}
    if (Triggers::shouldTrigger("STREAM_LOAD", base) && !Triggers::doTrigger("STREAM_LOAD", stream, base)){
      return false;
    }
    if (Triggers::shouldTrigger("STREAM_SOURCE", base)){
      // The trigger's return value is not used; only the text it leaves in source counts, and
      // empty text falls through to the configuration.
      Triggers::doTrigger("STREAM_SOURCE", stream, base, false, source);
      source = trimLineEnds(source);
    }
    if (source.size()){return true;}
    if (config.isNull() || !config.isMember("source") || !config["source"].isString() ||
        config["source"].asStringRef().empty()){
      MEDIUM_MSG("Stream %s not configured, no source manually given, cannot start", Util::logSafe(stream).c_str());
      return false;
    }
    source = config["source"].asString();
    return true;
  }

  std::deque<std::string> inputEnvironment(const std::string &original, bool provider, bool forking){
    std::map<std::string, std::string> vars;
    const char *given = getenv("VORN_ORIGINAL_SOURCE");
    // A value already in the environment wins, so the first source recorded is kept when one start
    // leads to another.
    vars["VORN_ORIGINAL_SOURCE"] = given ? given : original;
    // Set only when forking, because without a fork this process id becomes that of the input
    // itself.
    if (forking){vars["PARENT_PID"] = std::to_string(getpid());}
    if (provider){vars["VORNPROVIDER"] = "1";}
    std::deque<std::string> env = Util::Procs::environmentWith(vars);
    // Drops an inherited VORNPROVIDER, which would otherwise mark this input as a provider too.
    // The prefix "VORNPROVIDER=" is 13 characters long, and compare gives 0 on a match.
    if (!provider){
      for (auto it = env.begin(); it != env.end();){
        it = it->compare(0, 13, "VORNPROVIDER=") ? it + 1 : env.erase(it);
      }
    }
    return env;
  }

  std::string quotedCommand(const std::deque<std::string> &args){
    std::string out;
    for (const std::string &a : args){out += "'" + HTTP::logText(a) + "' ";}
    return out;
  }

  std::vector<char *> pointers(std::deque<std::string> &texts){return Util::Procs::buildArgv(texts);}

  /// Becomes the input program; returns only through _exit.
  [[noreturn]] void execInput(std::deque<std::string> &args, std::deque<std::string> &env, const std::string &source){
    DONTEVEN_MSG("Not forking");
    {
      std::lock_guard<std::mutex> guard(Util::Procs::registryMutex);
      for (int fd : Util::Procs::closeInChildren){close(fd);}
    }
    // /dev/null in place of closed slots, so the input's first open cannot
    // become its standard input or output.
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null == -1 || dup2(null, 0) == -1 || dup2(null, 1) == -1){
      FAIL_MSG("Could not put /dev/null on standard input and output: %s", strerror(errno));
    }
    if (null > 1){close(null);}
    INFO_MSG("Starting %s -> %s", HTTP::logText(source).c_str(), HTTP::logText(args.empty() ? "" : args[0]).c_str());
    if (args.empty() || args[0].empty()){
      FAIL_MSG("Invalid arguments for input command - aborting");
      _exit(43);
    }
    std::vector<char *> argv = pointers(args), envp = pointers(env);
    // On success execve does not return, so the lines after it run only on failure. _exit then
    // ends the process without running exit handlers or static destructors.
    execve(argv[0], argv.data(), envp.data());
    FAIL_MSG("Starting process %s failed: %s", HTTP::logText(args[0]).c_str(), strerror(errno));
    _exit(42);
  }

  // Returns whether the stream's input is up, judged by the semaphore and not by the child. With
  // "dontWaitForStream" a successful spawn is enough.
  bool spawnInput(const std::string &stream, std::deque<std::string> &args, std::deque<std::string> &env,
                  const std::map<std::string, std::string> &overrides, int *pid){
    int errFd = 2;
    pid_t child = Util::Procs::spawnWithPipes(args, 0, 0, &errFd, env);
    if (!child){
      FAIL_MSG("Starting process for stream %s failed: %s", Util::logSafe(stream).c_str(), strerror(errno));
      return false;
    }
    if (!has(overrides, "singular")){Util::Procs::unregisterChild(child);}
    // Stored before the wait, so the caller has the id even when the result is false.
    if (pid){*pid = child;}
    if (has(overrides, "dontWaitForStream")){return true;}
    bool died = false;
    // Ends early on either outcome: the semaphore is taken or the child is gone. If the budget
    // runs out first, the child is left running.
    waitFor([&]{
      if (Util::inputSemaphoreBusy(stream)){return true;}
      // A zombie is no running input: pollChild reaps it.
      died = !Util::Procs::pollChild(child);
      return died;
    });
    // The semaphore is asked again because another input may hold it by now; the stream is then
    // served even though this child ended.
    if (died && !Util::inputSemaphoreBusy(stream)){
      FAIL_MSG("Input process (PID %d, command: %s) shut down before stream coming online, aborting.", (int)child,
               quotedCommand(args).c_str());
    }
    return Util::inputSemaphoreBusy(stream);
  }
}// namespace

namespace Util{
  // Refuses names that could lead out of the program folder. An embedded zero byte is refused too,
  // since a C string would end there.
  bool plainProgramName(const std::string &name){
    return name.size() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
           name != "." && name != "..";
  }

  // Picks the input for a source, with anything from the first '?' on ignored. A "name:" prefix,
  // compared without regard to case, ranks as priority 99; otherwise the matching source_match
  // with the highest priority wins. Inputs marked "non-provider" are passed over unless provider
  // is set.
  JSON::Value matchInput(const QVSC::Scan &inputs, const std::string &source, bool provider){
    std::string text = source.substr(0, source.find('?'));
    QVSC::Scan chosen;
    // Starts below zero so that an input of priority 0 can still be chosen.
    int64_t best = -1;
    bool notProvider = false;
    size_t count = inputs.getSize();
    for (size_t i = 0; i < count; ++i){
      QVSC::Scan entry = inputs.getIndice(i);
      bool providerOnly = entry.hasMember("non-provider") && !provider;
      if (entry.hasMember("name")){
        std::string prefix = lower(entry.getMember("name").asString() + ":");
        // Something has to follow the prefix: for an input named "Abc", "abc:x" matches and "abc:"
        // alone does not.
        if (text.size() > prefix.size() && lower(text.substr(0, prefix.size())) == prefix){
          if (providerOnly){
            notProvider = true;
            continue;
          }
          chosen = entry;
          best = 99;
        }
      }
      QVSC::Scan match = entry.getMember("source_match");
      // A priority has to exceed the best so far, so the earlier of two equal inputs is kept.
      if (!match || entry.getMember("priority").asInt() <= best){continue;}
      int64_t prio = entry.getMember("priority").asInt();
      auto test = [&](const QVSC::Scan &pattern){
        if (!patternMatches(pattern.asString(), text)){return;}
        if (providerOnly){
          // Leaves best unchanged, so a lower-priority input that is allowed can still be chosen.
          notProvider = true;
        }else{
          chosen = entry;
          best = prio;
        }
      };
      // source_match may be a list of patterns or a single one.
      if (match.getSize()){
        match.forEachMember([&](const QVSC::Scan &p){test(p);});
      }else{
        test(match);
      }
    }
    if (chosen){
      MEDIUM_MSG("Matched input: %s (%s)", Util::logSafe(chosen.getMember("name").asString()).c_str(),
                 HTTP::logText(text).c_str());
      return chosen.asJSON();
    }
    // Distinguishes a source that only provider inputs could take, which is merely reported, from
    // one that no input matches.
    if (notProvider){
      INFO_MSG("Not a media provider for input: %s", HTTP::logText(text).c_str());
    }else{
      FAIL_MSG("No compatible input found for: %s", HTTP::logText(text).c_str());
    }
    return JSON::Value();
  }

  JSON::Value matchInput(const std::string &source, bool provider){
    ScanPageReader caps("/VrnCapa");
    QVSC::Scan inputs = caps.getMember("inputs");
    if (!inputs){
      FAIL_MSG("Capabilities not available, aborting! Is VornController running?");
      return JSON::Value();
    }
    return matchInput(inputs, source, provider);
  }

  // Turns option descriptions into command line arguments. An override beats the configuration,
  // and an option present in neither is left out.
  void addInputOptions(const JSON::Value &config, const JSON::Value &input, std::deque<std::string> &args,
                       const std::map<std::string, std::string> &overrides){
    for (const char *group : {"required", "optional", "internal"}){
      if (!input.isMember(group)){continue;}
      for (JSON::ConstIter it(input[group]); it; ++it){
        const JSON::Value &desc = *it;
        if (!desc.isObject() || !desc.isMember("option")){continue;}
        auto given = overrides.find(it.key());
        // Options of the "internal" group come from overrides only; a configuration value for them
        // is ignored.
        if (given == overrides.end() && (!strcmp(group, "internal") || !config.isMember(it.key()))){continue;}
        JSON::Value value = given != overrides.end() ? JSON::Value(given->second) : config[it.key()];
        std::string option = desc["option"].asString();
        // An option without a type is a bare switch: it is added when the value is true and takes
        // no argument.
        if (!desc.isMember("type")){
          if (value.asBool()){args.push_back(option);}
          continue;
        }
        std::string type = desc["type"].asString();
        // The option is repeated for each element: ["a", "b"] with option "-x" gives -x a -x b.
        if (type == "inputlist" && value.isArray()){
          for (JSON::ConstIter el(value); el; ++el){
            args.push_back(option);
            args.push_back(el->asString());
          }
          continue;
        }
        // Going through asInt leaves a whole number as the argument, whatever text was configured.
        if (type == "uint" || type == "int" || type == "debug"){value = (long long)value.asInt();}
        args.push_back(option);
        args.push_back(value.asString());
      }
    }
  }

  // Fills args in the order the input expects: program path, options, stream name, and the source
  // last as a positional argument. That position is why launchInput refuses a source that looks
  // like a switch.
  bool inputArguments(const JSON::Value &config, const JSON::Value &input, const std::string &streamName,
                      const std::string &source, const std::map<std::string, std::string> &overrides,
                      std::deque<std::string> &args){
    std::string name = input.isMember("exec") && input["exec"].isString() ? input["exec"].asString()
                                                                           : "VornIn" + input["name"].asString();
    // The input's own name is checked as well, because behind the "VornIn" prefix an empty name or
    // ".." would pass the first test.
    if (!plainProgramName(name) || (!(input.isMember("exec") && input["exec"].isString()) &&
                                    !plainProgramName(input["name"].asString()))){
      FAIL_MSG("Input program name %s is not a plain file name; not starting it", Util::logSafe(name).c_str());
      return false;
    }
    std::string program = Util::ownSiblingPath(name);
    if (program.empty()){
      FAIL_MSG("Own program folder unknown; not starting %s", Util::logSafe(name).c_str());
      return false;
    }
    args.push_back(program);
    addInputOptions(config, input, args, overrides);
    // Level 4 is not passed on, and a configured "debug" value takes precedence over this
    // process's level.
    if (Util::debugLevel != 4 && !config.isMember("debug")){
      args.push_back("--debug");
      args.push_back(std::to_string(Util::debugLevel));
    }
    args.push_back("-s");
    args.push_back(streamName);
    args.push_back(source);
    return true;
  }

  // Returns true when the stream's input is running or was started, and false when the start is
  // refused or fails. streamName is cleaned in place, and source receives the expanded source once
  // the arguments are built. Without forkFirst a successful launch does not return.
  bool launchInput(std::string &streamName, std::string &source, bool forkFirst, bool provider,
                   const std::map<std::string, std::string> &overrides, int *pid){
    Util::cleanStreamName(streamName);
    std::string shown = Util::logSafe(streamName);
    if (streamName.size() > NAME_MAX_LEN){
      FAIL_MSG("Stream opening denied: %s is longer than 100 characters (%zu).", shown.c_str(), streamName.size());
      return false;
    }
    if (!validWildcard(streamName)){
      FAIL_MSG("Stream opening denied: %s has an invalid wildcard part", shown.c_str());
      return false;
    }
    // The result is not used: a state that stays unstartable delays the launch by the budget but
    // does not cancel it.
    waitFor([&]{return startableState(streamName, provider, overrides);});
    // Returning here leaves source and pid as the caller set them.
    if (Util::inputSemaphoreBusy(streamName) && !has(overrides, "alwaysStart")){
      MEDIUM_MSG("Stream %s already active; continuing", shown.c_str());
      return true;
    }
    // Configuration and triggers go by the part before the separator: "live+cam" uses "live".
    std::string base = streamName.substr(0, streamName.find_first_of("+ "));
    JSON::Value config = Util::readStreamConfig(base);
    if (config.isNull()){HIGH_MSG("Stream %s not configured - attempting to ignore", shown.c_str());}
    // A source given by the caller skips findSource, and with it the triggers and the configured
    // source.
    if (source.empty() && !findSource(streamName, base, config, source)){return false;}
    if (switchLike(source)){
      FAIL_MSG("Stream opening denied: source %s of %s begins with '-'", HTTP::logText(source).c_str(), shown.c_str());
      return false;
    }
    std::string original = source;
    // The unexpanded text stays in original for the environment, while matching and arguments use
    // the expanded copy.
    std::string used = source;
    Util::streamVariables(used, streamName, "");
    // Checked again because a variable at the start may have expanded to text beginning with '-'.
    if (switchLike(used)){
      FAIL_MSG("Stream opening denied: source %s of %s begins with '-'", HTTP::logText(used).c_str(), shown.c_str());
      return false;
    }
    JSON::Value input = matchInput(used, provider);
    if (input.isNull()){return false;}
    std::deque<std::string> args;
    if (!inputArguments(config, input, streamName, used, overrides, args)){return false;}
    source = used;
    std::deque<std::string> env = inputEnvironment(original, provider, forkFirst);
    Util::Procs::ensureReaper();
    if (!forkFirst){execInput(args, env, used);}
    return spawnInput(streamName, args, env, overrides, pid);
  }
}// namespace Util
