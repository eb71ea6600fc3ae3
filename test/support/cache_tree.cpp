/*
 * Builds throwaway trees under /tmp, deletes them when their owner is destroyed, and can run a
 * callback without root rights. Test paths are relative and are appended to a root that ends in a
 * slash. Adding a file first creates its parent folders, then the file, then its extended
 * attributes. If the temporary folder or a file cannot be created, the process aborts.
 */
#include "cache_tree.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

static std::string makeTemp(){
  char tmpl[] = "/tmp/vorn-cache-test-XXXXXX";
  if (!mkdtemp(tmpl)){
    perror("mkdtemp");
    abort();
  }
  chmod(tmpl, 0755);
  return tmpl;
}

CacheTree::CacheTree() : root(makeTemp() + "/"){}

CacheTree::~CacheTree(){removeTree(root);}

std::string CacheTree::mkdirs(const std::string &rel){
  std::string path = root;
  size_t start = 0;
  // Creates one level per round: "a/b" makes "a/" and then "a/b/" under the root. For a level that
  // exists, mkdir fails and changes nothing.
  while (start < rel.size()){
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos){slash = rel.size();}
    path += rel.substr(start, slash - start) + "/";
    mkdir(path.c_str(), 0755);
    start = slash + 1;
  }
  return path;
}

static void setNum(int fd, const char *name, uint64_t v){
  // Zero means not set, so no attribute is written; other values are stored as decimal text.
  if (!v){return;}
  std::string s = std::to_string(v);
  fsetxattr(fd, name, s.data(), s.size(), 0);
}

std::string CacheTree::add(const std::string &rel, uint64_t size, const FileAttrs &a){
  size_t slash = rel.rfind('/');
  if (slash != std::string::npos){mkdirs(rel.substr(0, slash));}
  std::string path = root + rel;
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0){
    perror(path.c_str());
    abort();
  }
  if (ftruncate(fd, (off_t)size)){perror("ftruncate");}
  if (!a.stream.empty()){fsetxattr(fd, "user.vorn.stream", a.stream.data(), a.stream.size(), 0);}
  setNum(fd, "user.vorn.frequency", a.frequency);
  setNum(fd, "user.vorn.gentime", a.gentime);
  setNum(fd, "user.vorn.lastdecay", a.lastdecay);
  setNum(fd, "user.vorn.expiry", a.expiry);
  close(fd);
  return path;
}

bool CacheTree::exists(const std::string &rel) const{
  struct stat st;
  // With lstat a dangling link still counts as existing.
  return !lstat((root + rel).c_str(), &st);
}

TempDir::TempDir() : root(makeTemp() + "/"){}

TempDir::~TempDir(){removeTree(root);}

static int removeEntry(const char *path, const struct stat *, int, struct FTW *){
  // Folders made unreadable by a test are opened up again first.
  chmod(path, 0755);
  remove(path);
  return 0;
}

static int openUp(const char *path, const struct stat *st, int flag, struct FTW *){
  if (flag == FTW_D || flag == FTW_DNR || (st && S_ISDIR(st->st_mode))){chmod(path, 0755);}
  return 0;
}

void removeTree(const std::string &path){
  // The first pass makes folders readable, so that the second can list them and delete children
  // before their parents.
  nftw(path.c_str(), openUp, 16, FTW_PHYS);
  nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool runUnprivileged(const std::function<bool()> &fn){
  if (geteuid()){return fn();}
  pid_t pid = fork();
  if (pid < 0){return false;}
  if (!pid){
    // The group goes first, because after setuid the process may no longer change it.
    if (setgid(65534) || setuid(65534)){_exit(2);}
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR){}
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
