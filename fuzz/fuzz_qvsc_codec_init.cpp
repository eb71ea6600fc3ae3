// The input as the init data of an H264, HEVC or AAC track (its first byte
// picks the codec): what is derived, what is stored and the exports of it.
#include "fuzz/fuzz_check.h"
#include "lib/defines.h"
#include "lib/qvsc.h"
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  Util::debugLevel = 0;
  if (!size){return 0;}
  static const char *const codecs[][2] = {{"video", "H264"}, {"video", "HEVC"}, {"audio", "AAC"}};
  const char *const *c = codecs[data[0] % 3];
  std::string init((const char *)data + 1, size - 1);
  QVSC::Meta m("", true, true);
  size_t idx = m.addTrack(60, 60, 1800, 10, true, 0);
  check(idx != QVSC::INVALID_TRACK_ID, "a memory-mode track");
  m.setType(idx, c[0]);
  m.setCodec(idx, c[1]);
  m.setInit(idx, init);
  check(m.getInit(idx) == init.substr(0, 65535), "init data is stored as given");
  check(m.getFpks(idx) <= 65535 && m.getRate(idx) <= 65535, "16-bit fields");
  m.update(0, 0, idx, 10, 0, true, 0);
  JSON::Value j;
  m.toJSON(j, true, false, true);
  m.getHealthJSON(j);
  return 0;
}
