/*
 * Turns the two configured limits into bytes and asks for clearing when the accounted size is
 * above them. updateFsSize measures the file system and derives maxPercentBytes through
 * percentOfBytes; enforceLimits compares both limits with currentSize.
 */
#include "cache_limits.h"
#include "cache_accounting.h"
#include "cache_eviction.h"
#include "lib/util.h"
#include "lib/cache.h"
#include "lib/defines.h"
#include <cerrno>
#include <cstring>
#include <sys/statvfs.h>

uint64_t maxBytes = 0;
double maxPercent = 0;
uint64_t fsSize = 0;
uint64_t maxPercentBytes = 0;

uint64_t percentOfBytes(double percent, uint64_t bytes){
  // 50 percent of 1001 bytes is 500.5, returned as 500.
  double v = (percent / 100.0) * (double)bytes;
  // Converting a negative or too large double to an integer is undefined.
  if (!(v > 0.0)){return 0;}
  if (v >= 18446744073709551616.0){return UINT64_MAX;}
  return (uint64_t)v;
}

void updateFsSize(const std::string &dir){
  struct statvfs vfs;
  // On failure the previous sizes stay in force.
  if (statvfs(dir.c_str(), &vfs)){
    WARN_MSG("Could not read cache filesystem size at '%s': %s", Util::logSafe(dir).c_str(), strerror(errno));
    return;
  }
  fsSize = (uint64_t)vfs.f_blocks * (uint64_t)vfs.f_frsize;
  if (maxPercent == 0.0){
    maxPercentBytes = 0;
    return;
  }
  uint64_t v = percentOfBytes(maxPercent, fsSize);
  if (v != maxPercentBytes){
    INFO_MSG("Setting cache percent-size to %.3f ( = %llub)", maxPercent, (unsigned long long)v);
    maxPercentBytes = v;
  }
}

void enforceLimits(){
  // clearCache lowers currentSize, so the second test asks only for what is left. At size 100 with
  // limits 80 and 70, the first call asks for 20 and, if exactly that goes, the second for 10.
  if (maxBytes && currentSize > maxBytes){clearCache(currentSize - maxBytes);}
  if (maxPercentBytes && currentSize > maxPercentBytes){clearCache(currentSize - maxPercentBytes);}
}
