/*
 * Runs the cache utility, either as a one-time wipe of a stream or as a resident process that
 * keeps the cache within its limits. cacheUtilityMain settles the directory and limits, restores
 * the accounting and enforces the limits, then wipes and returns or enters runResident. From there
 * the event loop drives everything: file changes, the expiry timer and, when the settings come
 * from the global page, option polling and hit counting. Hits travel from the UDP socket into
 * hitCounts and are written to file attributes at each flush.
 */
#include "cache_program.h"
#include "cache_accounting.h"
#include "cache_eviction.h"
#include "cache_layout.h"
#include "cache_limits.h"
#include "cache_scan.h"
#include "cache_watcher.h"
#include "lib/cache.h"
#include "lib/config.h"
#include "lib/defines.h"
#include "lib/ev.h"
#include "lib/json.h"
#include "lib/socket.h"
#include "lib/stream.h"
#include "lib/timing.h"
#include "lib/url.h"
#include "lib/util.h"
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Serves as the first delay and as the value onHitFlush returns, so a change takes effect from the
// next flush on.
uint64_t hitFlushIntervalMs = 60000;

namespace{
  // Lives in cacheUtilityMain's frame: no socket is made during static
  // initialisation.
  Socket::UDPConnection *hitSock = 0;
  // Prefix of the accounting's keys; cacheUtilityMain makes sure it ends in "/".
  std::string cacheDir;
  // Set when the command line gave no path; only then does runResident open the hit socket.
  bool fromGlobal = false;
  // Hits per accounted path since the last flush.
  HitCounts hitCounts;
  size_t droppedHits = 0;
  // Only the first read of the global page (at start) waits for it; a later
  // poll must never hold the loop.
  bool pageWaited = false;
  bool pageOutage = false;

  // A hit flood must not hold the loop: past this many datagrams or this
  // long, the rest waits for the next pass.
  const size_t hitsPerWakeUp = 256;
  const std::chrono::microseconds hitBudget(5000);

  // Milliseconds from now until the given time, at least 1: for 5000 it gives 800 at time 4200,
  // and 1 at time 6000.
  uint64_t delayUntil(uint64_t when){
    uint64_t now = Util::currentUnixMs();
    return when > now ? when - now : 1;
  }

  // One global option; false (and the current settings stay) while the
  // page is missing or not ready. One FAIL line per outage, one INFO when
  // the page is back.
  bool readOption(const char *name, JSON::Value &value){
    Util::GlobalPage state;
    value = Util::readGlobalOption(name, !pageWaited, state);
    pageWaited = true;
    if (state == Util::GlobalPage::ok){
      if (pageOutage){INFO_MSG("Global configuration options are readable again");}
      pageOutage = false;
      return true;
    }
    if (!pageOutage){Util::logGlobalPageFailure(state, name);}
    pageOutage = true;
    return false;
  }

  // Applies path, byte limit and percentage in that order and returns the delay until the next
  // poll. If an option cannot be read, the rest keep their values until then.
  size_t pollConfig(){
    const size_t interval = 5000;
    JSON::Value path;
    if (!readOption("cachePath", path)){return interval;}
    if (path.isString() && path.asStringRef().size()){
      std::string p = Cache::absoluteCachePath(path.asStringRef());
      // A running process cannot switch directories: its accounting is keyed by full paths under
      // the old one, so a different path ends the program.
      if (cacheDir.size() && cacheDir != p){
        INFO_MSG("Changed cache directory from '%s' to '%s' -> exiting", Util::logSafe(cacheDir).c_str(),
                 Util::logSafe(path.asStringRef()).c_str());
        Util::Config::keepRunning = false;
        return 0;
      }
      if (cacheDir.empty()){
        cacheDir = p;
        INFO_MSG("Cache path set to %s", Util::logSafe(cacheDir).c_str());
      }
    }
    JSON::Value bytes;
    if (!readOption("cacheBytes", bytes)){return interval;}
    if (bytes.isInt() && (uint64_t)bytes.asInt() != maxBytes){
      INFO_MSG("Changed cache byte-size from %llu to %llu", (unsigned long long)maxBytes,
               (unsigned long long)bytes.asInt());
      maxBytes = (uint64_t)bytes.asInt();
      enforceLimits();
    }
    JSON::Value percent;
    if (!readOption("cachePercent", percent)){return interval;}
    if (percent.isInt()){
      // The global option counts thousandths of a percent: 12500 becomes 12.5.
      double p = (double)percent.asInt() / 1000.0;
      if (p != maxPercent){
        // While the file system's size is still unknown, maxPercentBytes waits for updateFsSize,
        // which works it out from maxPercent.
        if (fsSize){maxPercentBytes = percentOfBytes(p, fsSize);}
        INFO_MSG("Changed cache percent-size from %.3f to %.3f ( = %llub)", maxPercent, p,
                 (unsigned long long)maxPercentBytes);
        maxPercent = p;
        enforceLimits();
      }
    }
    return interval;
  }

  void onHitSocket(void *){
    auto start = std::chrono::steady_clock::now();
    // The count is tested before Receive, so no datagram is taken from the socket and then left
    // unhandled. The time is tested after, so a pass handles at least one if any is waiting.
    for (size_t n = 0; n < hitsPerWakeUp && hitSock->Receive(); ++n){
      countHitDatagram(hitSock->data, hitSock->data.size(), attributeMap, hitCounts, droppedHits);
      if (std::chrono::steady_clock::now() - start >= hitBudget){break;}
    }
  }

  size_t onHitFlush(){
    if (droppedHits){
      HIGH_MSG("Dropped %zu hits for paths that are not accounted", droppedHits);
      droppedHits = 0;
    }
    flushHitCounts(hitCounts, Util::currentUnixMs());
    return hitFlushIntervalMs;
  }

  // clearCache(0) sets nextExpiry but does not move the timer; the returned delay does that.
  size_t onExpiryTimer(){
    updateFsSize(cacheDir);
    clearCache(0);
    return delayUntil(nextExpiry);
  }

  std::string hitSocketUrl(){
    HTTP::URL u;
    u.protocol = "udp";
    u.host = hitSock->getBoundAddr().host();
    // An IPv4 host is bound through a dual-stack socket; announce it as the
    // IPv4 address it was asked for, not as its mapped IPv6 form.
    if (hitSock->getBoundAddr().is4in6()){u.host = u.host.substr(7);}
    // A colon can only come from an IPv6 address here, since the port is kept apart.
    u.isIPv6 = u.host.find(':') != std::string::npos;
    u.port = std::to_string(hitSock->getBoundAddr().port());
    return u.getUrl();
  }

  std::string randomLoopback(){
    unsigned char b[3];
    Util::fillRandom((char *)b, 3);
    return "127." + std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]);
  }

  void setupHitSocket(){
    HTTP::URL url("udp://localhost:14242");
    if (const char *env = getenv("UDP_CACHE")){url = HTTP::URL(env);}
    // Tries the wanted port, then any port on the same host, then any port on a random loopback
    // address. The address announced below is the one actually bound, so a fallback still reaches
    // the senders. If all three fail, neither the socket nor the flush timer is registered.
    uint16_t want = url.getPort();
    uint16_t port = hitSock->bind(want, url.host);
    if (port){
      INFO_MSG("Local UDP socket bound on %s", hitSock->getBoundAddr().toString().c_str());
    }else if ((port = hitSock->bind(0, url.host))){
      WARN_MSG("Could not open local UDP socket on %s:%hu - bound to ephemeral port %hu instead",
               Util::logSafe(url.host).c_str(), want, port);
    }else if ((port = hitSock->bind(0, randomLoopback()))){
      WARN_MSG("Could not open API port on any port on %s - bound instead to %s", Util::logSafe(url.host).c_str(),
               hitSock->getBoundAddr().toString().c_str());
    }
    if (!port){
      WARN_MSG("Could not open local UDP socket; not running cache hit tracking");
      return;
    }
    JSON::Value announce;
    announce["cache_udp_socket"] = hitSocketUrl();
    Util::sendControllerCommand(announce);
    evLp.addReadSocket(hitSock->getSock(), onHitSocket, 0);
    evLp.addTimer(onHitFlush, hitFlushIntervalMs);
  }

  // Exists, or is created; anything else ends the program.
  bool prepareCacheDir(){
    struct stat st;
    // stat follows links, so a link to a directory is accepted.
    if (!stat(cacheDir.c_str(), &st)){
      if (S_ISDIR(st.st_mode)){return true;}
      errno = ENOTDIR;
    }else if (errno == ENOENT){
      // Creates the last component only; with a missing parent, mkdir fails and the error is
      // reported below.
      if (!mkdir(cacheDir.c_str(), 0777)){
        INFO_MSG("Created new cache directory at '%s'", Util::logSafe(cacheDir).c_str());
        return true;
      }
    }
    ERROR_MSG("Could not open cache directory at '%s': %s", Util::logSafe(cacheDir).c_str(), strerror(errno));
    return false;
  }

  void declareCacheOptions(Util::Config &conf){
    conf.declareOption("bytes", "{\"short\":\"b\",\"long\":\"bytes\",\"arg\":\"integer\",\"default\":0,"
                                "\"help\":\"Size in bytes.\"}");
    conf.declareOption("percent", "{\"short\":\"P\",\"long\":\"percent\",\"arg\":\"integer\",\"default\":0,"
                                  "\"help\":\"Size in percent.\"}");
    conf.declareOption("path", "{\"short\":\"p\",\"long\":\"path\",\"arg\":\"string\",\"default\":\"\","
                               "\"help\":\"Cache directory.\"}");
    conf.declareOption("stream", "{\"short\":\"s\",\"long\":\"stream\",\"arg\":\"string\",\"default\":\"\","
                                 "\"help\":\"Wipe this stream from the cache and exit.\"}");
  }

  void runResident(){
    if (fromGlobal){setupHitSocket();}
    evLp.addReadSocket(fsPipe[0], [](void *){handleCacheChanges(cacheDir);}, 0);
    // Runs before the timer exists, so that nextExpiry is up to date when its first delay is
    // computed. Until expiryInterval holds the id, rescheduleExpiryTimer returns without doing
    // anything.
    clearCache(0);
    expiryInterval = (int32_t)evLp.addTimer(onExpiryTimer, delayUntil(nextExpiry));
    // A termination signal only interrupts the wait, which goes on to the
    // pass's end: short passes end the program within a second.
    while (Util::Config::keepRunning){evLp.nextEvent(250);}
    stopWatcher();
  }
}// namespace

// Counts one hit from a message such as {"hit":"<full path>"}. Anything not starting with "{" is
// ignored before it is logged or parsed, and a hit that is not a string is counted as dropped.
void countHitDatagram(const char *data, size_t len, const AttributeMap &accounted, HitCounts &hits, size_t &dropped){
  if (!len || data[0] != '{'){return;}
  MEDIUM_MSG("UDP API: %s", Util::logSafe(std::string(data, len)).c_str());
  JSON::Value msg(data, (uint64_t)len);
  if (!msg.isMember("hit")){return;}
  const JSON::Value &hit = msg["hit"];
  // Only accounted copies can take a hit: a flood of made-up paths, however
  // long, stores nothing.
  auto rec = hit.isString() ? accounted.find(hit.asStringRef()) : accounted.end();
  if (rec == accounted.end()){
    ++dropped;
    return;
  }
  ++hits[rec->first];
}

// Adds the collected hits to each file's stored frequency. Files that have left the accounting or
// cannot be opened are skipped, and their hits are discarded with the rest when the map is
// cleared.
void flushHitCounts(HitCounts &hits, uint64_t now){
  LayoutFolders folders;
  for (const auto &h : hits){
    auto rec = attributeMap.find(h.first);
    if (rec == attributeMap.end()){continue;}
    // Each hit adds 1024 to the frequency as it stands at now, so three hits add 3072.
    uint64_t freq = addSaturated(rec->second.freq(now), h.second * 1024);
    struct stat st;
    int fd = folders.open(h.first, O_RDWR, &st);
    if (fd < 0){continue;}
    // A second link may be a file outside the cache: its attributes are not ours.
    if (st.st_nlink == 1){
      // The two attributes belong together: the frequency was taken at now, so the decay time
      // stored beside it must be the same moment.
      Cache::setXattrInt(fd, Cache::attrFrequency, freq);
      Cache::setXattrInt(fd, Cache::attrLastDecay, now);
    }
    close(fd);
  }
  hits.clear();
}

size_t wipeStreamFiles(const std::string &stream){
  // The paths are copied first because unaccountFile erases from attributeMap, which would
  // invalidate the iterator of a loop over it.
  std::deque<std::string> paths;
  for (const auto &rec : attributeMap){
    if (rec.second.stream == stream){paths.push_back(rec.first);}
  }
  INFO_MSG("Wiping %zu cached files for stream %s", paths.size(), Util::logSafe(stream).c_str());
  size_t removed = 0;
  LayoutFolders folders;
  for (const std::string &path : paths){
    int err = folders.remove(path);
    // A file that is already gone leaves the accounting and counts as removed too.
    if (!err || err == ENOENT){
      unaccountFile(path);
      ++removed;
    }else{
      ERROR_MSG("Could not remove cached file '%s': %s", Util::logSafe(path).c_str(), strerror(err));
    }
  }
  return removed;
}

int cacheUtilityMain(int argc, char **argv){
  Socket::UDPConnection sock(true);
  // onHitSocket and setupHitSocket use this pointer, so it is valid only while this function runs.
  hitSock = &sock;
  evLp.enableChildMode();
  Util::spawnLogUtility();
  Util::Config conf(argc > 0 ? argv[0] : "VornUtilCache");
  declareCacheOptions(conf);
  conf.readCommandLine(argc, argv);
  cacheDir = conf.getString("path");
  std::string stream = conf.getString("stream");
  maxBytes = (uint64_t)conf.getInteger("bytes");
  // The command line takes whole percents, unlike the global option read in pollConfig.
  maxPercent = (double)conf.getInteger("percent");

  if (cacheDir.empty()){
    fromGlobal = true;
    evLp.addTimer(pollConfig, 0);
  }else{
    // A relative path is resolved against the working directory, since the accounting uses full
    // paths.
    if (cacheDir[0] != '/'){cacheDir = HTTP::cwdFileUrl().link(cacheDir).getFilePath();}
    if (!maxBytes && maxPercent == 0.0 && stream.empty()){
      FAIL_MSG("Running the cache utility without a stream name to delete and without a maximum size, but with a "
               "manually set cache path makes no sense: it would do nothing. Aborting.");
      return 1;
    }
  }
  if (cacheDir.empty()){
    FAIL_MSG("No cache directory set; exiting");
    return 1;
  }
  // splitLayoutPath strips the root text and expects the first folder letter right after it.
  // Without the "/", the rest would begin with a slash and no path would match the layout.
  if (cacheDir.back() != '/'){cacheDir += "/";}
  if (!prepareCacheDir()){return 1;}
  if (stream.empty()){
    // From here on a termination signal, during the start-up eviction too,
    // ends the program cleanly once the step in progress is done.
    conf.enterActiveState();
    // Started ahead of restoreCache, so the time in which the restore reads the directory is
    // watched as well. A stream wipe ends by itself and needs no watcher.
    if (!startWatcher(cacheDir)){return 1;}
  }
  restoreCache(cacheDir);
  // The restored files may already exceed the limits, so they are enforced before either mode goes
  // on.
  enforceLimits();
  if (stream.size()){
    wipeStreamFiles(stream);
    return 0;
  }
  runResident();
  return 0;
}
