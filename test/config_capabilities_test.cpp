/*
 * Checks that JSON capability descriptions turn into working command-line options of Util::Config.
 * The first two tests each follow one path: a description goes in, options are registered, an
 * argument list is parsed, and typed getters read the values back. The first also captures the log
 * and turns the parsed state back into arguments. The last compares generated push parameters with
 * a JSON fixture.
 */
#include "lib/config.h"
#include "test/support/log_capture.h"
#include "test/support/util_fixtures.h"
#include <gtest/gtest.h>
#include <vector>

namespace{
  using VornTest::Args;

  std::string printed(const JSON::Value &v){return v.toString();}
}// namespace

TEST(Capabilities, EntriesBecomeOptions){
  Util::Config conf("prog");
  JSON::Value capa = JSON::parseText(R"({
    "required": {
      "extra": {"short": "x", "option": "--extra", "type": "uint", "help": "Extra."},
      "broken": {"short": "b", "type": "int"}
    },
    "optional": {
      "debug": {"short": "D", "option": "--dbg", "default": 9, "type": "int"},
      "user": {"short": "U", "option": "--user", "default": "root", "type": "str"},
      "flag": {"short": "F", "option": "--flag", "default": 0},
      "nodefault": {"short": "n", "option": "--nodefault", "type": "str"}
    }
  })");
  TestSupport::LogCapture log(4);
  conf.optionsFromCapabilities(capa);
  std::string text = log.finish();
  EXPECT_NE(text.find("Incomplete required option: broken"), std::string::npos) << text;
  EXPECT_NE(text.find("Incomplete optional option: nodefault"), std::string::npos) << text;
  // Exactly two complaints: "extra" also lacks a default but is required, so that is accepted,
  // while the optional "nodefault" is rejected for it.
  EXPECT_EQ(VornTest::countOf(text, "Incomplete"), 2u);
  EXPECT_FALSE(conf.hasOption("broken"));
  EXPECT_FALSE(conf.hasOption("nodefault"));

  const Util::Config &c = conf;
  // An entry without a default has no value; one with a default has it.
  EXPECT_EQ(printed(c.getOption("extra", true)), "\"\"");
  EXPECT_EQ(printed(c.getOption("user", true)), "[\"root\"]");
  EXPECT_EQ(printed(c.getOption("flag", true)), "[0]");
  // "debug" stays every program's own option (-g), whatever the entry holds.
  EXPECT_EQ(printed(c.getOption("debug", true)), "[4]");

  // Before any parsing the list stays empty, so a default such as "root" is not reported as an
  // argument.
  std::deque<std::string> args;
  conf.fillEffectiveArgs(args);
  EXPECT_TRUE(args.empty());
  // "-F" is followed directly by "-g": an entry without a type is a switch and must not swallow
  // the next word.
  Args a{"prog", "--user", "nobody", "-x", "5", "-F", "-g", "3"};
  ASSERT_TRUE(conf.readCommandLine(a.argc(), a.argv()));
  EXPECT_EQ(conf.getInteger("extra"), 5);
  EXPECT_TRUE(conf.getBool("flag"));
  EXPECT_EQ(Util::debugLevel, 3u);
  // Moves the global away from the parsed 3; the "--debug 3" expected below must therefore come
  // from the stored option.
  Util::debugLevel = 4;
  args.clear();
  conf.fillEffectiveArgs(args, true);
  EXPECT_EQ(args, (std::deque<std::string>{"--debug", "3", "--extra", "5", "--flag", "--user", "nobody"}));
}

TEST(Capabilities, ListenerOptionsParse){
  struct Case{
    std::vector<std::string> argv;
    int64_t port;
    std::string iface, user;
    bool json;
  } cases[] = {
      {{}, 8080, "0.0.0.0", "root", false},
      {{"-p", "81", "-i", "::1", "-u", "nobody", "-j"}, 81, "::1", "nobody", true},
      {{"--port", "82", "--interface", "127.0.0.1", "--username", "daemon"}, 82, "127.0.0.1", "daemon", false},
      {{"--json"}, 8080, "0.0.0.0", "root", true},
  };
  // A fresh Config for each case keeps values parsed in one from reaching the next.
  for (const Case &k : cases){
    Util::Config conf("prog");
    JSON::Value capa;
    capa["name"] = "Test";
    conf.declareListenerCapabilities(8080, capa);
    EXPECT_EQ(capa["optional"]["port"]["default"].asInt(), 8080);
    EXPECT_EQ(capa["optional"]["username"]["option"].asString(), "--username");
    std::vector<std::string> all = {"prog"};
    all.insert(all.end(), k.argv.begin(), k.argv.end());
    // Taken only once "all" is complete, since growing it could move the strings. The second case
    // gives argc 8 and nine pointers, the last being the terminating null.
    std::vector<char *> ptrs;
    for (std::string &s : all){ptrs.push_back(&s[0]);}
    ptrs.push_back(nullptr);
    ASSERT_TRUE(conf.readCommandLine((int)all.size(), ptrs.data()));
    EXPECT_EQ(conf.getInteger("port"), k.port);
    EXPECT_EQ(conf.getString("interface"), k.iface);
    EXPECT_EQ(conf.getString("username"), k.user);
    EXPECT_EQ(conf.getBool("json"), k.json);
  }
}

TEST(Capabilities, PushParametersMatchTheTables){
  JSON::Value capa;
  Util::Config::describePushParameters(capa);
  JSON::Value expected = JSON::parseText(VornTest::readFile(VORN_SOURCE_DIR "/test/fixtures/push_parameters.json"));
  ASSERT_TRUE(expected.isObject());
  for (JSON::ConstIter g(expected); g; ++g){
    for (JSON::ConstIter o((*g)["options"]); o; ++o){
      // Help texts byte for byte, then the whole option.
      EXPECT_EQ(capa["push_parameters"][g.key()]["options"][o.key()]["help"].asString(), (*o)["help"].asString()) << o.key();
      EXPECT_EQ(capa["push_parameters"][g.key()]["options"][o.key()], *o) << o.key();
    }
  }
  // The loops name the differing option but visit only expected entries; this also catches surplus
  // ones.
  EXPECT_EQ(capa["push_parameters"], expected) << capa["push_parameters"].toString();
}
