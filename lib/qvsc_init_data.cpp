// Codec initialisation data of a track: its storage in the track record and
// the track properties derived from it.
#include "lib/bitfields.h"
#include "lib/defines.h"
#include "lib/qvsc.h"

namespace QVSC{
  namespace{
    // Bytes of init data a field holds after its 16-bit length.
    uint32_t initRoom(const Util::RelAccXFieldData &field){
      if (field.size < 2){return 0;}
      return field.size - 2 < 0xFFFF ? field.size - 2 : 0xFFFF;
    }
  }// namespace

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

  std::string Meta::getInit(size_t idx) const{
    const Track *t = loadedTrack(idx);
    if (!t){return "";}
    uint32_t room = initRoom(t->trackInitField);
    const char *p = room ? t->track.getPointer(t->trackInitField) : 0;
    if (!p){return "";}
    // Another process wrote the length: never read past the field.
    uint32_t len = Bit::btohs(p);
    return std::string(p + 2, len < room ? len : room);
  }

  void Meta::setInit(size_t idx, const std::string &init){setInit(idx, init.data(), init.size());}

  void Meta::setInit(size_t idx, const char *data, size_t len){
    Track *t = loadedTrack(idx);
    if (!t){return;}
    deriveFromInit(idx, data, len);
    uint32_t room = initRoom(t->trackInitField);
    if (len > room){
      FAIL_MSG("Attempting to store %zu bytes of init data, but we only have room for %u bytes!", len, room);
      len = room;
    }
    char *p = room ? t->track.getPointer(t->trackInitField) : 0;
    if (!p){return;}
    Bit::htobs(p, (uint16_t)len);
    if (len){memcpy(p + 2, data, len);}
  }

  // The one place where a codec's init data turns into track properties;
  // codecs without an entry derive nothing. The codec is the track record's
  // own 7-character copy.
  void Meta::deriveFromInit(size_t idx, const char *data, size_t len){
    typedef void (Meta::*Derivation)(size_t, const char *, size_t);
    static const std::map<std::string, Derivation> derivations = {
        {"H264", &Meta::deriveH264Init},
        {"AAC", &Meta::deriveAACInit},
        {"opus", &Meta::deriveOpusInit},
        {"FLAC", &Meta::deriveFlacInit},
        {"HEVC", &Meta::deriveHEVCInit},
    };
    const Track *t = loadedTrack(idx);
    if (!t){return;}
    auto it = derivations.find(Util::FieldAccX(const_cast<Util::RelAccX *>(&t->track), t->trackCodecField).string(0));
    if (it != derivations.end()){(this->*(it->second))(idx, data, len);}
  }

  void Meta::deriveOpusInit(size_t idx, const char *data, size_t len){
    AudioInit a = opusInitProperties(data, len);
    setRate(idx, a.rate);
    setSize(idx, a.size);
    setChannels(idx, a.channels);
  }

  void Meta::deriveFlacInit(size_t idx, const char *data, size_t len){
    AudioInit a;
    if (!flacInitProperties(data, len, a)){return;}
    setRate(idx, a.rate);
    setChannels(idx, a.channels);
    setSize(idx, a.size);
  }
}// namespace QVSC
