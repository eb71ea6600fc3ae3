#include "adts.h"
#include "bitstream.h"
#include "defines.h"

namespace{
  const uint32_t SAMPLE_RATES[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};

  /// A reader over the config padded with zero bits, so a field cut by the
  /// end reads as its bits followed by zeros; then past the audio object type
  /// (5 bits, 31 escapes to 6 more).
  void openConfig(Utils::bitstream &bs, const std::string &config){
    bs.append(config);
    bs.append(std::string(8, '\0'));
    if (bs.get(5) == 31){bs.skip(6);}
  }
}// namespace

namespace aac{
  uint32_t AudSpecConf::rate(const std::string &config){
    Utils::bitstream bs;
    openConfig(bs, config);
    uint32_t index = (uint32_t)bs.get(4);
    if (index == 15){return (uint32_t)bs.get(24);}
    return index < 13 ? SAMPLE_RATES[index] : 0;
  }

  uint16_t AudSpecConf::channels(const std::string &config){
    Utils::bitstream bs;
    openConfig(bs, config);
    if (bs.get(4) == 15){bs.skip(24);}
    uint8_t conf = (uint8_t)bs.get(4);
    if (conf >= 1 && conf <= 6){return conf;}
    if (conf == 7){return 8;}
    if (conf == 0){
      WARN_MSG("Unimplemented AAC AOT Specific Config parsing");
    }else{
      WARN_MSG("Unimplemented AAC channel configuration %hhu", conf);
    }
    return 8;
  }
}// namespace aac

namespace aac{
  uint8_t AudSpecConf::rateIndex(uint32_t rate){
    uint8_t best = 0;
    for (uint8_t i = 1; i < 13; ++i){
      uint32_t d = rate > SAMPLE_RATES[i] ? rate - SAMPLE_RATES[i] : SAMPLE_RATES[i] - rate;
      uint32_t b = rate > SAMPLE_RATES[best] ? rate - SAMPLE_RATES[best] : SAMPLE_RATES[best] - rate;
      if (d < b){best = i;}
    }
    return best;
  }
}// namespace aac
