/*
 * Turns path texts into layout components and reaches the folders and files they name from one
 * open root descriptor. openCacheRoot has to succeed before anything can be opened;
 * splitLayoutPath only needs the root text. Paths go through splitLayoutPath first, then
 * openLayoutDir walks down one folder at a time, so a link in place of a folder is refused at its
 * own level. LayoutFolders builds on both and keeps the last folder open between calls.
 */
#include "cache_layout.h"
#include "lib/cache.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static std::string rootPath;
static std::string pinnedPath;
static int rootFd = -1;

void pinCacheRoot(const std::string &realDir){pinnedPath = realDir;}

bool openCacheRoot(const std::string &dir){
  // Pinned: the directory at the resolved path itself, which a link put
  // there later does not replace.
  int fd = pinnedPath.empty() ? open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                              : open(pinnedPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // The root text is stored even on failure, so paths can still be split while every open gives
  // EBADF. errno is saved because close may overwrite it.
  if (fd < 0){
    int err = errno;
    closeCacheRoot();
    rootPath = dir;
    errno = err;
    return false;
  }
  closeCacheRoot();
  rootFd = fd;
  rootPath = dir;
  return true;
}

void closeCacheRoot(){
  if (rootFd != -1){close(rootFd);}
  rootFd = -1;
}

const std::string &cacheRootPath(){return rootPath;}

// A name that is too short stops at its terminating zero, which is below 'a', so nothing past the
// end is read. With count 2, "ab" passes while "a" and "abc" do not.
static bool lowerLetters(const char *name, size_t count){
  for (size_t i = 0; i < count; ++i){
    if (name[i] < 'a' || name[i] > 'z'){return false;}
  }
  return name[count] == 0;
}

bool isLevel1Name(const char *name){return lowerLetters(name, 2);}
bool isLevel2Name(const char *name){return lowerLetters(name, 1);}

// The level stays -1 until every component has passed. With root "/c/", the path "/c/ab/d/f"
// leaves "ab/d/f", so a is 2, b is 4 and the result is l1 "ab", l2 "d", name "f" at level 3.
LayoutPath splitLayoutPath(const std::string &path){
  LayoutPath lp;
  if (rootPath.empty() || path.compare(0, rootPath.size(), rootPath)){return lp;}
  std::string rest = path.substr(rootPath.size());
  if (rest.empty()){
    lp.level = 0;
    return lp;
  }
  // The checks and system calls below take C strings, which end at a zero byte: without this test,
  // text after it would be ignored and a different file reached.
  if (rest.find('\0') != std::string::npos){return lp;}
  // Folder texts may end in "/"; a file text may not.
  bool folderForm = rest.back() == '/';
  if (folderForm){rest.pop_back();}
  size_t a = rest.find('/');
  std::string l1 = rest.substr(0, a);
  if (!isLevel1Name(l1.c_str())){return lp;}
  if (a == std::string::npos){
    lp.l1 = l1;
    lp.level = 1;
    return lp;
  }
  size_t b = rest.find('/', a + 1);
  std::string l2 = rest.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  if (!isLevel2Name(l2.c_str())){return lp;}
  if (b == std::string::npos){
    lp.l1 = l1;
    lp.l2 = l2;
    lp.level = 2;
    return lp;
  }
  std::string name = rest.substr(b + 1);
  // "." and ".." name folders, and a further "/" would lead below level 3.
  if (folderForm || name.empty() || name.find('/') != std::string::npos || name == "." || name == ".."){
    return lp;
  }
  lp.l1 = l1;
  lp.l2 = l2;
  lp.name = name;
  lp.level = 3;
  return lp;
}

int layoutLevel(const std::string &path){return splitLayoutPath(path).level;}

static int openSubdir(int parent, const std::string &name){
  return openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The caller owns the returned descriptor. A level 3 path opens the folder that holds the file.
int openLayoutDir(const LayoutPath &lp){
  if (lp.level < 0 || lp.level > 3){
    errno = EINVAL;
    return -1;
  }
  if (rootFd == -1){
    errno = EBADF;
    return -1;
  }
  // A fresh descriptor for the root, so that closing it below leaves rootFd open.
  int fd = openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || lp.level == 0){return fd;}
  int l1 = openSubdir(fd, lp.l1);
  int err = errno;
  close(fd);
  errno = err;
  if (l1 < 0 || lp.level == 1){return l1;}
  int l2 = openSubdir(l1, lp.l2);
  err = errno;
  close(l1);
  errno = err;
  return l2;
}

int statInLayout(const std::string &path, struct stat &st){
  LayoutPath lp = splitLayoutPath(path);
  if (lp.level < 0){return ENOENT;}
  if (lp.level == 0){return fstat(rootFd, &st) ? errno : 0;}
  // The last component is looked up in its parent folder, because AT_SYMLINK_NOFOLLOW covers only
  // the final name and not the folders before it.
  LayoutPath parent = lp;
  const std::string *name = &lp.name;
  if (lp.level == 1){
    parent.level = 0;
    name = &lp.l1;
  }else if (lp.level == 2){
    parent.level = 1;
    name = &lp.l2;
  }else{
    parent.level = 2;
  }
  int dfd = openLayoutDir(parent);
  if (dfd < 0){return errno;}
  int r = fstatat(dfd, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) ? errno : 0;
  close(dfd);
  return r;
}

RecordRead readRecordAt(int dirFd, const char *name, cacheAttribute &rec, int &err){
  err = 0;
  // O_NONBLOCK: opening a FIFO planted in the cache must not hang the scan.
  int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0){
    err = errno;
    if (err == ENOENT || err == ENOTDIR){return RecordRead::vanished;}
    if (err == ELOOP){return RecordRead::notRegular;}
    // The open can fail for a regular file without read permission as well as for a socket, so the
    // status by name decides. For unopenable, err keeps the error of the open.
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW)){
      err = errno;
      return (err == ENOENT || err == ENOTDIR) ? RecordRead::vanished : RecordRead::statFailed;
    }
    return S_ISREG(st.st_mode) ? RecordRead::unopenable : RecordRead::notRegular;
  }
  struct stat st;
  RecordRead r = RecordRead::ok;
  if (fstat(fd, &st)){
    err = errno;
    r = RecordRead::statFailed;
  }else if (!S_ISREG(st.st_mode)){
    r = RecordRead::notRegular;
  }else{
    rec.readAttributes(fd, (uint64_t)st.st_size);
  }
  close(fd);
  return r;
}

LayoutFolders::~LayoutFolders(){reset();}

void LayoutFolders::reset(){
  if (fd != -1){close(fd);}
  fd = -1;
  current.clear();
}

// The descriptor stays owned by this object, so callers must not close it. After a failed open fd
// is -1 and current is empty, and the next call tries again.
int LayoutFolders::folder(const LayoutPath &lp){
  std::string key = lp.l1 + "/" + lp.l2;
  if (fd != -1 && key == current){return fd;}
  reset();
  LayoutPath dir = lp;
  dir.level = 2;
  fd = openLayoutDir(dir);
  if (fd != -1){current = key;}
  return fd;
}

int LayoutFolders::remove(const std::string &path){
  LayoutPath lp = splitLayoutPath(path);
  if (lp.level != 3){return EINVAL;}
  int dfd = folder(lp);
  // ENOTDIR means something other than a folder stands in the way, so the file cannot exist there.
  if (dfd < 0){return errno == ENOTDIR ? ENOENT : errno;}
  return unlinkat(dfd, lp.name.c_str(), 0) ? errno : 0;
}

int LayoutFolders::open(const std::string &path, int flags, struct stat *status){
  LayoutPath lp = splitLayoutPath(path);
  if (lp.level != 3){
    errno = EINVAL;
    return -1;
  }
  int dfd = folder(lp);
  if (dfd < 0){return -1;}
  int f = openat(dfd, lp.name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (f < 0){return -1;}
  struct stat st;
  // Checked on the open descriptor, so the type tested is that of the very file returned, even if
  // the name is replaced meanwhile.
  bool statOk = !fstat(f, &st);
  if (!statOk || !S_ISREG(st.st_mode)){
    int err = statOk ? EINVAL : errno;
    close(f);
    errno = err;
    return -1;
  }
  if (status){*status = st;}
  return f;
}

int removeLayoutFile(const std::string &path){return LayoutFolders().remove(path);}

// The temporary closes its folder; the file's descriptor belongs to the caller.
int openLayoutFile(const std::string &path, int flags){return LayoutFolders().open(path, flags);}
