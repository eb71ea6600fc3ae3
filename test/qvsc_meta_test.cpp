// The metadata object over its stream page: layout bytes against an
// independent script, memory mode, the stream accessors, cross-process
// masters and clients, and names that must not become paths.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include "test/support/log_capture.h"
#include "test/support/media_harness.h"
#include "test/support/shm_testing.h"
#include "test/support/util_fixtures.h"
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using TestSupport::LogCapture;

namespace{
  class MetaTest : public VornTest::MediaTest{
  protected:
    // A master page with any number of slots, laid out and made ready the way
    // attaching does it for 4.
    void openMaster(QVSC::Meta &m, const std::string &name, uint64_t slots){
      // The constructor has already attached a page with four slots; it must be let go before one
      // of another size can be opened under the same name.
      m.reset();
      m.openStreamPage(name, slots, true, false);
      m.layoutStreamRecord(slots);
      // The ready flags come last, because other processes take a ready page as fully laid out.
      m.stream.setReady();
      m.trackList.setReady();
    }

    // The script's two lines: the page up to the stream record, and the
    // track list up to its first record.
    static std::vector<std::string> expectedHex(uint64_t slots){
      // The quotes keep a source folder with spaces in its name in one shell argument.
      std::string cmd = "python3 '" VORN_SOURCE_DIR "/test/support/stream_page_bytes.py' " + std::to_string(slots);
      std::vector<std::string> lines;
      FILE *p = popen(cmd.c_str(), "r");
      // The shell can start even when the script cannot, and then there is simply no output.
      // Callers therefore check for two lines before they compare.
      if (!p){return lines;}
      char buf[4096];
      // Longer lines would be split into two entries, but the longest expected here is 156 bytes
      // as 312 hex digits, far below the buffer size.
      while (fgets(buf, sizeof buf, p)){
        std::string l(buf);
        while (l.size() && (l.back() == '\n' || l.back() == '\r')){l.pop_back();}
        lines.push_back(l);
      }
      pclose(p);
      return lines;
    }

    static std::string toHex(const std::string &bytes){
      std::string r;
      char b[3];
      // The bytes are taken as unsigned; a negative char would be widened and print as more than
      // two digits.
      for (unsigned char c : bytes){
        snprintf(b, sizeof b, "%02x", c);
        r += b;
      }
      return r;
    }

  };
}// namespace

TEST_F(MetaTest, PageLayoutMatchesTheTablesByte){
  struct Case{
    uint64_t slots, fileSize, recordAt;
  } cases[] = {{4, 8503, 154}, {34, 65413, 154}, {35, 67312, 156}};
  // Each slot adds 1897 bytes after a list header of 148. With 34 slots the track list is 64646
  // bytes and its size fits 16 bits; with 35 it is 66543 and needs a four-byte size instead of
  // two. That moves the stream record from 154 to 156 and makes the file 1897 + 2 bytes longer.
  for (const Case &c : cases){
    SCOPED_TRACE(c.slots);
    std::string name = newStream();
    QVSC::Meta m(name, true, false);
    openMaster(m, name, c.slots);
    EXPECT_EQ(QVSC::streamPageSize(c.slots), c.fileSize);
    // Reading the file rather than the mapping shows what another process would find.
    std::string bytes = VornTest::readFile(pagePath(name));
    ASSERT_EQ(bytes.size(), c.fileSize);
    EXPECT_EQ(m.stream.getOffset(), c.recordAt);
    EXPECT_EQ(m.trackList.getRCount(), c.slots);
    EXPECT_EQ(m.trackList.getPresent(), 0u);
    EXPECT_EQ(m.getMinimumFragmentDuration(), 1900u);
    std::vector<std::string> want = expectedHex(c.slots);
    ASSERT_EQ(want.size(), 2u);
    EXPECT_EQ(toHex(bytes.substr(0, c.recordAt)), want[0]);
    // The track list begins two bytes into the stream record, and its first 148 bytes are
    // everything before the first slot.
    EXPECT_EQ(toHex(bytes.substr(c.recordAt + 2, 148)), want[1]);
    if (c.slots == 35){
      // 0x35 "tracks" 0x01 and the size in four bytes.
      uint32_t size;
      // Skips the type byte, the six letters and the 0x01, eight bytes in all. The size is copied
      // out because it is not aligned for a direct read.
      memcpy(&size, bytes.data() + 47 + 8, 4);
      EXPECT_EQ((uint8_t)bytes[47], 0x35);
      EXPECT_EQ(size, 66543u);
    }
  }
}

TEST_F(MetaTest, MemoryModeHoldsAReadyFourSlotLayout){
  QVSC::Meta m("", true, true);
  EXPECT_TRUE(m.isMemory);
  EXPECT_TRUE(m.getMaster());
  EXPECT_TRUE(m.stream.isReady());
  EXPECT_TRUE(m.trackList.isReady());
  EXPECT_EQ(m.trackList.getRCount(), 4u);
  // The object tests false although exists() is true, so in memory mode only exists() tells
  // whether there is metadata to use.
  EXPECT_FALSE(m);
  EXPECT_TRUE(m.exists());
  EXPECT_EQ(m.stream.getOffset(), 154u);
  EXPECT_EQ(m.getMinimumFragmentDuration(), 1900u);
  EXPECT_TRUE(m.streamName.empty());
  // After a reset the object no longer counts as memory mode, and both the buffer and the ready
  // state are gone.
  m.reset();
  EXPECT_FALSE(m.isMemory);
  EXPECT_EQ(m.streamMemory, nullptr);
  EXPECT_FALSE(m.stream.isReady());
}

TEST_F(MetaTest, StreamAccessorsStoreWhatTheFieldsHold){
  QVSC::Meta m("", true, true);
  m.setVod(true);
  m.setLive(true);
  // The field keeps 511 characters, so the last 89 of these 600 are dropped.
  m.setSource(std::string(600, 's'));
  m.setUUID("instance-1");
  m.setMaxKeepAway(70000);
  m.setBufferWindow(1ull << 40);
  m.setMinimumFragmentDuration(5000);
  // The update time belongs to the list slot, so it can be stored and read for slot 2 without any
  // track there.
  m.trackList.setInt(m.trackListLastUpdateField, 77, 2);
  EXPECT_TRUE(m.getVod());
  EXPECT_TRUE(m.getLive());
  EXPECT_EQ(m.getSource(), std::string(511, 's'));
  EXPECT_EQ(m.getUUID(), "instance-1");
  // Setting the stream's id also sets the one of the running thread, a side effect that the forked
  // client test relies on too.
  EXPECT_STREQ(Util::threadUuid, "instance-1");
  // 70000 minus 65536 leaves 4464: the value wraps instead of stopping at the highest one.
  EXPECT_EQ(m.getMaxKeepAway(), 4464u); // 16 bits
  EXPECT_EQ(m.getBufferWindow(), 1ull << 40);
  EXPECT_EQ(m.getMinimumFragmentDuration(), 5000u);
  EXPECT_EQ(m.getLastUpdated(2), 77u);
  // Offsets may be negative. They are stored as unsigned 64-bit values and read back as signed, so
  // the cast here must return as -1234.
  m.stream.setInt(m.streamBootMsOffsetField, (uint64_t)-1234);
  m.stream.setInt(m.streamUTCOffsetField, (uint64_t)-5);
  m.stream.setInt(m.streamUTCSourceField, 3);
  EXPECT_EQ(m.getBootMsOffset(), -1234);
  EXPECT_EQ(m.getUTCOffset(), -5);
  EXPECT_EQ(m.getUTCSource(), 3u);
  m.setVod(false);
  m.setLive(false);
  EXPECT_FALSE(m.getVod());
  EXPECT_FALSE(m.getLive());
}

TEST_F(MetaTest, LimiterDecidesVodAndLive){
  QVSC::Meta m("", true, true);
  m.setLive(true);
  m.limiterActive = true;
  // A fixed end turns a live stream into a finished piece: it reports VoD and not live, although
  // only the live flag was set.
  m.limiterMax = 5000;
  EXPECT_TRUE(m.getVod());
  EXPECT_FALSE(m.getLive());
  // The highest value stands for an open end. The stream's own live flag then decides again, as
  // clearing it below shows.
  m.limiterMax = 0xFFFFFFFFFFFFFFFFull;
  EXPECT_TRUE(m.getLive());
  m.setLive(false);
  EXPECT_FALSE(m.getLive());
}

TEST_F(MetaTest, DetachedTablesReadDefaults){
  std::string name = newStream();
  // The capture encloses the object's whole life, so messages from its destructor would count as
  // well.
  LogCapture log(DLVL_MEDIUM);
  {
    QVSC::Meta m(name, false, false);
    EXPECT_FALSE(m);
    EXPECT_FALSE(m.exists());
    EXPECT_FALSE(m.getVod());
    EXPECT_FALSE(m.getLive());
    EXPECT_EQ(m.getSource(), "");
    EXPECT_EQ(m.getUUID(), "");
    EXPECT_EQ(m.getMaxKeepAway(), 0u);
    // The default of 1900 matches the value in a newly laid out page, so callers see the same
    // minimum with or without one.
    EXPECT_EQ(m.getMinimumFragmentDuration(), 1900u);
    EXPECT_EQ(m.getLastUpdated(0), 0u);
    // Writes without a page are dropped quietly; the getter still returns its default afterwards.
    m.setVod(true);
    m.setSource("x");
    EXPECT_FALSE(m.getVod());
  }
  EXPECT_EQ(log.finish(), "");
  // Neither opening as a client nor the dropped writes may leave a file behind.
  EXPECT_EQ(VornTest::folderEntries(tmp.suiteDir()).size(), 0u);
}

// A page left by a master that died before it was ready, or one too short
// for the layout it states, is laid out anew: never a second field table.
TEST_F(MetaTest, MasterReplacesUnfinishedRemains){
  std::string whole;
  {
    QVSC::Meta full("", true, true);
    // Memory mode builds the same layout as a page, which gives the bytes of a complete, ready
    // page without creating a file.
    whole.assign(full.streamMemory, QVSC::streamPageSize(4));
  }
  struct Case{
    const char *what;
    std::string bytes;
  } cases[] = {{"never ready", std::string(8503, '\0')},
               {"laid out, not ready", std::string(1, '\0') + whole.substr(1)},
               {"ready, cut short", whole.substr(0, 900)}};
  // The first byte holds the flags, so zeroing it leaves a full layout that is not marked ready.
  // The cut page keeps its ready flag but has 900 of the 8503 bytes its layout needs.
  for (const Case &c : cases){
    SCOPED_TRACE(c.what);
    std::string name = newStream();
    // The page is written before any object has made the folder. On later rounds it exists already
    // and the failing call does not matter.
    mkdir(tmp.suiteDir().c_str(), 0700);
    ASSERT_TRUE(VornTest::writeFile(pagePath(name), c.bytes));
    LogCapture log(DLVL_WARN);
    {
      QVSC::Meta m(name, true, false);
      EXPECT_TRUE(m);
      // These counts and offsets are those of a new page. Fields added to the old table instead of
      // a new one would raise the count and push the records further back.
      EXPECT_EQ(m.stream.getOffset(), 154u);
      EXPECT_EQ(m.stream.getFieldCount(), 11u);
      EXPECT_EQ(m.trackList.getOffset(), 148u);
      EXPECT_EQ(VornTest::readFile(pagePath(name)).size(), 8503u);
    }
    std::string text = log.finish();
    EXPECT_NE(text.find("Replacing unfinished page"), std::string::npos) << text;
    // Re-claiming is for pages that are complete and in use; remains must take the other path.
    EXPECT_EQ(text.find("Re-claiming"), std::string::npos) << text;
  }
}

// A ready page whose header does not fit its file stays detached for a client.
TEST_F(MetaTest, ClientRefusesAPageThatDoesNotHoldItsLayout){
  std::string name = newStream();
  QVSC::Meta master(name, true, false);
  master.setSource("src");
  std::string bytes = VornTest::readFile(pagePath(name));
  uint32_t hugeCount = 1000;
  // The record count lies at byte 2 of the header. A count of 1000 makes the table larger than its
  // file, while the ready flag stays set.
  memcpy(&bytes[2], &hugeCount, 4);
  std::string other = newStream();
  ASSERT_TRUE(VornTest::writeFile(pagePath(other), bytes));
  {
    LogCapture log(DLVL_FAIL);
    QVSC::Meta client(other, false, false);
    EXPECT_NE(log.finish().find("Record table needs"), std::string::npos);
    EXPECT_FALSE(client);
    // The copied page does contain "src", so the empty answer shows that the client did not attach
    // to it.
    EXPECT_EQ(client.getSource(), "");
  }
  // A client does not remove the page when it goes, and this file was written by hand, so the test
  // deletes it.
  unlink(pagePath(other).c_str());
}

// A foreign page's track list that claims 2^32 - 1 records it cannot hold:
// of size 0 (one empty field), or not ready with any header at all. No walk
// over the list may take those at their word.
TEST_F(MetaTest, ClientWalksOnlyTheSlotsTheTrackListHolds){
  std::string name = newStream();
  QVSC::Meta master(name, true, false);
  master.setSource("src");
  const std::string bytes = VornTest::readFile(pagePath(name));
  // The difference of the two pointers is the offset of the track list in the page, which also
  // holds for the copy read from the file.
  size_t at = master.stream.getPointer("tracks", 0) - master.streamPage.mapped;
  ASSERT_LT(at + 64, bytes.size());
  struct Case{
    const char *what;
    bool ready;
    uint32_t rsize;
  } cases[] = {{"records of size 0", true, 0}, {"not ready", false, 1685021481}};
  for (const Case &c : cases){
    SCOPED_TRACE(c.what);
    std::string page = bytes;
    char *list = &page[at];
    uint32_t huge32 = 0xFFFFFFFFu;
    uint64_t huge64 = 0xFFFFFFFFull;
    list[0] = c.ready ? 1 : 0;          // flags
    memcpy(list + 2, &huge32, 4);       // record count
    memcpy(list + 6, &c.rsize, 4);      // record size
    memcpy(list + 22, &huge32, 4);      // present
    memcpy(list + 28, &huge64, 8);      // end position
    // The second byte gives the start of the field table. One nameless field is written there, and
    // the record offset is set to just behind it, so that the header agrees with itself apart from
    // its counts.
    uint8_t start = (uint8_t)list[1];
    const char field[] = {0x02, 0x10, 0x00}; // no name, type 0x10, size 0
    memcpy(list + start, field, sizeof field);
    uint16_t offset = start + sizeof field;
    memcpy(list + 26, &offset, 2);
    std::string other = newStream();
    ASSERT_TRUE(VornTest::writeFile(pagePath(other), page));
    {
      LogCapture log(DLVL_FAIL);
      QVSC::Meta client(other, false, false);
      // The stream record is untouched and still readable, so the calls below really reach the
      // changed track list.
      EXPECT_EQ(client.getSource(), "src");
      EXPECT_TRUE(client.getValidTracks().empty());
      EXPECT_TRUE(client.getMySourceTracks(getpid()).empty());
      EXPECT_EQ(client.trackIDToIndex(1, 0), QVSC::INVALID_TRACK_ID);
      client.reloadIfChanged();
      client.applyLimiter(0, 1000);
      // The table of per-track ends is sized by the slots that the list can hold, not by the count
      // it claims, so it stays empty.
      EXPECT_EQ(client.limitedEnds.size(), 0u);
      EXPECT_EQ(log.finish(), "");
    }
    unlink(pagePath(other).c_str());
  }
}

TEST_F(MetaTest, HostileNamesOpenNothing){
  // The names cover path separators, parent folders, a length beyond the usual 255 bytes for a
  // file name, and an embedded zero byte. That last one needs an explicit length, or the string
  // would end at "a".
  const std::string names[] = {"a+/../x", "a+..", std::string(300, 'n'), std::string("a\0b", 3), "a/b"};
  for (const std::string &name : names){
    // The trace shows at most 16 bytes as hex, since these names may hold a zero byte or be very
    // long.
    SCOPED_TRACE(VornTest::hexBytes(name.data(), name.size() < 16 ? name.size() : 16));
    // Both roles are tried, because a master would create files and a client would open them.
    for (bool master : {true, false}){
      LogCapture log(DLVL_FAIL);
      {
        QVSC::Meta m(name, master, true);
        EXPECT_FALSE(m);
        EXPECT_FALSE(m.stream.isReady());
        EXPECT_FALSE(m.getVod());
        EXPECT_EQ(m.getSource(), "");
        EXPECT_TRUE(m.streamName.empty());
      }
      EXPECT_NE(log.finish().find("Refusing stream name"), std::string::npos);
    }
  }
  EXPECT_EQ(VornTest::folderEntries(tmp.suiteDir()).size(), 0u);
  std::vector<std::string> top = VornTest::folderEntries(tmp.dir());
  EXPECT_TRUE(top.empty() || (top.size() == 1 && top[0] == "vorn"));
  // On Linux a named semaphore appears as a file under /dev/shm, so it has to be looked for
  // outside the test's own folder.
  EXPECT_FALSE(fileExists("/dev/shm/sem.VrnSemTRKSa+.."));
  EXPECT_FALSE(fileExists(tmp.dir() + "/x"));
}

// Another process grew the list onto a new page and flagged ours for reload:
// letting go has to reach the readers of the new page too.
TEST_F(MetaTest, ResetOfAReloadedMasterRaisesExitOnTheCurrentPage){
  std::string name = newStream();
  QVSC::Meta m(name, true, false);
  // Removing the file while m still maps it lets the next master create a new page under the same
  // name, leaving m on the old one.
  ASSERT_EQ(unlink(pagePath(name).c_str()), 0);
  QVSC::Meta replacement(name, true, false);
  // The second object gives up its master role, so the removal checked at the end must come from
  // m.
  replacement.setMaster(false);
  // The reload flag is set on the old page and tells m that its mapping is no longer the current
  // one.
  m.stream.setReload();
  // It has to be true here, so that the change to false below can be put down to the reset.
  EXPECT_TRUE(replacement);
  m.reset();
  EXPECT_TRUE(replacement.stream.isExit());
  EXPECT_FALSE(replacement);
  EXPECT_FALSE(replacement.exists());
  EXPECT_FALSE(fileExists(pagePath(name)));
}

// The client sees what the master wrote; after the master's reset the file,
// the semaphore and the client's view of it are gone.
TEST_F(MetaTest, ForkedClientFollowsTheMaster){
  std::string name = newStream();
  QVSC::Meta m(name, true, false);
  m.setVod(true);
  m.setLive(true);
  m.setSource("push://somewhere");
  m.setUUID("abc-123");
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  std::string page = pagePath(name), sem = semaphorePath(name);
  pid_t child = startChild([&]() -> int{
    // The fork copies the id that setUUID() stored in the parent. Unless it is cleared, the check
    // would pass even if attaching as a client set nothing.
    memset(Util::threadUuid, 0, sizeof Util::threadUuid);
    QVSC::Meta c(name, false, false);
    // Each failed check sets its own bit, so one exit code reports them all. They add up to at
    // most 63, which keeps 100 free for a broken pipe.
    int bad = 0;
    if (!c || !c.exists()){bad |= 1;}
    if (!c.getVod() || !c.getLive()){bad |= 2;}
    if (c.getSource() != "push://somewhere" || c.getUUID() != "abc-123"){bad |= 4;}
    if (strcmp(Util::threadUuid, "abc-123")){bad |= 8;}
    char b = 'a';
    // The child reports that it has attached and then blocks until the parent has reset, so the
    // checks before and after cannot overlap with that reset.
    if (write(toParent[1], &b, 1) != 1 || read(toChild[0], &b, 1) != 1){return 100;}
    if (c || c.exists()){bad |= 16;}
    if (fileExists(page) || fileExists(sem)){bad |= 32;}
    return bad;
  });
  char b;
  // Resetting before this byte arrives could remove the page while the child is still opening it.
  ASSERT_EQ(read(toParent[0], &b, 1), 1);
  EXPECT_TRUE(fileExists(sem));
  // This removes the page and the semaphore and marks the page as gone, which the child sees
  // through its existing mapping.
  m.reset();
  ASSERT_EQ(write(toChild[1], "b", 1), 1);
  EXPECT_EQ(waitChild(child), 0);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}){close(fd);}
}

TEST_F(MetaTest, SecondMasterReclaimsWithABacktrace){
  std::string name = newStream();
  QVSC::Meta m(name, true, false);
  m.setSource("first");
  // The second master runs in a process of its own, so the page is re-claimed across processes as
  // it would be in practice.
  EXPECT_EQ(inChild([&]() -> int{
              LogCapture log(DLVL_FAIL);
              QVSC::Meta second(name, true, false);
              std::string text = log.finish();
              int bad = 0;
              if (text.find("Re-claiming page /VrnMeta" + name) == std::string::npos){bad |= 1;}
              if (text.find("Backtrace[1]") == std::string::npos){bad |= 2;}
              // Finding the first master's source shows that the page was taken over as it stood,
              // not laid out again.
              if (second.getSource() != "first" || second.stream.getOffset() != 154){bad |= 4;}
              if (!second.stream.isReady() || !second.trackList.isReady()){bad |= 8;}
              // The first master still owns the files.
              second.setMaster(false);
              return bad;
            }),
            0);
  // The first master must be unaffected after the second one has come and gone.
  EXPECT_EQ(m.getSource(), "first");
  EXPECT_TRUE(m);
}

// Both masters of a stream start at once: exactly one lays the page out.
TEST_F(MetaTest, RacingMastersLayOutOncePerRound){
  std::string name = newStream();
  // Both children run this same code, and neither knows which one laid out the page; whichever
  // comes second must still see one complete layout.
  auto master = [&]() -> int{
    // The loser's re-claim message and backtrace.
    int devNull = open("/dev/null", O_WRONLY);
    if (devNull < 0 || dup2(devNull, 2) < 0){return 2;}
    QVSC::Meta m(name, true, false);
    // A second layout on top of the first would change the field counts or the offsets, so exact
    // values are compared and not just the ready flags.
    bool one = m.stream.isReady() && m.trackList.isReady() && m.stream.getOffset() == 154 &&
               m.stream.getFieldCount() == 11 && m.trackList.getOffset() == 148 && m.trackList.getFieldCount() == 13 &&
               m.trackList.getRCount() == 4;
    // The object is destroyed on return, before the parent sees the child end, so the page and
    // semaphore have to be removed by then.
    return one ? 0 : 1;
  };
  // The two starts overlap differently each time, so many rounds are needed to meet the narrow
  // moments.
  for (int round = 0; round < 100; ++round){
    pid_t a = startChild(master), b = startChild(master);
    int ra = waitChild(a), rb = waitChild(b);
    ASSERT_EQ(ra, 0) << "round " << round;
    ASSERT_EQ(rb, 0) << "round " << round;
    // Leftover files would turn the next round into a re-claim and end the race for a new page.
    ASSERT_FALSE(fileExists(pagePath(name))) << "round " << round;
    ASSERT_FALSE(fileExists(semaphorePath(name))) << "round " << round;
  }
}
