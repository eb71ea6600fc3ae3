// Adding tracks, and the validity marks that decide which tracks a reader
// sees.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include "lib/timing.h"
#include <atomic>
#include <cstdlib>
#include <unistd.h>

namespace QVSC{
  namespace{
    // Every page name we form goes through a buffer of this size.
    const size_t NAME_BUFFER = 300;

    // A table of 0 records can never hold one.
    size_t orDefault(size_t count, size_t fallback){return count ? count : fallback;}

    // Frame mode needs just the frames table. Otherwise all four tables must be ready, so one that
    // did not fit its page fails the whole track.
    bool layoutHolds(const Track &t){
      if (!t.track.isReady()){return false;}
      if (t.isFramesMode()){return t.frames.isReady();}
      return t.parts.isReady() && t.keys.isReady() && t.fragments.isReady() && t.pages.isReady();
    }
  }// namespace

  std::string trackPageName(const std::string &stream, uint64_t pid, size_t idx){
    return "/VrnTrak" + stream + "@" + std::to_string(pid) + "-" + std::to_string(idx);
  }

  uint64_t Meta::listEnd() const{
    // A list that is not ready has no checked layout, and records of size 0
    // hold nothing, however many a foreign page claims; any other count is
    // held by the list's area, which was checked on attaching.
    if (!trackList.isReady() || !trackList.getRSize()){return 0;}
    uint64_t end = trackList.getEndPos();
    uint64_t count = trackList.getRCount();
    // Records read after this fence are at least as new as the end position read before it.
    std::atomic_thread_fence(std::memory_order_acquire);
    // An end position of 12 in a list of 8 records gives 8, so callers never index past the area.
    return end < count ? end : count;
  }

  // Returns zeroed memory or a fresh page, registered under idx for later resizing and removal. On
  // failure it returns null and leaves no entry behind.
  char *Meta::createTrackArea(size_t idx, const std::string &name, uint64_t size){
    if (isMemory){
      char *block = (char *)calloc(1, size);
      if (!block){return 0;}
      trackMemory[idx] = block;
      trackMemorySizes[idx] = size;
      return block;
    }
    IPC::sharedPage &page = trackPages[idx];
    page.init(name, size, true, true, false);
    if (!page.mapped){
      forgetTrackArea(idx);
      return 0;
    }
    // The file outlives this object's handle; dropTrack removes it.
    page.master = false;
    return page.mapped;
  }

  // Gives up the area for good. Turning master back on makes the erased handle take the page file
  // with it, where forgetTrack() drops only the handle.
  void Meta::forgetTrackArea(size_t idx){
    if (isMemory){
      auto it = trackMemory.find(idx);
      if (it != trackMemory.end()){free(it->second);}
      trackMemory.erase(idx);
      trackMemorySizes.erase(idx);
      return;
    }
    auto it = trackPages.find(idx);
    if (it == trackPages.end()){return;}
    it->second.master = true;
    trackPages.erase(it);
  }

  size_t Meta::addTrack(size_t fragCount, size_t keyCount, size_t partCount, size_t pageCount, bool markValid,
                        size_t frameSize){
    // Declared outside the block below so that it lives until the function returns, past the
    // append to the list.
    IPC::semaphore lock;
    // A master still laying its page out holds the semaphore already.
    if (!isMemory && !layoutLock.locked()){
      if (!openTrackLock(lock)){
        FAIL_MSG("Could not open semaphore to add track!");
        return INVALID_TRACK_ID;
      }
      lock.wait();
    }
    if (!isMemory){
      if (stream.isExit()){
        lock.close();
        FAIL_MSG("Not adding track: stream is shutting down");
        return INVALID_TRACK_ID;
      }
      // Must follow the wait: another process may have added tracks or replaced the list page
      // meanwhile, and the index below has to come from the current list.
      reloadIfChanged();
    }
    if (!frameSize){
      fragCount = orDefault(fragCount, 60);
      keyCount = orDefault(keyCount, 60);
      partCount = orDefault(partCount, 1800);
      pageCount = orDefault(pageCount, 10);
    }
    // The new track takes the slot just past the end, which stays outside the readers' range until
    // appendListRecord() runs.
    size_t idx = trackList.getEndPos();
    std::string name = trackPageName(streamName, getpid(), idx);
    uint64_t size = trackPageSize(fragCount, keyCount, partCount, pageCount, frameSize);
    bool room = listHasRoomFor(idx);
    // The tests run before anything is created: the list must have or gain a slot, the name must
    // fit, and no loaded track may hold idx, since its area would be overwritten.
    char *area = room && name.size() < NAME_BUFFER && !loadedTracks.count(idx) ? createTrackArea(idx, name, size) : 0;
    if (area){
      Track &t = loadedTracks[idx];
      t.track = Util::RelAccX(area, false, size);
      layoutTrackRecord(t, fragCount, keyCount, partCount, pageCount, frameSize);
      // layoutHolds() tests this mark first, so it has to be set before the check.
      t.track.setReady();
      if (!layoutHolds(t)){
        loadedTracks.erase(idx);
        forgetTrackArea(idx);
        area = 0;
      }
    }
    if (!area){
      FAIL_MSG("Could not create track page %s", Util::logSafe(name).c_str());
      return INVALID_TRACK_ID;
    }
    // Listing comes last, so a failure above leaves no record pointing at a missing page.
    appendListRecord(idx, name, INVALID_TRACK_ID);
    // Follows the append because setListInt() refuses an index that is not in the list.
    if (markValid){setValid(idx, newTrackValidValue);}
    return idx;
  }

  // Doubles a full list, with a floor of 4: index 0 asks for 4 records, index 4 in a list of 4
  // asks for 8. False means the resize failed.
  bool Meta::listHasRoomFor(size_t idx){
    return idx < trackList.getRCount() || resizeTrackList(idx * 2 > 4 ? idx * 2 : 4);
  }

  // The fields are filled before the append moves the end, so a reader bounded by listEnd() does
  // not meet a half-written record.
  void Meta::appendListRecord(size_t idx, const std::string &page, uint64_t source){
    trackList.setString(trackListPageField, page, idx);
    trackList.setInt(trackListPidField, getpid(), idx);
    trackList.setInt(trackListSourceTidField, source, idx);
    trackList.appendRecords(1);
  }

  void Meta::setLastUpdated(size_t idx){setListInt(idx, trackListLastUpdateField, Util::monotonicSecs());}

  void Meta::setValid(size_t idx, uint8_t value){
    setLastUpdated(idx);
    setListInt(idx, trackListValidField, value);
  }

  std::set<size_t> Meta::getValidTracks(bool skipEmpty) const{
    std::set<size_t> valid;
    if (!*this && !isMemory){
      INFO_MSG("Shared metadata not ready yet - no tracks valid");
      return valid;
    }
    uint64_t end = listEnd();
    uint64_t me = getpid();
    for (uint64_t i = 0; i < end; ++i){
      uint8_t v = (uint8_t)trackList.getInt(trackListValidField, i);
      uint64_t pid = trackList.getInt(trackListPidField, i);
      // A track counts when its mark shares a bit with the filter. Our own process also sees its
      // tracks under any other non-zero mark.
      if (!(v & trackValidFilter) && !(v && pid == me)){continue;}
      auto it = loadedTracks.find(i);
      if (it == loadedTracks.end() || !it->second.track.isReady()){continue;}
      const Track &t = it->second;
      if (skipEmpty && ((t.frames.isReady() && !t.frames.getPresent()) || (t.parts.isReady() && !t.parts.getPresent()))){
        continue;
      }
      // An excludedPid of 0 excludes nobody.
      if (excludedPid && excludedPid == pid){continue;}
      uint64_t source = trackList.getInt(trackListSourceTidField, i);
      // An encrypted copy hides its source.
      if (source != INVALID_TRACK_ID && trackList.getPointer(trackListEncryptionField, i) &&
          *trackList.getPointer(trackListEncryptionField, i)){
        valid.erase(source);
      }
      valid.insert(i);
    }
    return valid;
  }

  // Returns 0 when no track is valid.
  uint64_t Meta::getLastUpdated() const{
    uint64_t newest = 0;
    for (size_t i : getValidTracks()){
      uint64_t t = trackList.getInt(trackListLastUpdateField, i);
      if (t > newest){newest = t;}
    }
    return newest;
  }
}// namespace QVSC
