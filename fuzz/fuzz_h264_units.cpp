// Every H.264 unit class on any bytes: dumps and encodes end, renumbering
// grows a unit by at most one byte and is idempotent, encode() carries no
// 00 00 00..02, and a unit read whole re-parses to the same fields.
#include "lib/defines.h"
#include "lib/h264.h"
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

static void noStartCodes(const std::string &u){
  for (size_t i = 0; i + 2 < u.size(); ++i){
    if (!u[i] && !u[i + 1] && (uint8_t)u[i + 2] <= 2){abort();}
  }
}

static void renumberedOnce(h264::nalUnit &u, bool sps){
  std::string before = u.payload;
  if (sps){
    u.renumberSps(0);
  }else{
    u.renumberPps(0);
  }
  if (u.payload.size() > before.size() + 1 || u.payload.size() < before.size()){abort();}
  std::string once = u.payload;
  if (sps){
    u.renumberSps(0);
  }else{
    u.renumberPps(0);
  }
  if (u.payload != once){abort();}
}

static void dump(const h264::nalUnit &u){
  std::stringstream s;
  u.printTo(s);
}

template <typename Unit, typename... Args> static void reparses(const Unit &u, Args... args){
  std::string enc = u.encode();
  noStartCodes(enc);
  if (!u.complete){return;}
  if (enc.empty()){abort();}
  Unit again(enc.data(), enc.size(), args...);
  if (!again.complete || again.encode() != enc){abort();}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  Util::debugLevel = 0;
  const char *in = (const char *)data;

  h264::nalUnit plain(in, size);
  dump(plain);
  if (!plain.encode().empty()){abort();}

  h264::seiUnit sei(in, size);
  dump(sei);

  h264::codedSliceUnit slice(in, size);
  dump(slice);
  uint64_t first = slice.first_mb_in_slice, type = slice.slice_type;
  renumberedOnce(slice, false);
  if (slice.payload.size() > size){
    h264::codedSliceUnit again(slice.payload.data(), slice.payload.size());
    if (again.pic_parameter_set_id != 16 || again.first_mb_in_slice != first || again.slice_type != type){abort();}
  }

  h264::spsUnit sps(in, size);
  dump(sps);
  sps.getProfileName();
  sps.getLevelName();
  sps.getChromaFormatName();
  reparses(sps);
  renumberedOnce(sps, true);
  if (sps.payload.size() > size && sps.complete){
    h264::spsUnit again(sps.payload.data(), sps.payload.size());
    if (again.encode() != sps.encode()){abort();}
  }

  for (uint8_t chroma : {0, 1, 3}){
    h264::ppsUnit pps(in, size, chroma);
    dump(pps);
    reparses(pps, chroma);
    pps.renumberPps(16);
    std::string enc = pps.encode();
    if (enc.empty()){continue;}
    h264::ppsUnit p16(enc.data(), enc.size(), chroma);
    renumberedOnce(p16, true);
    if (p16.payload.size() > enc.size() && pps.complete){
      h264::ppsUnit again(p16.payload.data(), p16.payload.size(), chroma);
      if (again.seq_parameter_set_id != 16 || again.pic_parameter_set_id != 16){abort();}
      pps.seq_parameter_set_id = 16;
      if (again.encode() != pps.encode()){abort();}
    }
  }
  h264::ppsIsValid(in, size);
  return 0;
}
