/*
 * Keeps a program's options in one JSON object, fills them from the command line, and holds the
 * process state behind signals, exit reasons and the executable's location. Options must be
 * declared before readCommandLine, which builds its tables from them and appends to their value
 * arrays, so the last element overrides a default stored first. enterActiveState then switches
 * user, sets the signal dispositions and raises keepRunning, which handleSignal lowers on SIGINT,
 * SIGTERM or SIGHUP. The handler shares state with the rest of the program through lock-free
 * atomics.
 */
#include "config.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <grp.h>
#include <iostream>
#include <map>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace{
  const char *const versionLines[] = {
      "Version: 3.13.1, release Generic_x86_64",
      "- Flag: Shared memory disabled. Will use shared files in stead of shared memory as IPC method.",
      "Built on Dec 15 2026, 02:42:35",
  };

  void writeVersion(){
    for (const char *line : versionLines){std::cout << line << "\n";}
    std::cout.flush();
  }

  // The result is a constant string and never null, so it can go straight to %s and needs no
  // freeing.
  const char *signalText(int signum){
    // sigdescr_np reads a constant table; strsignal may format into a buffer.
    const char *descr = sigdescr_np(signum);
    return descr ? descr : "Unknown signal";
  }

  // Codes that mean a process (or a timer, AIO or message-queue event on its
  // behalf) raised the signal. Not a consecutive range on Linux.
  bool sentByProcess(int code){
    switch (code){
    case SI_USER:
    case SI_QUEUE:
    case SI_TIMER:
    case SI_ASYNCIO:
    case SI_MESGQ:
    case SI_TKILL: return true;
    // A signal raised by the kernel, such as Ctrl-C at a terminal, ends here; handleSignal then
    // leaves the process number out of the exit reason.
    default: return false;
    }
  }

  void installHandler(int signum, void (*handler)(int, siginfo_t *, void *)){
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    act.sa_sigaction = handler;
    // SA_RESTART is left out, so a blocking call interrupted by the handler can fail with EINTR
    // and its loop gets a chance to look at keepRunning.
    act.sa_flags = SA_SIGINFO;
    // The signal being handled stays blocked until the handler returns; other signals may still
    // interrupt it.
    sigemptyset(&act.sa_mask);
    if (sigaction(signum, &act, 0)){
      ERROR_MSG("Could not install handler for signal %d: %s", signum, strerror(errno));
    }
  }

  // Replaces a default (and for withIgnored also an ignored) disposition by
  // SIG_IGN; a handler installed by someone else stays.
  void ignoreIfUnhandled(int signum, bool withIgnored){
    struct sigaction cur;
    if (sigaction(signum, 0, &cur)){
      ERROR_MSG("Could not read disposition of signal %d: %s", signum, strerror(errno));
      return;
    }
    // With SA_SIGINFO set the three-argument member is the valid one, so a handler is installed
    // and sa_handler must not be read.
    if (cur.sa_flags & SA_SIGINFO){return;}
    if (cur.sa_handler != SIG_DFL && !(withIgnored && cur.sa_handler == SIG_IGN)){return;}
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    act.sa_handler = SIG_IGN;
    sigemptyset(&act.sa_mask);
    if (sigaction(signum, &act, 0)){
      ERROR_MSG("Could not ignore signal %d: %s", signum, strerror(errno));
    }
  }

  // Only ever lengthens: a label at or over the width stays uncut.
  void padTo(std::string &label, size_t width){
    if (label.size() < width){label.append(width - label.size(), ' ');}
  }
}// namespace

namespace Util{
  // A name that does not fit is cut to leave room for the terminating zero. The limit comes from
  // sizeof, so threadStreamName has to stay an array.
  void setThreadStreamName(const std::string &name){
    size_t len = std::min(name.size(), sizeof(threadStreamName) - 1);
    memcpy(threadStreamName, name.data(), len);
    threadStreamName[len] = 0;
  }

  void setThreadUuid(const std::string &id){
    size_t len = std::min(id.size(), sizeof(threadUuid) - 1);
    memcpy(threadUuid, id.data(), len);
    threadUuid[len] = 0;
  }

  void recordExitReason(const char *code, const char *format, ...){
    // The first reason wins. Later calls neither replace it nor log, so a signal during a shutdown
    // does not hide what started it.
    if (exitReasonText[0]){return;}
    va_list args;
    va_start(args, format);
    // 255, not the full buffer: the stored text holds at most 254 characters.
    vsnprintf(exitReasonText, 255, format, args);
    va_end(args);
    // A message that formats to nothing leaves the slot free for a later call.
    if (!exitReasonText[0]){return;}
    // The pointer is kept, not the text: pass a string literal or something that lives as long as
    // the process.
    exitReasonCode = code ? code : "UNKNOWN";
    // Only the first five letters decide, so "CLEAN_SIGNAL" counts as clean and "UNKNOWN" as
    // unclean.
    if (!strncmp(exitReasonCode, "CLEAN", 5)){
      INFO_MSG("Logging clean exit reason: %s", exitReasonText);
    }else{
      FAIL_MSG("Logging unclean exit reason: %s", exitReasonText);
    }
  }

  std::string ownExecutablePath(){
    char buf[500] = {0};
    ssize_t len = readlink("/proc/self/exe", buf, sizeof(buf));
    if (len < 0){
      ERROR_MSG("Could not read own executable path: %s", strerror(errno));
      return "";
    }
    // A full buffer may be a cut path: treat it as not fitting.
    if ((size_t)len >= sizeof(buf)){return "";}
    // readlink writes no terminating zero, so its return value, at most 499 here, marks the end.
    return std::string(buf, len);
  }

  // Keeps the separator, so a file name can be appended directly: "/usr/bin/tool" gives
  // "/usr/bin/". An unknown path gives "".
  std::string ownExecutableDir(){
    std::string path = ownExecutablePath();
    size_t pos = path.rfind('/');
    if (pos == std::string::npos){pos = path.rfind('\\');}
    if (pos == std::string::npos){return "";}
    return path.substr(0, pos + 1);
  }

  // Without a known folder the result is "" rather than the bare name, which a caller might
  // otherwise look up through PATH. Whether the program exists is not checked.
  std::string ownSiblingPath(const std::string &program){
    std::string dir = ownExecutableDir();
    if (dir.empty()){return "";}
    return dir + program;
  }

  std::atomic<bool> Config::keepRunning(false);
  std::atomic<int> Config::serverSocket(-1);
  std::atomic<std::mutex *> Config::shutdownMutex(nullptr);
  // Counts SIGINT, SIGTERM and SIGHUP arriving while keepRunning is false; from the fifth on,
  // handleSignal prints a backtrace.
  std::atomic<int> Config::inactiveSignals(0);
  // An atomic built on a lock could deadlock here: the interrupted thread might hold that lock,
  // and it cannot go on until the handler returns.
  static_assert(std::atomic<bool>::is_always_lock_free, "the running flag is used from a signal handler");
  static_assert(std::atomic<int>::is_always_lock_free, "the signal counters are used from a signal handler");
  static_assert(std::atomic<std::mutex *>::is_always_lock_free, "the shutdown mutex is read in a signal handler");

  Config::Config(){
    vals.makeNull();
    declareOption("debug", "{\"long\":\"debug\",\"short\":\"g\",\"arg\":\"integer\",\"default\":4,"
                           "\"help\":\"The debug level at which messages need to be printed.\"}");
  }

  // "cmd" has no long name, short name or position, so no command line can set it; it is stored as
  // an option to give writeUsage the program name.
  Config::Config(std::string cmd){
    vals.makeNull();
    JSON::Value cmdSpec;
    cmdSpec["value"].pushBack(cmd);
    declareOption("cmd", cmdSpec);
    declareOption("version", "{\"long\":\"version\",\"short\":\"v\","
                             "\"help\":\"Display library and application version, then exit.\"}");
    declareOption("help", "{\"long\":\"help\",\"short\":\"h\","
                          "\"help\":\"Display usage and version information, then exit.\"}");
    declareOption("debug", "{\"long\":\"debug\",\"short\":\"g\",\"arg\":\"integer\",\"default\":4,"
                           "\"help\":\"The debug level at which messages need to be printed.\"}");
  }

  void Config::declareOption(std::string optname, const char *jsonSpec){
    declareOption(optname, JSON::parseText(jsonSpec ? jsonSpec : ""));
  }

  // Declaring a name again replaces the whole entry, including values already collected. A
  // "default" becomes the first element of "value": the debug level starts as [4], and "-g 7"
  // makes it [4, 7].
  void Config::declareOption(std::string optname, const JSON::Value &spec){
    JSON::Value &opt = vals[optname];
    opt = spec;
    if (opt.isObject() && !opt.isMember("value") && opt.isMember("default")){
      JSON::Value dflt = opt["default"];
      opt["value"].pushBack(dflt);
      opt.eraseMember("default");
    }
    // Tells fillEffectiveArgs that the first element is a default and not something the user gave.
    if (opt.isMember("value") && opt["value"].isArray() && opt["value"].size()){opt["has_default"] = true;}
    countLongOptions();
  }

  // Counts afresh each time, so redeclaring or erasing an option cannot skew the number;
  // readCommandLine uses it to reserve space.
  void Config::countLongOptions(){
    longCount = 0;
    for (JSON::ConstIter it(vals); it; ++it){
      if (it->isMember("long")){++longCount;}
    }
  }

  // Builds the getopt tables from the declared options, collects option values, then hands out
  // positional arguments. False means too few positionals were given; help, version and a bad
  // option end the process instead.
  bool Config::readCommandLine(int argc, char **argv){
    std::string shortOpts;
    std::vector<std::string> longNames;
    longNames.reserve(longCount);
    std::vector<struct option> longOpts;
    int64_t requiredArgs = 0;
    for (JSON::ConstIter it(vals); it; ++it){
      const JSON::Value &spec = *it;
      // Stays 0 for an option with a long name only. getopt_long then returns 0, and the option is
      // found through its table index instead.
      char letter = spec["short"].asStringRef().size() ? spec["short"].asStringRef()[0] : 0;
      if (spec.isMember("short") && letter){
        shortOpts += letter;
        if (spec.isMember("arg")){shortOpts += ":";}
      }
      // Both vectors grow together, so the index getopt_long reports is valid for either.
      if (spec.isMember("long")){
        longNames.push_back(spec["long"].asString());
        longOpts.push_back({0, spec.isMember("arg") ? required_argument : no_argument, 0, letter});
      }
      // A positional that already has a value is optional. The highest number without one sets the
      // minimum: with 1 lacking a value and 2 having a default, one argument is enough.
      if (spec.isMember("arg_num") && !(spec["value"].isArray() && spec["value"].size())){
        requiredArgs = std::max(requiredArgs, spec["arg_num"].asInt());
      }
    }
    // Names are pointed at only once longNames stops growing.
    for (size_t i = 0; i < longOpts.size(); ++i){longOpts[i].name = longNames[i].c_str();}
    longOpts.push_back({0, 0, 0, 0});

    optind = 0; // restart the scan, also when an earlier parse ran in this process
    while (true){
      int longIndex = -1;
      int opt = getopt_long(argc, argv, shortOpts.c_str(), longOpts.data(), &longIndex);
      if (opt == -1){break;}
      // getopt_long gives '?' for an unknown option and for a missing argument. As 'h' and 'v' are
      // handled before the search below, options with those letters never receive a value.
      if (opt == 'h' || opt == '?'){
        writeUsage(std::cout);
        writeVersion();
        // A mistyped command line must not report success.
        exit(opt == '?' ? 1 : 0);
      }
      if (opt == 'v'){
        writeVersion();
        exit(0);
      }
      for (JSON::Iter it(vals); it; ++it){
        // Const lookups: a mutable one would add the missing keys.
        const JSON::Value &spec = *it;
        bool match = false;
        if (opt){
          const std::string &letter = spec["short"].asStringRef();
          match = spec.isMember("short") && letter.size() && letter[0] == opt;
        }else{
          // An option with a long name only: known by its table entry.
          match = longIndex >= 0 && spec.isMember("long") && spec["long"].asString() == longNames[longIndex];
        }
        if (!match){continue;}
        // Values are added, not replaced. An option without an argument gains a 1 per use, so the
        // array's length tells how often it was given.
        if (it->isMember("arg")){
          (*it)["value"].pushBack(JSON::Value(optarg ? optarg : ""));
        }else{
          (*it)["value"].pushBack(JSON::Value(1));
        }
        break;
      }
    }

    int64_t position = 0;
    // GNU getopt_long by default moves positional arguments behind the options, so they start at
    // optind even when typed first. One whose position no option declares is counted and otherwise
    // ignored.
    for (int i = optind; i < argc; ++i){
      ++position;
      for (JSON::Iter it(vals); it; ++it){
        if (it->isMember("arg_num") && (*it)["arg_num"].asInt() == position){
          (*it)["value"].pushBack(JSON::Value(argv[i]));
          break;
        }
      }
    }
    if (position < requiredArgs){return false;}
    // Reached only when enough positionals were given; on failure the debug level stays as it was.
    // Both constructors declare "debug", which getInteger needs.
    debugLevel = (uint32_t)getInteger("debug");
    return true;
  }

  // Measures all labels first, then prints options and positionals in aligned columns. "cmd" must
  // be declared, or getString ends the process.
  void Config::writeUsage(std::ostream &out){
    size_t width = 0;
    std::map<int64_t, std::string> positionals;
    for (JSON::ConstIter it(vals); it; ++it){
      size_t w = 0;
      // The 4 covers "--" plus two more columns, and the 3 covers "-" plus two. For debug and g
      // that makes 13, while "--debug, -g" takes 11, leaving a gap of two.
      if (it->isMember("long")){w += (*it)["long"].asString().size() + 4;}
      if (it->isMember("short")){w += (*it)["short"].asString().size() + 3;}
      width = std::max(width, w);
      if (it->isMember("arg_num")){
        width = std::max(width, it.key().size() + 3);
        positionals[(*it)["arg_num"].asInt()] = it.key();
      }
    }
    out << "Usage: " << getString("cmd") << " [options]";
    for (const auto &pos : positionals){
      // The cast selects the const lookup, which adds no missing key. A positional with a value is
      // optional and gets brackets.
      const JSON::Value &val = ((const JSON::Value &)vals)[pos.second]["value"];
      if (val.isArray() && val.size()){
        out << " [" << pos.second << "]";
      }else{
        out << " " << pos.second;
      }
    }
    out << "\n\n";
    for (JSON::ConstIter it(vals); it; ++it){
      bool hasLong = it->isMember("long"), hasShort = it->isMember("short");
      if (!hasLong && !hasShort){continue;}
      std::string label;
      if (hasLong){label = "--" + (*it)["long"].asString();}
      if (hasLong && hasShort){label += ", ";}
      if (hasShort){label += "-" + (*it)["short"].asString();}
      padTo(label, width);
      out << label;
      if (it->isMember("arg")){out << "(" << (*it)["arg"].asString() << ") ";}
      out << (*it)["help"].asString() << "\n";
    }
    for (JSON::ConstIter it(vals); it; ++it){
      if (!it->isMember("arg_num")){continue;}
      std::string label = it.key();
      padTo(label, width);
      out << label << "(" << (*it)["arg"].asString() << ") " << (*it)["help"].asString() << "\n";
    }
    out.flush();
  }

  // Does not return, so code after the call can rely on the option being there.
  void Config::undeclared(const std::string &optname){
    std::cout << "Fatal error: a non-existent option '" << optname << "' was accessed." << std::endl;
    exit(37);
  }

  // Gives getOption something to refer to when there is no value: one shared object, built on
  // first use, that outlives the call.
  static const JSON::Value &emptyStringValue(){
    static const JSON::Value empty("");
    return empty;
  }

  // Gives the last value, or the whole array with full set: [4, 7] gives 7. An undeclared name
  // ends the process, so use hasOption when unsure.
  const JSON::Value &Config::getOption(std::string optname, bool full) const{
    if (!vals.isMember(optname)){undeclared(optname);}
    const JSON::Value &val = vals[optname]["value"];
    if (!val.isArray()){return emptyStringValue();}
    if (full){return val;}
    if (!val.size()){return emptyStringValue();}
    return val[(uint32_t)(val.size() - 1)];
  }

  // Unlike the const version, this turns a missing value into an empty array, so full yields an
  // array here. Being empty, it still counts as not given.
  const JSON::Value &Config::getOption(std::string optname, bool full){
    if (!vals.isMember(optname)){undeclared(optname);}
    JSON::Value &spec = vals[optname];
    JSON::Value &val = spec["value"];
    if (!val.isArray()){
      // pushBackEmpty makes it an array; keepLast(0) drops the element again.
      val.pushBackEmpty();
      val.keepLast(0);
    }
    // The cast picks the const overload; without it this function would call itself forever.
    return ((const Config *)this)->getOption(optname, full);
  }

  std::string Config::getString(std::string optname){return getOption(optname).asString();}

  int64_t Config::getInteger(std::string optname){return getOption(optname).asInt();}

  bool Config::getBool(std::string optname){return getOption(optname).asBool();}

  bool Config::hasOption(const std::string &optname) const{return vals.isMember(optname);}

  // Appends the options that differ from their defaults, in a form readCommandLine accepts.
  // Positionals are left out.
  void Config::fillEffectiveArgs(std::deque<std::string> &args, bool longForm){
    for (JSON::ConstIter it(vals); it; ++it){
      const JSON::Value &spec = *it;
      const JSON::Value &val = spec["value"];
      if (spec.isMember("arg_num") || !val.isArray() || !val.size()){continue;}
      const JSON::Value &last = val[(uint32_t)(val.size() - 1)];
      if (spec.isMember("arg")){
        // The first element is the default: [4] is skipped, [4, 7] is written as 7, and [4, 7, 4]
        // is skipped because it ends where it began.
        if (spec.isMember("has_default") && !(val.size() > 1 && last != val[0u])){continue;}
      }else if (!last.asBool()){
        continue;
      }
      const std::string &shortName = spec["short"].asStringRef();
      // The long name is used on request or when there is no short one; an entry with neither,
      // such as "cmd", is passed over.
      if (spec.isMember("long") && (longForm || !spec.isMember("short"))){
        args.push_back("--" + spec["long"].asString());
      }else if (spec.isMember("short") && shortName.size()){
        args.push_back(std::string("-") + shortName[0]);
      }else{
        continue;
      }
      if (spec.isMember("arg")){args.push_back(last.asString());}
    }
  }

  void Config::enterActiveState(){
    // The stack walker loads a library on first use; never let that happen
    // inside the signal handler.
    warmBacktrace();
    if (hasOption("username")){
      switchUser(getString("username"));
      // Once used the option is gone: a second call does not switch again, and fillEffectiveArgs
      // no longer passes it on.
      vals.eraseMember("username");
      countLongOptions();
    }
    installHandler(SIGINT, handleSignal);
    installHandler(SIGHUP, handleSignal);
    installHandler(SIGTERM, handleSignal);
    installHandler(SIGPIPE, handleSignal);
    // While SIGCHLD is ignored the kernel reaps ended children itself, so none stay behind as
    // zombies, but their exit status is lost too.
    ignoreIfUnhandled(SIGCHLD, true);
    ignoreIfUnhandled(SIGUSR2, false);
    keepRunning = true;
  }

  void Config::switchUser(std::string username){
    if (username == "root"){return;}
    bool asRoot = (geteuid() == 0);
    struct passwd pwd, *found = 0;
    long bufSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 for no fixed limit. The buffer holds the strings found points to, so
    // it must live until the switch is done.
    std::vector<char> buf(bufSize > 0 ? bufSize : 16384);
    int err = getpwnam_r(username.c_str(), &pwd, buf.data(), buf.size(), &found);
    // An unknown user is not an error to getpwnam_r: it returns 0 and leaves found null, hence
    // both tests.
    if (err || !found){
      ERROR_MSG("Error: could not setuid %s: could not get PID", username.c_str());
      // Carrying on as root when a lesser user was asked for is worse than stopping.
      if (asRoot){exit(1);}
      return;
    }
    // Supplementary groups first: only root may change them, and root's own
    // groups must not survive the switch.
    bool ok = (!asRoot || initgroups(found->pw_name, found->pw_gid) == 0) && setgid(found->pw_gid) == 0 &&
              setuid(found->pw_uid) == 0;
    // The user has to change last: once root is given up, the right to set the groups is gone.
    if (!ok){
      ERROR_MSG("Error: could not setuid %s: not allowed", username.c_str());
      if (asRoot){exit(1);}
      return;
    }
    INFO_MSG("Change user to %s", username.c_str());
  }

  void Config::handleSignal(int signum, siginfo_t *sigInfo, void *){
    // The handler can run between a failed call and the caller's look at errno, so the value is
    // put back at the end.
    int savedErrno = errno;
    switch (signum){
    case SIGINT:
    case SIGTERM:{
      std::mutex *mtx = shutdownMutex;
      // Never waits, since a signal handler must not block. When the mutex is taken the socket is
      // left alone, but keepRunning still goes false below.
      if (!mtx || mtx->try_lock()){
        int fd = serverSocket;
        // Wakes a thread blocked in accept on Linux. The descriptor stays open and remains its
        // owner's to close.
        if (fd != -1){shutdown(fd, SHUT_RDWR);}
        if (mtx){mtx->unlock();}
      }
    }
      [[fallthrough]];
    case SIGHUP:
      if (!keepRunning){
        if (++inactiveSignals > 4){printBacktrace();}
      }
      if (sigInfo && sentByProcess(sigInfo->si_code)){
        recordExitReason("CLEAN_SIGNAL", "signal %s (%d) from process %d", signalText(signum), signum,
                         (int)sigInfo->si_pid);
      }else{
        recordExitReason("CLEAN_SIGNAL", "signal %s (%d)", signalText(signum), signum);
      }
      keepRunning = false;
      break;
    case SIGCHLD:{
      // Several children ending close together may raise only one SIGCHLD, so this reaps until
      // none is ready or none is left.
      while (true){
        pid_t ret = waitpid(-1, 0, WNOHANG);
        if (ret > 0 || (ret < 0 && errno == EINTR)){continue;}
        break;
      }
      HIGH_MSG("Received signal %s (%d) from process %d", signalText(signum), signum,
               sigInfo ? (int)sigInfo->si_pid : 0);
      break;
    }
    default: break; // SIGPIPE: writes to closed peers come back as errors
    }
    errno = savedErrno;
  }

  // Works before or after enterActiveState: ignoreIfUnhandled leaves an installed handler in
  // place, and a later call here replaces the ignoring. From then on any child may be reaped by
  // handleSignal before other code waits for it.
  void Config::installChildHandler(){installHandler(SIGCHLD, handleSignal);}

  // The mutex is not owned: it must outlive its use here, or be replaced by null first.
  void Config::setShutdownMutex(std::mutex *mtx){shutdownMutex = mtx;}

  void Config::setServerSocket(int fd){serverSocket = fd;}
}// namespace Util

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Util{
  void listSiblingExecutables(std::deque<std::string> &names){
    std::string dir = ownExecutableDir();
    // An unknown folder is "", which opendir refuses, so nothing is added.
    DIR *d = opendir(dir.c_str());
    if (!d){return;}
    while (struct dirent *e = readdir(d)){
      std::string name = e->d_name;
      // compare gives 0 only when the name starts with "Vorn"; shorter names differ and are
      // skipped as well.
      if (e->d_type == DT_DIR || name.compare(0, 4, "Vorn")){continue;}
      if (e->d_type == DT_REG){
        names.push_back(name);
        continue;
      }
      // Links and file systems that do not report entry types.
      struct stat st;
      // stat follows links, so a link to a regular file is listed and a dangling one is not.
      if (!stat((dir + name).c_str(), &st) && S_ISREG(st.st_mode)){names.push_back(name);}
    }
    closedir(d);
  }

  void removeStaleShmFiles(){
    DIR *d = opendir("/dev/shm");
    if (!d){return;}
    unsigned long long count = 0;
    while (struct dirent *e = readdir(d)){
      // Matches anywhere in the name, without checking for use. A process that has such a file
      // open or mapped keeps it, but nobody can open it by name afterwards.
      if (!strstr(e->d_name, "Vrn")){continue;}
      std::string path = std::string("/dev/shm/") + e->d_name;
      if (unlink(path.c_str())){WARN_MSG("Could not remove %s: %s", path.c_str(), strerror(errno));}
      ++count;
    }
    closedir(d);
    if (count){WARN_MSG("Wiped %llu shared memory file(s)", count);}
  }
}// namespace Util

