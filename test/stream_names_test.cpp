/*
 * Checks how stream names are cleaned and how $variables in a text are replaced, from the plain
 * replacement function up to tables read from shared memory. Tests that can reach a memory page
 * create a ScopedTmp first, publish "/VrnVars" through VarsPage where they need it, and then call
 * the Util function. The functions edit the text in place and return the number of replacements,
 * so both are compared. Where a log message, or its absence, is part of the behaviour, stderr is
 * captured around the call.
 */
#include "lib/config.h"
#include "lib/defines.h"
#include "lib/shared_memory.h"
#include "lib/stream.h"
#include "lib/util.h"
#include "test/support/fake_controller.h"
#include "test/support/shm_testing.h"
#include <unistd.h>
#include "test/support/util_fixtures.h"
#include <gtest/gtest.h>

namespace{
  using Vars = std::vector<std::pair<std::string, std::string>>;

  // Publishes "/VrnVars" with one record per (name, value) pair.
  struct VarsPage{
    explicit VarsPage(const Vars &vars, bool withValue = true)
        : page("/VrnVars", withValue ? fields : nameOnly, (uint32_t)vars.size()){
      for (size_t i = 0; i < vars.size(); ++i){
        page.setString("name", vars[i].first, (uint32_t)i);
        // A table built from nameOnly has no "lastVal" column to write to, so the given values are
        // dropped.
        if (withValue){page.setString("lastVal", vars[i].second, (uint32_t)i);}
      }
    }
    // Both lists stand before page because members are initialised in declaration order and page's
    // initialiser reads one of them. Below page they would still be unconstructed at that point.
    const std::vector<VornTest::ControllerField> fields = {{"name", 0x30, 32}, {"lastVal", 0x30, 64}};
    const std::vector<VornTest::ControllerField> nameOnly = {{"name", 0x30, 32}};
    VornTest::ControllerPage page;
  };
}// namespace

TEST(StreamNames, Cleaning){
  // Text from the first '?' on is dropped, and lowercasing stops at the first '+' or space. "Foo
  // Bar?x=1" loses "?x=1", "Foo" becomes "foo", the space turns into '+', and "Bar" keeps its
  // capital. Once a '+' has been seen, a later space stays, as in "a+b c".
  const char *cases[][2] = {
      {"My-Stream_1.2?a=b", "my-stream_1.2"},
      {"a!b%c", "abc"},
      {"?abc", ""},
      {"", ""},
      {"Foo Bar?x=1", "foo+Bar"},
      {"live+", "live+"},
      {"+cam", "+cam"},
      {"a+b c", "a+b c"},
      {"live?key=a+b", "live"},
      {"Caf\xc3\xa9+x", "caf+x"},
      {"A\x7f\x80Z", "az"},
  };
  for (auto &c : cases){
    std::string name = c[0];
    Util::cleanStreamName(name);
    EXPECT_EQ(name, c[1]) << c[0];
  }
}

TEST(StreamNames, ReplaceVar){
  // A bare name matches as a prefix, so "$dayfoo" counts as "$day" followed by "foo". Braces mark
  // the end of the name.
  std::string t = "${day}x $dayfoo $day";
  EXPECT_EQ(Util::replaceVar(t, "day", "D"), 3u);
  EXPECT_EQ(t, "Dx Dfoo D");
  // An empty name matches "${}" and also a lone '$', which is why the 'c' after it survives.
  std::string e = "a${}b$c";
  EXPECT_EQ(Util::replaceVar(e, "", "V"), 2u);
  EXPECT_EQ(e, "aVbVc");
  std::string once = "$a";
  EXPECT_EQ(Util::replaceVar(once, "a", "$a$a"), 1u); // an inserted value is not rescanned
  EXPECT_EQ(once, "$a$a");
}

TEST(StreamNames, BuiltInVariables){
  VornTest::ScopedTmp tmp;
  // "live+cam1" splits at the '+'; without one, both wildcard variables become empty text. Unknown
  // names stay in the text as written.
  struct Case{
    const char *stream, *text, *expected;
  } cases[] = {
      {"live+cam1", "$stream|$basename|$wildcard|$pluswildcard", "live+cam1|live|cam1|+cam1"},
      {"live", "$stream|$basename|$wildcard|$pluswildcard", "live|live||"},
      {"s", "${stream}x $streamx", "sx sx"},
      {"s", "[$source]", "[src]"},
      {"s", "$uuid", "$uuid"},
      {"s", "$unknown", "$unknown"},
  };
  for (const Case &c : cases){
    std::string text = c.text;
    Util::streamVariables(text, c.stream, "src");
    EXPECT_EQ(text, c.expected) << c.text;
  }
  // Set after the loop, because the table's "$uuid" row expects the text to stay as it is while
  // the thread has no id.
  Util::setThreadUuid("id-1");
  std::string u = "$uuid";
  EXPECT_EQ(Util::streamVariables(u, "s"), 1u);
  EXPECT_EQ(u, "id-1");
}

TEST(StreamNames, DateTime){
  VornTest::ScopedTmp tmp;
  setenv("TZ", "UTC", 1);
  tzset();
  for (int attempt = 0; attempt < 3; ++attempt){
    // The clock is read before and after the call. If both strings agree, the substitution
    // happened within that same second and must equal them.
    std::string before = Util::localTimeString("%Y.%m.%d.%H.%M.%S");
    std::string text = "$datetime";
    Util::streamVariables(text, "s");
    std::string after = Util::localTimeString("%Y.%m.%d.%H.%M.%S");
    if (before != after){continue;} // a second boundary passed: read again
    EXPECT_EQ(text, before);
    EXPECT_EQ(text.size(), 19u); // two digits for every part but the year
    break;
  }
  std::string w = "$wday $yday $week";
  EXPECT_EQ(Util::streamVariables(w, "s"), 3u);
  EXPECT_EQ(w, Util::localTimeString("%u %j %V"));
  // Both an empty format and 100 literal characters give an empty string, so a caller can't tell
  // the two apart.
  EXPECT_EQ(Util::localTimeString(std::string(100, 'x')), "");
  EXPECT_EQ(Util::localTimeString(""), "");
}

TEST(StreamNames, NoDollarTouchesNothing){
  VornTest::ScopedTmp tmp;
  // No "/VrnVars" exists here, and CustomVariables shows that a failed open is logged, so an empty
  // log proves the lookup was skipped.
  std::string log = VornTest::captureStderr([]{
    std::string text = "plain";
    EXPECT_EQ(Util::streamVariables(text, "s"), 0u);
    EXPECT_EQ(text, "plain");
  });
  EXPECT_EQ(log, ""); // no attempt to open the page
}

TEST(StreamNames, CustomVariables){
  VornTest::ScopedTmp tmp;
  {
    std::string log = VornTest::captureStderr([]{
      std::string text = "$camera";
      EXPECT_EQ(Util::applyCustomVars(text), 0u);
    });
    EXPECT_NE(log.find("Unable to substitute custom variables, as memory page /VrnVars failed to open"), std::string::npos);
  }
  VarsPage vars(Vars{{"camera", "rtsp://$host/x"}, {"host", "10.0.0.1"}});
  std::string text = "${camera}+$stream";
  EXPECT_EQ(Util::streamVariables(text, "live"), 3u);
  EXPECT_EQ(text, "rtsp://10.0.0.1/x+live");

  // The controller replaces the page: the reload flag makes us reopen it.
  vars.page.setReload();
  // vars is still alive, so its name is removed by hand before next publishes a new page under it.
  unlink(vars.page.pagePath().c_str());
  VarsPage next(Vars{{"camera", "second"}});
  std::string again = "$camera";
  EXPECT_EQ(Util::applyCustomVars(again), 1u);
  EXPECT_EQ(again, "second");
}

TEST(StreamNames, TableWithoutValuesReplacesNothing){
  VornTest::ScopedTmp tmp;
  // The name matches, but there is no value column to take a replacement from, so the variable
  // must stay rather than become empty.
  VarsPage vars(Vars{{"camera", ""}}, false);
  std::string text = "$camera";
  EXPECT_EQ(Util::applyCustomVars(text), 0u);
  EXPECT_EQ(text, "$camera");
}

TEST(StreamNames, SelfReferenceStopsAtDepthTen){
  VornTest::ScopedTmp tmp;
  // Each pass turns "$a" into "$a" again and counts one replacement, so the depth limit of ten
  // passes gives a count of ten.
  VarsPage vars(Vars{{"a", "$a"}});
  std::string text = "$a";
  uint64_t count = 0;
  std::string log = VornTest::captureStderr([&]{count = Util::streamVariables(text, "s");});
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(VornTest::countOf(log, "Reached a depth of 10 when replacing stream variables"), 1u);
}

TEST(StreamNames, ExpansionIsBounded){
  VornTest::ScopedTmp tmp;
  // Each pass makes the text eight times longer. From 2 bytes it reaches 524288 after six passes,
  // and a seventh would give 4194304, so the size limit applies before the depth limit of ten.
  VarsPage vars(Vars{{"a", "$a$a$a$a$a$a$a$a"}});
  std::string text = "$a";
  std::string log = VornTest::captureStderr([&]{Util::streamVariables(text, "s");});
  EXPECT_LE(text.size(), 1024u * 1024u);
  EXPECT_EQ(VornTest::countOf(log, "Stream variable expansion exceeds 1048576 bytes"), 1u);
}
