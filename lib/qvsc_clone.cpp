// Copies of tracks: a clone of one of our tracks page for page, and the
// tracks of another metadata object absorbed into this one.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include <cstring>
#include <unistd.h>
#include <vector>

namespace QVSC{
  namespace{
    // Page names must be shorter than this: 299 characters pass, 300 are refused.
    const size_t NAME_BUFFER = 300;

    bool isRawVideo(const std::string &codec){return codec == "UYVY" || codec == "YUYV" || codec == "NV12";}
  }// namespace

  // The order matters: lock, refresh, copy the page, append the list record, then mark it valid. A
  // failure before the append leaves the list without a record for the clone.
  size_t Meta::cloneTrack(size_t source){
    if (isMemory){
      WARN_MSG("Unsupported operation for in-memory streams");
      return INVALID_TRACK_ID;
    }
    // Under the semaphore, as every addition: the new index is the list's
    // end, which a concurrent addTrack would take as well.
    IPC::semaphore lock;
    if (!lockTrackList(lock, "Could not open semaphore to clone track!", "Not cloning track: stream is shutting down")){
      return INVALID_TRACK_ID;
    }
    reloadIfChanged();
    // Looked up after the reload, so the source is judged by the refreshed state.
    auto src = trackPages.find(source);
    if (!loadedTracks.count(source) || src == trackPages.end() || !src->second.mapped){
      WARN_MSG("Cannot clone track %zu: no loaded track with an open page", source);
      return INVALID_TRACK_ID;
    }
    size_t idx = trackList.getEndPos();
    std::string name = trackPageName(streamName, getpid(), idx);
    bool room = listHasRoomFor(idx);
    // Also refuses an index that already has a local record, which the copy would otherwise
    // overwrite.
    if (!room || name.size() >= NAME_BUFFER || loadedTracks.count(idx)){
      FAIL_MSG("Could not create track page %s", Util::logSafe(name).c_str());
      return INVALID_TRACK_ID;
    }
    INFO_MSG("Allocating page %s", Util::logSafe(name).c_str());
    if (!copyTrackPage(idx, name, src->second)){
      FAIL_MSG("Could not create track page %s", Util::logSafe(name).c_str());
      return INVALID_TRACK_ID;
    }
    appendListRecord(idx, name, source);
    // The mark comes last, once the page contents and the list record are in place.
    setValid(idx, 0xFF);
    return idx;
  }

  bool Meta::copyTrackPage(size_t idx, const std::string &name, const IPC::sharedPage &from){
    // Created with exactly the source's length, so the copy below fits.
    char *area = createTrackArea(idx, name, from.len);
    if (!area){return false;}
    memcpy(area, from.mapped, from.len);
    Track &t = loadedTracks[idx];
    t.attach(area, from.len, true);
    if (t.track.isReady()){return true;}
    // Undoes both steps, the local record that the lookup by index created and the area itself, so
    // a failed copy leaves no half-made track behind.
    loadedTracks.erase(idx);
    forgetTrackArea(idx);
    return false;
  }

  // Tracks are paired by id, not by index. With ids 1 and 2 here and 2 and 3 in the other object,
  // 3 is added, and 1 is dropped if dropOld is set.
  void Meta::absorbTracks(const Meta &other, bool dropOld, bool copyData){
    uint64_t me = getpid();
    // Collected before adding, because the tracks added below would change the lookups by id.
    std::vector<size_t> wanted;
    for (size_t i : other.getValidTracks(false)){
      if (trackIDToIndex(other.getID(i), me) == INVALID_TRACK_ID){wanted.push_back(i);}
    }
    for (size_t i : wanted){
      // Returning here also skips the dropping, so a failed addition does not cost the tracks
      // already held.
      if (absorbTrack(other, i, copyData) == INVALID_TRACK_ID){return;}
    }
    if (!dropOld){return;}
    // Gathered first and dropped afterwards, so the walk over the valid tracks is finished before
    // the list changes.
    std::vector<size_t> gone;
    for (size_t j : getValidTracks(false)){
      if (other.trackIDToIndex(getID(j), me) == INVALID_TRACK_ID){gone.push_back(j);}
    }
    for (size_t j : gone){dropTrack(j);}
  }

  // copyData is a reference so that turning it off here lasts for the caller's remaining tracks.
  size_t Meta::absorbTrack(const Meta &other, size_t i, bool &copyData){
    const Track &o = other.trackOrDetached(i);
    std::string codec = other.getCodec(i);
    size_t n;
    if (isRawVideo(codec)){
      // Raw video takes frames mode; no table of it carries over, nor of any
      // track after it. NV12 has no frame size: a normal-mode track.
      copyData = false;
      n = addTrack(0, 0, 0, 0, true, Util::rawFrameSize(codec, other.getWidth(i), other.getHeight(i)));
    }else if (copyData){
      // Uses the source's own ring sizes, so the tables that are carried over find the same room.
      n = addTrack(o.fragments.getRCount(), o.keys.getRCount(), o.parts.getRCount(), o.pages.getRCount(), true, 0);
    }else{
      n = addTrack(60, 60, 1800, 10, true, 0);
    }
    if (n == INVALID_TRACK_ID){return n;}
    copyProperties(other, i, n, copyData);
    if (copyData){trackOrDetached(n).track.reflowFrom(o.track);}
    return n;
  }

  // Init data goes in first, so the stored values that follow win over those derived from it.
  void Meta::copyProperties(const Meta &other, size_t i, size_t n, bool withTimes){
    setInit(n, other.getInit(i));
    setID(n, other.getID(i));
    setChannels(n, other.getChannels(i));
    setRate(n, other.getRate(i));
    setWidth(n, other.getWidth(i));
    setHeight(n, other.getHeight(i));
    setSize(n, other.getSize(i));
    setType(n, other.getType(i));
    setCodec(n, other.getCodec(i));
    setLang(n, other.getLang(i));
    // Without the tables the new track holds no media yet, so its times start at 0.
    setFirstms(n, withTimes ? other.getFirstms(i) : 0);
    setLastms(n, withTimes ? other.getLastms(i) : 0);
    setBps(n, other.getBps(i));
    setMaxBps(n, other.getMaxBps(i));
    setFpks(n, other.getFpks(i));
    setEfpks(n, other.getEfpks(i));
    setMissedFragments(n, other.getMissedFragments(i));
    setMinKeepAway(n, other.getMinKeepAway(i));
    // INVALID_TRACK_ID stands for no source and is passed on unchanged, without a lookup.
    size_t source = other.getSourceTrack(i);
    // The source by its id among our own tracks: its index here differs.
    setSourceTrack(n, source == INVALID_TRACK_ID ? source : trackIDToIndex(other.getID(source), getpid()));
    setEncryption(n, other.getEncryption(i));
    setPlayReady(n, other.getPlayReady(i));
    setWidevine(n, other.getWidevine(i));
    setIvec(n, other.getIvec(i));
  }
}// namespace QVSC
