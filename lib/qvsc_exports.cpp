// Read-only views of a stream's metadata: the JSON description, the health
// report with the stream's problems in words, and the raw record dump.
#include "lib/defines.h"
#include "lib/h264.h"
#include "lib/h265.h"
#include "lib/iso639.h"
#include "lib/mp4_avcc.h"
#include "lib/qvsc.h"
#include "lib/stream.h"
#include "lib/timing.h"

namespace QVSC{
  namespace{
    // This value in a track's source field means that it was not derived from another track.
    const uint64_t NO_SOURCE = 0xFFFFFFFFull;

    /// Timing of a track's keys, from its first valid key up to, not
    /// including, its last; minima start at all ones, maxima at 0.
    struct KeyStats{
      // If no key is noted these starting values reach the JSON unchanged, and keyIssues stays
      // silent on them: the minima are huge and the maxima 0.
      uint32_t msMin = 0xFFFFFFFFu, msMax = 0;
      uint32_t frameMsMin = 0xFFFFFFFFu, frameMsMax = 0;
      uint32_t framesMin = 0xFFFFFFFFu, framesMax = 0;

      void noteMs(uint32_t d){
        if (d < msMin){msMin = d;}
        if (d > msMax){msMax = d;}
      }
      void noteFrameMs(uint32_t d){
        if (d < frameMsMin){frameMsMin = d;}
        if (d > frameMsMax){frameMsMax = d;}
      }
      void noteFrames(uint32_t n){
        if (n < framesMin){framesMin = n;}
        if (n > framesMax){framesMax = n;}
      }
      JSON::Value toJSON() const{
        JSON::Value j;
        j["ms_min"] = msMin;
        j["ms_max"] = msMax;
        j["frame_ms_min"] = frameMsMin;
        j["frame_ms_max"] = frameMsMax;
        j["frames_min"] = framesMin;
        j["frames_max"] = framesMax;
        return j;
      }
    };

    KeyStats keyStats(Meta &m, size_t idx){
      KeyStats s;
      Keys keys = m.getKeys(idx, true);
      uint64_t end = keys.getEndValid();
      if (m.hasEmbeddedFrames(idx)){
        // Every key is a single frame here, so the time between two keys serves as both key and
        // frame duration. Both callers skip keyIssues for such tracks, since one frame per key
        // would always be reported as too few.
        s.framesMin = s.framesMax = 1;
        // Starts one key late because each step looks back at the one before. With valid keys 10
        // to 14 the loop visits 11, 12 and 13, so fewer than three keys give no durations.
        for (uint64_t i = keys.getFirstValid() + 1; i + 1 < end; ++i){
          uint32_t d = (uint32_t)(keys.getTime(i) - keys.getTime(i - 1));
          s.noteMs(d);
          s.noteFrameMs(d);
        }
        return s;
      }
      for (uint64_t i = keys.getFirstValid(); i + 1 < end; ++i){
        uint32_t d = (uint32_t)keys.getDuration(i);
        // A zero duration must not reach msMin, because keyIssues divides by it.
        if (!d){continue;}
        uint32_t parts = (uint32_t)keys.getParts(i);
        // A key with a duration but no parts is still noted here, so framesMin can become 0.
        s.noteMs(d);
        s.noteFrames(parts);
        // A key without parts has no frame duration.
        if (parts){s.noteFrameMs(d / parts);}
      }
      return s;
    }

    /// The three problems a key timing can show; codec is empty in toJSON's
    /// wording and the codec name (followed by a blank) in the health text.
    std::vector<std::string> keyIssues(const KeyStats &s, const std::string &codec){
      std::vector<std::string> out;
      std::string c = codec.size() ? codec + " " : "";
      if (s.frameMsMax > 500){
        out.push_back("unstable connection (" + std::to_string(s.frameMsMax) + "ms " + c + "frame)!");
      }
      if (s.framesMin < 6){
        out.push_back("unstable connection (" + std::to_string(s.framesMin) + " " + c + "frame(s) in key)!");
      }
      // Keys of 2000 to 3000 ms exceed the 30% margin and report 3000 * 100 / 2000 - 100 = 50%
      // variance. The product is taken in 64 bits because msMax * 100 can pass 32 bits.
      if ((double)s.msMax > (double)s.msMin * 1.3){
        uint64_t p = (uint64_t)s.msMax * 100 / s.msMin - 100;
        out.push_back("unstable key interval (" + std::to_string(p) + "% " + c + "variance)!");
      }
      return out;
    }

    void h264Names(Meta &m, size_t idx, JSON::Value &t){
      MP4::AVCC avcc;
      avcc.replacePayload(m.getInit(idx));
      // Without an SPS these are the names of the empty parameter set.
      h264::spsUnit sps(avcc.getSPSData(0), avcc.getSPSLength(0));
      t["h264_level"] = sps.getLevelName();
      t["h264_profile"] = sps.getProfileName();
      t["h264_chroma"] = sps.getChromaFormatName();
    }

    void hevcNames(Meta &m, size_t idx, JSON::Value &t){
      h265::spsSummary sps = h265::initData(m.getInit(idx)).getSpsSummary();
      t["h265_level"] = sps.getLevelName();
      t["h265_profile"] = sps.getProfileName();
      t["h265_tier"] = sps.getTierName();
    }

    // The rates are stored as frames per 1000 seconds, so 29970 is also given as 29.97 for readers
    // that want plain frames per second.
    void putRates(Meta &m, size_t idx, JSON::Value &t){
      t["fpks"] = m.getFpks(idx);
      t["efpks"] = m.getEfpks(idx);
      t["fps"] = m.getFpks(idx) / 1000.0;
      t["efps"] = m.getEfpks(idx) / 1000.0;
    }

    // The wall clock minus the monotonic clock is the Unix time at which the monotonic clock read
    // zero; the boot offset moves that to the stream's own zero. With an offset of -5000, a wall
    // clock of 1000000 and a monotonic clock of 200000 the result is 795000. The sum wraps as
    // unsigned, so a negative offset works.
    int64_t liveUnixOffset(Meta &m){
      return (int64_t)((uint64_t)m.getBootMsOffset() + Util::currentUnixMs() - Util::monotonicMs());
    }
  }// namespace

  /// One track's entry of toJSON; true when it has B-frames.
  static bool trackJSON(Meta &m, size_t idx, bool skipDynamic, bool detailed, JSON::Value &t){
    std::string codec = m.getCodec(idx), type = m.getType(idx), lang = m.getLang(idx);
    std::string init = m.getInit(idx);
    t["codec"] = codec;
    t["codecstring"] = Util::codecString(codec, init, false);
    t["type"] = type;
    t["idx"] = (uint64_t)idx;
    t["trackid"] = (uint64_t)m.getID(idx);
    t["init"] = init;
    // Init data is raw bytes rather than text, so the value is marked as binary.
    t["init"].markBinaryString();
    t["firstms"] = m.getFirstms(idx);
    t["lastms"] = m.getLastms(idx);
    t["nowms"] = m.getNowms(idx);
    t["bps"] = (uint64_t)m.getBps(idx);
    t["maxbps"] = (uint64_t)m.getMaxBps(idx);
    if (detailed){
      uint64_t source = m.getSourceTrack(idx);
      if (source != NO_SOURCE){t["source"] = source;}
      t["pid"] = m.trackList.getInt(m.trackListPidField, idx);
      t["mask"] = m.trackList.getInt(m.trackListValidField, idx);
    }
    uint32_t missed = (uint32_t)m.getMissedFragments(idx);
    if (!skipDynamic && m.getLive() && missed){t["missed_frags"] = missed;}
    // Zero values are left out here, as are a missing source and an undetermined language, so a
    // reader must treat an absent member as unset.
    if (m.getMinKeepAway(idx)){t["jitter"] = m.getMinKeepAway(idx);}
    if (lang.size() && lang != "und"){
      t["lang"] = lang;
      t["language"] = ISO639::decode(lang);
    }
    if (type == "audio"){
      t["rate"] = (uint32_t)m.getRate(idx);
      t["size"] = (uint64_t)m.getSize(idx);
      t["channels"] = (uint64_t)m.getChannels(idx);
      t["qscore"] = m.getQuality(idx);
    }
    // Nothing but video goes past this point, so other types never report B-frames.
    if (type != "video"){return false;}
    t["width"] = (uint32_t)m.getWidth(idx);
    t["height"] = (uint32_t)m.getHeight(idx);
    putRates(m, idx, t);
    t["qscore"] = m.getQuality(idx);
    bool bframes = m.hasBFrames(idx);
    if (bframes){t["bframes"] = 1;}
    if (codec == "H264"){h264Names(m, idx, t);}
    if (detailed){
      KeyStats s = keyStats(m, idx);
      t["keys"] = s.toJSON();
      // Tracks with embedded frames have one frame per key by design and would trip the check for
      // fewer than 6.
      if (!m.hasEmbeddedFrames(idx)){
        for (const std::string &issue : keyIssues(s, "")){t["issues"].pushBack(issue);}
      }
    }
    if (codec == "HEVC"){hevcNames(m, idx, t);}
    return bframes;
  }

  void Meta::toJSON(JSON::Value &out, bool skipDynamic, bool tracksOnly, bool detailed){
    out.makeNull();
    if (!skipDynamic){WARN_MSG("Skipping dynamic stuff even though skipDynamic is set to false");}
    std::set<size_t> valid;
    if (detailed){
      // The filter is a member that getValidTracks reads, so it is opened to all bits for this one
      // call and then put back; leaving it open would change what later calls on this object list.
      uint8_t saved = trackValidFilter;
      trackValidFilter = 0xFF;
      valid = getValidTracks(false);
      trackValidFilter = saved;
    }else{
      valid = getValidTracks(false);
    }
    uint64_t jitter = 0;
    bool bframes = false;
    for (size_t idx : valid){
      // The identifier includes the index, which keeps two otherwise alike tracks from sharing one
      // entry.
      JSON::Value &t = out["tracks"][getTrackIdentifier(idx, true)];
      if (trackJSON(*this, idx, skipDynamic, detailed, t)){bframes = true;}
      // The stream's jitter is that of its worst track, as all listed tracks count here, derived
      // ones included.
      if (getMinKeepAway(idx) > jitter){jitter = getMinKeepAway(idx);}
    }
    if (tracksOnly){
      // The copy is needed because the tracks live inside out: assigning them directly would
      // replace the value they are being read from.
      JSON::Value tracks = out["tracks"];
      out = tracks;
      return;
    }
    if (jitter){out["jitter"] = jitter;}
    out["bframes"] = bframes ? 1 : 0;
    if (getMaxKeepAway()){out["maxkeepaway"] = getMaxKeepAway();}
    if (getLive()){
      out["live"] = 1;
      out["type"] = getVod() ? "live+vod" : "live";
      if (getVod()){out["vod"] = 1;}
      // A stored UTC offset wins; only when it is zero is the offset worked out from the clocks. A
      // stream that is not live has no such fallback and omits the member.
      out["unixoffset"] = getUTCOffset() ? getUTCOffset() : liveUnixOffset(*this);
    }else{
      out["vod"] = 1;
      out["type"] = "vod";
      if (getUTCOffset()){out["unixoffset"] = getUTCOffset();}
    }
    if (getUUID().size()){out["uuid"] = getUUID();}
    out["version"] = 4;
    if (getBufferWindow()){out["buffer_window"] = getBufferWindow();}
    if (getSource().size()){out["source"] = getSource();}
  }

  void Meta::getHealthJSON(JSON::Value &out){
    out.makeNull();
    std::string issues;
    uint64_t jitter = 0, buffer = 0;
    bool aac = false, h264 = false;
    std::set<size_t> valid = getValidTracks(false);
    for (size_t idx : valid){
      std::string name = getTrackIdentifier(idx, true), codec = getCodec(idx), type = getType(idx);
      // The names are listed under "tracks" while each track's report sits beside that list under
      // its own name, so a reader goes through the list to find the reports.
      out["tracks"].pushBack(name);
      JSON::Value &t = out[name];
      t["idx"] = (uint64_t)idx;
      t["id"] = (uint64_t)getID(idx);
      t["jitter"] = getMinKeepAway(idx);
      // Dividing by 128 takes bps as bytes per second and gives units of 1024 bits: 125000 becomes
      // 976.
      t["kbits"] = (uint64_t)(getBps(idx) / 128);
      t["codec"] = codec;
      KeyStats s = keyStats(*this, idx);
      t["keys"] = s.toJSON();
      uint64_t source = getSourceTrack(idx);
      // Only tracks without a source add to the issues and the overall jitter, so a derived track
      // does not repeat its origin's problems. Its own jitter and key figures are still listed in
      // its entry.
      if (source == NO_SOURCE){
        if (!hasEmbeddedFrames(idx)){
          if (getMinKeepAway(idx) > jitter){jitter = getMinKeepAway(idx);}
          for (const std::string &issue : keyIssues(s, codec)){issues += issue + " ";}
        }
      }else{
        // A source that is no longer valid has no usable name, so its number is shown instead, as
        // in "Invalid track 7".
        t["source"] = trackValid(source) ? getTrackIdentifier(source, false) : "Invalid track " + std::to_string(source);
      }
      uint64_t span = getLastms(idx) - getFirstms(idx);
      t["buffer"] = span;
      // The reported buffer is the longest span of any one track, not what all tracks have in
      // common.
      if (span > buffer){buffer = span;}
      if (codec == "AAC"){aac = true;}
      if (codec == "H264"){h264 = true;}
      if (type == "video"){
        t["width"] = (uint32_t)getWidth(idx);
        t["height"] = (uint32_t)getHeight(idx);
        putRates(*this, idx, t);
        t["bframes"] = hasBFrames(idx);
      }
      if (type == "audio"){
        t["rate"] = (uint32_t)getRate(idx);
        t["channels"] = (uint64_t)getChannels(idx);
      }
    }
    if (jitter > 500){issues += "High jitter (" + std::to_string(jitter) + "ms)! ";}
    out["jitter"] = jitter;
    out["buffer"] = buffer;
    if (getMaxKeepAway()){out["maxkeepaway"] = getMaxKeepAway();}
    // The check needs at least one of the two codecs and more than one track. H264 with Opus
    // reports no audio and AAC with VP8 no video, while VP8 with Opus, or a lone H264 track,
    // reports neither.
    if ((aac || h264) && valid.size() > 1){
      if (!aac){issues += "HLS no audio!";}
      if (!h264){issues += "HLS no video!";}
    }
    // The member exists only when there is a problem, so its presence alone can serve as the
    // alarm.
    if (issues.size()){out["issues"] = issues;}
  }

  std::string Meta::toPrettyString(){
    std::string out = "Metadata for stream " + streamName + "\n" + stream.toPrettyString(0);
    // Walks all loaded tracks without asking whether they are valid, unlike the two JSON views.
    for (auto &it : loadedTracks){
      out += "  Track " + std::to_string(it.first) + ": " + it.second.track.toPrettyString(0) + "\n";
    }
    return out;
  }
}// namespace QVSC
