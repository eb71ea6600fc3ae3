// Sample entries and codec configuration boxes: the entries of real files
// against ffprobe and mediainfo, the built boxes against ffmpeg's, and the
// layouts, guards and dumps in tables.
#include "lib/adts.h"
#include "lib/mp4_avcc.h"
#include "lib/mp4_codec_config.h"
#include "lib/mp4_esds.h"
#include "lib/mp4_generic.h"
#include "lib/mp4_hvcc.h"
#include "lib/mp4_sample_entry.h"
#include "lib/mp4_text_entry.h"
#include "test/support/mp4_media.h"
#include <gtest/gtest.h>
#include <deque>
#include <sstream>

namespace{
  const std::string &dir(){return TestSupport::mp4Fixtures("containers entries");}

  std::string bytes(std::initializer_list<int> list){
    std::string out;
    for (int b : list){out += (char)b;}
    return out;
  }

  std::string payload(MP4::Box &box){return std::string(box.payloadStart(), box.payloadExtent());}
  std::string raw(MP4::Box &box){return std::string(box.rawData(), box.boxedSize());}

  size_t count(const std::string &text, const std::string &what){
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)){++n;}
    return n;
  }

  MP4::Box child(MP4::Box box, const std::vector<const char *> &types){
    for (const char *t : types){box = static_cast<MP4::parentBox &>(box).firstChildOfType(t);}
    return box;
  }

  /// The moov of a file, read whole.
  MP4::MOOV readMoov(const std::string &file){
    MP4::MOOV moov;
    FILE *f = fopen(file.c_str(), "rb");
    if (!f){return moov;}
    while (MP4::Box::peekTypeInFile(f) != "moov" && MP4::Box::skipInFile(f)){}
    EXPECT_TRUE(moov.readFromFile(f)) << file;
    fclose(f);
    return moov;
  }

  /// Sample entry 0 of every track, copied out (a deque: box copies are views).
  std::deque<MP4::Box> entries(const std::string &file){
    std::deque<MP4::Box> out;
    MP4::MOOV moov = readMoov(file);
    for (MP4::Box &trak : moov.childrenOfType("trak")){
      MP4::Box stsd = child(trak, {"mdia", "minf", "stbl", "stsd"});
      out.emplace_back();
      out.back().cloneFrom(static_cast<MP4::STSD &>(stsd).getEntry(0));
    }
    return out;
  }

  std::string extradata(const JSON::Value &stream){
    return TestSupport::probeHexBytes(stream.isMember("extradata") ? stream["extradata"].asString() : "");
  }
}// namespace

TEST(Mp4Entries, VideoEntriesMatchFfprobe){
  struct{
    const char *file, *config;
  } cases[] = {{"av.mp4", "avcC"}, {"hevc.mp4", "hvcC"}, {"e_av1.mp4", "av1C"}, {"e_vp9.mp4", "vpcC"}};
  for (auto &c : cases){
    std::string file = dir() + c.file;
    std::deque<MP4::Box> list = entries(file);
    JSON::Value streams = TestSupport::probeStreams(file);
    ASSERT_FALSE(list.empty()) << c.file;
    MP4::VisualSampleEntry &e = static_cast<MP4::VisualSampleEntry &>(list[0]);
    const JSON::Value &s = streams[0u];
    EXPECT_EQ(e.getCodec(), s["codec_tag_string"].asString()) << c.file;
    EXPECT_EQ(e.getWidth(), s["width"].asInt()) << c.file;
    EXPECT_EQ(e.getHeight(), s["height"].asInt()) << c.file;
    EXPECT_EQ(e.getDataReferenceIndex(), 1) << c.file;
    MP4::Box config = e.getCodecBox();
    ASSERT_EQ(config.getType(), c.config) << c.file;
    if (config.isType("vpcC")){
      // Profile 0, 8-bit 4:2:0 (vertical or colocated chroma).
      EXPECT_EQ(s["profile"].asString(), "Profile " + std::to_string(config.getInt8(4)));
      EXPECT_EQ(s["pix_fmt"].asString(), "yuv420p");
      EXPECT_EQ(config.getInt8(6) >> 4, 8);
      EXPECT_LE((config.getInt8(6) >> 1) & 7, 1);
    }else{
      EXPECT_EQ(payload(config), extradata(s)) << c.file;
    }
    EXPECT_GE(e.getBoxEntryCount(), 1u) << c.file;
    std::string dump = list[0].toPrettyString(0);
    EXPECT_NE(dump.find("Width: 64\n"), std::string::npos) << dump;
    EXPECT_EQ(count(dump, " [" + std::string(c.config) + "] "), 1u) << dump;
  }
}

TEST(Mp4Entries, AudioEntriesMatchFfprobe){
  struct{
    const char *file;
    size_t track;
    const char *config;
  } cases[] = {{"av.mp4", 1, "esds"}, {"e_mp3.mp4", 0, "esds"}, {"e_ac3.mp4", 0, "dac3"}, {"e_opus.mp4", 0, "dOps"}};
  for (auto &c : cases){
    std::string file = dir() + c.file;
    std::deque<MP4::Box> list = entries(file);
    JSON::Value streams = TestSupport::probeStreams(file);
    ASSERT_GT(list.size(), c.track) << c.file;
    MP4::AudioSampleEntry &e = static_cast<MP4::AudioSampleEntry &>(list[c.track]);
    const JSON::Value &s = streams[(uint32_t)c.track];
    EXPECT_EQ(e.getType(), s["codec_tag_string"].asString()) << c.file;
    EXPECT_EQ(std::to_string(e.getSampleRate()), s["sample_rate"].asString()) << c.file;
    MP4::Box config;
    config.cloneFrom(e.getCodecBox());
    // An mp4a entry's count is the template 2; AAC names its channels in its config.
    bool aac = std::string(c.file) == "av.mp4";
    uint16_t channels = aac ? aac::AudSpecConf::channels(static_cast<MP4::ESDS &>(config).getInitData()) : e.getChannelCount();
    EXPECT_EQ(channels, s["channels"].asInt()) << c.file;
    ASSERT_EQ(config.getType(), c.config) << c.file;
    std::string dump = list[c.track].toPrettyString(0);
    EXPECT_EQ(count(dump, "[" + std::string(c.config) + "] "), 1u) << dump;
    if (config.isType("esds")){
      MP4::ESDS &esds = static_cast<MP4::ESDS &>(config);
      EXPECT_EQ(esds.getCodec(), aac ? "AAC" : "MP3");
      if (aac){EXPECT_EQ(esds.getInitData(), extradata(s));}
      // Each descriptor of ffmpeg's box is met once.
      EXPECT_EQ(count(dump, "] ES Descriptor ("), 1u) << dump;
      EXPECT_EQ(count(dump, "] DecoderConfig Descriptor ("), 1u) << dump;
      EXPECT_EQ(count(dump, "] Decoder Specific Info ("), aac ? 1u : 0u) << dump;
      EXPECT_EQ(count(dump, "[6] Unimplemented descriptor (1)"), 1u) << dump;
    }else if (config.isType("dac3")){
      MP4::DAC3 built(48000, 2);
      EXPECT_EQ(payload(built), bytes({0x10, 0x11, 0x40}));
      EXPECT_EQ(raw(built), raw(config));
    }else{
      std::string head = extradata(s);
      MP4::DOPS built(head);
      EXPECT_EQ(raw(built), raw(config));
      EXPECT_EQ(built.toInit(), head);
      EXPECT_EQ(config.getInt16(2), 312); // PreSkip, big-endian as players read it
      EXPECT_NE(dump.find("Preskip: 312\n"), std::string::npos) << dump;
    }
  }
}

TEST(Mp4Entries, TextEntryMatchesFfprobeAndMediainfo){
  std::string file = dir() + "e_text.mp4";
  std::deque<MP4::Box> list = entries(file);
  ASSERT_EQ(list.size(), 1u);
  JSON::Value streams = TestSupport::probeStreams(file);
  EXPECT_EQ(list[0].getType(), streams[0u]["codec_tag_string"].asString());
  EXPECT_EQ(TestSupport::programOutput("mediainfo", {"--Inform=Text;%Format%|%CodecID%", file}), "Timed Text|tx3g\n");
  // ffmpeg's extradata: the entry's fields after the base, font table included.
  std::string fields = payload(list[0]).substr(8);
  EXPECT_EQ(fields, extradata(streams[0u]));
  MP4::TextSampleEntry &e = static_cast<MP4::TextSampleEntry &>(list[0]);
  EXPECT_EQ(e.getHorizontalJustification(), 1);
  EXPECT_EQ(e.getVerticalJustification(), -1);
  EXPECT_EQ(e.getStyleRecord().fontID, 1);
  MP4::Box ftab = list[0].getBox(38);
  EXPECT_EQ(ftab.getType(), "ftab");
  std::string dump = list[0].toPrettyString(0);
  EXPECT_NE(dump.find("[tx3g] MPEG-4 Timed Text ("), std::string::npos) << dump;
  EXPECT_NE(dump.find("  Font-ID: 1\n"), std::string::npos) << dump;
}
