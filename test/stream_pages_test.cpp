/*
 * Checks the readers of per-stream data: configuration, tags, stream keys, state bytes and the
 * input semaphore. Tests publish pages by hand under the names the Util functions open, then
 * compare what comes back. Several also ask before anything is published, to fix the answer for a
 * missing page. Page objects live in scopes, and an inner block ends one before another takes the
 * same name.
 */
#include "lib/json.h"
#include "lib/shared_memory.h"
#include "lib/stream.h"
#include "test/support/fake_controller.h"
#include "test/support/shm_testing.h"
#include "test/support/util_fixtures.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/wait.h>
#include <unistd.h>

using VornTest::ControllerField;
using VornTest::ControllerPage;

namespace{
  // Takes the JSON value itself and gives its packed form to the base class.
  struct PackedPage : VornTest::PackedPage{
    PackedPage(const std::string &name, const JSON::Value &value) : VornTest::PackedPage(name, value.toPacked()){}
  };

  using Rows = std::vector<std::pair<std::string, std::string>>;

  // "/VrnStateStreams" with (stream, tags) records.
  struct StreamsPage{
    // The row index is the record number, so order and duplicates are kept. The tests for tags
    // depend on that.
    explicit StreamsPage(const Rows &rows)
        : page("/VrnStateStreams", {{"stream", 0x30, 128}, {"tags", 0x30, 128}}, (uint32_t)rows.size()){
      for (size_t i = 0; i < rows.size(); ++i){
        page.setString("stream", rows[i].first, (uint32_t)i);
        page.setString("tags", rows[i].second, (uint32_t)i);
      }
    }
    ControllerPage page;
  };

  // Gives the full name. InputSemaphore cuts it to 30 characters itself where it needs the
  // shortened one.
  std::string semName(const std::string &stream){return "/VrnSemInpt" + stream;}
}// namespace

TEST(ControllerPages, StreamConfigByBaseName){
  VornTest::ScopedTmp tmp;
  // One page under the base name serves all three spellings, because the part from the first '+'
  // or space on is left out of the page name.
  PackedPage cam("/VrnSCnfcam", JSON::Value({{"source", "fake:x"}, {"tags", JSON::Value({"news", 3})}}));
  for (const char *name : {"cam", "cam+viewer1", "cam viewer1"}){
    JSON::Value config = Util::readStreamConfig(name);
    EXPECT_EQ(config["source"].asString(), "fake:x") << name;
  }
  // 100 characters is the longest accepted name. One more is refused with a log line and a null
  // value.
  std::string longName(100, 'c'), tooLong(101, 'c');
  PackedPage hundred("/VrnSCnf" + longName, JSON::Value({{"ok", 1}}));
  EXPECT_EQ(Util::readStreamConfig(longName)["ok"].asInt(), 1);
  std::string log = VornTest::captureStderr([&]{EXPECT_TRUE(Util::readStreamConfig(tooLong).isNull());});
  EXPECT_NE(log.find("is longer than 100 characters (101)."), std::string::npos);
}

TEST(ControllerPages, MissingConfigLogLevel){
  VornTest::ScopedTmp tmp;
  {
    // This controller lives in its own block so that it is gone before the second one, with the
    // extra field, is published.
    VornTest::FakeController ctl; // no "defaultStream" field
    std::string log = VornTest::captureStderr([]{EXPECT_TRUE(Util::readStreamConfig("nope").isNull());});
    EXPECT_NE(log.find("WARN|"), std::string::npos);
    EXPECT_NE(log.find("Could not get stream 'nope' config!"), std::string::npos);
  }
  std::vector<ControllerField> fields = VornTest::FakeController::defaultFields();
  fields.push_back({"defaultStream", 0x30, 64});
  VornTest::FakeController ctl(fields);
  ctl.setString("defaultStream", "fallback");
  // The message names "nope", not "nope+x", since the configuration is looked up by base name. A
  // configured fallback lowers the level from WARN to INFO.
  std::string log = VornTest::captureStderr([]{EXPECT_TRUE(Util::readStreamConfig("nope+x").isNull());});
  EXPECT_NE(log.find("INFO|"), std::string::npos);
  EXPECT_NE(log.find("Could not get stream 'nope' config, not emitting WARN message because fallback is configured"),
            std::string::npos);
}

TEST(ControllerPages, Tags){
  VornTest::ScopedTmp tmp;
  PackedPage conf("/VrnSCnfcam", JSON::Value({{"tags", JSON::Value({"fromconfig", 7})}}));
  EXPECT_TRUE(Util::readStreamTags("cam").empty()); // no state page: empty, config not read
  // For "cam" the first matching record counts, not the later duplicate. Runs of spaces act as one
  // separator, so "  a  b " gives two tags and no empty one.
  StreamsPage streams(Rows{{"cam", "  a  b "}, {"quiet", ""}, {"cam", "later"}});
  EXPECT_EQ(Util::readStreamTags("cam"), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(Util::readStreamTags("quiet").empty());
  // Not listed: the configuration's tags of the base name (non-strings as "").
  EXPECT_EQ(Util::readStreamTags("cam+other"), (std::set<std::string>{"fromconfig", ""}));
}

TEST(ControllerPages, StreamMatches){
  VornTest::ScopedTmp tmp;
  StreamsPage streams(Rows{{"cam", "news sport"}});
  // The first '*' is a wildcard and a later one is literal, so "a*b*" matches "ab*" but not "ab".
  // The parts around the wildcard may not overlap: "a*a" needs at least two characters. A trailing
  // '+' asks for a wildcard stream, and '#' compares with the stream's tags.
  struct Case{
    const char *name, *pattern;
    bool match;
  } cases[] = {
      {"cam", "cam", true},        {"cam+x", "cam+", true},  {"cam", "cam+", false},
      {"live_cam", "live_*", true}, {"ab", "a*b*", false},   {"a", "a*a", false},
      {"cam", "#news", true},      {"cam", "#weather", false}, {"", "", true},
      {"x", "", false},            {"ab*", "a*b*", true},    {"cam", "c*m", true},
  };
  for (const Case &c : cases){EXPECT_EQ(Util::streamMatches(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;}
}

TEST(ControllerPages, StreamKeys){
  VornTest::ScopedTmp tmp;
  std::string stream = "unchanged";
  // A failed lookup leaves the output argument untouched, which the later checks on stream also
  // rely on.
  EXPECT_FALSE(Util::lookupStreamKey("k1", stream));
  ControllerPage keys("/VrnStrmKeys", {{"key", 0x30, 64}, {"stream", 0x30, 64}}, 3);
  keys.setString("key", "k1", 0);
  keys.setString("stream", "first", 0);
  keys.setString("key", "k2", 1);
  keys.setString("stream", "second", 1);
  keys.setString("key", "k1", 2);
  keys.setString("stream", "duplicate", 2);
  EXPECT_TRUE(Util::lookupStreamKey("k1", stream));
  EXPECT_EQ(stream, "first");
  EXPECT_TRUE(Util::lookupStreamKey("k2", stream));
  EXPECT_EQ(stream, "second");
  // Keys are compared whole: neither a prefix of "k1" nor a longer key starting with it is
  // accepted.
  EXPECT_FALSE(Util::lookupStreamKey("k", stream));
  EXPECT_FALSE(Util::lookupStreamKey("k10", stream));
  EXPECT_EQ(stream, "second");
  // A hostile end position far beyond the records does not stall the walk.
  keys.setCounters(0, (uint64_t)1 << 62);
  // "k3" is absent, so the walk can't end early on a match and has to stop at its own bound.
  EXPECT_FALSE(Util::lookupStreamKey("k3", stream));
}

TEST(ControllerPages, StateBytes){
  VornTest::ScopedTmp tmp;
  EXPECT_EQ(Util::readStreamState("s"), 0u);
  EXPECT_EQ(Util::readSecondStateByte("s"), 0u);
  {
    // Byte 0 holds the state and byte 1 the second state byte. The length is passed to the string
    // constructor explicitly.
    VornTest::PlainPage two("/VrnSTATEs", std::string("\x03\x07", 2));
    EXPECT_EQ(Util::readStreamState("s"), 3u);
    EXPECT_EQ(Util::readSecondStateByte("s"), 7u);
  }
  // With a page of one byte the second state byte reads as 0.
  VornTest::PlainPage one("/VrnSTATEs", std::string("\x04", 1));
  EXPECT_EQ(Util::readStreamState("s"), 4u);
  EXPECT_EQ(Util::readSecondStateByte("s"), 0u);
  // A name that does not fit the page name buffer reads as missing.
  EXPECT_EQ(Util::readStreamState(std::string(400, 's')), 0u);
}

TEST(ControllerPages, InputSemaphore){
  std::string stream = "sem" + std::to_string(getpid());
  // Semaphore names are shared by the whole system. The process id keeps parallel runs apart, and
  // the unlink clears a leftover from an earlier process with the same id.
  sem_unlink(semName(stream).c_str());
  EXPECT_FALSE(Util::inputSemaphoreBusy(stream)); // missing
  sem_t *s = sem_open(semName(stream).c_str(), O_CREAT, 0600, 1);
  ASSERT_NE(s, SEM_FAILED);
  EXPECT_FALSE(Util::inputSemaphoreBusy(stream)); // free
  // Held by another process.
  int ready[2];
  // The child writes its byte after sem_wait has returned, so once the parent's blocking read
  // succeeds the semaphore is known to be held.
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (!child){
    sem_wait(s);
    char c = 1;
    if (write(ready[1], &c, 1) != 1){_exit(1);}
    // Keeps the holder alive until the parent kills it.
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_TRUE(Util::inputSemaphoreBusy(stream));
  EXPECT_TRUE(Util::inputSemaphoreBusy(stream)); // reading never takes it
  kill(child, SIGKILL);
  waitpid(child, 0, 0);
  // A POSIX semaphore isn't released when its holder dies. The post brings the value from 0 back
  // to 1.
  sem_post(s); // the killed holder cannot
  EXPECT_FALSE(Util::inputSemaphoreBusy(stream));
  // Names agreeing in their first 30 characters share one semaphore.
  std::string base = "sem" + std::to_string(getpid()) + std::string(30, 'x');
  // "/VrnSemInpt" takes 11 of the 30 characters, which leaves 19 for the stream name. The cut
  // falls inside the run of 'x', so the added "tail1" can't change the name. The initial value 0
  // makes it busy from the start.
  sem_t *cut = sem_open(semName(base).substr(0, 30).c_str(), O_CREAT, 0600, 0);
  ASSERT_NE(cut, SEM_FAILED);
  EXPECT_TRUE(Util::inputSemaphoreBusy(base + "tail1"));
  sem_close(cut);
  // Closing ends this process's use, but the name stays in the system until it is unlinked.
  sem_unlink(semName(base).substr(0, 30).c_str());
  sem_close(s);
  sem_unlink(semName(stream).c_str());
  close(ready[0]);
  close(ready[1]);
}
