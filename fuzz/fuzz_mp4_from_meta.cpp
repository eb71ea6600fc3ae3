// The boxes built from a track's metadata over any track values: the first
// byte picks the codec name, the next 40 bytes the numbers, the rest is the
// init data. Every box stays bounded and dumps.
#include "fuzz/fuzz_check.h"
#include "lib/defines.h"
#include "lib/mp4_esds.h"
#include "lib/mp4_generic.h"
#include "lib/mp4_sample_entry.h"
#include "lib/mp4_text_entry.h"
#include "lib/qvsc.h"
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***){
  Util::debugLevel = DLVL_NONE;
  return 0;
}

namespace{
  const char *CODECS[] = {"H264", "HEVC", "AV1", "VP8", "VP9", "AC3", "opus", "AAC", "MP3", "subtitle", "", "h264"};
  const char *TYPES[] = {"video", "audio", "meta", ""};

  uint64_t number(const uint8_t *at){
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i){v = (v << 8) | at[i];}
    return v;
  }

  /// One track, reused: a memory-mode track costs a megabyte of zeros.
  QVSC::Meta &meta(){
    static QVSC::Meta m("", true, true);
    static size_t track = m.addTrack(4, 4, 4, 4, true, 0);
    check(track == 0, "the first track is track 0");
    return m;
  }

  void dump(MP4::Box &b, uint64_t limit, const char *what){
    check(b.boxedSize() <= limit, what);
    b.toPrettyString(0);
  }
}// namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  if (size < 42 || size > 4096){return 0;}
  QVSC::Meta &m = meta();
  std::string codec = CODECS[data[0] % (sizeof(CODECS) / sizeof(*CODECS))];
  m.setCodec(0, codec);
  m.setType(0, TYPES[(data[0] >> 4) % 4]);
  m.setLive(data[1] & 1);
  const uint8_t *n = data + 2;
  m.setWidth(0, (uint32_t)number(n));
  m.setHeight(0, (uint32_t)(number(n) >> 32));
  m.setRate(0, (uint32_t)number(n + 8));
  m.setChannels(0, (uint16_t)(number(n + 8) >> 32));
  m.setSize(0, (uint16_t)(number(n + 8) >> 48));
  m.setBps(0, number(n + 16));
  m.setMaxBps(0, number(n + 24));
  m.setFirstms(0, number(n + 32) & 0xFFFFFFFFFFull);
  m.setLastms(0, number(n + 32) >> 24);
  std::string init((const char *)data + 42, size - 42);
  m.setInit(0, init);

  MP4::TKHD tkhd(m, 0);
  uint64_t first = m.getFirstms(0), last = m.getLastms(0);
  uint64_t span = (m.getLive() || last <= first) ? 0 : last - first;
  check(tkhd.getDuration() == (uint32_t)span, "the track header holds the track's span");
  check(tkhd.getTrackID() == 1, "track 0 is track ID 1");
  dump(tkhd, 92, "the track header keeps its size");
  // The configuration boxes carry the init data once, behind fixed fields.
  uint64_t limit = 8 + 256 + m.getInit(0).size();
  MP4::VisualSampleEntry visual(m, 0);
  dump(visual, limit, "a visual entry is its fields, the init data and a pasp");
  MP4::AudioSampleEntry audio(m, 0);
  dump(audio, limit, "an audio entry is its fields and one configuration box");
  MP4::TextSampleEntry text(m, 0);
  dump(text, 64, "a text entry is its defaults");
  MP4::ESDS esds(m, 0);
  dump(esds, limit, "an esds is its descriptors and the init data");
  return 0;
}
