#include "cache_accounting.h"
#include "cache_layout.h"
#include "lib/util.h"
#include "lib/defines.h"
#include "lib/timing.h"
#include <cerrno>
#include <unistd.h>

// Never destroyed: at exit the system takes the memory back at once, where
// freeing a million records one by one costs a noticeable part of a run.
AttributeMap &attributeMap = *new AttributeMap;
uint64_t currentSize = 0;
std::mutex attributeMutex;
uint64_t nextExpiry = Util::currentUnixMs() + 3600000;
int32_t expiryInterval = -1;
uint64_t lastScoreComputation = 0;
ScoreIndex scoreList;
uint64_t (*cacheNow)() = Util::currentUnixMs;
std::set<std::string> unreadableDirs;
Event::Loop evLp;

uint64_t subtractFloor(uint64_t a, uint64_t b){return b > a ? 0 : a - b;}

uint64_t addSaturated(uint64_t a, uint64_t b){return b > UINT64_MAX - a ? UINT64_MAX : a + b;}

void rescheduleExpiryTimer(){
  if (expiryInterval == -1){return;}
  uint64_t now = Util::currentUnixMs();
  evLp.rescheduleTimer((size_t)expiryInterval, (size_t)(nextExpiry > now ? nextExpiry - now : 1));
}

void lowerNextExpiry(uint64_t expiry){
  if (!expiry || expiry >= nextExpiry){return;}
  nextExpiry = expiry;
  rescheduleExpiryTimer();
}

// Reads the record of a layout file through its folder's descriptor.
// False when the path holds no regular file (a link, a folder, ...).
static bool readLayoutRecord(const LayoutPath &lp, cacheAttribute &rec){
  LayoutPath folder = lp;
  folder.level = 2;
  int dfd = openLayoutDir(folder);
  // A file that cannot be reached costs nothing: it keeps the default record.
  if (dfd < 0){return true;}
  int err;
  RecordRead r = readRecordAt(dfd, lp.name.c_str(), rec, err);
  close(dfd);
  return r != RecordRead::notRegular;
}

// Under attributeMutex: overwrites an accounted record, keeping currentSize in step.
static void replaceLocked(cacheAttribute &old, cacheAttribute &&rec){
  currentSize = addSaturated(subtractFloor(currentSize, old.size), rec.size);
  old = std::move(rec);
}

// Under attributeMutex: replaces or inserts.
static void storeLocked(const std::string &path, cacheAttribute &&rec){
  auto it = attributeMap.find(path);
  if (it != attributeMap.end()){
    scoreList.remove(*it);
    replaceLocked(it->second, std::move(rec));
  }else{
    currentSize = addSaturated(currentSize, rec.size);
    it = attributeMap.emplace(path, std::move(rec)).first;
  }
  scoreList.add(*it, cacheNow());
  lastScoreComputation = 0;
}

void accountFile(const std::string &path, const cacheAttribute *rec){
  LayoutPath lp = splitLayoutPath(path);
  if (lp.level != 3){
    HIGH_MSG("Not accounting %s: not a file of the cache layout", Util::logSafe(path).c_str());
    return;
  }
  cacheAttribute copy;
  if (rec){
    copy = *rec;
  }else if (!readLayoutRecord(lp, copy)){
    unaccountFile(path);
    return;
  }
  // Records in the accounting never hold a descriptor.
  copy.fd = -1;
  lowerNextExpiry(copy.expiry);
  std::lock_guard<std::mutex> guard(attributeMutex);
  storeLocked(path, std::move(copy));
}

void unaccountFile(const std::string &path){
  std::lock_guard<std::mutex> guard(attributeMutex);
  auto it = attributeMap.find(path);
  if (it == attributeMap.end()){return;}
  currentSize = subtractFloor(currentSize, it->second.size);
  scoreList.remove(*it);
  attributeMap.erase(it);
  lastScoreComputation = 0;
}

uint64_t mergeRecords(AttributeMap &map){
  uint64_t earliest = 0;
  std::lock_guard<std::mutex> guard(attributeMutex);
  // A large merge (a restore) leaves the order to be built in one go when
  // it is needed.
  bool each = scoreList.valid() && map.size() <= 4096;
  if (!each){scoreList.invalidate();}
  uint64_t now = each ? cacheNow() : 0;
  while (!map.empty()){
    auto node = map.extract(map.begin());
    uint64_t exp = node.mapped().expiry;
    if (exp && (!earliest || exp < earliest)){earliest = exp;}
    auto it = attributeMap.find(node.key());
    if (it != attributeMap.end()){
      if (each){scoreList.remove(*it);}
      replaceLocked(it->second, std::move(node.mapped()));
    }else{
      currentSize = addSaturated(currentSize, node.mapped().size);
      it = attributeMap.insert(std::move(node)).position;
    }
    if (each){scoreList.add(*it, now);}
  }
  lastScoreComputation = 0;
  return earliest;
}

void mergeScan(AttributeMap &map){lowerNextExpiry(mergeRecords(map));}

void forgetRecords(){
  std::lock_guard<std::mutex> guard(attributeMutex);
  scoreList.invalidate();
  attributeMap.clear();
  currentSize = 0;
  lastScoreComputation = 0;
  unreadableDirs.clear();
}

void resetAccounting(){
  forgetRecords();
  std::lock_guard<std::mutex> guard(attributeMutex);
  nextExpiry = Util::currentUnixMs() + 3600000;
  expiryInterval = -1;
}
