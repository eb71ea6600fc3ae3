/*
 * Walks the cache layout on disk and turns what it finds into accounting records. A restore lists
 * the level-1 folders, lets worker threads claim them one at a time, and has each worker scan into
 * its own map before merging. attributeMutex guards the shared state touched here, such as
 * attributeMap and unreadableDirs. Folders that fail to read are remembered, because a rebuild
 * sets the old accounting aside, restores from disk and then takes back the old records below
 * those folders.
 */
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

// A folder that is gone must not be remembered, or rebuildAccounting would keep records of deleted
// files. Takes attributeMutex, which is not recursive, so the caller must not hold it.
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
    // close() may overwrite errno, so it is saved first. After a failed fdopendir the descriptor
    // is still ours to close; after a success closedir closes it.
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
    // Some file systems do not report an entry's type. The stat then decides, without following
    // links, so a link to a directory is skipped here too.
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
    // ENOENT in err leaves no trace; an error that is remembered marks the whole folder, so a
    // rebuild keeps the earlier records of files this scan could not supply.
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
  // hardware_concurrency may return 0 when the count is unknown. With 64 hardware threads and 10
  // folders the result goes from 64 to 32 to 10.
  if (!n){n = 4;}
  if (n > 32){n = 32;}
  if (n > folders){n = (unsigned)folders;}
  return n;
}

bool checkAttributeSupport(const std::string &dir){
  char probe;
  // Only ENOTSUP counts as missing support: a directory without the attribute, or with a value
  // longer than the one-byte probe, also makes the call fail.
  if (getxattr(dir.c_str(), Cache::attrStream, &probe, sizeof(probe)) < 0 && errno == ENOTSUP){
    WARN_MSG("The file system of cache directory '%s' does not support user extended attributes: "
             "cached files all score 0 and never expire", Util::logSafe(dir).c_str());
    return false;
  }
  return true;
}

namespace{
  // What the restore's workers share.
  struct RestoreJob{
    std::vector<std::string> folders;
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
  };
}// namespace

// Each level-1 folder goes into the accounting as soon as it is read, under
// the mutex once per folder: the merging overlaps the other workers' reads
// instead of following them all.
static void scanWorker(RestoreJob &job, uint64_t &earliest){
  AttributeMap map;
  // fetch_add gives each index to exactly one worker; an index past the end stops the loop.
  for (size_t i = job.next.fetch_add(1); i < job.folders.size(); i = job.next.fetch_add(1)){
    scanLevel(job.folders[i], 1, map);
    uint64_t e = mergeRecords(map);
    if (e && (!earliest || e < earliest)){earliest = e;}
    // After a sixteenth of the folders, size the table for all of them
    // rather than rehash it while it doubles.
    if (job.done.fetch_add(1) + 1 == job.folders.size() / 16 + 1){
      std::lock_guard<std::mutex> guard(attributeMutex);
      // Runs once, as a single worker sees the count reach the mark. With 256 folders that is the
      // 17th: 10,200 records by then project to 153,600, and the extra eighth makes 172,800.
      attributeMap.reserve(attributeMap.size() * job.folders.size() / (job.folders.size() / 16 + 1) * 9 / 8);
    }
  }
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
  RestoreJob job;
  // Without the root every folder would fail again, as EBADF, and count as
  // unreadable even when the directory is simply gone.
  if (rootOpen){job.folders = listSubdirs(dir);}
  unsigned count = maxWorkers < job.folders.size() ? maxWorkers : (unsigned)job.folders.size();
  // One slot per worker, so none needs a lock, plus a last one for the main thread. Sized up front
  // because the workers hold references into it.
  std::vector<uint64_t> earliest(count + 1, 0);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < count; ++i){
    try{
      workers.emplace_back(scanWorker, std::ref(job), std::ref(earliest[i]));
    }catch (...){
      WARN_MSG("Could not start cache restore worker %u; scanning on the main thread", i);
      // Workers already started still claim every folder through job.next, so stopping here leaves
      // none unread.
      break;
    }
  }
  // Without any worker the main thread does the work.
  if (workers.empty()){scanWorker(job, earliest[count]);}
  // The workers use job and earliest from this stack frame, so all must end before the results are
  // read.
  for (std::thread &t : workers){t.join();}
  for (uint64_t e : earliest){lowerNextExpiry(e);}
  INFO_MSG("Restored cache directory at %s with %zu files (%llu accounted bytes, limit %llub / %.3f%%)",
           Util::logSafe(dir).c_str(), attributeMap.size(), (unsigned long long)currentSize,
           (unsigned long long)maxBytes, maxPercent);
}

void restoreCache(const std::string &dir){restoreCacheWith(dir, restoreWorkerCount((size_t)-1));}

// True when one of the remembered unreadable folders holds path.
static bool underUnreadable(const std::string &path){
  // Tries every parent with its trailing slash, the form listSubdirs produces: "/c/a/b/f" is
  // looked up as "/", "/c/", "/c/a/" and "/c/a/b/".
  for (size_t p = path.find('/'); p != std::string::npos; p = path.find('/', p + 1)){
    if (unreadableDirs.count(path.substr(0, p + 1))){return true;}
  }
  return false;
}

void rebuildAccounting(const std::string &dir){
  INFO_MSG("Rebuilding cache accounting at '%s' after lost filesystem events", Util::logSafe(dir).c_str());
  AttributeMap old;
  {
    // Released before restoreCache, whose workers lock the same mutex.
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
    // A freshly read record wins over the old one, and the size is added only on a real insertion,
    // so no file is counted twice.
    auto ins = attributeMap.try_emplace(it.first, std::move(it.second));
    if (ins.second){currentSize = addSaturated(currentSize, ins.first->second.size);}
  }
}
