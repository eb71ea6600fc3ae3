// Track pages across processes, with real pages under /dev/shm and forked
// children: loading and following tracks, list and table growth, adding
// from many processes at once, removing tracks and their files, hostile
// page names, page creation that the file size limit makes fail, copies,
// readers that reload while the stream page is replaced.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include "lib/timing.h"
#include "test/support/log_capture.h"
#include "test/support/media_harness.h"
#include "test/support/util_fixtures.h"
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using TestSupport::LogCapture;

namespace{
  // Runs on /dev/shm because the page files appear there under their page names, so the tests can
  // look for them as plain files. Forked children open the same pages as the parent.
  class TrackPagesTest : public VornTest::MediaTest{
  protected:
    TrackPagesTest() : MediaTest("/dev/shm"){}

    // Page names start with a slash, as in /VrnTrak; it is dropped before the name goes behind the
    // suite folder.
    std::string fileOf(const std::string &pageName) const{return tmp.suiteDir() + pageName.substr(1);}

    // The track page files of a stream in the suite folder.
    std::vector<std::string> trackFiles(const std::string &stream) const{
      std::vector<std::string> found;
      for (const std::string &f : VornTest::folderEntries(tmp.suiteDir())){
        // 8 is the 7 letters of VrnTrak plus the @ behind the stream name. The @ keeps a stream
        // called ab from being counted for one called a.
        if (!f.compare(0, 8 + stream.size(), "VrnTrak" + stream + "@")){found.push_back(f);}
      }
      return found;
    }

    // Blocks until the child wrote a byte (it reached its waiting point).
    static bool await(int fd){
      // False at end of file or on an error. A byte sent early stays in the pipe, so a signal
      // before the wait is not lost.
      char c;
      return read(fd, &c, 1) == 1;
    }

    // One byte wakes one waiting process; its value is not looked at. The name hides the C
    // function inside this class, which is why a test below writes ::signal.
    static void signal(int fd){
      char c = 1;
      if (write(fd, &c, 1) != 1){perror("write");}
    }

    // A track record of another version over track i's block in memory mode,
    // one record, not ready yet.
    static Util::RelAccX olderTrackRecord(QVSC::Meta &m, size_t i, std::initializer_list<Util::RelAccXFieldDef> fields){
      // The block is cleared first, so that nothing of the present layout is left. The caller sets
      // the values, marks the record ready and then attaches the track again, since the loaded
      // track still holds fields of the layout before.
      char *block = m.trackMemory.at(i);
      uint64_t len = m.trackMemorySizes.at(i);
      memset(block, 0, len);
      Util::RelAccX old(block, false, len);
      old.defineFields(fields);
      old.setRCount(1);
      old.appendRecords(1);
      return old;
    }

    static void addAudio(QVSC::Meta &m, uint32_t id){
      size_t i = m.addTrack();
      m.setType(i, "audio");
      m.setCodec(i, "AAC");
      m.setID(i, id);
      m.setRate(i, 44100);
      m.setChannels(i, 2);
    }
  };

  // Must exist before a child is started, so that both processes hold its ends: fd[0] reads, fd[1]
  // writes.
  struct Pipe{
    int fd[2];
    Pipe(){
      if (pipe(fd)){perror("pipe");}
    }
    ~Pipe(){
      close(fd[0]);
      close(fd[1]);
    }
  };
}// namespace

TEST_F(TrackPagesTest, AClientLoadsTheTracksWithTheirFields){
  std::string name = newStream();
  QVSC::Meta m(name, true, false);
  addAudio(m, 1);
  size_t v = m.addTrack();
  m.setType(v, "video");
  m.setWidth(v, 1280);
  m.setHeight(v, 720);
  m.setLang(v, "eng");
  // Not marked valid: listed, but no reader loads it.
  ASSERT_EQ(m.addTrack(60, 60, 1800, 10, false, 0), 2u);
  // A failed EXPECT in a forked child would not count in the parent, so each check returns its own
  // number and the parent asks for 0.
  EXPECT_EQ(inChild([&]() -> int{
              QVSC::Meta c(name, false, true);
              // Three tracks are listed but two are loaded, as the third was added with false and
              // so is not marked valid.
              if (c.loadedTracks.size() != 2 || c.trackList.getPresent() != 3){return 1;}
              if (c.getType(0) != "audio" || c.getCodec(0) != "AAC" || c.getID(0) != 1 || c.getRate(0) != 44100){
                return 2;
              }
              if (c.getWidth(v) != 1280 || c.getHeight(v) != 720 || c.getLang(v) != "eng"){return 3;}
              if (c.getValidTracks() != std::set<size_t>({0, 1})){return 4;}
              // Nothing changed: nothing to say.
              LogCapture log(DLVL_DONTEVEN);
              bool changed = c.reloadIfChanged();
              std::string text = log.finish();
              return changed || text.size() ? 5 : 0;
            }),
            0);
}

TEST_F(TrackPagesTest, AClientFollowsTheListGrowing){
  std::string name = newStream();
  QVSC::Meta m(name, true, false);
  for (uint32_t id = 1; id <= 4; ++id){addAudio(m, id);}
  Pipe loaded, added;
  pid_t child = startChild([&]() -> int{
    QVSC::Meta c(name, false, true);
    if (c.loadedTracks.size() != 4){return 1;}
    signal(loaded.fd[1]);
    if (!await(added.fd[0])){return 2;}
    if (!c.reloadIfChanged()){return 3;}
    // The list now has 8 records, of which 5 are used, and the tracks loaded before the growth
    // must still read right.
    if (c.trackList.getRCount() != 8 || c.trackList.getPresent() != 5 || c.loadedTracks.size() != 5){return 4;}
    for (uint32_t i = 0; i < 5; ++i){
      if (c.getID(i) != i + 1 || c.getRate(i) != 44100){return 5;}
    }
    return 0;
  });
  // Adding before the child has loaded four tracks would let it open the grown list at once, with
  // nothing to follow.
  ASSERT_TRUE(await(loaded.fd[0]));
  addAudio(m, 5);
  signal(added.fd[1]);
  EXPECT_EQ(waitChild(child), 0);
}

TEST_F(TrackPagesTest, AClientFollowsATrackGrowing){
  std::string name = newStream();
  QVSC::Meta m(name, true, false);
  size_t i = m.addTrack(60, 60, 1800, 10, true, 0);
  m.setRate(i, 22050);
  QVSC::Track &t = m.loadedTracks.at(i);
  // Fills all 60 key records with values that name their place: key 2 gets number 1002 and time
  // 80. They are counted by appendRecords after that, so no reader sees a record without its
  // values.
  for (uint64_t k = 0; k < 60; ++k){
    t.keys.setInt(t.keyNumberField, 1000 + k, k);
    t.keys.setInt(t.keyTimeField, 40 * k, k);
  }
  t.keys.appendRecords(60);
  Pipe loaded, grown;
  pid_t child = startChild([&]() -> int{
    QVSC::Meta c(name, false, true);
    if (!c.loadedTracks.count(i)){return 1;}
    signal(loaded.fd[1]);
    if (!await(grown.fd[0])){return 2;}
    // Told while the old page is still mapped: it can still be read.
    uint32_t seen = 0;
    c.trackRemovedCallback = [&](uint64_t idx){seen = c.getRate(idx);};
    LogCapture log(DLVL_VERYHIGH);
    bool changed = c.reloadIfChanged();
    std::string text = log.finish();
    // The page name holds the process id of its maker, here the parent, hence getppid().
    if (!changed || text.find("Reloading track: " + QVSC::trackPageName(name, getppid(), i)) == std::string::npos){
      return 3;
    }
    // The first value was read by the callback from the old page, the second comes from the new
    // one.
    if (seen != 22050 || c.getRate(i) != 22050){return 6;}
    const QVSC::Track &ct = c.loadedTracks.at(i);
    if (ct.keys.getRCount() != 120 || ct.keys.getEndPos() != 60 || ct.keys.getDeleted() != 0){return 4;}
    for (uint64_t k = 0; k < 60; ++k){
      if (ct.keys.getInt(ct.keyNumberField, k) != 1000 + k || ct.keys.getInt(ct.keyTimeField, k) != 40 * k){return 5;}
    }
    return 0;
  });
  ASSERT_TRUE(await(loaded.fd[0]));
  ASSERT_TRUE(m.resizeTrack(i, 60, 120, 1800, 10, "not enough keys"));
  signal(grown.fd[1]);
  EXPECT_EQ(waitChild(child), 0);
}

TEST_F(TrackPagesTest, EightProcessesAddThroughOneGrowth){
  std::string name = newStream();
  QVSC::Meta m(name, true, false);
  Pipe results;
  std::vector<pid_t> children;
  for (int k = 0; k < 8; ++k){
    // No child waits for another, so the adds and the growth of the list can overlap in any order.
    children.push_back(startChild([&]() -> int{
      QVSC::Meta c(name, false, true);
      size_t idx = c.addTrack();
      if (idx == QVSC::INVALID_TRACK_ID){return 1;}
      char b = (char)idx;
      return write(results.fd[1], &b, 1) == 1 ? 0 : 2;
    }));
  }
  for (pid_t c : children){EXPECT_EQ(waitChild(c), 0);}
  std::vector<int> got;
  for (int k = 0; k < 8; ++k){
    char b;
    ASSERT_EQ(read(results.fd[0], &b, 1), 1);
    got.push_back(b);
  }
  // The order of arrival is open; after sorting, a doubled or missing index would show.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7}));
  m.reloadIfChanged();
  EXPECT_EQ(m.trackList.getRCount(), 8u);
  EXPECT_EQ(m.trackList.getPresent(), 8u);
  EXPECT_EQ(m.loadedTracks.size(), 8u);
  for (size_t i = 0; i < 8; ++i){
    EXPECT_TRUE(fileExists(fileOf(m.trackList.getPointer(m.trackListPageField, i)))) << i;
  }
  // The master's reset has to clear the children's pages as well as its own, and with them the
  // stream page and the semaphore.
  m.reset();
  EXPECT_TRUE(trackFiles(name).empty());
  EXPECT_FALSE(fileExists(pagePath(name)));
  EXPECT_FALSE(fileExists(semaphorePath(name)));
}

TEST_F(TrackPagesTest, AMastersResetRemovesHiddenTracksToo){
  std::string name = newStream();
  QVSC::Meta m(name, true, false);
  addAudio(m, 1);
  ASSERT_EQ(inChild([&]() -> int{
              QVSC::Meta c(name, false, true);
              QVSC::newTrackValidValue = 0x02;
              return c.addTrack() == 1 ? 0 : 1;
            }),
            0);
  // The child set its global in its own memory, so this process is not affected by it. 0x02 & 0x01
  // is 0, which hides the child's track from m while track 0 stays visible.
  QVSC::trackValidFilter = 0x01;
  m.reloadIfChanged();
  EXPECT_EQ(m.getValidTracks(), std::set<size_t>({0}));
  // Later tests in this process share the global, so it goes back to 0xFF.
  QVSC::trackValidFilter = 0xFF;
  EXPECT_EQ(trackFiles(name).size(), 2u);
  m.reset();
  EXPECT_TRUE(trackFiles(name).empty());
  EXPECT_FALSE(fileExists(semaphorePath(name)));
}

TEST_F(TrackPagesTest, DroppingATrackRemovesTheDataPagesThatHoldData){
  std::string name = newStream();
  QVSC::Meta m(name, true, false);
  size_t i = m.addTrack();
  addAudio(m, 2);
  QVSC::Track &t = m.loadedTracks.at(i);
  // Pages 0 and 20 count as holding data, page 10 does not. Each gets a file of its own, so that
  // the drop can be seen to remove two and leave one.
  uint32_t avail[] = {1, 0, 7};
  for (uint32_t r = 0; r < 3; ++r){
    t.pages.setInt(t.pageFirstKeyField, r * 10, r);
    t.pages.setInt(t.pageAvailField, avail[r], r);
    IPC::sharedPage data(m.dataPageName(i, r * 10), 4096, true, false, false);
    ASSERT_TRUE(data.mapped);
    // Keeps the file when data goes out of scope, since dropTrack is what has to remove it.
    data.master = false;
  }
  t.pages.appendRecords(3);
  std::string page = fileOf(m.trackList.getPointer(m.trackListPageField, i));
  ASSERT_TRUE(fileExists(page));
  m.dropTrack(i);
  EXPECT_FALSE(fileExists(fileOf(m.dataPageName(i, 0))));
  EXPECT_TRUE(fileExists(fileOf(m.dataPageName(i, 10))));
  EXPECT_FALSE(fileExists(fileOf(m.dataPageName(i, 20))));
  EXPECT_FALSE(fileExists(page));
  EXPECT_EQ(m.trackList.getInt(m.trackListValidField, i), 0u);
  EXPECT_FALSE(m.loadedTracks.count(i));
  EXPECT_EQ(m.getValidTracks(), std::set<size_t>({1}));
  // No longer valid: a second drop does nothing.
  m.dropTrack(i);
  // The drop left this file, so the test removes it itself.
  unlink(fileOf(m.dataPageName(i, 10)).c_str());
}

TEST_F(TrackPagesTest, MemoryModeDropFreesTheBlock){
  QVSC::Meta m("", true, true);
  m.addTrack();
  size_t raw = m.addTrack(0, 0, 0, 0, true, 64);
  // One frame is enough for the track to count as not empty; track 0 has nothing and goes.
  m.loadedTracks.at(raw).frames.appendRecords(1);
  m.removeEmptyTracks();
  EXPECT_EQ(m.getValidTracks(), std::set<size_t>({raw}));
  EXPECT_FALSE(m.trackMemory.count(0));
  EXPECT_FALSE(m.trackMemorySizes.count(0));
  m.dropTrack(raw);
  EXPECT_TRUE(m.trackMemory.empty());
}

TEST_F(TrackPagesTest, HostilePageNamesAreNeitherLoadedNorRemoved){
  std::string name = newStream();
  std::string other = newStream();
  QVSC::Meta m(name, true, false);
  addAudio(m, 1);
  // A real file under another stream's page name, and one outside the folder.
  std::string decoy = QVSC::trackPageName(other, 1, 0);
  IPC::sharedPage victim(decoy, 4096, true, false, false);
  ASSERT_TRUE(victim.mapped);
  // With master off, victim leaves the file alone; it is turned on again at the end so that the
  // file goes with it.
  victim.master = false;
  ASSERT_TRUE(VornTest::writeFile(tmp.dir() + "/x", "keep"));
  // In turn: a path that climbs out of the folder, a page of another stream, the bare prefix, and
  // no name.
  const char *hostile[] = {"/VrnTrak../../x", decoy.c_str(), "/VrnTrak", ""};
  for (const char *bad : hostile){
    SCOPED_TRACE(bad);
    size_t i = m.trackList.getEndPos();
    // A full list has to grow first, as the record is written by hand at the index behind the
    // last.
    if (i >= m.trackList.getRCount()){ASSERT_TRUE(m.resizeTrackList(i * 2));}
    m.trackList.setString(m.trackListPageField, bad, i);
    m.trackList.setInt(m.trackListValidField, 0xFF, i);
    m.trackList.appendRecords(1);
    LogCapture log(DLVL_WARN);
    EXPECT_EQ(inChild([&]() -> int{
                QVSC::Meta c(name, false, true);
                // 1 means the bad page was loaded, 2 that the good track 0 was lost along with it.
                return c.loadedTracks.count(i) ? 1 : c.loadedTracks.count(0) ? 0 : 2;
              }),
              0);
    m.reloadIfChanged();
    EXPECT_FALSE(m.loadedTracks.count(i));
    EXPECT_NE(log.finish().find("Not loading track"), std::string::npos);
  }
  // A reset that took the listed names as they are would remove the other stream's page and the
  // file outside the folder.
  m.reset();
  EXPECT_TRUE(fileExists(fileOf(decoy)));
  EXPECT_TRUE(fileExists(tmp.dir() + "/x"));
  victim.master = true;
}

TEST_F(TrackPagesTest, PageCreationFailsCleanlyUnderTheFileSizeLimit){
  std::string name = newStream();
  // Runs in a child, since the limit and the ignored signal hold for a whole process. By default
  // SIGXFSZ ends the process; when it is ignored, growing a file past the limit fails with EFBIG,
  // and the code under test gets to handle the error.
  EXPECT_EQ(inChild([&]() -> int{
              ::signal(SIGXFSZ, SIG_IGN);
              struct rlimit lim = {2000000, RLIM_INFINITY};
              QVSC::Meta m(name, true, false);
              for (uint32_t id = 1; id <= 4; ++id){addAudio(m, id);}
              // A track page of 1,067,595 bytes cannot be made under 1 MB.
              lim.rlim_cur = 1000000;
              // Changes the soft limit and leaves the hard one unlimited, so that the inner child
              // can raise it again.
              if (setrlimit(RLIMIT_FSIZE, &lim)){return 1;}
              LogCapture log(DLVL_FAIL);
              // Grows the list first, while that still fits, so the add below fails on its track
              // page and not on the list.
              m.resizeTrackList(8);
              if (m.addTrack() != QVSC::INVALID_TRACK_ID){return 2;}
              std::string text = log.finish();
              if (text.find("Could not create track page") == std::string::npos){return 3;}
              if (m.loadedTracks.size() != 4 || m.trackPages.size() != 4 || m.trackList.getPresent() != 4){return 4;}
              // The semaphore was given back: another process can add.
              if (inChild([&]() -> int{
                    // The limit is inherited, so it has to be lifted here or this add would fail
                    // as well.
                    struct rlimit big = {RLIM_INFINITY, RLIM_INFINITY};
                    setrlimit(RLIMIT_FSIZE, &big);
                    QVSC::Meta c(name, false, true);
                    // Index 4 shows that the failed add used up no record.
                    return c.addTrack() == 4 ? 0 : 1;
                  }, 10000)){
                return 5;
              }
              // Growing a track: its tables are detached, nothing points into the old page.
              LogCapture grow(DLVL_FAIL);
              if (m.resizeTrack(0, 60, 120, 1800, 10, "not enough keys")){return 6;}
              if (grow.finish().find("Failed to re-allocate shared memory for track 0") == std::string::npos){return 7;}
              // The track stays in loadedTracks without a page behind it, so getters have to fall
              // back to 0 and not touch unmapped memory.
              if (m.loadedTracks.at(0).keys.isReady() || m.getRate(0) != 0){return 8;}
              LogCapture write(DLVL_WARN);
              m.setRate(0, 48000);
              if (write.finish().find("Track 0 has no usable page") == std::string::npos){return 12;}
              // Growing the list past the limit: the stream tables are detached.
              lim.rlim_cur = 10000;
              if (setrlimit(RLIMIT_FSIZE, &lim)){return 9;}
              m.reloadIfChanged();
              // A stream page with 16 list records does not fit in 10000 bytes, so growing fails
              // and both tables are detached.
              if (m.resizeTrackList(16) || m.stream.isReady() || m.trackList.isReady()){return 10;}
              if (m.addTrack() != QVSC::INVALID_TRACK_ID || m.getType(1) != ""){return 11;}
              return 0;
            }),
            0);
  // The child was the master of every page, also of the one its own child added.
  EXPECT_TRUE(trackFiles(name).empty());
}

TEST_F(TrackPagesTest, GrowingKeepsRecordNumbers){
  QVSC::Meta m("", true, true);
  size_t i = m.addTrack(60, 60, 1800, 10, true, 0);
  QVSC::Track &t = m.loadedTracks.at(i);
  // Sets up a ring that has dropped 100 keys and holds 100 to 159. A record sits in the slot of
  // its number modulo the record count, here 100 % 60 = 40; with 120 records that becomes 100, so
  // copying the table as one block would put the keys in the wrong slots.
  t.keys.setDeleted(100);
  t.keys.setStartPos(100);
  t.keys.setEndPos(160);
  t.keys.setPresent(60);
  for (uint64_t k = 100; k < 160; ++k){t.keys.setInt(t.keyNumberField, k, k);}
  m.setLastms(i, 9000);
  m.setType(i, "video");
  LogCapture log(DLVL_MEDIUM);
  ASSERT_TRUE(m.resizeTrack(i, 60, 120, 1800, 10, "not enough keys"));
  std::string text = log.finish();
  EXPECT_NE(text.find("Track 0 resizing (reason: not enough keys): frags 60->60, keys 60->120, parts 1800->1800, "
                      "pages 10->10"),
            std::string::npos)
      << text;
  const QVSC::Track &g = m.loadedTracks.at(i);
  EXPECT_EQ(g.keys.getRCount(), 120u);
  // The counters go over as they are: key 130 must still be found under that number.
  EXPECT_EQ(g.keys.getDeleted(), 100u);
  EXPECT_EQ(g.keys.getStartPos(), 100u);
  EXPECT_EQ(g.keys.getEndPos(), 160u);
  EXPECT_EQ(g.keys.getPresent(), 60u);
  for (uint64_t k = 100; k < 160; ++k){EXPECT_EQ(g.keys.getInt(g.keyNumberField, k), k);}
  // Key 100 now sits in slot 100 (was 40).
  EXPECT_EQ(g.keys.getPointer(g.keyNumberField, 100) - g.keys.getPointer(g.keyNumberField, 0), 100 * 40);
  EXPECT_EQ(m.trackMemorySizes.at(i), QVSC::trackPageSize(60, 120, 1800, 10, 0));
  EXPECT_EQ(g.track.getInt(g.trackNowmsField), 9000u);
  EXPECT_EQ(m.getType(i), "video");
}

namespace{
  // A value per record and field name; signed fields read it back
  // sign-extended, so both sides compare masked to the field's width.
  uint64_t widthMask(const Util::RelAccXFieldData &f){return f.size >= 8 ? ~0ull : (1ull << (8 * f.size)) - 1;}
  // The record number sets the value and the hash tells fields apart, so a value that lands in a
  // wrong record or field shows up. std::hash need not give the same result in another run, but
  // both sides are computed in this one.
  uint64_t valueOf(uint64_t r, const std::string &field){return r * 7919 + std::hash<std::string>()(field) % 100000;}

  // Records first .. end-1 of a ring that has wrapped, every integer field set.
  void fillRing(Util::RelAccX &t, uint64_t first, uint64_t end){
    // Needs end - first to be at most the record count, or later records would overwrite earlier
    // ones. Values are written by record number, and the table finds the slot.
    t.setDeleted(first);
    t.setStartPos((uint32_t)first);
    t.setEndPos(end);
    t.setPresent((uint32_t)(end - first));
    for (const std::string &name : t.getFieldNames()){
      Util::RelAccXFieldData d = t.getFieldData(name);
      for (uint64_t r = first; r < end; ++r){t.setInt(d, valueOf(r, name), r);}
    }
  }

  // The first value of the named fields that did not follow its record.
  std::string ringMismatch(const Util::RelAccX &t, const std::vector<std::string> &names, uint64_t first,
                           uint64_t end){
    for (const std::string &name : names){
      Util::RelAccXFieldData d = t.getFieldData(name);
      // A field that the table does not have gives a false d and is skipped, as its value had
      // nowhere to go.
      for (uint64_t r = first; d && r < end; ++r){
        uint64_t got = t.getInt(d, r) & widthMask(d), want = valueOf(r, name) & widthMask(d);
        if (got != want){
          return name + " of record " + std::to_string(r) + ": " + std::to_string(got) + " != " + std::to_string(want);
        }
      }
    }
    return "";
  }
}// namespace

// Two growths move wrapped rings by different strides: every value of every
// record stays with its record number.
TEST_F(TrackPagesTest, WrappedRingsGrownTwiceKeepEveryValue){
  QVSC::Meta m("", true, true);
  size_t i = m.addTrack(60, 60, 1800, 10, true, 0);
  // The member pointer reaches the same table before and after growing. The ranges start beyond
  // one full round: parts 5000 to 6799 fill all 1800 slots from slot 1400 on, and pages 13 to 19
  // take slots 3 to 9.
  struct Ring{
    Util::RelAccX QVSC::Track::*table;
    uint64_t first, end;
  } rings[] = {{&QVSC::Track::parts, 5000, 6800},
               {&QVSC::Track::keys, 100, 160},
               {&QVSC::Track::fragments, 75, 101},
               {&QVSC::Track::pages, 13, 20}};
  for (const Ring &g : rings){fillRing(m.loadedTracks.at(i).*g.table, g.first, g.end);}
  // This growth changes the record count of the keys alone, the next one that of all four tables.
  // Part 5000 then moves from slot 1400 to 5000 % 3700 = 1300.
  ASSERT_TRUE(m.resizeTrack(i, 60, 120, 1800, 10, "not enough keys"));
  ASSERT_TRUE(m.resizeTrack(i, 120, 250, 3700, 25, "not enough parts"));
  const QVSC::Track &t = m.loadedTracks.at(i);
  for (const Ring &g : rings){
    const Util::RelAccX &grown = t.*g.table;
    SCOPED_TRACE(grown.getRCount());
    EXPECT_EQ(grown.getDeleted(), g.first);
    EXPECT_EQ(grown.getEndPos(), g.end);
    EXPECT_EQ(ringMismatch(grown, grown.getFieldNames(), g.first, g.end), "");
  }
}

// Keys of a page laid out otherwise (fields in another order, one wider, some
// missing) are copied by name: a byte copy would shift every value.
TEST_F(TrackPagesTest, KeysOfAnotherLayoutAreCopiedByName){
  struct Case{
    const char *what;
    std::vector<Util::RelAccXFieldDef> keys;
  } cases[] = {
      {"another order",
       {{"size", 0x13, 0}, {"time", 0x17, 0}, {"parts", 0x13, 0}, {"number", 0x13, 0}, {"duration", 0x13, 0},
        {"bpos", 0x17, 0}, {"firstpart", 0x17, 0}}},
      {"fewer and wider", {{"number", 0x17, 0}, {"time", 0x17, 0}, {"spare", 0x13, 0}}},
  };
  for (const Case &c : cases){
    SCOPED_TRACE(c.what);
    QVSC::Meta m("", true, true);
    size_t i = m.addTrack();
    // Leaves room for eight records of 40 bytes, as wide as the present keys, and 200 bytes more
    // for the nested table's own description.
    Util::RelAccX old = olderTrackRecord(m, i, {{"id", 0x13, 0}, {"lastms", 0x17, 0}, {"keys", 0x01, 8 * 40 + 200}});
    Util::RelAccX keys(old.getPointer("keys"), false, old.getFieldData("keys").size);
    for (const Util::RelAccXFieldDef &d : c.keys){keys.defineField(d.name, d.type, d.size);}
    keys.setRCount(8);
    keys.setReady();
    // Keys 10 to 17 fill all eight slots, beginning at 10 % 8 = 2.
    fillRing(keys, 10, 18);
    // The record becomes ready last, after the nested table is complete.
    old.setReady();
    std::vector<std::string> made = keys.getFieldNames();
    // Looks up the fields anew; without it the track would read the block through the layout from
    // before.
    m.loadedTracks.at(i).attach(m.trackMemory.at(i), m.trackMemorySizes.at(i));
    ASSERT_TRUE(m.resizeTrack(i, 60, 60, 1800, 10, "not enough keys"));
    const Util::RelAccX &grown = m.loadedTracks.at(i).keys;
    EXPECT_EQ(grown.getEndPos(), 18u);
    // The list in made can hold spare, for which the grown table has no field, so that one is
    // passed over. A number that was 8 bytes wide is compared by the width it has now.
    EXPECT_EQ(ringMismatch(grown, made, 10, 18), "");
  }
}

TEST_F(TrackPagesTest, FramesGrowAndShrinkByTheirFrameSize){
  QVSC::Meta m("", true, true);
  size_t i = m.addTrack(0, 0, 0, 0, true, 1000);
  {
    QVSC::Track &t = m.loadedTracks.at(i);
    for (uint64_t f = 0; f < 3; ++f){
      t.frames.setInt(t.framesTimeField, 40 * f, f);
      // Frame 0 is full of a, frame 1 of b and frame 2 of c, so swapped or shifted frames would
      // show.
      memset(t.frames.getPointer(t.framesDataField, f), 'a' + (int)f, 1000);
    }
    t.frames.appendRecords(3);
  }
  struct Step{
    // The larger size keeps the 1000 bytes and fills up with zeros; going back must cut off just
    // that tail.
    size_t size;
    const char *log;
  } steps[] = {{2000, "frameSize 1000 -> 2000"}, {1000, "frameSize 2000 -> 1000"}};
  for (const Step &s : steps){
    SCOPED_TRACE(s.size);
    LogCapture log(DLVL_MEDIUM);
    ASSERT_TRUE(m.resizeTrack(i, 0, 0, 0, 0, "bigger frames", s.size));
    EXPECT_NE(log.finish().find(s.log), std::string::npos);
    const QVSC::Track &t = m.loadedTracks.at(i);
    EXPECT_EQ(t.frames.getFieldData("data").size, s.size);
    EXPECT_EQ(t.frames.getEndPos(), 3u);
    for (uint64_t f = 0; f < 3; ++f){
      const char *d = t.frames.getPointer(t.framesDataField, f);
      EXPECT_EQ(t.frames.getInt(t.framesTimeField, f), 40 * f);
      EXPECT_EQ(std::string(d, 1000), std::string(1000, 'a' + (int)f));
      // Asked only where the frame has a byte 1000; at size 1000 that byte is outside the frame.
      if (s.size > 1000){EXPECT_EQ(d[1000], 0);}
    }
  }
}

TEST_F(TrackPagesTest, APageWithoutNowmsReadsLastms){
  QVSC::Meta m("", true, true);
  size_t i = m.addTrack();
  Util::RelAccX old = olderTrackRecord(m, i, {{"id", 0x13, 0}, {"lastms", 0x17, 0}});
  old.setInt("lastms", 4321);
  old.setReady();
  m.loadedTracks.at(i).attach(m.trackMemory.at(i), m.trackMemorySizes.at(i));
  const QVSC::Track &t = m.loadedTracks.at(i);
  // The record has no nowms, so this field has to lead to lastms.
  EXPECT_EQ(t.track.getInt(t.trackNowmsField), 4321u);
  EXPECT_FALSE(t.trackRateField);
  EXPECT_EQ(m.getRate(i), 0u);
  ASSERT_TRUE(m.resizeTrack(i, 60, 60, 1800, 10, "not enough parts"));
  const QVSC::Track &g = m.loadedTracks.at(i);
  // Looked up by name here: the resized page has a nowms field of its own, and it starts with the
  // old lastms.
  EXPECT_EQ(g.track.getInt(g.track.getFieldData("nowms")), 4321u);
}

TEST_F(TrackPagesTest, APageThatNeverBecomesReadyIsNotWaitedForAgainSoon){
  std::string name = newStream();
  QVSC::Meta m(name, true, false);
  addAudio(m, 1);
  // The listed page exists, but nobody ever lays it out.
  std::string stuck = QVSC::trackPageName(name, 1, 1);
  IPC::sharedPage never(stuck, 4096, true, false, false);
  ASSERT_TRUE(never.mapped);
  // Lists the page by hand as record 1, with the valid value 0xFF, so that clients try to load it.
  m.trackList.setString(m.trackListPageField, stuck, 1);
  m.trackList.setInt(m.trackListValidField, 0xFF, 1);
  m.trackList.appendRecords(1);
  EXPECT_EQ(inChild([&]() -> int{
              QVSC::Meta c(name, false, true);
              if (c.loadedTracks.count(1) || !c.loadedTracks.count(0)){return 1;}
              uint64_t start = Util::monotonicMs();
              for (int k = 0; k < 5; ++k){
                if (c.reloadIfChanged()){return 2;}
              }
              // The first attach may take long, hence the 40000 below. The five calls after it
              // have to finish within one second and report no change, so they cannot each be
              // waiting for the page again.
              return Util::monotonicMs() - start < 1000 ? 0 : 3;
            }, 40000),
            0);
}

TEST_F(TrackPagesTest, AfterRepublishingANewClientLoadsEveryTrack){
  std::string name = newStream();
  QVSC::Meta m(name, true, false);
  m.setUUID("u-1");
  for (uint32_t id = 1; id <= 5; ++id){addAudio(m, id);}
  QVSC::Track &t = m.loadedTracks.at(2);
  t.parts.setInt(t.partSizeField, 777, 0);
  t.parts.appendRecords(1);
  // An empty name republishes under the present one, as the next check shows.
  m.republish("");
  EXPECT_EQ(m.streamName, name);
  EXPECT_EQ(m.loadedTracks.size(), 5u);
  EXPECT_EQ(inChild([&]() -> int{
              QVSC::Meta c(name, false, true);
              if (c.getValidTracks() != std::set<size_t>({0, 1, 2, 3, 4}) || c.getUUID() != "u-1"){return 1;}
              for (uint32_t i = 0; i < 5; ++i){
                if (c.getID(i) != i + 1 || c.getRate(i) != 44100 || c.getCodec(i) != "AAC"){return 2;}
              }
              const QVSC::Track &ct = c.loadedTracks.at(2);
              return ct.parts.getEndPos() == 1 && ct.parts.getInt(ct.partSizeField, 0) == 777 ? 0 : 3;
            }),
            0);
  m.reset();
  EXPECT_TRUE(trackFiles(name).empty());
}

TEST_F(TrackPagesTest, AMemoryCopyHoldsWhatTheSourceLoaded){
  QVSC::Meta src("", true, true);
  for (uint32_t id = 1; id <= 5; ++id){addAudio(src, id);}
  // Index 3 stays listed but is no longer loaded, a state the copy has to reproduce.
  src.loadedTracks.erase(3);
  QVSC::Meta copy("", true, true);
  copy.makeMemoryCopy(src);
  EXPECT_TRUE(copy.isMemory);
  EXPECT_TRUE(copy.stream.isReady());
  EXPECT_EQ(copy.trackList.getRCount(), 8u);
  EXPECT_EQ(copy.trackList.getPresent(), 5u);
  EXPECT_FALSE(copy.loadedTracks.count(3));
  EXPECT_EQ(copy.getValidTracks(), std::set<size_t>({0, 1, 2, 4}));
  EXPECT_EQ(copy.getRate(4), 44100u);
  // Comes from the track list, as the copy has no loaded track 3: the fourth addAudio gave it id
  // 4.
  EXPECT_EQ(copy.getID(3), 4u);
}

namespace{
  // This and the boot offset differ from what a blank page gives, an empty source and 0, so
  // halfMade can tell the two apart.
  const char *const GROWN_SOURCE = "push://growing";
  const int64_t GROWN_BOOT = 123456789;

  // What the readers tell the writer, in memory that every forked process
  // shares: how many fresh stream pages each one checked, and why it stopped.
  struct ReaderBoard{
    static const int READERS = 3;
    std::atomic<uint32_t> checked[READERS];
    std::atomic<bool> done;
    char why[READERS][256];
  };

  // What is wrong with a stream page that a reader took for the current one;
  // most is the largest count of valid tracks seen so far.
  std::string halfMade(const QVSC::Meta &c, size_t &most){
    // These fields were set before the first reader started, so a default value here means that
    // the page was taken before its content was copied.
    if (!c.getLive()){return "live reads 0";}
    if (c.getSource() != GROWN_SOURCE){return "source reads '" + c.getSource() + "'";}
    if (c.getBootMsOffset() != GROWN_BOOT){return "boot offset reads " + std::to_string(c.getBootMsOffset());}
    uint64_t n = c.trackList.getPresent();
    for (uint64_t i = 0; i < n; ++i){
      const char *page = c.trackList.getPointer(c.trackListPageField, i);
      // The present count already covers this record, so a blank name or a process id of 0 means
      // that it was counted before it was filled.
      if (!page || !*page || !c.trackList.getInt(c.trackListPidField, i)){
        return "list record " + std::to_string(i) + " of " + std::to_string(n) + " is blank";
      }
    }
    size_t valid = c.getValidTracks().size();
    // Tracks are only added while the readers run, so the count may rise but not fall.
    if (valid < most){return "valid tracks fell from " + std::to_string(most) + " to " + std::to_string(valid);}
    most = valid;
    return "";
  }

  // The file behind the stream page the reader maps now.
  ino_t pageFile(const QVSC::Meta &c){
    // A replacement has the same name but another inode. fstat goes by the open handle, so it
    // tells which file this reader has, even after the name leads elsewhere.
    struct stat st;
    return fstat(c.streamPage.handle, &st) ? 0 : st.st_ino;
  }

  // Reloads in a tight loop and checks every fresh page it lands on.
  int followReplacements(const std::string &name, ReaderBoard *board, int r){
    VornTest::LevelGuard quiet(DLVL_WARN);
    QVSC::Meta c(name, false, true);
    size_t most = 0;
    uint32_t pages = 0;
    // Leaves the reason in shared memory for the parent and returns 1 as the result of the child.
    auto fail = [&](const std::string &what){
      snprintf(board->why[r], sizeof board->why[r], "%s, after %u fresh pages", what.c_str(), pages);
      return 1;
    };
    std::string bad = halfMade(c, most);
    if (bad.size()){return fail(bad);}
    ino_t checked = pageFile(c);
    board->checked[r] = ++pages;
    while (!board->done){
      c.reloadIfChanged();
      // Losing the page counts as a failure at any moment, since the writer keeps the stream until
      // done is set.
      if (!c.stream.isReady()){return fail("lost the stream page");}
      // Not replaced yet, already checked, or the old file again before its
      // name went (the next call moves on).
      if (c.stream.isReload() || c.stream.isExit() || pageFile(c) == checked){continue;}
      bad = halfMade(c, most);
      if (bad.size()){return fail(bad);}
      // Remembering the file keeps a page from being counted again on the next pass, and the
      // writer's rounds rely on that.
      checked = pageFile(c);
      board->checked[r] = ++pages;
    }
    return 0;
  }
}// namespace

// Readers that reload while the writer replaces the stream page, by growing
// the list or by republishing, find each new page whole once it is ready:
// every listed record, every valid track they had, the stream's fields.
TEST_F(TrackPagesTest, ReadersNeverSeeAReplacedStreamPageHalfMade){
  struct Case{
    const char *what;
    int rounds;
    std::function<void(QVSC::Meta &, int)> replace;
  } cases[] = {
      {"growing the list", 40,
       [](QVSC::Meta &m, int round){
         // One record more is enough to ask for a new page each round. A track comes every second
         // round, so the spare records are not used up and the add itself does not have to grow
         // the list.
         if (round % 2 == 0){addAudio(m, 100 + round);}
         m.resizeTrackList(m.trackList.getRCount() + 1);
       }},
      {"republishing", 15, [](QVSC::Meta &m, int){m.republish("");}},
  };
  const size_t LISTED = 1000;
  for (const Case &c : cases){
    SCOPED_TRACE(c.what);
    VornTest::LevelGuard quiet(DLVL_WARN);
    std::string name = newStream();
    QVSC::Meta m(name, true, false);
    m.setLive(true);
    m.setSource(GROWN_SOURCE);
    m.setBootMsOffset(GROWN_BOOT);
    for (uint32_t id = 1; id <= 3; ++id){addAudio(m, id);}
    // Records another process listed and never marked valid: nothing for a
    // reader to load, but a long list for every replacement to copy.
    ASSERT_TRUE(m.resizeTrackList(LISTED + 8));
    // The valid value is left alone, but the process id is set, since halfMade takes a 0 there for
    // a blank record.
    for (size_t i = m.trackList.getEndPos(); i < LISTED; ++i){
      m.trackList.setString(m.trackListPageField, QVSC::trackPageName(name, 1, i), i);
      m.trackList.setInt(m.trackListPidField, 1, i);
      m.trackList.appendRecords(1);
    }
    // Mapped as shared and before the forks, so that writes of one process reach the others;
    // ordinary memory would be copied.
    void *shared = mmap(0, sizeof(ReaderBoard), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    ReaderBoard *board = new (shared) ReaderBoard();
    std::vector<pid_t> readers;
    for (int r = 0; r < ReaderBoard::READERS; ++r){
      // r is captured by reference, yet each child keeps the value it had at its start, as a fork
      // copies memory.
      readers.push_back(startChild([&]() -> int{return followReplacements(name, board, r);}));
    }
    std::string stalled;
    auto allChecked = [&](const std::vector<uint32_t> &floor){
      for (int r = 0; r < ReaderBoard::READERS; ++r){
        // A reader that stopped will not count further, so returning here saves the writer the
        // full 30 seconds.
        if (board->why[r][0]){return true;}
        if (board->checked[r] <= floor[r]){return false;}
      }
      return true;
    };
    std::vector<uint32_t> floor(ReaderBoard::READERS, 0);
    // One pass more than there are replacements, so that the last page is waited for as well: 40
    // rounds make 41 waits.
    for (int round = 0; round <= c.rounds && stalled.empty(); ++round){
      // Each replacement starts once every reader checked the page before it.
      uint64_t start = Util::monotonicMs();
      while (!allChecked(floor) && Util::monotonicMs() < start + 30000){Util::napMs(1);}
      if (!allChecked(floor)){stalled = "a reader did not reach round " + std::to_string(round);}
      bool failed = false;
      for (int r = 0; r < ReaderBoard::READERS; ++r){
        // When no reader has failed, each has checked the present page by now, so a higher count
        // has to come from the next one.
        floor[r] = board->checked[r];
        failed |= board->why[r][0] != 0;
      }
      if (failed || round == c.rounds){break;}
      c.replace(m, round);
    }
    // Set after a failure too, or the remaining readers would loop on and waitChild would wait for
    // them in vain.
    board->done = true;
    for (int r = 0; r < ReaderBoard::READERS; ++r){
      EXPECT_EQ(waitChild(readers[r]), 0) << r;
      EXPECT_STREQ(board->why[r], "") << r;
    }
    EXPECT_EQ(stalled, "");
    board->~ReaderBoard();
    munmap(shared, sizeof(ReaderBoard));
    m.reset();
    EXPECT_TRUE(trackFiles(name).empty());
  }
}

// A client whose master let go finds no page once its back-off runs out,
// whether it reloads the page it had or attaches anew: INFO "Page %s not
// found", both tables detached, the defaults read, and later calls do not
// try again.
TEST_F(TrackPagesTest, AClientWhoseMasterIsGoneFindsNoPage){
  std::string name = newStream();
  QVSC::Meta m(name, true, false);
  m.setLive(true);
  addAudio(m, 1);
  // The line that says so starts with its level.
  std::string notFound = "|Page /VrnMeta" + name + " not found\n";
  auto detached = [&](QVSC::Meta &c, const std::string &text) -> int{
    if (TestSupport::lineWith(text, notFound).compare(0, 5, "INFO|")){return 10;}
    if (c || c.stream.isReady() || c.trackList.isReady() || c.getLive() || c.getValidTracks().size()){return 11;}
    LogCapture again(DLVL_INFO);
    bool changed = c.reloadIfChanged();
    std::string more = again.finish();
    return !changed && more.find("No track pointer, not refreshing.") != std::string::npos &&
                   more.find("not found") == std::string::npos
               ? 0
               : 12;
  };
  struct Case{
    const char *what;
    bool attachFirst;
  } cases[] = {{"reloading the page it had", true}, {"attaching anew", false}};
  Pipe ready, gone;
  std::vector<pid_t> clients;
  // Each waits out the back-off of about ten seconds, so all wait at once.
  for (const Case &k : cases){
    clients.push_back(startChild([&]() -> int{
      // Held by pointer, since one case needs the client before the master lets go and the other
      // after.
      std::unique_ptr<QVSC::Meta> c;
      int bad = 0;
      if (k.attachFirst){
        c.reset(new QVSC::Meta(name, false, true));
        bad = c->getLive() && c->loadedTracks.size() == 1 ? 0 : 1;
      }
      // Said in any case: the parent waits for every client.
      signal(ready.fd[1]);
      if (bad){return bad;}
      if (!await(gone.fd[0])){return 2;}
      LogCapture log(DLVL_INFO);
      // c is empty when attaching anew, and the next line then builds the client inside the same
      // capture.
      bool changed = c && c->reloadIfChanged();
      if (!c){c.reset(new QVSC::Meta(name, false, true));}
      std::string text = log.finish();
      if (k.attachFirst && (!changed || text.find("Reloading entire metadata") == std::string::npos)){return 3;}
      return detached(*c, text);
    }));
  }
  // Both bytes have to arrive before the reset, or the client that attaches first might find no
  // page to begin with.
  for (size_t k = 0; k < clients.size(); ++k){EXPECT_TRUE(await(ready.fd[0]));}
  m.reset();
  // One byte for each client, as each read takes a single one from the shared pipe.
  for (size_t k = 0; k < clients.size(); ++k){signal(gone.fd[1]);}
  for (size_t k = 0; k < clients.size(); ++k){EXPECT_EQ(waitChild(clients[k], 60000), 0) << cases[k].what;}
}
