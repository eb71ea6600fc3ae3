#include "cache_watcher.h"
#include "cache_accounting.h"
#include "cache_layout.h"
#include "cache_limits.h"
#include "cache_scan.h"
#include "lib/util.h"
#include "lib/cache.h"
#include "lib/defines.h"
#include "lib/timing.h"
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

std::string fsRoot;
int fsPipe[2] = {-1, -1};
std::mutex fsMutex;
std::set<std::string> fsChanges;
bool fsRescan = false;

namespace{
  int inotifyFd = -1;
  int stopFd = -1;
  std::thread watchThread;
  // Watcher thread only, once it runs: watch descriptor -> folder relative
  // to fsRoot ("" for the root itself), and the watcher's own descriptor of
  // the root (-1 while nothing is at its path) with its identity.
  std::map<int, std::string> watches;
  int rootFd = -1;
  dev_t rootDev = 0;
  ino_t rootIno = 0;
  // Under fsMutex: nothing is at the root's path now; how often it went.
  bool rootGone = false;
  uint64_t rootLosses = 0;
  // Main thread only: the outage the change handler has reported.
  bool rootMissing = false;
  uint64_t rootLossesSeen = 0;

  // Past this many waiting paths a storm of changes costs no more memory:
  // the names go and the accounting is rebuilt instead.
  const size_t maxPendingChanges = 65536;
  // How often the root's path is looked at, for a directory moved away
  // without an event of its own (a parent moved) or one that is back.
  const int rootCheckMs = 1000;

  const uint32_t FILE_EVENTS = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB;
  // No IN_DONT_FOLLOW: watches are added through /proc/self/fd/N, itself a
  // link, whose target is the very folder that was opened without following
  // any link.
  const uint32_t WATCH_MASK = FILE_EVENTS | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

  int depthOf(const std::string &rel){return rel.empty() ? 0 : 1 + (int)std::count(rel.begin(), rel.end(), '/');}

  // Only folders the cache layout makes are watched: two letters, then one.
  bool isLayoutName(const char *name, int level){
    size_t want = (level == 1) ? 2 : 1;
    if (strlen(name) != want){return false;}
    for (size_t i = 0; i < want; ++i){
      if (name[i] < 'a' || name[i] > 'z'){return false;}
    }
    return true;
  }

  int openSubfolder(int parent, const char *name){
    return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }

  // A folder below the root by its relative name, one level at a time.
  int openRelative(const std::string &rel){
    if (rootFd < 0){
      errno = ENOENT;
      return -1;
    }
    int fd = openSubfolder(rootFd, ".");
    size_t at = 0;
    while (fd >= 0 && at < rel.size()){
      size_t slash = rel.find('/', at);
      std::string part = rel.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
      int next = openSubfolder(fd, part.c_str());
      int err = errno;
      close(fd);
      errno = err;
      fd = next;
      at = slash == std::string::npos ? rel.size() : slash + 1;
    }
    return fd;
  }

  // The watch lands on the opened folder, never on one its name was
  // swapped to meanwhile. Without /proc only the folder's path is left, and
  // then at least a link there is not followed.
  int watchDescriptor(int fd, const std::string &rel){
    static const bool haveProc = !access("/proc/self/fd", X_OK);
    if (!haveProc){return inotify_add_watch(inotifyFd, (fsRoot + rel).c_str(), WATCH_MASK | IN_DONT_FOLLOW);}
    char path[40];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    return inotify_add_watch(inotifyFd, path, WATCH_MASK);
  }

  // Watches the opened folder dirFd (rel, at level) and, above level 2, its
  // layout subfolders, into table. False when any watch could not be added
  // (the caller then asks for a rescan).
  bool watchTree(int dirFd, const std::string &rel, int level, std::map<int, std::string> &table){
    int wd = watchDescriptor(dirFd, rel);
    if (wd < 0){
      WARN_MSG("Could not watch cache folder '%s': %s", Util::logSafe(fsRoot + rel).c_str(), strerror(errno));
      return false;
    }
    table[wd] = rel;
    if (level >= 2){return true;}
    int listFd = openSubfolder(dirFd, ".");
    DIR *d = listFd < 0 ? 0 : fdopendir(listFd);
    if (!d){
      if (listFd >= 0){close(listFd);}
      return false;
    }
    bool ok = true;
    while (struct dirent *e = readdir(d)){
      if (!isLayoutName(e->d_name, level + 1)){continue;}
      if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN){continue;}
      int sub = openSubfolder(dirfd(d), e->d_name);
      if (sub < 0){
        // Gone again, or a link or file under a folder's name: nothing to watch.
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP){ok = false;}
        continue;
      }
      ok &= watchTree(sub, rel.empty() ? e->d_name : rel + "/" + e->d_name, level + 1, table);
      close(sub);
    }
    closedir(d);
    return ok;
  }

  // A folder that appeared below a watched one.
  bool addWatchTree(const std::string &rel, int level){
    int fd = openRelative(rel);
    if (fd < 0){return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;} // gone again: its own events follow
    bool ok = watchTree(fd, rel, level, watches);
    close(fd);
    return ok;
  }

  // The watch table as the walk finds the tree now: after lost events no
  // watch survives on a folder that left the tree.
  bool rebuildWatches(){
    std::map<int, std::string> fresh;
    bool ok = rootFd >= 0 && watchTree(rootFd, "", 0, fresh);
    for (const auto &w : watches){
      if (!fresh.count(w.first)){inotify_rm_watch(inotifyFd, w.first);}
    }
    watches = std::move(fresh);
    return ok;
  }

  void dropAllWatches(){
    for (const auto &w : watches){inotify_rm_watch(inotifyFd, w.first);}
    watches.clear();
  }

  // A folder left the tree: its watches (and those below it) must not go on
  // reporting under the old name.
  void dropWatchTree(const std::string &rel){
    std::string prefix = rel + "/";
    for (auto it = watches.begin(); it != watches.end();){
      if (it->second == rel || it->second.compare(0, prefix.size(), prefix) == 0){
        inotify_rm_watch(inotifyFd, it->first);
        it = watches.erase(it);
      }else{
        ++it;
      }
    }
  }

  struct Batch{
    std::set<std::string> changes;
    bool rescan = false;
    bool rootLost = false;
  };

  void handleEvent(const struct inotify_event *ev, Batch &batch){
    if (ev->mask & IN_Q_OVERFLOW){
      batch.rescan = true;
      return;
    }
    auto it = watches.find(ev->wd);
    if (it == watches.end()){return;}
    std::string dir = it->second;
    int level = depthOf(dir);
    if (ev->mask & IN_IGNORED){
      watches.erase(it);
      if (!level){batch.rootLost = true;}
      return;
    }
    if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)){
      if (!level){batch.rootLost = true;}
      return;
    }
    if (!ev->len || !ev->name[0]){return;}
    std::string rel = dir.empty() ? std::string(ev->name) : dir + "/" + ev->name;
    if (ev->mask & IN_ISDIR){
      if (level >= 2 || !isLayoutName(ev->name, level + 1)){return;}
      if (ev->mask & (IN_CREATE | IN_MOVED_TO)){
        if (!addWatchTree(rel, level + 1)){batch.rescan = true;}
        batch.changes.insert(rel);
      }else if (ev->mask & IN_MOVED_FROM){
        dropWatchTree(rel);
        batch.changes.insert(rel); // its status query fails, which forces a rebuild
      }else if (ev->mask & IN_DELETE){
        dropWatchTree(rel);
      }
      return;
    }
    // Names starting with "." are writes in progress.
    if (level == 2 && ev->name[0] != '.' && (ev->mask & FILE_EVENTS)){batch.changes.insert(rel);}
  }

  void publish(Batch &batch){
    {
      std::lock_guard<std::mutex> lock(fsMutex);
      if (batch.rescan){fsRescan = true;}
      if (!fsRescan && fsChanges.size() + batch.changes.size() > maxPendingChanges){
        WARN_MSG("More than %zu cache changes waiting; rebuilding the accounting instead", maxPendingChanges);
        fsRescan = true;
      }
      if (fsRescan){
        fsChanges.clear();
      }else{
        fsChanges.insert(batch.changes.begin(), batch.changes.end());
      }
    }
    batch.changes.clear();
    batch.rescan = false;
    notifyEventLoop();
  }

  // Nothing is at the root's path any more, or something else is: every
  // watch goes (the old tree must not report under our names) until a
  // directory is there again.
  void loseRoot(){
    dropAllWatches();
    if (rootFd >= 0){close(rootFd);}
    rootFd = -1;
    {
      std::lock_guard<std::mutex> lock(fsMutex);
      rootGone = true;
      ++rootLosses;
      fsChanges.clear();
      fsRescan = false;
    }
    notifyEventLoop();
  }

  std::string rootPathText(){return fsRoot.size() > 1 ? fsRoot.substr(0, fsRoot.size() - 1) : fsRoot;}

  // Opens the directory at the root's path as the new root, never through
  // a link; false when there is none (yet).
  bool openRoot(){
    int fd = open(rootPathText().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0){return false;}
    struct stat st;
    if (fstat(fd, &st)){
      close(fd);
      return false;
    }
    rootFd = fd;
    rootDev = st.st_dev;
    rootIno = st.st_ino;
    return true;
  }

  // What is at the root's path: the directory we watch, or not.
  void checkRoot(){
    struct stat st;
    bool isDir = !lstat(rootPathText().c_str(), &st) && S_ISDIR(st.st_mode);
    if (rootFd >= 0){
      if (!isDir || st.st_dev != rootDev || st.st_ino != rootIno){loseRoot();}
      if (rootFd >= 0){return;}
    }
    if (!isDir || !openRoot()){return;}
    bool watched = rebuildWatches();
    {
      std::lock_guard<std::mutex> lock(fsMutex);
      rootGone = false;
      fsChanges.clear();
      fsRescan = true;
    }
    if (!watched){WARN_MSG("Some cache folders are not watched");}
    notifyEventLoop();
  }

  // Reads the queued events, publishing after each read so that a batch
  // never grows past one buffer's worth; a storm that refills the queue as
  // fast as it is read still lets the root's check come round.
  void drainInotify(){
    alignas(struct inotify_event) char buf[65536];
    Batch batch;
    bool overflowed = false;
    for (int reads = 0; reads < 64; ++reads){
      ssize_t r = read(inotifyFd, buf, sizeof(buf));
      if (r < 0){
        if (errno == EINTR){continue;}
        if (errno != EAGAIN){
          WARN_MSG("Could not read cache events: %s", strerror(errno));
          batch.rescan = true;
          overflowed = true;
          publish(batch);
        }
        break;
      }
      if (!r){break;}
      for (char *p = buf; p < buf + r;){
        const struct inotify_event *ev = (const struct inotify_event *)p;
        handleEvent(ev, batch);
        p += sizeof(struct inotify_event) + ev->len;
      }
      if (batch.rootLost){
        loseRoot();
        return;
      }
      overflowed |= batch.rescan;
      publish(batch);
    }
    // Lost events may include folders that appeared or left.
    if (overflowed && rootFd >= 0 && !rebuildWatches()){WARN_MSG("Some cache folders are not watched");}
  }

  void watchLoop(){
    uint64_t nextCheck = Util::monotonicMs() + rootCheckMs;
    while (true){
      struct pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      uint64_t now = Util::monotonicMs();
      int wait = nextCheck > now ? (int)(nextCheck - now) : 0;
      int r = poll(fds, 2, wait);
      if (r < 0){
        if (errno == EINTR){continue;}
        ERROR_MSG("Could not wait for cache events: %s", strerror(errno));
        return;
      }
      if (fds[1].revents){return;}
      if (fds[0].revents){drainInotify();}
      if (Util::monotonicMs() >= nextCheck){
        checkRoot();
        nextCheck = Util::monotonicMs() + rootCheckMs;
      }
    }
  }

  bool setPipeFlags(int fd){
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0){return false;}
    int fdfl = fcntl(fd, F_GETFD);
    return fdfl >= 0 && fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) == 0;
  }

}// namespace

bool watcherError(const std::string &message){
  ERROR_MSG("%s", message.c_str());
  return false;
}

bool startWatcher(const std::string &directory){
  char *real = realpath(directory.c_str(), 0);
  if (!real){return watcherError("Could not resolve cache path '" + Util::logSafe(directory) + "': " + strerror(errno));}
  fsRoot = real;
  free(real);
  if (fsRoot.empty() || fsRoot.back() != '/'){fsRoot += "/";}
  if (pipe(fsPipe)){return watcherError(std::string("Could not create cache notification pipe: ") + strerror(errno));}
  if (!setPipeFlags(fsPipe[0]) || !setPipeFlags(fsPipe[1])){
    return watcherError(std::string("Could not configure cache notification pipe: ") + strerror(errno));
  }
  inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inotifyFd < 0 || stopFd < 0){return watcherError("Could not allocate cache event stream resources");}
  if (!openRoot()){return watcherError("Could not open cache directory '" + Util::logSafe(fsRoot) + "': " + strerror(errno));}
  // From now on the accounting reopens the root at this path, never through a link.
  pinCacheRoot(rootPathText());
  int rootWd = watchDescriptor(rootFd, "");
  if (rootWd < 0){return watcherError(std::string("Could not create cache inotify watch: ") + strerror(errno));}
  watches.clear();
  if (!rebuildWatches()){
    std::lock_guard<std::mutex> lock(fsMutex);
    fsRescan = true;
  }
  {
    std::lock_guard<std::mutex> lock(fsMutex);
    rootGone = false;
    rootLosses = rootLossesSeen = 0;
    rootMissing = false;
  }
  // The watcher thread takes no signals: they belong to the main loop.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  watchThread = std::thread(watchLoop);
  pthread_sigmask(SIG_SETMASK, &old, 0);
  return true;
}

void stopWatcher(){
  if (!watchThread.joinable()){return;}
  uint64_t one = 1;
  if (write(stopFd, &one, sizeof(one)) != sizeof(one)){
    ERROR_MSG("Could not stop cache watcher: %s", strerror(errno));
    watchThread.detach();
    return;
  }
  watchThread.join();
  dropAllWatches();
  if (rootFd >= 0){close(rootFd);}
  rootFd = -1;
  close(inotifyFd);
  close(stopFd);
  inotifyFd = stopFd = -1;
}

void notifyEventLoop(){
  char one = 1;
  while (write(fsPipe[1], &one, 1) < 0){
    if (errno == EINTR){continue;}
    if (errno != EAGAIN){ERROR_MSG("Could not notify cache event loop: %s", strerror(errno));}
    return;
  }
}

void refreshFile(const std::string &path){
  struct stat st;
  if (int err = statInLayout(path, st)){
    if (err == ENOENT || err == ENOTDIR){
      unaccountFile(path);
    }else{
      WARN_MSG("Could not read cached file '%s': %s", Util::logSafe(path).c_str(), strerror(err));
    }
    return;
  }
  if (S_ISREG(st.st_mode)){
    accountFile(path, 0);
  }else{
    unaccountFile(path);
  }
}

bool rescanDir(const std::string &path, int level){
  if (layoutLevel(path) != level){return true;} // never a cache folder: nothing to read
  struct stat st;
  if (statInLayout(path, st)){return false;}
  if (S_ISDIR(st.st_mode)){scanTree(path + "/", level);}
  return true;
}

// Follows the root by its path: one ERROR when the directory went, nothing
// accounted while it is away, one INFO once it is back and accounted anew.
// True when there is a root to account.
static bool followRoot(const std::string &cacheDir, bool gone, uint64_t losses, bool &rebuild){
  if (losses != rootLossesSeen){
    rootLossesSeen = losses;
    if (!rootMissing){
      ERROR_MSG("Cache directory '%s' was moved away or deleted; checking for it every second",
                Util::logSafe(cacheDir).c_str());
      rootMissing = true;
      // Nothing of a directory that is gone may be evicted or flushed
      // through its old names.
      forgetRecords();
      closeCacheRoot();
    }
  }
  if (gone){return false;}
  if (rootMissing){
    rebuildAccounting(cacheDir);
    INFO_MSG("Cache directory '%s' is back: watching and accounting it again", Util::logSafe(cacheDir).c_str());
    rootMissing = false;
    rebuild = false;
  }
  return true;
}

void handleCacheChanges(const std::string &cacheDir){
  char buf[1024];
  while (true){
    ssize_t r = read(fsPipe[0], buf, sizeof(buf));
    if (r > 0 || (r < 0 && errno == EINTR)){continue;}
    break;
  }
  std::set<std::string> changes;
  bool rebuild, gone;
  uint64_t losses;
  {
    std::lock_guard<std::mutex> lock(fsMutex);
    changes.swap(fsChanges);
    rebuild = fsRescan;
    fsRescan = false;
    gone = rootGone;
    losses = rootLosses;
  }
  if (!followRoot(cacheDir, gone, losses, rebuild)){return;}
  for (const std::string &rel : changes){
    int n = (int)std::count(rel.begin(), rel.end(), '/');
    std::string path = cacheDir + rel;
    if (n == 2){
      refreshFile(path);
    }else if (!rescanDir(path, n + 1)){
      rebuild = true;
    }
  }
  if (rebuild){rebuildAccounting(cacheDir);}
  enforceLimits();
}
