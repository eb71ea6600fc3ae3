#include "cache.h"
#include "config.h"
#include "defines.h"
#include "procs.h"
#include "secure.h"
#include "socket.h"
#include "stream.h"
#include "timing.h"
#include "url.h"
#include "util.h"
#include <cerrno>
#include <cmath>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace Cache{
  static std::string cachePath;

  const char *const attrStream = "user.vorn.stream";
  const char *const attrFrequency = "user.vorn.frequency";
  const char *const attrGentime = "user.vorn.gentime";
  const char *const attrLastDecay = "user.vorn.lastdecay";
  const char *const attrExpiry = "user.vorn.expiry";

  std::string getXattr(int fd, const char *name){
    char buf[300];
    ssize_t len = fgetxattr(fd, name, buf, sizeof(buf));
    if (len <= 0){return "";}
    return std::string(buf, (size_t)len);
  }

  int64_t attrTextToInt(const std::string &text){
    // strtoll is what atoll does, with defined saturation on overflow.
    return strtoll(text.c_str(), 0, 10);
  }

  int64_t getXattrInt(int fd, const char *name){return attrTextToInt(getXattr(fd, name));}

  void setXattr(int fd, const char *name, const std::string &value){
    if (value.empty()){return;}
    // Not examined: a copy without an attribute only scores lower.
    (void)fsetxattr(fd, name, value.data(), value.size(), 0);
  }

  void setXattrInt(int fd, const char *name, uint64_t value){
    if (!value){return;}
    setXattr(fd, name, std::to_string(value));
  }

  std::string getCachePath(){return cachePath;}

  bool hasCachePath(){return !cachePath.empty();}

  void setCachePath(const std::string &dir){
    cachePath = dir;
    if (!cachePath.empty() && cachePath.back() != '/'){cachePath += '/';}
  }

  void mapPath(std::string &file, bool createDirs, bool hashOnly){
    std::string h = Secure::fnv1a(file);
    std::string base = file;
    size_t p = file.rfind('/');
    if (p != std::string::npos){base = file.substr(p + 1);}
    // Under a folder the hash goes before the extension. A name that would
    // still start with "." (a temporary file to the utility), or be empty,
    // gets it at its start instead.
    size_t at = std::string::npos;
    if (p != std::string::npos && p != 0){
      at = base.rfind('.');
      if (at == std::string::npos){at = base.size();}
    }
    if (base.empty() || base[0] == '.'){at = 0;}
    if (at != std::string::npos){base.insert(at, "_" + h);}
    file = cachePath + h.substr(0, 2) + "/" + h.substr(2, 1) + "/" + (hashOnly ? h.substr(3) : base);
    if (createDirs){Util::makeParentDirs(file, true);}
  }

  int openCopy(const std::string &copyPath){
    // O_NONBLOCK so that a FIFO in place of a copy cannot hang the reader;
    // it is cleared again for the regular file handed out.
    int fd = open(copyPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0){return -1;}
    struct stat st;
    if (fstat(fd, &st) || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, 0)){
      close(fd);
      return -1;
    }
    return fd;
  }

  std::string absoluteCachePath(const std::string &text){
    if (text.empty()){return "";}
    // An absolute value is kept exactly: hit paths must match the utility's
    // keys byte for byte, and a URL would cut the path at "?" or "#".
    std::string p = text[0] == '/' ? text : HTTP::cwdFileUrl().link(text).getFilePath();
    if (p.size() && p.back() != '/'){p += '/';}
    return p;
  }

  bool loadCachePath(){
    JSON::Value opt = Util::readGlobalOption("cachePath");
    cachePath = absoluteCachePath(opt.isString() ? opt.asString() : std::string());
    return !cachePath.empty();
  }

  int cacheRead(const std::string &file, bool hit){
    if (!loadCachePath()){return -1;}
    std::string path = file;
    mapPath(path, false, false);
    int fd = openCopy(path);
    if (fd >= 0 && hit){sendHit(path);}
    INSANE_MSG("[cacheRead] file=%s (fd=%d) cache=%s", Util::logSafe(file).c_str(), fd, Util::logSafe(path).c_str());
    return fd;
  }

  std::string hitDatagram(const std::string &cachePath){
    JSON::Value msg;
    msg["hit"] = cachePath;
    return msg.toString();
  }

  void sendHit(const std::string &cachePath){
    HTTP::URL url(Util::readGlobalOption("cacheSocket").asString());
    if (url.protocol != "udp"){return;}
    Socket::Address addr(url);
    if (!addr){return;}
    Socket::UDPConnection conn(addr);
    conn.SendNow(hitDatagram(cachePath));
    conn.close();
  }

  void setAttributes(int fd, uint32_t gentime, const std::string &stream, uint64_t expiry){
    setXattrInt(fd, attrFrequency, 1024);
    setXattrInt(fd, attrGentime, gentime);
    setXattrInt(fd, attrLastDecay, Util::currentUnixMs());
    setXattrInt(fd, attrExpiry, expiry);
    setXattr(fd, attrStream, stream);
  }

  /// Makes (when missing) and opens the folder name inside dirFd. A link
  /// there is refused: anyone who can write to the cache directory could
  /// plant one to send a copy elsewhere. -1 on failure.
  static int openLevelAt(int dirFd, const std::string &name, const std::string &shown){
    if (mkdirat(dirFd, name.c_str(), 0755) != 0 && errno != EEXIST){
      WARN_MSG("Could not create cache folder %s: %s", Util::logSafe(shown).c_str(), strerror(errno));
      return -1;
    }
    int fd = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0){
      WARN_MSG("Cache folder %s is not a plain folder: %s", Util::logSafe(shown).c_str(), strerror(errno));
    }
    return fd;
  }

  /// Opens the level-2 folder of a copy path ("<cache>xx/y/name"), reaching
  /// it from the cache directory's descriptor; -1 on failure.
  static int openCopyFolder(const std::string &path){
    std::string level1 = path.substr(cachePath.size(), 2), level2 = path.substr(cachePath.size() + 3, 1);
    // The cache directory itself is configured, and may be a link.
    if (!Util::makeDirs(cachePath, true)){return -1;}
    int rootFd = open(cachePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0){
      WARN_MSG("Could not open cache directory %s: %s", Util::logSafe(cachePath).c_str(), strerror(errno));
      return -1;
    }
    int l1Fd = openLevelAt(rootFd, level1, cachePath + level1);
    close(rootFd); // read-only folder handles: nothing to lose on close
    if (l1Fd < 0){return -1;}
    int l2Fd = openLevelAt(l1Fd, level2, cachePath + level1 + "/" + level2);
    close(l1Fd);
    return l2Fd;
  }

  // Writes the copy of file atomically: body fills the temporary file, which
  // gets its attributes before it is renamed into place.
  static bool writeCopy(const std::string &file, const std::function<bool(int)> &body, uint32_t gentime,
                        const std::string &stream, uint64_t expiry){
    std::string path = file;
    mapPath(path, false, false);
    int dirFd = openCopyFolder(path);
    if (dirFd < 0){return false;}
    bool ok = Util::atomicWriteFileAt(dirFd, path.substr(path.rfind('/') + 1), [&](int fd){
      if (!body(fd)){return false;}
      setAttributes(fd, gentime, stream, expiry);
      INSANE_MSG("[cacheWrite] file=%s cache=%s stream=%s", Util::logSafe(file).c_str(), Util::logSafe(path).c_str(),
                 Util::logSafe(stream).c_str());
      return true;
    });
    close(dirFd);
    return ok;
  }

  bool cacheWrite(const std::string &file, const std::string &data, uint32_t gentime, const std::string &stream,
                  uint64_t expiry){
    if (!loadCachePath() || data.empty()){return false;}
    return writeCopy(file, [&data](int fd){
      for (size_t done = 0; done < data.size();){
        ssize_t r = write(fd, data.data() + done, data.size() - done);
        if (r < 0 && errno == EINTR){continue;}
        if (r <= 0){return false;}
        done += (size_t)r;
      }
      return true;
    }, gentime, stream, expiry);
  }

  bool cacheWrite(const std::string &file, const std::function<void(int)> &writer, uint32_t gentime,
                  const std::string &stream, uint64_t expiry){
    if (!loadCachePath() || !writer){return false;}
    return writeCopy(file, [&writer](int fd){
      writer(fd);
      return true;
    }, gentime, stream, expiry);
  }

  void wipeStream(const std::string &stream, bool suffixOnly, bool skip){
    if (stream.empty() || skip){return;}
    // Never a PATH search: only the utility beside this executable.
    std::string utility = Util::ownSiblingPath("VornUtilCache");
    if (utility.empty()){
      FAIL_MSG("Cannot wipe stream %s from the cache: own executable folder unknown", Util::logSafe(stream).c_str());
      return;
    }
    std::deque<std::string> args = {utility, "-s", stream};
    if (suffixOnly){
      // The utility declares no such option: it prints its usage, exits with 1
      // and wipes nothing.
      WARN_MSG("Suffix-only wipe of stream %s is not supported by the cache utility; nothing will be removed",
               Util::logSafe(stream).c_str());
      args.push_back("--suffix-only");
    }
    int err = 2;
    Util::Procs::spawnWithPipes(args, 0, 0, &err);
  }

}// namespace Cache

cacheAttribute::cacheAttribute() : fd(-1), frequency(0), size(0), gentime(0), lastdecay(0), expiry(0){}

cacheAttribute::cacheAttribute(const std::string &path) : cacheAttribute(){
  // O_NONBLOCK: a FIFO planted in the cache must not hang the reader.
  fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0){return;}
  readFrom(fd);
  close(fd);
  fd = -1;
}

cacheAttribute::cacheAttribute(const cacheAttribute &o)
    : fd(o.fd), stream(o.stream), frequency(o.frequency), size(o.size), gentime(o.gentime),
      lastdecay(o.lastdecay), expiry(o.expiry){}

cacheAttribute &cacheAttribute::operator=(const cacheAttribute &o){
  fd = o.fd;
  stream = o.stream;
  frequency = o.frequency;
  size = o.size;
  gentime = o.gentime;
  lastdecay = o.lastdecay;
  expiry = o.expiry;
  return *this;
}

cacheAttribute::cacheAttribute(cacheAttribute &&o) noexcept
    : fd(o.fd), stream(std::move(o.stream)), frequency(o.frequency), size(o.size), gentime(o.gentime),
      lastdecay(o.lastdecay), expiry(o.expiry){
  o.fd = -1;
}

cacheAttribute &cacheAttribute::operator=(cacheAttribute &&o) noexcept{
  if (this == &o){return *this;}
  if (fd != -1){close(fd);}
  fd = o.fd;
  o.fd = -1;
  stream = std::move(o.stream);
  frequency = o.frequency;
  size = o.size;
  gentime = o.gentime;
  lastdecay = o.lastdecay;
  expiry = o.expiry;
  return *this;
}

cacheAttribute::~cacheAttribute(){
  if (fd != -1){close(fd);}
}

bool cacheAttribute::readFrom(int fileFd){
  struct stat st;
  if (fstat(fileFd, &st) || !S_ISREG(st.st_mode)){return false;}
  readAttributes(fileFd, (uint64_t)st.st_size);
  return true;
}

void cacheAttribute::readAttributes(int fileFd, uint64_t fileSize){
  size = fileSize;
  stream = Cache::getXattr(fileFd, Cache::attrStream);
  frequency = (uint64_t)Cache::getXattrInt(fileFd, Cache::attrFrequency);
  gentime = (uint32_t)Cache::getXattrInt(fileFd, Cache::attrGentime);
  lastdecay = (uint64_t)Cache::getXattrInt(fileFd, Cache::attrLastDecay);
  expiry = (uint64_t)Cache::getXattrInt(fileFd, Cache::attrExpiry);
}

uint64_t cacheAttribute::freq(uint64_t now) const{
  // A clock stepped back behind the last decay means no time has passed.
  uint64_t d = lastdecay > now ? 0 : now - lastdecay;
  double factor = pow(2.0, (double)d / -259200000.0);
  double r = (double)frequency * factor;
  // The largest 64-bit value converts to 2^64, which does not fit back.
  if (r >= 18446744073709551616.0){return UINT64_MAX;}
  return (uint64_t)r;
}

double cacheAttribute::score(uint64_t now) const{
  if (!lastdecay || !size){return 0.0;}
  return (double)freq(now) * ((double)gentime + 1.0) / (double)size;
}
