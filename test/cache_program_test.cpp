// The cache utility as a user runs it: the real executable over a real cache
// directory with extended attributes, the controller stand-in publishing the
// global configuration page, and cache clients in processes of their own.
#include "lib/json.h"
#include "lib/timing.h"
#include "test/support/cache_tree.h"
#include "test/support/fake_controller.h"
#include "test/support/py_peer.h"
#include "test/support/run_capture.h"
#include "test/support/running_program.h"
#include "test/support/shm_testing.h"
#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace{
  using TestSupport::RunningProgram;

  const std::string utilBin = VORN_BIN_DIR "/VornUtilCache";
  const std::string fastFlushBin = VORN_BIN_DIR "/test/cache_fast_flush";
  const std::string clientBin = VORN_BIN_DIR "/test/cache_client_tool";
  const char *const readyLine = "Restored cache directory at";
  const uint64_t patience = 10000;
  // The loop notices a termination signal when its pass ends, within a
  // second; a directory change waits for the 5 s poll. Room for a busy
  // eviction in progress as well.
  const uint64_t exitPatience = 20000;

  // Waits up to ms for cond to hold.
  template <typename F> bool eventually(F cond, uint64_t ms = patience){
    uint64_t until = Util::monotonicMs() + ms;
    while (!cond()){
      if (Util::monotonicMs() >= until){return false;}
      Util::napMs(10);
    }
    return true;
  }

  std::string linesWithout(const std::string &text, const std::string &needle){
    std::string out;
    size_t start = 0;
    while (start < text.size()){
      size_t end = text.find('\n', start);
      if (end == std::string::npos){end = text.size();}
      std::string line = text.substr(start, end - start);
      if (line.find(needle) == std::string::npos){out += line + "\n";}
      start = end + 1;
    }
    return out;
  }

  // The same folder written relative to this process's working folder.
  std::string relativeToCwd(const std::string &abs){
    char buf[4096];
    std::string cwd = getcwd(buf, sizeof(buf)) ? buf : "/";
    std::string up;
    for (char c : cwd){
      if (c == '/'){up += "../";}
    }
    return up + abs.substr(1);
  }

  uint64_t xattrNumber(const std::string &path, const char *name){
    char buf[64];
    ssize_t n = lgetxattr(path.c_str(), name, buf, sizeof(buf) - 1);
    if (n <= 0){return 0;}
    buf[n] = 0;
    return strtoull(buf, 0, 10);
  }

  // For the memory bounds: the sanitizer build keeps freed blocks in a
  // quarantine of 256 MiB by default, which would count as growth.
#if defined(__SANITIZE_ADDRESS__)
  const std::vector<std::string> memoryEnv = {"ASAN_OPTIONS=quarantine_size_mb=4"};
#else
  const std::vector<std::string> memoryEnv = {};
#endif

  // The program's peak resident size so far, in KiB.
  uint64_t peakResidentKiB(pid_t pid){
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f){return 0;}
    char line[256];
    uint64_t kib = 0;
    while (fgets(line, sizeof(line), f)){
      if (!strncmp(line, "VmHWM:", 6)){kib = strtoull(line + 6, 0, 10);}
    }
    fclose(f);
    return kib;
  }

  // Sender processes that send one datagram to 127.0.0.1:port as fast as
  // they can for secs seconds; wait() gives the number sent in all.
  class Flood{
  public:
    Flood(uint16_t port, const std::string &datagram, int processes, uint64_t secs){
      for (int i = 0; i < processes; ++i){
        int fds[2];
        if (pipe(fds)){return;}
        pid_t pid = fork();
        if (!pid){
          close(fds[0]);
          _exit(sendFor(port, datagram, secs, fds[1]));
        }
        close(fds[1]);
        if (pid > 0){senders.push_back({pid, fds[0]});}
      }
    }
    ~Flood(){wait();}
    uint64_t wait(){
      for (const Sender &s : senders){
        uint64_t n = 0;
        if (read(s.out, &n, sizeof(n)) == sizeof(n)){total += n;}
        close(s.out);
        waitpid(s.pid, 0, 0);
      }
      senders.clear();
      return total;
    }

  private:
    struct Sender{
      pid_t pid;
      int out;
    };
    static int sendFor(uint16_t port, const std::string &datagram, uint64_t secs, int out){
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      uint64_t n = 0, until = Util::monotonicMs() + secs * 1000;
      while (Util::monotonicMs() < until){
        for (int i = 0; i < 64; ++i){
          if (sendto(fd, datagram.data(), datagram.size(), 0, (struct sockaddr *)&a, sizeof(a)) > 0){++n;}
        }
      }
      return write(out, &n, sizeof(n)) == sizeof(n) ? 0 : 1;
    }
    std::vector<Sender> senders;
    uint64_t total = 0;
  };

  std::string hitDatagram(const std::string &path){return "{\"hit\":\"" + path + "\"}";}

  // A UDP socket of the test on 127.0.0.1, holding a port.
  struct HeldPort{
    int fd = -1;
    uint16_t port = 0;
    explicit HeldPort(uint16_t want = 0, const std::string &host = "127.0.0.1"){
      fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons(want);
      if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1){return;}
      socklen_t len = sizeof(a);
      if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof(a)) || getsockname(fd, (struct sockaddr *)&a, &len)){
        return;
      }
      port = ntohs(a.sin_port);
    }
    ~HeldPort(){
      if (fd >= 0){close(fd);}
    }
  };

  // The five-file layout the eviction cases share: three scored files and
  // two without attributes (score 0) whose tie is broken by path.
  const uint64_t layoutBytes = 1800;
  const std::vector<std::string> layoutFiles = {"aa/a/low", "aa/b/high", "bb/c/mid", "cc/d/za", "cc/d/zb"};

  class CacheProgramTest : public ::testing::Test{
  protected:
    VornTest::ScopedTmp tmp;
    VornTest::FakeController ctl;
    CacheTree tree;
    TempDir outside;
    std::vector<std::string> outsideFiles; // relative to the cache directory

    void SetUp() override{
      ASSERT_TRUE(ctl.ok());
      ctl.setString("cachePath", tree.dir());
    }

    std::vector<std::string> env(const std::vector<std::string> &extra = {}) const{
      std::vector<std::string> e = {"VORN_CONTROL=1", "TMP=" + tmp.dir(), "PATH=/usr/bin:/bin"};
      e.insert(e.end(), extra.begin(), extra.end());
      return e;
    }

    std::unique_ptr<RunningProgram> start(const std::vector<std::string> &args,
                                          const std::vector<std::string> &extraEnv = {},
                                          const std::string &bin = utilBin){
      return std::unique_ptr<RunningProgram>(new RunningProgram(bin, args, env(extraEnv)));
    }

    // Starts the utility resident with a byte limit: on the command line, or
    // (global) through the configuration page with its own hit port.
    std::unique_ptr<RunningProgram> startResident(bool global, uint64_t bytes, const std::string &bin = utilBin){
      std::unique_ptr<RunningProgram> p;
      if (global){
        ctl.setInt("cacheBytes", (int64_t)bytes);
        p = start({}, {"UDP_CACHE=udp://127.0.0.1:0"}, bin);
      }else{
        p = start({"-p", tree.dir(), "-b", std::to_string(bytes)}, {}, bin);
      }
      EXPECT_TRUE(p->waitFor(readyLine, patience)) << p->output();
      return p;
    }

    void expectCleanStop(RunningProgram &p){
      ASSERT_TRUE(p.signal(SIGTERM));
      EXPECT_EQ(p.waitExit(exitPatience), 0) << p.output();
    }

    TestSupport::ProgramRun client(const std::vector<std::string> &args){
      return TestSupport::runProgram(clientBin, args, env());
    }

    void addLayout(){
      uint64_t now = Util::currentUnixMs();
      FileAttrs low, high, mid;
      low.frequency = 1024;
      low.lastdecay = now;
      high.frequency = 100000;
      high.gentime = 10;
      high.lastdecay = now;
      mid.frequency = 4096;
      mid.lastdecay = now;
      tree.add("aa/a/low", 400, low);   // score 2.56
      tree.add("aa/b/high", 400, high); // score 2750
      tree.add("bb/c/mid", 400, mid);   // score 10.24
      tree.add("cc/d/za", 300);         // score 0
      tree.add("cc/d/zb", 300);         // score 0
    }

    // Files that do not have the layout's shape, large and without
    // attributes so that they would be the first to go if ever accounted,
    // and links into a folder outside the cache.
    void addOutsiders(const std::string &stream = ""){
      FileAttrs a;
      a.stream = stream;
      for (const char *rel : {"AB/c/big", "abc/d/big", "ab/cd/big", "a1/c/big", "ab/c/d/deep", "top", "ab/level2"}){
        tree.add(rel, 5000, a);
        outsideFiles.push_back(rel);
      }
      std::string target = outside.dir() + "victim";
      outsideFile(target, 5000, a);
      outsideFile(outside.dir() + "e/victim", 5000, a);
      tree.mkdirs("ab/c");
      ASSERT_EQ(symlink(target.c_str(), (tree.dir() + "ab/c/link").c_str()), 0);
      ASSERT_EQ(symlink(outside.dir().c_str(), (tree.dir() + "zy").c_str()), 0);
      ASSERT_EQ(symlink((outside.dir() + "e").c_str(), (tree.dir() + "ab/z").c_str()), 0);
      outsideFiles.push_back("ab/c/link");
      outsideFiles.push_back("zy");
      outsideFiles.push_back("ab/z");
    }

    void outsideFile(const std::string &path, uint64_t size, const FileAttrs &a){
      for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)){
        mkdir(path.substr(0, at).c_str(), 0755);
      }
      FILE *f = fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(ftruncate(fileno(f), (off_t)size), 0);
      if (a.stream.size()){fsetxattr(fileno(f), "user.vorn.stream", a.stream.data(), a.stream.size(), 0);}
      fclose(f);
    }

    void expectOutsidersKept(){
      for (const std::string &rel : outsideFiles){EXPECT_TRUE(tree.exists(rel)) << rel;}
      struct stat st;
      EXPECT_EQ(stat((outside.dir() + "victim").c_str(), &st), 0);
      EXPECT_EQ(stat((outside.dir() + "e/victim").c_str(), &st), 0);
    }

    std::set<std::string> present(const std::vector<std::string> &rels){
      std::set<std::string> out;
      for (const std::string &r : rels){
        if (tree.exists(r)){out.insert(r);}
      }
      return out;
    }
  };

  // Both ways of giving the utility its directory and limits.
  class CacheProgramModes : public CacheProgramTest, public ::testing::WithParamInterface<bool>{};

  std::string modeName(const ::testing::TestParamInfo<bool> &info){return info.param ? "Global" : "CommandLine";}

  TEST_F(CacheProgramTest, StartUpFailures){
    std::string file = tree.add("plain", 10);
    struct Row{
      bool global;
      std::string cachePath;
      std::vector<std::string> args;
      std::string line;
    } rows[] = {
        {false, "", {"-p", tree.dir()}, "makes no sense: it would do nothing. Aborting."},
        {true, "", {}, "No cache directory set; exiting"},
        {false, "", {"-p", file, "-b", "10"}, "Could not open cache directory at '" + file},
        {true, file, {}, "Could not open cache directory at '" + file},
        {false, "", {"-p", file + "/sub", "-b", "10"}, "Could not open cache directory at '" + file + "/sub"},
        {true, file + "/sub", {"-s", "live"}, "Could not open cache directory at '" + file + "/sub"},
    };
    for (const Row &r : rows){
      ctl.setString("cachePath", r.cachePath);
      TestSupport::ProgramRun run = TestSupport::runProgram(utilBin, r.args, env());
      EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << r.line << "\n" << run.err;
      EXPECT_NE(run.err.find(r.line), std::string::npos) << run.err;
    }
    EXPECT_TRUE(tree.exists("plain"));
  }

  TEST_P(CacheProgramModes, WipeRemovesExactlyTheStream){
    FileAttrs a, b, ab;
    a.stream = "live";
    b.stream = "other";
    ab.stream = "live+1";
    for (const char *rel : {"aa/a/one", "aa/b/two", "zz/z/three"}){tree.add(rel, 10, a);}
    tree.add("aa/a/four", 10, b);
    tree.add("bb/b/five", 10, ab);
    tree.add("bb/b/six", 10);
    addOutsiders("live");
    std::vector<std::string> all = {"aa/a/one", "aa/b/two", "zz/z/three", "aa/a/four", "bb/b/five", "bb/b/six"};
    // As a user types it on the command line: relative to the working folder.
    std::vector<std::string> args = {"-s", "live"};
    if (!GetParam()){args = {"-p", relativeToCwd(tree.dir()), "-s", "live"};}

    // The client's suffix-only wipe asks for an option the utility does not
    // have: refused, nothing removed.
    std::vector<std::string> suffixOnly = args;
    suffixOnly.push_back("--suffix-only");
    TestSupport::ProgramRun run = TestSupport::runProgram(utilBin, suffixOnly, env());
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.err;
    EXPECT_EQ(present(all).size(), all.size());

    run = TestSupport::runProgram(utilBin, args, env());
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
    EXPECT_NE(run.err.find("Wiping 3 cached files for stream live"), std::string::npos) << run.err;
    EXPECT_EQ(present(all), (std::set<std::string>{"aa/a/four", "bb/b/five", "bb/b/six"}));
    expectOutsidersKept();
  }

  TEST_P(CacheProgramModes, PercentLimitIsAShareOfTheFileSystem){
    struct statvfs vfs;
    ASSERT_EQ(statvfs(tree.dir().c_str(), &vfs), 0);
    uint64_t fs = (uint64_t)vfs.f_blocks * vfs.f_frsize;
    FileAttrs hot;
    hot.frequency = 1 << 20;
    hot.lastdecay = Util::currentUnixMs();
    tree.add("aa/a/small", 1000, hot);
    tree.add("aa/a/huge", fs / 50); // sparse: 2 % of the file system, score 0
    std::unique_ptr<RunningProgram> p;
    if (GetParam()){
      ctl.setInt("cachePercent", 1000); // thousandths of a percent
      p = start({}, {"UDP_CACHE=udp://127.0.0.1:0"});
    }else{
      p = start({"-p", tree.dir(), "-P", "1"});
    }
    ASSERT_TRUE(p->waitFor(readyLine, patience)) << p->output();
    EXPECT_TRUE(eventually([&](){return !tree.exists("aa/a/huge");})) << p->output();
    EXPECT_TRUE(tree.exists("aa/a/small"));
    expectCleanStop(*p);
  }

  TEST_P(CacheProgramModes, ExpiredFilesGoAtStartAndWhenTheirTimeComes){
    uint64_t now = Util::currentUnixMs();
    FileAttrs past, soon, never;
    past.expiry = now - 1000;
    soon.expiry = now + 1500;
    never.frequency = 1024;
    never.lastdecay = now;
    tree.add("aa/a/past", 10, past);
    tree.add("aa/a/soon", 10, soon);
    tree.add("aa/a/never", 10, never);
    std::unique_ptr<RunningProgram> p = startResident(GetParam(), 1 << 30);
    EXPECT_TRUE(eventually([&](){return !tree.exists("aa/a/past");})) << p->output();
    EXPECT_TRUE(eventually([&](){return !tree.exists("aa/a/soon");})) << p->output();
    uint64_t goneAt = Util::currentUnixMs();
    EXPECT_GE(goneAt, soon.expiry);
    EXPECT_LT(goneAt, soon.expiry + 2000);
    EXPECT_TRUE(tree.exists("aa/a/never"));
    expectCleanStop(*p);
  }

  TEST_P(CacheProgramModes, CopyWrittenByAClientIsAccountedAndEvicts){
    uint64_t now = Util::currentUnixMs();
    FileAttrs cold, hot;
    cold.frequency = 1;
    cold.lastdecay = now;
    hot.frequency = 100000;
    hot.gentime = 100;
    hot.lastdecay = now;
    tree.add("aa/a/cold", 400, cold);
    tree.add("bb/b/hot", 400, hot);
    std::unique_ptr<RunningProgram> p = startResident(GetParam(), 1000);
    Util::napMs(200);
    ASSERT_TRUE(tree.exists("aa/a/cold"));

    TestSupport::ProgramRun w = client({"write", "/live/seg1.ts", "400", "0", "live", "0"});
    ASSERT_TRUE(WIFEXITED(w.status) && WEXITSTATUS(w.status) == 0) << w.err;
    std::string copy = w.out.substr(0, w.out.find('\n'));
    ASSERT_EQ(copy.compare(0, tree.dir().size(), tree.dir()), 0) << copy;
    EXPECT_TRUE(eventually([&](){return !tree.exists("aa/a/cold");})) << p->output();
    EXPECT_EQ(access(copy.c_str(), F_OK), 0);
    EXPECT_TRUE(tree.exists("bb/b/hot"));

    // A second copy overflows again: now the first copy scores lowest.
    w = client({"write", "/live/seg2.ts", "400", "5", "live", "0"});
    ASSERT_TRUE(WIFEXITED(w.status) && WEXITSTATUS(w.status) == 0) << w.err;
    std::string second = w.out.substr(0, w.out.find('\n'));
    EXPECT_TRUE(eventually([&](){return access(copy.c_str(), F_OK) != 0;})) << p->output();
    EXPECT_EQ(access(second.c_str(), F_OK), 0);
    EXPECT_TRUE(tree.exists("bb/b/hot"));
    expectCleanStop(*p);
  }

  // The hit socket's URL, learnt from the announcement and published as
  // "cacheSocket" for the clients, as the controller does.
  std::string takeAnnouncement(VornTest::FakeController &ctl, RunningProgram &p){
    std::string announce;
    EXPECT_TRUE(ctl.receiveCommand(announce, patience)) << p.output();
    JSON::Value msg(announce.data(), (uint64_t)announce.size());
    ctl.setString("cacheSocket", msg["cache_udp_socket"].asString());
    return msg["cache_udp_socket"].asString();
  }

  // The cache directory as "cachePath" spells it: as is, or with a dot
  // segment the client keeps and a URL clean-up would drop.
  class HitFlush : public CacheProgramTest, public ::testing::WithParamInterface<std::string>{};

  TEST_P(HitFlush, HitsRaiseTheFrequencyAtTheFlush){
    ctl.setString("cachePath", tree.dir() + GetParam());
    std::unique_ptr<RunningProgram> p = startResident(true, 1 << 30, fastFlushBin);
    takeAnnouncement(ctl, *p);

    TestSupport::ProgramRun w = client({"write", "/vod/movie.mp4", "100", "0", "vod", "0"});
    ASSERT_TRUE(WIFEXITED(w.status) && WEXITSTATUS(w.status) == 0) << w.err;
    std::string copy = w.out.substr(0, w.out.find('\n'));
    ASSERT_EQ(xattrNumber(copy, "user.vorn.frequency"), 1024u);
    // Let the copy be accounted before its hits arrive.
    Util::napMs(500);
    uint64_t before = Util::currentUnixMs();
    TestSupport::ProgramRun r = client({"read", "/vod/movie.mp4", "2"});
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
    EXPECT_TRUE(eventually([&](){return xattrNumber(copy, "user.vorn.frequency") > 1024;})) << p->output();
    uint64_t freq = xattrNumber(copy, "user.vorn.frequency");
    EXPECT_GE(freq, 1023u + 2048u);
    EXPECT_LE(freq, 1024u + 2048u);
    EXPECT_GE(xattrNumber(copy, "user.vorn.lastdecay"), before);

    // The written attributes come back through the watcher: two more hits
    // build on the new record, not on the old one.
    Util::napMs(500);
    r = client({"read", "/vod/movie.mp4", "2"});
    EXPECT_TRUE(eventually([&](){return xattrNumber(copy, "user.vorn.frequency") > freq;})) << p->output();
    EXPECT_GE(xattrNumber(copy, "user.vorn.frequency"), freq - 1 + 2048);
    expectCleanStop(*p);
  }

  INSTANTIATE_TEST_SUITE_P(Spellings, HitFlush, ::testing::Values("", "./"),
                           [](const ::testing::TestParamInfo<std::string> &info){
                             return std::string(info.param.empty() ? "AsIs" : "DotSegment");
                           });

  TEST_P(CacheProgramModes, ClientCopyIsRemovedWhenItExpires){
    std::unique_ptr<RunningProgram> p = startResident(GetParam(), 1 << 30);
    Util::napMs(100);
    uint64_t expiry = Util::currentUnixMs() + 1000;
    TestSupport::ProgramRun w = client({"write", "/live/short.ts", "10", "0", "live", std::to_string(expiry)});
    ASSERT_TRUE(WIFEXITED(w.status) && WEXITSTATUS(w.status) == 0) << w.err;
    std::string copy = w.out.substr(0, w.out.find('\n'));
    EXPECT_TRUE(eventually([&](){return access(copy.c_str(), F_OK) != 0;})) << p->output();
    uint64_t goneAt = Util::currentUnixMs();
    EXPECT_GE(goneAt, expiry);
    EXPECT_LT(goneAt, expiry + 2000);
    expectCleanStop(*p);
  }

  // Whole level-1 folders moved in are accounted (and evicted from), moved
  // out are forgotten: their bytes no longer push other files out.
  TEST_P(CacheProgramModes, LevelOneFoldersMovedInAndOut){
    uint64_t now = Util::currentUnixMs();
    FileAttrs keep, cheap;
    keep.frequency = 1 << 20;
    keep.gentime = 1000;
    keep.lastdecay = now;
    cheap.frequency = 1;
    cheap.lastdecay = now;
    tree.add("aa/a/keep", 600, keep);
    tree.add("bb/b/cheap", 300, cheap);
    std::unique_ptr<RunningProgram> p = startResident(GetParam(), 1000);

    // In: 900 bytes more, of score 0, which go first.
    TempDir incoming;
    ASSERT_EQ(mkdir((incoming.dir() + "cc").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((incoming.dir() + "cc/c").c_str(), 0755), 0);
    outsideFile(incoming.dir() + "cc/c/zero", 900, FileAttrs());
    ASSERT_EQ(rename((incoming.dir() + "cc").c_str(), (tree.dir() + "cc").c_str()), 0);
    EXPECT_TRUE(eventually([&](){return !tree.exists("cc/c/zero");})) << p->output();

    // Out: 600 bytes gone; a copy of 650 still fits beside the 300 left.
    ASSERT_EQ(rename((tree.dir() + "aa").c_str(), (outside.dir() + "aa").c_str()), 0);
    Util::napMs(300);
    TestSupport::ProgramRun w = client({"write", "/live/a.ts", "650", "0", "live", "0"});
    ASSERT_TRUE(WIFEXITED(w.status) && WEXITSTATUS(w.status) == 0) << w.err;
    std::string first = w.out.substr(0, w.out.find('\n'));
    // 100 more do not: the cheapest file goes, the copy stays.
    w = client({"write", "/live/b.ts", "100", "0", "live", "0"});
    ASSERT_TRUE(WIFEXITED(w.status) && WEXITSTATUS(w.status) == 0) << w.err;
    EXPECT_TRUE(eventually([&](){return !tree.exists("bb/b/cheap");})) << p->output();
    EXPECT_EQ(access(first.c_str(), F_OK), 0);
    struct stat st;
    EXPECT_EQ(stat((outside.dir() + "aa/a/keep").c_str(), &st), 0);
    expectCleanStop(*p);
  }

  // A flood of hits for paths nobody accounts, outside the cache and inside
  // it: none is stored, all are counted in one line at the flush, and the
  // hits for the one accounted copy still reach it.
  TEST_F(CacheProgramTest, HitsForUnaccountedPathsAreDropped){
    // All of the flood must fall into the first flush interval.
    const uint64_t flushMs = 5000;
    std::string copy = tree.add("ab/c/real", 10);
    std::unique_ptr<RunningProgram> p =
        start({"-g", "6"}, {"UDP_CACHE=udp://127.0.0.1:0", "VORN_TEST_FLUSH_MS=" + std::to_string(flushMs)},
              fastFlushBin);
    ASSERT_TRUE(p->waitFor(readyLine, patience)) << p->output();
    std::string url = takeAnnouncement(ctl, *p);
    uint64_t firstFlush = Util::monotonicMs() + flushMs;
    uint16_t port = (uint16_t)atoi(url.c_str() + url.rfind(':') + 1);
    const int outsideCount = 500, insideCount = 10100, realCount = 20;
    TestSupport::PyPeer sender("import socket, time, json\n"
                               "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                               "def send(prefix, n, numbered=True):\n"
                               "  for i in range(n):\n"
                               "    s.sendto(json.dumps({'hit': prefix + (str(i) if numbered else '')},"
                               " separators=(',', ':')).encode(), ('127.0.0.1', " +
                               std::to_string(port) +
                               "))\n"
                               "    if i % 50 == 49: time.sleep(0.002)\n"
                               "send('/etc/elsewhere/', " +
                               std::to_string(outsideCount) + ")\nsend('" + tree.dir() + "ab/c/none', " +
                               std::to_string(insideCount) + ")\nsend('" + copy + "', " + std::to_string(realCount) +
                               ", False)\nprint('sent')\n");
    ASSERT_EQ(sender.line(), "sent");
    if (Util::monotonicMs() + 500 > firstFlush){GTEST_SKIP() << "the flood took longer than a flush interval";}
    eventually([&](){return p->count("UDP API: {") >= (size_t)(outsideCount + insideCount + realCount);});
    ASSERT_TRUE(p->waitFor(" hits for paths that are not accounted", patience))
        << linesWithout(p->output(), "UDP API: ");
    size_t arrived = p->count("UDP API: {");
    size_t realArrived = p->count("UDP API: {\"hit\":\"" + copy + "\"}");
    std::string out = p->output();
    size_t at = out.find("Dropped ");
    size_t dropped = strtoull(out.c_str() + at + 8, 0, 10);
    EXPECT_EQ(dropped, arrived - realArrived) << out.substr(at, 100);
    EXPECT_EQ(p->count(" hits for paths that are not accounted"), 1u);
    EXPECT_TRUE(eventually([&](){return xattrNumber(copy, "user.vorn.frequency") >= 1023 * realArrived;}))
        << realArrived;
    expectCleanStop(*p);
  }

  // Where UDP_CACHE points: a free port, a port that is taken (an ephemeral
  // port of the same host instead), a host that is not ours (an ephemeral
  // port of a random loopback address instead).
  enum class HitAddress{Free, Taken, Foreign};
  class Announcement : public CacheProgramTest, public ::testing::WithParamInterface<HitAddress>{};

  TEST_P(Announcement, CarriesTheBoundHitSocket){
    HeldPort held;
    ASSERT_NE(held.port, 0);
    std::string udpCache = "udp://127.0.0.1:0";
    if (GetParam() == HitAddress::Taken){udpCache = "udp://127.0.0.1:" + std::to_string(held.port);}
    if (GetParam() == HitAddress::Foreign){udpCache = "udp://192.0.2.1:4000";}
    std::unique_ptr<RunningProgram> p = start({}, {"UDP_CACHE=" + udpCache});
    std::string announce;
    ASSERT_TRUE(ctl.receiveCommand(announce, patience)) << p->output();
    JSON::Value msg(announce.data(), (uint64_t)announce.size());
    ASSERT_EQ(msg.size(), 1u) << announce;
    std::string url = msg["cache_udp_socket"].asString();
    EXPECT_EQ(announce, "{\"cache_udp_socket\":\"" + url + "\"}");
    std::string prefix = "udp://127.0.0.1:";
    if (GetParam() == HitAddress::Foreign){prefix = url.substr(0, url.rfind(':') + 1);}
    ASSERT_EQ(url.compare(0, 10, "udp://127."), 0) << announce;
    ASSERT_EQ(url.compare(0, prefix.size(), prefix), 0) << announce;
    ASSERT_EQ(url.back(), '/') << announce;
    std::string host = prefix.substr(6, prefix.size() - 7);
    uint16_t port = (uint16_t)atoi(url.c_str() + prefix.size());
    EXPECT_NE(port, 0);
    EXPECT_NE(port, held.port);
    // The announced address is the one the utility holds.
    HeldPort probe(port, host);
    EXPECT_EQ(probe.port, 0) << host << ":" << port;
    if (GetParam() == HitAddress::Taken){
      EXPECT_TRUE(p->waitFor("Could not open local UDP socket on 127.0.0.1:" + std::to_string(held.port) +
                                 " - bound to ephemeral port " + std::to_string(port) + " instead",
                             patience))
          << p->output();
    }
    if (GetParam() == HitAddress::Foreign){
      EXPECT_TRUE(p->waitFor("Could not open API port on any port on 192.0.2.1 - bound instead to ", patience))
          << p->output();
    }
    expectCleanStop(*p);
  }

  void PrintTo(HitAddress a, std::ostream *os){*os << (int)a;}

  std::string hitAddressName(const ::testing::TestParamInfo<HitAddress> &info){
    const char *names[] = {"Free", "Taken", "Foreign"};
    return names[(int)info.param];
  }

  INSTANTIATE_TEST_SUITE_P(HitAddresses, Announcement,
                           ::testing::Values(HitAddress::Free, HitAddress::Taken, HitAddress::Foreign),
                           hitAddressName);

  TEST_F(CacheProgramTest, CommandLineModeHasNoHitSocket){
    std::unique_ptr<RunningProgram> p = startResident(false, 1 << 20);
    std::string announce;
    EXPECT_FALSE(ctl.receiveCommand(announce, 500)) << announce;
    EXPECT_EQ(p->count("UDP socket"), 0u) << p->output();
    expectCleanStop(*p);
  }

  TEST_F(CacheProgramTest, ByteLimitChangeEvictsAtOnce){
    addLayout();
    addOutsiders();
    std::unique_ptr<RunningProgram> p = startResident(true, 0);
    ctl.setInt("cacheBytes", 1500);
    EXPECT_TRUE(p->waitFor("Changed cache byte-size from 0 to 1500", patience)) << p->output();
    EXPECT_TRUE(eventually([&](){return !tree.exists("cc/d/za");}, 1000)) << p->output();
    // Back to 0: no limit, nothing more goes.
    ctl.setInt("cacheBytes", 0);
    EXPECT_TRUE(p->waitFor("Changed cache byte-size from 1500 to 0", patience)) << p->output();
    Util::napMs(100);
    EXPECT_EQ(present(layoutFiles), (std::set<std::string>{"aa/a/low", "aa/b/high", "bb/c/mid", "cc/d/zb"}));
    expectOutsidersKept();
    // The percentage comes in thousandths of a percent of the file system.
    struct statvfs vfs;
    ASSERT_EQ(statvfs(tree.dir().c_str(), &vfs), 0);
    uint64_t fs = (uint64_t)vfs.f_blocks * vfs.f_frsize;
    ctl.setInt("cachePercent", 12500);
    EXPECT_TRUE(p->waitFor("Changed cache percent-size from 0.000 to 12.500 ( = " +
                               std::to_string((uint64_t)(0.125 * (double)fs)) + "b)",
                           patience))
        << p->output();
    expectCleanStop(*p);
  }

  TEST_F(CacheProgramTest, CachePathChangeEndsTheProgram){
    std::unique_ptr<RunningProgram> p = startResident(true, 0);
    // Spelled differently, the same directory: the poll goes on to the byte
    // limit, which it would not after a change of directory.
    std::string same = tree.dir().substr(0, tree.dir().size() - 1);
    ctl.setString("cachePath", same);
    ctl.setInt("cacheBytes", 1 << 30);
    EXPECT_TRUE(p->waitFor("Changed cache byte-size from 0 to", patience)) << p->output();
    EXPECT_EQ(p->waitExit(0), -1);
    ctl.setString("cachePath", outside.dir());
    EXPECT_EQ(p->waitExit(exitPatience), 0) << p->output();
    EXPECT_NE(p->output().find("Changed cache directory from '" + tree.dir() + "' to '" + outside.dir() +
                               "' -> exiting"),
              std::string::npos)
        << p->output();
  }

  // A large cache evicted at once, the termination signal arriving while
  // files go: the program ends cleanly and only layout files were removed.
  // At start-up (command line) and after a limit change (global).
  TEST_P(CacheProgramModes, TerminationDuringABusyEvictionTouchesNothingOutside){
    for (int i = 0; i < 20000; ++i){
      // Letters a to t only: the outside links take names after them.
      std::string l1 = std::string(1, 'a' + i % 20) + std::string(1, 'a' + i / 20 % 20);
      tree.add(l1 + "/" + std::string(1, 'a' + i / 400 % 20) + "/f" + std::to_string(i), 1);
    }
    addOutsiders();
    std::unique_ptr<RunningProgram> p;
    if (GetParam()){
      p = startResident(true, 0);
      ctl.setInt("cacheBytes", 1);
    }else{
      p = start({"-p", tree.dir(), "-b", "1"});
    }
    ASSERT_TRUE(eventually([&](){return !tree.exists("aa/a/f0");})) << p->output();
    ASSERT_TRUE(p->signal(SIGTERM));
    EXPECT_EQ(p->waitExit(exitPatience), 0) << p->output();
    expectOutsidersKept();
  }

  INSTANTIATE_TEST_SUITE_P(Modes, CacheProgramModes, ::testing::Values(false, true), modeName);

  struct EvictionRow{
    uint64_t limit;
    std::set<std::string> kept;
  };
  const EvictionRow evictionRows[] = {
      {layoutBytes, {"aa/a/low", "aa/b/high", "bb/c/mid", "cc/d/za", "cc/d/zb"}},
      {1500, {"aa/a/low", "aa/b/high", "bb/c/mid", "cc/d/zb"}}, // equal scores go in path order
      {1000, {"aa/b/high", "bb/c/mid"}},
      {1, {}},
  };

  void PrintTo(const EvictionRow &r, std::ostream *os){*os << "limit " << r.limit;}

  class StartUpEviction : public CacheProgramTest,
                          public ::testing::WithParamInterface<std::tuple<bool, EvictionRow>>{};

  TEST_P(StartUpEviction, TakesTheLowestScoresFirst){
    const EvictionRow &r = std::get<1>(GetParam());
    addLayout();
    addOutsiders();
    std::unique_ptr<RunningProgram> p = startResident(std::get<0>(GetParam()), r.limit);
    EXPECT_EQ(p->count("Restored cache directory at " + tree.dir() + " with 5 files (1800 accounted bytes"), 1u)
        << p->output();
    EXPECT_TRUE(eventually([&](){return present(layoutFiles) == r.kept;})) << p->output();
    Util::napMs(100);
    EXPECT_EQ(present(layoutFiles), r.kept);
    expectOutsidersKept();
    expectCleanStop(*p);
  }

  INSTANTIATE_TEST_SUITE_P(Rows, StartUpEviction, ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(evictionRows)),
                           [](const ::testing::TestParamInfo<std::tuple<bool, EvictionRow>> &info){
                             return std::string(std::get<0>(info.param) ? "Global" : "CommandLine") + "Limit" +
                                    std::to_string(std::get<1>(info.param).limit);
                           });

  // A global page the utility must not take: made by another local user in
  // a sticky folder anyone may create files in, writable by others, or in a
  // folder others may write to. Each names a victim folder with a 1-byte
  // limit; the utility ends with nothing read and the victim keeps its copy.
  enum class ForeignPage{OtherUser, WritableByOthers, OpenFolder};
  class UntrustedPage : public CacheProgramTest, public ::testing::WithParamInterface<ForeignPage>{};

  TEST_P(UntrustedPage, IsNotTaken){
    if (geteuid()){GTEST_SKIP() << "needs root to act as a second user";}
    outsideFile(outside.dir() + "ab/c/keep", 5000, FileAttrs());
    ASSERT_EQ(chmod(tmp.dir().c_str(), 0755), 0);
    std::string line;
    if (GetParam() == ForeignPage::OtherUser){
      ASSERT_EQ(chmod(tmp.suiteDir().c_str(), 01777), 0);
      ASSERT_EQ(unlink(ctl.pagePath().c_str()), 0);
      pid_t pid = fork();
      if (!pid){
        if (setgid(65534) || setuid(65534)){_exit(2);}
        VornTest::FakeController theirs;
        theirs.setString("cachePath", outside.dir());
        theirs.setInt("cacheBytes", 1);
        _exit(theirs.ok() ? 0 : 1); // the page file stays behind
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      line = "Refusing page /VrnGlobalConfig: owned by another user";
    }else{
      ctl.setString("cachePath", outside.dir());
      ctl.setInt("cacheBytes", 1);
      if (GetParam() == ForeignPage::WritableByOthers){
        ASSERT_EQ(chmod(ctl.pagePath().c_str(), 0666), 0);
        line = "Refusing page /VrnGlobalConfig: writable by group or others";
      }else{
        ASSERT_EQ(chmod(tmp.suiteDir().c_str(), 0777), 0);
        line = "Refusing temporary folder " + tmp.dir() + "/vorn: writable by group or others and not sticky";
      }
    }
    TestSupport::ProgramRun run = TestSupport::runProgram(utilBin, {}, env({"UDP_CACHE=udp://127.0.0.1:0"}));
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.err;
    EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("No cache directory set; exiting"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(outside.dir()), std::string::npos) << run.err;
    struct stat st;
    EXPECT_EQ(stat((outside.dir() + "ab/c/keep").c_str(), &st), 0);
  }

  std::string foreignPageName(const ::testing::TestParamInfo<ForeignPage> &info){
    const char *names[] = {"OtherUser", "WritableByOthers", "OpenFolder"};
    return names[(int)info.param];
  }

  INSTANTIATE_TEST_SUITE_P(Pages, UntrustedPage,
                           ::testing::Values(ForeignPage::OtherUser, ForeignPage::WritableByOthers,
                                             ForeignPage::OpenFolder),
                           foreignPageName);

  // The controller stops: its page goes. Polls go on without waiting, the
  // settings stay, an over-limit copy still goes at once, the outage is
  // logged once and its end once, and a termination signal ends the
  // program within a second.
  TEST_F(CacheProgramTest, MissingPageNeverHoldsTheLoop){
    const char *failLine = "Could not open global configuration options to read setting for 'cachePath'";
    // Polls come every 5 s; the waits leave room for a loaded sanitizer run.
    std::unique_ptr<RunningProgram> p = startResident(true, 1000);
    ASSERT_EQ(unlink(ctl.pagePath().c_str()), 0);
    ASSERT_TRUE(p->waitFor(failLine, 12000)) << p->output();
    uint64_t added = Util::monotonicMs();
    tree.add("bb/b/big", 5000);
    EXPECT_TRUE(eventually([&](){return !tree.exists("bb/b/big");}, 1000)) << p->output();
    uint64_t evicted = Util::monotonicMs() - added;
    EXPECT_LT(evicted, 1000u);
    RecordProperty("evicted_ms", std::to_string(evicted));
    Util::napMs(5500); // one more poll in the same outage
    EXPECT_EQ(p->count(failLine), 1u) << p->output();

    // Ready only once filled: a poll in between must not see half a path.
    std::unique_ptr<VornTest::FakeController> back(
        new VornTest::FakeController(VornTest::FakeController::defaultFields(), false));
    back->setString("cachePath", tree.dir());
    back->setInt("cacheBytes", 1000);
    back->setReady();
    ASSERT_TRUE(p->waitFor("Global configuration options are readable again", 12000)) << p->output();
    back.reset();
    EXPECT_TRUE(eventually([&](){return p->count(failLine) == 2;}, 12000)) << p->output();
    EXPECT_EQ(p->count("readable again"), 1u);
    uint64_t sent = Util::monotonicMs();
    ASSERT_TRUE(p->signal(SIGTERM));
    EXPECT_EQ(p->waitExit(1000), 0) << p->output();
    uint64_t ended = Util::monotonicMs() - sent;
    EXPECT_LT(ended, 1000u);
    RecordProperty("ended_ms", std::to_string(ended));
  }

  // Four processes sending 16 KiB hit datagrams as fast as they can: the
  // loop still evicts an over-limit copy and ends on a termination signal
  // within a second.
  TEST_F(CacheProgramTest, HitFloodFromSeveralSendersNeverStarvesTheLoop){
    std::unique_ptr<RunningProgram> p = startResident(true, 1000);
    std::string url = takeAnnouncement(ctl, *p);
    uint16_t port = (uint16_t)atoi(url.c_str() + url.rfind(':') + 1);
    Flood flood(port, hitDatagram(tree.dir() + "ab/c/" + std::string(16300, 'x')), 4, 4);
    Util::napMs(500);
    uint64_t added = Util::monotonicMs();
    tree.add("bb/b/big", 5000);
    EXPECT_TRUE(eventually([&](){return !tree.exists("bb/b/big");}, 1000)) << p->output();
    uint64_t evicted = Util::monotonicMs() - added;
    EXPECT_LT(evicted, 1000u);
    uint64_t sent = Util::monotonicMs();
    ASSERT_TRUE(p->signal(SIGTERM));
    EXPECT_EQ(p->waitExit(1000), 0) << p->output();
    uint64_t ended = Util::monotonicMs() - sent;
    EXPECT_LT(ended, 1000u);
    RecordProperty("evicted_ms", std::to_string(evicted));
    RecordProperty("ended_ms", std::to_string(ended));
    EXPECT_GT(flood.wait(), 100000u); // it was a flood
  }

  // 11,000 hits for distinct 60,000-byte paths under the cache directory,
  // all within one flush interval, cost no memory: none is accounted. The
  // hits for the one accounted copy among them show at the flush that the
  // flood was received.
  TEST_F(CacheProgramTest, LongPathHitFloodKeepsMemoryFlat){
    std::string copy = tree.add("ab/c/real", 10);
    ctl.setInt("cacheBytes", 1 << 30);
    std::vector<std::string> extra = memoryEnv;
    extra.push_back("UDP_CACHE=udp://127.0.0.1:0");
    extra.push_back("VORN_TEST_FLUSH_MS=6000");
    std::unique_ptr<RunningProgram> p = start({}, extra, fastFlushBin);
    ASSERT_TRUE(p->waitFor(readyLine, patience)) << p->output();
    std::string url = takeAnnouncement(ctl, *p);
    uint16_t port = (uint16_t)atoi(url.c_str() + url.rfind(':') + 1);
    uint64_t before = peakResidentKiB(p->id());
    ASSERT_GT(before, 0u);
    TestSupport::PyPeer sender("import socket, time, json\n"
                               "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                               "for i in range(11000):\n"
                               "  p = '" + copy + "' if i % 100 == 0 else '" + tree.dir() +
                               "ab/c/' + str(i) + 'y' * 59900\n"
                               "  s.sendto(json.dumps({'hit': p}, separators=(',', ':')).encode(), ('127.0.0.1', " +
                               std::to_string(port) + "))\n"
                               "  time.sleep(0.0002)\n"
                               "print('sent')\n");
    ASSERT_EQ(sender.line(), "sent");
    EXPECT_TRUE(eventually([&](){return xattrNumber(copy, "user.vorn.frequency") > 1024;})) << p->output();
    uint64_t after = peakResidentKiB(p->id());
    RecordProperty("peak_growth_kib", std::to_string(after - before));
    EXPECT_LT(after - before, 64u * 1024) << before << " KiB -> " << after << " KiB";
    expectCleanStop(*p);
  }

  // The pass under way when the signal comes may refresh up to 65,536
  // waiting names; a loaded sanitizer build needs more than a second for it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const uint64_t stormStopMs = 3000;
#else
  const uint64_t stormStopMs = 1000;
#endif

  // Three writers creating and deleting new long names as fast as they can
  // while the controller's page is gone (which once held the loop for
  // half a minute per poll): what waits for the loop stays bounded.
  TEST_F(CacheProgramTest, ChangeStormKeepsMemoryBounded){
    tree.add("ab/c/real", 10);
    ctl.setInt("cacheBytes", 1 << 30);
    std::unique_ptr<RunningProgram> p = start({}, memoryEnv);
    ASSERT_TRUE(p->waitFor(readyLine, patience)) << p->output();
    uint64_t before = peakResidentKiB(p->id());
    ASSERT_GT(before, 0u);
    ASSERT_EQ(unlink(ctl.pagePath().c_str()), 0);
    Util::napMs(5200); // a poll of the missing page is due
    std::vector<std::unique_ptr<TestSupport::PyPeer>> writers;
    for (int w = 0; w < 3; ++w){
      writers.emplace_back(new TestSupport::PyPeer(
          "import os, time\n"
          "d = '" + tree.dir() + "ab/c/'\n"
          "print('go', flush=True)\n"
          "end = time.monotonic() + 3\n"
          "i = 0\n"
          "while time.monotonic() < end:\n"
          "  n = d + 'w" + std::to_string(w) + "-' + str(i) + 'z' * 200\n"
          "  open(n, 'w').close()\n"
          "  os.unlink(n)\n"
          "  i += 1\n"
          "print(i, flush=True)\n"));
    }
    uint64_t made = 0;
    for (auto &w : writers){ASSERT_EQ(w->line(), "go");}
    for (auto &w : writers){made += strtoull(w->line().c_str(), 0, 10);}
    uint64_t after = peakResidentKiB(p->id());
    RecordProperty("peak_growth_kib", std::to_string(after - before));
    EXPECT_GT(made, 10000u);
    EXPECT_LT(after - before, 64u * 1024) << before << " KiB -> " << after << " KiB after " << made << " names";
    uint64_t sent = Util::monotonicMs();
    ASSERT_TRUE(p->signal(SIGTERM));
    EXPECT_EQ(p->waitExit(stormStopMs), 0) << p->output();
    EXPECT_LT(Util::monotonicMs() - sent, stormStopMs);
  }

  // The cache directory moved away (or deleted) and made again at its path:
  // one ERROR, nothing of the old tree accounted or evicted, a link at the
  // path counts as no directory, and once a directory is back it is
  // accounted and evicted from again, with one INFO.
  class DirectoryGone : public CacheProgramTest, public ::testing::WithParamInterface<bool>{};

  TEST_P(DirectoryGone, EvictionResumesWhenItIsBack){
    bool moved = GetParam();
    tree.add("aa/a/small", 100);
    std::unique_ptr<RunningProgram> p = startResident(false, 10000);
    std::string dir = tree.dir().substr(0, tree.dir().size() - 1), old = dir + ".old";
    if (moved){
      ASSERT_EQ(rename(dir.c_str(), old.c_str()), 0);
    }else{
      removeTree(dir);
    }
    ASSERT_TRUE(p->waitFor("was moved away or deleted", 3000)) << p->output();
    if (moved){
      // Over the limit, but no longer in the cache: it stays.
      outsideFile(old + "/aa/a/big", 50000, FileAttrs());
    }
    outsideFile(outside.dir() + "aa/a/big", 50000, FileAttrs());
    ASSERT_EQ(symlink(outside.dir().c_str(), dir.c_str()), 0);
    Util::napMs(1500);
    EXPECT_EQ(p->count("is back"), 0u) << p->output();
    EXPECT_EQ(unlink(dir.c_str()), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_TRUE(p->waitFor("is back: watching and accounting it again", 3000)) << p->output();
    uint64_t added = Util::monotonicMs();
    tree.add("aa/a/big", 50000);
    EXPECT_TRUE(eventually([&](){return !tree.exists("aa/a/big");}, 3000)) << p->output();
    RecordProperty("evicted_ms", std::to_string(Util::monotonicMs() - added));
    // Folders made after the return are watched too.
    tree.add("bb/b/big", 50000);
    EXPECT_TRUE(eventually([&](){return !tree.exists("bb/b/big");}, 3000)) << p->output();
    struct stat st;
    EXPECT_EQ(stat((outside.dir() + "aa/a/big").c_str(), &st), 0);
    if (moved){
      EXPECT_EQ(stat((old + "/aa/a/big").c_str(), &st), 0);
      EXPECT_EQ(stat((old + "/aa/a/small").c_str(), &st), 0);
      removeTree(old);
    }
    EXPECT_EQ(p->count("was moved away or deleted"), 1u) << p->output();
    EXPECT_EQ(p->count("is back"), 1u) << p->output();
    expectCleanStop(*p);
  }

  INSTANTIATE_TEST_SUITE_P(Ways, DirectoryGone, ::testing::Bool(),
                           [](const ::testing::TestParamInfo<bool> &info){
                             return std::string(info.param ? "MovedAway" : "Deleted");
                           });

  // A copy with a second link (here to a file outside the cache) takes its
  // hits in memory only: the flush writes attributes on single-link files.
  TEST_F(CacheProgramTest, HitFlushSkipsFilesWithSeveralLinks){
    std::string single = tree.add("ab/c/single", 10);
    std::string linked = tree.add("ab/c/linked", 10);
    ASSERT_EQ(link(linked.c_str(), (outside.dir() + "elsewhere").c_str()), 0);
    std::unique_ptr<RunningProgram> p = startResident(true, 1 << 30, fastFlushBin);
    std::string url = takeAnnouncement(ctl, *p);
    uint16_t port = (uint16_t)atoi(url.c_str() + url.rfind(':') + 1);
    TestSupport::PyPeer sender("import socket, json\n"
                               "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                               "for p in ['" + linked + "', '" + single + "'] * 3:\n"
                               "  s.sendto(json.dumps({'hit': p}).encode(), ('127.0.0.1', " +
                               std::to_string(port) + "))\n"
                               "print('sent')\n");
    ASSERT_EQ(sender.line(), "sent");
    EXPECT_TRUE(eventually([&](){return xattrNumber(single, "user.vorn.frequency") >= 3072;})) << p->output();
    Util::napMs(700); // two more flushes
    EXPECT_EQ(xattrNumber(linked, "user.vorn.frequency"), 0u);
    EXPECT_EQ(xattrNumber(outside.dir() + "elsewhere", "user.vorn.lastdecay"), 0u);
    expectCleanStop(*p);
  }
}// namespace
