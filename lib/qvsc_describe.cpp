// Stand-ins for the track description queries that the header and the
// exports need (track names, quality scores, B-frames, validity), kept apart
// so that the track choice component's own forms can replace them.
#include "lib/qvsc.h"
#include <sstream>

namespace QVSC{
  namespace{
    struct Factor{
      const char *type, *codec;
      double factor;
    };
    // Each factor scales the raw size or sample rate in describeQuality, so that a codec that
    // packs more into the same bits scores higher for equal dimensions.
    const Factor FACTORS[] = {{"video", "UYVY", 1.5}, {"video", "YUYV", 1.5}, {"video", "JPEG", 8},
                              {"video", "VP8", 85},   {"video", "H264", 100}, {"video", "VP9", 166},
                              {"video", "HEVC", 200}, {"video", "AV1", 250},  {"audio", "FLAC", 2},
                              {"audio", "ULAW", 1.75}, {"audio", "ALAW", 1.75}, {"audio", "MP2", 7},
                              {"audio", "MP3", 10},   {"audio", "Vorbis", 14}, {"audio", "AAC", 16},
                              {"audio", "Opus", 40}};

    // Both strings must match exactly, case included. An unlisted pair gets 1, which leaves the
    // raw score as it is.
    double codecFactor(const std::string &type, const std::string &codec){
      for (const Factor &f : FACTORS){
        if (type == f.type && codec == f.codec){return f.factor;}
      }
      return 1;
    }

    uint64_t orDefault(uint64_t v, uint64_t dflt){return v ? v : dflt;}
  }// namespace

  // An unready track list or an index past its records reads as 0, so no valid bit is set;
  // otherwise the field is cut to its low 8 bits.
  uint8_t describeValid(Meta &m, size_t idx){
    if (!m.trackList.isReady() || idx >= m.trackList.getPresent()){return 0;}
    return (uint8_t)m.trackList.getInt(m.trackListValidField, idx);
  }

  // A 1920x1080 H264 track of 29970 fpks in English at index 3 may read
  // "video_H264_1920x1080_29.97fps_eng_3". Without the index, two alike tracks share a name; only
  // the typeless form carries it regardless of withIndex.
  std::string describeTrack(Meta &m, size_t idx, bool withIndex){
    std::string type = m.getType(idx);
    if (type.empty()){return "metadata_" + std::to_string(idx);}
    std::stringstream s;
    s << type << "_" << m.getCodec(idx) << "_";
    if (type == "audio"){s << m.getChannels(idx) << "ch_" << m.getRate(idx) << "hz";}
    if (type == "video"){s << m.getWidth(idx) << "x" << m.getHeight(idx) << "_" << m.getFpks(idx) / 1000.0 << "fps";}
    std::string lang = m.getLang(idx);
    if (lang.size() && lang != "und"){s << "_" << lang;}
    if (withIndex){s << "_" << idx;}
    return s.str();
  }

  // Zero fields fall back to defaults, so an incomplete track still scores. 1280x720 H264 at 25000
  // fpks gives 1280 * 720 * 25000 / 1000 = 23040000, times 100 = 2304000000.
  uint64_t describeQuality(Meta &m, size_t idx){
    std::string type = m.getType(idx), codec = m.getCodec(idx);
    uint64_t score;
    if (type == "video"){
      uint64_t rate = orDefault(m.getEfpks(idx), orDefault(m.getFpks(idx), 1000));
      score = orDefault(m.getWidth(idx), 1920) * orDefault(m.getHeight(idx), 1080) * rate / 1000;
    }else if (type == "audio"){
      score = orDefault(m.getSize(idx), 32) * orDefault(m.getChannels(idx), 2) * orDefault(m.getRate(idx), 48000);
    }else{
      return 0;
    }
    return (uint64_t)(score * codecFactor(type, codec));
  }

  bool describeBFrames(Meta &m, size_t idx){
    if (!m.getValidTracks(false).count(idx) || m.getType(idx) != "video" || m.hasEmbeddedFrames(idx)){return false;}
    Util::RelAccX &parts = m.loadedTracks.at(idx).parts;
    QVSC::Track &t = m.loadedTracks.at(idx);
    uint64_t first = parts.getDeleted(), end = parts.getEndPos();
    if (first == end){return false;}
    // Only a change of offset counts: a constant non-zero offset is a plain delay. The scan
    // compares the first part still present with at most the 99 after it.
    uint64_t ref = parts.getInt(t.partOffsetField, first);
    for (uint64_t p = first + 1; p < end && p < first + 100; ++p){
      if (parts.getInt(t.partOffsetField, p) != ref){return true;}
    }
    return false;
  }
}// namespace QVSC
