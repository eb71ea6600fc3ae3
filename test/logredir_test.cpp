/*
 * Checks how pipe-separated log lines are split, printed and relayed, and how a program's standard
 * error is redirected to a log program. The printer tests push input through a memory file and
 * compare the text read back, with time stamps replaced by a fixed mark. The parser and relay
 * tests use real pipes and also check which descriptors the call closes. The redirection tests run
 * a helper program and judge it by its exit status, output and error text. Printer settings come
 * from process-wide environment variables, so the fixture clears them around each of its tests.
 */
#include "lib/config.h"
#include "lib/socket.h"
#include "lib/util.h"
#include "test/support/run_capture.h"
#include "test/support/util_fixtures.h"
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <cctype>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace{
  const std::string binDir = VORN_BIN_DIR "/test/";
  // Field order is level, program, process id, source, stream, message. Plain printing turns this
  // line into "[T] prog:live (12) WARN: Disk full (../lib/x:5) ", with a space before the newline.
  const std::string warnLine = "WARN|prog|12|../lib/x:5|live|Disk full\n";
  // A variable that a test here sets for the printer must be in this list, or it leaks into the
  // tests that run after it.
  const char *const printerVariables[] = {"VORN_COLOR",        "VORN_LOG_SYSTEMD", "VORN_COLOR_END",
                                          "VORN_COLOR_STREAM", "VORN_COLOR_TIME",  "VORN_COLOR_CONF",
                                          "VORN_COLOR_FAIL",   "VORN_COLOR_ERROR", "VORN_COLOR_WARN",
                                          "VORN_COLOR_INFO"};

  // Takes ownership of fd and closes it. The rewind is needed because writing left the offset at
  // the end, and a dup shares that offset. A failed read ends the loop just as end of file does,
  // so an error shows up as missing text.
  std::string readBack(int fd){
    std::string out;
    char buf[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof(buf))) > 0){out.append(buf, (size_t)n);}
    close(fd);
    return out;
  }

  // True if a full 22-character stamp starts at i. A '0' in the shape accepts any digit and other
  // characters must match exactly, so the "[" of a colour sequence such as "\x1b[2m" is not
  // mistaken for a stamp.
  bool stampAt(const std::string &text, size_t i){
    static const char shape[] = "[0000-00-00 00:00:00] ";
    if (text.size() < i + sizeof(shape) - 1){return false;}
    for (size_t k = 0; k + 1 < sizeof(shape); ++k){
      char c = text[i + k];
      if (shape[k] == '0' ? !isdigit((unsigned char)c) : c != shape[k]){return false;}
    }
    return true;
  }

  // Every "[date time] " becomes "[T] ".
  std::string withoutStamps(const std::string &text){
    std::string out;
    for (size_t i = 0; i < text.size();){
      if (stampAt(text, i)){
        out += "[T] ";
        // 22 is the length of the shape in stampAt, including the space after the bracket; the two
        // must change together.
        i += 22;
      }else{
        out += text[i++];
      }
    }
    return out;
  }

  // Every run of digits becomes "N" (process ids, line numbers).
  std::string digitsAsN(const std::string &text){
    std::string out;
    for (size_t i = 0; i < text.size(); ++i){
      if (!isdigit((unsigned char)text[i])){
        out += text[i];
      }else if (!i || !isdigit((unsigned char)text[i - 1])){
        // Reached for the first digit of a run, while later digits add nothing: "x:345" becomes
        // "x:N".
        out += 'N';
      }
    }
    return out;
  }

  // Each piece goes into a received buffer (which cuts it at newlines) that
  // the printer then empties, as the printer's read handler does per read.
  std::string printPieces(const std::vector<std::string> &pieces, bool colored = false,
                          Util::LogLineCallback callback = Util::LogLineCallback()){
    int fd = memfd_create("printed", 0);
    {
      // The inner scope ends the printer before readBack closes the descriptor it writes to.
      Util::LogLinePrinter printer(fd, colored, callback);
      Socket::Buffer received;
      for (const std::string &piece : pieces){
        received.append(piece);
        printer.consume(received);
      }
    }
    return withoutStamps(readBack(fd));
  }

  // The input whole, split at every position, and byte by byte.
  std::vector<std::vector<std::string>> splits(const std::string &input){
    // An input of n bytes, n at least 1, gives n + 1 variants: one whole, n - 1 cut in two, and
    // one of single bytes.
    std::vector<std::vector<std::string>> out{{input}};
    for (size_t k = 1; k < input.size(); ++k){out.push_back({input.substr(0, k), input.substr(k)});}
    std::vector<std::string> bytes;
    for (char c : input){bytes.push_back(std::string(1, c));}
    out.push_back(bytes);
    return out;
  }

  // Gives each test an environment without printer settings, and a check that the output does not
  // depend on how the input was cut into reads.
  class Printer : public ::testing::Test{
  protected:
    // Clearing before the test matters too, since the shell that started the run may have set some
    // of these.
    void SetUp() override{
      for (const char *v : printerVariables){unsetenv(v);}
    }
    void TearDown() override{
      for (const char *v : printerVariables){unsetenv(v);}
    }
    void expectPrinted(const std::string &input, const std::string &expected, bool colored = false){
      for (const auto &pieces : splits(input)){
        // A failed ASSERT leaves just this helper, so the remaining splits are skipped but the
        // calling test goes on to its next case.
        ASSERT_EQ(printPieces(pieces, colored), expected) << "input in " << pieces.size() << " pieces: " << input;
      }
    }
  };

  std::string fieldLine(std::vector<std::string> fields, const std::string &message){
    std::string out;
    for (const std::string &f : fields){out += f + "|";}
    return out + message + "\n";
  }
}// namespace

TEST_F(Printer, PlainLinesWholeAndInPieces){
  struct Case{
    std::string input, expected;
  } cases[] = {
      {warnLine, "[T] prog:live (12) WARN: Disk full (../lib/x:5) \n"},
      {"INFO|prog|12|src:1||msg\n", "[T] prog (12) INFO: msg (src:1) \n"},
      {"INFO|prog||src:1|live|msg\n", "[T] live INFO: msg (src:1) \n"},
      {"INFO|||||bare\n", "[T] INFO: bare\n"},
      {"INFO|sh|42||live|abc\n", "[T] sh:live (42) INFO: abc\n"},
      {"ERROR|p|1|s||a|b|c\n", "[T] p (1) ERROR: a|b|c (s) \n"},
      {"FAIL|p|1|s||\n", "[T] p (1) FAIL:  (s) \n"},
      {"WARN|prog|12|src|msg\n", ""},
      {"ABCDEFGHIJ|p|1|s||m\n", ""},
      {"ABCDEFGHI|p|1|s||m\n", "[T] p (1) ABCDEFGHI: m (s) \n"},
      {"WA\x80N|p|1|s||m\n", ""},
      {std::string("WA\0N|p|1|s||m\n", 14), ""},
      {"garbage\n" + warnLine + "INFO|x\n", "[T] prog:live (12) WARN: Disk full (../lib/x:5) \n"},
      {"INFO|p|1|s||no newline yet", ""},
  };
  // The cases show that a missing process id also hides the program name, that separators after
  // the fifth belong to the message, and that a line is dropped for too few separators, a
  // ten-letter level, a byte outside ASCII or a NUL in the level, or a missing newline. The NUL
  // case passes its length, 14, because a plain literal would end at the NUL.
  for (const Case &c : cases){expectPrinted(c.input, c.expected);}
}

TEST_F(Printer, StampIsLocalTimeOfNow){
  std::string out = readBack([]{
    int fd = memfd_create("printed", 0);
    Util::LogLinePrinter printer(fd, false);
    printer.feed(warnLine.data(), warnLine.size());
    return fd;
  }());
  // Guards the index and substr below, which need a complete stamp.
  ASSERT_GT(out.size(), 22u);
  ASSERT_EQ(out[0], '[');
  struct tm parsed = {};
  ASSERT_TRUE(strptime(out.c_str() + 1, "%Y-%m-%d %H:%M:%S", &parsed));
  // Lets mktime work out daylight saving itself; the zero from the initialiser would claim
  // standard time and be an hour off in summer.
  parsed.tm_isdst = -1;
  EXPECT_LE(llabs((long long)(mktime(&parsed) - time(0))), 2);
  EXPECT_EQ(out.substr(20, 2), "] ");
}

TEST_F(Printer, SeparatorLimits){
  // Base line: separators at 1, 3, 5, 7 and 9; field k is grown until its
  // separator stands at the limit, then one further.
  const size_t limits[] = {9, 40, 60, 180, 380};
  for (size_t k = 0; k < 5; ++k){
    std::vector<std::string> fields{"I", "p", "1", "s", "t"};
    size_t sep = 2 * k + 1;
    // For k = 1 the separator starts at 3 and the limit is 40, so 37 letters are added and the
    // program field becomes 38 long, putting its separator at index 40.
    fields[k] += std::string(limits[k] - sep, 'A');
    std::string atLimit = fieldLine(fields, "m");
    fields[k] += "A";
    std::string pastLimit = fieldLine(fields, "m");
    Util::LogLineFields f;
    // splitLogLine works inside the buffer it is given and the fields point into it, so it gets a
    // copy that must outlive f.
    std::string copy = atLimit;
    ASSERT_TRUE(Util::splitLogLine(&copy[0], copy.size(), f)) << k;
    EXPECT_EQ(std::string(f.message), "m");
    // fields[k] already carries the extra letter of the line past the limit, hence the minus one.
    EXPECT_EQ(strlen(k == 0 ? f.level : k == 1 ? f.program : k == 2 ? f.pid : k == 3 ? f.source : f.stream),
              fields[k].size() - 1);
    copy = pastLimit;
    EXPECT_FALSE(Util::splitLogLine(&copy[0], copy.size(), f)) << k;
    EXPECT_EQ(copy, pastLimit) << "a refused line stays unchanged";
    EXPECT_NE(printPieces({atLimit}), "");
    EXPECT_EQ(printPieces({pastLimit}), "");
  }
}

TEST_F(Printer, LongLines){
  std::string head = "INFO|p|1|s||";
  std::string line = head + std::string(1100, 'x') + "\n";
  // Whole, the line is one part and prints in full.
  EXPECT_EQ(printPieces({line}), "[T] p (1) INFO: " + std::string(1100, 'x') + " (s) \n");
  // In pieces, it prints once the buffer passes 1,024 bytes, its last byte
  // cut; the rest has no separators and is dropped.
  std::string first = line.substr(0, 1030);
  // The head takes 12 of the 1,030 bytes, which leaves 1,018 letters; one is cut, so 1,017 are
  // printed.
  EXPECT_EQ(printPieces({first, line.substr(1030)}), "[T] p (1) INFO: " + std::string(1030 - 13, 'x') + " (s) \n");
  // Exactly 1,024 bytes do not pass the limit, so the printer waits for the rest and prints the
  // line whole.
  EXPECT_EQ(printPieces({line.substr(0, 1024), line.substr(1024)}),
            "[T] p (1) INFO: " + std::string(1100, 'x') + " (s) \n");
}

TEST_F(Printer, SystemdPrefixes){
  // Being set is enough, even to an empty value. The prefix then takes the place of the time
  // stamp, so no "[T]" is expected.
  setenv("VORN_LOG_SYSTEMD", "", 1);
  EXPECT_EQ(printPieces({warnLine}), "<2>prog:live (12) WARN: Disk full (../lib/x:5) \n");
  const std::pair<const char *, const char *> levels[] = {
      {"FAIL", "<0>"},    {"ERROR", "<1>"},   {"WARN", "<2>"},   {"CONF", "<5>"},     {"INFO", "<5>"},
      {"VERYHIGH", "<7>"}, {"EXTREME", "<7>"}, {"INSANE", "<7>"}, {"DONTEVEN", "<7>"}, {"NONE", ""},
      {"MEDIUM", ""},     {"HIGH", ""},       {"OTHER", ""}};
  for (const auto &l : levels){
    expectPrinted(std::string(l.first) + "|p|1|s||m\n", std::string(l.second) + "p (1) " + l.first + ": m (s) \n");
  }
}

TEST_F(Printer, Colours){
  const std::string end = "\x1b[0m", time = "\x1b[2m";
  EXPECT_EQ(printPieces({warnLine}, true),
            time + "[T] prog:" + end + "live" + time + " (12) \x1b[0;1;33mWARN: Disk full" + end + " (../lib/x:5) \n");
  const std::pair<const char *, const char *> levels[] = {{"CONF", "\x1b[0;1;37m"}, {"FAIL", "\x1b[0;1;31m"},
                                                          {"ERROR", "\x1b[0;31m"},  {"INFO", "\x1b[0;36m"},
                                                          {"MEDIUM", "\x1b[0m"}};
  // With the other fields empty, the level colour follows the stamp directly. MEDIUM has no colour
  // of its own and gets the reset sequence.
  for (const auto &l : levels){
    EXPECT_EQ(printPieces({std::string(l.first) + "|||||m\n"}, true),
              time + "[T] " + l.second + l.first + ": m" + end + "\n");
  }
  // Overrides count only with colours on; VORN_COLOR turns them on.
  setenv("VORN_COLOR_WARN", "<warn>", 1);
  setenv("VORN_COLOR_END", "<end>", 1);
  EXPECT_EQ(printPieces({warnLine}), "[T] prog:live (12) WARN: Disk full (../lib/x:5) \n");
  // An empty value also turns colours on, although printPieces passes false.
  setenv("VORN_COLOR", "", 1);
  setenv("VORN_COLOR_STREAM", "<stream>", 1);
  setenv("VORN_COLOR_TIME", "<time>", 1);
  EXPECT_EQ(printPieces({warnLine}), "<time>[T] prog:<stream>live<time> (12) <warn>WARN: Disk full<end> (../lib/x:5) \n");
  // An unknown level falls back to the end colour, here the overridden one.
  EXPECT_EQ(printPieces({"DEBUGX|||||m\n"}), "<time>[T] <end>DEBUGX: m<end>\n");
  setenv("VORN_LOG_SYSTEMD", "1", 1);
  // Without a stamp the time colour is left out as well, while the level colour stays.
  EXPECT_EQ(printPieces({"WARN|||||m\n"}), "<2><warn>WARN: m<end>\n");
}

TEST_F(Printer, CallbackGetsTheFields){
  std::vector<std::string> calls;
  auto record = [&](const std::string &level, const std::string &message, const std::string &stream, uint64_t pid,
                    const std::string &program, const std::string &source){
    calls.push_back(level + "," + message + "," + stream + "," + std::to_string(pid) + "," + program + "," + source);
  };
  // The third line has too few separators and causes no call. A process id is read up to its first
  // non-digit, so "abc" gives 0 and "7x" gives 7.
  printPieces({warnLine, "INFO|p|abc|s||m\n", "INFO|p|12\n", "ERROR|p|7x|||a|b\n"}, false, record);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "WARN,Disk full,live,12,prog,../lib/x:5");
  EXPECT_EQ(calls[1], "INFO,m,,0,p,s");
  EXPECT_EQ(calls[2], "ERROR,a|b,,7,p,");
}

TEST_F(Printer, ParserReadsPipeUntilItEndsAndClosesBoth){
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  int out = memfd_create("printed", 0);
  // logParser closes out, so a second descriptor keeps the memory file alive for reading the
  // result.
  int outCopy = dup(out);
  std::thread writer([&]{
    const std::string pieces[] = {"WARN|prog|12|../l", "ib/x:5|live|Disk full\nINFO|p|1|s||one\nINFO|",
                                  "p|1|s||two\n", "INFO|p|1|s||unfinished"};
    for (const std::string &piece : pieces){
      EXPECT_EQ(write(pipeFds[1], piece.data(), piece.size()), (ssize_t)piece.size());
      // The pause makes it likely that the parser reads the pieces separately; without it the pipe
      // could hand over several at once.
      usleep(20000);
    }
    // The parser returns at end of file, which comes once this last write end is closed. The
    // unfinished line before it is dropped, leaving three calls.
    close(pipeFds[1]);
  });
  size_t calls = 0;
  Util::logParser(pipeFds[0], out, false,
                  [&](const std::string &, const std::string &, const std::string &, uint64_t, const std::string &,
                      const std::string &){++calls;});
  writer.join();
  EXPECT_EQ(fcntl(pipeFds[0], F_GETFD), -1);
  EXPECT_EQ(fcntl(out, F_GETFD), -1);
  EXPECT_EQ(withoutStamps(readBack(outCopy)),
            "[T] prog:live (12) WARN: Disk full (../lib/x:5) \n[T] p (1) INFO: one (s) \n[T] p (1) INFO: two (s) \n");
  EXPECT_EQ(calls, 3u);
}

TEST_F(Printer, ParserRefusesDescriptorsTheLoopCannotWatch){
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // Asks for the lowest free descriptor from 1,024 up. This fails if the process may not open
  // numbers that high, and the test is then skipped.
  int high = fcntl(pipeFds[0], F_DUPFD_CLOEXEC, 1024);
  // Leaves high as the one read end, so its fate depends on the parser alone.
  close(pipeFds[0]);
  if (high == -1){
    close(pipeFds[1]);
    GTEST_SKIP() << "descriptor limit at 1,024";
  }
  int out = memfd_create("printed", 0);
  // The writer stays open: only the refusal can end the call.
  Util::logParser(high, out, false);
  EXPECT_EQ(fcntl(high, F_GETFD), -1);
  EXPECT_EQ(fcntl(out, F_GETFD), -1);
  close(pipeFds[1]);
}

TEST_F(Printer, RelayTurnsChildOutputIntoLogLines){
  int outFd, errFd;
  pid_t pid = TestSupport::spawnCaptured("/bin/sh", {"-c", "printf 'abc\\r\\n'; echo two; echo 'e|rr' >&2"}, {}, outFd, errFd);
  ASSERT_NE(pid, 0);
  int dest = memfd_create("relayed", 0);
  int destCopy = dup(dest);
  // The relay puts this thread's stream name into the lines. It is reset afterwards so that later
  // tests on the same thread do not inherit it.
  Util::setThreadStreamName("relaytest");
  Util::relayChildOutput(outFd, errFd, dest, "sh", pid);
  Util::setThreadStreamName("");
  int status;
  // The relay returns without reaping the child, so the caller still has to wait for it.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(fcntl(outFd, F_GETFD), -1);
  EXPECT_EQ(fcntl(errFd, F_GETFD), -1);
  // Unlike the two input descriptors, dest is left open by the relay and closed here.
  close(dest);
  std::string relayed = readBack(destCopy);
  std::string prefix = "INFO|sh|" + std::to_string(pid) + "||relaytest|";
  // The two output streams may arrive in either order, so each is searched for separately. Order
  // is checked within standard output, and the carriage return after "abc" must be gone.
  EXPECT_NE(relayed.find(prefix + "abc\n" + prefix + "two\n"), std::string::npos) << relayed;
  EXPECT_NE(relayed.find(prefix + "e|rr\n"), std::string::npos) << relayed;
  EXPECT_EQ(VornTest::countOf(relayed, "\n"), 3u);
  // Feeding the relayed lines to the printer shows that both sides agree on the format, including
  // a separator inside the message.
  std::string printed = printPieces({relayed});
  std::string shown = "[T] sh:relaytest (" + std::to_string(pid) + ") INFO: ";
  EXPECT_NE(printed.find(shown + "abc\n" + shown + "two\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find(shown + "e|rr\n"), std::string::npos) << printed;
}

// The redirection runs in child programs so that this process keeps its
// own standard error.
namespace{
  const std::vector<std::string> baseEnv{"PATH=/usr/bin:/bin"};

  std::vector<std::string> envWith(const std::string &extra){
    std::vector<std::string> env = baseEnv;
    env.push_back(extra);
    return env;
  }

  // A program killed by a signal fails at the first check, before its exit code is read. That
  // ASSERT returns from this helper only, and the test carries on.
  void expectCleanExit(const TestSupport::ProgramRun &run){
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status << "\n" << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.err;
  }
}// namespace

TEST(LogRedirection, LinesReachOriginalStderrThroughTheLogProgram){
  TestSupport::ProgramRun run = TestSupport::runProgram(binDir + "logredir_child", {"nested"}, baseEnv);
  expectCleanExit(run);
  // The inner program inherits VORN_CONTROL=1 and does not redirect again; its standard error
  // already leads to the log program.
  EXPECT_EQ(run.out, "outer redirected=1 VORN_CONTROL=1\ninner redirected=0 VORN_CONTROL=1\n");
  // One log program for the tree, started with VORN_CONTROL=1.
  EXPECT_EQ(run.err.rfind("log-stand-in VORN_CONTROL=1\n", 0), 0u) << run.err;
  EXPECT_EQ(VornTest::countOf(run.err, "log-stand-in VORN_CONTROL="), 1u);
  std::string err = digitsAsN(run.err);
  const std::string got = "log-stand-in got: ERROR|logredir_child|N|test/progs/logredir_child.cpp:N||";
  EXPECT_EQ(VornTest::countOf(err, got + "outer line through the log\n"), 1u) << run.err;
  EXPECT_EQ(VornTest::countOf(err, got + "inner line through the log\n"), 1u) << run.err;
  // A line written straight to the original standard error would start with its level, while lines
  // that passed through carry the "got:" prefix.
  EXPECT_EQ(VornTest::countOf(run.err, "\nERROR|"), 0u) << "nothing bypasses the log program";
}

TEST(LogRedirection, LogProgramCanPrintThroughTheParser){
  TestSupport::ProgramRun run = TestSupport::runProgram(binDir + "logredir_child", {}, envWith("LOGSTANDIN_PARSE=1"));
  expectCleanExit(run);
  // Stamps must be replaced first: once their digits were N, withoutStamps would no longer
  // recognise them.
  EXPECT_EQ(digitsAsN(withoutStamps(run.err)),
            "log-stand-in VORN_CONTROL=N\n"
            "[T] logredir_child (N) ERROR: outer line through the log (test/progs/logredir_child.cpp:N) \n")
      << run.err;
}

TEST(LogRedirection, SetControlVariableLeavesStderrAlone){
  TestSupport::ProgramRun run = TestSupport::runProgram(binDir + "logredir_child", {}, envWith("VORN_CONTROL=x"));
  expectCleanExit(run);
  // The preset value is passed on unchanged, and the line appears raw on standard error.
  EXPECT_EQ(run.out, "outer redirected=0 VORN_CONTROL=x\n");
  EXPECT_EQ(run.err.find("log-stand-in"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.rfind("ERROR|logredir_child|", 0), 0u) << run.err;
}

TEST(LogRedirection, MissingLogProgramIsReportedAndProgramCarriesOn){
  VornTest::TempFolder dir;
  // The same binary run from another folder finds no log program to start.
  std::string copy = dir.at("logredir_child");
  ASSERT_TRUE(VornTest::writeFile(copy, VornTest::readFile(binDir + "logredir_child")));
  // The copy has to be executable whatever mode writeFile gave it.
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  TestSupport::ProgramRun run = TestSupport::runProgram(copy, {}, baseEnv);
  expectCleanExit(run);
  // VORN_CONTROL stays set even though the redirection failed, and later lines go to the original
  // standard error.
  EXPECT_EQ(run.out, "outer redirected=0 VORN_CONTROL=1\n");
  EXPECT_EQ(run.err.find("log-stand-in"), std::string::npos);
  std::string err = digitsAsN(run.err);
  EXPECT_NE(err.find("FAIL|logredir_child|N|lib/util.cpp:N||Failed to spawn child process for log handling!\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("||outer line through the log\n"), std::string::npos) << run.err;
}

TEST(LogRedirection, DeadLogProgramGivesEpipeNotDeath){
  TestSupport::ProgramRun run = TestSupport::runProgram(binDir + "logredir_child", {"deadlog"}, baseEnv);
  expectCleanExit(run);
  // The write fails with EPIPE, and the clean exit shows that SIGPIPE did not end the program.
  EXPECT_EQ(run.out, "outer redirected=1 VORN_CONTROL=1\nwrite=-1 epipe=1\n");
}
