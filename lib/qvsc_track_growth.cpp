// Growing the track list and a track's tables: a bigger page under the same
// name, the content copied over, the old page flagged for its readers.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace QVSC{
  namespace{
    std::string textOf(const Util::RelAccX &table, const Util::RelAccXFieldData &f, uint64_t n){
      return Util::FieldAccX(const_cast<Util::RelAccX *>(&table), f).string(n);
    }

    // One value of record n as the target field's type says; raw bytes as
    // many as both fields hold.
    void copyValue(Util::RelAccX &to, const Util::RelAccXFieldData &tf, const Util::RelAccX &from,
                   const Util::RelAccXFieldData &sf, uint64_t n){
      switch (tf.type & 0xF0){
      case 0x10:
      case 0x20: to.setInt(tf, from.getInt(sf, n), n); break;
      case 0x30: to.setString(tf, textOf(from, sf, n), n); break;
      case 0x40:{
        char *t = to.getPointer(tf, n);
        const char *f = from.getPointer(sf, n);
        if (t && f){memcpy(t, f, tf.size < sf.size ? tf.size : sf.size);}
        break;
      }
      default: break;
      }
    }

    // One field of record n, by name.
    void copyField(Util::RelAccX &to, const Util::RelAccX &from, const char *name, uint64_t n,
                   const char *fromName = 0){
      Util::RelAccXFieldData tf = to.getFieldData(name);
      Util::RelAccXFieldData sf = from.getFieldData(fromName ? fromName : name);
      if (tf && sf){copyValue(to, tf, from, sf, n);}
    }

    struct FieldPair{
      Util::RelAccXFieldData to, from;
    };

    // The named fields both tables have, looked up once for the whole ring.
    std::vector<FieldPair> fieldPairs(const Util::RelAccX &to, const Util::RelAccX &from,
                                      std::initializer_list<const char *> names){
      std::vector<FieldPair> pairs;
      for (const char *n : names){
        FieldPair p{to.getFieldData(n), from.getFieldData(n)};
        if (p.to && p.from){pairs.push_back(p);}
      }
      return pairs;
    }

    // Whole records may be copied as bytes only when both tables hold exactly
    // the named fields at the same places, and each is an integer or raw
    // bytes: a text copy stops at its NUL, another type is not copied.
    bool sameRecordLayout(const Util::RelAccX &to, const Util::RelAccX &from, const std::vector<FieldPair> &pairs,
                          size_t names){
      if (pairs.size() != names || to.getFieldCount() != names || from.getFieldCount() != names ||
          to.getRSize() != from.getRSize() || !to.getRCount() || !from.getRCount()){
        return false;
      }
      for (const FieldPair &p : pairs){
        uint8_t kind = p.to.type & 0xF0;
        if (p.to.type != p.from.type || p.to.size != p.from.size || p.to.offset != p.from.offset ||
            (kind != 0x10 && kind != 0x20 && kind != 0x40)){
          return false;
        }
      }
      return true;
    }

    // Slots slot .. slot+count-1 as one span, null past the table's area.
    char *slotRun(const Util::RelAccX &table, uint64_t slot, uint64_t count){
      uint64_t bytes = count * table.getRSize();
      if (bytes > 0xFFFFFFFFull){return 0;}
      return table.getPointer(Util::RelAccXFieldData(0x40, (uint32_t)bytes, 0), slot);
    }

    // Records first .. end-1 in runs that neither ring wraps inside.
    bool copyRecordRuns(Util::RelAccX &to, const Util::RelAccX &from, uint64_t first, uint64_t end){
      uint64_t toCount = to.getRCount(), fromCount = from.getRCount(), rsize = to.getRSize();
      for (uint64_t r = first; r < end;){
        uint64_t ts = r % toCount, fs = r % fromCount;
        uint64_t run = std::min(end - r, std::min(toCount - ts, fromCount - fs));
        char *t = slotRun(to, ts, run);
        const char *f = slotRun(from, fs, run);
        if (!t || !f){return false;}
        memcpy(t, f, run * rsize);
        r += run;
      }
      return true;
    }

    // A ring copied at the same record numbers: record r lands in slot r
    // modulo the new count, so every key, part and fragment number stays
    // valid for readers.
    void copyRing(Util::RelAccX &to, const Util::RelAccX &from, std::initializer_list<const char *> names){
      if (!to.isReady() || !from.isReady()){return;}
      to.setEndPos(from.getEndPos());
      to.setStartPos(from.getStartPos());
      to.setDeleted(from.getDeleted());
      to.setPresent(from.getPresent());
      uint64_t first, end;
      ringRecords(from, first, end);
      std::vector<FieldPair> pairs = fieldPairs(to, from, names);
      if (sameRecordLayout(to, from, pairs, names.size()) && copyRecordRuns(to, from, first, end)){return;}
      for (uint64_t r = first; r < end; ++r){
        for (const FieldPair &p : pairs){copyValue(to, p.to, from, p.from, r);}
      }
    }

    Util::RelAccX nestedOf(const Util::RelAccX &parent, const char *name){
      Util::RelAccXFieldData f = parent.getFieldData(name);
      char *p = f && !(f.type & 0xF0) ? parent.getPointer(f, 0) : 0;
      return p ? Util::RelAccX(p, false, f.size) : Util::RelAccX();
    }

    // Nothing may point into the old area once it is gone; the writer's
    // frame-rate estimate survives the move.
    void detachTables(Track &t){
      t.track.setReload();
      frameRateEstimator keep = t.fpsEstimator;
      t = Track();
      t.fpsEstimator = keep;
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
    copyStreamContent(Util::RelAccX(copy, false, oldLen));
    bindStreamFields();
    setStreamReady();
    free(copy);
    return true;
  }

  void Meta::copyStreamContent(const Util::RelAccX &from){
    if (!from.isReady()){return;}
    // The instance identifier stays with the stream.
    for (const char *f : {"vod", "live", "source", "uuid", "maxkeepaway", "bufferwindow", "bootmsoffset", "utcoffset",
                          "utcsource", "minfragduration"}){
      copyField(stream, from, f, 0);
    }
    Util::RelAccX list = nestedOf(from, "tracks");
    if (list.isReady()){trackList.reflowFrom(list);}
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

  char *Meta::replaceTrackArea(size_t idx, Track &t, uint64_t newLen){
    if (isMemory){
      char *block = (char *)calloc(1, newLen);
      if (!block){
        FAIL_MSG("Failed to re-allocate memory for track %zu: %s", idx, strerror(errno));
        return 0;
      }
      detachTables(t);
      free(trackMemory[idx]);
      trackMemory[idx] = block;
      trackMemorySizes[idx] = newLen;
      return block;
    }
    detachTables(t);
    IPC::sharedPage &page = trackPages[idx];
    std::string name = page.name;
    page.master = true;
    page.init(name, newLen, true, true, false);
    if (!page.mapped){
      FAIL_MSG("Failed to re-allocate shared memory for track %zu: %s", idx, strerror(errno));
      trackPages.erase(idx);
      return 0;
    }
    page.master = false;
    return page.mapped;
  }

  bool Meta::resizeTrack(size_t idx, size_t fragCount, size_t keyCount, size_t partCount, size_t pageCount,
                         const char *reason, size_t frameSize){
    Track *t = loadedTrack(idx);
    if (!t){return false;}
    if (trackRemovedCallback){trackRemovedCallback(idx);}
    bool inMemory = isMemory && trackMemory.count(idx);
    bool inPage = !isMemory && trackPages.count(idx) && trackPages[idx].mapped;
    char *old = inMemory ? trackMemory[idx] : inPage ? trackPages[idx].mapped : 0;
    uint64_t oldLen = inMemory ? trackMemorySizes[idx] : inPage ? trackPages[idx].len : 0;
    char *copy = old ? (char *)malloc(oldLen) : 0;
    if (!copy){
      FAIL_MSG("Failed to re-allocate memory for track %zu: %s", idx, old ? strerror(errno) : "it has no page");
      return false;
    }
    memcpy(copy, old, oldLen);
    uint64_t newLen = trackPageSize(fragCount, keyCount, partCount, pageCount, frameSize);
    char *area = replaceTrackArea(idx, *t, newLen);
    if (!area){
      free(copy);
      return false;
    }
    t->track = Util::RelAccX(area, false, newLen);
    layoutTrackRecord(*t, fragCount, keyCount, partCount, pageCount, frameSize);
    Util::RelAccX from(copy, false, oldLen);
    if (frameSize){
      MEDIUM_MSG("Track %zu resizing (reason: %s): frameSize %zu -> %zu", idx, reason,
                 (size_t)nestedOf(from, "frames").getFieldData("data").size, frameSize);
    }else{
      MEDIUM_MSG("Track %zu resizing (reason: %s): frags %u->%zu, keys %u->%zu, parts %u->%zu, pages %u->%zu", idx,
                 reason, nestedOf(from, "fragments").getRCount(), fragCount, nestedOf(from, "keys").getRCount(), keyCount,
                 nestedOf(from, "parts").getRCount(), partCount, nestedOf(from, "pages").getRCount(), pageCount);
    }
    copyTrackRecord(*t, from);
    t->track.setReady();
    free(copy);
    return true;
  }

  void Meta::copyTrackRecord(Track &t, const Util::RelAccX &from){
    if (!from.isReady()){return;}
    Util::RelAccX &to = t.track;
    for (const char *f : {"id", "type", "codec", "firstms", "lastms", "bps", "maxbps", "lang", "init", "rate", "size",
                          "channels", "width", "height", "fpks", "efpks", "missedFrags"}){
      copyField(to, from, f, 0);
    }
    copyField(to, from, "nowms", 0, from.hasField("nowms") ? "nowms" : "lastms");
    copyRing(t.frames, nestedOf(from, "frames"), {"time", "data"});
    copyRing(t.parts, nestedOf(from, "parts"), {"size", "duration", "offset"});
    copyRing(t.keys, nestedOf(from, "keys"), {"firstpart", "bpos", "duration", "number", "parts", "time", "size"});
    copyRing(t.fragments, nestedOf(from, "fragments"), {"duration", "keys", "firstkey", "size"});
    copyRing(t.pages, nestedOf(from, "pages"),
             {"firstkey", "keycount", "parts", "size", "avail", "firsttime", "lastkeytime"});
  }
}// namespace QVSC
