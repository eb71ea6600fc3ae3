// Attribute values and cached-file names from outside bytes: the record
// reader over a real file's user attributes, the layout splitter, the
// placement of copies and the log escaping.
#include "fuzz/fuzz_check.h"
#include "lib/util.h"
#include "lib/cache.h"
#include "lib/defines.h"
#include "src/utils/cache_layout.h"
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>

static const std::string root = "/tmp/vorn-fuzz-cache/";
static std::string filePath;

extern "C" int LLVMFuzzerInitialize(int *, char ***){
  Util::debugLevel = DLVL_NONE;
  char tmpl[] = "/tmp/vorn-fuzz-attr-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd >= 0){close(fd);}
  filePath = tmpl;
  atexit([]{unlink(filePath.c_str());});
  Cache::setCachePath(root);
  openCacheRoot(root); // need not exist: splitting works on the text
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  std::string text((const char *)data, size);

  // Every attribute of a real file set to the bytes, read back as a record.
  int fd = open(filePath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0){
    const char *names[] = {Cache::attrStream, Cache::attrFrequency, Cache::attrGentime, Cache::attrLastDecay,
                           Cache::attrExpiry};
    for (const char *n : names){
      fremovexattr(fd, n);
      Cache::setXattr(fd, n, text);
    }
    cacheAttribute rec(filePath);
    check(rec.fd == -1, "descriptor left open");
    check(rec.stream.empty() || rec.stream == text, "stream differs");
    check(rec.frequency == (uint64_t)Cache::attrTextToInt(text) || text.size() > 300, "frequency differs");
    rec.score(rec.lastdecay + 1);
    close(fd);
  }

  std::string safe = Util::logSafe(text);
  for (char c : safe){check(c >= 0x20 && c <= 0x7E, "unescaped byte");}

  LayoutPath lp = splitLayoutPath(root + text);
  if (lp.level == 3){
    check(isLevel1Name(lp.l1.c_str()) && isLevel2Name(lp.l2.c_str()), "bad folder names");
    check(!lp.name.empty() && lp.name.find('/') == std::string::npos, "bad file name");
    check(root + lp.l1 + "/" + lp.l2 + "/" + lp.name == root + text, "split loses bytes");
  }

  std::string copy = text;
  Cache::mapPath(copy, false, size % 2);
  LayoutPath placed = splitLayoutPath(copy);
  check(placed.level == 3 || copy.find('\0') != std::string::npos, "copy outside the layout");
  if (placed.level == 3){check(placed.name[0] != '.', "copy named like a temporary file");}
  return 0;
}
