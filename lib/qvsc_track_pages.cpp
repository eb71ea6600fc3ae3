// Following other processes: loading the listed track pages, noticing
// replaced pages, and the check of listed page names.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include "lib/timing.h"
#include <atomic>

namespace QVSC{
  namespace{
    // A client maps the file's real length; this is only what it declares.
    const uint64_t TRACK_PAGE_DECLARED = 67108864;
    // A page that never became ready is not waited for again before this.
    const uint64_t RETRY_MS = 30000;
    // The same limit addTrack() applies to the names it creates; a lower one here would refuse
    // pages it made.
    const size_t NAME_BUFFER = 300;
    const uint64_t DATA_PAGE_DECLARED = 41943040;

    // Tests from up to but not including to. An empty range fails, so a name with a missing number
    // is refused.
    bool allDigits(const std::string &s, size_t from, size_t to){
      if (from >= to){return false;}
      for (size_t i = from; i < to; ++i){
        if (s[i] < '0' || s[i] > '9'){return false;}
      }
      return true;
    }
  }// namespace

  // Whoever can write the stream page names the files we open, and the
  // master removes them: only our own stream's track page names will do.
  bool Meta::acceptTrackPageName(const std::string &name) const{
    std::string prefix = "/VrnTrak" + streamName + "@";
    if (name.size() >= NAME_BUFFER || name.compare(0, prefix.size(), prefix)){return false;}
    // The search starts after the prefix, so a dash in the stream name is not taken for the
    // separator. For stream "live", "/VrnTraklive@1234-0" passes, while "/VrnTraklive@1234-" and
    // "/VrnTraklive@12a-0" fail.
    size_t dash = name.find('-', prefix.size());
    return dash != std::string::npos && allDigits(name, prefix.size(), dash) && allDigits(name, dash + 1, name.size());
  }

  void Meta::loadTrack(size_t idx, bool reloading){
    std::string name = listString(idx, trackListPageField);
    VERYHIGH_MSG("%s track: %s", reloading ? "Reloading" : "Loading", Util::logSafe(name).c_str());
    if (!acceptTrackPageName(name)){
      WARN_MSG("Not loading track %zu: its page %s is not a track page of stream %s", idx, Util::logSafe(name).c_str(),
               Util::logSafe(streamName).c_str());
      // A refused name would fail again on each pass, so the wait also keeps the warning from
      // flooding the log.
      forgetTrack(idx, RETRY_MS);
      return;
    }
    IPC::sharedPage &page = trackPages[idx];
    page.init(name, TRACK_PAGE_DECLARED, false, false, false);
    if (!page.mapped){
      WARN_MSG("Failed to load page %s, retrying later", Util::logSafe(name).c_str());
      // No wait here: the next pass may try again at once.
      forgetTrack(idx, 0);
      return;
    }
    Track &t = loadedTracks[idx];
    // Uses the length really mapped, not the declared one.
    t.attach(page.mapped, page.len);
    if (!t.track.isReady()){
      WARN_MSG("Track page %s did not become ready; trying again in %llu s", Util::logSafe(name).c_str(),
               (unsigned long long)(RETRY_MS / 1000));
      forgetTrack(idx, RETRY_MS);
      return;
    }
    trackRetryAt.erase(idx);
  }

  // Drops our view only and leaves the page file to its owner. A non-zero retryMs sets the
  // earliest next attempt: 30000 at clock 100000 gives 130000. Zero clears any wait.
  void Meta::forgetTrack(size_t idx, uint64_t retryMs){
    loadedTracks.erase(idx);
    trackPages.erase(idx);
    if (retryMs){
      trackRetryAt[idx] = Util::monotonicMs() + retryMs;
    }else{
      trackRetryAt.erase(idx);
    }
  }

  bool Meta::retryDue(size_t idx) const{
    auto it = trackRetryAt.find(idx);
    return it == trackRetryAt.end() || Util::monotonicMs() >= it->second;
  }

  void Meta::loadListedTracks(){
    uint64_t end = listEnd();
    for (uint64_t i = 0; i < end; ++i){
      if (!trackList.getInt(trackListValidField, i) || loadedTracks.count(i) || !retryDue(i)){continue;}
      loadTrack(i, false);
    }
  }

  void Meta::reloadStreamPage(){
    INFO_MSG("Reloading entire metadata");
    // Both accessors point into the mapping, so they are dropped before the page closes.
    stream = Util::RelAccX();
    trackList = Util::RelAccX();
    streamPage.close();
    std::string name = streamPageName();
    streamPage.init(name, 0, false, true, false);
    if (!streamPage.mapped){
      INFO_MSG("Page %s not found", Util::logSafe(name).c_str());
      return;
    }
    stream = Util::RelAccX(streamPage.mapped, true, streamPage.len);
    if (trackRemovedCallback){
      // Runs before the maps are cleared, so the callback still finds each track loaded.
      for (const auto &it : loadedTracks){trackRemovedCallback(it.first);}
    }
    trackPages.clear();
    loadedTracks.clear();
    trackRetryAt.clear();
    streamTracksField = stream.getFieldData("tracks");
    bindStreamFields();
    refresh();
  }

  // Returns true when something was reloaded or a load was tried, even if that load failed.
  // Indexes and pointers taken earlier may then be stale.
  bool Meta::reloadIfChanged(){
    if (isMemory){return false;}
    if (!stream.isReady() || !stream.getPointer(streamTracksField)){
      INFO_MSG("No track pointer, not refreshing.");
      return false;
    }
    bool flagged = stream.isReload() || stream.isExit();
    std::atomic_thread_fence(std::memory_order_acquire);
    if (flagged){
      reloadStreamPage();
      return true;
    }
    bool changed = false;
    uint64_t end = listEnd();
    // The hot path of every follower: `valid` bytes at a fixed stride (the
    // walk stays below the record count, so no slot wraps), and the loaded
    // tracks walked alongside instead of looked up.
    uint64_t stride = trackList.getRSize();
    // Checking the last record's pointer covers the whole walk. With 5 records of 100 bytes, the
    // first valid byte lies 400 bytes before it. Other field types go through getInt().
    const char *last = end ? trackList.getPointer(trackListValidField, end - 1) : 0;
    bool direct = last && trackListValidField.type == 0x10;
    const char *valid = direct ? last - (end - 1) * stride : 0;
    auto it = loadedTracks.begin();
    for (uint64_t i = 0; i < end; ++i){
      while (it != loadedTracks.end() && it->first < i){++it;}
      bool loaded = it != loadedTracks.end() && it->first == i;
      if (!(direct ? valid[i * stride] : trackList.getInt(trackListValidField, i))){continue;}
      // A loaded track is left alone unless its page is flagged as replaced; one not loaded is
      // left until its wait is over.
      if (loaded ? !it->second.track.isReload() : !retryDue(i)){continue;}
      std::atomic_thread_fence(std::memory_order_acquire);
      if (trackRemovedCallback){trackRemovedCallback(i);}
      changed = true;
      loadTrack(i, loaded);
      // loadTrack() may have erased or inserted entry i, so the old iterator cannot be used
      // further.
      it = loadedTracks.upper_bound(i);
    }
    return changed;
  }

  // Does nothing for a track that getValidTracks() leaves out, so a repeated drop is harmless.
  void Meta::dropTrack(size_t idx){
    if (getValidTracks().count(idx)){removeTrack(idx);}
  }

  void Meta::removeTrack(size_t idx){
    if (trackRemovedCallback){trackRemovedCallback(idx);}
    auto it = loadedTracks.find(idx);
    if (it != loadedTracks.end() && it->second.pages.isReady()){
      const Track &t = it->second;
      uint64_t first, end;
      ringRecords(t.pages, first, end);
      // The data page names come from the pages table, so this loop must run before the track area
      // is released below.
      for (uint64_t r = first; r < end; ++r){
        if (!t.pages.getInt(t.pageAvailField, r)){continue;}
        IPC::sharedPage data(dataPageName(idx, (uint32_t)t.pages.getInt(t.pageFirstKeyField, r)), DATA_PAGE_DECLARED,
                             false, false, false);
        // Opened as a client, then made master, so the page file goes when this handle does.
        data.master = true;
      }
    }
    forgetTrackArea(idx);
    loadedTracks.erase(idx);
    // Only the mark is cleared. The record keeps its slot, so the indexes of other tracks do not
    // shift.
    if (inTrackList(idx)){trackList.setInt(trackListValidField, 0, idx);}
  }

  std::string Meta::dataPageName(size_t idx, uint32_t firstKey) const{
    return "/VrnData" + streamName + "@" + std::to_string(idx) + "_" + std::to_string(firstKey);
  }

  void Meta::removeEmptyTracks(){
    reloadIfChanged();
    // The loop runs over a returned copy, so dropping tracks inside it is fine. The set holds
    // loaded tracks only, which is what at() relies on.
    for (size_t idx : getValidTracks()){
      const Track &t = loadedTracks.at(idx);
      // A table that is not ready does not count as empty.
      if ((t.frames.isReady() && !t.frames.getPresent()) || (t.parts.isReady() && !t.parts.getPresent())){
        dropTrack(idx);
      }
    }
  }
}// namespace QVSC
