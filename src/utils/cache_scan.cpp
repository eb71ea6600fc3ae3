#include "cache_scan.h"
#include "cache_layout.h"
#include "cache_limits.h"
#include "lib/util.h"
#include "lib/defines.h"
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

void noteUnreadableDir(const std::string &folder, int err){
  if (err == ENOENT || err == ENOTDIR){return;}
  WARN_MSG("Could not read cache directory '%s': %s", Util::logSafe(folder).c_str(), strerror(err));
  std::lock_guard<std::mutex> guard(attributeMutex);
  unreadableDirs.insert(folder);
}

void noteUnreadableDir(const std::string &folder){
  int err = errno;
  noteUnreadableDir(folder, err);
}

// Opens a layout folder as a directory stream; notes it when unreadable.
static DIR *openFolder(const std::string &folder, const LayoutPath &lp){
  int fd = openLayoutDir(lp);
  if (fd < 0){
    noteUnreadableDir(folder, errno);
    return 0;
  }
  DIR *d = fdopendir(fd);
  if (!d){
    int err = errno;
    close(fd);
    noteUnreadableDir(folder, err);
  }
  return d;
}

std::vector<std::string> listSubdirs(const std::string &folder){
  std::vector<std::string> subs;
  LayoutPath lp = splitLayoutPath(folder);
  if (lp.level != 0 && lp.level != 1){return subs;}
  DIR *d = openFolder(folder, lp);
  if (!d){return subs;}
  bool (*validName)(const char *) = lp.level == 0 ? isLevel1Name : isLevel2Name;
  while (dirent *e = readdir(d)){
    if (e->d_name[0] == '.' || !validName(e->d_name)){continue;}
    if (e->d_type == DT_UNKNOWN){
      struct stat st;
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) || !S_ISDIR(st.st_mode)){continue;}
    }else if (e->d_type != DT_DIR){
      continue;
    }
    subs.push_back(folder + e->d_name + "/");
  }
  closedir(d);
  return subs;
}

void scanFiles(const std::string &folder, AttributeMap &map){
  LayoutPath lp = splitLayoutPath(folder);
  if (lp.level != 2){return;}
  DIR *d = openFolder(folder, lp);
  if (!d){return;}
  while (dirent *e = readdir(d)){
    if (e->d_name[0] == '.'){continue;}
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN){continue;}
    cacheAttribute rec;
    int err;
    RecordRead r = readRecordAt(dirfd(d), e->d_name, rec, err);
    if (r == RecordRead::statFailed || r == RecordRead::vanished){
      noteUnreadableDir(folder, err);
      continue;
    }
    if (r == RecordRead::notRegular){continue;}
    size_t nameLen = strlen(e->d_name);
    std::string key;
    key.reserve(folder.size() + nameLen);
    key.append(folder).append(e->d_name, nameLen);
    map.try_emplace(std::move(key), std::move(rec));
  }
  closedir(d);
}

void scanLevel(const std::string &folder, int level, AttributeMap &map){
  if (layoutLevel(folder) != level){return;}
  if (level == 2){
    scanFiles(folder, map);
    return;
  }
  for (const std::string &sub : listSubdirs(folder)){scanLevel(sub, level + 1, map);}
}

void scanTree(const std::string &folder, int level){
  AttributeMap map;
  scanLevel(folder, level, map);
  mergeScan(map);
}

unsigned restoreWorkerCount(size_t folders){
  unsigned n = std::thread::hardware_concurrency();
  if (!n){n = 4;}
  if (n > 32){n = 32;}
  if (n > folders){n = (unsigned)folders;}
  return n;
}

bool checkAttributeSupport(const std::string &dir){
  char probe;
  if (getxattr(dir.c_str(), Cache::attrStream, &probe, sizeof(probe)) < 0 && errno == ENOTSUP){
    WARN_MSG("The file system of cache directory '%s' does not support user extended attributes: "
             "cached files all score 0 and never expire", Util::logSafe(dir).c_str());
    return false;
  }
  return true;
}

static void scanWorker(const std::vector<std::string> &folders, std::atomic<size_t> &next, AttributeMap &map){
  for (size_t i = next.fetch_add(1); i < folders.size(); i = next.fetch_add(1)){scanLevel(folders[i], 1, map);}
}

void restoreCacheWith(const std::string &dir, unsigned maxWorkers){
  updateFsSize(dir);
  bool rootOpen = openCacheRoot(dir);
  if (!rootOpen){noteUnreadableDir(dir);}
  static bool attributesChecked = false;
  if (!attributesChecked){
    attributesChecked = true;
    checkAttributeSupport(dir);
  }
  // Without the root every folder would fail again, as EBADF, and count as
  // unreadable even when the directory is simply gone.
  std::vector<std::string> folders;
  if (rootOpen){folders = listSubdirs(dir);}
  unsigned count = maxWorkers < folders.size() ? maxWorkers : (unsigned)folders.size();
  std::vector<AttributeMap> maps(count + 1);
  std::vector<std::thread> workers;
  std::atomic<size_t> next(0);
  for (unsigned i = 0; i < count; ++i){
    try{
      workers.emplace_back(scanWorker, std::cref(folders), std::ref(next), std::ref(maps[i]));
    }catch (...){
      WARN_MSG("Could not start cache restore worker %u; scanning on the main thread", i);
      break;
    }
  }
  // Without any worker the main thread does the work (the extra map).
  if (workers.empty()){scanWorker(folders, next, maps[count]);}
  for (std::thread &t : workers){t.join();}
  size_t total = attributeMap.size();
  for (const AttributeMap &m : maps){total += m.size();}
  {
    // One table of the final size instead of rehashing while merging.
    std::lock_guard<std::mutex> guard(attributeMutex);
    attributeMap.reserve(total);
  }
  for (AttributeMap &m : maps){mergeScan(m);}
  INFO_MSG("Restored cache directory at %s with %zu files (%llu accounted bytes, limit %llub / %.3f%%)",
           Util::logSafe(dir).c_str(), attributeMap.size(), (unsigned long long)currentSize,
           (unsigned long long)maxBytes, maxPercent);
}

void restoreCache(const std::string &dir){restoreCacheWith(dir, restoreWorkerCount((size_t)-1));}

// True when one of the remembered unreadable folders holds path.
static bool underUnreadable(const std::string &path){
  for (size_t p = path.find('/'); p != std::string::npos; p = path.find('/', p + 1)){
    if (unreadableDirs.count(path.substr(0, p + 1))){return true;}
  }
  return false;
}

void rebuildAccounting(const std::string &dir){
  INFO_MSG("Rebuilding cache accounting at '%s' after lost filesystem events", Util::logSafe(dir).c_str());
  AttributeMap old;
  {
    std::lock_guard<std::mutex> guard(attributeMutex);
    scoreList.invalidate();
    old.swap(attributeMap);
    currentSize = 0;
    lastScoreComputation = 0;
    unreadableDirs.clear();
  }
  restoreCache(dir);
  std::lock_guard<std::mutex> guard(attributeMutex);
  if (unreadableDirs.empty()){return;}
  for (auto &it : old){
    if (!underUnreadable(it.first)){continue;}
    auto ins = attributeMap.try_emplace(it.first, std::move(it.second));
    if (ins.second){currentSize = addSaturated(currentSize, ins.first->second.size);}
  }
}
