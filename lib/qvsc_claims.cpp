// Track ownership: claiming and giving up tracks by process id, and the
// resume of a matching track by a writer that restarts.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include "lib/timing.h"
#include <unistd.h>

namespace QVSC{
  namespace{
    // How long resumeOrCreateTrack keeps trying for a matching track that another process still
    // holds, and the pause between passes. Together they allow roughly 50 retries.
    const uint64_t RESUME_WAIT_MS = 5000;
    const uint64_t RESUME_RETRY_MS = 100;
    // The widest value the 16-bit rate field holds; larger rates are stored as this.
    const uint64_t MAX_STORED_RATE = 0xFFFF;
  }// namespace

  // The owner is read and written under the list semaphore, so two processes cannot both see 0 and
  // take the same track. In-memory streams skip the lock. A track this process already owns is
  // refused like one owned by another.
  bool Meta::claimTrack(size_t idx, bool logRefusal){
    IPC::semaphore lock;
    if (!isMemory &&
        !lockTrackList(lock, "Could not open semaphore to claim track!", "Not claiming track: stream page is shutting down")){
      return false;
    }
    if (!inTrackList(idx)){
      ERROR_MSG("Cannot claim track %zu: not in the track list", idx);
      return false;
    }
    uint64_t owner = trackList.getInt(trackListPidField, idx);
    if (owner){
      if (logRefusal){FAIL_MSG("Cannot claim track: already claimed by PID %llu", (unsigned long long)owner);}
      return false;
    }
    trackList.setInt(trackListPidField, getpid(), idx);
    return true;
  }

  // On success the semaphore is held through the caller's lock object, and the caller goes on to
  // change the list under it. On failure it is not held.
  bool Meta::lockTrackList(IPC::semaphore &lock, const char *noLock, const char *shuttingDown){
    if (!openTrackLock(lock)){
      FAIL_MSG("%s", noLock);
      return false;
    }
    lock.wait();
    // Checked after the wait, because the stream may have begun to shut down while this process
    // was queued.
    if (!stream.isExit()){return true;}
    lock.close();
    FAIL_MSG("%s", shuttingDown);
    return false;
  }

  // Gives up a track only if this process owns it; unclaimTrack clears the owner whoever it is.
  void Meta::abandonTrack(size_t idx){
    uint64_t owner = isClaimedBy(idx);
    if (owner != (uint64_t)getpid()){
      FAIL_MSG("Cannot abandon track: is claimed by PID %llu, not us", (unsigned long long)owner);
      return;
    }
    setListInt(idx, trackListPidField, 0);
  }

  void Meta::unclaimTrack(size_t idx){setListInt(idx, trackListPidField, 0);}

  // True for a claim by this process too, since a non-zero pid is what counts.
  bool Meta::isClaimed(size_t idx) const{return isClaimedBy(idx);}

  uint64_t Meta::isClaimedBy(size_t idx) const{return listInt(idx, trackListPidField);}

  // The frame size of 0 selects normal mode, with the tables sized by the counts given.
  size_t Meta::addDelayedTrack(size_t fragCount, size_t keyCount, size_t partCount, size_t pageCount){
    return addTrack(fragCount, keyCount, partCount, pageCount, false, 0);
  }

  // Type, codec and init data must be equal for a match; audio and video then add their own
  // fields. The video frame rate is left out, so a writer returning with a new rate still finds
  // its track and the rate is updated on resume.
  bool Meta::matchesSpec(size_t idx, const TrackSpec &spec, bool verbose) const{
    const char *miss = 0;
    if (getType(idx) != spec.type){
      miss = "Type";
    }else if (getCodec(idx) != spec.codec){
      miss = "Codec";
    }else if (getInit(idx) != spec.init){
      miss = "Init";
    }else if (spec.type == "audio"){
      // The rate is capped the way the track stores it, or high rates would never match: 96000 is
      // compared as 65535.
      uint64_t rate = spec.rate < MAX_STORED_RATE ? spec.rate : MAX_STORED_RATE;
      // Audio returns from here directly, so a mismatch in these fields is not logged.
      return getRate(idx) == rate && getSize(idx) == (uint16_t)spec.size && getChannels(idx) == (uint16_t)spec.channels;
    }else if (spec.type == "video"){
      if (getWidth(idx) != (uint32_t)spec.width){
        miss = "Width";
      }else if (getHeight(idx) != (uint32_t)spec.height){
        miss = "Height";
      }
    }
    if (miss && verbose){DONTEVEN_MSG("T%zu: %s mismatch", idx, miss);}
    return !miss;
  }

  size_t Meta::resumeOnePass(const std::set<size_t> &candidates, const TrackSpec &spec, bool &tried){
    for (size_t i : candidates){
      if (!matchesSpec(i, spec, true)){continue;}
      // Set before the claim, so the caller can tell a matching track that is busy, worth waiting
      // for, from no match.
      tried = true;
      // Refusals stay quiet because this runs again on each retry.
      if (!claimTrack(i, false)){continue;}
      INFO_MSG("Resuming track %zu: %s %s", i, Util::logSafe(spec.codec).c_str(), Util::logSafe(spec.type).c_str());
      // Zero means the spec does not give the value, so the track keeps the one it has.
      if (spec.type == "video" && spec.fpks){setFpks(i, spec.fpks);}
      if (spec.id){setID(i, spec.id);}
      setLastUpdated(i);
      return i;
    }
    return INVALID_TRACK_ID;
  }

  size_t Meta::resumeOrCreateTrack(const TrackSpec &spec){
    // Any non-zero valid mark is a candidate here, whatever this process filters.
    uint8_t filter = trackValidFilter;
    trackValidFilter = 0xFF;
    reloadIfChanged();
    // Taken once: the retries below go over this same set, and a track added during the wait is
    // not considered.
    std::set<size_t> candidates = getValidTracks(false);
    trackValidFilter = filter;

    uint64_t start = Util::monotonicMs();
    bool tried = false;
    while (true){
      size_t idx = resumeOnePass(candidates, spec, tried);
      if (idx != INVALID_TRACK_ID){return idx;}
      // With no match in the first pass there is no wait. Otherwise a start at 1000 ms keeps
      // trying until the clock reads 6000 ms, then a new track is made.
      if (!tried || Util::monotonicMs() >= start + RESUME_WAIT_MS){break;}
      Util::napMs(RESUME_RETRY_MS);
    }
    std::string codec = Util::logSafe(spec.codec), type = Util::logSafe(spec.type);
    if (tried){WARN_MSG("Failed to claim track (%s %s) for resuming! Creating instead...", codec.c_str(), type.c_str());}

    uint64_t frameSize = Util::rawFrameSize(spec.codec, (uint32_t)spec.width, (uint32_t)spec.height);
    // A known raw frame size gives a frames-mode track without table counts. Other codecs get room
    // for 60 fragments, 60 keys, 1800 parts and 10 pages.
    size_t idx = frameSize ? addTrack(0, 0, 0, 0, true, frameSize) : addTrack(60, 60, 1800, 10, true, 0);
    if (idx == INVALID_TRACK_ID){
      FAIL_MSG("Could not create new track %zu: %s %s", idx, codec.c_str(), type.c_str());
      return INVALID_TRACK_ID;
    }
    INFO_MSG("Creating new track %zu: %s %s", idx, codec.c_str(), type.c_str());
    setLastUpdated(idx);
    applySpec(idx, spec, false);
    return idx;
  }

  // Unlike resumeOrCreateTrack this makes a single pass without waiting, under the current valid
  // filter, and a claimed match leads straight to a new track.
  size_t Meta::resumeOrCreateDelayedTrack(const TrackSpec &spec){
    std::string codec = Util::logSafe(spec.codec), type = Util::logSafe(spec.type);
    for (size_t i : getValidTracks(false)){
      // Claimed tracks are skipped first, so the warning below is for a claim that fails after
      // this look, for instance because another process got in between.
      if (isClaimed(i) || !matchesSpec(i, spec, false)){continue;}
      if (!claimTrack(i, true)){
        WARN_MSG("Failed to claim track %zu (%s %s) for resuming! Creating instead...", i, codec.c_str(), type.c_str());
        continue;
      }
      INFO_MSG("Resuming track %zu: %s %s", i, codec.c_str(), type.c_str());
      if (spec.type == "video" && spec.fpks){setFpks(i, spec.fpks);}
      if (spec.id){setID(i, spec.id);}
      return i;
    }
    size_t idx = addDelayedTrack(60, 60, 1800, 10);
    if (idx == INVALID_TRACK_ID){return idx;}
    INFO_MSG("Creating new (delayed) track %zu: %s %s", idx, codec.c_str(), type.c_str());
    applySpec(idx, spec, true);
    return idx;
  }

  // The two resume forms store init data at different points: after the
  // properties (its derivations win) or before them (the spec's values win).
  void Meta::applySpec(size_t idx, const TrackSpec &spec, bool initFirst){
    setType(idx, spec.type);
    setCodec(idx, spec.codec);
    setLang(idx, spec.lang);
    if (initFirst){setInit(idx, spec.init);}
    if (spec.id){setID(idx, spec.id);}
    if (spec.type == "audio"){
      // Capped before the cast, which would otherwise wrap: 4294967297 would become 1.
      setRate(idx, (uint32_t)(spec.rate < 0xFFFFFFFFull ? spec.rate : 0xFFFFFFFFull));
      setSize(idx, (uint16_t)spec.size);
      setChannels(idx, (uint16_t)spec.channels);
    }
    if (spec.type == "video"){
      setWidth(idx, (uint32_t)spec.width);
      setHeight(idx, (uint32_t)spec.height);
      setFpks(idx, spec.fpks);
    }
    if (!initFirst){setInit(idx, spec.init);}
  }
}// namespace QVSC
