/*
 * Runs a shell script and ffmpeg as child processes and turns their text into values that tests
 * can compare. The children get a copy of this process's environment. The script's result is kept
 * for the life of the process, while the ffmpeg calls run anew each time. The Annex B splitter
 * works on bytes in memory and starts no program.
 */
#include "test/support/media_fixtures.h"
#include "test/support/run_capture.h"
#include <cstdlib>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <sstream>

extern char **environ;

namespace TestSupport{
  static std::vector<std::string> ownEnvironment(){
    std::vector<std::string> env;
    // environ ends with a null pointer, not with a count.
    for (char **e = environ; *e; ++e){env.push_back(*e);}
    return env;
  }

  std::string mediaFixtures(const std::string &script, const std::string &dir){
    static std::once_flag once;
    static bool made = false;
    // Later callers wait for the first run and share its result, a failure included, so they must
    // pass the same dir.
    std::call_once(once, [&]{
      ProgramRun run = runProgram("/bin/sh", {script, dir}, ownEnvironment());
      made = run.status == 0;
      if (!made){fprintf(stderr, "media fixtures failed: %s%s\n", run.out.c_str(), run.err.c_str());}
    });
    return made ? dir : std::string();
  }

  bool TracedUnit::has(const std::string &name) const{
    for (auto &f : fields){
      if (f.first == name){return true;}
    }
    return false;
  }

  int64_t TracedUnit::get(const std::string &name, int64_t dflt) const{
    for (auto &f : fields){
      if (f.first == name){return f.second;}
    }
    return dflt;
  }

  std::vector<TracedUnit> traceHeaders(const std::string &path){
    ProgramRun run = runProgram("/usr/bin/ffmpeg",
                                {"-nostdin", "-nostats", "-hide_banner", "-i", path, "-c:v", "copy", "-bsf:v",
                                 "trace_headers", "-f", "null", "-"},
                                ownEnvironment());
    std::vector<TracedUnit> units;
    std::istringstream lines(run.err);
    std::string line, title;
    bool inPackets = false, key = false;
    while (std::getline(lines, line)){
      // The log prefix is taken off so that the patterns below see the same text with or without
      // it.
      if (line.compare(0, 16, "[trace_headers @") == 0 && line.find("] ") != std::string::npos){
        line.erase(0, line.find("] ") + 2);
      }
      // "<bit position> <name> <bits> = <value>"
      char name[256];
      long long value;
      int end = 0;
      // sscanf counts neither the skipped fields nor %n, so a full match gives 2. Comparing end
      // with the line length turns away lines with more text behind the number. "0
      // forbidden_zero_bit 0 = 0" gives the name and the value 0.
      if (sscanf(line.c_str(), "%*u %255s %*[01] = %lld%n", name, &value, &end) != 2 || end != (int)line.size()){
        if (line.compare(0, 7, "Packet:") == 0){
          inPackets = true;
          key = line.find("key frame") != std::string::npos;
        }
        // A line that is no syntax element may be the title of the unit that follows, so the
        // latest one is kept.
        title = line;
        continue;
      }
      if (!inPackets){continue;}
      // This bit opens the NAL unit header, so it marks where a new unit begins.
      if (!strcmp(name, "forbidden_zero_bit")){units.push_back(TracedUnit{title, key, {}});}
      if (!units.empty()){units.back().fields.emplace_back(name, value);}
    }
    return units;
  }

  std::vector<std::string> annexBUnits(const std::string &s){
    // The length is given because a plain C string would end at the first zero byte.
    const std::string code("\0\0\1", 3);
    std::vector<std::string> units;
    for (size_t at = s.find(code); at != std::string::npos;){
      size_t start = at + 3, next = s.find(code, start);
      size_t end = next == std::string::npos ? s.size() : next;
      // Zero bytes before the next start code belong to that code: in 00 00 01 65 AA 00 00 00 01
      // the unit is 65 AA. The last unit keeps its trailing zeros, as no code follows it.
      while (end > start && next != std::string::npos && !s[end - 1]){--end;}
      units.push_back(s.substr(start, end - start));
      at = next;
    }
    return units;
  }

  std::string frameMd5(const std::string &path, const std::string &inputFormat){
    ProgramRun run = runProgram("/usr/bin/ffmpeg",
                                {"-nostdin", "-hide_banner", "-loglevel", "error", "-f", inputFormat, "-i", path,
                                 "-f", "framemd5", "-"},
                                ownEnvironment());
    std::istringstream lines(run.out);
    std::string line, out;
    while (std::getline(lines, line)){
      if (!line.empty() && line[0] != '#'){out += line + "\n";}
    }
    return run.status == 0 ? out : std::string();
  }
}// namespace TestSupport
