// Packets over any bytes: every getter, the JSON and summary forms, and the
// growing operations on a master copy stay inside the packet.
#include "lib/bitfields.h"
#include "lib/defines.h"
#include "lib/json.h"
#include "lib/qvsc.h"
#include <cstdint>
#include <cstdlib>
#include <string>

namespace{
  void readAll(const QVSC::Packet &p){
    p.getTime();
    p.getTrackId();
    p.getPayloadLen();
    p.hasMember("keyframe");
    std::string s;
    p.getString("data", s);
    char *d = 0;
    size_t len = 0;
    p.getString("data", d, len);
    if (d && (d < p.getData() || d + len > p.getData() + p.getDataLen())){abort();}
    p.getInt("offset");
    p.getFlag("keyframe");
    p.toJSON().toString();
    p.toSummary();
    p.payloadLength();
    (void)(bool)p;
  }
}// namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  Util::debugLevel = 0;
  if (size < 8){return 0;}
  std::string in((const char *)data, size);
  QVSC::Packet view(in.data(), in.size(), true);
  readAll(view);
  // Length 0 takes the stated length: only when the input holds it.
  if ((uint64_t)Bit::btohl(in.data() + 4) + 8 <= size){
    QVSC::Packet stated(in.data(), 0, true);
    readAll(stated);
  }
  QVSC::Packet copy(view);
  uint32_t before = copy.getDataLen();
  copy.extendPayload("ab", 2);
  copy.addNalUnit("xyz", 3);
  copy.growNalUnit("q", 1);
  copy.markKeyframe(false);
  copy.rewriteTime(1);
  if (copy.getDataLen() < before || copy.getDataLen() > before + 10){abort();}
  readAll(copy);
  return 0;
}
