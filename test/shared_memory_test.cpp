/*
 * Drives the temporary folder lookup, file-backed shared pages and named semaphores against the
 * real file system and kernel, often with a forked child as the second process. Page tests first
 * create a ScopedTmp, whose folder the lookup then resolves to, so a page name becomes a file the
 * test can stat, chmod or replace directly. Children report through their exit code and leave with
 * _exit, which skips the destructors of objects copied by fork. Several refusals are checked both
 * by the object testing false and by the text logged to stderr. Timing bounds tell an immediate
 * failure from a retry and leave slack for a loaded machine.
 */
#include "lib/shared_memory.h"
#include "lib/stream.h"
#include "lib/timing.h"
#include "lib/util.h"
#include "test/support/shm_testing.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using IPC::semaphore;
using IPC::sharedPage;
using VornTest::ScopedTmp;

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
static bool fileExists(const std::string &p){
  struct stat st;
  return !lstat(p.c_str(), &st);
}

// A child ended by a signal gives -1, which no exit code can equal because those range from 0 to
// 255.
static int waitChild(pid_t pid){
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TempDirectory, ChoosesVariableAndCreatesFolder){
  ScopedTmp tmp;
  EXPECT_EQ(Util::tempDirectory(), tmp.suiteDir());
  struct stat st;
  ASSERT_EQ(stat((tmp.dir() + "/vorn").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  std::string y = tmp.dir() + "/y", z = tmp.dir() + "/z";
  mkdir(y.c_str(), 0700);
  mkdir(z.c_str(), 0700);
  // With TMP gone, TEMP must win over TMPDIR; TMPDIR counts once TEMP is unset too.
  unsetenv("TMP");
  setenv("TEMP", y.c_str(), 1);
  setenv("TMPDIR", z.c_str(), 1);
  EXPECT_EQ(Util::tempDirectory(), y + "/vorn/");
  unsetenv("TEMP");
  setenv("TMPDIR", (z + "/").c_str(), 1);
  // The variable's own trailing slash is kept, hence the double slash, which the file system
  // treats as one.
  EXPECT_EQ(Util::tempDirectory(), z + "//vorn/");
}

TEST(TempDirectory, RefusesLinksFilesAndForeignOwners){
  ScopedTmp tmp;
  std::string real = tmp.dir() + "/real";
  mkdir(real.c_str(), 0777);
  // The link takes the place of the folder itself, and its target is a real directory, so the
  // refusal must come from the link and not from a failed mkdir.
  ASSERT_EQ(symlink(real.c_str(), (tmp.dir() + "/vorn").c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Util::tempDirectory(), "");
  // No page goes through the link either.
  sharedPage p("/VrnLinked", 64, true);
  EXPECT_FALSE(p);
  p.close();
  uint64_t start = Util::monotonicMs();
  sharedPage c("/VrnLinked", 0, false, true);
  EXPECT_FALSE(c);
  EXPECT_LT(Util::monotonicMs() - start, 500u); // no point waiting for a refused folder
  EXPECT_FALSE(fileExists(real + "/VrnLinked"));
  unlink((tmp.dir() + "/vorn").c_str());
  // A regular file under the folder's name must be refused as well.
  int fd = ::open((tmp.dir() + "/vorn").c_str(), O_CREAT | O_WRONLY, 0600);
  ::close(fd);
  EXPECT_EQ(Util::tempDirectory(), "");
  unlink((tmp.dir() + "/vorn").c_str());
  // Giving the folder to another user needs root, so other users skip this step.
  if (geteuid() == 0){
    mkdir((tmp.dir() + "/vorn").c_str(), 0777);
    ASSERT_EQ(chown((tmp.dir() + "/vorn").c_str(), 65534, 65534), 0);
    EXPECT_EQ(Util::tempDirectory(), "");
  }
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Refusing temporary folder"), std::string::npos);
}

// What others may do in the folder decides whether pages there are ours:
// nothing when it is not writable for them, or sticky (they cannot replace
// our files); anything otherwise.
TEST(TempDirectory, ModesAndTheUmask){
  ScopedTmp tmp;
  std::string dir = tmp.dir() + "/vorn";
  // Clearing the umask means the modes checked below come from the library's own calls and are not
  // trimmed by the environment. It is restored before the first ASSERT, which could otherwise
  // return with it still cleared.
  mode_t old = umask(0);
  EXPECT_EQ(Util::tempDirectory(), tmp.suiteDir());
  sharedPage m("/VrnModes", 64, true);
  umask(old);
  ASSERT_TRUE(m);
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((tmp.suiteDir() + "/VrnModes").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 022, 0u);
  m.close();

  struct Row{
    mode_t mode;
    bool accepted;
  } rows[] = {{0700, true}, {0755, true}, {01777, true}, {0777, false}, {0775, false}, {0757, false}};
  for (const Row &r : rows){
    ASSERT_EQ(chmod(dir.c_str(), r.mode), 0);
    testing::internal::CaptureStderr();
    std::string got = Util::tempDirectory();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, r.accepted ? tmp.suiteDir() : "") << std::oct << r.mode;
    if (!r.accepted){
      EXPECT_NE(log.find("writable by group or others and not sticky"), std::string::npos) << log;
      // Opening a page must follow the same verdict as the folder lookup, even for a master.
      sharedPage refused("/VrnModes", 64, true);
      EXPECT_FALSE(refused);
    }
  }
}

// A page another local user made (in a sticky folder anyone may create
// files in) or one that others may write is never taken, by a client or by
// a master; its file stays where it is.
TEST(SharedPage, OnlyOwnOrRootPagesThatOthersCannotWrite){
  if (geteuid()){GTEST_SKIP() << "needs root to act as a second user";}
  ScopedTmp tmp;
  // The lookup creates the folder as a side effect, and the chmod below needs it to exist.
  ASSERT_NE(Util::tempDirectory(), "");
  // The second user must be able to pass through the outer folder to reach the shared one.
  ASSERT_EQ(chmod(tmp.dir().c_str(), 0755), 0);
  ASSERT_EQ(chmod((tmp.dir() + "/vorn").c_str(), 01777), 0);
  pid_t pid = fork();
  if (!pid){
    // The group goes first: once the user ID is no longer root, setgid would not be permitted.
    if (setgid(65534) || setuid(65534)){_exit(2);}
    sharedPage foreign("/VrnForeign", 128, true);
    if (!foreign){_exit(3);}
    memcpy(foreign.mapped, "theirs", 7);
    foreign.handle = -1; // leave the file behind for the test
    _exit(0);
  }
  ASSERT_EQ(waitChild(pid), 0);
  std::string foreignPath = tmp.suiteDir() + "/VrnForeign";
  struct stat st;
  ASSERT_EQ(stat(foreignPath.c_str(), &st), 0);
  // Confirms the setup: if the file belonged to root, the refusals below would prove nothing.
  ASSERT_EQ(st.st_uid, 65534u);

  sharedPage own("/VrnLax", 64, true);
  ASSERT_TRUE(own);
  // Sets the mode explicitly, since chmod is not subject to the umask; the page is now ours but
  // writable by anyone.
  ASSERT_EQ(chmod((tmp.suiteDir() + "/VrnLax").c_str(), 0666), 0);

  testing::internal::CaptureStderr();
  sharedPage client("/VrnForeign", 0, false, true);
  sharedPage master("/VrnForeign", 64, true);
  sharedPage laxClient("/VrnLax", 0, false, false);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(client);
  EXPECT_FALSE(master);
  EXPECT_FALSE(laxClient);
  EXPECT_NE(log.find("Refusing page /VrnForeign: owned by another user"), std::string::npos) << log;
  EXPECT_NE(log.find("Refusing page /VrnLax: writable by group or others"), std::string::npos) << log;
  master.close();
  ASSERT_EQ(stat(foreignPath.c_str(), &st), 0); // not ours to remove, nor to empty
  // Still the child's 128 bytes: the refused master asked for 64 and must not have resized the
  // file.
  EXPECT_EQ(st.st_size, 128);

  // Our own master takes its lax page back without the others' write permission.
  sharedPage again("/VrnLax", 64, true);
  EXPECT_TRUE(again);
  ASSERT_EQ(stat((tmp.suiteDir() + "/VrnLax").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 022, 0u);
}

TEST(SharedPage, EmptyNameOpensNothing){
  ScopedTmp tmp;
  sharedPage a;
  // A length and the master flag do not make up for an empty name; no descriptor is opened and
  // close() has nothing to undo.
  sharedPage b("", 100, true);
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
  EXPECT_EQ(b.handle, -1);
  b.close();
}

TEST(SharedPage, MasterClientLifecycle){
  ScopedTmp tmp;
  std::string path = tmp.suiteDir() + "/VrnTestPage";
  sharedPage m("/VrnTestPage", 4096, true);
  ASSERT_TRUE(m);
  EXPECT_TRUE(fileExists(path));
  // Descriptors 0 to 2 are reserved for the standard streams; see NeverOnStandardDescriptors.
  EXPECT_GT(m.handle, 2);
  EXPECT_EQ(fcntl(m.handle, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // Six bytes include the terminator, which the string comparisons below depend on.
  memcpy(m.mapped, "hello", 6);
  // The client passes length 0 and takes the real one, 4096, from the file.
  sharedPage c("/VrnTestPage", 0, false, false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c.len, 4096u);
  EXPECT_STREQ(c.mapped, "hello");
  {
    // Copying maps the page a second time, at another address. When the copy goes out of scope it
    // must unmap just its own view, so c stays readable.
    sharedPage copy(c);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.mapped, c.mapped);
    EXPECT_STREQ(copy.mapped, "hello");
  }
  EXPECT_STREQ(c.mapped, "hello");
  sharedPage moved;
  // Moving hands over the duty to remove the file. Closing the emptied m therefore leaves the page
  // in place, while closing moved deletes it.
  moved = std::move(m);
  EXPECT_FALSE(m);
  EXPECT_EQ(m.handle, -1);
  m.close();
  EXPECT_TRUE(fileExists(path));
  EXPECT_TRUE(c.exists());
  moved.close();
  EXPECT_FALSE(fileExists(path));
  EXPECT_FALSE(c.exists());
  EXPECT_STREQ(c.mapped, "hello"); // mapping outlives the file
}

TEST(SharedPage, ZeroLengthsAndSecondMaster){
  ScopedTmp tmp;
  std::string path = tmp.suiteDir() + "/VrnZero";
  testing::internal::CaptureStderr();
  // mmap rejects a zero length, yet the file has already been created by then. The master still
  // owns it, so close() must remove it although the page tests false.
  sharedPage m("/VrnZero", 0, true);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(m);
  EXPECT_NE(log.find("Call mmap for page /VrnZero failed"), std::string::npos);
  EXPECT_TRUE(fileExists(path));
  sharedPage c("/VrnZero", 0, false, false);
  EXPECT_FALSE(c);
  // Opening succeeded and just the mapping is absent, so a false page may still hold a descriptor.
  EXPECT_NE(c.handle, -1);
  m.close();
  EXPECT_FALSE(fileExists(path));

  sharedPage first("/VrnTwice", 100, true);
  memset(first.mapped, 'x', 100);
  testing::internal::CaptureStderr();
  // A second master takes the name over: the old 'x' bytes must be gone, and the file follows its
  // close().
  sharedPage second("/VrnTwice", 50, true);
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Overwriting old page for /VrnTwice"), std::string::npos);
  ASSERT_TRUE(second);
  EXPECT_EQ(second.mapped[0], 0); // emptied
  second.close();
  EXPECT_FALSE(fileExists(tmp.suiteDir() + "/VrnTwice"));
}

TEST(SharedPage, ClientWithoutPageFailsAtOnceOrBacksOff){
  ScopedTmp tmp;
  uint64_t start = Util::monotonicMs();
  sharedPage none("/VrnLater", 0, false, false);
  EXPECT_FALSE(none);
  EXPECT_LT(Util::monotonicMs() - start, 100u);
  pid_t pid = fork();
  if (!pid){
    // The parent's first attempts find nothing, so it has to retry until the page appears about
    // 300 ms in.
    Util::napMs(300);
    sharedPage m("/VrnLater", 128, true);
    m.mapped[0] = 'k';
    Util::napMs(1500);
    _exit(0);
  }
  sharedPage later("/VrnLater", 0, false, true);
  uint64_t took = Util::monotonicMs() - start;
  ASSERT_TRUE(later);
  EXPECT_EQ(later.len, 128u);
  // The lower bound proves the client waited, with 50 ms of slack under the child's 300; the upper
  // one limits how far a growing back-off may overshoot.
  EXPECT_GE(took, 250u);
  EXPECT_LT(took, 1300u);
  EXPECT_EQ(waitChild(pid), 0);
}

// A page being re-created exists for a moment with length 0.
TEST(SharedPage, ClientThatBacksOffWaitsForAnEmptyPageToBeSized){
  ScopedTmp tmp;
  std::string path = Util::tempDirectory() + "VrnSizing";
  // O_EXCL guarantees a fresh file of length 0. The child sizes it through this same descriptor,
  // inherited over fork.
  int fd = open(path.c_str(), O_CREAT | O_RDWR | O_EXCL, 0644);
  ASSERT_NE(fd, -1);
  pid_t pid = fork();
  if (!pid){
    Util::napMs(300);
    _exit(ftruncate(fd, 256) ? 1 : 0);
  }
  uint64_t start = Util::monotonicMs();
  sharedPage sized("/VrnSizing", 0, false, true);
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized.len, 256u);
  // Returning earlier would mean the client settled for the empty file and did not wait for its
  // size.
  EXPECT_GE(Util::monotonicMs() - start, 250u);
  EXPECT_EQ(waitChild(pid), 0);
  close(fd);
}

TEST(SharedPage, LinkAtPagePathIsNotFollowed){
  ScopedTmp tmp;
  // Creates the folder, so that the link can be placed inside it.
  ASSERT_NE(Util::tempDirectory(), "");
  std::string victim = tmp.dir() + "/victim";
  int fd = ::open(victim.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_EQ(write(fd, "keep", 4), 4);
  ::close(fd);
  ASSERT_EQ(symlink(victim.c_str(), (tmp.suiteDir() + "/VrnPlanted").c_str()), 0);
  // The client must refuse the link, and so must the master below, whose open could otherwise
  // empty the target.
  sharedPage c("/VrnPlanted", 0, false, false);
  EXPECT_FALSE(c);
  testing::internal::CaptureStderr();
  sharedPage m("/VrnPlanted", 64, true);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(m);
  struct stat st;
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4); // not truncated through the link
}

// A page is a file of the folder itself: a name that reaches elsewhere
// (stream names may carry "/" and "..") opens and creates nothing.
TEST(SharedPage, NamesThatLeaveTheFolderAreRefused){
  ScopedTmp tmp;
  ASSERT_NE(Util::tempDirectory(), "");
  ASSERT_EQ(mkdir((tmp.suiteDir() + "sub").c_str(), 0755), 0);
  // The inner file exists and has a size, so the client below can fail just because of its name
  // and not for lack of a page.
  int fd = ::open((tmp.suiteDir() + "sub/inner").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_EQ(ftruncate(fd, 64), 0);
  ::close(fd);
  testing::internal::CaptureStderr();
  sharedPage out("/../VrnOut", 64, true);
  sharedPage inner("/sub/inner", 0, false, true);
  // Nothing remains after the slash, so this would name the folder itself.
  sharedPage slash("/", 64, true);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(out);
  EXPECT_FALSE(inner);
  EXPECT_FALSE(slash);
  EXPECT_FALSE(fileExists(tmp.dir() + "/VrnOut"));
  EXPECT_NE(log.find("Refusing page name /../VrnOut"), std::string::npos) << log;
  EXPECT_NE(log.find("Refusing page name /sub/inner"), std::string::npos) << log;
}

TEST(SharedPage, NeverOnStandardDescriptors){
  ScopedTmp tmp;
  sharedPage m("/VrnStd", 64, true);
  ASSERT_TRUE(m);
  pid_t pid = fork();
  if (!pid){
    ::close(0);
    ::close(1);
    ::close(2);
    // With 0, 1 and 2 closed, a plain open would return 0. Both pages must land above 2, and 0
    // must be closed again afterwards, so later output cannot end up in a page. The exit code
    // carries the result because stderr is gone.
    sharedPage c("/VrnStd", 0, false, false);
    sharedPage n("/VrnStd2", 64, true);
    _exit(c && n && c.handle > 2 && n.handle > 2 && fcntl(0, F_GETFD) == -1 ? 0 : 1);
  }
  EXPECT_EQ(waitChild(pid), 0);
}

TEST(SharedPage, RecordTableWrittenByOneProcessReadByAnother){
  ScopedTmp tmp;
  uint64_t end = 0, rsize = 0;
  Util::RelAccX::computeLayout({{"count", 0x17, 0}, {"label", 0x30, 32}}, end, rsize);
  // The header and field table take up end bytes, followed by room for eight records of rsize
  // bytes each.
  uint64_t size = end + 8 * rsize;
  pid_t pid = fork();
  if (!pid){
    sharedPage m("/VrnTable", size, true);
    Util::RelAccX t(m.mapped, false, m.len);
    t.defineFields({{"count", 0x17, 0}, {"label", 0x30, 32}});
    t.setRCount(8);
    Util::napMs(200); // the reader waits for the ready flag
    t.setReady();
    for (uint64_t i = 0; i < 5; ++i){
      t.setInt("count", i * 11, i);
      t.setString("label", "rec" + std::to_string(i), i);
      // The record is counted after both fields are filled, so a reader that goes by the end
      // position does not see a half-written one.
      t.appendRecords(1);
    }
    Util::napMs(2000);
    _exit(0);
  }
  sharedPage c("/VrnTable", 0, false, true);
  ASSERT_TRUE(c);
  Util::RelAccX t(c.mapped, true, c.len);
  // Holds straight after construction although the writer sets the flag 200 ms late, so the
  // constructor did the waiting.
  ASSERT_TRUE(t.isReady());
  uint64_t start = Util::monotonicMs();
  while (t.getEndPos() < 5 && Util::monotonicMs() - start < 3000){Util::napMs(10);}
  ASSERT_EQ(t.getEndPos(), 5u);
  for (uint64_t i = 0; i < 5; ++i){
    EXPECT_EQ(t.getInt("count", i), i * 11);
    EXPECT_EQ(t.fieldAccessor("label").string(i), "rec" + std::to_string(i));
  }
  // Saves sitting out the child's two-second nap. Its status is then -1 and is ignored on purpose.
  kill(pid, SIGKILL);
  waitChild(pid);
}

// Named semaphores are system-wide and outlive the process, so each test works on its own name and
// TearDown unlinks it even after a failed ASSERT.
class Semaphore : public testing::Test{
protected:
  std::string name = VornTest::uniqueName("/VrnTestSem");
  void TearDown() override{sem_unlink(name.c_str());}
};

TEST_F(Semaphore, LongNameIsCut){
  // Pads the name to at least 35 characters so that a cut at 30 really drops some: a 20-character
  // name gets 15 'x'. The min keeps the subtraction from wrapping below zero for longer names.
  std::string longName = name + std::string(35 - std::min<size_t>(name.size(), 35), 'x');
  if (longName.size() < 35){longName.resize(35, 'y');}
  std::string cut = longName.substr(0, 30);
  semaphore s(longName.c_str(), O_CREAT | O_RDWR, 0600, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s.getName(), cut);
  // This name differs from longName after the 30th character, so both shorten to the same
  // semaphore.
  semaphore same((cut + "different").c_str(), O_RDWR);
  ASSERT_TRUE(same);
  ASSERT_TRUE(s.tryWait());
  EXPECT_FALSE(same.tryWait()); // the same system semaphore
  s.close();
  // One character below the limit, so the name must come through whole.
  std::string exact = cut.substr(0, 29);
  semaphore kept(exact.c_str(), O_CREAT | O_RDWR, 0600, 1);
  EXPECT_EQ(kept.getName(), exact);
  kept.unlink();
  // TearDown knows just the uncut name, so the shortened one is removed here.
  sem_unlink(cut.c_str());
}

TEST_F(Semaphore, OpenWithoutCreateGivesUp){
  uint64_t start = Util::monotonicMs();
  // The last argument turns off the retries that the default open below spends over two seconds
  // on.
  semaphore quick(name.c_str(), O_RDWR, 0, 0, true);
  EXPECT_FALSE(quick);
  EXPECT_EQ(quick.getName(), "");
  EXPECT_LT(Util::monotonicMs() - start, 100u);
  start = Util::monotonicMs();
  semaphore slow(name.c_str(), O_RDWR);
  uint64_t took = Util::monotonicMs() - start;
  EXPECT_FALSE(slow);
  EXPECT_GE(took, 2300u);
  EXPECT_LT(took, 4000u);
  // On a semaphore that did not open, taking a lock fails, waiting returns at once and posting
  // just logs.
  EXPECT_FALSE(slow.tryWait());
  slow.wait(); // does nothing
  testing::internal::CaptureStderr();
  slow.post();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Attempted to unlock a non-locked semaphore"), std::string::npos);
}

// A create that fails for a reason other than a missing name gives up at
// once: the error judged is the open's, not that of the removal tried after it.
TEST_F(Semaphore, FailedCreateGivesUpAtOnce){
  std::string bad = name + "/sub"; // a slash inside the name: EINVAL
  uint64_t start = Util::monotonicMs();
  semaphore s(bad.c_str(), O_CREAT | O_RDWR, 0600, 1);
  EXPECT_FALSE(s);
  EXPECT_LT(Util::monotonicMs() - start, 500u);
}

TEST_F(Semaphore, CountsLocksAndReleasesOnClose){
  {
    semaphore s(name.c_str(), O_CREAT | O_RDWR, 0600, 2);
    ASSERT_TRUE(s);
    // Takes both units, so the value drops from 2 to 0 and the timed attempt below must fail.
    s.wait(2);
    EXPECT_EQ(s.getVal(), 0);
    EXPECT_TRUE(s.locked());
    EXPECT_FALSE(s.tryWaitFor(150));
  }
  semaphore t(name.c_str(), O_RDWR);
  EXPECT_EQ(t.getVal(), 2); // destruction posted twice
  {
    // The guard takes one unit and gives it back at the end of its scope: 2, 1, 2.
    IPC::semGuard g(&t);
    EXPECT_EQ(t.getVal(), 1);
  }
  EXPECT_EQ(t.getVal(), 2);
  uint64_t start = Util::monotonicMs();
  EXPECT_TRUE(t.tryWaitOneSecond());
  uint64_t took = Util::monotonicMs() - start;
  // The semaphore is free, yet the call is expected to take at least 90 ms, so it must not be used
  // where an immediate answer matters.
  EXPECT_GE(took, 90u);
  EXPECT_LT(took, 400u);
  // Drops the object without returning the unit it holds, so the value stays at 1 where a normal
  // close would restore 2.
  t.abandon();
  semaphore u(name.c_str(), O_RDWR);
  EXPECT_EQ(u.getVal(), 1); // abandon released nothing
}

TEST_F(Semaphore, ExcludesAcrossProcesses){
  semaphore s(name.c_str(), O_CREAT | O_RDWR, 0600, 1);
  ASSERT_TRUE(s);
  // Two processes each bump a shared counter with a slow read-modify-write;
  // only the lock keeps every increment.
  int *counter = (int *)mmap(0, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(counter, MAP_FAILED);
  *counter = 0;
  auto work = [&](semaphore &sem){
    for (int i = 0; i < 200; ++i){
      IPC::semGuard g(&sem);
      int v = *counter;
      // The nap widens the gap between read and write, so without the lock increments would very
      // likely be lost.
      Util::napUs(50);
      *counter = v + 1;
    }
  };
  pid_t pid = fork();
  if (!pid){
    semaphore mine(name.c_str(), O_RDWR);
    if (!mine){_exit(2);}
    work(mine);
    _exit(0);
  }
  work(s);
  EXPECT_EQ(waitChild(pid), 0);
  // Two processes with 200 increments each.
  EXPECT_EQ(*counter, 400);
  // A lock held by another process blocks this one until released. The
  // pipes keep a loaded machine from reordering the steps: the child holds
  // the lock before the parent tries it, and keeps it for 300 ms after the
  // parent is about to wait.
  int held[2], go[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(go), 0);
  pid = fork();
  if (!pid){
    semaphore mine(name.c_str(), O_RDWR);
    mine.wait();
    char c = 1;
    if (write(held[1], &c, 1) != 1 || read(go[0], &c, 1) != 1){_exit(3);}
    Util::napMs(300);
    mine.post();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(held[0], &c, 1), 1);
  EXPECT_FALSE(s.tryWait());
  uint64_t start = Util::monotonicMs();
  // Capturing starts after the fork, so the log holds just this process's output, including its
  // note about the slow lock.
  testing::internal::CaptureStderr();
  ASSERT_EQ(write(go[1], &c, 1), 1);
  s.wait();
  std::string log = testing::internal::GetCapturedStderr();
  // The child holds on for 300 ms after the signal; asking for 100 allows for a late start of the
  // wait.
  EXPECT_GE(Util::monotonicMs() - start, 100u);
  EXPECT_NE(log.find("took"), std::string::npos);
  s.post();
  EXPECT_EQ(waitChild(pid), 0);
  for (int fd : {held[0], held[1], go[0], go[1]}){close(fd);}
  munmap(counter, sizeof(int));
}
