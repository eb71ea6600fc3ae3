// Track ownership between real processes: claim races, abandoning, and a
// restarted writer that resumes its track or, while the track stays
// claimed, creates another after about 5 s.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include "lib/timing.h"
#include "test/support/log_capture.h"
#include "test/support/media_harness.h"
#include "test/support/util_fixtures.h"
#include <gtest/gtest.h>
#include <unistd.h>

using TestSupport::LogCapture;

namespace{
  bool has(const std::string &log, const std::string &text){return log.find(text) != std::string::npos;}

  class ClaimsTest : public VornTest::MediaTest{
  protected:
    // The parent directory goes straight to the harness; ClaimsTmpfsTest is the one fixture here
    // that replaces the /tmp default.
    explicit ClaimsTest(const std::string &parent = "/tmp") : VornTest::MediaTest(parent){}

    static QVSC::TrackSpec opusSpec(){
      QVSC::TrackSpec s;
      s.type = "audio";
      s.codec = "opus";
      s.lang = "nld";
      // The length is given because the data contains zero bytes: built from the literal alone,
      // the string would end at the first of them instead of holding all 19 bytes.
      s.init = std::string("OpusHead\x01\x02\x38\x01\x80\xbb\x00\x00\x00\x00\x00", 19);
      s.rate = 48000;
      s.size = 16;
      s.channels = 2;
      s.id = 3;
      return s;
    }

    // Runs fn with the log at INFO in a child and writes what it logged to
    // the file log, so the parent can show it.
    int logged(const std::string &log, const std::function<int()> &fn){
      // The capture has to live inside the child, since the parent cannot see what another process
      // logs; the file carries the text across. fn's return value is passed on unchanged, so each
      // test numbers its failures and takes 0 as success. A child that dies inside fn leaves no
      // log file.
      return inChild([&]() -> int{
        LogCapture cap(DLVL_INFO);
        int rc = fn();
        VornTest::writeFile(log, cap.finish());
        return rc;
      });
    }

    // Ends the test's stream: the master loads what others added, so its
    // reset removes every page.
    static void finish(QVSC::Meta &master){
      master.reloadIfChanged();
      master.reset();
    }
  };

  class ClaimsTmpfsTest : public ClaimsTest{
  protected:
    // Puts the test's files on /dev/shm, which is memory-backed on Linux. The frames-mode test
    // uses it because a single frame there already takes about 4 MB.
    ClaimsTmpfsTest() : ClaimsTest("/dev/shm"){}
  };

  // The separate suite name lets a gtest filter such as ClaimsSlow.* select or leave out the test
  // that waits for seconds.
  class ClaimsSlow : public ClaimsTest{};

  // One byte through a pipe: the parent's round signal, a child's answer.
  bool sendByte(int fd, char c){return write(fd, &c, 1) == 1;}
  // Returns -1 on end of file or error. The cast keeps a byte of 0xFF at 255, so that no byte can
  // be mistaken for that -1.
  int readByte(int fd){
    char c;
    return read(fd, &c, 1) == 1 ? (unsigned char)c : -1;
  }
}// namespace

// Each round the parent frees the track, signals both children and reads one answer from each.
// Exactly one must have won, and the claim stored in the track list must carry that child's pid.
TEST_F(ClaimsTest, TwoProcessesRaceForOneTrackTwoHundredTimes){
  std::string name = newStream();
  QVSC::Meta master(name, true, true);
  size_t idx = master.addTrack();
  ASSERT_EQ(idx, 0u);
  // A new track belongs to the process that added it, so it has to be released before anyone else
  // can claim it.
  master.unclaimTrack(idx);
  const int rounds = 200;
  // Signals travel to the children through go and results come back through answer. Each child has
  // its own pair, so neither can consume a byte meant for the other.
  int go[2][2], answer[2][2];
  pid_t kids[2];
  for (int k = 0; k < 2; ++k){
    ASSERT_EQ(pipe(go[k]), 0);
    ASSERT_EQ(pipe(answer[k]), 0);
  }
  // The children start only after all pipes exist, because they use the descriptors they inherit
  // at that moment.
  for (int k = 0; k < 2; ++k){
    kids[k] = startChild([&, k]() -> int{
      QVSC::Meta client(name, false, false);
      for (int r = 0; r < rounds; ++r){
        // Anything but 'g', including the -1 of a failed read, ends the child with 2, which the
        // parent's final waitChild check reports.
        if (readByte(go[k][0]) != 'g'){return 2;}
        bool won = client.claimTrack(idx, false);
        // A second claim by the winner is refused as well.
        char c = won ? (client.claimTrack(idx, false) ? 'X' : 'W') : 'L';
        if (!sendByte(answer[k][1], c)){return 3;}
      }
      return 0;
    });
  }
  int wins[2] = {0, 0};
  for (int r = 0; r < rounds; ++r){
    // The winner never gives the track back itself. Unlike abandonTrack, unclaimTrack also clears
    // a claim that another process holds, which is what makes the next round possible.
    master.unclaimTrack(idx);
    for (int k = 0; k < 2; ++k){ASSERT_TRUE(sendByte(go[k][1], 'g'));}
    // Reading both answers also closes the round: neither child can still be claiming when the
    // next pass frees the track.
    int a = readByte(answer[0][0]), b = readByte(answer[1][0]);
    ASSERT_TRUE((a == 'W' && b == 'L') || (a == 'L' && b == 'W')) << "round " << r << ": " << (char)a << (char)b;
    int winner = a == 'W' ? 0 : 1;
    ++wins[winner];
    EXPECT_EQ(master.isClaimedBy(idx), (uint64_t)kids[winner]) << "round " << r;
  }
  for (int k = 0; k < 2; ++k){EXPECT_EQ(waitChild(kids[k]), 0);}
  // Only the sum is fixed. How the rounds split depends on scheduling, so 200 to 0 passes as well
  // as 100 to 100.
  EXPECT_EQ(wins[0] + wins[1], rounds);
  finish(master);
}

// A child first tries to give up the parent's track and has to be refused with the owner's pid in
// the log. Then the owner does the same and succeeds.
TEST_F(ClaimsTest, OnlyTheOwnerAbandons){
  std::string name = newStream();
  QVSC::Meta master(name, true, true);
  size_t idx = master.addTrack();
  std::string log = tmp.dir() + "/child.log";
  EXPECT_EQ(logged(log,
                   [&]() -> int{
                     QVSC::Meta client(name, false, false);
                     client.abandonTrack(idx);
                     // Only index 0 exists, so this call names a track past the end of the list;
                     // the child must survive it and still find the first claim untouched.
                     client.unclaimTrack(idx + 1);
                     return client.isClaimedBy(idx) == (uint64_t)getppid() ? 0 : 1;
                   }),
            0);
  std::string text = VornTest::readFile(log);
  EXPECT_TRUE(has(text, "Cannot abandon track: is claimed by PID " + std::to_string(getpid()) + ", not us")) << text;
  EXPECT_EQ(master.isClaimedBy(idx), (uint64_t)getpid());
  EXPECT_TRUE(master.isClaimed(idx));
  master.abandonTrack(idx);
  EXPECT_FALSE(master.isClaimed(idx));
  // Once abandoned, the track can be claimed again by the same process. A further claim is refused
  // even though the holder is the caller itself, and the message then names our own pid.
  EXPECT_TRUE(master.claimTrack(idx));
  LogCapture cap(DLVL_WARN);
  EXPECT_FALSE(master.claimTrack(idx));
  std::string refusal = cap.finish();
  EXPECT_TRUE(has(refusal, "Cannot claim track: already claimed by PID " + std::to_string(getpid()))) << refusal;
  finish(master);
}

TEST_F(ClaimsTest, ClaimsRefusedWhileTheStreamShutsDown){
  std::string name = newStream();
  QVSC::Meta master(name, true, true);
  size_t idx = master.addTrack();
  // With the track free, the refusal below can come only from the shutdown and not from an
  // existing claim.
  master.unclaimTrack(idx);
  // The client attaches before the exit flag is set, so the test covers a writer that was already
  // connected when the shutdown began.
  QVSC::Meta client(name, false, false);
  master.stream.setExit();
  LogCapture cap(DLVL_WARN);
  EXPECT_FALSE(client.claimTrack(idx));
  std::string log = cap.finish();
  EXPECT_TRUE(has(log, "Not claiming track: stream page is shutting down")) << log;
  EXPECT_FALSE(master.isClaimed(idx));
  client.reset();
  master.reset();
}

// Writer A creates the track, stores one part and leaves; writer B, a new process with the same
// properties but another id, must get the same index with A's data still in it.
TEST_F(ClaimsTest, RestartedWriterResumesItsTrack){
  std::string name = newStream();
  QVSC::Meta master(name, true, true);
  std::string logA = tmp.dir() + "/a.log", logB = tmp.dir() + "/b.log";
  QVSC::TrackSpec spec = opusSpec();
  ASSERT_EQ(logged(logA,
                   [&]() -> int{
                     QVSC::Meta a(name, false, false);
                     size_t idx = a.resumeOrCreateTrack(spec);
                     if (idx != 0){return 1;}
                     QVSC::Track &t = a.trackOrDetached(idx);
                     // The record's fields are filled in first and appendRecords(1) then makes it
                     // present, so the record is complete by the time it counts.
                     t.parts.setInt(t.partSizeField, 1234, 0);
                     t.parts.appendRecords(1);
                     // 0x06 is neither 0 nor 0xFF, so finding it again in B shows that resuming
                     // kept the mark rather than setting a new one.
                     a.setValid(idx, 0x06);
                     // Releasing the claim lets B resume at once. If it stayed, B would wait and
                     // then create a second track, as in the ClaimsSlow test.
                     a.abandonTrack(idx);
                     return 0;
                   }),
            0)
      << VornTest::readFile(logA);
  EXPECT_TRUE(has(VornTest::readFile(logA), "Creating new track 0: opus audio"));
  // The id plays no part in finding the match: B resumes despite the difference, and the track
  // then takes the new id 9.
  spec.id = 9;
  ASSERT_EQ(logged(logB,
                   [&]() -> int{
                     QVSC::Meta b(name, false, false);
                     size_t idx = b.resumeOrCreateTrack(spec);
                     if (idx != 0){return 1;}
                     QVSC::Track &t = b.trackOrDetached(idx);
                     if (t.parts.getPresent() != 1 || t.parts.getInt(t.partSizeField, 0) != 1234){return 2;}
                     if (b.trackList.getInt(b.trackListValidField, idx) != 0x06){return 3;}
                     if (b.isClaimedBy(idx) != (uint64_t)getpid() || b.getID(idx) != 9){return 4;}
                     return 0;
                   }),
            0)
      << VornTest::readFile(logB);
  std::string text = VornTest::readFile(logB);
  EXPECT_TRUE(has(text, "Resuming track 0: opus audio")) << text;
  // The track was added by another process, so the master has to reload its list before counting.
  // One entry proves that B added none.
  master.reloadIfChanged();
  EXPECT_EQ(master.trackList.getPresent(), 1u);
  finish(master);
}

// The requested rate of 96000 is stored as 65535. Matching has to allow for that limit, or a
// restarted writer would never recognise its own track.
TEST_F(ClaimsTest, ResumeMatchesWhatTheSetterStored){
  std::string name = newStream();
  QVSC::Meta master(name, true, true);
  QVSC::TrackSpec spec = opusSpec();
  spec.codec = "PCM";
  spec.init = "";
  spec.rate = 96000;
  size_t idx = master.resumeOrCreateTrack(spec);
  ASSERT_EQ(idx, 0u);
  EXPECT_EQ(master.getRate(idx), 65535u);
  master.abandonTrack(idx);
  EXPECT_EQ(master.resumeOrCreateTrack(spec), idx);
  master.abandonTrack(idx);
  QVSC::TrackSpec other = spec;
  // Track 0 is free at this point, so the channel count alone, 6 against 2, is what forces a new
  // track at index 1.
  other.channels = 6;
  EXPECT_EQ(master.resumeOrCreateTrack(other), 1u);
  finish(master);
}

TEST_F(ClaimsTest, DelayedTracksAreNotMarkedValid){
  std::string name = newStream();
  QVSC::Meta master(name, true, true);
  QVSC::TrackSpec spec = opusSpec();
  LogCapture cap(DLVL_INFO);
  size_t idx = master.resumeOrCreateDelayedTrack(spec);
  std::string log = cap.finish();
  ASSERT_EQ(idx, 0u);
  EXPECT_TRUE(has(log, "Creating new (delayed) track 0: opus audio")) << log;
  // The track already carries its channels and init data, but its mark stays 0 until the caller
  // sets it with setValid.
  EXPECT_EQ(master.trackList.getInt(master.trackListValidField, idx), 0u);
  EXPECT_EQ(master.getChannels(idx), 2u);
  EXPECT_EQ(master.getInit(idx), spec.init);
  master.setValid(idx, 0xFF);
  master.abandonTrack(idx);
  LogCapture cap2(DLVL_INFO);
  EXPECT_EQ(master.resumeOrCreateDelayedTrack(spec), idx);
  log = cap2.finish();
  EXPECT_TRUE(has(log, "Resuming track 0: opus audio")) << log;
  // Claimed now: the next writer gets a new track.
  EXPECT_EQ(master.resumeOrCreateDelayedTrack(spec), 1u);
  master.setValid(1, 0xFF);
  finish(master);
}

// With nothing to resume, a raw video track is created with its frames embedded in the track page,
// and such a page has no room for init data.
TEST_F(ClaimsTmpfsTest, RawVideoWithoutMatchTakesFramesMode){
  std::string name = newStream();
  QVSC::Meta master(name, true, true);
  QVSC::TrackSpec spec;
  spec.type = "video";
  spec.codec = "UYVY";
  spec.width = 1920;
  spec.height = 1080;
  spec.init = "xyz";
  LogCapture cap(DLVL_WARN);
  size_t idx = master.resumeOrCreateTrack(spec);
  std::string log = cap.finish();
  ASSERT_EQ(idx, 0u);
  EXPECT_TRUE(master.hasEmbeddedFrames(idx));
  QVSC::Track &t = master.trackOrDetached(idx);
  // UYVY takes two bytes per pixel: 1920 * 1080 * 2 = 4147200.
  EXPECT_EQ(t.framesDataField.size, 4147200u);
  EXPECT_EQ(master.getWidth(idx), 1920u);
  EXPECT_EQ(master.getHeight(idx), 1080u);
  EXPECT_TRUE(has(log, "Attempting to store 3 bytes of init data, but we only have room for 0 bytes!")) << log;
  // The record's bytes (all but the frames) stay as they are.
  const char *from = t.track.getPointer("id"), *to = t.track.getPointer("frames");
  ASSERT_TRUE(from && to && to > from);
  std::string before(from, to - from);
  master.setInit(idx, std::string(64, 'z'));
  EXPECT_EQ(std::string(from, to - from), before);
  EXPECT_EQ(master.getInit(idx), "");
  finish(master);
}

// Slow: a track whose owner never gives it up is retried for about 5 s.
TEST_F(ClaimsSlow, ClaimedMatchIsWaitedForThenDuplicated){
  std::string name = newStream();
  QVSC::Meta master(name, true, true);
  QVSC::TrackSpec spec = opusSpec();
  // A's claim stays after it exits: a dead owner's pid is not cleared.
  ASSERT_EQ(inChild([&]() -> int{
              QVSC::Meta a(name, false, false);
              return a.resumeOrCreateTrack(spec) == 0 ? 0 : 1;
            }),
            0);
  std::string log = tmp.dir() + "/b.log";
  uint64_t start = Util::monotonicMs();
  ASSERT_EQ(logged(log,
                   [&]() -> int{
                     QVSC::Meta b(name, false, false);
                     size_t idx = b.resumeOrCreateTrack(spec);
                     // Index 0 is still held by A, so the replacement has to be 1.
                     if (idx != 1){return 1;}
                     QVSC::Track &t = b.trackOrDetached(idx);
                     // The new track has to come with the default table capacities: 60 fragments,
                     // 60 keys, 1800 parts and 10 pages.
                     bool sizes = t.fragments.getRCount() == 60 && t.keys.getRCount() == 60 &&
                                  t.parts.getRCount() == 1800 && t.pages.getRCount() == 10;
                     return sizes ? 0 : 2;
                   }),
            0)
      << VornTest::readFile(log);
  uint64_t took = Util::monotonicMs() - start;
  // The lower bound shows that B really kept retrying before it gave up; the upper one is loose,
  // to leave time for starting a child on a busy machine.
  EXPECT_GE(took, 4900u);
  EXPECT_LT(took, 15000u);
  std::string text = VornTest::readFile(log);
  EXPECT_TRUE(has(text, "Failed to claim track (opus audio) for resuming! Creating instead...")) << text;
  EXPECT_TRUE(has(text, "Creating new track 1: opus audio")) << text;
  finish(master);
}

// The filter hides tracks from getValidTracks, but a writer must still find its own. Mark 0x02
// shares no bit with filter 0x01, so the list is empty while resuming returns index 0.
TEST(ClaimsFilter, ResumeSeesEveryValidMarkWhateverTheFilter){
  QVSC::Meta m("", true, true);
  QVSC::TrackSpec spec;
  spec.type = "video";
  spec.codec = "H264";
  spec.width = 640;
  spec.height = 360;
  size_t idx = m.resumeOrCreateTrack(spec);
  ASSERT_EQ(idx, 0u);
  m.setValid(idx, 0x02);
  m.abandonTrack(idx);
  QVSC::trackValidFilter = 0x01;
  EXPECT_TRUE(m.getValidTracks().empty());
  // The frame rate was not set when the track was created. It does not prevent the match, and
  // resuming stores the new value.
  spec.fpks = 25000;
  EXPECT_EQ(m.resumeOrCreateTrack(spec), idx);
  EXPECT_EQ(QVSC::trackValidFilter, 0x01);
  EXPECT_EQ(m.getFpks(idx), 25000u);
  // The filter is global and outlasts this test. The checks above are EXPECTs, which do not return
  // on failure, so this line is reached even then.
  QVSC::trackValidFilter = 0xFF;
}
