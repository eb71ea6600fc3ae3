/*
 * Exercises folder creation, atomic file replacement and small helpers for file position, open
 * file limit and thread names on the real file system. Most tests build a TempFolder, call the
 * helper inside captureStderr and then compare the log text, the file contents and the full folder
 * listing, so that a leftover temporary file shows up as an extra entry. Working directory,
 * resource limits and user id belong to the whole process, so a test changes them under CwdGuard
 * or in a forked child through inChild. Races are provoked with threads that are joined before
 * their counters are judged.
 */
#include "lib/util.h"
#include "test/support/util_fixtures.h"
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using VornTest::captureStderr;
using VornTest::countOf;
using VornTest::LevelGuard;
using VornTest::readFile;
using VornTest::TempFolder;
using VornTest::writeFile;

namespace{
  /// Leftover temporary files of atomic writes: hidden names in the folder.
  std::vector<std::string> hiddenIn(const TempFolder &tmp, const std::string &sub = ""){
    std::vector<std::string> out;
    for (const std::string &n : tmp.entries(sub)){
      if (n[0] == '.'){out.push_back(n);}
    }
    return out;
  }

  // A failed stat gives 0, so a missing file fails a mode comparison instead of passing by chance.
  // stat follows links, so for a link this is the mode of what it points to.
  mode_t modeOf(const std::string &path){
    struct stat st;
    return stat(path.c_str(), &st) ? 0 : (st.st_mode & 07777);
  }

  /// Runs fn in a child process; its result is the child's exit status.
  int inChild(const std::function<bool()> &fn){
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    // The child leaves through _exit, which runs no destructors or exit handlers, so the parent's
    // temporary folders stay in place.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0){_exit(fn() ? 0 : 1);}
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid){return -1;}
    // Death by signal maps above 128, for example signal 9 becomes 137, and a failed fork or wait
    // gives -1. A result of 0 therefore means that fn ran to its end and returned true.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  /// Changes the working directory for a scope.
  struct CwdGuard{
    std::string saved;
    // The old directory is read before the change. Declare the guard after the TempFolder it
    // enters: destruction runs in reverse, so the process leaves the folder before that object
    // goes away.
    explicit CwdGuard(const std::string &to){
      char buf[4096];
      if (getcwd(buf, sizeof(buf))){saved = buf;}
      EXPECT_EQ(chdir(to.c_str()), 0);
    }
    // If getcwd failed, saved is empty and chdir("") fails, so the test reports that it could not
    // return.
    ~CwdGuard(){EXPECT_EQ(chdir(saved.c_str()), 0);}
  };
}// namespace

TEST(MakeDirs, CreatesMissingLevelsAndLogsFirstAttemptsOnly){
  LevelGuard g(DLVL_INFO);
  TempFolder tmp;
  ASSERT_EQ(mkdir(tmp.at("a").c_str(), 0755), 0);
  std::string log = captureStderr([&]{EXPECT_TRUE(Util::makeDirs(tmp.at("a/b/c")));});
  EXPECT_TRUE(Util::isDirectory(tmp.at("a/b/c")));
  // Two folders are missing, a/b and a/b/c, yet one line is expected, and it names a/b.
  EXPECT_EQ(countOf(log, "Created directory: "), 1u) << log;
  EXPECT_NE(log.find("INFO|"), std::string::npos);
  EXPECT_NE(log.find("Created directory: " + tmp.at("a/b") + "\n"), std::string::npos) << log;
  // Just the owner bits are compared, because the umask of the caller may remove group and other
  // bits.
  EXPECT_EQ(modeOf(tmp.at("a/b")) & 0700, 0700u);

  // Quiet: the line moves to VERYHIGH.
  log = captureStderr([&]{EXPECT_TRUE(Util::makeDirs(tmp.at("q"), true));});
  EXPECT_EQ(log, "");
  LevelGuard g2(DLVL_VERYHIGH);
  // A new name is needed: q exists by now, and an existing folder logs nothing at any level tested
  // here.
  log = captureStderr([&]{EXPECT_TRUE(Util::makeDirs(tmp.at("q2"), true));});
  EXPECT_NE(log.find("VERYHIGH|"), std::string::npos) << log;

  // Existing folder: success without a line.
  log = captureStderr([&]{EXPECT_TRUE(Util::makeDirs(tmp.at("a/b/c")));});
  EXPECT_EQ(log, "");
}

TEST(MakeDirs, OddSlashes){
  LevelGuard g(DLVL_FAIL);
  TempFolder tmp;
  for (const char *p : {"t1/x/", "t2//x///y", "t3/x//", "t4///"}){
    EXPECT_TRUE(Util::makeDirs(tmp.at(p))) << p;
  }
  EXPECT_TRUE(Util::isDirectory(tmp.at("t1/x")));
  EXPECT_TRUE(Util::isDirectory(tmp.at("t2/x/y")));
  EXPECT_TRUE(Util::isDirectory(tmp.at("t3/x")));
  EXPECT_TRUE(Util::isDirectory(tmp.at("t4")));
  // The root and the empty path leave nothing to create, which counts as success.
  EXPECT_TRUE(Util::makeDirs("/"));
  EXPECT_TRUE(Util::makeDirs("//"));
  EXPECT_TRUE(Util::makeDirs(""));
  EXPECT_TRUE(Util::makeParentDirs(tmp.at("p1//q/file")));
  EXPECT_TRUE(Util::isDirectory(tmp.at("p1/q")));
}

TEST(MakeDirs, NonDirectoriesInTheWay){
  LevelGuard g(DLVL_FAIL);
  TempFolder tmp;
  ASSERT_TRUE(writeFile(tmp.at("file"), "x"));
  // Binding a Unix socket creates an entry at its path, and closing the descriptor does not remove
  // it. That leaves a non-directory that is not a regular file either.
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un sun = {};
  sun.sun_family = AF_UNIX;
  std::string sockPath = tmp.at("sock");
  // strcpy also writes the terminating zero, so the path must be strictly shorter than the array.
  ASSERT_LT(sockPath.size(), sizeof(sun.sun_path));
  strcpy(sun.sun_path, sockPath.c_str());
  ASSERT_EQ(bind(s, (sockaddr *)&sun, sizeof(sun)), 0);
  close(s);

  for (std::string p : {tmp.at("file"), sockPath, std::string("/dev/null")}){
    std::string log = captureStderr([&]{EXPECT_FALSE(Util::makeDirs(p));});
    EXPECT_NE(log.find("FAIL|"), std::string::npos);
    EXPECT_NE(log.find("Not a directory: " + p + "\n"), std::string::npos) << log;
  }
  // Here the obstacle is a parent, not the last name. The message names the full requested path
  // and ends with the system's error text.
  std::string log = captureStderr([&]{EXPECT_FALSE(Util::makeDirs(tmp.at("file/sub/deeper")));});
  EXPECT_NE(log.find("Could not create " + tmp.at("file/sub/deeper") + ": Not a directory"), std::string::npos) << log;
  EXPECT_EQ(readFile(tmp.at("file")), "x");
}

TEST(MakeDirs, ParentDirsOfPlainNames){
  TempFolder tmp;
  CwdGuard cwd(tmp.path());
  EXPECT_TRUE(Util::makeParentDirs("plainname"));
  EXPECT_TRUE(Util::makeParentDirs("/x"));
  // Neither earlier call has a parent to make: a bare name has none, and the parent of "/x" is the
  // root.
  EXPECT_TRUE(tmp.entries().empty());
  EXPECT_TRUE(Util::makeParentDirs("rel/dir/file.txt"));
  EXPECT_TRUE(Util::isDirectory(tmp.at("rel/dir")));
  EXPECT_FALSE(Util::isDirectory(tmp.at("rel/dir/file.txt")));
}

// Several makers of one tree at once: each level is made by one of them and
// found by the others, and every call succeeds.
TEST(MakeDirs, ConcurrentMakersAllSucceed){
  LevelGuard g(DLVL_FAIL);
  TempFolder tmp;
  for (int round = 0; round < 40; ++round){
    // A new tree for each round, so every round races on levels that do not exist yet.
    std::string deep = tmp.at("r" + std::to_string(round) + "/a/b/c/d/e/f/g/h");
    std::atomic<int> ok{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> makers;
    for (int t = 0; t < 8; ++t){
      makers.emplace_back([&]{
        // The threads spin until all eight have been started, which makes their first mkdir calls
        // overlap as much as possible.
        while (!go){}
        if (Util::makeDirs(deep, true)){++ok;}
      });
    }
    go = true;
    for (std::thread &t : makers){t.join();}
    ASSERT_EQ(ok, 8) << "round " << round;
    ASSERT_TRUE(Util::isDirectory(deep));
  }
}

TEST(AtomicWrite, WritesReplacesAndLeavesNothingElse){
  TempFolder tmp;
  std::string target = tmp.at("out.bin");
  std::string data(100000, 0);
  // 7 is odd, so i * 7 runs through all 256 byte values, zero included: i = 37 gives 259, stored
  // as 3. A write that stopped at a zero byte would be noticed.
  for (size_t i = 0; i < data.size(); ++i){data[i] = (char)(i * 7);}
  ASSERT_TRUE(Util::atomicWriteFile(target, data));
  EXPECT_EQ(readFile(target), data);
  // The exact mode matters, since temporary files are commonly created with 0600 and would pass
  // that on through the rename.
  EXPECT_EQ(modeOf(target), 0644u);
  // Going from 100000 bytes to 5 and then to none shows that no tail of the previous version
  // survives.
  ASSERT_TRUE(Util::atomicWriteFile(target, std::string("short")));
  EXPECT_EQ(readFile(target), "short");
  ASSERT_TRUE(Util::atomicWriteFile(target, std::string()));
  EXPECT_EQ(readFile(target), "");
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{"out.bin"});

  // The writer form, with parent folders made on the way.
  ASSERT_TRUE(Util::atomicWriteFile(tmp.at("new/sub/w.txt"), [](int fd){return write(fd, "via fd", 6) == 6;}));
  EXPECT_EQ(readFile(tmp.at("new/sub/w.txt")), "via fd");
  EXPECT_TRUE(hiddenIn(tmp, "new/sub").empty());
}

// A target is a plain path: "?" and "#" are part of the name, and relative
// names are taken in the working directory.
TEST(AtomicWrite, PlainPathsAndRelativeTargets){
  TempFolder tmp;
  ASSERT_TRUE(Util::atomicWriteFile(tmp.at("a?b=1#frag"), std::string("odd")));
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{"a?b=1#frag"});
  EXPECT_EQ(readFile(tmp.at("a?b=1#frag")), "odd");

  CwdGuard cwd(tmp.path());
  ASSERT_TRUE(Util::atomicWriteFile("rel.txt", std::string("here")));
  ASSERT_TRUE(Util::atomicWriteFile("d1/d2/rel.txt", std::string("deeper")));
  EXPECT_EQ(readFile(tmp.at("rel.txt")), "here");
  EXPECT_EQ(readFile(tmp.at("d1/d2/rel.txt")), "deeper");
  EXPECT_TRUE(hiddenIn(tmp).empty());
}

// Each failure leaves the old target as it was and no temporary file.
TEST(AtomicWrite, FailuresLeaveOldTargetAndNoTempFile){
  LevelGuard g(DLVL_WARN);
  struct Case{
    const char *name;
    std::string target; // inside the folder
    std::function<bool(int)> writer;
    const char *message;
  };
  // The bytes do reach the temporary file, but "&& false" makes the writer report failure, so
  // there is partial data to discard.
  auto halfThenFail = [](int fd){return write(fd, "half", 4) == 4 && false;};
  // fsync fails on a pipe: swap one in under the descriptor.
  auto unsyncable = [](int fd){
    // dup2 puts the pipe's read end at the number the caller will sync. The writer itself returns
    // true, so the failure arises in the sync step and not in the write step.
    int p[2];
    if (pipe(p) != 0){return false;}
    bool ok = write(fd, "data", 4) == 4 && dup2(p[0], fd) == fd;
    close(p[0]);
    close(p[1]);
    return ok;
  };
  auto good = [](int fd){return write(fd, "new", 3) == 3;};
  // The cases follow the steps of a write: the writer, the sync, the final replacement and the
  // parent folders. A file cannot be renamed over a folder, and 300 characters exceed the usual
  // limit of 255 for one name.
  std::vector<Case> cases = {
      {"writer fails", "t", [](int){return false;}, "Could not write data to temp file "},
      {"writer fails after writing", "t", halfThenFail, "Could not write data to temp file "},
      {"sync fails", "t", unsyncable, "Could not sync temp file "},
      {"target is a folder", "folder", good, "Could not overwrite "},
      {"name too long", std::string(300, 'n'), good, "Could not overwrite "},
      {"parent is a file", "t/under", good, "Unable to create subdirectories for "},
  };
  for (const Case &c : cases){
    TempFolder tmp;
    ASSERT_TRUE(writeFile(tmp.at("t"), "old"));
    ASSERT_EQ(mkdir(tmp.at("folder").c_str(), 0755), 0);
    std::string log = captureStderr([&]{EXPECT_FALSE(Util::atomicWriteFile(tmp.at(c.target), c.writer)) << c.name;});
    EXPECT_NE(log.find(c.message), std::string::npos) << c.name << ": " << log;
    EXPECT_EQ(readFile(tmp.at("t")), "old") << c.name;
    EXPECT_TRUE(Util::isDirectory(tmp.at("folder"))) << c.name;
    // The listing is compared whole and in order, so an added, lost or renamed entry fails the
    // case.
    EXPECT_EQ(tmp.entries(), (std::vector<std::string>{"folder", "t"})) << c.name;
    EXPECT_TRUE(tmp.entries("folder").empty()) << c.name;
  }
}

// Failures that need process-wide limits or another user run in a child.
TEST(AtomicWrite, FailuresOfTheSystemLeaveNoTempFile){
  LevelGuard g(DLVL_WARN);
  struct Case{
    const char *name;
    std::function<void(const TempFolder &)> limit; // applied in the child
    const char *message;
  };
  std::vector<Case> cases = {
      {"file size limit hit by the string writer",
       [](const TempFolder &){
         // By default SIGXFSZ would kill the child. Ignored, it lets write fail with an error,
         // which the 5000 bytes reach after at most 1000 have been stored.
         signal(SIGXFSZ, SIG_IGN);
         rlimit lim = {1000, 1000};
         setrlimit(RLIMIT_FSIZE, &lim);
       },
       "Could not write data to temp file "},
      {"no descriptor free",
       [](const TempFolder &){
         int spare = dup(0); // the lowest free number: every one below it is taken
         close(spare);
         rlimit lim;
         getrlimit(RLIMIT_NOFILE, &lim);
         // The limit is one above the highest number allowed: with 0 to 4 taken, spare is 5 and a
         // limit of 5 leaves no number for a new file.
         lim.rlim_cur = (rlim_t)spare;
         setrlimit(RLIMIT_NOFILE, &lim);
       },
       "Unable to open a file handle to "},
      {"folder not writable",
       [](const TempFolder &tmp){
         // Root is not held back by permission bits, so the child becomes another user first. The
         // group is changed before the user, because after setuid the process may no longer change
         // it. Exit status 3 tells a failed switch from a failed check.
         if (geteuid() == 0){
           passwd *nobody = getpwnam("nobody");
           if (!nobody || setgid(nobody->pw_gid) || setuid(nobody->pw_uid)){_exit(3);}
         }else{
           chmod(tmp.path().c_str(), 0555);
         }
       },
       "Unable to open a file handle to "},
  };
  for (const Case &c : cases){
    TempFolder tmp;
    ASSERT_TRUE(writeFile(tmp.at("t"), "old"));
    // The fork happens inside the capture, so the child inherits the redirected stderr and its log
    // lines can be checked here in the parent.
    std::string log = captureStderr([&]{
      int rc = inChild([&]{
        c.limit(tmp);
        // Negated: the child exits with 0 when the write was refused.
        return !Util::atomicWriteFile(tmp.at("t"), std::string(5000, 'n'));
      });
      EXPECT_EQ(rc, 0) << c.name;
    });
    EXPECT_NE(log.find(c.message), std::string::npos) << c.name << ": " << log;
    EXPECT_EQ(readFile(tmp.at("t")), "old") << c.name;
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{"t"}) << c.name;
  }
}

// Readers opening the target while it is rewritten over and over see one
// complete version each time, never a mix or a short file.
TEST(AtomicWrite, ReadersNeverSeeHalfWrittenFiles){
  TempFolder tmp;
  std::string target = tmp.at("shared.dat");
  const size_t len = 256 * 1024;
  // The first version must exist before the reader starts, or an early read could find no file and
  // count as bad.
  ASSERT_TRUE(Util::atomicWriteFile(target, std::string(len, 'a')));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&]{
    while (!done){
      std::string seen = readFile(target);
      ++reads;
      // Every version is one letter repeated len times. A wrong size reveals a short file, and a
      // second letter reveals a mix of two versions.
      if (seen.size() != len || seen.find_first_not_of(seen[0]) != std::string::npos){++bad;}
    }
  });
  // Slow writer: many small writes, so a naive in-place write would be seen.
  for (int i = 0; i < 60; ++i){
    // The letters run from b to u and then repeat: i = 19 gives u and i = 20 gives b. Neighbouring
    // versions therefore differ, and none equals the initial a.
    char fill = (char)('b' + i % 20);
    ASSERT_TRUE(Util::atomicWriteFile(target, [&](int fd){
      std::string piece(4096, fill);
      for (size_t at = 0; at < len; at += piece.size()){
        if (write(fd, piece.data(), piece.size()) != (ssize_t)piece.size()){return false;}
        // A version has 64 pieces, and the writer yields after those at 0, 65536, 131072 and
        // 196608, giving the reader a chance to open the target midway.
        if (at % 65536 == 0){std::this_thread::yield();}
      }
      return true;
    }));
  }
  done = true;
  reader.join();
  // Guards against an empty success: without a single read, bad would be 0 as well.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{"shared.dat"});
}

// Two writers of one target: the last rename wins with a whole file.
TEST(AtomicWrite, ConcurrentWritersLastOneWins){
  TempFolder tmp;
  std::string target = tmp.at("t");
  std::vector<std::thread> writers;
  for (char c : {'x', 'y', 'z'}){
    // The letter is captured by value, since the loop variable changes while the threads run. The
    // target is shared by reference and outlives them because of the joins below.
    writers.emplace_back([&, c]{
      for (int i = 0; i < 50; ++i){EXPECT_TRUE(Util::atomicWriteFile(target, std::string(10000, c)));}
    });
  }
  for (std::thread &t : writers){t.join();}
  std::string seen = readFile(target);
  ASSERT_EQ(seen.size(), 10000u);
  // Which writer finishes last is open, so the check asks for one letter throughout and not for a
  // particular one.
  EXPECT_EQ(seen.find_first_not_of(seen[0]), std::string::npos);
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{"t"});
}

// Inside an open folder: a link at the name is replaced, never followed, and
// a name that would leave the folder is refused.
TEST(AtomicWrite, AtAFolderDescriptorStaysInIt){
  LevelGuard g(DLVL_WARN);
  TempFolder tmp, outside;
  ASSERT_TRUE(writeFile(outside.at("kept"), "outside"));
  ASSERT_EQ(mkdir(tmp.at("sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink(outside.at("kept").c_str(), tmp.at("link").c_str()), 0);
  int dirFd = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  auto good = [](int fd){return write(fd, "new", 3) == 3;};
  EXPECT_TRUE(Util::atomicWriteFileAt(dirFd, "link", good));
  EXPECT_EQ(readFile(outside.at("kept")), "outside");
  EXPECT_EQ(readFile(tmp.at("link")), "new");
  EXPECT_EQ(modeOf(tmp.at("link")), 0644u);
  // "sub/t" is refused although sub exists inside the folder: the name has to be a single
  // component. The empty name and the two dot names denote no file that could be replaced.
  for (const char *bad : {"sub/t", "../t", "", ".", ".."}){
    std::string log = captureStderr([&]{EXPECT_FALSE(Util::atomicWriteFileAt(dirFd, bad, good)) << bad;});
    EXPECT_NE(log.find("Could not overwrite "), std::string::npos) << bad << ": " << log;
  }
  close(dirFd);
  EXPECT_EQ(tmp.entries(), (std::vector<std::string>{"link", "sub"}));
  EXPECT_TRUE(tmp.entries("sub").empty());
  EXPECT_EQ(outside.entries(), std::vector<std::string>{"kept"});
}

TEST(FileHelpers, TellAndSeekClearEndOfFile){
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite("0123456789", 1, 10, f), 10u);
  EXPECT_EQ(Util::fileTell(f), 10);
  char buf[4];
  EXPECT_EQ(fread(buf, 1, 4, f), 0u);
  EXPECT_TRUE(feof(f));
  EXPECT_EQ(Util::fileSeek(f, 3, SEEK_SET), 0);
  EXPECT_FALSE(feof(f));
  EXPECT_EQ(Util::fileTell(f), 3);
  ASSERT_EQ(fread(buf, 1, 2, f), 2u);
  EXPECT_EQ(std::string(buf, 2), "34");
  // 5 << 32 is 21474836480, whose low 32 bits are 0, so an offset cut to 32 bits would report
  // position 0. Seeking past the end is allowed and does not lengthen the file.
  EXPECT_EQ(Util::fileSeek(f, (int64_t)5 << 32, SEEK_SET), 0); // 64-bit offsets
  EXPECT_EQ(Util::fileTell(f), (int64_t)5 << 32);
  EXPECT_NE(Util::fileSeek(f, -1, SEEK_SET), 0);
  fclose(f);
}

TEST(FileHelpers, RaiseOpenFileLimit){
  LevelGuard g(DLVL_HIGH);
  rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Asking for the limit already in force succeeds and logs nothing.
  EXPECT_EQ(captureStderr([&]{EXPECT_TRUE(Util::raiseOpenFileLimit(lim.rlim_cur));}), "");
  // An unlimited hard limit has no value above it, and adding 1 would wrap to 0.
  if (lim.rlim_max != RLIM_INFINITY){
    std::string log = captureStderr([&]{EXPECT_FALSE(Util::raiseOpenFileLimit((uint64_t)lim.rlim_max + 1));});
    EXPECT_NE(log.find("Could not set open file limit from " + std::to_string(lim.rlim_cur)), std::string::npos)
        << log;
  }
  if (lim.rlim_cur < lim.rlim_max){
    // Run in a child so that the raised limit does not carry over to later tests. The soft limit
    // must rise by exactly one while the hard limit stays.
    int rc = inChild([&]{
      bool ok = Util::raiseOpenFileLimit(lim.rlim_cur + 1);
      rlimit now;
      return ok && !getrlimit(RLIMIT_NOFILE, &now) && now.rlim_cur == lim.rlim_cur + 1 && now.rlim_max == lim.rlim_max;
    });
    EXPECT_EQ(rc, 0);
  }
}

TEST(FileHelpers, NameThreadNamesOtherThreads){
  char mainBefore[32], mainAfter[32], named[32] = {0};
  ASSERT_EQ(pthread_getname_np(pthread_self(), mainBefore, sizeof(mainBefore)), 0);
  // On Linux the main thread's name doubles as the process name shown by system tools, so the call
  // is expected to leave it alone.
  Util::nameThread("should-not-rename-main");
  ASSERT_EQ(pthread_getname_np(pthread_self(), mainAfter, sizeof(mainAfter)), 0);
  EXPECT_STREQ(mainBefore, mainAfter);
  std::thread([&]{
    Util::nameThread("vorn-reaper-thread-long");
    pthread_getname_np(pthread_self(), named, sizeof(named));
  }).join();
  // Linux keeps 16 bytes for a thread name including the final zero, so 15 characters remain of
  // the longer name.
  EXPECT_STREQ(named, "vorn-reaper-thr");
}
