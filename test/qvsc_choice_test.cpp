/*
 * Checks how a track metadata object names, scores, picks and compares its tracks. Each test fills
 * its own QVSC::Meta, either from fixture descriptions or part by part through update, and then
 * queries it by track index. Indices follow the order of adding, so inserting or moving a track
 * shifts the expected values. Some tests then change the same object, by invalidating tracks or
 * deleting a key, and query it again, so the order of the steps matters. Where a log line is
 * expected, the capture opens just before the query and is finished before its text is searched.
 */
#include "lib/defines.h"
#include "lib/qvsc.h"
#include "test/support/log_capture.h"
#include "test/support/packet_lists.h"
#include "test/support/stream_fixture.h"
#include <gtest/gtest.h>
#include <unistd.h>

using TestSupport::audioTrack;
using TestSupport::FixtureTrack;
using TestSupport::videoTrack;

namespace{
  FixtureTrack bare(const std::string &type, const std::string &codec){
    return TestSupport::fixtureTrack(type, codec, "", 0);
  }

  /// A video track with a part every 40 ms from first to last and a key at
  /// each of keyTimes.
  size_t timedTrack(QVSC::Meta &M, uint64_t first, uint64_t last, const std::set<uint64_t> &keyTimes){
    size_t idx = M.addTrack();
    M.setType(idx, "video");
    M.setCodec(idx, "H264");
    // Key times must lie on the 40 ms grid that starts at first, because a time in between matches
    // no part and its key is silently lost. For example, 2520 is part 63 of a track starting at 0,
    // while 2500 would give no key.
    for (uint64_t t = first; t <= last; t += 40){M.update(t, 0, idx, 100, 0, keyTimes.count(t));}
    return idx;
  }

  // The last time is included only when a step lands on it: every(2000, 0, 9960) gives 0, 2000,
  // 4000, 6000 and 8000.
  std::set<uint64_t> every(uint64_t step, uint64_t first, uint64_t last){
    std::set<uint64_t> out;
    for (uint64_t t = first; t <= last; t += step){out.insert(t);}
    return out;
  }

}// namespace

TEST(TrackIdentifier, Texts){
  QVSC::Meta M("", true, true);
  FixtureTrack v = videoTrack("H264", 1920, 1080, 0, "eng");
  FixtureTrack ntsc = videoTrack("H264", 720, 480, 0, "");
  ntsc.fpks = 29970;
  FixtureTrack film = videoTrack("HEVC", 1920, 800, 0, "und");
  film.fpks = 23976;
  // Covers the optional pieces: an empty or "und" language is left out, and the index is added
  // only on request, except for the ID3 track, which carries it either way.
  TestSupport::addFixtureTracks(M, {audioTrack("AAC", "und", 0, 2), v, ntsc, bare("", "ID3"), film,
                                    bare("subtitle", "subtitle")});
  EXPECT_EQ(M.getTrackIdentifier(1, true), "video_H264_1920x1080_25fps_eng_1");
  EXPECT_EQ(M.getTrackIdentifier(1), "video_H264_1920x1080_25fps_eng");
  EXPECT_EQ(M.getTrackIdentifier(0), "audio_AAC_2ch_48000hz");
  EXPECT_EQ(M.getTrackIdentifier(3), "metadata_3");
  EXPECT_EQ(M.getTrackIdentifier(3, true), "metadata_3");
  EXPECT_EQ(M.getTrackIdentifier(2), "video_H264_720x480_29.97fps");
  EXPECT_EQ(M.getTrackIdentifier(4, true), "video_HEVC_1920x800_23.976fps_4");
  EXPECT_EQ(M.getTrackIdentifier(5), "subtitle_subtitle_");
}

TEST(TrackQuality, Scores){
  QVSC::Meta M("", true, true);
  FixtureTrack sized = videoTrack("HEVC", 1280, 720, 0);
  sized.fpks = 30000;
  TestSupport::addFixtureTracks(M, {bare("video", "H264"), bare("audio", "AAC"), bare("audio", "opus"),
                                    bare("audio", "Opus"), bare("video", "UYVY"), bare("audio", "ULAW"),
                                    bare("video", "h264"), bare("meta", "JSON"), sized, bare("audio", "OPUS")});
  // The effective rate must win over the 30 fps set above: the expected score for track 8 uses 50
  // frames per second.
  M.setEfpks(8, 50000);
  struct{
    size_t idx;
    // Needs 64 bits, as track 8 scores 9216000000. Codec names are case-sensitive: "h264" gets a
    // hundredth of the score of "H264", and "OPUS" scores below both "opus" and "Opus".
    uint64_t score;
  }cases[] = {{0, 207360000}, {1, 49152000}, {2, 122880000}, {3, 122880000}, {4, 3110400},
              {5, 5376000},   {6, 2073600},  {7, 0},         {8, 1280ull * 720 * 50 * 200}, {9, 3072000}};
  for (const auto &c : cases){EXPECT_EQ(M.getQuality(c.idx), c.score) << c.idx;}
  TestSupport::LogCapture log(DLVL_ERROR);
  EXPECT_EQ(M.getQuality(10), 0u);
  log.finish();
}

TEST(MainTrack, Choice){
  QVSC::Meta none("", true, true);
  EXPECT_EQ(none.mainTrack(), QVSC::INVALID_TRACK_ID);
  EXPECT_EQ(none.trackCount(), 0u);

  QVSC::Meta sub("", true, true);
  TestSupport::addFixtureTrack(sub, bare("subtitle", "subtitle"));
  EXPECT_EQ(sub.mainTrack(), 0u);
  sub.setValid(0, 0);
  EXPECT_EQ(sub.mainTrack(), QVSC::INVALID_TRACK_ID);

  QVSC::Meta mixed("", true, true);
  TestSupport::addFixtureTracks(mixed, {bare("meta", "JSON"), bare("audio", "AAC"), bare("audio", "opus"),
                                        bare("video", "H264"), bare("video", "HEVC")});
  // Type decides before position, so video wins over the metadata and audio added earlier; between
  // the two videos the lower index wins.
  EXPECT_EQ(mixed.mainTrack(), 3u);
  mixed.setValid(3, 0);
  mixed.setValid(4, 0);
  // With both videos invalid the choice falls to AAC at index 1, although opus at index 2 has the
  // higher quality score.
  EXPECT_EQ(mixed.mainTrack(), 1u);
  // Invalidated tracks still count here.
  EXPECT_EQ(mixed.trackCount(), 5u);
  EXPECT_EQ(mixed.trackValid(4), 0);
  EXPECT_NE(mixed.trackValid(2), 0);
  EXPECT_EQ(mixed.trackValid(5), 0);
  EXPECT_TRUE(mixed.trackLoaded(2));
  EXPECT_FALSE(mixed.trackLoaded(5));
}

TEST(HasBFrames, FirstHundredParts){
  QVSC::Meta M("", true, true);
  FixtureTrack late = videoTrack("H264", 64, 64, 0);
  late.offsets.assign(150, 40);
  // A constant offset of 40 shows no reordering. The one deviation sits at part 120, beyond the
  // hundred parts examined, so it must go unnoticed.
  late.offsets[120] = 80;
  FixtureTrack early = late;
  // Index 99 is the last part examined, which pins the limit from the inside.
  early.offsets[99] = 0;
  FixtureTrack audio = audioTrack("AAC", "eng", 0, 2);
  audio.offsets = TestSupport::bframeOffsets();
  TestSupport::addFixtureTracks(M, {late, audio, early});
  EXPECT_FALSE(M.hasBFrames(0));
  EXPECT_FALSE(M.hasBFrames(1));
  EXPECT_TRUE(M.hasBFrames(2));
  EXPECT_TRUE(M.hasBFrames());
  EXPECT_FALSE(M.hasBFrames(7));
  // The call without an index skips invalid tracks, and track 2 was the only one that qualified.
  M.setValid(2, 0);
  EXPECT_FALSE(M.hasBFrames());
}

// ffprobe's packet lists of real streams: H.264 at 25 fps, a key every 50
// frames, with two B-frames and with -bf 0, plus AAC; each video fed twice.
TEST(TrackComparisons, FfprobePacketLists){
  for (const char *name : {"bframes", "no_bframes"}){
    SCOPED_TRACE(name);
    std::vector<TestSupport::ListedPacket> list = TestSupport::packetList(name);
    ASSERT_FALSE(list.empty());
    QVSC::Meta M("", true, true);
    size_t v1 = M.addTrack(), v2 = M.addTrack(), a = M.addTrack();
    for (size_t t : {v1, v2}){
      M.setType(t, "video");
      M.setCodec(t, "H264");
    }
    M.setType(a, "audio");
    M.setCodec(a, "AAC");
    for (const TestSupport::ListedPacket &p : list){
      for (size_t t : {v1, v2}){
        // Subtracting as signed values keeps the offset negative should pts come before dts.
        if (p.video){M.update(p.dts, (int64_t)p.pts - (int64_t)p.dts, (uint32_t)t, p.size, 0, p.key);}
      }
      if (!p.video){M.update(p.dts, 0, (uint32_t)a, p.size, 0, false);}
    }
    EXPECT_EQ(M.hasBFrames(v1), std::string(name) == "bframes");
    EXPECT_EQ(M.hasBFrames(a), false);
    EXPECT_TRUE(M.tracksAlign(v1, v2));
    EXPECT_TRUE(M.keyTimingsMatch(v1, v2));
    // Audio keys come 2047 ms apart at least, video keys every 2 s.
    EXPECT_FALSE(M.tracksAlign(v1, a));
    EXPECT_FALSE(M.keyTimingsMatch(v1, a));
  }
}

TEST(TracksAlign, FragmentTimes){
  QVSC::Meta M("", true, true);
  size_t a = timedTrack(M, 0, 9960, every(2000, 0, 9960));
  size_t b = timedTrack(M, 0, 9960, every(2000, 0, 9960));
  // Has as many keys as the first two tracks but departs from them at the third, 4200 against
  // 4000.
  size_t c = timedTrack(M, 0, 9960, {0, 2000, 4200, 6200, 8200});
  size_t d = timedTrack(M, 0, 3960, {0, 2000});
  EXPECT_TRUE(M.tracksAlign(a, b));
  EXPECT_FALSE(M.tracksAlign(a, c));
  // The later-starting track is compared from its first fragment on.
  ASSERT_TRUE(M.deleteFirstKey(a));
  EXPECT_TRUE(M.tracksAlign(a, b));
  EXPECT_TRUE(M.tracksAlign(b, a));
  TestSupport::LogCapture log(DLVL_INFO);
  // Track d has only two fragments, at 0 and 2000. They match, so the answer is still true, but
  // the log must say how little it rests on.
  EXPECT_TRUE(M.tracksAlign(b, d));
  std::string text = log.finish();
  EXPECT_NE(text.find("Determining track alignment between track 1 and 3  based on 2 fragments, might be inaccurate"),
            std::string::npos)
      << text;
  EXPECT_FALSE(M.tracksAlign(a, 9));
}

TEST(KeyTimingsMatch, Overlap){
  QVSC::Meta M("", true, true);
  size_t a = timedTrack(M, 0, 5960, every(1000, 0, 5960));
  size_t b = timedTrack(M, 0, 5960, every(1000, 0, 5960));
  // The key at 2520 has no partner in track a, whose third key is at 2000.
  size_t c = timedTrack(M, 0, 5960, {0, 1000, 2520, 3000});
  size_t d = timedTrack(M, 8000, 9960, every(1000, 8000, 9960));
  size_t e = timedTrack(M, 2000, 3960, {2000, 3000});
  size_t x = timedTrack(M, 0, 5960, {0, 1000, 4000});
  // The key at 3960 falls on this track's last part, the very end of the range shared with x. x
  // has no key there, yet the two must still match.
  size_t y = timedTrack(M, 0, 3960, {0, 1000, 3960});
  EXPECT_TRUE(M.keyTimingsMatch(a, b));
  EXPECT_FALSE(M.keyTimingsMatch(a, c));
  EXPECT_TRUE(M.keyTimingsMatch(a, e));
  // Keys past the common range do not count.
  EXPECT_TRUE(M.keyTimingsMatch(x, y));
  TestSupport::LogCapture log(DLVL_WARN);
  // Track a ends at 5960 and d starts at 8000, so nothing can be compared and the answer is false,
  // with a warning.
  EXPECT_FALSE(M.keyTimingsMatch(a, d));
  std::string text = log.finish();
  EXPECT_NE(text.find("Cannot check for timing alignment for tracks 0 and 3: No overlap"), std::string::npos) << text;
}

TEST(SourceTracks, OwnTracksInPagesOnly){
  QVSC::Meta M("", true, true);
  TestSupport::addFixtureTrack(M, bare("audio", "AAC"));
  EXPECT_TRUE(M.getMySourceTracks(getpid()).empty());
  // Excluding this process hides the track, which shows that it is registered under our own pid
  // even though the source track list above was empty.
  M.setExcludedPid(getpid());
  EXPECT_TRUE(M.getValidTracks().empty());
  M.setExcludedPid(0);
  EXPECT_EQ(M.getValidTracks().size(), 1u);
}
