// Decoder configuration records from outside bytes: every avcC operation,
// the H.264 record and SPS summaries and the AAC config readers end, stay
// inside their bytes and give finite frame rates. Input: one byte choosing
// the operations, then the record. Seeds: the avcC payloads (ffprobe
// -show_data extradata) of high1080, cqm, yuv444 and i1080 from
// test/support/mp4_fixtures.sh, after the byte 03.
#include "fuzz/fuzz_check.h"
#include "lib/adts.h"
#include "lib/defines.h"
#include "lib/h264_summary.h"
#include "lib/mp4_avcc.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***){
  Util::debugLevel = DLVL_NONE;
  return 0;
}

static void exercise(MP4::AVCC &a, uint8_t pick){
  uint32_t sps = a.getSPSCount(), pps = a.getPPSCount();
  for (uint32_t i = 0; i <= sps; ++i){
    const char *p = a.getSPSData(i);
    uint32_t len = a.getSPSLength(i);
    if (len){
      check(p != nullptr, "SPS length without data");
      check(p >= a.payloadStart() && p + len <= a.payloadStart() + a.payloadSize(), "SPS outside the box");
    }
  }
  for (uint32_t i = 0; i <= pps; ++i){
    const char *p = a.getPPSData(i);
    uint32_t len = a.getPPSLength(i);
    if (len){check(p != nullptr && p + len <= a.payloadStart() + a.payloadSize(), "PPS outside the box");}
  }
  a.toAnnexB();
  a.toPrettyString(1);
  if (pick & 1){a.stripStartCodes();}
  if (pick & 2){a.replicatePPS(pick >> 6);}
  a.toAnnexB();
  a.toPrettyString(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  if (!size){return 0;}
  uint8_t pick = data[0];
  std::string rec((const char *)data + 1, size - 1);

  MP4::AVCC owned;
  owned.replacePayload(rec);
  exercise(owned, pick);

  // A view of the record with a header declaring chosen extra bytes.
  std::string boxed = std::string(4, '\0') + "avcC" + rec;
  uint32_t declared = boxed.size() + (pick & 4 ? pick : 0);
  boxed[0] = (char)(declared >> 24);
  boxed[1] = (char)(declared >> 16);
  boxed[2] = (char)(declared >> 8);
  boxed[3] = (char)declared;
  // Exactly sized, so the sanitizer sees any read past the bytes.
  char *exact = (char *)malloc(boxed.size());
  if (!exact){return 0;}
  memcpy(exact, boxed.data(), boxed.size());
  {
    MP4::Box view(exact, false, boxed.size());
    exercise((MP4::AVCC &)view, pick & ~3);
  }
  free(exact);

  h264::initData init(rec.data(), rec.size());
  check(std::isfinite(init.fps) && init.fps >= 0, "record fps not finite");
  h264::sequenceParameterSet sps(rec.data(), rec.size());
  if (sps){check(std::isfinite(sps.fps) && sps.fps >= 0, "SPS fps not finite");}

  aac::AudSpecConf::rate(rec);
  uint16_t ch = aac::AudSpecConf::channels(rec);
  check(ch >= 1 && ch <= 8, "channel count");
  return 0;
}
