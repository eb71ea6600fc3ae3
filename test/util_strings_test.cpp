/*
 * Checks the string, random-data, command-line and media helpers of Util against tables of inputs
 * and expected results. Output arguments are often pre-filled with a marker value, so a case also
 * shows whether the function clears, appends to or leaves alone what the caller passed in. Where a
 * Python library can judge the result independently, the test sends its inputs through python()
 * and compares line by line, so python3 has to be on the PATH. Checks on logging set a level
 * through LevelGuard first and then search the text returned by captureStderr.
 */
#include "lib/util.h"
#include "test/support/util_fixtures.h"
#include <cstdio>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

using VornTest::captureStderr;
using VornTest::countOf;
using VornTest::LevelGuard;
using VornTest::TempFolder;
using VornTest::writeFile;
typedef std::deque<std::string> List;

namespace{
  /// Runs a python3 snippet over input lines; one output line per input line.
  std::vector<std::string> python(const TempFolder &tmp, const std::string &code, const std::vector<std::string> &lines){
    // Input strings must hold no newline of their own, or results would no longer line up with the
    // inputs by index.
    std::string in;
    for (const std::string &l : lines){in += l + "\n";}
    EXPECT_TRUE(writeFile(tmp.at("in.txt"), in));
    EXPECT_TRUE(writeFile(tmp.at("prog.py"), code));
    std::string cmd = "python3 " + tmp.at("prog.py") + " < " + tmp.at("in.txt");
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<std::string> out;
    // A failed popen gives an empty result without recording a failure here; the callers'
    // ASSERT_EQ on the result size catches it.
    if (!p){return out;}
    char buf[4096];
    // fgets takes at most 4095 characters at a time, so a longer output line would arrive as
    // several entries.
    while (fgets(buf, sizeof(buf), p)){
      std::string l = buf;
      if (!l.empty() && l.back() == '\n'){l.pop_back();}
      out.push_back(l);
    }
    // pclose waits for the child and returns its status, so a Python exception or a missing
    // interpreter fails the test here.
    EXPECT_EQ(pclose(p), 0);
    return out;
  }
}// namespace

TEST(RetryWait, BackOffRule){
  // The last attempt waits half the budget and each earlier one half of that, rounded down:
  // attempt 10 gives 10000 / 2 = 5000, attempt 9 gives 2500, attempt 0 gives 10000 / 2048 = 4.
  const int64_t series[] = {4, 9, 19, 39, 78, 156, 312, 625, 1250, 2500, 5000};
  for (unsigned i = 0; i <= 10; ++i){EXPECT_EQ(Util::retryWaitMs(i, 10, 10000), series[i]) << i;}
  // An attempt number past the attempt count gives 5 ms whatever the budget. The halving stops at
  // a floor of 2: 100 ms over 10 attempts would reach 0, but attempt 0 still waits 2. The huge
  // attempt count must end at that floor too.
  struct{
    unsigned attempt, attempts;
    int64_t total, wait;
  } cases[] = {
      {11, 10, 10000, 5}, {3, 2, 1000, 5}, {2, 2, 1000, 500}, {0, 2, 1000, 125}, {0, 10, 100, 2},
      {2, 2, 3, 1},       // the floor applies only to further halvings
      {1, 2, 3, 2},       {0, 4000000000u, 1LL << 62, 2}, {5, 5, 0, 0},
      {5, 5, -100, 0},    {0, 5, -100, 2}, // a negative budget is none
      {0, 0, 7, 3},       {1, 0, 7, 5},
  };
  for (const auto &c : cases){
    EXPECT_EQ(Util::retryWaitMs(c.attempt, c.attempts, c.total), c.wait)
        << c.attempt << "/" << c.attempts << " of " << c.total;
  }
  LevelGuard g(DLVL_DONTEVEN);
  std::string log = captureStderr([]{Util::retryWaitMs(9, 10, 10000);});
  EXPECT_NE(log.find("DONTEVEN|"), std::string::npos);
  EXPECT_NE(log.find("|Waiting 2500 ms out of 10000 for iteration 9/10\n"), std::string::npos) << log;
}

TEST(RandomData, DeviceAndFallback){
  LevelGuard g(DLVL_WARN);
  const char *fallbackMsg = "Reading random data failed - generating using rand() as backup";
  unsigned char buf[4096];
  // Silence at this level shows that the bytes came from the device, since the fallback would have
  // logged its message.
  EXPECT_EQ(captureStderr([&]{Util::fillRandom(buf, sizeof(buf));}), "");
  std::set<unsigned char> seen(buf, buf + sizeof(buf));
  // 4096 even draws should hit nearly all 256 values, so 200 leaves ample room for chance.
  EXPECT_GT(seen.size(), 200u);

  std::string log = captureStderr([&]{Util::fillRandomFrom("/nonexistent/urandom", buf, sizeof(buf));});
  // The message comes once per call, not once per byte.
  EXPECT_EQ(countOf(log, fallbackMsg), 1u) << log;
  // The fallback does not produce 255, which sets it apart from device data: 4096 even draws would
  // almost surely contain one.
  for (unsigned char b : buf){ASSERT_LT(b, 255);}

  // A source that runs dry: its bytes first, the fallback for the rest.
  TempFolder tmp;
  // Ten bytes of 255 mark what came from the file, so the switch to the fallback is visible
  // exactly at index 10.
  ASSERT_TRUE(writeFile(tmp.at("short"), std::string(10, '\xff')));
  log = captureStderr([&]{Util::fillRandomFrom(tmp.at("short").c_str(), buf, 20);});
  EXPECT_EQ(countOf(log, fallbackMsg), 1u);
  for (int i = 0; i < 10; ++i){EXPECT_EQ(buf[i], 255);}
  for (int i = 10; i < 20; ++i){EXPECT_LT(buf[i], 255);}
}

TEST(RandomData, TextAndUuids){
  std::string text = Util::generateRandomText(20000);
  ASSERT_EQ(text.size(), 20000u);
  std::set<char> chars(text.begin(), text.end());
  // 26 upper-case letters, 26 lower-case letters and 10 digits make 62; with 20000 draws, a
  // missing character means it cannot be generated.
  EXPECT_EQ(chars.size(), 62u);
  for (char c : chars){EXPECT_TRUE(isalnum((unsigned char)c)) << (int)c;}
  EXPECT_EQ(Util::generateRandomText(0), "");

  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i){
    std::string id = Util::makeUuid();
    ASSERT_EQ(id.size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 starts the third group and holds the version; index 19
    // starts the fourth, where variant bits 10xx allow only 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    ids.push_back(id);
  }
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  // Python's parser agrees on layout, version and variant.
  TempFolder tmp;
  // uuid.UUID also accepts text without hyphens, so comparing str(u) with the input is what proves
  // their placement.
  std::vector<std::string> out = python(tmp,
                                        "import sys, uuid\n"
                                        "for l in sys.stdin:\n"
                                        "    u = uuid.UUID(l.strip())\n"
                                        "    print(str(u) == l.strip(), u.version, u.variant == uuid.RFC_4122)\n",
                                        ids);
  ASSERT_EQ(out.size(), ids.size());
  for (const std::string &l : out){EXPECT_EQ(l, "True 4 True");}
}

TEST(Strings, LowerReplaceTrim){
  // The explicit length keeps the NUL inside the string. Lowering stops there, so TAIL stays in
  // upper case.
  std::string s("MiXeD\0TAIL", 10);
  Util::lowerCase(s);
  EXPECT_EQ(s, std::string("mixed\0TAIL", 10));

  // Inserted text is not scanned again: "aaa" with a to aa ends after 3 replacements, not in an
  // endless loop. An empty search string replaces nothing.
  struct{
    const char *text, *from, *to, *result;
    size_t count;
  } rep[] = {{"aaa", "a", "aa", "aaaaaa", 3}, {"abcabc", "bc", "", "aa", 2}, {"abc", "", "x", "abc", 0},
             {"abab", "ab", "ba", "baba", 2}, {"xyz", "q", "r", "xyz", 0},   {"", "a", "b", "", 0}};
  for (const auto &c : rep){
    std::string t = c.text;
    EXPECT_EQ(Util::replaceEvery(t, c.from, c.to), c.count) << c.text;
    EXPECT_EQ(t, c.result);
  }

  struct{
    const char *in, *out;
  } trim[] = {{"x", "x"}, {"  x  ", "x"}, {" \t\n\v\f\r", ""}, {"", ""}, {"\ta b\n", "a b"}};
  for (const auto &c : trim){
    std::string t = c.in;
    Util::stringTrim(t);
    EXPECT_EQ(t, c.out) << "[" << c.in << "]";
  }
}

TEST(Strings, SplitString){
  // n separators always give n + 1 pieces, so empty text gives one empty piece, not none.
  struct{
    const char *text;
    char sep;
    List pieces;
  } cases[] = {{"a,b,", ',', {"a", "b", ""}}, {",a,b", ',', {"", "a", "b"}}, {"a,,b", ',', {"a", "", "b"}},
               {"abc", ',', {"abc"}},         {"", ',', {""}},               {",", ',', {"", ""}}};
  for (const auto &c : cases){
    // The stale entry must vanish: splitString replaces the list, unlike splitCommandLine, which
    // appends.
    List out = {"stale"};
    Util::splitString(c.text, c.sep, out);
    EXPECT_EQ(out, c.pieces) << c.text;
  }
}

TEST(Strings, StringScan){
  // Each capture runs to the next literal of the pattern, and a last placeholder takes all the
  // rest. A failed scan can still leave captures behind, as "a-b" does, so the return value
  // decides and not the list.
  struct{
    const char *text, *pattern;
    bool ok;
    List captures;
  } cases[] = {
      {"stream+name", "%s+%s", true, {"stream", "name"}},
      {"live/abc/def.mp4", "live/%s/%s.mp4", true, {"abc", "def.mp4"}}, // the tail literal is not checked
      {"x=1;y=22", "x=%d;y=%d", true, {"1", "22"}},
      {"prefix", "%s", true, {"prefix"}},
      {"abc", "abc", false, {}},                  // no placeholder
      {"nope/x", "live/%s", false, {}},           // leading literal differs
      {"a-b", "%s+%s", false, {"a-b"}},           // separator missing: capture runs to the end
      {"a+b+c", "%s+%s+%s", true, {"a", "b", "c"}},
      {"ab", "%s%s", true, {"", "ab"}},           // empty literal between placeholders
      {"", "%s", true, {""}},
  };
  for (const auto &c : cases){
    List out = {"stale"};
    EXPECT_EQ(Util::stringScan(c.text, c.pattern, out), c.ok) << c.text << " ~ " << c.pattern;
    EXPECT_EQ(out, c.captures) << c.text << " ~ " << c.pattern;
  }
}

TEST(CommandLines, FormatQuotesByContent){
  // A blank calls for double quotes, a double quote in the text switches to single quotes, and
  // with both kinds present the blank gets a backslash instead.
  List args = {"a", "b c", "d\"e f", "g'h\"i j"};
  EXPECT_EQ(Util::formatCommandLine(args), "a \"b c\" 'd\"e f' g'h\"i\\ j");
  // An empty argument ends the array just as nullptr does, so "after-empty" is left out.
  const char *argv[] = {"prog", "-x", "with space", "", "after-empty", nullptr};
  EXPECT_EQ(Util::formatCommandLine(argv), "prog -x \"with space\"");
  std::vector<const char *> many(600, "w");
  many.push_back(nullptr);
  // At most 512 arguments are used: 512 letters plus 511 blanks between them make 1023 characters.
  EXPECT_EQ(Util::formatCommandLine(many.data()).size(), 512u * 2 - 1);
  EXPECT_EQ(Util::formatCommandLine(List()), "");
}

TEST(CommandLines, SplitShellStyle){
  List out = {"kept"};
  Util::splitCommandLine("cmd -o 'a b' \"c'd\" e\\ f ''", out);
  EXPECT_EQ(out, (List{"kept", "cmd", "-o", "a b", "c'd", "e f", ""}));

  // C++ halves the backslashes first, so "a\\tb" reaches the splitter as a backslash and a t,
  // which it turns into a tab. An unknown escape such as \q yields the bare letter, and a lone
  // backslash at the end is dropped.
  struct{
    const char *text;
    List words;
  } cases[] = {
      {"  spaced   out  ", {"spaced", "out"}},
      {"a\\tb \\n \\q\\\\", {"a\tb", "\n", "q\\"}},
      {"'unclosed quote", {"unclosed quote"}},
      {"trailing\\", {"trailing"}},
      {"mix'ed quo'tes\"!\"", {"mixed quotes!"}},
      {"\"\"", {""}},
      {"'a\\'b'", {"a'b"}}, // a backslash escapes even inside quotes
      {"", {}},
  };
  for (const auto &c : cases){
    List words;
    Util::splitCommandLine(c.text, words);
    EXPECT_EQ(words, c.words) << c.text;
  }

  // Without backslashes and with blanks only as separators, the words are the
  // ones a POSIX shell gives; Python's shlex is our reference.
  std::vector<std::string> texts = {"cmd -o 'a b' \"c'd\" ''", "x\"y z\"w 'q'\"r\"", "  lead  trail  ",
                                    "\"\" '' e", "a'\"'b \"'\"c", "one"};
  TempFolder tmp;
  // The angle brackets keep empty words and inner blanks visible: two empty words and e print as
  // <>|<>|<e>.
  std::vector<std::string> ref = python(tmp,
                                        "import sys, shlex\n"
                                        "for l in sys.stdin:\n"
                                        "    print('|'.join('<' + w + '>' for w in shlex.split(l.rstrip('\\n'))))\n",
                                        texts);
  ASSERT_EQ(ref.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i){
    List words;
    Util::splitCommandLine(texts[i], words);
    std::string joined;
    // After the first word joined holds at least "<>", so the empty test works even when that word
    // is empty.
    for (const std::string &w : words){joined += (joined.empty() ? "<" : "|<") + w + ">";}
    EXPECT_EQ(joined, ref[i]) << texts[i];
  }
}

TEST(Media, ParseResolution){
  // Named sizes ignore case but must be known ones, so 480p fails. A WxH text may carry an @
  // suffix but no trailing p, and each number must fit 32 bits: 4294967295 passes, one more fails.
  struct{
    const char *text;
    bool ok;
    uint32_t w, h;
  } cases[] = {
      {"720p", true, 1280, 720},   {"1080P", true, 1920, 1080}, {"1440p", true, 2560, 1440},
      {"2k", true, 2048, 1080},    {"4k", true, 3840, 2160},    {"5K", true, 5120, 2880},
      {"8k", true, 7680, 4320},    {"640x480", true, 640, 480}, {"1920x1080@60", true, 1920, 1080},
      {"1080i", false, 0, 0},      {"480p", false, 0, 0},       {"12k", false, 0, 0},
      {"3k", false, 0, 0},         {"", false, 0, 0},           {"640x", false, 0, 0},
      {"x480", false, 0, 0},       {"640*480", false, 0, 0},    {"-640x480", false, 0, 0},
      {"4294967296x1", false, 0, 0}, {"4294967295x1", true, 4294967295u, 1}, {"1280x720p", false, 0, 0},
  };
  for (const auto &c : cases){
    // 7 and 9 match no expected size, so they prove that a rejected text leaves both outputs
    // untouched.
    uint32_t w = 7, h = 9;
    EXPECT_EQ(Util::parseResolution(c.text, w, h), c.ok) << c.text;
    EXPECT_EQ(w, c.ok ? c.w : 7u) << c.text;
    EXPECT_EQ(h, c.ok ? c.h : 9u) << c.text;
  }
}

TEST(Media, RawFrameSize){
  // V210 rows are padded to blocks of 48 pixels in 128 bytes: 1280 pixels need 27 blocks, or 3456
  // bytes, and 1920 need exactly 40, or 5120.
  EXPECT_EQ(Util::rawFrameSize("V210", 1280, 720), 720u * 3456);
  EXPECT_EQ(Util::rawFrameSize("V210", 1920, 1080), 1080u * 5120);
  EXPECT_EQ(Util::rawFrameSize("UYVY", 1920, 1080), 1920u * 1080 * 2);
  EXPECT_EQ(Util::rawFrameSize("YUYV", 65536, 65536), 65536ull * 65536 * 2); // no 32-bit overflow
  // Zero is the answer for an unsupported format, and the code is case-sensitive.
  EXPECT_EQ(Util::rawFrameSize("NV12", 1920, 1080), 0u);
  EXPECT_EQ(Util::rawFrameSize("v210", 1920, 1080), 0u);
}

TEST(Media, HexDump){
  std::string bytes;
  // Values wrap past 255 (29 * 9 = 261 becomes 05), and bytes above 127 must still print as two
  // digits where char is signed. 34 bytes overrun the 32 of one line by two.
  for (int i = 0; i < 34; ++i){bytes += (char)(i * 9);}
  std::ostringstream out;
  Util::hexDump(out, bytes.data(), bytes.size(), 2, false);
  EXPECT_EQ(out.str(), "\n  00 09 12 1b  24 2d 36 3f  48 51 5a 63  6c 75 7e 87  90 99 a2 ab  b4 bd c6 cf  d8 e1 ea "
                       "f3  fc 05 0e 17  \n  20 29 ");

  // Start codes break the line keeping their column; none in the first four positions.
  const char nal[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0, 0, 1};
  std::ostringstream sc;
  // Starting in hex shows that hexDump sets decimal itself and does not restore the caller's base;
  // otherwise 255 would print as ff.
  sc << std::hex;
  Util::hexDump(sc, nal, sizeof(nal), 0, true);
  // Positions 6 and 10 break, indented 6 * 3.25 and 10 * 3.25 blanks (rounded down).
  EXPECT_EQ(sc.str(), "\n00 00 00 01  67 42 \n" + std::string(19, ' ') + "00 00  01 68 \n" + std::string(32, ' ') +
                          "00 00  01 ");
  sc << 255;
  EXPECT_EQ(sc.str().substr(sc.str().size() - 3), "255"); // back to decimal
}
