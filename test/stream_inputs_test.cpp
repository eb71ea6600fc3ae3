#include "lib/config.h"
#include "lib/defines.h"
#include "lib/json.h"
#include "lib/procs.h"
#include "lib/stream.h"
#include "lib/timing.h"
#include "test/support/fake_controller.h"
#include "test/support/shm_testing.h"
#include "test/support/util_fixtures.h"
#include <csignal>
#include <cstdio>
#include <ctime>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using VornTest::ControllerPage;

// POSIX leaves the declaration of this array to the program; it ends with a null pointer, which
// stops the loop in environment().
extern char **environ;

namespace{
  using Overrides = std::map<std::string, std::string>;

  // Publishes a JSON value in packed form under a page name, and the page lasts as long as the
  // object.
  struct PackedPage : VornTest::PackedPage{
    PackedPage(const std::string &name, const JSON::Value &value) : VornTest::PackedPage(name, value.toPacked()){}
  };

  JSON::Value parse(const std::string &text){return JSON::parseText(text);}

  // The option kinds differ on purpose: "size" is a number, "loop" has no type and acts as a bare
  // flag, "files" repeats its option for each list entry, and "plain" has no option to pass.
  // "hidden" is internal: it reaches the command line from an override but is ignored when it
  // stands in the stream settings.
  const char *fakeInput = R"({"name": "FAKE", "source_match": "fake:*", "priority": 9,
    "required": {"size": {"option": "--size", "type": "uint"}},
    "optional": {"loop": {"option": "--loop"}, "files": {"option": "-f", "type": "inputlist"}, "plain": {}},
    "internal": {"hidden": {"option": "--hidden"}}})";

  // SRT has no push_urls yet is expected to take "srt:" targets by its key, with that prefix
  // removed. NONAME matches "nn:*" but has no name to build a program from, so a push to it gives
  // 0. The TS patterns cover a star in the middle, at the end and at the start, and no star.
  const char *connectors = R"({
    "SRT": {"name": "FAKESRT"},
    "NONAME": {"push_urls": ["nn:*"]},
    "TS": {"name": "FAKETS", "push_urls": ["/*.ts", "tsudp://*", "*.flv?", "ab"]}})";

  // Copies the "NAME=value" strings into a set, so a later setenv can't alter the snapshot and the
  // order of the variables doesn't affect a comparison.
  std::set<std::string> environment(){
    std::set<std::string> out;
    for (char **e = environ; *e; ++e){out.insert(*e);}
    return out;
  }

  struct Record{
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string fd[3];
  };

  /// Whether pid is still a child of this process (so never a reused pid).
  bool ownChild(pid_t pid){
    std::string stat = VornTest::readFile("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold spaces or ")", so parsing starts
    // after the last one. For "12 (a) b) S 34" that leaves " S 34", giving state S and parent 34.
    size_t close = stat.rfind(')');
    if (close == std::string::npos){return false;}
    int ppid = 0;
    char st = 0;
    return sscanf(stat.c_str() + close + 1, " %c %d", &st, &ppid) == 2 && ppid == getpid();
  }

  /// The stand-ins' records, their mode and the controller pages of a test.
  struct InputEnv{
    VornTest::ScopedTmp tmp;
    VornTest::FakeController ctl;
    VornTest::TempFolder records, scripts;
    // At level 6 a launched input is expected to get "--debug 6". Tests that nest a guard at 4
    // expect no such pair.
    VornTest::LevelGuard level{6};
    // Held by pointer so that a test can drop or replace a page halfway through.
    std::unique_ptr<PackedPage> caps, conf;
    std::vector<std::unique_ptr<ControllerPage>> pages;
    // This initialiser runs before the constructor body, so it holds the budget from before the
    // 5000 set there.
    uint64_t savedBudget = Util::inputWaitBudgetMs;

    explicit InputEnv(const std::string &mode = "hold"){
      // Set in this process because the launched programs inherit it; the destructor unsets it
      // again.
      setenv("STANDIN_RECORD_DIR", records.path().c_str(), 1);
      setenv("STANDIN_MODE", mode.c_str(), 1);
      // Values left over in the calling environment would reach the children and upset the checks
      // on these two variables.
      unsetenv("VORN_ORIGINAL_SOURCE");
      unsetenv("VORNPROVIDER");
      capabilities("[" + std::string(fakeInput) + "]");
      // The odd values are deliberate: "12abc" must come out as "--size 12", the string "0" still
      // switches "--loop" on, and the list gives "-f a -f b".
      config(R"({"source": "fake:$stream-$wday", "size": "12abc", "loop": "0", "files": ["a", "b"]})");
      Util::inputWaitBudgetMs = 5000;
    }
    ~InputEnv(){
      for (const std::string &name : records.entries()){
        // Record names end in "-" and the pid, so "VornInFAKE-123" gives 123. A name without a
        // number there gives 0.
        pid_t pid = atoi(name.substr(name.rfind('-') + 1).c_str());
        // kill with pid 0 would signal the whole process group, this test included, and a pid that
        // is no longer a child may belong to an unrelated process.
        if (pid > 0 && ownChild(pid)){kill(pid, SIGTERM);}
      }
      unsetenv("STANDIN_RECORD_DIR");
      unsetenv("STANDIN_MODE");
      Util::inputWaitBudgetMs = savedBudget;
    }
    // Replaces the capabilities page; the arguments are JSON text pasted in as they are, so each
    // must be a complete array or object.
    void capabilities(const std::string &inputs, const std::string &conns = connectors,
                      const std::string &writers = "[]"){
      // Old and new page share one name. With only the second reset, the new page would be built
      // first and the old one destroyed after it, so the old one has to go beforehand.
      caps.reset();
      caps.reset(new PackedPage("/VrnCapa", parse("{\"inputs\": " + inputs + ", \"connectors\": " + conns +
                                                   ", \"internal_writers\": " + writers + "}")));
    }
    // Settings are stored under the base name: launches of "live+Cam" or "live+t" find the page
    // for "live".
    void config(const std::string &json, const std::string &stream = "live"){
      conf.reset();
      conf.reset(new PackedPage("/VrnSCnf" + stream, parse(json)));
    }
    /// A synchronous trigger handler: a shell script printing answer.
    void trigger(const std::string &type, const std::string &answerCommand){
      std::string path = scripts.at(type);
      // The script reads its input to the end before answering, so the side that writes the
      // trigger data doesn't meet a closed pipe.
      VornTest::writeFile(path, "#!/bin/sh\ncat >/dev/null\n" + answerCommand + "\n");
      chmod(path.c_str(), 0700);
      auto *p = new ControllerPage("/VrnTRGR" + type, {{"url", 0x30, 256}, {"sync", 0x17, 8}, {"streams", 0x40, 256},
                                                       {"params", 0x30, 64}, {"default", 0x30, 64}});
      p->setString("url", path);
      p->setInt("sync", 1);
      // The vector owns the page from here. A second call for the same type adds a page without
      // removing the first, so a test that changes an answer clears pages first.
      pages.emplace_back(p);
    }
    std::vector<std::string> recordNames(){
      std::vector<std::string> out;
      for (const std::string &n : records.entries()){
        // Names containing ".tmp" are left out, so only files under their final name count as
        // started programs.
        if (n.find(".tmp") == std::string::npos){out.push_back(n);}
      }
      return out;
    }
    bool record(const std::string &program, pid_t pid, Record &rec){
      std::string path = records.at(program + "-" + std::to_string(pid));
      // The program runs on its own after the launch, so its file may come later; 500 tries of 10
      // ms allow about five seconds.
      for (int i = 0; i < 500 && access(path.c_str(), F_OK); ++i){usleep(10000);}
      std::string text = VornTest::readFile(path);
      if (text.empty()){return false;}
      size_t at = 0;
      while (at < text.size()){
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        // A last line without a newline ends the loop here; adding 1 to npos would wrap to 0 and
        // start over.
        at = end == std::string::npos ? text.size() : end + 1;
        if (!line.compare(0, 4, "arg:")){rec.args.push_back(line.substr(4));}
        if (!line.compare(0, 4, "env:")){
          // Splits at the first "=", so values may contain more of them: "env:A=b=c" has eq at 5
          // and stores "b=c" under "A".
          size_t eq = line.find('=');
          rec.env[line.substr(4, eq - 4)] = line.substr(eq + 1);
        }
        // "fd0:/dev/null" stores "/dev/null" in fd[0]. A line with nothing after the colon is
        // skipped and leaves the string empty.
        if (line.size() > 4 && line[0] == 'f' && line[1] == 'd'){rec.fd[line[2] - '0'] = line.substr(4);}
      }
      return true;
    }
  };

  // "%u" gives 1 for Monday to 7 for Sunday in local time, the form expected for $wday in a
  // source.
  std::string weekday(){
    time_t now = time(0);
    struct tm t;
    localtime_r(&now, &t);
    char buf[8];
    strftime(buf, sizeof(buf), "%u", &t);
    return buf;
  }

  std::string ownFd(int fd){
    char buf[512];
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof(buf) - 1);
    return n < 0 ? "" : std::string(buf, (size_t)n);
  }

  bool has(const std::string &text, const std::string &part){return text.find(part) != std::string::npos;}
}// namespace

// Both strings are passed by reference and rewritten: "Live Cam?x=1" becomes "live+Cam", with the
// base name in lower case, the space turned into the wildcard separator and the part from "?"
// dropped. The source comes back with its variables filled in.
TEST(StartingInputs, ArgumentsEnvironmentAndDescriptors){
  InputEnv s;
  std::set<std::string> before = environment();
  std::string name = "Live Cam?x=1", source;
  int pid = 0;
  ASSERT_TRUE(Util::launchInput(name, source, true, false, {}, &pid));
  EXPECT_EQ(environment(), before);
  EXPECT_EQ(name, "live+Cam");
  std::string used = "fake:live+Cam-" + weekday();
  EXPECT_EQ(source, used);
  Record rec;
  ASSERT_TRUE(s.record("VornInFAKE", pid, rec));
  std::string dir = Util::ownExecutableDir();
  std::vector<std::string> want = {dir + "VornInFAKE", "--size", "12", "-f", "a", "-f", "b", "--loop",
                                   "--debug", "6", "-s", "live+Cam", used};
  EXPECT_EQ(rec.args, want);
  // The child gets the source as configured, before $stream and $wday are replaced, next to the
  // resolved one in its last argument.
  EXPECT_EQ(rec.env["VORN_ORIGINAL_SOURCE"], "fake:$stream-$wday");
  EXPECT_EQ(rec.env["PARENT_PID"], std::to_string(getpid()));
  EXPECT_FALSE(rec.env.count("VORNPROVIDER"));
  EXPECT_EQ(rec.env["STANDIN_MODE"], "hold");
  EXPECT_EQ(rec.fd[0], "/dev/null");
  EXPECT_EQ(rec.fd[1], "/dev/null");
  EXPECT_EQ(rec.fd[2], ownFd(2));
  EXPECT_TRUE(Util::inputSemaphoreBusy("live+Cam"));
}

TEST(StartingInputs, OverridesDebugLevelAndProvider){
  InputEnv s("exit");
  setenv("VORN_ORIGINAL_SOURCE", "from-parent", 1);
  std::set<std::string> before = environment();
  VornTest::LevelGuard level(4);
  std::string name = "live+ov", source;
  int pid = 0;
  Overrides o = {{"size", "7"}, {"hidden", "1"}, {"loop", ""}, {"dontWaitForStream", ""}};
  ASSERT_TRUE(Util::launchInput(name, source, true, true, o, &pid));
  EXPECT_EQ(environment(), before);
  Record rec;
  ASSERT_TRUE(s.record("VornInFAKE", pid, rec));
  std::vector<std::string> want = {Util::ownExecutableDir() + "VornInFAKE", "--size", "7", "-f", "a", "-f", "b",
                                   "--hidden", "-s", "live+ov", "fake:live+ov-" + weekday()};
  EXPECT_EQ(rec.args, want);
  // A value already present in the parent is passed on and not replaced by the configured source.
  EXPECT_EQ(rec.env["VORN_ORIGINAL_SOURCE"], "from-parent");
  EXPECT_EQ(rec.env["VORNPROVIDER"], "1");
  // A later start without the flag is not told it is a provider.
  name = "live+ov2";
  // The source is emptied first because the launch above filled it in, and a non-empty source
  // counts as given by the caller.
  ASSERT_TRUE(Util::launchInput(name, source = "", true, false, {{"dontWaitForStream", ""}}, &pid));
  Record second;
  ASSERT_TRUE(s.record("VornInFAKE", pid, second));
  EXPECT_FALSE(second.env.count("VORNPROVIDER"));
  unsetenv("VORN_ORIGINAL_SOURCE");
}

// With "exec" set, the program name is used as it stands, without the "VornIn" prefix. The source
// is given directly and has no variables, so the original and the used one are both "ex:1".
TEST(StartingInputs, ExecNamesTheProgram){
  InputEnv s("exit");
  s.capabilities(R"([{"name": "EX", "exec": "fake_exec_input", "source_match": "ex:*"}])");
  VornTest::LevelGuard level(4);
  std::string name = "live+ex", source = "ex:1";
  int pid = 0;
  ASSERT_TRUE(Util::launchInput(name, source, true, false, {{"dontWaitForStream", ""}}, &pid));
  Record rec;
  ASSERT_TRUE(s.record("fake_exec_input", pid, rec));
  std::vector<std::string> want = {Util::ownExecutableDir() + "fake_exec_input", "-s", "live+ex", "ex:1"};
  EXPECT_EQ(rec.args, want);
  EXPECT_EQ(rec.env["VORN_ORIGINAL_SOURCE"], "ex:1");
}

TEST(StartingInputs, NonForkingStart){
  struct Case{
    std::string mode, input;
    int status;
  } cases[] = {
      {"exit7", fakeInput, 7},
      {"exit7", R"({"name": "GONE", "exec": "no_such_input_program", "source_match": "fake:*"})", 42},
  };
  for (const Case &c : cases){
    InputEnv s(c.mode);
    s.capabilities("[" + c.input + "]");
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (!child){
      std::string name = "live+nofork", source;
      Util::launchInput(name, source, false, false, {});
      // Reached only if launchInput returns. 99 matches neither expected status, and _exit keeps
      // the child from running the rest of the tests or the destructor of s.
      _exit(99);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.input;
    // The program that couldn't be run has left no record to read.
    if (c.status != 7){continue;}
    Record rec;
    ASSERT_TRUE(s.record("VornInFAKE", child, rec)); // execve keeps the pid
    EXPECT_EQ(rec.fd[0], "/dev/null");
    EXPECT_EQ(rec.fd[1], "/dev/null");
    EXPECT_FALSE(rec.env.count("PARENT_PID"));
  }
}

// Runs 5 states with both provider and throughboot settings, 20 launches in all. Each must
// succeed; what differs is whether it first waits out the 300 ms budget.
TEST(StartingInputs, StateGating){
  InputEnv s("exit");
  Util::inputWaitBudgetMs = 300;
  for (int state = 0; state <= 4; ++state){
    for (bool provider : {false, true}){
      for (bool throughboot : {false, true}){
        std::string stream = "live+g" + std::to_string(state);
        VornTest::PlainPage page("/VrnSTATE" + stream, std::string(1, (char)state));
        // This skips the wait for the stream to come up after the start, not the wait on the state
        // page that is measured here.
        Overrides o = {{"dontWaitForStream", ""}};
        if (throughboot){o["throughboot"] = "";}
        // States 0 and 4 go ahead at once, 3 only for a provider and 2 only with throughboot; 1
        // waits in all four combinations. State 3 without the provider flag must therefore take at
        // least 300 ms. That makes 8 waiting launches, or about 2.4 seconds.
        bool atOnce = state == 0 || state == 4 || (provider && state == 3) || (state == 2 && throughboot);
        uint64_t start = Util::monotonicMs();
        std::string source;
        EXPECT_TRUE(Util::launchInput(stream, source, true, provider, o));
        uint64_t took = Util::monotonicMs() - start;
        std::string what = stream + (provider ? " provider" : "") + (throughboot ? " throughboot" : "");
        if (atOnce){
          EXPECT_LT(took, 250u) << what;
        }else{
          EXPECT_GE(took, 300u) << what;
        }
      }
    }
  }
}

// The default "hold" mode keeps the first input running, so the second launch finds the stream
// active. That counts as success but starts nothing: second stays 0 and no record is added.
// "alwaysStart" launches another one anyway.
TEST(StartingInputs, ActiveStreamLeftAlone){
  InputEnv s;
  std::string name = "live+busy", source;
  int first = 0, second = 0;
  ASSERT_TRUE(Util::launchInput(name, source, true, false, {}, &first));
  ASSERT_EQ(s.recordNames().size(), 1u);
  std::string log = VornTest::captureStderr([&]{
    EXPECT_TRUE(Util::launchInput(name, source = "", true, false, {}, &second));
  });
  EXPECT_TRUE(has(log, "Stream live+busy already active; continuing")) << log;
  EXPECT_EQ(second, 0);
  EXPECT_EQ(s.recordNames().size(), 1u);
  EXPECT_TRUE(Util::launchInput(name, source = "", true, false, {{"alwaysStart", ""}}, &second));
  EXPECT_NE(second, 0);
  Record rec;
  EXPECT_TRUE(s.record("VornInFAKE", second, rec));
}

TEST(StartingInputs, SourcesAndTriggers){
  InputEnv s("exit");
  Overrides noWait = {{"dontWaitForStream", ""}};
  std::string name = "live+t", source;
  int pid = 0;

  s.config(R"({"source": "fake:x", "hardlimit_active": true})");
  // The active hard limit in the settings refuses a start that takes its source from them.
  EXPECT_FALSE(Util::launchInput(name, source, true, false, noWait, &pid));
  source = "fake:given"; // a given source skips the limit and the triggers
  EXPECT_TRUE(Util::launchInput(name, source, true, false, noWait, &pid));

  // A source of the wrong type, an empty one and an absent one must all end in the same message.
  for (const char *bad : {R"({"source": 5})", R"({"source": ""})", R"({})"}){
    s.config(bad);
    std::string log = VornTest::captureStderr([&]{
      EXPECT_FALSE(Util::launchInput(name, source = "", true, false, noWait, &pid)) << bad;
    });
    EXPECT_TRUE(has(log, "Stream live+t not configured, no source manually given, cannot start")) << log;
  }

  s.config(R"({"source": "fake:x"})");
  s.trigger("STREAM_SOURCE", "echo 'fake:from-trigger'"); // echo ends in a newline
  ASSERT_TRUE(Util::launchInput(name, source = "", true, false, noWait, &pid));
  EXPECT_EQ(source, "fake:from-trigger");
  Record rec;
  ASSERT_TRUE(s.record("VornInFAKE", pid, rec));
  EXPECT_EQ(rec.args.back(), "fake:from-trigger");

  // The answer "no" refuses the load. The STREAM_SOURCE page is still in place, so the unchanged
  // record count shows that the refusal comes before any program starts.
  s.trigger("STREAM_LOAD", "echo no");
  size_t count = s.recordNames().size();
  EXPECT_FALSE(Util::launchInput(name, source = "", true, false, noWait, &pid));
  EXPECT_EQ(s.recordNames().size(), count);
}

TEST(StartingInputs, ComeUpWait){
  InputEnv s("exit7");
  // With a budget of 60 seconds, returning within one second shows that the wait ends when the
  // child exits and not when time runs out.
  Util::inputWaitBudgetMs = 60000;
  std::string name = "live+dies", source;
  int pid = 0;
  uint64_t start = Util::monotonicMs();
  std::string log = VornTest::captureStderr([&]{EXPECT_FALSE(Util::launchInput(name, source, true, false, {}, &pid));});
  EXPECT_LT(Util::monotonicMs() - start, 1000u);
  EXPECT_TRUE(has(log, "Input process (PID " + std::to_string(pid) + ", command: '" + Util::ownExecutableDir() +
                           "VornInFAKE' '--size' '12' ")) << log;
  EXPECT_TRUE(has(log, "shut down before stream coming online, aborting.")) << log;

  // Never online: the scaled budget runs out.
  setenv("STANDIN_MODE", "never", 1);
  Util::inputWaitBudgetMs = 200;
  name = "live+never";
  EXPECT_FALSE(Util::launchInput(name, source = "", true, false, {}, &pid));
  EXPECT_TRUE(Util::Procs::pollChild(pid));
  EXPECT_FALSE(Util::Procs::childPids.count(pid)); // outlives this process
  name = "live+single";
  // With "singular" the child must stay listed in childPids, unlike the plain start above.
  EXPECT_TRUE(Util::launchInput(name, source = "", true, false, {{"singular", ""}, {"dontWaitForStream", ""}}, &pid));
  {
    // The registry can be changed from other threads, so it is read under its own lock.
    std::lock_guard<std::mutex> guard(Util::Procs::registryMutex);
    EXPECT_TRUE(Util::Procs::childPids.count(pid));
  }
}

// Each row must fail with its own message, start no program, leave pid at 0 and keep the
// environment unchanged. The rows cover program names with path parts, whether from "exec" or from
// "name", wildcard parts with characters that aren't accepted, a source that would read as an
// option, and a source without a matching input.
TEST(StartingInputs, Refusals){
  struct Case{
    std::string inputs, name, source, message;
  } cases[] = {
      {R"([{"name": "X", "exec": "../x", "source_match": "fake:*"}])", "live", "", "not a plain file name"},
      {R"([{"name": "X", "exec": "/bin/true", "source_match": "fake:*"}])", "live", "", "not a plain file name"},
      {R"([{"name": "X", "exec": "a/b", "source_match": "fake:*"}])", "live", "", "not a plain file name"},
      {R"([{"name": "X", "exec": "", "source_match": "fake:*"}])", "live", "", "not a plain file name"},
      {R"([{"name": "../F", "source_match": "fake:*"}])", "live", "", "not a plain file name"},
      {fakeInput, "live+a$b", "", "has an invalid wildcard part"},
      {fakeInput, "live+a/b", "", "has an invalid wildcard part"},
      {fakeInput, "live+..", "", "has an invalid wildcard part"},
      {fakeInput, "live+a\x01", "", "has an invalid wildcard part"},
      {fakeInput, "live+a\\b", "", "has an invalid wildcard part"},
      {fakeInput, "live", "-x", "begins with '-'"},
      {R"([{"name": "OTHER", "source_match": "other:*"}])", "live+x", "", "No compatible input found for: fake:x"},
  };
  InputEnv s("exit");
  std::set<std::string> before = environment();
  for (const Case &c : cases){
    s.capabilities(c.inputs);
    s.config(R"({"source": "fake:x"})");
    std::string name = c.name, source = c.source;
    int pid = 0;
    std::string log = VornTest::captureStderr([&]{
      EXPECT_FALSE(Util::launchInput(name, source, true, false, {{"dontWaitForStream", ""}}, &pid)) << c.name;
    });
    EXPECT_TRUE(has(log, c.message)) << c.inputs << " " << c.name << ": " << log;
    EXPECT_EQ(pid, 0);
    EXPECT_TRUE(s.recordNames().empty()) << c.inputs;
    EXPECT_EQ(environment(), before);
  }
}

// A source may name its input as a prefix, ignoring case: "TS:/dev/x" picks "ts" although its
// pattern is "x*", but "ts:" with nothing behind it picks none. "cam.ts?start=1" is matched
// without its query and fits A, B and C, where C wins with priority 5. "np:x" needs the provider
// flag.
TEST(StartingInputs, MatchAndOptions){
  InputEnv s;
  s.capabilities(R"([{"name": "ts", "source_match": "x*"}, {"name": "A", "source_match": ["cam*", "*.ts"], "priority": 3},
                    {"name": "B", "source_match": "*.ts", "priority": 3}, {"name": "C", "source_match": "*.ts", "priority": 5},
                    {"name": "NP", "non-provider": 1, "source_match": "np:*", "priority": 1}])");
  struct Case{
    std::string source;
    bool provider;
    std::string name;
  } cases[] = {
      {"TS:/dev/x", false, "ts"}, {"ts:", false, ""}, {"cam.ts?start=1", false, "C"}, {"cam1", false, "A"},
      {"np:x", false, ""}, {"np:x", true, "NP"}, {"nothing", false, ""},
  };
  for (const Case &c : cases){
    JSON::Value got = Util::matchInput(c.source, c.provider);
    EXPECT_EQ(got.isNull() ? "" : got["name"].asString(), c.name) << c.source;
  }
  std::string log = VornTest::captureStderr([]{EXPECT_TRUE(Util::matchInput("np:x", false).isNull());});
  EXPECT_TRUE(has(log, "Not a media provider for input: np:x")) << log;

  JSON::Value input = parse(fakeInput);
  std::deque<std::string> args;
  Util::addInputOptions(parse(R"({"size": 3.9, "loop": 0, "files": "notalist", "hidden": 1})"), input, args, {});
  // 3.9 is cut to 3, the number 0 leaves "--loop" out, a plain string counts as a list of one, and
  // the internal "hidden" is ignored when it comes from the settings.
  EXPECT_EQ(args, (std::deque<std::string>{"--size", "3", "-f", "notalist"}));
}

// A page that lacks the part needed, "inputs" for an input or "connectors" for a push, must be
// treated like no page at all.
TEST(StartingInputsAndPushes, CapabilitiesMissing){
  struct Case{
    bool push;
    const char *caps; ///< null: no capabilities page at all
  } cases[] = {
      {false, nullptr},
      {false, R"({"connectors": {}})"},
      {true, nullptr},
      {true, R"({"inputs": []})"},
  };
  InputEnv s("exit");
  std::set<std::string> before = environment();
  for (const Case &c : cases){
    s.caps.reset();
    if (c.caps){s.caps.reset(new PackedPage("/VrnCapa", parse(c.caps)));}
    std::string what = std::string(c.push ? "push" : "input") + " with " + (c.caps ? c.caps : "no page");
    std::string log = VornTest::captureStderr([&]{
      if (c.push){
        std::string target = "/media/x.ts";
        EXPECT_EQ(Util::launchPush("live", target, 4), 0) << what;
      }else{
        std::string name = "live+nocaps", source;
        int pid = 0;
        EXPECT_FALSE(Util::launchInput(name, source, true, false, {{"dontWaitForStream", ""}}, &pid)) << what;
        EXPECT_EQ(pid, 0) << what;
      }
    });
    // Exactly one, so the message may not be repeated by another layer on the way out.
    EXPECT_EQ(VornTest::countOf(log, "Capabilities not available, aborting! Is VornController running?"), 1u)
        << what << ": " << log;
    EXPECT_TRUE(s.recordNames().empty()) << what;
    EXPECT_EQ(environment(), before) << what;
  }
}

// Rows with an empty output must be refused with pid 0. The three "s3" rows differ only in the
// writer: one built in, one from the page of external writers, and none, which is refused. "a.ts"
// is refused because the TS pattern wants a leading slash, and "srt:-x" because its target would
// begin with "-" once the prefix is gone.
TEST(StartingPushes, ChoosesOutputs){
  InputEnv s("exit");
  std::string dir = Util::ownExecutableDir();
  struct Case{
    std::string target;
    int level;
    std::string writers; ///< internal writers
    bool extWriter;
    std::string output, finalTarget;
  } cases[] = {
      {"srt:host:9000", 6, "[]", false, "VornOutFAKESRT", "host:9000"},
      {"/media/$stream.ts", 4, "[]", false, "VornOutFAKETS", "/media/live.ts"},
      {"s3://b/a.ts", 6, "[\"s3\"]", false, "VornOutFAKETS", "s3://b/a.ts"},
      {"s3://b/a.ts", 6, "[]", true, "VornOutFAKETS", "s3://b/a.ts"},
      {"s3://b/a.ts", 6, "[]", false, "", ""},
      {"tsudp://127.0.0.1:5000?ttl=2", 6, "[]", false, "VornOutFAKETS", "tsudp://127.0.0.1:5000?ttl=2"},
      {"x.flv?a?b", 6, "[]", false, "VornOutFAKETS", "x.flv?a?b"},
      {"ab", 6, "[]", false, "VornOutFAKETS", "ab"},
      {"abxab", 6, "[]", false, "VornOutFAKETS", "abxab"},
      {"a.ts", 6, "[]", false, "", ""},
      {"nn:x", 6, "[]", false, "", ""},
      {"-x", 6, "[]", false, "", ""},
      {"srt:-x", 6, "[]", false, "", ""},
      {"a\nb", 6, "[]", false, "", ""},
  };
  std::set<std::string> before = environment();
  for (const Case &c : cases){
    s.capabilities("[]", connectors, c.writers);
    std::unique_ptr<ControllerPage> ext;
    if (c.extWriter){
      ext.reset(new ControllerPage("/VrnExtWriters", {{"name", 0x30, 64}, {"cmdline", 0x30, 512}, {"protocols", 0x40, 256}}));
      uint32_t len = 2;
      // Entries are stored as a 4-byte length in the machine's own byte order followed by the
      // text, here 2 and "s3".
      ext->setBytes("protocols", std::string((const char *)&len, 4) + "s3");
    }
    std::string target = c.target;
    pid_t pid = Util::launchPush("live", target, c.level);
    EXPECT_EQ(environment(), before);
    if (c.output.empty()){
      EXPECT_EQ(pid, 0) << c.target;
      continue;
    }
    ASSERT_NE(pid, 0) << c.target;
    EXPECT_EQ(target, c.finalTarget);
    Record rec;
    ASSERT_TRUE(s.record(c.output, pid, rec)) << c.target;
    std::vector<std::string> want = {dir + c.output, "--stream", "live", c.finalTarget};
    // Level 4 is passed on by leaving "-g" out.
    if (c.level != 4){
      want.push_back("-g");
      want.push_back(std::to_string(c.level));
    }
    EXPECT_EQ(rec.args, want) << c.target;
    // The variable keeps the target from before $stream is replaced and the "srt:" prefix removed.
    EXPECT_EQ(rec.env["VRN_ORIG_TARGET"], c.target);
    EXPECT_EQ(rec.fd[0], "/dev/null");
    EXPECT_EQ(rec.fd[2], ownFd(2));
  }
  std::string target = "/media/x.ts";
  VornTest::LevelGuard four(4);
  pid_t pid = Util::launchPush("live", target);
  Record rec;
  ASSERT_TRUE(s.record("VornOutFAKETS", pid, rec));
  // Without a level argument and with the guard at 4 there is no "-g" pair, which leaves the
  // program, "--stream", "live" and the target.
  EXPECT_EQ(rec.args.size(), 4u);
}

TEST(StartingPushes, LogLinesMaskSecrets){
  InputEnv s("exit");
  // Raised so that the log lines checked below are written; the 4 given to launchPush is the level
  // for the output itself.
  VornTest::LevelGuard level(10);
  std::string target = "tsudp://127.0.0.1:5000?token=hush&ttl=2";
  pid_t pid = 0;
  std::string log = VornTest::captureStderr([&]{pid = Util::launchPush("live", target, 4);});
  ASSERT_NE(pid, 0);
  EXPECT_TRUE(has(log, "Pushing live to ")) << log;
  EXPECT_TRUE(has(log, "Piped process ")) << log;
  EXPECT_FALSE(has(log, "hush")) << log;
  Record rec;
  ASSERT_TRUE(s.record("VornOutFAKETS", pid, rec));
  EXPECT_EQ(rec.args[3], target); // the output itself gets the secret
}

// The trigger's answer replaces the target, both in the caller's string and in VRN_ORIG_TARGET. An
// empty answer cancels the push.
TEST(StartingPushes, TriggerRewritesOrAborts){
  InputEnv s("exit");
  s.trigger("PUSH_OUT_START", "echo /media/other.ts");
  std::string target = "/media/a.ts";
  pid_t pid = Util::launchPush("live", target, 4);
  ASSERT_NE(pid, 0);
  EXPECT_EQ(target, "/media/other.ts");
  Record rec;
  ASSERT_TRUE(s.record("VornOutFAKETS", pid, rec));
  EXPECT_EQ(rec.env["VRN_ORIG_TARGET"], "/media/other.ts");
  s.pages.clear();
  // "true" prints nothing, so the answer is empty.
  s.trigger("PUSH_OUT_START", "true");
  std::string log = VornTest::captureStderr([&]{EXPECT_EQ(Util::launchPush("live", target = "/media/a.ts", 4), 0);});
  EXPECT_TRUE(has(log, "Aborting push of stream live - target is empty")) << log;
}

// Both pushes run at once and each child must see its own VRN_ORIG_TARGET. Passing that value
// through the shared process environment could hand one push the other's target. The threads write
// to separate array elements, which are read after both joins.
TEST(StartingPushes, ConcurrentPushesKeepTheirTargets){
  InputEnv s("exit");
  pid_t pids[2] = {0, 0};
  std::string targets[2] = {"/media/one.ts", "/media/two.ts"};
  std::thread a([&]{pids[0] = Util::launchPush("live", targets[0], 4);});
  std::thread b([&]{pids[1] = Util::launchPush("live", targets[1], 4);});
  a.join();
  b.join();
  for (int i = 0; i < 2; ++i){
    Record rec;
    ASSERT_TRUE(s.record("VornOutFAKETS", pids[i], rec));
    EXPECT_EQ(rec.env["VRN_ORIG_TARGET"], targets[i]);
  }
}
