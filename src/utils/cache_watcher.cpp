#include "cache_watcher.h"
#include "cache_accounting.h"
#include "cache_layout.h"
#include "cache_limits.h"
#include "cache_scan.h"
#include "lib/util.h"
#include "lib/cache.h"
#include "lib/defines.h"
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
  // Watch descriptor -> folder relative to fsRoot ("" for the root itself).
  // Only the watcher thread touches it once the thread runs.
  std::map<int, std::string> watches;

  const uint32_t FILE_EVENTS = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB;
  const uint32_t WATCH_MASK = FILE_EVENTS | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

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

  bool watchSubfolders(const std::string &rel, int level);

  // Adds a watch on a folder and, above level 2, on its layout subfolders.
  // False when any watch could not be added (the caller then asks for a rescan).
  bool addWatchTree(const std::string &rel, int level){
    std::string full = fsRoot + rel;
    int wd = inotify_add_watch(inotifyFd, full.c_str(), WATCH_MASK);
    if (wd < 0){
      if (errno == ENOENT || errno == ENOTDIR){return true;} // gone again: its own events follow
      WARN_MSG("Could not watch cache folder '%s': %s", Util::logSafe(full).c_str(), strerror(errno));
      return false;
    }
    watches[wd] = rel;
    return level >= 2 || watchSubfolders(rel, level);
  }

  bool watchSubfolders(const std::string &rel, int level){
    DIR *d = opendir((fsRoot + rel).c_str());
    if (!d){return errno == ENOENT || errno == ENOTDIR;}
    bool ok = true;
    while (struct dirent *e = readdir(d)){
      if (!isLayoutName(e->d_name, level + 1)){continue;}
      if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN){continue;}
      ok &= addWatchTree(rel.empty() ? e->d_name : rel + "/" + e->d_name, level + 1);
    }
    closedir(d);
    return ok;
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
      if (!level){batch.rescan = true;}
      return;
    }
    if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)){
      if (!level){batch.rescan = true;}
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
      if (fsRescan){
        fsChanges.clear();
      }else{
        fsChanges.insert(batch.changes.begin(), batch.changes.end());
      }
    }
    notifyEventLoop();
  }

  // Reads every queued event as one batch.
  void drainInotify(){
    alignas(struct inotify_event) char buf[65536];
    Batch batch;
    bool any = false;
    while (true){
      ssize_t r = read(inotifyFd, buf, sizeof(buf));
      if (r < 0){
        if (errno == EINTR){continue;}
        if (errno != EAGAIN){
          WARN_MSG("Could not read cache events: %s", strerror(errno));
          batch.rescan = true;
          any = true;
        }
        break;
      }
      if (!r){break;}
      any = true;
      for (char *p = buf; p < buf + r;){
        const struct inotify_event *ev = (const struct inotify_event *)p;
        handleEvent(ev, batch);
        p += sizeof(struct inotify_event) + ev->len;
      }
    }
    if (!any){return;}
    // Lost events may include folders that appeared: watch whatever is there now.
    if (batch.rescan && !addWatchTree("", 0)){WARN_MSG("Some cache folders are not watched");}
    publish(batch);
  }

  void watchLoop(){
    while (true){
      struct pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      int r = poll(fds, 2, -1);
      if (r < 0){
        if (errno == EINTR){continue;}
        ERROR_MSG("Could not wait for cache events: %s", strerror(errno));
        return;
      }
      if (fds[1].revents){return;}
      if (fds[0].revents){drainInotify();}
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
  int rootWd = inotify_add_watch(inotifyFd, fsRoot.c_str(), WATCH_MASK);
  if (rootWd < 0){return watcherError(std::string("Could not create cache inotify watch: ") + strerror(errno));}
  watches.clear();
  watches[rootWd] = "";
  if (!watchSubfolders("", 0)){
    std::lock_guard<std::mutex> lock(fsMutex);
    fsRescan = true;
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

void handleCacheChanges(const std::string &cacheDir){
  char buf[1024];
  while (true){
    ssize_t r = read(fsPipe[0], buf, sizeof(buf));
    if (r > 0 || (r < 0 && errno == EINTR)){continue;}
    break;
  }
  std::set<std::string> changes;
  bool rebuild;
  {
    std::lock_guard<std::mutex> lock(fsMutex);
    changes.swap(fsChanges);
    rebuild = fsRescan;
    fsRescan = false;
  }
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
