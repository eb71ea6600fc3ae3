#include "lib/defines.h"
#include "lib/qvsc.h"
#include "test/support/log_capture.h"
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

}// namespace

TEST(TrackIdentifier, Texts){
  QVSC::Meta M("", true, true);
  FixtureTrack v = videoTrack("H264", 1920, 1080, 0, "eng");
  FixtureTrack ntsc = videoTrack("H264", 720, 480, 0, "");
  ntsc.fpks = 29970;
  FixtureTrack film = videoTrack("HEVC", 1920, 800, 0, "und");
  film.fpks = 23976;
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
  M.setEfpks(8, 50000);
  struct{
    size_t idx;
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
  EXPECT_EQ(mixed.mainTrack(), 3u);
  mixed.setValid(3, 0);
  mixed.setValid(4, 0);
  EXPECT_EQ(mixed.mainTrack(), 1u);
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
  late.offsets[120] = 80;
  FixtureTrack early = late;
  early.offsets[99] = 0;
  FixtureTrack audio = audioTrack("AAC", "eng", 0, 2);
  audio.offsets = TestSupport::bframeOffsets();
  TestSupport::addFixtureTracks(M, {late, audio, early});
  EXPECT_FALSE(M.hasBFrames(0));
  EXPECT_FALSE(M.hasBFrames(1));
  EXPECT_TRUE(M.hasBFrames(2));
  EXPECT_TRUE(M.hasBFrames());
  EXPECT_FALSE(M.hasBFrames(7));
  M.setValid(2, 0);
  EXPECT_FALSE(M.hasBFrames());
}

TEST(SourceTracks, OwnTracksInPagesOnly){
  QVSC::Meta M("", true, true);
  TestSupport::addFixtureTrack(M, bare("audio", "AAC"));
  EXPECT_TRUE(M.getMySourceTracks(getpid()).empty());
  M.setExcludedPid(getpid());
  EXPECT_TRUE(M.getValidTracks().empty());
  M.setExcludedPid(0);
  EXPECT_EQ(M.getValidTracks().size(), 1u);
}
