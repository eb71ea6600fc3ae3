// Whole-metadata copies: into process memory, and back out under new pages.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include <unistd.h>

namespace QVSC{
  namespace{
    uint64_t atLeast(uint64_t value, uint64_t floor){return value > floor ? value : floor;}
  }// namespace

  Track *Meta::copyTrackFrom(size_t idx, const Track &source, const std::string &name){
    uint64_t frameSize = source.isFramesMode() ? source.frames.getFieldData("data").size : 0;
    uint64_t frags = atLeast(source.fragments.getRCount(), 60);
    uint64_t keyCount = atLeast(source.keys.getRCount(), 60);
    uint64_t partCount = atLeast(source.parts.getRCount(), 1800);
    uint64_t pageCount = atLeast(source.pages.getRCount(), 10);
    uint64_t size = trackPageSize(frags, keyCount, partCount, pageCount, frameSize);
    char *area = createTrackArea(idx, name, size);
    if (!area){
      FAIL_MSG("Could not create track page %s", Util::logSafe(name).c_str());
      return 0;
    }
    Track &t = loadedTracks[idx];
    t.track = Util::RelAccX(area, false, size);
    layoutTrackRecord(t, frags, keyCount, partCount, pageCount, frameSize);
    copyTrackRecord(t, source.track);
    t.track.setReady();
    return &t;
  }

  void Meta::makeMemoryCopy(const Meta &other){
    reset();
    uint64_t slots = atLeast(other.trackList.getRCount(), 4);
    openStreamMemory(slots);
    layoutStreamRecord(slots);
    copyStreamContent(other.stream);
    setStreamReady();
    uint64_t end = other.listEnd();
    for (uint64_t i = 0; i < end; ++i){
      auto it = other.loadedTracks.find(i);
      // A track the other has not loaded stays an empty slot.
      if (it != other.loadedTracks.end() && it->second.track.isReady()){copyTrackFrom(i, it->second, "");}
    }
  }

  void Meta::republish(const std::string &name){
    Meta copy("", true, true);
    copy.makeMemoryCopy(*this);
    std::string target = name.empty() ? streamName : name;
    openLaidOut(target, copy.trackList.getRCount(), true, true);
    // A page that another master left ready is taken over as it is.
    bool fresh = !stream.isReady();
    if (!fresh && copy.trackList.getRCount() > trackList.getRCount()){resizeTrackList(copy.trackList.getRCount());}
    // Pages first: readers load a track once the list names it valid.
    std::set<size_t> made;
    for (const auto &it : copy.loadedTracks){
      if (copyTrackFrom(it.first, it.second, trackPageName(streamName, getpid(), it.first))){made.insert(it.first);}
    }
    copyStreamContent(copy.stream);
    for (size_t i : made){trackList.setString(trackListPageField, trackPageName(streamName, getpid(), i), i);}
    if (fresh){setStreamReady();}
    unlockTracks();
  }
}// namespace QVSC
