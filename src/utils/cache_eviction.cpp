/*
 * Deletes cached files, both the expired ones and as many more as a request for bytes needs.
 * clearCache collects expired paths first, then adds files in the order scoreList gives until the
 * marked sizes cover the request, and hands the set to removeFiles. That unlinks the files and
 * drops their records from attributeMap and scoreList, but leaves currentSize for clearCache to
 * lower. The whole pass holds attributeMutex, which is not recursive, so nothing called from here
 * may lock it again.
 */
#include "cache_eviction.h"
#include "cache_accounting.h"
#include "cache_layout.h"
#include "cache_limits.h"
#include "lib/util.h"
#include "lib/defines.h"
#include "lib/timing.h"
#include <cerrno>
#include <cstring>

uint64_t removeFiles(const std::set<std::string> &paths){
  uint64_t removed = 0;
  size_t count = 0;
  LayoutFolders folders;
  for (const std::string &path : paths){
    auto it = attributeMap.find(path);
    if (it == attributeMap.end()){continue;}
    // ENOENT counts as success: the file is gone, so its record and bytes must go too. After any
    // other error the file still takes up space and stays accounted, and the next clearing takes a
    // fresh order.
    int err = folders.remove(path);
    if (err && err != ENOENT){
      ERROR_MSG("Could not remove cached file '%s': %s", Util::logSafe(path).c_str(), strerror(err));
      lastScoreComputation = 0;
      continue;
    }
    removed = addSaturated(removed, it->second.size);
    scoreList.remove(*it);
    attributeMap.erase(it);
    ++count;
  }
  if (count){
    HIGH_MSG("Removed %zu cached files weighing %llu accounted bytes", count, (unsigned long long)removed);
  }
  return removed;
}

// The limit the fill percentage of the log line refers to.
static uint64_t referenceLimit(){
  // The smaller of the limits that are set: a byte limit of 80 and a percentage worth 70 give 70.
  // With neither set, the file system's size is used.
  uint64_t ref = maxPercentBytes;
  if (!ref || (maxBytes && maxBytes < ref)){ref = maxBytes;}
  if (!ref){ref = fsSize;}
  return ref;
}

bool clearCache(uint64_t bytes){
  uint64_t marked = 0;
  std::set<std::string> toRemove;
  uint64_t now = cacheNow();
  std::lock_guard<std::mutex> guard(attributeMutex);
  if (currentSize < bytes){
    WARN_MSG("Requested cache clear exceeds current cache size! (%llu > %llu)", (unsigned long long)bytes,
             (unsigned long long)currentSize);
    return false;
  }
  // Start from one hour ahead; a nearer expiry found below replaces it.
  nextExpiry = now + 3600000;
  if (attributeMap.empty()){return false;}
  uint64_t later = scoreList.expired(attributeMap, now, [&](const AttributeNode &node){
    INSANE_MSG("Marking %s for deletion because it expired", Util::logSafe(node.first).c_str());
    toRemove.insert(node.first);
    marked = addSaturated(marked, node.second.size);
  });
  if (later && later < nextExpiry){nextExpiry = later;}
  // An expiry-only run leaves the timer alone: onExpiryTimer and runResident work out the delay
  // from nextExpiry afterwards.
  if (!bytes){
    if (toRemove.empty()){return true;}
    uint64_t removed = removeFiles(toRemove);
    currentSize = subtractFloor(currentSize, removed);
    if (removed){MEDIUM_MSG("Removed %llub of expired cache files", (unsigned long long)removed);}
    return true;
  }
  rescheduleExpiryTimer();
  // The order is the one of the keys at lastScoreComputation: a change of
  // the accounting, a failed removal or an hour moves that time to now.
  if (!lastScoreComputation || now - lastScoreComputation >= 3600000){lastScoreComputation = now;}
  if (marked < bytes){
    // About twice the files an average size says are needed.
    uint64_t average = currentSize / attributeMap.size();
    // With 1000 files averaging 10000 bytes and 100000 bytes still to mark, want is 10 and
    // expected 21. An average of 0 is replaced by 1 to avoid dividing by zero.
    uint64_t want = (bytes - marked) / (average ? average : 1);
    size_t expected = want >= attributeMap.size() ? attributeMap.size() : (size_t)want * 2 + 1;
    scoreList.walk(attributeMap, lastScoreComputation, expected, [&](const AttributeNode &node){
      // A file already marked as expired is not counted twice.
      if (toRemove.insert(node.first).second){
        INSANE_MSG("Marking %s (size=%llu) for deletion as we need space in the cache",
                   Util::logSafe(node.first).c_str(), (unsigned long long)node.second.size);
        marked = addSaturated(marked, node.second.size);
      }
      return marked < bytes;
    });
  }
  uint64_t removed = removeFiles(toRemove);
  currentSize = subtractFloor(currentSize, removed);
  MEDIUM_MSG("Cache was full, removed %llub of data, cache is now %.2f%% full", (unsigned long long)removed,
             (double)currentSize * 100.0 / (double)referenceLimit());
  if (removed < bytes){
    WARN_MSG("Cache overfull and could not clear! (%llu < %llu)", (unsigned long long)removed,
             (unsigned long long)bytes);
    return false;
  }
  return true;
}
