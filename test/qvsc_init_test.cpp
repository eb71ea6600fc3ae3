// Track properties of the ownership component: init data with what it tells
// (real Opus and FLAC headers that ffmpeg wrote, made by
// test/fixtures/init_data/make.sh), raw frames, the limited times and the
// lookup by id.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include "test/support/log_capture.h"
#include "test/support/media_harness.h"
#include "test/support/util_fixtures.h"
#include <gtest/gtest.h>
#include <unistd.h>

using TestSupport::LogCapture;

namespace{
  std::string fixture(const std::string &name){
    return VornTest::readFile(std::string(VORN_SOURCE_DIR "/test/fixtures/init_data/") + name);
  }

  bool has(const std::string &log, const std::string &text){return log.find(text) != std::string::npos;}

  // Memory mode: one process, no pages.
  class InitDataTest : public ::testing::Test{
  protected:
    InitDataTest() : m("", true, true){}
    // The codec is stored before any init data because setInit() picks its parser by codec: the
    // same Opus bytes give a rate under "opus" and nothing under "MP3".
    size_t audioTrack(const std::string &codec){
      size_t idx = m.addTrack();
      m.setType(idx, "audio");
      m.setCodec(idx, codec);
      return idx;
    }
    // GoogleTest builds a new fixture object for each test, so every test starts with an empty
    // track list and no limiter set.
    QVSC::Meta m;
  };
}// namespace

TEST(InitProperties, OpusHeadersFromLibopus){
  struct{
    const char *file;
    uint16_t channels;
  } cases[] = {{"opus_2ch.bin", 2}, {"opus_6ch.bin", 6}};
  for (const auto &c : cases){
    std::string d = fixture(c.file);
    // An Opus identification header has at least 19 bytes, so a shorter fixture would exercise the
    // fallback further down instead of the parser.
    ASSERT_GE(d.size(), 19u) << c.file;
    QVSC::AudioInit a = QVSC::opusInitProperties(d.data(), d.size());
    EXPECT_EQ(a.rate, 48000u) << c.file;
    EXPECT_EQ(a.size, 16u) << c.file;
    EXPECT_EQ(a.channels, c.channels) << c.file;
  }
  // Eight bytes end before the channel count, which sits at byte 9. The six channels of this file
  // are then out of reach and the answer falls back to 2.
  std::string shortHead = fixture("opus_6ch.bin").substr(0, 8);
  EXPECT_EQ(QVSC::opusInitProperties(shortHead.data(), shortHead.size()).channels, 2u);
}

TEST(InitProperties, FlacStreamInfoFromFfmpeg){
  struct{
    const char *file;
    uint32_t rate;
    uint16_t channels, size;
  } cases[] = {{"flac_44100_16_2.bin", 44100, 2, 16}, {"flac_96000_24_6.bin", 96000, 6, 24}};
  for (const auto &c : cases){
    std::string d = fixture(c.file);
    // A FLAC STREAMINFO block is exactly 34 bytes. The check shows that the fixture holds the bare
    // block, without a stream marker or block header in front.
    ASSERT_EQ(d.size(), 34u) << c.file;
    QVSC::AudioInit a;
    ASSERT_TRUE(QVSC::flacInitProperties(d.data(), d.size(), a)) << c.file;
    EXPECT_EQ(a.rate, c.rate) << c.file;
    EXPECT_EQ(a.channels, c.channels) << c.file;
    EXPECT_EQ(a.size, c.size) << c.file;
  }
  std::string d = fixture("flac_44100_16_2.bin");
  // These four bytes pack all three properties. The first 20 bits, 0x0AC44, are 44100; the next
  // three bits hold channels minus one (1, so 2 channels); the next five hold the sample size
  // minus one (15, so 16 bits).
  EXPECT_EQ(d.substr(10, 4), std::string("\x0A\xC4\x42\xF0", 4));
  QVSC::AudioInit none;
  // Thirteen bytes stop just before byte 13, which holds the low bits of the sample size, so
  // parsing has to fail and leave the rate at 0.
  EXPECT_FALSE(QVSC::flacInitProperties(d.data(), 13, none));
  EXPECT_EQ(none.rate, 0u);
}

TEST_F(InitDataTest, TooLongInitIsCutToTheRoomAndReadBack){
  size_t idx = audioTrack("PCM");
  std::string big(70000, '\0');
  // The pattern repeats only after 256 bytes, so data stored at a slightly wrong offset would
  // differ in the comparison, which a constant fill would not show.
  for (size_t i = 0; i < big.size(); ++i){big[i] = (char)(i * 7 + 3);}
  LogCapture cap(DLVL_WARN);
  m.setInit(idx, big);
  std::string log = cap.finish();
  EXPECT_TRUE(has(log, "Attempting to store 70000 bytes of init data, but we only have room for 65535 bytes!")) << log;
  // 65535 is the most a 16-bit length can state, so the last 4465 of the 70000 bytes are dropped
  // and the front is kept.
  EXPECT_EQ(m.getInit(idx), big.substr(0, 65535));
  // Storing an empty string has to reset the length as well, or the earlier 65535 bytes would
  // still read back.
  m.setInit(idx, "");
  EXPECT_EQ(m.getInit(idx), "");
}

TEST_F(InitDataTest, StoredLengthFromElsewhereIsHeldToTheField){
  size_t idx = audioTrack("PCM");
  m.setInit(idx, std::string(10, 'x'));
  // This has to be a reference: the smaller field size set below must reach the track that
  // getInit() reads.
  QVSC::Track &t = m.trackOrDetached(idx);
  char *p = t.track.getPointer(t.trackInitField);
  ASSERT_TRUE(p);
  // A 16-bit length can claim at most 65,535 bytes of a 1 MiB field, so
  // shrink the field as a hostile page could declare it.
  t.trackInitField.size = 12;
  // The field starts with its two-byte length. With the size at 12, only 10 bytes are left for
  // data, so a stated length of 65535 must be cut to those 10.
  Bit::htobs(p, 0xFFFF);
  EXPECT_EQ(m.getInit(idx), std::string(10, 'x'));
}

TEST_F(InitDataTest, OpusAndFlacDeriveTheirProperties){
  struct{
    const char *codec;
    std::string data;
    uint32_t rate;
    uint16_t size, channels;
    bool clampWarn;
  } cases[] = {
      {"opus", fixture("opus_2ch.bin"), 48000, 16, 2, false},
      {"opus", fixture("opus_6ch.bin"), 48000, 16, 6, false},
      {"opus", fixture("opus_6ch.bin").substr(0, 8), 48000, 16, 2, false},
      {"FLAC", fixture("flac_44100_16_2.bin"), 44100, 16, 2, false},
      {"FLAC", fixture("flac_96000_24_6.bin"), 65535, 24, 6, true},
      {"FLAC", fixture("flac_44100_16_2.bin").substr(0, 13), 0, 0, 0, false},
  };
  // Each row goes through setInit() on a track of its own, so nothing derived for one row can be
  // left over in the next. The 96000 Hz row reads back as 65535 with a warning, since the stored
  // rate is limited to 16 bits. The 13-byte FLAC row derives nothing, yet its bytes are still
  // stored and no warning appears.
  for (const auto &c : cases){
    size_t idx = audioTrack(c.codec);
    LogCapture cap(DLVL_WARN);
    m.setInit(idx, c.data);
    std::string log = cap.finish();
    EXPECT_EQ(m.getRate(idx), c.rate) << c.codec << " " << c.data.size();
    EXPECT_EQ(m.getSize(idx), c.size) << c.codec << " " << c.data.size();
    EXPECT_EQ(m.getChannels(idx), c.channels) << c.codec << " " << c.data.size();
    EXPECT_EQ(m.getInit(idx), c.data);
    EXPECT_EQ(has(log, "WARN"), c.clampWarn) << log;
  }
}

TEST_F(InitDataTest, OtherCodecsDeriveNothing){
  size_t idx = audioTrack("MP3");
  m.setInit(idx, fixture("opus_6ch.bin"));
  EXPECT_EQ(m.getRate(idx), 0u);
  EXPECT_EQ(m.getChannels(idx), 0u);
}

TEST_F(InitDataTest, FramesModeInitHasNoRoom){
  // The frame size of 64 bytes fits the picture set below: 8 by 4 pixels at two bytes per pixel in
  // UYVY.
  size_t idx = m.addTrack(0, 0, 0, 0, true, 64);
  m.setCodec(idx, "UYVY");
  m.setWidth(idx, 8);
  m.setHeight(idx, 4);
  QVSC::Track &t = m.trackOrDetached(idx);
  const char *from = t.track.getPointer("id"), *to = t.track.getPointer("frames");
  ASSERT_TRUE(from && to && to > from);
  // A copy of the record from "id" up to "frames" is kept. With no room for init data, a stray
  // length or payload write would land in neighbouring fields, and the comparison at the end would
  // show it.
  std::string before(from, to - from);
  LogCapture cap(DLVL_WARN);
  // Clearing init data that has no room is harmless and must stay silent; only the three real
  // bytes afterwards may warn. Two captures keep the cases apart.
  m.setInit(idx, std::string(""));
  std::string quiet = cap.finish();
  LogCapture cap2(DLVL_WARN);
  m.setInit(idx, std::string("\x01\x02\x03", 3));
  std::string log = cap2.finish();
  EXPECT_EQ(quiet, "");
  EXPECT_TRUE(has(log, "Attempting to store 3 bytes of init data, but we only have room for 0 bytes!")) << log;
  EXPECT_EQ(std::string(from, to - from), before);
  EXPECT_EQ(m.getInit(idx), "");
}

TEST_F(InitDataTest, EmbeddedFramesReadOnlyTheNewest67){
  size_t idx = m.addTrack(0, 0, 0, 0, true, 16);
  ASSERT_TRUE(m.hasEmbeddedFrames(idx));
  QVSC::Track &t = m.trackOrDetached(idx);
  // Frames 10..99 in the 90-frame ring, as the owner leaves them after 100.
  for (uint64_t n = 10; n < 100; ++n){
    // Time and content both follow from the frame number, so a read from the wrong ring slot
    // shows: frame 33 has time 1320 and bytes of value 33.
    t.frames.setInt(t.framesTimeField, n * 40, n);
    memset(t.frames.getPointer(t.framesDataField, n), (int)n, 16);
  }
  // The three counters must agree: end position 100 minus 10 deleted leaves 90 present.
  t.frames.setDeleted(10);
  t.frames.setEndPos(100);
  t.frames.setPresent(90);
  char *data = 0;
  size_t len = 0;
  // An index of -1 asks for the newest frame, here 99, one below the end position.
  ASSERT_TRUE(m.getEmbeddedData(idx, (size_t)-1, data, len));
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(data[0], 99);
  EXPECT_EQ(data, t.frames.getPointer(t.framesDataField, 99));
  struct{
    size_t num;
    bool readable;
  } cases[] = {{99, true}, {33, true}, {32, false}, {10, false}, {100, false}, {101, false}};
  // With the end at 100, the newest 67 frames are 33 to 99. Frames 10 to 32 are still present but
  // refused, and 100 and above were not written yet.
  for (const auto &c : cases){
    data = 0;
    EXPECT_EQ(m.getEmbeddedData(idx, c.num, data, len), c.readable) << c.num;
    if (c.readable){EXPECT_EQ(data[0], (char)c.num);}
    // The 7 shows that a refused read leaves the caller's variable untouched.
    uint64_t time = 7;
    EXPECT_EQ(m.getEmbeddedTime(idx, c.num, time), c.readable) << c.num;
    EXPECT_EQ(time, c.readable ? c.num * 40 : 7) << c.num;
  }
  uint64_t time = 7;
  // Unlike getEmbeddedData(), the time lookup does not take -1 to mean the newest frame.
  EXPECT_FALSE(m.getEmbeddedTime(idx, (size_t)-1, time));
  EXPECT_EQ(time, 7u);

  size_t normal = m.addTrack();
  EXPECT_FALSE(m.hasEmbeddedFrames(normal));
  EXPECT_FALSE(m.getEmbeddedData(normal, (size_t)-1, data, len));
  size_t empty = m.addTrack(0, 0, 0, 0, true, 16);
  EXPECT_FALSE(m.getEmbeddedData(empty, (size_t)-1, data, len));
}

TEST_F(InitDataTest, LimiterHoldsTheTimesToItsWindow){
  size_t early = m.addTrack(), late = m.addTrack();
  m.setFirstms(early, 4000);
  m.setLastms(early, 30000);
  m.setFirstms(late, 12000);
  m.setLastms(late, 15000);
  EXPECT_EQ(m.getFirstms(early), 4000u);
  m.limiterActive = true;
  m.limiterMin = 10000;
  m.limiterMax = 20000;
  // The window raises early's start from 4000 to 10000 and lowers its end from 30000 to 20000;
  // late lies wholly inside and keeps its own times.
  EXPECT_EQ(m.getFirstms(early), 10000u);
  EXPECT_EQ(m.getFirstms(late), 12000u);
  EXPECT_EQ(m.getLastms(early), 20000u);
  EXPECT_EQ(m.getLastms(late), 15000u);
  // Per-track ends count only for the slots the table holds.
  uint64_t ends[2] = {25000, 0};
  // Only eight bytes are assigned, so the table has one slot, for early. The 0 meant for late
  // stays outside and must not become its end.
  m.limitedEnds.assign(ends, sizeof(uint64_t));
  EXPECT_EQ(m.getLastms(early), 25000u);
  ends[0] = 35000;
  m.limitedEnds.assign(ends, sizeof(uint64_t));
  // A per-track end replaces limiterMax but cannot extend the track: of 35000 and the stored
  // 30000, the lower counts.
  EXPECT_EQ(m.getLastms(early), 30000u);
  m.setLastms(late, 40000);
  // Late has no slot in the table, so limiterMax still holds it to 20000.
  EXPECT_EQ(m.getLastms(late), 20000u);
  m.limiterActive = false;
  EXPECT_EQ(m.getLastms(late), 40000u);
}

TEST_F(InitDataTest, TrackIdLookupByOwner){
  size_t a = m.addTrack(), b = m.addTrack(), c = m.addTrack();
  m.setID(a, 5);
  m.setID(b, 5);
  m.setID(c, 6);
  // A gets a foreign owner with a number above any Linux process id, while b keeps the id of this
  // process. Both carry track id 5, so only the owner tells them apart.
  m.trackList.setInt(m.trackListPidField, 999999999, a);
  // An owner of 0 matches any process, and the first matching track wins.
  EXPECT_EQ(m.trackIDToIndex(5, 0), a);
  EXPECT_EQ(m.trackIDToIndex(5, getpid()), b);
  EXPECT_EQ(m.trackIDToIndex(5, 999999999), a);
  EXPECT_EQ(m.trackIDToIndex(7, 0), QVSC::INVALID_TRACK_ID);
  // Not filtered by valid: a dropped track still carries its id.
  m.setValid(c, 0);
  EXPECT_EQ(m.trackIDToIndex(6, 0), c);
}
