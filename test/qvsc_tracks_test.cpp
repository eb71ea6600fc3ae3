// Track records in real pages under /dev/shm: adding tracks in both modes,
// their page layouts and sizes, the per-track fields through the one checked
// lookup, the validity marks that decide what a reader sees, and list growth.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include "lib/timing.h"
#include "test/support/log_capture.h"
#include "test/support/media_harness.h"
#include "test/support/util_fixtures.h"
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using TestSupport::LogCapture;

namespace{
  // Exercises QVSC::Meta by adding tracks and then checking the result from several sides:
  // getters, the raw fields of the track list and track records, captured log text, and file sizes
  // on disk. The fixture supplies paths and sizes, and each test builds its own Meta, so track
  // indices start at 0 every time. Tests that measure or share pages take a fresh name from
  // newStream(), while most of the field tests stay in memory mode. The one piece of process-wide
  // state changed here is QVSC::trackValidFilter, which has to be back at 0xFF before another test
  // runs.
  class TracksTest : public VornTest::MediaTest{
  protected:
    // On Linux, POSIX shared memory objects show up as files under /dev/shm, which is what lets
    // the tests find a page by path and measure it with stat.
    TracksTest() : MediaTest("/dev/shm"){}

    // The first character of the page name is dropped before joining, so the directory string has
    // to end in its own separator. The pid is part of the name, so this finds only pages created
    // by the current process.
    std::string trackPath(const std::string &stream, size_t idx) const{
      return tmp.suiteDir() + QVSC::trackPageName(stream, getpid(), idx).substr(1);
    }

    // A failed stat gives 0, so a missing page and an empty one look the same; comparing with a
    // nonzero size rules out both.
    static uint64_t fileSize(const std::string &path){
      struct stat st;
      return stat(path.c_str(), &st) ? 0 : (uint64_t)st.st_size;
    }
  };
}// namespace

TEST_F(TracksTest, AddedPagesHaveTheSizesOfTheirCapacities){
  std::string name = newStream();
  QVSC::Meta m(name, true, false);
  // The fields are passed to addTrack in the order f, k, p, g, frame. A nonzero frame selects
  // frames mode, where the page grows by 90 records of frame + 8 bytes: for 1024 that is 90 * 1032
  // = 92880 of the 1142157 bytes.
  struct Case{
    size_t f, k, p, g, frame;
    uint64_t bytes;
  } cases[] = {{60, 60, 1800, 10, 0, 1067595}, {0, 0, 0, 0, 1024, 1142157}, {0, 0, 0, 0, 0, 1067595}};
  for (const Case &c : cases){
    SCOPED_TRACE(c.bytes);
    size_t idx = m.addTrack(c.f, c.k, c.p, c.g, true, c.frame);
    ASSERT_NE(idx, QVSC::INVALID_TRACK_ID);
    EXPECT_EQ(fileSize(trackPath(name, idx)), c.bytes);
    const QVSC::Track &t = m.loadedTracks.at(idx);
    EXPECT_TRUE(t.track.isReady());
    EXPECT_EQ(t.isFramesMode(), c.frame != 0);
    EXPECT_EQ(m.trackList.getInt(m.trackListPidField, idx), (uint64_t)getpid());
    // A track that is no copy reads INVALID_TRACK_ID here, not 0, because 0 is a usable track
    // index.
    EXPECT_EQ(m.getSourceTrack(idx), QVSC::INVALID_TRACK_ID);
    EXPECT_EQ(m.trackList.getInt(m.trackListValidField, idx), 0xFFu);
    EXPECT_EQ(QVSC::Track().track.isReady(), false);
  }
  // The third case asked for capacities 0: the defaults stand in for them.
  EXPECT_EQ(m.loadedTracks.at(2).parts.getRCount(), 1800u);
  EXPECT_EQ(m.loadedTracks.at(2).keys.getRCount(), 60u);
  EXPECT_EQ(m.loadedTracks.at(0).parts.getRSize(), 8u);
  EXPECT_EQ(m.trackList.getPresent(), 3u);
}

TEST_F(TracksTest, RawFramePageHoldsNinetyFramesAndNoIndex){
  std::string name = newStream();
  QVSC::Meta m(name, true, false);
  size_t idx = m.addTrack(0, 0, 0, 0, true, 4147200);
  ASSERT_EQ(idx, 0u);
  // Of this size, 90 * 4147208 = 373248720 bytes are frame records. The remaining 1049277 bytes
  // equal what is left of the 1024-byte case in the test above, so the rest of the page does not
  // depend on the frame size.
  EXPECT_EQ(fileSize(trackPath(name, idx)), 374297997u);
  const QVSC::Track &t = m.loadedTracks.at(idx);
  EXPECT_EQ(t.track.getFieldData("init").size, 1u);
  for (const char *absent : {"parts", "keys", "fragments", "pages"}){EXPECT_FALSE(t.track.hasField(absent)) << absent;}
  EXPECT_EQ(t.frames.getRCount(), 90u);
  EXPECT_EQ(t.frames.getRSize(), 4147208u);
  // The tables that a raw frame page lacks stay unready, and their field handles test false, so
  // code can tell the modes apart without looking fields up by name.
  EXPECT_FALSE(t.parts.isReady());
  EXPECT_TRUE(t.framesDataField);
  EXPECT_FALSE(t.partSizeField);
}

TEST_F(TracksTest, MemoryModeTakesNoSemaphoreAndStillNamesThePage){
  QVSC::Meta m("", true, true);
  size_t idx = m.addTrack(60, 60, 1800, 10, true, 0);
  ASSERT_EQ(idx, 0u);
  EXPECT_EQ(m.trackList.getPointer(m.trackListPageField, 0), QVSC::trackPageName("", getpid(), 0));
  EXPECT_EQ(m.trackMemorySizes.at(0), 1067595u);
  // Memory mode records the track's size in trackMemorySizes and leaves trackPages empty. The page
  // name is still written to the list although no page backs it.
  EXPECT_TRUE(m.trackPages.empty());
  EXPECT_FALSE(VornTest::MediaTest::fileExists("/dev/shm/sem.VrnSemTRKS"));
  // Zero-filled: a field nobody wrote reads 0.
  EXPECT_EQ(m.getWidth(0), 0u);
  EXPECT_EQ(m.getValidTracks(), std::set<size_t>({0}));
}

TEST_F(TracksTest, FieldsReadBackWhatWasWritten){
  QVSC::Meta m("", true, true);
  size_t i = m.addTrack();
  m.setType(i, "videotrack");
  m.setCodec(i, "H264");
  // The ID is kept in 32 bits: 0x1234567890 loses its top byte and reads back as 0x34567890,
  // without being clamped.
  m.setID(i, 0x1234567890ull);
  // Only three characters of a language are kept, so "nldx" reads back as "nld".
  m.setLang(i, "nldx");
  m.setWidth(i, 1920);
  m.setHeight(i, 1080);
  m.setSize(i, 16);
  m.setChannels(i, 6);
  m.setBps(i, 1000);
  m.setMaxBps(i, 2000);
  m.setMissedFragments(i, 3);
  m.setSourceTrack(i, 7);
  m.setMinKeepAway(i, 250);
  m.setEncryption(i, "cenc");
  m.setWidevine(i, "wv");
  // Longer than the field on purpose: 2000 characters go in and the first 1023 come back.
  m.setPlayReady(i, std::string(2000, 'p'));
  m.setIvec(i, 99);
  // All ten characters come back, so the getter cannot be reading the shortened copy in the track
  // record checked next.
  EXPECT_EQ(m.getType(i), "videotrack");
  // The record keeps a 7-character copy.
  EXPECT_STREQ(m.loadedTracks.at(i).track.getPointer(m.loadedTracks.at(i).trackTypeField), "videotr");
  EXPECT_EQ(m.getCodec(i), "H264");
  EXPECT_EQ(m.getID(i), 0x34567890u);
  EXPECT_EQ(m.getLang(i), "nld");
  EXPECT_EQ(m.getWidth(i), 1920u);
  EXPECT_EQ(m.getHeight(i), 1080u);
  EXPECT_EQ(m.getSize(i), 16u);
  EXPECT_EQ(m.getChannels(i), 6u);
  EXPECT_EQ(m.getBps(i), 1000u);
  EXPECT_EQ(m.getMaxBps(i), 2000u);
  EXPECT_EQ(m.getMissedFragments(i), 3u);
  EXPECT_EQ(m.getSourceTrack(i), 7u);
  EXPECT_EQ(m.getMinKeepAway(i), 250u);
  EXPECT_EQ(m.getEncryption(i), "cenc");
  EXPECT_EQ(m.getWidevine(i), "wv");
  EXPECT_EQ(m.getPlayReady(i), std::string(1023, 'p'));
  EXPECT_EQ(m.getIvec(i), 99u);
}

TEST_F(TracksTest, LastmsRaisesNowmsAndStoreNowmsLowersIt){
  QVSC::Meta m("", true, true);
  size_t i = m.addTrack();
  const QVSC::Track &t = m.loadedTracks.at(i);
  m.storeNowms(i, 7000);
  // setLastms only ever raises nowms: 7000 is already past 5000 and stays, while the 3000 stored
  // below is lifted to 5000.
  m.setLastms(i, 5000);
  EXPECT_EQ(t.track.getInt(t.trackNowmsField), 7000u);
  m.storeNowms(i, 3000);
  m.setLastms(i, 5000);
  EXPECT_EQ(t.track.getInt(t.trackNowmsField), 5000u);
  // storeNowms writes its value outright, even below lastms, and leaves lastms at 5000.
  m.storeNowms(i, 3000);
  EXPECT_EQ(t.track.getInt(t.trackNowmsField), 3000u);
  EXPECT_EQ(t.track.getInt(t.trackLastmsField), 5000u);
}

TEST_F(TracksTest, SixteenBitFieldsClampWithOneWarningEach){
  QVSC::Meta m("", true, true);
  size_t i = m.addTrack();
  LogCapture log(DLVL_WARN);
  m.setRate(i, 96000);
  m.setRate(i, 192000);
  m.setFpks(i, 120000);
  // 65535 is the largest value that fits, so it is stored unchanged and must not warn.
  m.setEfpks(i, 65535);
  std::string text = log.finish();
  EXPECT_EQ(m.getRate(i), 65535u);
  EXPECT_EQ(m.getFpks(i), 65535u);
  EXPECT_EQ(m.getEfpks(i), 65535u);
  // Two oversized rates were set, yet the warning appears once.
  EXPECT_EQ(VornTest::countOf(text, "rate"), 1u) << text;
  // "fpks" would also match inside "efpks", so a count of one shows as well that setEfpks stayed
  // silent.
  EXPECT_EQ(VornTest::countOf(text, "fpks"), 1u) << text;
  EXPECT_EQ(VornTest::countOf(text, "WARN"), 2u) << text;
  // An earlier clamp leaves nothing behind: a value in range is stored as given.
  m.setRate(i, 48000);
  EXPECT_EQ(m.getRate(i), 48000u);
}

TEST_F(TracksTest, AnUnloadedIndexLogsAndWritesNothing){
  QVSC::Meta m("", true, true);
  size_t i = m.addTrack();
  m.setChannels(i, 2);
  // Index 1 is not loaded; list record 1 holds no track either.
  LogCapture log(DLVL_ERROR);
  m.setChannels(1, 6);
  m.setType(1, "audio");
  m.setID(1, 5);
  EXPECT_EQ(m.getChannels(1), 0u);
  EXPECT_EQ(m.getLang(1), "");
  EXPECT_FALSE(m.trackOrDetached(1).keys.isReady());
  m.trackOrDetached(1).parts.setInt(m.trackOrDetached(1).partSizeField, 5);
  std::string text = log.finish();
  EXPECT_EQ(m.getChannels(i), 2u);
  EXPECT_EQ(m.trackList.getPresent(), 1u);
  // List record 1 lies inside the allocated list, so a setter that skipped the loaded check could
  // have written there unnoticed. The type and ID are read raw to show that it did not.
  EXPECT_EQ(m.trackList.getPointer(m.trackListTypeField, 1)[0], 0);
  EXPECT_EQ(m.trackList.getInt(m.trackListIdField, 1), 0u);
  EXPECT_NE(text.find("Track 1 is not loaded"), std::string::npos) << text;
  EXPECT_EQ(m.loadedTrack(1), nullptr);
  EXPECT_EQ(m.loadedTracks.size(), 1u);
}

TEST_F(TracksTest, ValidTracksFollowFilterOwnerSourceAndEmptiness){
  QVSC::Meta m("", true, true);
  for (int k = 0; k < 4; ++k){ASSERT_EQ(m.addTrack(), (size_t)k);}
  // The list starts with four slots. Growing it by hand here keeps this test apart from the growth
  // that addTrack does by itself.
  ASSERT_TRUE(m.resizeTrackList(8));
  for (int k = 4; k < 8; ++k){ASSERT_EQ(m.addTrack(), (size_t)k);}
  // Any pid that differs from ours will do as the other owner.
  uint64_t other = getpid() + 1;
  struct Case{
    const char *what;
    uint8_t filter;
    std::function<void()> arrange;
    std::set<size_t> want;
  } cases[] = {
      {"all valid", 0xFF, []{}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"filter 0x01 with valid 0x02: ours", 0x01, [&]{for (size_t i = 0; i < 8; ++i){m.setValid(i, 0x02);}}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"filter 0x01 with valid 0x02: another owner", 0x01,
       [&]{
         // 0x02 & 0x01 is 0, so no track passes the filter by its mark. Our own tracks are listed
         // all the same, and only track 2, given to another pid, drops out.
         for (size_t i = 0; i < 8; ++i){m.setValid(i, 0x02);}
         m.trackList.setInt(m.trackListPidField, other, 2);
       },
       {0, 1, 3, 4, 5, 6, 7}},
      {"valid 0", 0xFF, [&]{m.setValid(6, 0);}, {0, 1, 2, 3, 4, 5, 7}},
      {"encrypted copy at 5 of 3", 0xFF,
       [&]{
         // An encrypted copy hides its source: 5 is listed and 3 is not. Both settings are needed,
         // as the unencrypted copy case further down hides nothing.
         m.setSourceTrack(5, 3);
         m.setEncryption(5, "cbcs");
       },
       {0, 1, 2, 4, 5, 6, 7}},
      {"encrypted copy at 5 of 7", 0xFF,
       [&]{
         // The same pair with the source at the higher index: 7 stays listed next to its copy 5,
         // so the index order of copy and source matters.
         m.setSourceTrack(5, 7);
         m.setEncryption(5, "cbcs");
       },
       {0, 1, 2, 3, 4, 5, 6, 7}},
      {"unencrypted copy", 0xFF, [&]{m.setSourceTrack(5, 3);}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"excluded pid", 0xFF,
       [&]{
         m.trackList.setInt(m.trackListPidField, other, 1);
         m.excludedPid = other;
       },
       {0, 2, 3, 4, 5, 6, 7}},
  };
  for (const Case &c : cases){
    SCOPED_TRACE(c.what);
    // The cases share one Meta, so every field that an arrange step may touch is put back first;
    // otherwise one case would leak into the next.
    for (size_t i = 0; i < 8; ++i){
      m.setValid(i, 0xFF);
      m.setSourceTrack(i, QVSC::INVALID_TRACK_ID);
      m.setEncryption(i, "");
      m.trackList.setInt(m.trackListPidField, getpid(), i);
    }
    m.excludedPid = 0;
    c.arrange();
    QVSC::trackValidFilter = c.filter;
    // This must remain an EXPECT: an ASSERT would leave the test on failure and skip putting the
    // global filter back.
    EXPECT_EQ(m.getValidTracks(), c.want);
    QVSC::trackValidFilter = 0xFF;
  }
  // Every table is empty: skipping empty tracks leaves none; one part keeps track 4.
  EXPECT_TRUE(m.getValidTracks(true).empty());
  // The last case's settings still apply here, with track 1 excluded by its pid, which does not
  // affect track 4.
  m.loadedTracks.at(4).parts.appendRecords(1);
  EXPECT_EQ(m.getValidTracks(true), std::set<size_t>({4}));
}

TEST_F(TracksTest, LastUpdatedIsTheNewestOfTheValidTracks){
  QVSC::Meta m("", true, true);
  EXPECT_EQ(m.getLastUpdated(), 0u);
  m.addTrack();
  m.addTrack();
  m.trackList.setInt(m.trackListLastUpdateField, 50, 0);
  m.trackList.setInt(m.trackListLastUpdateField, 70, 1);
  EXPECT_EQ(m.getLastUpdated(), 70u);
  // Once track 1 is marked invalid its newer time no longer counts, and the result falls from 70
  // to 50.
  m.trackList.setInt(m.trackListValidField, 0, 1);
  EXPECT_EQ(m.getLastUpdated(), 50u);
  m.setLastUpdated(0);
  // The argument is a track index, not a time. One second of slack covers the clock ticking over
  // between the stamp and this check.
  EXPECT_GE(m.getLastUpdated(0), Util::monotonicSecs() - 1);
}

TEST_F(TracksTest, TheFifthTrackGrowsTheListAndKeepsEverything){
  std::string name = newStream();
  QVSC::Meta m(name, true, false);
  m.setVod(true);
  m.setSource("src");
  m.setUUID("the-uuid");
  m.setBufferWindow(12345);
  for (size_t i = 0; i < 4; ++i){
    ASSERT_EQ(m.addTrack(), i);
    m.setType(i, "audio");
    m.setID(i, 10 + i);
  }
  // Mapped before the growth, so that the flag byte of the page that readers already hold can
  // still be inspected afterwards.
  IPC::sharedPage old("/VrnMeta" + name, 0, false, false, false);
  ASSERT_TRUE(old.mapped);
  EXPECT_EQ(m.addTrack(), 4u);
  EXPECT_EQ(old.mapped[0], 0x05); // ready and reload: its readers move on
  EXPECT_EQ(fileSize(pagePath(name)), 16091u);
  EXPECT_EQ(m.trackList.getRCount(), 8u);
  EXPECT_EQ(m.trackList.getPresent(), 5u);
  for (size_t i = 0; i < 4; ++i){
    EXPECT_EQ(m.getID(i), 10 + i);
    EXPECT_EQ(m.getType(i), "audio");
    // The list entries must keep naming the same pages, since the first four tracks are not
    // created again when the list grows.
    EXPECT_EQ(m.trackList.getPointer(m.trackListPageField, i), QVSC::trackPageName(name, getpid(), i));
  }
  EXPECT_TRUE(m.getVod());
  EXPECT_EQ(m.getSource(), "src");
  EXPECT_EQ(m.getUUID(), "the-uuid");
  EXPECT_EQ(m.getBufferWindow(), 12345u);
  EXPECT_EQ(m.getValidTracks().size(), 5u);
}

TEST_F(TracksTest, AListOfNoSlotsTakesATrack){
  for (bool memory : {true, false}){
    SCOPED_TRACE(memory);
    std::string name = memory ? "" : newStream();
    QVSC::Meta m(name, true, false);
    // Drops what the constructor set up so that a record with zero slots can be built by hand. The
    // ready marks come last, after the layout is in place.
    m.reset();
    if (memory){
      m.openStreamMemory(0);
    }else{
      m.openStreamPage(name, 0, true, false);
    }
    m.layoutStreamRecord(0);
    m.stream.setReady();
    m.trackList.setReady();
    ASSERT_EQ(m.trackList.getRCount(), 0u);
    EXPECT_EQ(m.addTrack(), 0u);
    // Doubling alone would keep a list of 0 slots at 0, so growth needs a minimum, which is 4
    // here.
    EXPECT_EQ(m.trackList.getRCount(), 4u);
    EXPECT_EQ(m.getValidTracks(), std::set<size_t>({0}));
  }
}

// A stream flagged for exit takes no track, seen by its master, by a client
// whose master let go, and by a client that found no page (a detached table
// reads as flagged): nothing is made and the semaphore is given back.
TEST_F(TracksTest, NoTrackIsAddedToAStreamThatShutsDown){
  enum Kind{OWN_PAGE_FLAGGED, MASTER_LET_GO, NO_PAGE};
  struct Case{
    const char *what;
    Kind kind;
  } cases[] = {{"its own page flagged", OWN_PAGE_FLAGGED},
               {"a client after its master let go", MASTER_LET_GO},
               {"a client that found no page", NO_PAGE}};
  for (const Case &c : cases){
    SCOPED_TRACE(c.what);
    std::string name = newStream();
    std::string sem = "/VrnSemTRKS" + name;
    QVSC::Meta master(c.kind == NO_PAGE ? "" : name, true, false);
    if (c.kind != NO_PAGE){ASSERT_EQ(master.addTrack(), 0u);}
    // The client has to be attached before the master lets go below. Otherwise it would find no
    // page, and the second case would turn into the third.
    QVSC::Meta client(c.kind == OWN_PAGE_FLAGGED ? "" : name, false, false);
    QVSC::Meta &adder = c.kind == OWN_PAGE_FLAGGED ? master : client;
    if (c.kind == OWN_PAGE_FLAGGED){master.stream.setExit();}
    if (c.kind == MASTER_LET_GO){master.reset();}
    // Counted before the attempt, so a page created and left behind by a refused add would show up
    // as a difference.
    size_t files = VornTest::folderEntries(tmp.suiteDir()).size(), loaded = adder.loadedTracks.size();
    // Only FAIL lines: the refusal is one.
    LogCapture log(DLVL_FAIL);
    EXPECT_EQ(adder.addTrack(), QVSC::INVALID_TRACK_ID);
    std::string text = log.finish();
    EXPECT_NE(text.find("Not adding track: stream is shutting down"), std::string::npos) << text;
    EXPECT_EQ(VornTest::folderEntries(tmp.suiteDir()).size(), files);
    EXPECT_EQ(adder.loadedTracks.size(), loaded);
    // Opened without O_CREAT, so the semaphore must already exist. tryWait then succeeds only if
    // the refused add gave it back, and it returns at once instead of hanging the test if it did
    // not.
    IPC::semaphore lock(sem.c_str(), O_RDWR);
    EXPECT_TRUE(lock.tryWait());
    if (c.kind == OWN_PAGE_FLAGGED){
      lock.close();
      master.reset();
    }else{
      // Opened anew by the refused client: nobody else removes its name.
      lock.unlink();
    }
  }
}
