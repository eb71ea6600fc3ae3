/*
 * Answers the questions asked when picking tracks: which one is the main track, how its quality
 * ranks, and whether two tracks line up in time. The track list supplies validity and owner pid,
 * while parts, keys and fragments come from a track's own tables, so a track can be valid in the
 * list and yet not be loaded here. Quality goes from picture or sample figures through a codec
 * factor, with defaults standing in for zeros. Of the two alignment checks, tracksAlign compares
 * fragment times and keyTimingsMatch compares key times inside the shared span.
 */
#include "lib/defines.h"
#include "lib/qvsc.h"
#include <cmath>
#include <sstream>

namespace{
  struct CodecFactor{
    std::string type;
    double factor;
  };

  /// By codec name: the type it is ranked for and its factor. "opus" is the
  /// name setInit, the codec strings and the box builders use; it ranks with
  /// "Opus", not below G.711 as an unknown name would.
  const std::map<std::string, CodecFactor> &codecFactors(){
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // and iterators into it stay usable.
    static const std::map<std::string, CodecFactor> factors = {
        {"UYVY", {"video", 1.5}}, {"YUYV", {"video", 1.5}}, {"JPEG", {"video", 8}},    {"VP8", {"video", 85}},
        {"H264", {"video", 100}}, {"VP9", {"video", 166}},  {"HEVC", {"video", 200}},  {"AV1", {"video", 250}},
        {"FLAC", {"audio", 2}},   {"ULAW", {"audio", 1.75}}, {"ALAW", {"audio", 1.75}}, {"MP2", {"audio", 7}},
        {"MP3", {"audio", 10}},   {"Vorbis", {"audio", 14}}, {"AAC", {"audio", 16}},   {"Opus", {"audio", 40}},
        {"opus", {"audio", 40}}};
    return factors;
  }

  // A codec that is unknown, or listed for another type, leaves the score as it is. A ULAW score
  // of 64000 becomes 112000 through the factor 1.75.
  uint64_t applyFactor(uint64_t score, const std::string &type, const std::string &codec){
    auto f = codecFactors().find(codec);
    if (f == codecFactors().end() || f->second.type != type){return score;}
    double factor = f->second.factor;
    // Whole factors multiply as integers, since a double cannot hold every integer above 2^53.
    // Only fractional factors such as 1.5 take the route through double, truncated.
    if (factor == std::floor(factor)){return score * (uint64_t)factor;}
    double d = std::trunc((double)score * factor);
    // Beyond 2^64 the conversion would be undefined.
    return d >= 18446744073709551615.0 ? UINT64_MAX : (uint64_t)d;
  }

  uint64_t orDefault(uint64_t v, uint64_t dflt){return v ? v : dflt;}

  /// Keys a track's ring holds (frames count as keys in frames mode).
  uint64_t ringOf(const QVSC::Track &t){return std::max(t.keys.getRCount(), t.frames.getRCount());}
}// namespace

namespace QVSC{
  uint8_t Meta::trackValid(size_t idx) const{
    if (!trackList.isReady() || idx >= trackList.getPresent()){return 0;}
    return (uint8_t)trackList.getInt(trackListValidField, idx);
  }

  // The message is for valid tracks that lack a local record; an invalid index gives false
  // silently.
  bool Meta::trackLoaded(size_t idx) const{
    if (!trackValid(idx)){return false;}
    if (!loadedTracks.count(idx)){
      INFO_MSG("Track %zu is not yet loaded", idx);
      return false;
    }
    return true;
  }

  size_t Meta::trackCount() const{return trackList.isReady() ? trackList.getPresent() : 0;}

  // The set is in ascending order, so the lowest video index wins at once. Audio is only
  // remembered, because a video track may still follow: audio 0, audio 1, video 2 gives 2, and
  // without the video it gives 0. With neither type the lowest valid index is returned.
  size_t Meta::mainTrack() const{
    if (!trackCount()){return INVALID_TRACK_ID;}
    std::set<size_t> valid = getValidTracks(false);
    size_t audio = INVALID_TRACK_ID;
    for (size_t t : valid){
      std::string type = getType(t);
      if (type == "video"){return t;}
      if (type == "audio" && audio == INVALID_TRACK_ID){audio = t;}
    }
    if (audio != INVALID_TRACK_ID){return audio;}
    return valid.size() ? *valid.begin() : INVALID_TRACK_ID;
  }

  // Reads the list records directly, so a non-zero valid mark is enough here. In-memory streams
  // and unmapped pages give an empty set.
  std::set<size_t> Meta::getMySourceTracks(size_t pid) const{
    std::set<size_t> out;
    if (isMemory || !streamPage.mapped || !trackList.isReady()){return out;}
    uint64_t first = trackList.getDeleted();
    uint64_t end = std::min<uint64_t>(first + trackList.getPresent(), listEnd());
    for (uint64_t i = first; i < end; ++i){
      if (trackList.getInt(trackListValidField, i) && trackList.getInt(trackListPidField, i) == pid){out.insert(i);}
    }
    return out;
  }

  // Infers reordering from the part offsets: a constant offset means no B-frames, while one that
  // differs from the first part's shows them. INVALID_TRACK_ID as index asks about the valid video
  // tracks together.
  bool Meta::hasBFrames(size_t idx) const{
    for (size_t t : getValidTracks(false)){
      if (idx != INVALID_TRACK_ID && t != idx){continue;}
      if (getType(t) != "video" || hasEmbeddedFrames(t)){continue;}
      const Track &trk = trackOrDetached(t);
      uint64_t first = trk.parts.getDeleted(), end = trk.parts.getEndPos();
      if (first >= end){continue;}
      uint64_t ref = trk.parts.getInt(trk.partOffsetField, first);
      // Looks at no more than 99 parts after the first, which bounds the cost on a long track.
      for (uint64_t p = first + 1; p < end && p < first + 100; ++p){
        if (trk.parts.getInt(trk.partOffsetField, p) != ref){return true;}
      }
    }
    return false;
  }

  uint64_t Meta::getQuality(size_t idx) const{
    // A valid track that is not loaded here has nothing to rank by.
    if (!loadedTrack(idx)){return 0;}
    std::string type = getType(idx), codec = getCodec(idx);
    if (type == "video"){
      // The rate is in frames per thousand seconds, hence the division by 1000 below. H264 at
      // 1280x720 and 25000 scores 921600 * 25 = 23040000, then 2304000000 after its factor of 100.
      // With neither rate known, 1000 counts as one frame per second.
      uint64_t rate = orDefault(getEfpks(idx), orDefault(getFpks(idx), 1000));
      uint64_t score = orDefault(getWidth(idx), 1920) * orDefault(getHeight(idx), 1080) * rate / 1000;
      return applyFactor(score, type, codec);
    }
    if (type == "audio"){
      // Unset fields count as 32 bits, 2 channels and 48000 Hz, giving 3072000 before the codec
      // factor.
      uint64_t score = orDefault(getSize(idx), 32) * orDefault(getChannels(idx), 2) * orDefault(getRate(idx), 48000);
      return applyFactor(score, type, codec);
    }
    return 0;
  }

  std::string Meta::getTrackIdentifier(size_t idx, bool withIndex) const{
    std::string type = getType(idx);
    // Without a type there is nothing else to tell the track by, so the index is included even
    // when withIndex is false.
    if (type.empty()){return "metadata_" + std::to_string(idx);}
    std::stringstream out;
    out << type << "_" << getCodec(idx) << "_";
    if (type == "audio"){out << getChannels(idx) << "ch_" << getRate(idx) << "hz";}
    if (type == "video"){
      // Dividing by a double keeps fractional rates: 29970 prints as 29.97fps.
      out << getWidth(idx) << "x" << getHeight(idx) << "_" << getFpks(idx) / 1000.0 << "fps";
    }
    std::string lang = getLang(idx);
    if (lang.size() && lang != "und"){out << "_" << lang;}
    if (withIndex){out << "_" << idx;}
    return out.str();
  }

  bool Meta::tracksAlign(size_t a, size_t b) const{
    if (!hasTrackArea(a) || !hasTrackArea(b)){return false;}
    const Util::RelAccX &fa = trackOrDetached(a).fragments, &fb = trackOrDetached(b).fragments;
    // The comparison must begin at a fragment both tracks may still hold, so it starts at the
    // first one of the track that has dropped more. If a has deleted 10 and b 4, it starts at a's
    // fragment 10 and looks up b's fragment for that time. Indices need not agree between tracks,
    // only times.
    bool bLater = fa.getDeleted() < fb.getDeleted();
    size_t later = bLater ? b : a, other = bLater ? a : b;
    const Util::RelAccX &fl = bLater ? fb : fa, &fo = bLater ? fa : fb;
    uint64_t s = fl.getDeleted();
    uint64_t j = getFragmentIndexForTime(other, getTimeForFragmentIndex(later, s));
    uint64_t otherEnd = fo.getEndPos();
    // Counts from a page are cut to what its ring can hold.
    uint64_t n = std::min<uint64_t>(std::min<uint64_t>(fl.getPresent(), fl.getRCount()),
                                    j < otherEnd ? std::min<uint64_t>(otherEnd - j, fo.getRCount()) : 0);
    if (n <= 2){
      INFO_MSG("Determining track alignment between track %zu and %zu  based on %zu fragments, might be inaccurate",
               a, b, (size_t)n);
    }
    // A count of 0 skips this loop and the answer is true, which is why low counts are logged
    // above.
    for (uint64_t i = 0; i < n; ++i){
      if (getTimeForFragmentIndex(later, s + i) != getTimeForFragmentIndex(other, j + i)){return false;}
    }
    return true;
  }

  bool Meta::keyTimingsMatch(size_t a, size_t b) const{
    const Track *ta = loadedTrack(a), *tb = loadedTrack(b);
    if (!ta || !tb){return false;}
    // The shared span runs from the later start to the earlier end: 1000 to 9000 against 3000 to
    // 12000 leaves 3000 to 9000.
    uint64_t start = std::max(ta->track.getInt(ta->trackFirstmsField), tb->track.getInt(tb->trackFirstmsField));
    uint64_t end = std::min(ta->track.getInt(ta->trackLastmsField), tb->track.getInt(tb->trackLastmsField));
    if (end < start){
      WARN_MSG("Cannot check for timing alignment for tracks %zu and %zu: No overlap", a, b);
      return false;
    }
    uint64_t i = getKeyIndexForTime(a, start), j = getKeyIndexForTime(b, start);
    Keys ka = getKeys(a, false), kb = getKeys(b, false);
    // At most one pass over each ring, whatever the page claims.
    uint64_t steps = std::min(ringOf(*ta), ringOf(*tb));
    // Both indices advance together, so a key missing from one track shows up as unequal times at
    // the next pair: 3000, 5000 against 3000, 7000 fails on the second. Running out of keys or
    // steps without a difference counts as a match.
    for (; i < ka.getEndValid() && j < kb.getEndValid() && steps; ++i, ++j, --steps){
      uint64_t timeA = ka.getTime(i), timeB = kb.getTime(j);
      if (timeA > end || timeB > end){return true;}
      if (timeA != timeB){return false;}
    }
    return true;
  }


  void Meta::setExcludedPid(uint64_t pid){excludedPid = pid;}

  // Tells that a page or memory entry exists, not that it is mapped; cloneTrack checks the mapping
  // separately.
  bool Meta::hasTrackArea(size_t idx) const{return trackPages.count(idx) || trackMemory.count(idx);}
}// namespace QVSC
