// Lookups between media time and positions in a track's index (fragments,
// keys, parts, data pages), the current time of tracks, and the wall-clock
// moment a media time stands for. They answer through the limited key view.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include "lib/stream.h"
#include "lib/timing.h"
#include <atomic>

namespace QVSC{
  namespace{
    const uint64_t BOOT_RETRY_MS = 5000;
    std::atomic<uint64_t> knownBoot(0);
    std::atomic<uint64_t> bootRetryAt(0);

    // The Unix time of the monotonic clock's zero. The controller's value is
    // read once, without waiting; the boot time never changes, so a found
    // value is kept, and a miss is asked again 5 s later at the soonest.
    uint64_t bootTime(){
      uint64_t boot = knownBoot.load();
      if (boot){return boot;}
      uint64_t now = Util::monotonicMs();
      if (now >= bootRetryAt.load()){
        // Set before the lookup, so that other threads arriving meanwhile take the estimate below
        // instead of asking too.
        bootRetryAt.store(now + BOOT_RETRY_MS);
        Util::GlobalPage state;
        JSON::Value v = Util::readGlobalOption("systemBoot", false, state);
        if (v.isInt() && v.asInt() > 0){
          knownBoot.store((uint64_t)v.asInt());
          return (uint64_t)v.asInt();
        }
      }
      // An estimate from the two clocks, not kept, so that a later call can still pick up the
      // controller's value. Unix time 1000000 at monotonic 5000 gives 995000.
      return Util::currentUnixMs() - Util::monotonicMs();
    }
  }// namespace

  uint64_t Meta::getNowms(uint64_t trackIdx) const{
    const Track *trk = loadedTrack(trackIdx);
    if (!trk){return 0;}
    uint64_t now = trk->track.getInt(trk->trackNowmsField);
    return limiterActive && limiterMax < now ? limiterMax : now;
  }

  // Gives the time that the slowest of the tracks has reached. Tracks not loaded or still at 0 are
  // passed over: 0, 8000 and 7500 give 7500. The result is 0 if none counts.
  uint64_t Meta::getNowms(const std::set<size_t> &tracks) const{
    uint64_t best = 0;
    for (size_t idx : tracks){
      auto it = loadedTracks.find(idx);
      if (it == loadedTracks.end()){continue;}
      uint64_t now = it->second.track.getInt(it->second.trackNowmsField);
      if (now && (!best || now < best)){best = now;}
    }
    return best;
  }

  uint64_t Meta::getDuration(uint64_t trackIdx) const{
    const Track *trk = loadedTrack(trackIdx);
    if (!trk){return 0;}
    if (limiterActive){return getLastms(trackIdx) - getFirstms(trackIdx);}
    return trk->track.getInt(trk->trackLastmsField) - trk->track.getInt(trk->trackFirstmsField);
  }

  uint64_t Meta::getTimeForFragmentIndex(uint32_t idx, uint32_t fragmentIdx) const{
    const Track *trk = loadedTrack(idx);
    if (!trk){return 0;}
    // The fragment's start is taken from its first key, looked up in the limited view.
    return getKeys(idx).getTime(Fragments(trk->fragments).getFirstKey(fragmentIdx));
  }

  // Finds the first fragment that ends after the timestamp, so a time before the first valid
  // fragment gives that one. With fragments from 0 to 2000 and 2000 to 4000, time 2000 gives the
  // second. A time past them gives the end index, which is no fragment, so callers have to check
  // for it.
  uint32_t Meta::getFragmentIndexForTime(uint32_t idx, uint64_t timestamp) const{
    const Track *trk = loadedTrack(idx);
    if (!trk){return 0;}
    Keys view = getKeys(idx);
    Fragments frags(trk->fragments);
    uint64_t first = frags.getFirstValid(), end = frags.getEndValid();
    for (uint64_t i = first; i < end; ++i){
      uint64_t start = view.getTime((uint32_t)frags.getFirstKey(i));
      if (timestamp < start + (uint32_t)frags.getDuration(i)){return (uint32_t)i;}
    }
    // A live stream's newest fragment has no duration yet.
    if (end > first && timestamp < getLastms(idx)){return (uint32_t)(end - 1);}
    return (uint32_t)end;
  }

  uint64_t Meta::getTimeForKeyIndex(uint32_t idx, uint32_t keyIdx) const{
    if (!loadedTrack(idx)){return 0;}
    return getKeys(idx).getTime(keyIdx);
  }

  uint32_t Meta::keyIndexIn(const Keys &view, uint64_t timestamp) const{
    uint64_t end = view.getEndValid();
    for (uint64_t i = view.getFirstValid(); i < end; ++i){
      uint64_t start = view.getTime(i);
      // The equality test finds a key whose duration is 0, which the range test misses even at the
      // key's own start time. A time before the first key gives that first key.
      if (start == timestamp || timestamp < start + view.getDuration(i)){return (uint32_t)i;}
    }
    return (uint32_t)end;
  }

  uint32_t Meta::getKeyIndexForTime(uint32_t idx, uint64_t timestamp) const{
    if (!loadedTrack(idx)){return 0;}
    return keyIndexIn(getKeys(idx), timestamp);
  }

  // Finds the first part that starts at or after the timestamp: it picks the key by time, then
  // adds up part durations from there. With a key at 1000 and parts of 40 ms, time 1050 passes
  // 1000 and 1040 and stops at 1080, the third part.
  uint32_t Meta::getPartIndex(uint64_t timestamp, size_t idx) const{
    if (idx == INVALID_TRACK_ID){return 0;}
    const Track *trk = loadedTrack(idx);
    if (!trk){return 0;}
    Keys view = getKeys(idx);
    if (!view.getValidCount()){return 0;}
    uint64_t k = keyIndexIn(view, timestamp);
    // Past the last key, the walk starts from that key. The count test above keeps the subtraction
    // from wrapping.
    if (k >= view.getEndValid()){k = view.getEndValid() - 1;}
    Parts parts(*trk);
    uint64_t p = view.getFirstPart(k), end = parts.getEndValid(), t = view.getTime(k);
    if (p < parts.getFirstValid()){p = parts.getFirstValid();}
    for (; p < end; ++p){
      if (t >= timestamp){return (uint32_t)p;}
      t += parts.getDuration(p);
    }
    return (uint32_t)end;
  }

  // Finds the key that holds the part and adds the durations of the key's parts before it. With a
  // key at 1000 whose first part is 10, part 12 starts at 1000 plus the durations of parts 10 and
  // 11. A result of 0 means not found, though a part at time 0 gives it too.
  uint64_t Meta::partTimeIn(const Keys &view, const Parts &parts, uint64_t part) const{
    if (part < parts.getFirstValid() || part >= parts.getEndValid()){return 0;}
    uint64_t end = view.getEndValid();
    for (uint64_t k = view.getFirstValid(); k < end; ++k){
      uint64_t first = view.getFirstPart(k);
      // Later keys start at later parts, so none of them can hold this one. The test also keeps
      // the next subtraction from wrapping.
      if (part < first){return 0;}
      if (part - first >= view.getParts(k)){continue;}
      uint64_t t = view.getTime(k);
      for (uint64_t p = first > parts.getFirstValid() ? first : parts.getFirstValid(); p < part; ++p){
        t += parts.getDuration(p);
      }
      return t;
    }
    return 0;
  }

  uint64_t Meta::getPartTime(uint32_t partIndex, size_t idx) const{
    if (idx == INVALID_TRACK_ID){return 0;}
    const Track *trk = loadedTrack(idx);
    if (!trk){return 0;}
    return partTimeIn(getKeys(idx), Parts(*trk), partIndex);
  }

  uint64_t Meta::getKeyNumForTime(uint32_t idx, uint64_t time) const{
    auto it = loadedTracks.find(idx);
    if (it == loadedTracks.end()){return 0;}
    Keys keys(it->second);
    uint64_t first = keys.getFirstValid(), end = keys.getEndValid();
    if (first >= end){return INVALID_TRACK_ID;}
    uint64_t answer = first;
    if (keys.isFrames){
      for (uint64_t i = first; i < end && keys.getTime(i) <= time; ++i){answer = i;}
    }else{
      Parts parts(it->second);
      uint64_t partsStart = it->second.parts.getDeleted();
      for (uint64_t i = first; i < end; ++i){
        uint64_t t = keys.getTime(i);
        if (t <= time){
          answer = i;
          continue;
        }
        // The time falls within the last part before this key.
        uint64_t firstPart = keys.getFirstPart(i);
        // With keys at 0 and 2000 and a part of 40 ms before the second, time 1970 lies after 2000
        // - 40 = 1960 and gives the second key, while 1960 still gives the first. The left test
        // leaves out keys whose preceding part is deleted.
        if (firstPart > partsStart && t - parts.getDuration(firstPart - 1) < time){answer = i;}
      }
    }
    DONTEVEN_MSG("Key number for time %llu on track %u is %zu", (unsigned long long)time, idx, (size_t)answer);
    return answer;
  }

  // Finds the last available page that starts at or before the key: with pages starting at keys 0,
  // 10 and 20, key 15 gives the second. If none fits, the first present record is returned,
  // available or not. The early stop relies on pages being in key order.
  uint64_t Meta::getPageIndexForKey(uint32_t idx, uint64_t keyNum) const{
    const Track *trk = loadedTrack(idx);
    if (!trk){return 0;}
    const Util::RelAccX &pages = trk->pages;
    uint64_t answer = firstPresentRecord(pages), end = pages.getEndPos();
    for (uint64_t i = answer; i < end; ++i){
      if (!pages.getInt(trk->pageAvailField, i)){continue;}
      if (pages.getInt(trk->pageFirstKeyField, i) > keyNum){break;}
      answer = i;
    }
    return answer;
  }

  uint64_t Meta::getPageNumberForKey(uint32_t idx, uint64_t keyNum) const{
    const Track *trk = loadedTrack(idx);
    if (!trk){return 0;}
    uint64_t rec = getPageIndexForKey(idx, keyNum);
    // A page's number is its first key number. An index at or past the end names no record, so the
    // answer is then 0.
    return rec < trk->pages.getEndPos() ? trk->pages.getInt(trk->pageFirstKeyField, rec) : 0;
  }

  uint64_t Meta::getPageIndexForKeyExact(uint32_t idx, uint64_t keyNum) const{
    const Track *trk = loadedTrack(idx);
    if (!trk){return INVALID_TRACK_ID;}
    const Util::RelAccX &pages = trk->pages;
    for (uint64_t i = firstPresentRecord(pages); i < pages.getEndPos(); ++i){
      // Availability is not tested here, unlike in getPageIndexForKey, so a listed page is found
      // even while its flag is off.
      if (pages.getInt(trk->pageFirstKeyField, i) == keyNum){return i;}
    }
    return INVALID_TRACK_ID;
  }

  bool Meta::nextPageAvailable(uint32_t idx, size_t currentPage) const{
    const Track *trk = loadedTrack(idx);
    if (!trk){return false;}
    const Util::RelAccX &pages = trk->pages;
    uint64_t end = pages.getEndPos();
    for (uint64_t i = firstPresentRecord(pages); i < end; ++i){
      if (pages.getInt(trk->pageFirstKeyField, i) == currentPage){
        return i + 1 < end && pages.getInt(trk->pageAvailField, i + 1);
      }
    }
    return false;
  }

  // Works like getPageIndexForKey, but by time. nextPage is written only if an available page
  // starts after the time, so callers set it beforehand. Pages starting at 0, 10000 and 20000 with
  // time 12000 give the second as page and the third as nextPage.
  void Meta::getPageNumbersForTime(uint32_t idx, uint64_t time, size_t &page, size_t &nextPage) const{
    const Track *trk = loadedTrack(idx);
    if (!trk){
      page = 0;
      return;
    }
    const Util::RelAccX &pages = trk->pages;
    uint64_t chosen = firstPresentRecord(pages), end = pages.getEndPos();
    for (uint64_t i = chosen; i < end; ++i){
      if (!pages.getInt(trk->pageAvailField, i)){continue;}
      if (pages.getInt(trk->pageFirstTimeField, i) > time){
        nextPage = pages.getInt(trk->pageFirstKeyField, i);
        break;
      }
      chosen = i;
    }
    page = chosen < end ? pages.getInt(trk->pageFirstKeyField, chosen) : 0;
    DONTEVEN_MSG("Page number for time %llu on track %u can be found on page %llu", (unsigned long long)time, idx,
                 (unsigned long long)page);
  }

  uint32_t Meta::biggestFragment(uint32_t idx) const{
    if (!trackList.isReady() || !trackList.getPresent()){return 0;}
    if (idx == INVALID_TRACK_ID){idx = (uint32_t)mainTrack();}
    auto it = loadedTracks.find(idx);
    if (it == loadedTracks.end() || !it->second.fragments.isReady()){return 0;}
    Fragments frags(it->second.fragments);
    uint64_t biggest = 0;
    for (uint64_t i = frags.getFirstValid(); i < frags.getEndValid(); ++i){
      uint64_t d = frags.getDuration(i);
      if (d > biggest){biggest = d;}
    }
    return (uint32_t)biggest;
  }

  // Tries a stored UTC offset first, then, for live streams, the boot time plus the boot offset;
  // otherwise it returns 0 for unknown. Media time 3000, boot time 995000 and offset -5000 give
  // 993000, as the unsigned sum wraps to the right value.
  uint64_t Meta::packetTimeToUnixMs(uint64_t pktTime, uint64_t systemBoot) const{
    uint64_t utc = (uint64_t)getUTCOffset();
    if (utc){return pktTime + utc;}
    if (!getLive()){return 0;}
    if (!systemBoot){systemBoot = bootTime();}
    return pktTime + systemBoot + (uint64_t)getBootMsOffset();
  }

  uint64_t Meta::unixMsToPacketTime(uint64_t unixTime, uint64_t systemBoot) const{
    uint64_t utc = (uint64_t)getUTCOffset();
    if (utc){return unixTime - utc;}
    if (!getLive()){return 0;}
    if (!systemBoot){systemBoot = bootTime();}
    // Undoes packetTimeToUnixMs: 993000 - (-5000 + 995000) = 3000.
    return unixTime - ((uint64_t)getBootMsOffset() + systemBoot);
  }
}// namespace QVSC
