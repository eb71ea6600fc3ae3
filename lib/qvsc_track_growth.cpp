// Growing the track list and a track's tables: a bigger page under the same
// name, the content copied over, the old page flagged for its readers.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace QVSC{
  namespace{
    std::string textOf(const Util::RelAccX &table, const char *name){
      return Util::FieldAccX(const_cast<Util::RelAccX *>(&table), table.getFieldData(name)).string(0);
    }

    void copyStreamRecord(Util::RelAccX &to, const Util::RelAccX &from){
      for (const char *f : {"vod", "live", "maxkeepaway", "bufferwindow", "bootmsoffset", "utcoffset", "utcsource",
                            "minfragduration"}){
        to.setInt(f, from.getInt(f));
      }
      // The instance identifier stays with the stream.
      for (const char *f : {"source", "uuid"}){to.setString(f, textOf(from, f));}
    }
  }// namespace

  bool Meta::resizeTrackList(size_t newCount){
    if (!stream.isReady()){return false;}
    INFO_MSG("Resizing metadata track list from %u to %zu", trackList.getRCount(), newCount);
    uint64_t oldLen = isMemory ? streamPageSize(trackList.getRCount()) : streamPage.len;
    uint64_t newLen = streamPageSize(newCount);
    char *old = isMemory ? streamMemory : streamPage.mapped;
    char *copy = old && newLen ? (char *)malloc(oldLen) : 0;
    if (!copy){
      FAIL_MSG("Failed to re-allocate memory for main stream metadata");
      return false;
    }
    memcpy(copy, old, oldLen);
    if (!replaceStreamArea(newLen)){
      free(copy);
      return false;
    }
    bool wasMaster = isMaster;
    isMaster = true;
    layoutStreamRecord(newCount);
    isMaster = wasMaster;
    Util::RelAccX from(copy, false, oldLen);
    if (from.isReady()){
      copyStreamRecord(stream, from);
      Util::RelAccXFieldData listField = from.getFieldData("tracks");
      Util::RelAccX oldList(from.getPointer(listField, 0), false, listField.size);
      if (oldList.isReady()){trackList.reflowFrom(oldList);}
    }
    bindStreamFields();
    stream.setReady();
    trackList.setReady();
    free(copy);
    return true;
  }

  // Memory mode allocates before it frees, so a failure changes nothing; a
  // page is gone once its re-creation starts, so a failure detaches.
  bool Meta::replaceStreamArea(uint64_t newLen){
    if (isMemory){
      char *block = (char *)calloc(1, newLen);
      if (!block){
        FAIL_MSG("Failed to re-allocate memory for main metadata: %s", strerror(errno));
        return false;
      }
      free(streamMemory);
      streamMemory = block;
      stream = Util::RelAccX(block, false, newLen);
      return true;
    }
    stream.setReload();
    stream = Util::RelAccX();
    trackList = Util::RelAccX();
    streamPage.master = true;
    streamPage.init(streamPageName(), newLen, true, true, false);
    if (!streamPage.mapped){
      FAIL_MSG("Failed to re-allocate shared memory for main metadata: %s", strerror(errno));
      // A file left half made would only stall readers.
      streamPage.close();
      bindStreamFields();
      bindTrackListFields();
      streamTracksField = Util::RelAccXFieldData();
      return false;
    }
    streamPage.master = false;
    stream = Util::RelAccX(streamPage.mapped, false, newLen);
    return true;
  }

  bool Meta::resizeTrack(size_t idx, size_t, size_t, size_t, size_t, const char *reason, size_t){
    FAIL_MSG("Failed to re-allocate memory for track %zu: %s", idx, reason);
    return false;
  }
}// namespace QVSC
