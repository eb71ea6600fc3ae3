/*
 * Two tests drive housekeeping code against the real system. The first builds a program folder in
 * a temporary directory, runs a copied helper binary from it and compares the names it prints. The
 * second forks a child that plants files in a shared memory folder and calls the cleanup twice.
 * The child's verdict comes back as its exit status and its log through a pipe, and the parent
 * checks both.
 */
#include "lib/config.h"
#include "test/support/shm_testing.h"
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static void touch(const std::string &p){
  int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0755);
  ASSERT_NE(fd, -1) << p;
  close(fd);
}

TEST(SiblingExecutables, ListsRegularVornFilesAndLinks){
  VornTest::ScopedTmp tmp;
  std::string dir = tmp.dir() + "/prog/";
  mkdir(dir.c_str(), 0755);
  std::filesystem::copy_file(VORN_BIN_DIR "/test/list_siblings", dir + "lister");
  chmod((dir + "lister").c_str(), 0755);
  touch(dir + "VornIn");
  touch(dir + "VornOut");
  touch(dir + "other.txt");
  touch(tmp.dir() + "/target");
  mkdir((dir + "VornData").c_str(), 0755);
  ASSERT_EQ(symlink((tmp.dir() + "/target").c_str(), (dir + "VornX").c_str()), 0);
  // A link to a file is listed but a link to a folder is not, so VornX is expected below and
  // VornDirLink is absent.
  ASSERT_EQ(symlink((tmp.dir() + "/prog").c_str(), (dir + "VornDirLink").c_str()), 0);
  // Run from another working directory: the listing follows the program's folder.
  std::string cmd = "cd / && " + dir + "lister";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::vector<std::string> names;
  char line[256];
  while (fgets(line, sizeof(line), p)){names.push_back(std::string(line, strcspn(line, "\n")));}
  EXPECT_EQ(pclose(p), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"VornIn", "VornOut", "VornX"}));
}

// Runs in a private mount namespace with its own /dev/shm, so the
// suite's real objects (and other tests' semaphores) are never touched.
TEST(StaleShmFiles, WipedOnlyInsideAPrivateShm){
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (!pid){
    close(pipefd[0]);
    // The mounts are made private first, so that the new tmpfs does not propagate back to the
    // parent's namespace. Exit status 77 tells the parent to skip.
    if (unshare(CLONE_NEWNS) || mount(0, "/", 0, MS_REC | MS_PRIVATE, 0) ||
        mount("none", "/dev/shm", "tmpfs", 0, 0)){
      _exit(77);
    }
    dup2(pipefd[1], 2);
    for (const char *n : {"VrnMetaX", "sem.VrnSemTRKSx", "keep", "alsoVrnhere"}){
      int fd = open((std::string("/dev/shm/") + n).c_str(), O_CREAT | O_WRONLY, 0600);
      close(fd);
    }
    Util::removeStaleShmFiles();
    // The name alsoVrnhere must go too, which shows that the match is not tied to the start of the
    // name.
    bool ok = !access("/dev/shm/keep", F_OK) && access("/dev/shm/VrnMetaX", F_OK) &&
              access("/dev/shm/sem.VrnSemTRKSx", F_OK) && access("/dev/shm/alsoVrnhere", F_OK);
    Util::removeStaleShmFiles(); // nothing left: no line
    _exit(ok ? 0 : 1);
  }
  // The parent has to drop its own write end, or the read loop below would never see end of file.
  close(pipefd[1]);
  std::string log;
  char buf[512];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof(buf))) > 0){log.append(buf, n);}
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77){GTEST_SKIP() << "no private mount namespace here";}
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(log.find("Wiped 3 shared memory file(s)"), std::string::npos) << log;
  EXPECT_EQ(log.find("Wiped", log.find("Wiped") + 1), std::string::npos);
}
