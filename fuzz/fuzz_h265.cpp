// H.265 parameter sets from outside bytes. Input: one byte choosing the form,
// then the bytes: 0 an hvcC payload (arrays, store, summary, builder and a
// re-parse of what it built), 1 one SPS or VPS unit (summary, record merge,
// dump), 2 length-prefixed units for the bounded addUnit. Every walk ends
// quickly, sizes never exceed the coded size, frame rates are finite and the
// built record holds the same three sets. Seeds: the hvcC payloads, SPS and
// VPS units and length-prefixed headers of x265_scaling, x265_hrd,
// x265_444_10 and x265_high51 from test/support/media_fixtures.sh.
#include "fuzz/fuzz_check.h"
#include "lib/defines.h"
#include "lib/h265.h"
#include "lib/mp4_hvcc.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <time.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***){
  Util::debugLevel = DLVL_NONE;
  return 0;
}

// The value of a "label: value" line of a dump; all ones when it is absent.
static uint64_t dumped(const std::string &dump, const std::string &label){
  size_t at = dump.find("\n" + label + ": ");
  return at == std::string::npos ? UINT64_MAX : strtoull(dump.c_str() + at + label.size() + 3, nullptr, 10);
}

static void checkSummary(const h265::spsSummary &s){
  check(std::isfinite(s.fps) && s.fps >= 0, "frame rate");
  s.getLevelName();
  s.getProfileName();
  s.getTierName();
}

static void checkStore(const h265::initData &store){
  checkSummary(store.getSpsSummary());
  store.isComplete();
  std::string built = store.buildHvccPayload();
  h265::initData again(built);
  check(again.getVPS() == store.getVPS() && again.getSPS() == store.getSPS() && again.getPPS() == store.getPPS(),
        "the built record holds other sets");
}

static void oneUnit(const std::string &unit){
  h265::spsUnit sps(unit);
  h265::spsSummary s;
  sps.fillSummary(s);
  checkSummary(s);
  std::string dump = "\n" + sps.toPrettyString(0);
  uint64_t w = dumped(dump, "pic_width_in_luma_samples"), h = dumped(dump, "pic_height_in_luma_samples");
  if (w != UINT64_MAX){check(s.width <= w, "width beyond the coded width");}
  if (h != UINT64_MAX){check(s.height <= h, "height beyond the coded height");}
  check(dump.size() < (8u << 20), "SPS dump length");
  MP4::HVCC box;
  sps.updateHvcc(box);
  h265::vpsUnit vps(unit);
  vps.updateHvcc(box);
  check(vps.toPrettyString(0).size() < (8u << 20), "VPS dump length");
  box.toPrettyString(0);
}

// CPU time of this thread: what a walk costs, whatever else the machine runs.
static double cpuMs(){
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  if (!size){return 0;}
  double start = cpuMs();
  std::string rest((const char *)data + 1, size - 1);
  switch (data[0] % 3){
  case 0:{
    MP4::HVCC box;
    box.replacePayload(rest);
    box.getArrays();
    box.toAnnexB();
    box.toPrettyString(0);
    checkSummary(box.getSpsSummary());
    checkStore(h265::initData(rest));
    break;
  }
  case 1: oneUnit(rest); break;
  default:{
    h265::initData store;
    for (size_t at = 0; at < rest.size();){
      store.addUnit(rest.data() + at, rest.size() - at);
      size_t len = rest.size() - at >= 4 ? ((uint8_t)rest[at] << 24 | (uint8_t)rest[at + 1] << 16 |
                                             (uint8_t)rest[at + 2] << 8 | (uint8_t)rest[at + 3])
                                          : 0;
      at += 4 + std::min(len, rest.size());
    }
    checkStore(store);
    for (const std::string &u : store.getSPS()){oneUnit(u);}
    for (const std::string &u : store.getVPS()){oneUnit(u);}
  }
  }
  check(cpuMs() - start < 100, "took 100 ms or more");
  return 0;
}
