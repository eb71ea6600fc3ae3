// A track page as any process that can write the temporary folder may leave
// it: a sound stream page whose list names one track page made of the input.
// A client attaches, follows changes, reads every per-track field, selects
// the valid tracks and drops the track (its data pages included).
#include "fuzz/fuzz_check.h"
#include "fuzz/page_input.h"
#include "lib/defines.h"
#include "lib/qvsc.h"
#include <cstdint>

static volatile uint64_t sink;
static QVSC::Meta *master;

extern "C" int LLVMFuzzerInitialize(int *, char ***){
  FuzzPage::setUp("trackpages", "VrnTrakfuzz@1-0");
  master = new QVSC::Meta("fuzz", true, false);
  master->trackList.setString(master->trackListPageField, "/VrnTrakfuzz@1-0", 0);
  master->trackList.setInt(master->trackListSourceTidField, QVSC::INVALID_TRACK_ID, 0);
  master->trackList.appendRecords(1);
  // Its reset removes the stream page and the semaphore.
  atexit([]{delete master;});
  return 0;
}

static void readAll(QVSC::Meta &m, size_t i){
  sink = sink + m.getID(i) + m.getType(i).size() + m.getCodec(i).size() + m.getSourceTrack(i) + m.getMinKeepAway(i);
  sink = sink + m.getEncryption(i).size() + m.getWidevine(i).size() + m.getPlayReady(i).size() + m.getIvec(i);
  sink = sink + m.getLang(i).size() + m.getBps(i) + m.getMaxBps(i) + m.getWidth(i) + m.getHeight(i) + m.getRate(i);
  sink = sink + m.getFpks(i) + m.getEfpks(i) + m.getSize(i) + m.getChannels(i) + m.getMissedFragments(i);
  sink = sink + m.getLastUpdated() + m.getLastUpdated(i);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  if (!size){return 0;}
  FuzzPage::write(data, size);
  master->setValid(0, 0xFF);
  QVSC::Meta c("fuzz", false, false);
  sink = sink + c.reloadIfChanged();
  readAll(c, 0);
  if (c.loadedTracks.count(0)){
    c.setLastms(0, 1000);
    c.storeNowms(0, 10);
    c.setRate(0, 96000);
  }
  std::set<size_t> all = c.getValidTracks();
  std::set<size_t> some = c.getValidTracks(true);
  for (size_t i : some){check(all.count(i), "non-empty tracks are valid tracks");}
  check(all.size() <= 1, "one listed track");
  c.dropTrack(0);
  check(!c.getValidTracks().count(0), "a dropped track is gone");
  readAll(c, 0);
  return 0;
}
