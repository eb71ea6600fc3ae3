// Codec initialisation data of a track: its storage in the track record and
// the track properties derived from it.
#include "lib/bitfields.h"
#include "lib/defines.h"
#include "lib/qvsc.h"

namespace QVSC{
  AudioInit opusInitProperties(const char *data, size_t len){
    AudioInit r;
    r.rate = 48000;
    r.size = 16;
    r.channels = len >= 10 ? (uint8_t)data[9] : 2;
    return r;
  }

  bool flacInitProperties(const char *data, size_t len, AudioInit &out){
    if (len < 14){return false;}
    // STREAMINFO bit 80 on: sample rate (20), channels - 1 (3), bits - 1 (5).
    out.rate = (uint32_t)Bit::getMSB(data, 80, 20);
    out.channels = (uint16_t)(Bit::getMSB(data, 100, 3) + 1);
    out.size = (uint16_t)(Bit::getMSB(data, 103, 5) + 1);
    return true;
  }
}// namespace QVSC
