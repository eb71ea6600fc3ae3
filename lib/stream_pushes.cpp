/*
 * Starts a separate output program that pushes a stream to a target. launchPush lets a trigger
 * replace the target, expands its variables, has pushOutput choose the program from the connector
 * capabilities, and then spawns it. The target is an in-out parameter throughout, so the caller
 * sees the rewritten text, even after some failures. Refusals come back as 0 from launchPush and
 * as "" from pushOutput.
 */
#include "config.h"
#include "defines.h"
#include "procs.h"
#include "stream.h"
#include "triggers.h"
#include "url.h"
#include "util.h"

namespace{
  std::string lower(std::string text){
    // tolower is undefined for negative values other than EOF, hence the cast for bytes above 127.
    for (char &c : text){c = (char)tolower((unsigned char)c);}
    return text;
  }

  /// The output program of a connector; "" when its "name" is no plain file name.
  std::string connectorOutput(const QVSC::Scan &connector){
    QVSC::Scan name = connector.getMember("name");
    if (!name.isString() || !Util::plainProgramName(name.asString())){return "";}
    return Util::ownSiblingPath("VornOut" + name.asString());
  }

  bool listHolds(const QVSC::Scan &list, const std::string &text){
    bool found = false;
    list.forEachMember([&](const QVSC::Scan &s){found = found || s.asString() == text;});
    return found;
  }

  /// A pattern for local files of one extension ('/', '*', suffix) also
  /// serves remote URLs whose scheme a writer handles.
  bool remoteFileMatch(const std::string &target, const QVSC::Scan &internalWriters){
    HTTP::URL url(target);
    if (url.isLocalPath()){return false;}
    std::string name, cmdline;
    return Util::findExternalWriter(url.protocol, name, cmdline) || listHolds(internalWriters, url.protocol);
  }

  // Normally the text is cut at the last '?'; a pattern ending in '?' loses that mark and has the
  // text cut at the first one. For "a.ts?x=1?y=2" the compared text is "a.ts?x=1" in the first
  // case and "a.ts" in the second.
  bool urlPatternMatches(std::string pattern, const std::string &target, const std::string &key,
                         const std::string &name, const QVSC::Scan &internalWriters){
    std::string text = target.substr(0, target.rfind('?'));
    if (pattern.size() && pattern.back() == '?'){
      pattern.pop_back();
      text = target.substr(0, target.find('?'));
    }
    size_t star = pattern.find('*');
    std::string pre = pattern.substr(0, star);
    // Without a star, both halves are the whole pattern, so the text must begin and end with it.
    std::string suf = star == std::string::npos ? pattern : pattern.substr(star + 1);
    MEDIUM_MSG("Checking output %s: %s (%s)", Util::logSafe(key).c_str(), Util::logSafe(name).c_str(),
               HTTP::logText(text).c_str());
    bool endsWith = text.size() >= suf.size() && !text.compare(text.size() - suf.size(), suf.size(), suf);
    if (!text.compare(0, pre.size(), pre) && endsWith){return true;}
    return pre == "/" && suf.size() && endsWith && remoteFileMatch(target, internalWriters);
  }

  // A positional argument starting with '-' would be read as a switch.
  bool switchLike(const std::string &streamName, const std::string &target){
    // A lone "-" is let through; only longer texts are refused.
    if (target.size() < 2 || target[0] != '-'){return false;}
    FAIL_MSG("Push of stream %s refused: target %s begins with '-'", Util::logSafe(streamName).c_str(),
             HTTP::logText(target).c_str());
    return true;
  }

  // The explicit length 3 keeps the NUL in the search set; a plain C string would end before it.
  bool badPushText(const std::string &text){return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;}
}// namespace

namespace Util{
  std::string pushOutput(const QVSC::Scan &capabilities, std::string &target){
    QVSC::Scan connectors = capabilities.getMember("connectors");
    QVSC::Scan internalWriters = capabilities.getMember("internal_writers");
    size_t count = connectors.getSize();
    size_t colon = target.find(':');
    // A colon followed by "//" belongs to a URL and skips the prefix search. Otherwise, with a
    // connector called "TS", the target "ts:/tmp/a" selects it regardless of case and becomes
    // "/tmp/a".
    if (colon != std::string::npos && target.compare(colon + 1, 2, "//")){
      std::string prefix = lower(target.substr(0, colon));
      MEDIUM_MSG("Checking prefix %s", Util::logSafe(prefix).c_str());
      for (size_t i = 0; i < count; ++i){
        if (lower(connectors.getIndiceName(i)) != prefix){continue;}
        std::string output = connectorOutput(connectors.getIndice(i));
        // A matching connector without a usable program is passed over with the target still
        // untouched, so the pattern search below sees the full text.
        if (output.empty()){continue;}
        MEDIUM_MSG("Prefix %s found", Util::logSafe(prefix).c_str());
        target.erase(0, colon + 1);
        return output;
      }
    }
    // The first connector in capability order with a matching pattern wins, and the target is not
    // changed here.
    for (size_t i = 0; i < count; ++i){
      QVSC::Scan connector = connectors.getIndice(i);
      QVSC::Scan urls = connector.getMember("push_urls");
      std::string output = urls ? connectorOutput(connector) : "";
      if (output.empty()){continue;}
      std::string key = connectors.getIndiceName(i), name = connector.getMember("name").asString();
      bool hit = false;
      urls.forEachMember([&](const QVSC::Scan &p){
        hit = hit || urlPatternMatches(p.asString(), target, key, name, internalWriters);
      });
      if (hit){return output;}
    }
    return "";
  }

  std::deque<std::string> pushArguments(const std::string &output, const std::string &streamName,
                                        const std::string &target, int debugLevel){
    // The target is a bare positional argument, which is why launchPush runs switchLike on it
    // first. Level 4 adds no switch, while level 6 adds "-g" and "6".
    std::deque<std::string> args = {output, "--stream", streamName, target};
    if (debugLevel != 4){
      args.push_back("-g");
      args.push_back(std::to_string(debugLevel));
    }
    return args;
  }

  pid_t launchPush(const std::string &streamName, std::string &target, int debugLevel){
    std::string shown = Util::logSafe(streamName);
    // Both travel in one trigger payload, split at line ends.
    if (badPushText(streamName) || badPushText(target)){
      FAIL_MSG("Push of stream %s refused: line breaks or NUL bytes in stream name or target", shown.c_str());
      return 0;
    }
    if (Triggers::shouldTrigger("PUSH_OUT_START", streamName)){
      // Starting from the current target means an answer the trigger leaves alone changes nothing.
      // Trailing line ends are stripped so they do not become part of the target, and an empty
      // answer cancels the push below.
      std::string answer = target;
      Triggers::doTrigger("PUSH_OUT_START", streamName + "\n" + target, streamName, false, answer);
      while (answer.size() && (answer.back() == '\n' || answer.back() == '\r')){answer.pop_back();}
      target = answer;
    }
    if (target.empty()){
      INFO_MSG("Aborting push of stream %s - target is empty", shown.c_str());
      return 0;
    }
    // Taken after the trigger but before variable expansion, so the child's VRN_ORIG_TARGET holds
    // the text with its variables still unexpanded.
    std::string original = target;
    // A negative level means the child inherits this process's own level.
    if (debugLevel < 0){debugLevel = (int)Util::debugLevel;}
    Util::streamVariables(target, streamName, "");
    // Must follow the expansion, since a variable can supply the leading '-'.
    if (switchLike(streamName, target)){return 0;}
    // Has to stay alive until pushOutput returns, because the scan passed to it is built on this
    // page.
    ScanPageReader caps("/VrnCapa");
    if (!caps.getMember("connectors")){
      FAIL_MSG("Capabilities not available, aborting! Is VornController running?");
      return 0;
    }
    std::string output = pushOutput(caps.getScan(), target);
    if (output.empty()){
      FAIL_MSG("No output found for target %s, aborting push.", HTTP::logText(target).c_str());
      return 0;
    }
    if (switchLike(streamName, target)){return 0;} // a removed prefix may uncover one
    INFO_MSG("Pushing %s to %s through %s", shown.c_str(), HTTP::logText(target).c_str(),
             Util::logSafe(output).c_str());
    std::deque<std::string> args = pushArguments(output, streamName, target, debugLevel);
    std::deque<std::string> env = Util::Procs::environmentWith({{"VRN_ORIG_TARGET", original}});
    int errFd = 2;
    return Util::Procs::spawnWithPipes(args, 0, 0, &errFd, env);
  }
}// namespace Util
