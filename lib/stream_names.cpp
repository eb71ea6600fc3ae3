/*
 * Normalises stream names and expands $name and ${name} variables in text. streamVariables applies
 * the custom variables from shared memory first and the built-in ones after them, then repeats on
 * its own output while replacements happen and a '$' remains. A depth limit and a size bound keep
 * variables that refer to each other from running on without end. One mutex guards the shared
 * page, which is kept open between calls.
 */
#include "lib/defines.h"
#include "lib/shared_memory.h"
#include "lib/stream.h"
#include "lib/util.h"
#include <cstring>
#include <ctime>
#include <mutex>

namespace{
  const size_t maxExpansion = 1024 * 1024;

  // Plain ASCII ranges, so the result does not depend on the locale.
  bool streamNameChar(char c){
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  }

  // Drops other characters instead of replacing them: "Live Cam!" would become "livecam".
  std::string cleanBase(const std::string &in){
    std::string out;
    out.reserve(in.size());
    for (char c : in){
      if (!streamNameChar(c)){continue;}
      out += (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
    }
    return out;
  }

  // Occurrences of from in text, left to right without overlap, as
  // Util::replaceEvery finds them.
  uint64_t countEvery(const std::string &text, const std::string &from){
    if (from.empty()){return 0;}
    uint64_t n = 0;
    for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + from.size())){++n;}
    return n;
  }

  // One replaceEvery that may not grow text past maxExpansion; false (text
  // unchanged) when it would.
  bool boundedReplace(std::string &text, const std::string &from, const std::string &to, uint64_t &count){
    uint64_t n = countEvery(text, from);
    if (!n){return true;}
    // Dividing the remaining room avoids an overflow in growth times n. With 100 bytes of room, 3
    // matches and 40 bytes of growth each, 40 exceeds 100 / 3 = 33 and the replacement is refused.
    if (to.size() > from.size() && (to.size() - from.size()) > (maxExpansion - text.size()) / n){return false;}
    count += Util::replaceEvery(text, from, to);
    return true;
  }

  // replaceVar within the expansion bound; false when the bound stopped it.
  bool boundedReplaceVar(std::string &text, const std::string &name, const std::string &value, uint64_t &count){
    // Needed before boundedReplace, whose unsigned subtraction would wrap for a text already over
    // the bound.
    if (text.size() > maxExpansion){return false;}
    // The bare form also matches at the start of a longer name: variable "day" turns "$daylight"
    // into its value plus "light". Braces mark where a name ends.
    return boundedReplace(text, "${" + name + "}", value, count) && boundedReplace(text, "$" + name, value, count);
  }

  std::string timeString(time_t when, const char *format){
    struct tm local;
    if (!localtime_r(&when, &local)){return "";}
    char buffer[80];
    // strftime returns 0 when the result does not fit into the buffer, which gives an empty
    // string.
    size_t n = strftime(buffer, sizeof(buffer), format, &local);
    return std::string(buffer, n);
  }

  // The "/VrnVars" reader of this process: opened at first use, reopened when
  // the controller flags a reload; one lock for opening and reading.
  std::mutex varsMutex;
  // Callers have to hold varsMutex while they use the returned page.
  IPC::sharedPage &varsPage(){
    static IPC::sharedPage page("/VrnVars", 0, false, false, false);
    return page;
  }

  // Applies the custom variables under the lock; false when the bound
  // stopped it (count holds what was replaced before).
  bool customVars(std::string &text, uint64_t &count){
    std::lock_guard<std::mutex> guard(varsMutex);
    IPC::sharedPage &page = varsPage();
    // Closing a flagged page makes the next step open it again, the same path as after a failed
    // opening.
    if (page && Util::RelAccX(page.mapped, false, page.len).isReload()){page.close();}
    if (!page){page.init("/VrnVars", 0, false, false, false);}
    if (!page){
      ERROR_MSG("Unable to substitute custom variables, as memory page %s failed to open", "/VrnVars");
      // True, because only the size bound counts as failure; the built-in variables can still be
      // applied without the page.
      return true;
    }
    Util::RelAccX vars(page.mapped, false, page.len);
    if (!vars.hasField("name") || !vars.hasField("lastVal")){return true;}
    Util::FieldAccX nameField = vars.fieldAccessor("name");
    Util::FieldAccX valueField = vars.fieldAccessor("lastVal");
    for (uint64_t i = Util::firstRecordToWalk(vars); i < vars.getEndPos(); ++i){
      if (!vars.isRecordAvailable(i)){continue;}
      std::string name = nameField.string(i);
      std::string value = valueField.string(i);
      // Replacements made before the stop stay in text and in count.
      if (!boundedReplaceVar(text, name, value, count)){return false;}
    }
    return true;
  }

  void warnTooLarge(){WARN_MSG("Stream variable expansion exceeds %zu bytes", maxExpansion);}
}// namespace

namespace Util{
  // Cuts the query first, so a separator inside it has no effect. Only the part before the first
  // '+' or space is cleaned; the rest is kept as given. "Live Cam A?x=1" becomes "live+Cam A".
  void cleanStreamName(std::string &name){
    size_t q = name.find('?');
    if (q != std::string::npos){name.erase(q);}
    size_t sep = name.find_first_of("+ ");
    if (sep == std::string::npos){
      name = cleanBase(name);
      return;
    }
    name = cleanBase(name.substr(0, sep)) + "+" + name.substr(sep + 1);
  }

  // Unlike boundedReplaceVar this has no size limit. The result is the number of replacements of
  // both forms.
  uint64_t replaceVar(std::string &text, const std::string &name, const std::string &value){
    uint64_t count = replaceEvery(text, "${" + name + "}", value);
    return count + replaceEvery(text, "$" + name, value);
  }

  uint64_t applyCustomVars(std::string &text){
    uint64_t count = 0;
    if (!customVars(text, count)){warnTooLarge();}
    return count;
  }

  std::string localTimeString(const std::string &format){return timeString(time(0), format.c_str());}

  // Returns the number of replacements over all passes. When the bound stops a pass, text keeps
  // what was replaced until then.
  uint64_t streamVariables(std::string &text, const std::string &streamName, const std::string &source, uint8_t depth){
    if (depth >= 10){
      WARN_MSG("Reached a depth of %u when replacing stream variables", (unsigned)depth);
      return 0;
    }
    // Spares text without variables the lock and the shared page.
    if (text.find('$') == std::string::npos){return 0;}
    uint64_t count = 0;
    if (!customVars(text, count)){
      warnTooLarge();
      return count;
    }
    // One clock reading for every date row of the pass.
    time_t now = time(0);
    size_t plus = streamName.find('+');
    std::string wildcard = plus == std::string::npos ? "" : streamName.substr(plus + 1);
    // Rows are applied from top to bottom. "datetime" stands before the date parts it expands to,
    // so these are filled in during the same pass.
    const std::pair<const char *, std::string> rows[] = {
        {"source", source},
        {"datetime", "$year.$month.$day.$hour.$minute.$second"},
        {"day", timeString(now, "%d")},
        {"month", timeString(now, "%m")},
        {"year", timeString(now, "%Y")},
        {"hour", timeString(now, "%H")},
        {"minute", timeString(now, "%M")},
        {"second", timeString(now, "%S")},
        {"wday", timeString(now, "%u")},
        {"yday", timeString(now, "%j")},
        {"week", timeString(now, "%V")},
        {"uuid", threadUuid},
        {"stream", streamName},
        {"basename", streamName.substr(0, plus)},
        {"wildcard", wildcard},
        {"pluswildcard", wildcard.empty() ? "" : "+" + wildcard},
    };
    for (const auto &row : rows){
      // An empty thread id leaves $uuid in the text instead of deleting it.
      if (!strcmp(row.first, "uuid") && row.second.empty()){continue;}
      if (!boundedReplaceVar(text, row.first, row.second, count)){
        warnTooLarge();
        return count;
      }
    }
    // Another pass is worthwhile only if this one replaced something; otherwise an unknown
    // variable would recurse up to the depth limit.
    if (count && text.find('$') != std::string::npos){
      count += streamVariables(text, streamName, source, depth + 1);
    }
    return count;
  }
}// namespace Util
