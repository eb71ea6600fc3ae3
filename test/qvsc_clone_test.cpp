// Track copies: clones of a track's page (checked with cmp against the
// source file), clones racing an addition in another process, and the
// tracks of another metadata object absorbed with or without their tables.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include "test/support/log_capture.h"
#include "test/support/media_harness.h"
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

using TestSupport::LogCapture;

namespace{
  bool has(const std::string &log, const std::string &text){return log.find(text) != std::string::npos;}

  class CloneTest : public VornTest::MediaTest{
  protected:
    std::string pageFile(const QVSC::Meta &m, size_t idx){
      // Page names begin with a slash, which is cut off before the name is appended to the suite's
      // directory.
      return tmp.suiteDir() + std::string(m.trackList.getPointer(m.trackListPageField, idx)).substr(1);
    }
    // Tracks added by child processes must be loaded first, so that the reset covers their pages
    // too.
    static void finish(QVSC::Meta &master){
      master.reloadIfChanged();
      master.reset();
    }
  };

  // Memory-mode objects: a source with tracks of the given ids and codecs,
  // whose parts tables hold a few records.
  void addSourceTrack(QVSC::Meta &m, uint32_t id, const std::string &codec, bool frames = false){
    // The capacities 120, 240, 3600 and 20 differ from the defaults 60, 60, 1800 and 10, so a test
    // can tell a copied layout from a fresh one. A frames track gets no tables, only the size of
    // one frame.
    size_t idx = frames ? m.addTrack(0, 0, 0, 0, true, Util::rawFrameSize(codec, 16, 8))
                        : m.addTrack(120, 240, 3600, 20, true, 0);
    m.setID(idx, id);
    m.setType(idx, "video");
    m.setCodec(idx, codec);
    m.setWidth(idx, 16);
    m.setHeight(idx, 8);
    m.setFirstms(idx, 1000);
    m.setLastms(idx, 5000);
    // The text names the codec, as in "initAAC", so a check on the absorbed track shows which
    // source it came from.
    m.setInit(idx, std::string("init") + codec);
    QVSC::Track &t = m.trackOrDetached(idx);
    for (uint32_t r = 0; r < 3 && !frames; ++r){
      t.parts.setInt(t.partSizeField, 100 + r, r);
      t.parts.setInt(t.partDurationField, 40, r);
    }
    // Counts the three records only after their fields are set. Frames tracks were created with no
    // parts capacity, so they skip both steps.
    if (!frames){t.parts.appendRecords(3);}
  }
}// namespace

TEST_F(CloneTest, CloneIsAByteCopyOwnedByUs){
  std::string name = newStream();
  QVSC::Meta m(name, true, true);
  // Four tracks fill the list's four records, so the clone below cannot be added without enlarging
  // it.
  for (int i = 0; i < 4; ++i){ASSERT_EQ(m.addTrack(), (size_t)i);}
  m.setID(2, 42);
  m.setCodec(2, "H264");
  m.setInit(2, std::string("\x01\x64\x00\x1f", 4));
  // Hands the source to another pid. The clone must still be claimed by us, which shows that the
  // claim is set anew and not copied with the rest.
  m.trackList.setInt(m.trackListPidField, 1, 2);
  ASSERT_EQ(m.trackList.getRCount(), 4u);
  LogCapture cap(DLVL_INFO);
  size_t idx = m.cloneTrack(2);
  std::string log = cap.finish();
  ASSERT_EQ(idx, 4u);
  // The list was full: the clone grew it.
  EXPECT_EQ(m.trackList.getRCount(), 8u);
  // cmp exits with 0 only if both page files have the same length and bytes, so this covers fields
  // that have no getter check here.
  std::string cmd = "cmp -s '" + pageFile(m, 2) + "' '" + pageFile(m, idx) + "'";
  EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
  // The page name is built from the stream name, the pid of the process that made the page and the
  // track index, here 4.
  std::string expect = "/VrnTrak" + name + "@" + std::to_string(getpid()) + "-4";
  EXPECT_EQ(std::string(m.trackList.getPointer(m.trackListPageField, idx)), expect);
  EXPECT_TRUE(has(log, "Allocating page " + expect)) << log;
  EXPECT_EQ(m.getSourceTrack(idx), 2u);
  EXPECT_EQ(m.trackList.getInt(m.trackListValidField, idx), 0xFFu);
  EXPECT_EQ(m.isClaimedBy(idx), (uint64_t)getpid());
  EXPECT_EQ(m.getInit(idx), m.getInit(2));
  EXPECT_EQ(m.getValidTracks().count(idx), 1u);

  // A clone of a clone records its direct source, index 4, not the track 2 that the first clone
  // came from.
  size_t again = m.cloneTrack(idx);
  EXPECT_EQ(again, 5u);
  EXPECT_EQ(m.getSourceTrack(again), 4u);
  m.reset();
}

// Three refusals, each with its own message: a memory-only stream, an index that does not exist
// and a stream that is shutting down. Each returns INVALID_TRACK_ID.
TEST_F(CloneTest, CloneRefusals){
  QVSC::Meta mem("", true, true);
  size_t t = mem.addTrack();
  LogCapture cap(DLVL_WARN);
  EXPECT_EQ(mem.cloneTrack(t), QVSC::INVALID_TRACK_ID);
  std::string log = cap.finish();
  EXPECT_TRUE(has(log, "Unsupported operation for in-memory streams")) << log;

  std::string name = newStream();
  QVSC::Meta m(name, true, true);
  m.addTrack();
  LogCapture cap2(DLVL_WARN);
  EXPECT_EQ(m.cloneTrack(7), QVSC::INVALID_TRACK_ID);
  log = cap2.finish();
  EXPECT_TRUE(has(log, "Cannot clone track 7")) << log;
  // The refused clone must not leave a half-made entry in the list.
  EXPECT_EQ(m.trackList.getPresent(), 1u);
  m.stream.setExit();
  LogCapture cap3(DLVL_WARN);
  EXPECT_EQ(m.cloneTrack(0), QVSC::INVALID_TRACK_ID);
  log = cap3.finish();
  EXPECT_TRUE(has(log, "Not cloning track: stream is shutting down")) << log;
  m.reset();
}

// In each round one child clones track 0 while another adds a plain track. Both change the same
// list at once, so they must never be given the same index.
TEST_F(CloneTest, CloneAndAddFromTwoProcessesGetTwoIndices){
  std::string name = newStream();
  QVSC::Meta master(name, true, true);
  ASSERT_EQ(master.addTrack(), 0u);
  for (int round = 0; round < 5; ++round){
    // One pipe serves both children. Each reads a single byte, so the two bytes written later
    // release both, whichever takes which.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    auto worker = [&](bool clone) -> int{
      QVSC::Meta client(name, false, false);
      char c;
      // The index comes back as the child's exit status, which holds only 8 bits. 100 therefore
      // stands for a failed read and 101 for an index too large to report, INVALID_TRACK_ID
      // included.
      if (read(go[0], &c, 1) != 1){return 100;}
      size_t idx = clone ? client.cloneTrack(0) : client.addTrack();
      return idx < 100 ? (int)idx : 101;
    };
    pid_t a = startChild([&]{return worker(true);}), b = startChild([&]{return worker(false);});
    // Both children are attached before they start.
    usleep(100000);
    ASSERT_EQ(write(go[1], "gg", 2), 2);
    int ia = waitChild(a), ib = waitChild(b);
    close(go[0]);
    close(go[1]);
    ASSERT_LT(ia, 100) << "round " << round;
    ASSERT_LT(ib, 100) << "round " << round;
    EXPECT_NE(ia, ib) << "round " << round;
    // The new entries were written by the children, so the master has to reload before it can look
    // up their sources and pages.
    master.reloadIfChanged();
    EXPECT_EQ(master.getSourceTrack(ia), 0u);
    EXPECT_EQ(master.getSourceTrack(ib), QVSC::INVALID_TRACK_ID);
    EXPECT_TRUE(fileExists(pageFile(master, ia)));
    EXPECT_TRUE(fileExists(pageFile(master, ib)));
  }
  // One track from the start and two in each of the five rounds make 11.
  EXPECT_EQ(master.trackList.getPresent(), 11u);
  finish(master);
}

// The destination already owns id 1, so its track is kept and only id 2 is added, at index 1 with
// its codec, init data and size.
TEST(AbsorbTracks, AddsOnlyTheIdsWeDoNotOwn){
  QVSC::Meta src("", true, true), dst("", true, true);
  addSourceTrack(src, 1, "H264");
  addSourceTrack(src, 2, "AAC");
  size_t mine = dst.addTrack();
  dst.setID(mine, 1);
  dst.absorbTracks(src);
  ASSERT_EQ(dst.trackList.getPresent(), 2u);
  EXPECT_EQ(dst.getID(1), 2u);
  EXPECT_EQ(dst.getCodec(1), "AAC");
  EXPECT_EQ(dst.getInit(1), "initAAC");
  EXPECT_EQ(dst.getWidth(1), 16u);
}

// With copying on, capacities, records and first and last times come over. With it off, the track
// starts with default capacities, no records and times of 0, but its init data is still taken.
TEST(AbsorbTracks, TablesCopiedOrNot){
  for (bool copy : {true, false}){
    QVSC::Meta src("", true, true), dst("", true, true);
    addSourceTrack(src, 7, "H264");
    dst.absorbTracks(src, false, copy);
    ASSERT_EQ(dst.trackList.getPresent(), 1u) << copy;
    QVSC::Track &t = dst.trackOrDetached(0);
    uint32_t want[4] = {copy ? 120u : 60u, copy ? 240u : 60u, copy ? 3600u : 1800u, copy ? 20u : 10u};
    EXPECT_EQ(t.fragments.getRCount(), want[0]) << copy;
    EXPECT_EQ(t.keys.getRCount(), want[1]) << copy;
    EXPECT_EQ(t.parts.getRCount(), want[2]) << copy;
    EXPECT_EQ(t.pages.getRCount(), want[3]) << copy;
    EXPECT_EQ(t.parts.getPresent(), copy ? 3u : 0u) << copy;
    if (copy){
      for (uint32_t r = 0; r < 3; ++r){EXPECT_EQ(t.parts.getInt(t.partSizeField, r), 100 + r);}
    }
    EXPECT_EQ(dst.getFirstms(0), copy ? 1000u : 0u) << copy;
    EXPECT_EQ(dst.getLastms(0), copy ? 5000u : 0u) << copy;
    EXPECT_EQ(dst.getInit(0), "initH264");
  }
}

// The source holds one track with embedded frames, and that turns copying off for every absorbed
// track, although the call asks for it.
TEST(AbsorbTracks, RawVideoTurnsTableCopyingOff){
  QVSC::Meta src("", true, true), dst("", true, true);
  addSourceTrack(src, 1, "UYVY", true);
  addSourceTrack(src, 2, "H264");
  addSourceTrack(src, 3, "NV12");
  addSourceTrack(src, 4, "V210");
  dst.absorbTracks(src, false, true);
  ASSERT_EQ(dst.trackList.getPresent(), 4u);
  EXPECT_TRUE(dst.hasEmbeddedFrames(0));
  EXPECT_EQ(dst.trackOrDetached(0).framesDataField.size, Util::rawFrameSize("UYVY", 16, 8));
  for (size_t i = 1; i < 4; ++i){
    QVSC::Track &t = dst.trackOrDetached(i);
    // Despite their raw codecs, NV12 and V210 were added to the source with ordinary tables, and
    // they are absorbed without embedded frames.
    EXPECT_FALSE(dst.hasEmbeddedFrames(i)) << i;
    // Default capacities, no records copied: NV12 and V210 included.
    EXPECT_EQ(t.parts.getRCount(), 1800u) << i;
    EXPECT_EQ(t.parts.getPresent(), 0u) << i;
    EXPECT_EQ(dst.getFirstms(i), 0u) << i;
  }
  EXPECT_EQ(dst.getCodec(2), "NV12");
}

// The destination starts with ids 1 and 3, the source has 1 and 2. Id 2 is added and id 3 is
// dropped, which leaves 1 and 2 valid.
TEST(AbsorbTracks, DropsWhatTheOtherLacks){
  QVSC::Meta src("", true, true), dst("", true, true);
  addSourceTrack(src, 1, "H264");
  addSourceTrack(src, 2, "AAC");
  for (uint32_t id : {1u, 3u}){dst.setID(dst.addTrack(), id);}
  dst.absorbTracks(src, true, false);
  std::set<size_t> valid = dst.getValidTracks();
  std::set<uint32_t> ids;
  for (size_t i : valid){ids.insert(dst.getID(i));}
  EXPECT_EQ(ids, (std::set<uint32_t>{1, 2}));
  // Dropping clears the mark of index 1, which held id 3; the entry can still be read in the list.
  EXPECT_EQ(dst.trackList.getInt(dst.trackListValidField, 1), 0u);
}

// A source is stored as a track index, which has meaning only within one object. Absorbing
// therefore has to find the destination's index for the source's id, here 10, and a track without
// a source stays without one.
TEST(AbsorbTracks, SourcesFollowTheirIds){
  QVSC::Meta src("", true, true), dst("", true, true);
  addSourceTrack(src, 10, "H264");
  addSourceTrack(src, 11, "H264");
  src.setSourceTrack(1, 0);
  dst.absorbTracks(src);
  ASSERT_EQ(dst.trackList.getPresent(), 2u);
  EXPECT_EQ(dst.getSourceTrack(0), QVSC::INVALID_TRACK_ID);
  EXPECT_EQ(dst.getSourceTrack(1), dst.trackIDToIndex(10, getpid()));
}
