// Raw frames of a frames-mode track, read straight from its page.
#include "lib/qvsc.h"

namespace QVSC{
  namespace{
    // Of the 90-frame ring only the newest 67 are read: the owner overwrites
    // the oldest next, so those may change under a reader.
    const uint64_t READABLE_FRAMES = 67;
    const size_t NEWEST_FRAME = (size_t)-1;
  }// namespace

  bool Meta::frameReadable(const Track &t, uint64_t n){
    uint64_t end = t.frames.getEndPos();
    return n < end && end - n <= READABLE_FRAMES;
  }

  bool Meta::hasEmbeddedFrames(size_t idx) const{
    const Track *t = loadedTrack(idx);
    return t && t->frames.isReady();
  }

  bool Meta::getEmbeddedData(size_t idx, size_t num, char *&data, size_t &len) const{
    const Track *t = loadedTrack(idx);
    if (!t || !t->frames.isReady()){return false;}
    if (num == NEWEST_FRAME){
      uint64_t end = t->frames.getEndPos();
      if (!end){return false;}
      num = end - 1;
    }
    if (!frameReadable(*t, num)){return false;}
    char *p = t->frames.getPointer(t->framesDataField, num);
    if (!p){return false;}
    data = p;
    len = t->framesDataField.size;
    return true;
  }

  bool Meta::getEmbeddedTime(size_t idx, size_t num, uint64_t &time) const{
    const Track *t = loadedTrack(idx);
    if (!t || !t->frames.isReady() || !frameReadable(*t, num)){return false;}
    if (!t->frames.getPointer(t->framesTimeField, num)){return false;}
    time = t->frames.getInt(t->framesTimeField, num);
    return true;
  }
}// namespace QVSC
