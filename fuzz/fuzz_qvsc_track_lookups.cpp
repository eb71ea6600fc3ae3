// A track page as any process that can write the temporary folder may leave
// it: the input, with the ready flags of its record table and of the nested
// tables forced on, replaces the page of a stream's only track. A client
// attaches and runs every lookup, the key views with and without the time
// limiter, the limiter itself, and removes keys from its mapping (a copy
// of the input) until none is left: no exit, no stall.
#include "fuzz/fuzz_check.h"
#include "lib/defines.h"
#include "lib/qvsc.h"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

static volatile uint64_t sink;
static std::string trackFile;

static void removeFolder(){
  std::string cmd = "rm -rf '" + std::string(getenv("TMP")) + "'";
  if (system(cmd.c_str())){perror("cleanup");}
}

extern "C" int LLVMFuzzerInitialize(int *, char ***){
  Util::debugLevel = DLVL_NONE;
  char tmpl[] = "/tmp/vorn-fuzz-lookups-XXXXXX";
  if (!mkdtemp(tmpl)){abort();}
  setenv("TMP", tmpl, 1);
  atexit(removeFolder);
  // The master lays out the stream page with one listed track and is kept
  // (never touched again) so that the list stays; its track page file is
  // what every input replaces.
  QVSC::Meta *master = new QVSC::Meta("fuzzlk", true, false);
  size_t idx = master->addTrack(60, 60, 1800, 10);
  if (idx == QVSC::INVALID_TRACK_ID){abort();}
  trackFile = std::string(tmpl) + "/vorn" + master->trackList.getPointer(master->trackListPageField, idx);
  return 0;
}

// The ready bit of a table header: byte 0, bit 0.
static void forceReady(std::vector<char> &bytes){
  bytes[0] |= 1;
  Util::RelAccX record(bytes.data(), false, bytes.size());
  if (!record.isReady()){return;}
  for (const char *name : {"parts", "keys", "fragments", "pages", "frames"}){
    char *nested = record.getPointer(name, 0);
    if (nested){*nested |= 1;}
  }
}

static void lookups(QVSC::Meta &m, uint64_t t, uint64_t n){
  uint32_t idx = 0;
  sink = sink + m.getNowms(idx) + m.getNowms(std::set<size_t>{0, 1}) + m.getDuration(idx);
  sink = sink + m.getTimeForFragmentIndex(idx, (uint32_t)n) + m.getFragmentIndexForTime(idx, t);
  sink = sink + m.getTimeForKeyIndex(idx, (uint32_t)n) + m.getKeyIndexForTime(idx, t);
  sink = sink + m.getPartIndex(t, idx) + m.getPartTime((uint32_t)n, idx) + m.getKeyNumForTime(idx, t);
  sink = sink + m.nextPageAvailable(idx, n) + m.getPageNumberForKey(idx, n) + m.getPageIndexForKey(idx, n);
  sink = sink + m.getPageIndexForKeyExact(idx, n) + m.biggestFragment(idx) + m.biggestFragment();
  size_t page = 0, next = 0;
  m.getPageNumbersForTime(idx, t, page, next);
  sink = sink + page + next + m.packetTimeToUnixMs(t, 1) + m.unixMsToPacketTime(t, 1);
  for (bool limited : {false, true}){
    QVSC::Keys keys = m.getKeys(idx, limited);
    QVSC::Keys copy(keys);
    sink = sink + copy.getTotalPartCount() + copy.getIndexForTime(t) + copy.getValidCount();
    for (uint64_t k = copy.getFirstValid(); k < copy.getEndValid(); ++k){
      sink = sink + copy.getTime(k) + copy.getDuration(k) + copy.getParts(k) + copy.getSize(k) + copy.getFirstPart(k);
      sink = sink + copy.getBpos(k) + copy.getNumber(k);
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  if (!size){return 0;}
  std::vector<char> bytes(data, data + size);
  forceReady(bytes);
  FILE *f = fopen(trackFile.c_str(), "wb");
  if (!f){abort();}
  if (fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()){abort();}
  fclose(f);
  uint64_t t = 0, n = 0;
  if (size >= 16){
    memcpy(&t, data + size - 16, 8);
    memcpy(&n, data + size - 8, 8);
  }
  QVSC::Meta m("fuzzlk", false, false);
  lookups(m, t, n % 4096);
  lookups(m, t % 100000, n);
  m.applyLimiter(t % 100000, t % 100000 + n % 100000);
  lookups(m, t % 200000, n % 4096);
  for (int i = 0; i < 64 && m.deleteFirstKey(0); ++i){sink = sink + m.getKeys(0, false).getValidCount();}
  return 0;
}
