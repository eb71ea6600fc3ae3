// Tracks found by id, and the track times as the time limiter shows them.
#include "lib/qvsc.h"

namespace QVSC{
  size_t Meta::trackIDToIndex(size_t trackID, size_t pid) const{
    uint64_t end = listEnd();
    for (uint64_t i = 0; i < end; ++i){
      if (trackList.getInt(trackListIdField, i) != trackID){continue;}
      if (pid && trackList.getInt(trackListPidField, i) != pid){continue;}
      return i;
    }
    return INVALID_TRACK_ID;
  }

  uint64_t Meta::getFirstms(size_t idx) const{
    uint64_t first = recordInt(idx, &Track::trackFirstmsField);
    return limiterActive && first < limiterMin ? limiterMin : first;
  }

  uint64_t Meta::getLastms(size_t idx) const{
    uint64_t last = recordInt(idx, &Track::trackLastmsField);
    if (!limiterActive || limiterMax >= last){return last;}
    uint64_t end = limiterMax;
    // One limited end per track slot, when the limiter keeps them.
    if (idx < limitedEnds.size() / sizeof(uint64_t)){
      memcpy(&end, (const char *)limitedEnds + idx * sizeof(uint64_t), sizeof(uint64_t));
    }
    return end < last ? end : last;
  }
}// namespace QVSC
