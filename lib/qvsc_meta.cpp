// The metadata object: its modes, the stream page (name, size, creation and
// attachment), the memory-mode block, resetting and the usability tests.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include <cstdlib>
#include <cstring>
#include <vector>

namespace QVSC{
  namespace{
    // Every name we build from a stream name goes through a buffer of this size.
    const size_t NAME_BUFFER = 300;
    const char *const PAGE_PREFIX = "/VrnMeta";
    const char *const SEM_PREFIX = "/VrnSemTRKS";
    const uint64_t LAYOUT_WAIT_MS = 5000;

    std::string pageName(const std::string &stream){return PAGE_PREFIX + stream;}
    std::string semName(const std::string &stream){return SEM_PREFIX + stream;}
  }// namespace

  uint64_t streamPageSize(uint64_t slots){
    if (slots > (0xFFFFFFFFull - 761) / 1897){return 0;}
    // The tracks entry carries its size in 2 bytes below 65,536, else in 4.
    return (148 + 1897 * slots < 65536 ? 915 : 917) + 1897 * slots;
  }

  // Stream names are outside input and end up in paths and semaphore names.
  bool acceptStreamName(const std::string &name){
    const char *why = 0;
    if (name.find('\0') != std::string::npos){
      why = "it holds a NUL byte";
    }else if (name.find('/', 1) != std::string::npos){
      why = "it holds a '/'";
    }else if (name.find("..") != std::string::npos){
      why = "it holds \"..\"";
    }else if (strlen(SEM_PREFIX) + name.size() >= NAME_BUFFER){
      why = "it is too long";
    }
    if (!why){return true;}
    FAIL_MSG("Refusing stream name %s: %s", Util::logSafe(name).c_str(), why);
    return false;
  }

  Meta::Meta(const std::string &name, bool master, bool autoBackOff)
      : version(4), excludedPid(0), isMaster(master && name.size()), limiterMin(0), limiterMax(0),
        limiterActive(false), streamMemory(0), isMemory(false){
    attach(name, master, autoBackOff);
  }

  Meta::~Meta(){reset();}

  void Meta::attach(const std::string &name, bool master, bool autoBackOff){
    openLaidOut(name, 4, master, autoBackOff);
    if (isMaster && !stream.isReady()){setStreamReady();}
    unlockTracks();
  }

  void Meta::openLaidOut(const std::string &name, uint64_t slots, bool master, bool autoBackOff){
    reset();
    if (name.empty()){
      openStreamMemory(slots);
    }else{
      openStreamPage(name, slots, master, autoBackOff);
    }
    layoutStreamRecord(slots);
  }

  void Meta::setStreamReady(){
    stream.setReady();
    trackList.setReady();
  }

  void Meta::lockTracks(uint64_t waitMs){
    if (layoutLock.locked()){return;}
    if (!openTrackLock(layoutLock)){
      WARN_MSG("Could not open the track semaphore of stream %s", Util::logSafe(streamName).c_str());
      return;
    }
    if (!layoutLock.tryWaitFor(waitMs)){
      WARN_MSG("Track semaphore of stream %s stayed locked for %llu ms; going on without it",
               Util::logSafe(streamName).c_str(), (unsigned long long)waitMs);
    }
  }

  void Meta::unlockTracks(){layoutLock.close();}

  bool Meta::openTrackLock(IPC::semaphore &sem) const{
    if (!sem){sem.open(semName(streamName).c_str(), O_CREAT | O_RDWR, 0777, 1);}
    return sem;
  }

  std::string Meta::streamPageName() const{return pageName(streamName);}

  void Meta::openStreamPage(const std::string &name, uint64_t slots, bool master, bool autoBackOff){
    isMaster = master;
    isMemory = false;
    if (!acceptStreamName(name)){
      streamName.clear();
      stream = Util::RelAccX();
      return;
    }
    if (master){HIGH_MSG("Creating meta page for stream %s", Util::logSafe(name).c_str());}
    streamName = name;
    std::string page = pageName(name);
    uint64_t size = streamPageSize(slots);
    if (!size){
      FAIL_MSG("No stream page holds %llu track slots", (unsigned long long)slots);
      stream = Util::RelAccX();
      return;
    }
    if (!master){
      streamPage.init(page, size, false, autoBackOff, false);
      if (streamPage.mapped){
        stream = Util::RelAccX(streamPage.mapped, true, streamPage.len);
      }else{
        if (autoBackOff){INFO_MSG("Page %s not found", Util::logSafe(page).c_str());}
        stream = Util::RelAccX();
      }
      return;
    }
    lockTracks(LAYOUT_WAIT_MS);
    streamPage.init(page, size, false, false, false);
    if (streamPage.mapped){
      Util::RelAccX found(streamPage.mapped, false, streamPage.len);
      // Without the lock another master may be laying this page out now.
      if (found.isReady() || !layoutLock.locked()){
        FAIL_MSG("Re-claiming page %s", Util::logSafe(page).c_str());
        printBacktrace();
        stream = std::move(found);
        return;
      }
      // A dead master's remains (never made ready, or too short for its own
      // layout): laying fields out over them would define them twice.
      WARN_MSG("Replacing unfinished page %s", Util::logSafe(page).c_str());
      streamPage.master = true;
      streamPage.close();
    }
    streamPage.init(page, size, true, true, false);
    streamPage.master = false;
    if (!streamPage.mapped){
      FAIL_MSG("Could not create page %s", Util::logSafe(page).c_str());
      stream = Util::RelAccX();
      return;
    }
    stream = Util::RelAccX(streamPage.mapped, false, streamPage.len);
  }

  void Meta::openStreamMemory(uint64_t slots){
    isMemory = true;
    uint64_t size = streamPageSize(slots);
    streamMemory = size ? (char *)calloc(1, size) : 0;
    if (!streamMemory){
      FAIL_MSG("Could not allocate %llu bytes of stream metadata", (unsigned long long)size);
      stream = Util::RelAccX();
      return;
    }
    stream = Util::RelAccX(streamMemory, false, size);
  }

  // Another process replaced our page (it grew the track list): its readers
  // follow the new page, so that one has to carry the exit signal.
  void Meta::raiseExitOnCurrentPage(){
    IPC::sharedPage current(pageName(streamName), 0, false, false, false);
    if (!current.mapped){return;}
    Util::RelAccX table(current.mapped, false, current.len);
    if (table.isReady()){table.setExit();}
  }

  void Meta::reset(){
    jitterTimers.clear();
    if (!isMemory && isMaster){
      // Dropping the master's tracks takes the semaphore; a lock that cannot
      // be had within a second does not stop the cleanup.
      if (streamName.size()){lockTracks(1000);}
      // Every mapped page goes, hidden tracks too, not only the valid ones.
      std::vector<uint64_t> mapped;
      for (const auto &it : trackPages){
        if (it.second.mapped){mapped.push_back(it.first);}
      }
      for (uint64_t idx : mapped){removeTrack(idx);}
      if (streamPage.mapped && stream.isReady()){
        if (stream.isReload()){raiseExitOnCurrentPage();}
        stream.setExit();
      }
      streamPage.master = true;
      if (streamName.size() && layoutLock){
        // Waiters on the old semaphore get it back before its name goes.
        while (layoutLock.locked()){layoutLock.post();}
        layoutLock.unlink();
      }
    }
    layoutLock.close();
    stream = Util::RelAccX();
    trackList = Util::RelAccX();
    streamPage.close();
    if (trackRemovedCallback){
      for (const auto &it : loadedTracks){trackRemovedCallback(it.first);}
    }
    trackPages.clear();
    loadedTracks.clear();
    trackRetryAt.clear();
    // Blocks go last: the callbacks above may still read the tracks.
    if (isMemory){
      isMemory = false;
      free(streamMemory);
      streamMemory = 0;
      for (auto &it : trackMemory){free(it.second);}
      trackMemory.clear();
      trackMemorySizes.clear();
    }
    isMaster = true;
    streamName.clear();
  }

  Meta::operator bool() const{return !isMemory && streamPage.mapped && !stream.isExit();}

  bool Meta::exists() const{
    if (isMemory){return true;}
    if (!streamPage.exists()){return false;}
    for (const auto &it : trackPages){
      if (!it.second.exists()){return false;}
    }
    return true;
  }
}// namespace QVSC
