// The per-packet index update fed packets made of the input: the first byte
// picks the track type, live or not and the minimum fragment duration;
// then every 6 bytes are one packet (time step, payload size, flags:
// keyframe, byte position, offset, a step back in time, and a removal of the
// oldest key). The index rules are checked after every packet and removal.
#include "fuzz/fuzz_check.h"
#include "lib/defines.h"
#include "lib/qvsc.h"
#include "test/support/index_invariants.h"
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int *, char ***){
  Util::debugLevel = DLVL_NONE;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  if (!size){return 0;}
  QVSC::Meta m("", true, false);
  uint8_t mode = data[0];
  bool live = mode & 1;
  m.setLive(live);
  m.setMinimumFragmentDuration((mode >> 4) * 300);
  // Small tables, so that the packets make them grow.
  size_t idx = m.addTrack(1, 2, 3, 1);
  check(idx != QVSC::INVALID_TRACK_ID, "track added");
  m.setType(idx, mode & 2 ? "video" : "audio");
  uint64_t t = 0;
  for (size_t at = 1; at + 6 <= size; at += 6){
    const uint8_t *p = data + at;
    uint64_t step = (uint64_t)p[0] << 8 | p[1];
    uint64_t payload = (uint64_t)p[2] << 8 | p[3];
    uint8_t flags = p[4];
    int64_t offset = (int8_t)p[5];
    if (flags & 0x40){step <<= 8;}
    uint64_t time = flags & 0x08 ? (t > step ? t - step : 0) : t + step;
    m.update(time, flags & 0x04 ? offset : 0, (uint32_t)idx, payload, flags & 0x02 ? at : 0, flags & 0x01);
    if (time > t){t = time;}
    check(TestSupport::brokenIndexRule(m, idx, live).empty(), "index rule after a packet");
    if (flags & 0x10){
      m.deleteFirstKey(idx);
      check(TestSupport::brokenIndexRule(m, idx, live).empty(), "index rule after a removal");
    }
  }
  return 0;
}
