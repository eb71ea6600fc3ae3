// Track properties read from codec initialisation data: the picture size and
// frame rate of H.264 and HEVC decoder configuration records, the rate and
// channels of an AAC AudioSpecificConfig.
#include "lib/adts.h"
#include "lib/defines.h"
#include "lib/h264_summary.h"
#include "lib/h265.h"
#include "lib/qvsc.h"

namespace QVSC{
  VideoInit h264InitProperties(const char *data, size_t len){
    VideoInit v;
    h264::initData rec(data, len);
    if (!rec){return v;}
    v.valid = true;
    v.width = rec.width;
    v.height = rec.height;
    v.fps = rec.fps;
    return v;
  }

  VideoInit hevcInitProperties(const char *data, size_t len){
    VideoInit v;
    h265::spsSummary sps = h265::initData(std::string(data, len)).getSpsSummary();
    v.valid = true;
    // Our 32-bit fields; an SPS never says more, but cap rather than wrap.
    v.width = sps.width > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)sps.width;
    v.height = sps.height > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)sps.height;
    v.fps = sps.fps;
    return v;
  }

  AudioInit aacInitProperties(const char *data, size_t len){
    AudioInit a;
    std::string config(data, len);
    a.rate = aac::AudSpecConf::rate(config);
    a.channels = aac::AudSpecConf::channels(config);
    return a;
  }

  uint16_t fpksFromRate(double fps){
    // The comparison also keeps NaN out of the conversion.
    if (!(fps < 65.535)){return 65535;}
    return (uint16_t)(fps * 1000);
  }

  void Meta::setVideoInit(size_t idx, const VideoInit &v){
    if (!v.valid){return;}
    if (!getWidth(idx) || !getHeight(idx)){
      setWidth(idx, v.width);
      setHeight(idx, v.height);
    }
    if (v.fps >= 1.0 && !getFpks(idx)){setFpks(idx, fpksFromRate(v.fps));}
  }

  void Meta::deriveH264Init(size_t idx, const char *data, size_t len){
    VideoInit v = h264InitProperties(data, len);
    if (!v.valid){WARN_MSG("Invalid H264 init data received!");}
    setVideoInit(idx, v);
  }

  void Meta::deriveHEVCInit(size_t idx, const char *data, size_t len){setVideoInit(idx, hevcInitProperties(data, len));}

  void Meta::deriveAACInit(size_t idx, const char *data, size_t len){
    AudioInit a = aacInitProperties(data, len);
    // A 16-bit field: 96 kHz and above are held at its largest value.
    setRate(idx, a.rate > 65535 ? 65535 : a.rate);
    setChannels(idx, a.channels);
  }
}// namespace QVSC
