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
static QVSC::Meta *master;

static void removeFolder(){
  std::string cmd = "rm -rf '" + std::string(getenv("TMP")) + "'";
  if (system(cmd.c_str())){perror("cleanup");}
}

// The seed: a sound track page of small tables without the 1 MiB init
// field (its reader binds fields by name), indexed by the writer's update.
// Written to $VORN_WRITE_SEED when that is set.
static void writeSeed(const char *path){
  std::vector<char> area(4096);
  Util::RelAccX rec(area.data(), false, area.size());
  rec.defineFields({{"id", 0x13, 0},      {"type", 0x30, 8},     {"codec", 0x30, 8},     {"firstms", 0x17, 0},
                    {"lastms", 0x17, 0},  {"nowms", 0x17, 0},    {"bps", 0x13, 0},       {"maxbps", 0x13, 0},
                    {"efpks", 0x11, 0},   {"missedFrags", 0x13, 0}, {"parts", 0x01, 8 * 24 + 60},
                    {"keys", 0x01, 40 * 6 + 90}, {"fragments", 0x01, 14 * 4 + 68}, {"pages", 0x01, 36 * 3 + 100}});
  rec.setRCount(1);
  rec.appendRecords(1);
  rec.setString("type", "video");
  struct Nested{
    const char *name;
    uint32_t count;
    std::initializer_list<Util::RelAccXFieldDef> fields;
  } nested[] = {{"parts", 24, {{"size", 0x13, 0}, {"duration", 0x11, 0}, {"offset", 0x21, 0}}},
                {"keys", 6, {{"firstpart", 0x17, 0}, {"bpos", 0x17, 0}, {"duration", 0x13, 0}, {"number", 0x13, 0},
                             {"parts", 0x13, 0}, {"time", 0x17, 0}, {"size", 0x13, 0}}},
                {"fragments", 4, {{"duration", 0x13, 0}, {"keys", 0x11, 0}, {"firstkey", 0x13, 0}, {"size", 0x13, 0}}},
                {"pages", 3, {{"firstkey", 0x13, 0}, {"keycount", 0x13, 0}, {"parts", 0x13, 0}, {"size", 0x13, 0},
                              {"avail", 0x13, 0}, {"firsttime", 0x17, 0}, {"lastkeytime", 0x17, 0}}}};
  for (const Nested &n : nested){
    Util::RelAccXFieldData f = rec.getFieldData(n.name);
    Util::RelAccX table(rec.getPointer(f, 0), false, f.size);
    table.defineFields(n.fields);
    table.setRCount(n.count);
    table.setReady();
  }
  rec.setReady();
  QVSC::Meta m("", true, false);
  m.loadedTracks[0].attach(area.data(), area.size(), false);
  for (uint64_t i = 0; i < 20; ++i){m.update(1000 + 40 * i, (i % 3) * 40, 0, 100 + i, 0, !(i % 5));}
  QVSC::Track &t = m.loadedTracks[0];
  for (uint64_t p = 0; p < 2; ++p){
    t.pages.setInt("firstkey", 2 * p, p);
    t.pages.setInt("keycount", 2, p);
    t.pages.setInt("avail", p, p);
    t.pages.setInt("firsttime", 1000 + 400 * p, p);
    t.pages.appendRecords(1);
  }
  FILE *f = fopen(path, "wb");
  if (!f || fwrite(area.data(), 1, area.size(), f) != area.size()){abort();}
  fclose(f);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***){
  if (getenv("VORN_WRITE_SEED")){writeSeed(getenv("VORN_WRITE_SEED"));}
  Util::debugLevel = DLVL_NONE;
  char tmpl[] = "/tmp/vorn-fuzz-lookups-XXXXXX";
  if (!mkdtemp(tmpl)){abort();}
  setenv("TMP", tmpl, 1);
  atexit(removeFolder);
  // The master lays out the stream page with one listed track and is kept
  // (never touched again) so that the list stays; its track page file is
  // what every input replaces.
  master = new QVSC::Meta("fuzzlk", true, false);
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
