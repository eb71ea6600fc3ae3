/*
 * Checks option parsing, usage text, the debug level, exit reasons, executable paths and signal
 * handling of the Util code. Whatever can end the process or depends on signals runs in a Child,
 * which forks, gathers output through pipes and turns the wait status into one number; the rest
 * runs inside the test process. Signal tests follow a fixed order: read "ready" from the report
 * channel, send the signal, read the next report, then call finish. A child's out and err are
 * complete only after finish, because they fill while the pipes are being polled.
 */
#include "lib/config.h"
#include "lib/timing.h"
#include "test/support/util_fixtures.h"
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace{
  const std::string binDir = VORN_BIN_DIR;
  const std::string cacheBin = binDir + "/VornUtilCache";
  const std::string childProg = binDir + "/test/config_signal_child";

  const std::string versionText = "Version: 3.13.1, release Generic_x86_64\n"
                                  "- Flag: Shared memory disabled. Will use shared files in stead of shared memory as "
                                  "IPC method.\n"
                                  "Built on Dec 15 2026, 02:42:35\n";

  // Puts the debug level back at the end of a test, even when an ASSERT returns early, so that a
  // parsed -g does not affect the tests that follow.
  struct LevelGuard{
    uint32_t saved = Util::debugLevel;
    ~LevelGuard(){Util::debugLevel = saved;}
  };

  /// A child process whose standard output, standard error and descriptor 3
  /// (the report channel of the helper program) are pipes of ours; with
  /// `pty` its standard output and error are a terminal whose master we hold.
  class Child{
  public:
    std::string out, err;

    Child(std::function<void()> body, bool pty = false){
      int pipes[3][2];
      for (auto &p : pipes){
        // Close-on-exec keeps the spare pipe ends out of an executed program. The copies made by
        // dup2 below do not carry the flag and survive.
        if (pipe2(p, O_CLOEXEC)){ADD_FAILURE() << "pipe: " << strerror(errno);}
      }
      int master = -1;
      // forkpty gives the child a new session with the terminal as its standard input, output and
      // error, which is why slots 0 and 1 are skipped below.
      pid = pty ? forkpty(&master, 0, 0, 0) : fork();
      if (pid == 0){
        for (int slot = 0; slot < 3; ++slot){
          if (pty && slot < 2){continue;}
          int target = slot + 1;
          // dup2 onto the same number does nothing and would leave close-on-exec set, so the
          // descriptor would vanish at exec. Clearing the flag by hand keeps it open.
          if (pipes[slot][1] == target){
            fcntl(target, F_SETFD, 0);
          }else if (dup2(pipes[slot][1], target) < 0){
            _exit(120);
          }
        }
        body();
        // A body that returns must not fall back into the test runner's copy. _exit also skips
        // exit handlers and buffered output inherited from the parent.
        _exit(0);
      }
      for (int slot = 0; slot < 3; ++slot){
        // The parent has to drop its copies of the write ends, or reads would never see end of
        // data after the child is gone.
        close(pipes[slot][1]);
        fds[slot] = pipes[slot][0];
      }
      // The master takes the place of the output pipe and carries both streams, so with a terminal
      // their text lands in out and err stays empty.
      if (pty){
        close(fds[0]);
        close(fds[1]);
        fds[0] = master;
        fds[1] = -1;
      }
      EXPECT_GT(pid, 0) << strerror(errno);
    }

    // Ends and reaps a child that finish has not handled, for example after a failed ASSERT. The
    // check on pid matters: kill with -1 would signal every process this user may reach.
    ~Child(){
      if (pid > 0){
        kill(pid, SIGKILL);
        waitpid(pid, 0, 0);
      }
      for (int fd : fds){
        if (fd >= 0){close(fd);}
      }
    }

    /// The next line on the report channel, without its newline.
    std::string reportLine(){
      // Waits up to ten seconds. Lines already buffered are returned even after the pipes have
      // closed, because the newline search comes before the checks. On failure the marker text
      // includes the partial report, so the comparison in the test shows what had arrived.
      uint64_t end = Util::monotonicMs() + 10000;
      size_t nl;
      while ((nl = report.find('\n')) == std::string::npos){
        if (Util::monotonicMs() > end || (fds[0] < 0 && fds[1] < 0 && fds[2] < 0)){return "<no line: " + report + ">";}
        pump(100);
      }
      std::string line = report.substr(0, nl);
      // Text after the newline stays for the next call, since one read may bring several lines.
      report.erase(0, nl + 1);
      return line;
    }

    // Only for a child started with a terminal, where slot 0 is the master. Setting it to -1 keeps
    // pump and the destructor from using a closed number.
    void closeTerminal(){
      close(fds[0]);
      fds[0] = -1;
    }

    /// Collects all output, reaps the child and returns its exit code (-1
    /// when it did not exit normally, 1000 + the signal when one ended it).
    int finish(){
      uint64_t end = Util::monotonicMs() + 20000;
      // Draining comes before waitpid because a child that fills a pipe would block in write and
      // not exit.
      while ((fds[0] >= 0 || fds[1] >= 0 || fds[2] >= 0) && Util::monotonicMs() < end){pump(100);}
      int status = 0;
      pid_t r = waitpid(pid, &status, 0);
      // Marks the child as reaped, so the destructor does not signal a number the system may have
      // reused. Tests that need the pid afterwards must take it from id() before calling finish.
      pid = -1;
      if (r < 0){return -1;}
      if (WIFEXITED(status)){return WEXITSTATUS(status);}
      // The offset keeps signals apart from exit codes, which end at 255: SIGKILL, number 9, gives
      // 1009.
      if (WIFSIGNALED(status)){return 1000 + WTERMSIG(status);}
      return -1;
    }

    pid_t id() const{return pid;}

  private:
    pid_t pid = -1;
    int fds[3] = {-1, -1, -1};
    std::string report;

    // Does one poll and at most one read of 4096 bytes per descriptor, so callers loop until they
    // have what they need. All three streams are served together, so waiting for a report does not
    // leave the child stuck on a full output pipe.
    void pump(int timeoutMs){
      struct pollfd pfds[3];
      // poll ignores entries with a negative descriptor and sets their revents to 0, so closed
      // slots can stay in the array.
      for (int i = 0; i < 3; ++i){pfds[i] = {fds[i], POLLIN, 0};}
      if (poll(pfds, 3, timeoutMs) <= 0){return;}
      std::string *sinks[3] = {&out, &err, &report};
      for (int i = 0; i < 3; ++i){
        if (fds[i] < 0 || !pfds[i].revents){continue;}
        char buf[4096];
        ssize_t r = read(fds[i], buf, sizeof(buf));
        if (r > 0){
          sinks[i]->append(buf, r);
        }else if (r == 0 || errno != EINTR){
          // End of data; a terminal master reports EIO once the slave closed.
          close(fds[i]);
          fds[i] = -1;
        }
      }
    }
  };

  // The closure holds its own copy of args, so the pointers placed in argv stay valid up to execv.
  // The first entry must be a path, because execv does not search PATH.
  std::function<void()> execBody(const std::vector<std::string> &args){
    return [args]{
      std::vector<char *> argv;
      for (const std::string &a : args){argv.push_back(const_cast<char *>(a.c_str()));}
      argv.push_back(nullptr);
      // Marks the child as controlled: its log lines stay on our pipe.
      setenv("VORN_CONTROL", "1", 1);
      execv(argv[0], argv.data());
      // Reached only when execv fails; 127 is the shell's code for a command that was not found.
      _exit(127);
    };
  }

  /// An argument vector that readCommandLine may reorder.
  using VornTest::Args;

  /// Declares each (name, JSON text) in order.
  void declare(Util::Config &conf, std::initializer_list<std::pair<const char *, const char *>> specs){
    for (const auto &spec : specs){conf.declareOption(spec.first, spec.second);}
  }

  // An empty string does not count as a number, so a log line with a blank pid or line number is
  // not matched.
  bool allDigits(const std::string &s){
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  }

  /// The log lines in text ("LEVEL|program|pid|file:line|stream|message")
  /// with these fields and no stream; pid and line must be numbers, pid as
  /// given unless 0.
  size_t logLines(const std::string &text, const std::string &level, const std::string &program,
                  const std::string &file, const std::string &message, pid_t pid = 0){
    size_t found = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);){
      std::vector<std::string> f;
      size_t from = 0;
      // Cuts at the first five bars only, so the message may itself contain bars.
      // "INFO|prog|12|lib/config.cpp:80||a|b" yields five fields, the last one empty, and leaves
      // from at "a|b".
      for (int i = 0; i < 5; ++i){
        size_t bar = line.find('|', from);
        if (bar == std::string::npos){break;}
        f.push_back(line.substr(from, bar - from));
        from = bar + 1;
      }
      if (f.size() < 5){continue;}
      // Keeps the file with its colon: "lib/config.cpp:80" becomes "lib/config.cpp:", and the
      // remaining "80" must be digits. Without a colon, npos + 1 wraps to 0, src is empty and the
      // comparison fails.
      std::string src = f[3].substr(0, f[3].rfind(':') + 1);
      bool match = f[0] == level && f[1] == program && allDigits(f[2]) && (!pid || f[2] == std::to_string(pid)) &&
                   src == file + ":" && allDigits(f[3].substr(src.size())) && f[4].empty() &&
                   line.substr(from) == message;
      if (match){++found;}
    }
    return found;
  }

  size_t countOf(const std::string &hay, const std::string &needle){
    size_t n = 0;
    // Moves on by one character, so overlapping matches count too: "aa" is found twice in "aaa".
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)){++n;}
    return n;
  }

  std::string cacheUsage(){
    return "Usage: " + cacheBin + " [options]\n\n"
           "--bytes, -b    (integer) Size in bytes.\n"
           "--debug, -g    (integer) The debug level at which messages need to be printed.\n"
           "--help, -h     Display usage and version information, then exit.\n"
           "--path, -p     (string) Cache directory.\n"
           "--percent, -P  (integer) Size in percent.\n"
           "--stream, -s   (string) Wipe this stream from the cache and exit.\n"
           "--version, -v  Display library and application version, then exit.\n";
  }

  std::string printed(const JSON::Value &v){return v.toString();}
}// namespace

TEST(CacheUtilityCommandLine, UsageVersionAndExitCodes){
  struct Case{
    std::vector<std::string> args;
    std::string out;
    int code;
    std::string errHas;
  };
  // A rejected command line still prints usage and version on standard output, with the complaint
  // on standard error and exit code 1. With --version first, a later -h adds no usage text.
  std::vector<Case> cases = {
      {{"-h"}, cacheUsage() + versionText, 0, ""},
      {{"--help"}, cacheUsage() + versionText, 0, ""},
      {{"-v"}, versionText, 0, ""},
      {{"--version", "-h"}, versionText, 0, ""},
      {{"--bogus"}, cacheUsage() + versionText, 1, "unrecognized option '--bogus'"},
      {{"-g"}, cacheUsage() + versionText, 1, "requires an argument -- 'g'"},
      {{"-b"}, cacheUsage() + versionText, 1, "requires an argument -- 'b'"},
  };
  for (const Case &c : cases){
    std::vector<std::string> args = {cacheBin};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child child(execBody(args));
    int code = child.finish();
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(child.out, c.out);
    if (c.errHas.empty()){
      EXPECT_EQ(child.err, "");
    }else{
      EXPECT_NE(child.err.find(c.errHas), std::string::npos) << child.err;
    }
  }
}

TEST(CacheUtilityCommandLine, DebugOptionSetsThreshold){
  char tmpl[] = "/tmp/vorn-debugopt-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  Child seven(execBody({cacheBin, "-g", "7", "-p", dir, "-s", "live"}));
  pid_t pid = seven.id();
  EXPECT_EQ(seven.finish(), 0);
  EXPECT_EQ(seven.out, "");
  // The same command runs with levels 7, 2 and x, and this INFO line must appear at 7 but not at
  // 2.
  EXPECT_EQ(logLines(seven.err, "INFO", "VornUtilCache", "src/utils/cache_program.cpp",
                     "Wiping 0 cached files for stream live", pid), 1u) << seven.err;

  Child two(execBody({cacheBin, "-g", "2", "-p", dir, "-s", "live"}));
  EXPECT_EQ(two.finish(), 0);
  EXPECT_EQ(two.err.find("INFO|"), std::string::npos) << two.err;

  // "x" reads as 0: only NONE lines remain, and the program logs none.
  Child quiet(execBody({cacheBin, "-g", "x", "-p", dir, "-s", "live"}));
  EXPECT_EQ(quiet.finish(), 0);
  EXPECT_EQ(quiet.err, "");
  // rmdir succeeds only on an empty folder, so this also checks that the three runs left nothing
  // behind.
  EXPECT_EQ(rmdir(dir.c_str()), 0);
}

TEST(Options, GettersTakeLastValueAndKeepAll){
  LevelGuard g;
  Util::Config conf("prog");
  declare(conf, {
      {"num", "{\"short\":\"n\",\"long\":\"num\",\"arg\":\"integer\",\"default\":0,\"help\":\"N.\"}"},
      {"flag", "{\"short\":\"f\",\"long\":\"flag\",\"help\":\"F.\"}"}});
  EXPECT_EQ(conf.getInteger("num"), 0);
  EXPECT_EQ(conf.getString("num"), "0");
  EXPECT_FALSE(conf.getBool("flag"));
  const Util::Config &constConf = conf;
  // The two overloads differ for a declared option without a value: the const one gives an empty
  // string, the other an empty array.
  EXPECT_EQ(printed(constConf.getOption("version", true)), "\"\"");
  EXPECT_EQ(printed(conf.getOption("version", true)), "[]");

  Args a{"prog", "-n", "3", "--num=9", "-f", "-g", "6"};
  ASSERT_TRUE(conf.readCommandLine(a.argc(), a.argv()));
  EXPECT_EQ(conf.getInteger("num"), 9);
  // Given values are appended behind the default, and the single-value getters read the last one.
  // With default 0, -n 3 and --num=9, the list holds three entries and getInteger returns 9.
  EXPECT_EQ(printed(conf.getOption("num", true)), "[0,\"3\",\"9\"]");
  EXPECT_TRUE(conf.getBool("flag"));
  EXPECT_EQ(Util::debugLevel, 6u);
  EXPECT_TRUE(conf.hasOption("num"));
  // Asking with hasOption is harmless for an undeclared name, whereas the getters end the process.
  EXPECT_FALSE(conf.hasOption("nope"));

  std::deque<std::string> shortForm, longForm;
  conf.fillEffectiveArgs(shortForm, false);
  conf.fillEffectiveArgs(longForm, true);
  // Options come out in key order (debug, flag, num), not in the order given, and only the last
  // value of num is passed on.
  EXPECT_EQ(shortForm, (std::deque<std::string>{"-g", "6", "-f", "-n", "9"}));
  EXPECT_EQ(longForm, (std::deque<std::string>{"--debug", "6", "--flag", "--num", "9"}));
}

TEST(Options, DebugLevelOnlyAfterSuccessfulParse){
  LevelGuard g;
  Util::debugLevel = 4;
  Util::Config needsFile("prog");
  needsFile.declareOption("file", "{\"arg_num\":1,\"arg\":\"string\",\"help\":\"Input.\"}");
  Args missing{"prog", "-g", "7"};
  // file is positional and has no default, so leaving it out makes the parse fail. The level 7 is
  // stored in the options but not applied to Util::debugLevel.
  EXPECT_FALSE(needsFile.readCommandLine(missing.argc(), missing.argv()));
  EXPECT_EQ(Util::debugLevel, 4u);
  EXPECT_EQ(needsFile.getInteger("debug"), 7); // parsed values stay

  Util::Config conf("prog");
  declare(conf, {
      {"file", "{\"arg_num\":1,\"arg\":\"string\",\"help\":\"Input.\"}"},
      {"out", "{\"arg_num\":2,\"arg\":\"string\",\"default\":\"o.txt\",\"help\":\"Output.\"}"}});
  // Positional arguments may stand between options and are numbered in order: in.txt fills file
  // and second replaces the default of out. The extra third does not make the parse fail.
  Args given{"prog", "in.txt", "-g", "x", "second", "third"};
  ASSERT_TRUE(conf.readCommandLine(given.argc(), given.argv()));
  EXPECT_EQ(Util::debugLevel, 0u);
  EXPECT_EQ(conf.getString("file"), "in.txt");
  EXPECT_EQ(conf.getString("out"), "second");

  Util::Config negative("prog");
  Args neg{"prog", "-g", "-1"};
  ASSERT_TRUE(negative.readCommandLine(neg.argc(), neg.argv()));
  // The level is unsigned, so -1 wraps to the highest 32-bit value.
  EXPECT_EQ(Util::debugLevel, 0xFFFFFFFFu);
}

TEST(Options, SharedShortLetterGoesToFirstInKeyOrder){
  LevelGuard g;
  Util::Config conf("prog");
  declare(conf, {
      {"beta", "{\"short\":\"a\",\"long\":\"beta\",\"arg\":\"string\"}"},
      {"alpha", "{\"short\":\"a\",\"arg\":\"string\"}"}});
  Args a{"prog", "-a", "1", "--beta", "2"};
  ASSERT_TRUE(conf.readCommandLine(a.argc(), a.argv()));
  // beta is declared first, but alpha sorts before it and owns the letter a. Since --beta maps to
  // that same letter, its value goes to alpha as well and beta stays empty.
  EXPECT_EQ(printed(conf.getOption("alpha", true)), "[\"1\",\"2\"]");
  EXPECT_EQ(conf.getString("beta"), "");
}

TEST(Options, LongOnlyOptionsMatchByName){
  LevelGuard g;
  Util::Config conf("prog");
  declare(conf, {
      {"zeta", "{\"long\":\"zeta\",\"arg\":\"string\"}"},
      {"omega", "{\"long\":\"omega\"}"}});
  std::ostringstream before, after;
  conf.writeUsage(before);
  Args a{"prog", "--zeta", "z", "--omega", "-g", "5"};
  ASSERT_TRUE(conf.readCommandLine(a.argc(), a.argv()));
  conf.writeUsage(after);
  EXPECT_EQ(after.str(), before.str()); // parsing adds no keys to the declared options
  EXPECT_EQ(conf.getString("zeta"), "z");
  EXPECT_TRUE(conf.getBool("omega"));
  std::deque<std::string> args;
  conf.fillEffectiveArgs(args);
  // Without a short letter the long name is used even in the default short form. debug has one and
  // appears as -g.
  EXPECT_EQ(args, (std::deque<std::string>{"-g", "5", "--omega", "--zeta", "z"}));
}

TEST(Options, FillEffectiveArgsLeavesDefaultsOut){
  LevelGuard g;
  Util::Config conf("prog");
  declare(conf, {
      {"quiet", "{\"short\":\"q\",\"long\":\"quiet\",\"default\":0}"},
      {"loud", "{\"short\":\"l\",\"long\":\"loud\",\"default\":0}"},
      {"name", "{\"short\":\"N\",\"long\":\"name\",\"arg\":\"string\"}"},
      {"port", "{\"short\":\"p\",\"long\":\"port\",\"arg\":\"integer\",\"default\":80}"},
      {"pos", "{\"arg_num\":1,\"arg\":\"string\"}"}});
  Args a{"prog", "-l", "-N", "a", "--name", "b", "file"};
  ASSERT_TRUE(conf.readCommandLine(a.argc(), a.argv()));
  std::deque<std::string> args;
  conf.fillEffectiveArgs(args);
  // quiet and port were not given, so they are left out. name was given twice and keeps only b,
  // and the positional file is omitted although it was given.
  EXPECT_EQ(args, (std::deque<std::string>{"-l", "-N", "b"}));
}

TEST(Options, DeclarationForms){
  Util::Config conf("prog");
  JSON::Value spec;
  // A value list already present in the declaration takes precedence over the default.
  spec["value"].pushBack("given");
  spec["default"] = "ignored";
  spec["arg"] = "string";
  conf.declareOption("kept", spec);
  EXPECT_EQ(conf.getString("kept"), "given");
  // Text cut off in the middle of the JSON still declares the name, so a later lookup does not end
  // the process.
  conf.declareOption("broken", "{\"short\":\"b\",\"arg\":");
  EXPECT_TRUE(conf.hasOption("broken"));
  conf.declareOption("nothing", nullptr);
  EXPECT_EQ(conf.getString("nothing"), "");
  conf.declareOption("kept", "{\"default\":5}"); // replaces the earlier one
  EXPECT_EQ(conf.getInteger("kept"), 5);
}

TEST(Options, UsageLayout){
  Util::Config conf("tool");
  declare(conf, {
      {"src", "{\"arg_num\":1,\"arg\":\"string\",\"help\":\"Source.\"}"},
      {"dst", "{\"arg_num\":2,\"arg\":\"string\",\"default\":\"out\",\"help\":\"Destination.\"}"},
      {"level", "{\"short\":\"l\",\"long\":\"level\",\"arg\":\"integer\",\"help\":\"Level.\"}"},
      {"zz-only-long", "{\"long\":\"zz-only-long\",\"help\":\"Long.\"}"}});
  std::ostringstream out;
  conf.writeUsage(out);
  // The help column starts two spaces after the longest label: "--zz-only-long" has 14 characters,
  // so texts begin at column 16. Rows are sorted by label, which puts the dashes ahead of dst and
  // src. The first line instead follows arg_num and sets dst in brackets because it has a default.
  EXPECT_EQ(out.str(), "Usage: tool [options] src [dst]\n\n"
                       "--debug, -g     (integer) The debug level at which messages need to be printed.\n"
                       "--help, -h      Display usage and version information, then exit.\n"
                       "--level, -l     (integer) Level.\n"
                       "--version, -v   Display library and application version, then exit.\n"
                       "--zz-only-long  Long.\n"
                       "dst             (string) Destination.\n"
                       "src             (string) Source.\n");

  Util::Config plain("x");
  std::ostringstream common;
  plain.writeUsage(common);
  // With only the built-in options the longest label is "--version, -v" at 13 characters, so the
  // texts begin at column 15.
  EXPECT_EQ(common.str(), "Usage: x [options]\n\n"
                          "--debug, -g    (integer) The debug level at which messages need to be printed.\n"
                          "--help, -h     Display usage and version information, then exit.\n"
                          "--version, -v  Display library and application version, then exit.\n");
}

TEST(Options, UndeclaredOptionEndsProcessWith37){
  struct Case{
    const char *what;
    std::function<void()> body;
    const char *name;
  };
  std::vector<Case> cases = {
      {"getString", []{Util::Config("p").getString("nope");}, "nope"},
      {"getInteger", []{Util::Config("p").getInteger("nope");}, "nope"},
      {"getBool", []{Util::Config("p").getBool("nope");}, "nope"},
      {"getOption", []{
         // The object must be const here to reach the const overload of getOption.
         const Util::Config c("p");
         c.getOption("nope", true);
       }, "nope"},
      {"usage without command name", []{
         std::ostringstream o;
         Util::Config().writeUsage(o);
       }, "cmd"},
  };
  for (const Case &c : cases){
    SCOPED_TRACE(c.what);
    // The body runs directly in the forked copy, without exec. If the access returned normally,
    // Child would exit with 0 and the check for 37 would fail.
    Child child(c.body);
    EXPECT_EQ(child.finish(), 37);
    EXPECT_EQ(child.out, std::string("Fatal error: a non-existent option '") + c.name + "' was accessed.\n");
  }
}

TEST(Options, HelpFromReadCommandLineExitsZero){
  Child child([]{
    Util::Config conf("x");
    Args a{"x", "--help"};
    conf.readCommandLine(a.argc(), a.argv());
    // Reached only if readCommandLine returns, so exit code 0 shows that --help ended the process
    // from inside the parser.
    _exit(99);
  });
  EXPECT_EQ(child.finish(), 0);
  EXPECT_EQ(child.out.substr(0, 20), "Usage: x [options]\n\n");
  EXPECT_EQ(child.out.substr(child.out.size() - versionText.size()), versionText);
}

TEST(ThreadContext, SettersCutAndTerminate){
  // Runs in a thread of its own because the names belong to the thread. The check after join
  // confirms that the main thread's stream name is still empty. Long input is cut: 300 characters
  // leave 255 for the stream, and 100 leave 63 for the uuid.
  std::thread([]{
    Util::setThreadStreamName(std::string(300, 's'));
    EXPECT_EQ(std::string(Util::threadStreamName, strlen(Util::threadStreamName)), std::string(255, 's'));
    Util::setThreadStreamName("live");
    EXPECT_STREQ(Util::threadStreamName, "live");
    Util::setThreadUuid(std::string(100, 'u'));
    EXPECT_EQ(std::string(Util::threadUuid, strlen(Util::threadUuid)), std::string(63, 'u'));
  }).join();
  EXPECT_STREQ(Util::threadStreamName, "");
}

TEST(ExitReason, FirstReasonWinsPerThread){
  LevelGuard g;
  Util::debugLevel = DLVL_INFO;
  testing::internal::CaptureStderr();
  // Each thread starts with the reason UNKNOWN, so a new one is used wherever a fresh first reason
  // is needed. Joining each before the next starts keeps the log lines in order.
  std::thread([]{
    Util::recordExitReason("CLEAN_TEST", "first %d", 1);
    Util::recordExitReason("OTHER", "second");
    EXPECT_STREQ(Util::exitReasonCode, "CLEAN_TEST");
    EXPECT_STREQ(Util::exitReasonText, "first 1");
  }).join();
  std::thread([]{
    EXPECT_STREQ(Util::exitReasonCode, "UNKNOWN");
    Util::recordExitReason("READ_START_FAILURE", "%s", std::string(300, 'r').c_str());
    EXPECT_EQ(std::string(Util::exitReasonText), std::string(254, 'r'));
  }).join();
  std::thread([]{
    // An empty text does not count as a reason: the code stays UNKNOWN, and the next call can
    // still set one.
    Util::recordExitReason("CLEAN_X", "%s", "");
    EXPECT_STREQ(Util::exitReasonCode, "UNKNOWN");
    // Level 0 silences the log line but does not stop the reason from being stored.
    Util::debugLevel = 0;
    Util::recordExitReason("CLEAN_Y", "quiet");
    EXPECT_STREQ(Util::exitReasonText, "quiet");
  }).join();
  std::string err = testing::internal::GetCapturedStderr();
  // Five calls give two lines: the repeated reason and the empty one are ignored, and the last is
  // silenced by the level.
  EXPECT_EQ(countOf(err, "\n"), 2u) << err;
  EXPECT_EQ(logLines(err, "INFO", program_invocation_short_name, "lib/config.cpp",
                     "Logging clean exit reason: first 1", getpid()), 1u) << err;
  EXPECT_EQ(logLines(err, "FAIL", program_invocation_short_name, "lib/config.cpp",
                     "Logging unclean exit reason: " + std::string(254, 'r'), getpid()), 1u) << err;
}

TEST(OwnExecutable, PathFolderAndSibling){
  char real[PATH_MAX];
  ASSERT_NE(realpath((binDir + "/test/config_test").c_str(), real), nullptr);
  std::string path = Util::ownExecutablePath();
  EXPECT_EQ(path, real);
  std::string dir = Util::ownExecutableDir();
  // The folder must end in a slash, since a bare file name is appended to it here.
  EXPECT_EQ(dir + "config_test", path);
  EXPECT_EQ(Util::ownSiblingPath("VornUtilLog"), dir + "VornUtilLog");
}

TEST(OwnExecutable, PathTooLongGivesNothing){
  char tmpl[] = "/tmp/config_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::vector<std::string> made;
  // Starts at 23 characters and adds 61 per step: eight steps reach 511, so a ninth is made and
  // the path ends at 572. Each name has only 60 characters, so mkdir accepts it.
  while (dir.size() < 520){
    dir += "/" + std::string(60, 'd');
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    made.push_back(dir);
  }
  std::string copy = dir + "/config_signal_child";
  std::string cmd = "cp " + childProg + " " + copy;
  ASSERT_EQ(system(cmd.c_str()), 0);
  Child child(execBody({copy, "exe"}));
  EXPECT_EQ(child.reportLine(), "path ");
  EXPECT_EQ(child.reportLine(), "sibling ");
  EXPECT_EQ(child.finish(), 0);
  unlink(copy.c_str());
  // Removal goes from the innermost folder outwards, because rmdir refuses a folder that still has
  // entries.
  for (auto it = made.rbegin(); it != made.rend(); ++it){rmdir(it->c_str());}
  rmdir(tmpl);
}

TEST(RunningState, TerminationSignalRecordsSender){
  struct Case{
    int sig;
    const char *descr;
  };
  for (const Case &c : {Case{SIGTERM, "Terminated"}, Case{SIGINT, "Interrupt"}, Case{SIGHUP, "Hangup"}}){
    SCOPED_TRACE(c.descr);
    Child child(execBody({childProg, "run", "0"}));
    pid_t pid = child.id();
    // Waiting for "ready" ensures that the child has finished its setup; a signal sent sooner
    // could meet the default action and kill it.
    ASSERT_EQ(child.reportLine(), "ready");
    ASSERT_EQ(kill(pid, c.sig), 0);
    // This test process is the sender, so its own pid must be named, as in "signal Terminated (15)
    // from process 4242".
    std::string reason = "signal " + std::string(c.descr) + " (" + std::to_string(c.sig) + ") from process " +
                         std::to_string(getpid());
    EXPECT_EQ(child.reportLine(), "stopped CLEAN_SIGNAL|" + reason);
    EXPECT_EQ(child.finish(), 0);
    EXPECT_EQ(logLines(child.err, "INFO", "config_signal_child", "lib/config.cpp", "Logging clean exit reason: " + reason,
                       pid), 1u) << child.err;
  }
}

TEST(RunningState, EarlierReasonStays){
  Child child(execBody({childProg, "run", "0", "early"}));
  ASSERT_EQ(child.reportLine(), "ready");
  kill(child.id(), SIGINT);
  // The reason recorded before the signal is kept, following the rule that the first one wins.
  EXPECT_EQ(child.reportLine(), "stopped TEST_EARLY|early reason");
  EXPECT_EQ(child.finish(), 0);
}

TEST(RunningState, HangupFromTerminalHasNoSender){
  Child child(execBody({childProg, "run", "0"}), true);
  ASSERT_EQ(child.reportLine(), "ready");
  child.closeTerminal(); // the kernel hangs the terminal up and signals its session
  // The kernel sends this hangup, so the text has no "from process" part, unlike a SIGHUP sent
  // with kill.
  EXPECT_EQ(child.reportLine(), "stopped CLEAN_SIGNAL|signal Hangup (1)");
  EXPECT_EQ(child.finish(), 0);
}

TEST(RunningState, BacktraceFromFifthLateSignalOn){
  // The counts sit on both sides of the limit. The first SIGTERM stops the program and is not
  // counted as late.
  for (int late : {4, 5, 6}){
    SCOPED_TRACE(late);
    Child child(execBody({childProg, "run", std::to_string(late)}));
    ASSERT_EQ(child.reportLine(), "ready");
    kill(child.id(), SIGTERM);
    ASSERT_EQ(child.reportLine().substr(0, 21), "stopped CLEAN_SIGNAL|");
    for (int i = 1; i <= late; ++i){
      // One at a time: a second pending SIGTERM would merge with the first.
      kill(child.id(), i % 2 ? SIGTERM : SIGHUP);
      ASSERT_EQ(child.reportLine(), "inactive " + std::to_string(i));
    }
    EXPECT_EQ(child.finish(), 0);
    // Backtrace[1] appears once per trace, so counting it counts traces: 4 late signals give 0, 5
    // give 1 and 6 give 2.
    EXPECT_EQ(countOf(child.err, "|Backtrace[1]: "), (size_t)(late > 4 ? late - 4 : 0)) << child.err;
    EXPECT_EQ(countOf(child.err, "Logging clean exit reason"), 1u);
  }
}

TEST(RunningState, SigpipeDoesNotEndProcess){
  Child child(execBody({childProg, "pipe"}));
  // The failed write is reported as an ordinary error. Had SIGPIPE killed the child, finish would
  // return 1013.
  EXPECT_EQ(child.reportLine(), "epipe");
  EXPECT_EQ(child.finish(), 0);
}

TEST(RunningState, ChildSignalDisposition){
  struct Case{
    const char *before;
    const char *after;
  };
  // A default or ignored SIGCHLD ends up ignored, while one that already had a handler stays
  // handled. SIGUSR2 is ignored in all three cases.
  for (const Case &c : {Case{"default", "SIGCHLD ign SIGUSR2 ign"}, Case{"ignore", "SIGCHLD ign SIGUSR2 ign"},
                        Case{"handler", "SIGCHLD handler SIGUSR2 ign"}}){
    SCOPED_TRACE(c.before);
    Child child(execBody({childProg, "chld", c.before}));
    EXPECT_EQ(child.reportLine(), c.after);
    if (std::string(c.before) == "handler"){
      std::string reaped = child.reportLine();
      ASSERT_EQ(reaped.substr(0, 7), "reaped ");
      EXPECT_EQ(child.finish(), 0);
      // From "reaped 812" the pid 812 is taken, and the log must name that same process as the
      // sender of SIGCHLD.
      EXPECT_EQ(logLines(child.err, "HIGH", "config_signal_child", "lib/config.cpp",
                         "Received signal Child exited (17) from process " + reaped.substr(7)), 1u) << child.err;
    }else{
      EXPECT_EQ(child.finish(), 0);
    }
  }
}

TEST(RunningState, StopShutsListeningSocketDown){
  struct Case{
    const char *mode;
    int sig;
    const char *accept;
  };
  // accept gives EINVAL on a listener that was shut down and EAGAIN on one that is still open with
  // no client waiting. So SIGTERM and SIGINT shut it down in plain mode, while SIGHUP, or SIGTERM
  // in busy mode, leaves it open.
  for (const Case &c : {Case{"plain", SIGTERM, "EINVAL"}, Case{"plain", SIGINT, "EINVAL"},
                        Case{"plain", SIGHUP, "EAGAIN"}, Case{"busy", SIGTERM, "EAGAIN"}}){
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.sig));
    Child child(execBody({childProg, "server", c.mode}));
    ASSERT_EQ(child.reportLine(), "ready");
    kill(child.id(), c.sig);
    EXPECT_EQ(child.reportLine(), c.accept);
    EXPECT_EQ(child.finish(), 0);
  }
}

TEST(RunningState, UserSwitch){
  std::string fatal = "Fatal error: a non-existent option 'username' was accessed.\n";
  // The result points to storage owned by the C library that a later lookup may overwrite, so do
  // not add another lookup before its last use below.
  struct passwd *nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Changing user needs privilege, so the expected results depend on who runs the tests.
  bool root = geteuid() == 0;
  std::string self = "uid " + std::to_string(getuid()) + " gid " + std::to_string(getgid());

  // Asking for root leaves the ids as they were and logs nothing, whoever runs the test.
  Child same(execBody({childProg, "user", "root"}));
  EXPECT_EQ(same.reportLine().substr(0, self.size()), self);
  EXPECT_EQ(same.finish(), 37); // the option is gone once used
  EXPECT_EQ(same.out, fatal);
  EXPECT_EQ(same.err, "");

  Child unknown(execBody({childProg, "user", "no-such-user-vorn"}));
  std::string line = unknown.reportLine();
  int code = unknown.finish();
  EXPECT_EQ(logLines(unknown.err, "ERROR", "config_signal_child", "lib/config.cpp",
                     "Error: could not setuid no-such-user-vorn: could not get PID"), 1u) << unknown.err;
  if (root){
    EXPECT_EQ(code, 1); // never carries on as root
  }else{
    // Without root the failed lookup is logged but the program goes on under its own ids, then
    // ends with 37 when it reads the option that was removed.
    EXPECT_EQ(line.substr(0, self.size()), self);
    EXPECT_EQ(code, 37);
  }

  Child other(execBody({childProg, "user", "nobody"}));
  line = other.reportLine();
  code = other.finish();
  if (root){
    // Besides the user and group ids, the list of supplementary groups must have shrunk to a
    // single entry.
    EXPECT_EQ(line, "uid " + std::to_string(nobody->pw_uid) + " gid " + std::to_string(nobody->pw_gid) + " groups 1");
    EXPECT_EQ(logLines(other.err, "INFO", "config_signal_child", "lib/config.cpp", "Change user to nobody"), 1u)
        << other.err;
    EXPECT_EQ(code, 37);
  }else if (getuid() != nobody->pw_uid){
    // Checked only when the tests do not already run as nobody, since otherwise there would be no
    // change to refuse.
    EXPECT_EQ(logLines(other.err, "ERROR", "config_signal_child", "lib/config.cpp",
                       "Error: could not setuid nobody: not allowed"), 1u) << other.err;
    EXPECT_EQ(line.substr(0, self.size()), self);
  }
}
