// Boxes built from one track of a stream's metadata: the track header, the
// visual, audio and text sample entries and the esds.
#include "defines.h"
#include "mp4_avcc.h"
#include "mp4_codec_config.h"
#include "mp4_esds.h"
#include "mp4_generic.h"
#include "mp4_hvcc.h"
#include "mp4_sample_entry.h"
#include "mp4_text_entry.h"
#include "qvsc.h"
#include "util.h"

namespace MP4{
  TKHD::TKHD(const QVSC::Meta &meta, size_t track){
    layOut();
    setTrackID((uint32_t)track + 1);
    setDuration(0);
    if (!meta.getLive()){
      uint64_t first = meta.getFirstms(track), last = meta.getLastms(track);
      // A span that ends before it starts has no length, not one near 2^64.
      setDuration(last > first ? last - first : 0);
    }
    if (meta.getType(track) == "video"){
      setWidth(meta.getWidth(track));
      setHeight(meta.getHeight(track));
    }
  }

  namespace{
    /// The entry type of a visual codec, with its configuration box in out;
    /// null for a codec we have no entry for.
    const char *visualCodec(const std::string &codec, const std::string &init, Box &out){
      if (codec == "H264"){
        AVCC c;
        c.replacePayload(init);
        out.cloneFrom(c);
        return "avc1";
      }
      if (codec == "HEVC"){
        HVCC c;
        c.replacePayload(init);
        out.cloneFrom(c);
        return "hvc1";
      }
      if (codec == "AV1"){
        AV1C c;
        c.replacePayload(init);
        out.cloneFrom(c);
        return "av01";
      }
      if (codec == "VP8" || codec == "VP9"){
        out.cloneFrom(VPCC());
        return codec == "VP8" ? "vp08" : "vp09";
      }
      return nullptr;
    }
  }// namespace

  VisualSampleEntry::VisualSampleEntry(const QVSC::Meta &meta, size_t track){
    std::string codec = meta.getCodec(track);
    initialize();
    setDataReferenceIndex(1);
    setWidth((uint16_t)meta.getWidth(track));
    setHeight((uint16_t)meta.getHeight(track));
    Box config;
    if (const char *type = visualCodec(codec, meta.getInit(track), config)){
      setCodec(type);
      setCodecBox(config);
    }
    PASP pasp(1, 1);
    setSecondBox(pasp);
  }

  AudioSampleEntry::AudioSampleEntry(const QVSC::Meta &meta, size_t track){
    std::string codec = meta.getCodec(track);
    initialize();
    setDataReferenceIndex(1);
    setSampleRate((uint32_t)meta.getRate(track));
    setChannelCount((uint16_t)meta.getChannels(track));
    setSampleSize((uint16_t)meta.getSize(track));
    if (codec == "AC3"){
      setCodec("ac-3");
      DAC3 config((uint32_t)meta.getRate(track), (uint32_t)meta.getChannels(track));
      setCodecBox(config);
      return;
    }
    setSampleSize(16);
    if (codec == "opus"){
      setCodec("Opus");
      DOPS config(meta.getInit(track));
      setCodecBox(config);
      return;
    }
    setCodec("mp4a");
    ESDS config(meta, track);
    setCodecBox(config);
  }

  TextSampleEntry::TextSampleEntry(const QVSC::Meta &meta, size_t track) : TextSampleEntry(){
    std::string codec = meta.getCodec(track);
    if (codec == "subtitle"){
      setCodec("tx3g");
      return;
    }
    INFO_MSG("not supported codec: %s", Util::logSafe(codec).c_str());
  }

  ESDS::ESDS(const QVSC::Meta &meta, size_t track)
      : ESDS(meta.getInit(track), (uint32_t)meta.getMaxBps(track), (uint32_t)meta.getBps(track)){}
}// namespace MP4
