// The input as a stream header (the packed object after the 8-byte head):
// loading it into memory, both exports, the length against the bytes that
// send writes, and removing every key the reader kept.
#include "fuzz/fuzz_check.h"
#include "lib/defines.h"
#include "lib/qvsc.h"
#include "lib/socket.h"
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace{
  const size_t MAX_INPUT = 1 << 20;

  /// The bytes send writes, through a connection over a memory file.
  uint64_t sentLength(QVSC::Meta &m, bool skipDynamic, bool renumber){
    int fd = memfd_create("header", 0);
    if (fd < 0){abort();}
    {
      Socket::Connection out(dup(fd));
      m.send(out, skipDynamic, {}, renumber);
      out.close();
    }
    off_t len = lseek(fd, 0, SEEK_END);
    close(fd);
    return (uint64_t)len;
  }
}// namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  Util::debugLevel = 0;
  if (size > MAX_INPUT){return 0;}
  std::vector<char> copy(data, data + size);
  QVSC::Meta m("", QVSC::Scan(copy.data(), copy.size()));
  JSON::Value j;
  m.toJSON(j, true, false, true);
  m.getHealthJSON(j);
  bool local = m.inputLocalVars.size();
  for (bool skip : {false, true}){
    uint64_t len = m.getSendLen(skip, {}, skip);
    uint64_t written = sentLength(m, skip, skip);
    // The input-local variables are the one member the length leaves out.
    check(local ? written > len : written == len, "getSendLen is the length send writes");
  }
  for (auto &it : m.loadedTracks){
    QVSC::Track &t = it.second;
    while (t.keys.getPresent()){
      uint32_t before = t.keys.getPresent();
      check(m.deleteFirstKey(it.first), "deleteFirstKey removes a key in memory mode");
      check(t.keys.getPresent() == before - 1, "one key less");
    }
    check(!t.parts.getPresent(), "no part outlives its key");
  }
  return 0;
}
