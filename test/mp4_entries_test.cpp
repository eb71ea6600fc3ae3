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
#include "test/support/mp4_walk.h"
#include "test/support/util_fixtures.h"
#include <gtest/gtest.h>
#include <cstring>
#include <deque>
#include <functional>
#include <sstream>

namespace{
  // A reference to the fixture folder's path, used as dir() + file name, so the path has to end in
  // a separator. The argument names the groups of fixtures these tests need.
  const std::string &dir(){return TestSupport::mp4Fixtures("containers entries");}

  // Taking ints lets a table write 0xAC or 200 without a narrowing error, and the cast keeps the
  // low eight bits. Zero bytes stay in the string, as nothing here relies on a terminator.
  std::string bytes(std::initializer_list<int> list){
    std::string out;
    for (int b : list){out += (char)b;}
    return out;
  }

  // Both helpers copy the bytes out with an explicit length, so zeros survive and a later change
  // of the box does not reach the string. payload() leaves out the header that raw() includes.
  std::string payload(MP4::Box &box){return std::string(box.payloadStart(), box.payloadExtent());}
  std::string raw(MP4::Box &box){return std::string(box.rawData(), box.boxedSize());}

  // The search resumes one character after a hit, so overlapping matches count too. Tests use it
  // to prove that a dump line appears exactly once, which a plain find cannot show.
  size_t count(const std::string &text, const std::string &what){
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)){++n;}
    return n;
  }

  /// Sample entry 0 of every track, copied out (a deque: box copies are views).
  std::deque<MP4::Box> entries(const std::string &file){
    std::deque<MP4::Box> out;
    MP4::MOOV moov = TestSupport::readMoov(file);
    for (MP4::Box &trak : moov.childrenOfType("trak")){
      MP4::Box stsd = TestSupport::childPath(trak, {"mdia", "minf", "stbl", "stsd"});
      // The element is made first and then filled in place by cloneFrom. Pushing a finished box
      // would store a view, and the moov whose bytes it points at is gone once this function
      // returns.
      out.emplace_back();
      out.back().cloneFrom(static_cast<MP4::STSD &>(stsd).getEntry(0));
    }
    return out;
  }

  // A stream without extradata gives an empty string, so the caller can compare without asking
  // first whether the member exists.
  std::string extradata(const JSON::Value &stream){
    return TestSupport::probeHexBytes(stream.isMember("extradata") ? stream["extradata"].asString() : "");
  }
}// namespace

TEST(Mp4Entries, VideoEntriesMatchFfprobe){
  // One row per codec: the file and the type its configuration box must have. The source picture
  // is 64 pixels wide in each of them, which the dump check below relies on.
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
    // The vpcC fields are checked one by one against the profile and pixel format. Byte 4 follows
    // the version and flags. Byte 6 packs the bit depth into its top four bits and the chroma
    // format into the next three: 0x82 gives depth 8 and chroma 1.
    if (config.isType("vpcC")){
      // Profile 0, 8-bit 4:2:0 (vertical or colocated chroma).
      EXPECT_EQ(s["profile"].asString(), "Profile " + std::to_string(config.getInt8(4)));
      EXPECT_EQ(s["pix_fmt"].asString(), "yuv420p");
      EXPECT_EQ(config.getInt8(6) >> 4, 8);
      EXPECT_LE((config.getInt8(6) >> 1) & 7, 1);
    }else{
      // For the other three codecs ffprobe reports the configuration box's payload unchanged as
      // extradata, so the two must agree byte for byte.
      EXPECT_EQ(payload(config), extradata(s)) << c.file;
    }
    // A lower bound, because the muxer may put further children behind the configuration box.
    EXPECT_GE(e.getBoxEntryCount(), 1u) << c.file;
    std::string dump = list[0].toPrettyString(0);
    EXPECT_NE(dump.find("Width: 64\n"), std::string::npos) << dump;
    EXPECT_EQ(count(dump, " [" + std::string(c.config) + "] "), 1u) << dump;
  }
}

TEST(Mp4Entries, AudioEntriesMatchFfprobe){
  // The track number picks the entry: in av.mp4 the sound is the second track, so its row says 1,
  // and the same index is used for ffprobe's stream list.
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
    // ffprobe gives the sample rate as text, so the number is turned into text rather than the
    // other way round.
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
      // An MP3 stream has no decoder configuration to carry, so descriptor 5 must be absent there
      // and present once for AAC.
      EXPECT_EQ(count(dump, "] Decoder Specific Info ("), aac ? 1u : 0u) << dump;
      EXPECT_EQ(count(dump, "[6] Unimplemented descriptor (1)"), 1u) << dump;
    }else if (config.isType("dac3")){
      // The box built from rate and channel count alone must equal the one in the file, header
      // included. The three payload bytes are spelled out as well, so a failure shows which side
      // moved.
      MP4::DAC3 built(48000, 2);
      EXPECT_EQ(payload(built), bytes({0x10, 0x11, 0x40}));
      EXPECT_EQ(raw(built), raw(config));
    }else{
      // For Opus, ffprobe's extradata is the OpusHead header. Building dOps from it must give the
      // file's box, and toInit must lead back to the same header, so both directions are tested
      // against ffmpeg's bytes.
      std::string head = extradata(s);
      MP4::DOPS built(head);
      EXPECT_EQ(raw(built), raw(config));
      EXPECT_EQ(built.toInit(), head);
      // Offset 2 lies behind the version and the channel count. 312 is 0x0138: stored as 01 38
      // here, but as 38 01 in the little-endian OpusHead.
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
  // The text fields end at payload offset 38: 8 bytes of base, 4 of display flags, 2 of
  // justification, 4 of background colour, 8 of text box and 12 of style record. The font table
  // follows as a child box.
  MP4::Box ftab = list[0].getBox(38);
  EXPECT_EQ(ftab.getType(), "ftab");
  std::string dump = list[0].toPrettyString(0);
  EXPECT_NE(dump.find("[tx3g] MPEG-4 Timed Text ("), std::string::npos) << dump;
  EXPECT_NE(dump.find("  Font-ID: 1\n"), std::string::npos) << dump;
}

namespace{
  // The box is given a malloc'd buffer of exactly the text's size together with the managed flag.
  // Elsewhere the flag is false and the box is a view, so the string it points into has to outlive
  // it.
  MP4::Box owned(const std::string &bytes){
    char *p = (char *)malloc(bytes.size());
    memcpy(p, bytes.data(), bytes.size());
    return MP4::Box(p, true);
  }

  // Builds a box by hand, so the tests do not depend on the writer they check. The big-endian size
  // counts the eight header bytes: an empty body gives 00 00 00 08. The type must be four
  // characters long.
  std::string boxOf(const char *type, const std::string &body){
    std::string out(4, '\0');
    uint32_t len = body.size() + 8;
    out[0] = (char)(len >> 24), out[1] = (char)(len >> 16), out[2] = (char)(len >> 8), out[3] = (char)len;
    return out + type + body;
  }

  // The level guard sits inside the captured function, so the level is raised just while fn runs.
  // Without it, messages above the current level would be missing from the returned text.
  std::string logOf(const std::function<void()> &fn){
    return VornTest::captureStderr([&]{
      VornTest::LevelGuard info(4);
      fn();
    });
  }
}// namespace

TEST(Mp4Entries, VisualEntryLayoutAndChildren){
  MP4::VisualSampleEntry v;
  // 86 is the 8-byte header plus 78 bytes of fixed fields. The last two of those, at payload
  // offset 76, hold -1, and the children start right behind them at 78.
  EXPECT_EQ(v.boxedSize(), 86u);
  EXPECT_EQ(v.getType(), "erro");
  EXPECT_EQ(v.getInt16(76), -1);
  std::string d = v.toPrettyString(0);
  EXPECT_EQ(d, "Unimplemented pretty-printing for box erro (86)\n"); // erro has no row
  // The box still has the type erro, so the dispatch would not find a printer for it. Casting by
  // way of Box calls AVC1's own printer on the same bytes.
  d = static_cast<MP4::AVC1 &>(static_cast<MP4::Box &>(v)).toPrettyString(0);
  for (const char *line : {"HorizResolution: 72 DPI\n", "VertResolution: 72 DPI\n", "FrameCount: 1\n", "CompressorName: \n",
                           "Depth: 24\n", "Box Count: 0\n"}){
    EXPECT_NE(d.find(line), std::string::npos) << line << d;
  }
  // Width is a 16-bit field: 70000 - 65536 leaves 4464.
  v.setWidth((uint16_t)70000);
  EXPECT_EQ(v.getWidth(), 4464);
  // The resolution is stored as 16.16 fixed point: 1.5 * 65536 = 98304 = 0x18000.
  v.setHorizResolution(1.5);
  EXPECT_EQ(v.getInt32(28), 0x18000u);
  v.setCodec("vp0"); // a short text: zero-padded, nothing read past it
  EXPECT_EQ(v.getCodec(), std::string("vp0\0", 4));
  // A longer text is cut to the four characters a box type has.
  v.setCodec("avc1x");
  EXPECT_EQ(v.getCodec(), "avc1");

  MP4::AVCC avcc;
  MP4::PASP pasp(1, 1);
  // The codec box takes child index 0 and the second box index 1, so the entry holds two children
  // from here on. The append below depends on that count.
  v.setCodecBox(avcc);
  v.setSecondBox(pasp);
  EXPECT_EQ(v.getBoxEntryCount(), 2u);
  EXPECT_EQ(v.getSecondBox().getType(), "pasp");
  EXPECT_EQ(v.getSecondBox().boxedSize(), 16u);
  MP4::BTRT btrt;
  // With two children present the next free index is 2. Asking for 5 must not leave a gap: the box
  // is appended at 2 and the message names that index.
  std::string log = logOf([&]{v.setBoxEntry(5, btrt);});
  EXPECT_NE(log.find("appending at index 2 nstead!"), std::string::npos) << log;
  EXPECT_EQ(v.getBoxEntry(2).getType(), "btrt");
  // Reading one past the last child gives a box of type erro, which is how callers notice the end.
  EXPECT_EQ(v.getBoxEntry(3).getType(), "erro");
  d = static_cast<MP4::AVC1 &>(static_cast<MP4::Box &>(v)).toPrettyString(0);
  EXPECT_EQ(count(d, " [avcC] "), 1u) << d;
  EXPECT_EQ(count(d, " [pasp] Pixel Aspect Ratio Box (16)\n  HSpacing: 1\n  VSpacing: 1\n"), 1u) << d;
  EXPECT_EQ(count(d, " [btrt] Bitrate Box (8)\n"), 1u) << d;

  // Children that are shorter than a header or run past the entry end the walks.
  struct{
    // The tail is what follows the fixed fields, and the count is how many children must be seen.
    // A size of 0 or 4 is below the 8-byte header, and 256 runs past the entry. In the last row
    // the empty free box of 8 bytes still counts as one child before the zero size stops the walk.
    std::string tail;
    uint64_t count;
  } walks[] = {{boxOf("pasp", std::string(8, '\0')), 1}, {std::string(8, '\0'), 0},
               {std::string("\0\0\0\4pasp", 8), 0}, {std::string("\0\0\1\0pasp", 8), 0},
               {boxOf("free", "") + std::string("\0\0\0\0free", 8), 1}};
  for (auto &w : walks){
    MP4::VisualSampleEntry e;
    std::string bytes = raw(e) + w.tail;
    // Patches the low byte of the entry's size to take in the tail. That is enough here, because
    // the longest row is 86 + 16 = 102 bytes and the upper three bytes stay zero.
    bytes[3] = (char)bytes.size();
    MP4::Box b = owned(bytes);
    MP4::Box view(&bytes[0], false);
    // The same bytes are walked once in a heap buffer of their exact size and once as a view over
    // the string, so ownership cannot change the result.
    for (MP4::Box *x : {&b, &view}){
      MP4::VisualSampleEntry &ve = static_cast<MP4::VisualSampleEntry &>(*x);
      EXPECT_EQ(ve.getBoxEntryCount(), w.count);
      EXPECT_EQ(ve.getBoxEntry(w.count).getType(), "erro");
      // The text is dropped: this just checks that the printer comes to an end on such children.
      static_cast<MP4::AVC1 &>(*x).toPrettyString(0);
    }
  }
}

TEST(Mp4Entries, CompressorNames){
  // The field is 32 bytes: a length byte, up to 31 characters and zero padding. A name of 32 or
  // more leaves no room for the length byte, so 32 raw characters are stored. Reading back tells
  // the forms apart by the first byte: 4 is a length, while 'b' (98) is too large to be one.
  struct{
    std::string name, field, back;
  } cases[] = {{"", std::string(32, '\0'), ""},
               {"x264", std::string("\4x264") + std::string(27, '\0'), "x264"},
               {std::string(31, 'a'), "\x1f" + std::string(31, 'a'), std::string(31, 'a')},
               {std::string(32, 'b'), std::string(32, 'b'), std::string(32, 'b')},
               {std::string(40, 'c'), std::string(32, 'c'), std::string(32, 'c')}};
  for (auto &c : cases){
    MP4::VisualSampleEntry v;
    v.setCompressorName(c.name);
    // The name field begins at payload offset 42 and ends at 74, where the depth follows. The
    // depth and size checks below show that a long name does not spill over.
    EXPECT_EQ(payload(v).substr(42, 32), c.field) << c.name;
    EXPECT_EQ(v.getCompressorName(), c.back) << c.name;
    EXPECT_EQ(v.getDepth(), 24) << c.name;
    EXPECT_EQ(v.boxedSize(), 86u);
  }
}

TEST(Mp4Entries, AudioEntryLayoutAndVersions){
  MP4::AudioSampleEntry a;
  // 36 is the 8-byte header plus 28 bytes of fixed fields, which is also the offset of the first
  // child in a version 0 entry.
  EXPECT_EQ(a.boxedSize(), 36u);
  // The rate is 16.16 fixed point: 44100 is 0xAC44, followed by a zero fraction.
  EXPECT_EQ(payload(a).substr(24, 4), bytes({0xAC, 0x44, 0, 0}));
  EXPECT_EQ(a.getChannelCount(), 2);
  EXPECT_EQ(a.getSampleSize(), 16);
  EXPECT_EQ(a.getBoxOffset(), 28u);
  EXPECT_EQ(a.getBoxEntryCount(), 0u);
  // Just 16 bits are left for the whole part of the rate, so 96000 wraps to 96000 - 65536 = 30464.
  a.setSampleRate(96000);
  EXPECT_EQ(a.getSampleRate(), 30464u);
  a.setSampleRate(44100);
  // The two bytes pack 5 bits of object type, 4 of rate index, 4 of channels and 3 zero bits. AAC
  // LC is 2, 44100 has index 4, and there are 2 channels: 00010 0100 0010 000 = 0x1210.
  EXPECT_EQ(a.toAACInit(), 0x1210);
  a.setSampleRate(47000); // not in the table: nearest, 48000
  a.setChannelCount(6);
  // Rate index 3 stands for 48000, and with 6 channels the bits are 00010 0011 0110 000 = 0x11B0.
  EXPECT_EQ(a.toAACInit(), 0x11B0);

  MP4::DAC3 dac3(48000, 2);
  a.setCodecBox(dac3);
  std::string zero(8, '\0');
  // Eight zero bytes viewed as a box have a size field of 0, so writing them as child 1 plants an
  // end mark behind the dac3.
  MP4::Box stop(&zero[0], false);
  a.setBoxEntry(1, stop);
  EXPECT_EQ(a.getBoxEntryCount(), 1u); // a size field of 0 ends the children
  EXPECT_EQ(a.getSecondBox().getType(), "erro");

  // Version 1 adds 16 bytes to the 28 fixed ones and version 2 adds 36, which moves the first
  // child to 44 and 64. An unknown version is laid out like version 0.
  struct{
    int version;
    uint32_t offset;
  } versions[] = {{0, 28}, {1, 44}, {2, 64}, {3, 28}};
  for (auto &v : versions){
    MP4::MP4A e;
    // The version must be in place before the codec box is set, because the child offset is worked
    // out from it.
    e.setInt16(v.version, 8);
    EXPECT_EQ(e.getBoxOffset(), v.offset);
    MP4::ESDS esds(bytes({0x12, 0x10}), 0, 0);
    e.setCodecBox(esds);
    EXPECT_EQ(e.getBoxEntryCount(), 1u) << v.version;
    EXPECT_EQ(e.getCodecBox().getType(), "esds");
    EXPECT_EQ(count(e.toPrettyString(0), "[esds] ES Descriptor Box ("), 1u);
    // Cut to 40 payload bytes: the child is not whole, and a version 1 or 2
    // entry does not even reach its child offset.
    std::string cut = raw(e).substr(0, 8 + 40);
    // The size field has to match the shortened bytes, 48 in total. With the child offset at 28
    // just 12 bytes of the 39-byte esds are left; offsets 44 and 64 already lie past the 40
    // payload bytes.
    cut[3] = (char)cut.size();
    MP4::Box view(&cut[0], false);
    EXPECT_EQ(static_cast<MP4::AudioSampleEntry &>(view).getBoxEntryCount(), 0u) << v.version;
    EXPECT_EQ(static_cast<MP4::AudioSampleEntry &>(view).getBoxEntry(0).getType(), "erro");
  }
}

TEST(Mp4Entries, EsdsBuiltAndRead){
  MP4::ESDS aac(bytes({0x12, 0x10}), 16000, 12000);
  // Behind the version and flags the descriptors nest. Tag 4 holds 13 fixed bytes plus the 4 of
  // tag 5, so 17 (0x11). Tag 3 holds its 3 bytes of ID and flags, 19 for tag 4 and 3 for tag 6, so
  // 25 (0x19). The rates 16000 and 12000 appear as 0x3E80 and 0x2EE0.
  EXPECT_EQ(payload(aac), bytes({0, 0, 0, 0, 3, 0x19, 0, 2, 0, 4, 0x11, 0x40, 0x15, 0, 0, 0, 0, 0, 0x3E, 0x80, 0, 0,
                                 0x2E, 0xE0, 5, 2, 0x12, 0x10, 6, 1, 2}));
  EXPECT_EQ(aac.boxedSize(), 39u);
  EXPECT_TRUE(aac.isAAC());
  EXPECT_EQ(aac.getCodec(), "AAC");
  EXPECT_EQ(aac.getInitData(), bytes({0x12, 0x10}));
  std::string d = aac.toPrettyString(0);
  for (const char *line : {"[esds] ES Descriptor Box (39)\n", " [3] ES Descriptor (25)\n", "  ES ID: 2\n", "  Priority: 0\n",
                           "  [4] DecoderConfig Descriptor (17)\n", "   Object type: AAC (0x40)\n", "   Stream type: Audio (5)\n",
                           "   Buffer size: 0\n", "   Max bps: 16000\n", "   [5] Decoder Specific Info (2)\n", "    Data: 1210\n",
                           "  [6] Unimplemented descriptor (1)\n"}){
    EXPECT_EQ(count(d, line), 1u) << line << d;
  }

  // Empty init data selects MP3 and leaves descriptor 5 out. That takes 4 bytes off the payload,
  // 31 - 4 = 27, and off the size of tag 3, 25 - 4 = 21 = 0x15.
  MP4::ESDS mp3("", 0, 0);
  EXPECT_EQ(mp3.payloadExtent(), 27u);
  EXPECT_EQ(payload(mp3)[5], 0x15);
  EXPECT_EQ(mp3.getCodec(), "MP3");
  EXPECT_FALSE(mp3.isAAC());
  // The SL config follows the fixed fields, outside the decoder config's size.
  std::string log = logOf([&]{EXPECT_EQ(mp3.getInitData(), "");});
  // The lookup ends where the decoder config ends, so it finds an empty descriptor whose tag reads
  // as 0, not the tag 6 that follows in memory.
  EXPECT_NE(log.find("Expected DSDescriptor (5), but found 0!"), std::string::npos) << log;

  // Sizes of 128 and more in the shortest multi-byte coding.
  std::string init(200, '\0');
  // Multiplying by 7 makes neighbouring bytes differ, so data copied from a wrong offset or cut
  // short would not compare equal.
  for (size_t i = 0; i < init.size(); ++i){init[i] = (char)(i * 7);}
  MP4::ESDS longInit(init, 1, 2);
  EXPECT_EQ(longInit.getInitData(), init);
  // Descriptor 5 takes 1 + 2 + 200 = 203 bytes, tag 4 then 1 + 2 + 13 + 203 = 219, and tag 3 holds
  // 3 + 219 + 3 = 225. In groups of seven bits that is 1 * 128 + 97, written 0x81 0x61 with the
  // top bit marking that more follows.
  EXPECT_EQ(payload(longInit).substr(4, 3), bytes({3, 0x81, 0x61})); // 225
  EXPECT_EQ(count(longInit.toPrettyString(0), "] Decoder Specific Info (200)\n"), 1u);

  // Size bytes: decoded and counted as present.
  struct{
    // dataSize is the content that is really there, and fullSize adds the tag and the size bytes
    // read. 0x81 2 means 128 + 2 = 130, so 133 in full. Padding with 0x80 is accepted, but at most
    // four size bytes are read, which gives 1 + 4 = 5 in the third row. A declared 127 with
    // nothing behind it is cut to 0.
    std::string bytes;
    uint64_t dataSize, fullSize;
  } sizes[] = {{bytes({5, 0x81, 2}) + std::string(130, 'x'), 130, 133},
               {bytes({5, 0x80, 0x80, 0x80, 2, 1, 2}), 2, 7},
               {bytes({5, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}), 0, 5},
               {bytes({5, 0x7F}), 0, 2},
               {bytes({5}), 0, 1}};
  for (auto &s : sizes){
    std::string b = s.bytes;
    MP4::BaseDescriptor view((uint8_t *)&b[0], b.size(), false);
    EXPECT_EQ(view.getDataSize(), s.dataSize);
    EXPECT_EQ(view.getFullSize(), s.fullSize);
    MP4::BaseDescriptor copy((uint8_t *)&b[0], b.size(), true);
    EXPECT_TRUE(copy.managed);
  }

  // Flags move the decoder config; a 0x6B object is MP3 but dumps unknown.
  std::string es = bytes({3, 20, 0, 1, 0xA0, 0, 7, 0, 9, 4, 13, 0x6B, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  MP4::ESDescriptor flagged((uint8_t *)&es[0], es.size(), false);
  // 0xA0 sets the flags for a dependency and for a clock reference, two bytes each. The decoder
  // config therefore starts at 2 (tag and size) + 3 (ID and flags) + 2 + 2 = 9.
  EXPECT_EQ(flagged.getDecoderConfig().data, (uint8_t *)&es[0] + 9);
  EXPECT_EQ(flagged.getDecoderConfig().getCodec(), "MP3");
  d = flagged.toPrettyString(0);
  EXPECT_NE(d.find(" Depends on ES ID: 7\n Timebase derived from ES ID: 9\n"), std::string::npos) << d;
  EXPECT_NE(d.find("Object type: Unknown (107)\n"), std::string::npos) << d;
  // A decoder config cut before its fields: no underflow, no reads past the view.
  std::string cut = bytes({3, 40, 0, 1, 0xE0, 0xFF});
  // The descriptor claims 40 bytes but the view has 6, and its flags ask for more optional fields
  // than the one byte left. The lookup must give a descriptor of length 0, and the calls chained
  // on it must cope with that.
  MP4::ESDescriptor shortEs((uint8_t *)&cut[0], cut.size(), false);
  EXPECT_EQ(shortEs.getDecoderConfig().length, 0u);
  EXPECT_EQ(shortEs.getDecoderConfig().getDecoderSpecificInfo().toString(), "");
  shortEs.toPrettyString(0);
}

TEST(Mp4Entries, CodecConfigBoxes){
  MP4::AV1C av1;
  // The literal is split after \x09 because the a of av1C is a hex digit and would otherwise
  // become part of the escape. The single payload byte 0x81 is the marker bit plus version 1.
  EXPECT_EQ(raw(av1), std::string("\0\0\0\x09" "av1C\x81", 9));
  std::string d = av1.toPrettyString(0);
  EXPECT_NE(d.find(" Marker: 1\n Version: 1\n"), std::string::npos) << d;
  // Fields beyond the one payload byte print as 0, and the count of OBU bytes must not go below 0
  // for such a short box. The 0b means zero bytes.
  EXPECT_NE(d.find(" Initial presentation delay: 0\n 0b of OBU initialization data\n"), std::string::npos) << d;
  // 0x4C is 0100 1100: the high bit depth flag is set and the twelve-bit flag is not, so 10 bits;
  // both subsampling bits are set, so 4:2:0, with position 0. 0x1A has the delay flag set and
  // holds 10, stored as the delay minus one, hence 11.
  av1.replacePayload(bytes({0x81, 0, 0x4C, 0x1A}));
  d = av1.toPrettyString(0);
  for (const char *line : {"Bit depth: 10\n", "Subsampling format: YUV 4:2:0\n", "Subsampling position: Unknown\n",
                           "Initial presentation delay: 11\n"}){
    EXPECT_NE(d.find(line), std::string::npos) << line << d;
  }
  std::string tiny = boxOf("av1C", bytes({0x81}));
  MP4::Box tinyView(&tiny[0], false);
  EXPECT_NE(tinyView.toPrettyString(0).find(" 0b of OBU"), std::string::npos);

  MP4::VPCC vp;
  // Twelve payload bytes, so 20 with the header. 0x80 at offset 6 is depth 8, chroma 0 and range
  // flag 0, as the dump shows.
  EXPECT_EQ(payload(vp), bytes({1, 0, 0, 0, 0, 0, 0x80, 2, 2, 2, 0, 0}));
  d = vp.toPrettyString(0);
  EXPECT_NE(d.find(" Bitdepth: 8\n Chroma Subsampling: 0\n Full Range Flag: 0\n"), std::string::npos) << d;

  // The top two bits of the first byte carry the rate: 0 for 48000, 1 for 44100 (0x50) and 3 for
  // the rate outside the table (0xD0). The bit rate field spans the last two bytes and holds 10,
  // which the getter reports as frame size code 20.
  struct{
    uint32_t rate, channels;
    std::string bytes;
  } dac3s[] = {{48000, 2, bytes({0x10, 0x11, 0x40})}, {48000, 6, bytes({0x10, 0x15, 0x40})},
               {44100, 2, bytes({0x50, 0x11, 0x40})}, {22050, 2, bytes({0xD0, 0x11, 0x40})}};
  for (auto &c : dac3s){
    MP4::DAC3 b(c.rate, c.channels);
    EXPECT_EQ(payload(b), c.bytes) << c.rate;
    EXPECT_EQ(b.getACMOD(), 2u);
    EXPECT_EQ(b.getFrameSizeCode(), 20u);
  }
  MP4::DAC3 edit(48000, 2);
  // ACMOD takes bits 3 to 5 of the second byte and LFEON bit 2. Setting 7 turns 0x11 into 0x39,
  // and the LFE bit then makes it 0x3D. The neighbouring bits must stay as they were.
  edit.setACMOD(7);
  EXPECT_EQ(payload(edit), bytes({0x10, 0x39, 0x40}));
  edit.setLFEON(1);
  EXPECT_EQ(payload(edit), bytes({0x10, 0x3D, 0x40}));

  std::string head19 = std::string("OpusHead", 8) + bytes({1, 2, 0x38, 1, 0x44, 0xAC, 0, 0, 0xFE, 0xFF, 0});
  MP4::DOPS stereo(head19);
  // The multi-byte fields change from little to big endian: pre-skip 38 01 becomes 01 38 and the
  // gain FE FF, which is -2, becomes FF FE. The header's 44100 is not taken over; the box says
  // 48000 (0xBB80).
  EXPECT_EQ(payload(stereo), bytes({0, 2, 1, 0x38, 0, 0, 0xBB, 0x80, 0xFF, 0xFE, 0}));
  EXPECT_NE(stereo.toPrettyString(0).find(" Preskip: 312\n Input sample rate: 48000\n Output gain: -2\n"), std::string::npos);
  // Since the rate is now 48000, the header cannot equal head19 as a whole, so it is compared
  // piece by piece.
  std::string back = stereo.toInit();
  EXPECT_EQ(back.size(), 19u);
  EXPECT_EQ(back.substr(0, 10), std::string("OpusHead\1", 9) + '\2');
  EXPECT_EQ(back.substr(10, 2), bytes({0x38, 1}));
  EXPECT_EQ(back.substr(12, 4), bytes({0x80, 0xBB, 0, 0}));

  // Mapping family 1 adds a table: stream count, coupled count and one byte per channel. For 6
  // channels the header is 19 + 2 + 6 = 27 bytes and the payload 11 + 8 = 19. It already says
  // 48000, so toInit gives the same bytes back.
  std::string head27 = std::string("OpusHead", 8) + bytes({1, 6, 0, 0, 0x80, 0xBB, 0, 0, 0, 0, 1, 4, 2, 0, 4, 1, 2, 3, 5});
  MP4::DOPS surround(head27);
  EXPECT_EQ(surround.payloadExtent(), 19u);
  EXPECT_EQ(payload(surround).substr(11), bytes({4, 2, 0, 4, 1, 2, 3, 5}));
  EXPECT_EQ(surround.toInit(), head27);
  EXPECT_NE(surround.toPrettyString(0).find("  Stream count: 4\n  Coupled count: 2\n  6b channel map data\n"), std::string::npos);
  // One byte too many no longer fits the channel count, so the table is dropped: 11 payload bytes
  // remain, and the mapping family at offset 10 is 0.
  MP4::DOPS wrongLength(head27 + "x");
  EXPECT_EQ(wrongLength.payloadExtent(), 11u);
  EXPECT_EQ(payload(wrongLength)[10], 0);
  // Without a header the fields are zero, except for the rate, which is still written as 48000.
  MP4::DOPS empty("");
  EXPECT_EQ(payload(empty), bytes({0, 0, 0, 0, 0, 0, 0xBB, 0x80, 0, 0, 0}));
}

TEST(Mp4Entries, TextEntryAndFontTable){
  // The constructors of the text entry and the font record log a line, so the whole body runs
  // inside logOf and the two lines are checked at the end.
  std::string log = logOf([]{
    MP4::TX3G t;
    EXPECT_EQ(t.boxedSize(), 46u);
    std::string d = t.toPrettyString(0);
    EXPECT_EQ(count(d, "\n"), 25u) << d;
    for (const char *line : {"[tx3g] MPEG-4 Timed Text (46)\n", " Horizontal Justification: 1\n", " Vertial Justification: -1\n",
                             "  Font-ID: 1\n", "  Font-Size: 18\n", "  [3]: 255\n"}){
      EXPECT_NE(d.find(line), std::string::npos) << line << d;
    }
    MP4::FTAB f;
    // 18 bytes: 8 of header, 2 for the entry count, 2 for the font ID, 1 for the name length and 5
    // for the name. Without the name that is 13, the base of the sizes below, and 46 + 18 gives
    // the entry's 64.
    EXPECT_EQ(raw(f), bytes({0, 0, 0, 0x12, 'f', 't', 'a', 'b', 0, 1, 0, 1, 5, 'S', 'e', 'r', 'i', 'f'}));
    t.setFontTableBox(f);
    EXPECT_EQ(t.boxedSize(), 64u);
    EXPECT_NE(t.toPrettyString(0).find("Text color rgba:"), std::string::npos);

    MP4::FontRecord r;
    r.fontID = 3;
    r.setFont(std::string(300, 'm').c_str());
    // The name length is a single byte: 300 - 256 = 44, and the stored name has that length too.
    EXPECT_EQ(r.fontNameLength, 44);
    MP4::FontRecord copy = r;
    r.setFont("Sans");
    EXPECT_EQ(std::string(copy.font), std::string(44, 'm')); // the copy keeps its name
    f.setFontRecord(copy);
    EXPECT_EQ(f.boxedSize(), 13u + 44);
    // A shorter record must shrink the table to 13 + 4 = 17 bytes, with nothing left over from the
    // 44-character name before it.
    f.setFontRecord(r);
    EXPECT_EQ(raw(f), bytes({0, 0, 0, 17, 'f', 't', 'a', 'b', 0, 1, 0, 3, 4, 'S', 'a', 'n', 's'}));
    MP4::FontRecord none;
    none.setFont("");
    f.setFontRecord(none);
    EXPECT_EQ(f.boxedSize(), 13u);
  });
  EXPECT_NE(log.find("tx3g constructor"), std::string::npos) << log;
  EXPECT_NE(log.find("fontrecord constr"), std::string::npos) << log;

  MP4::TextSampleEntry e;
  // Offset 12 is the 8-byte base plus 4 bytes of display flags. The justification is read as
  // signed, so 0xFF becomes -1, while the colour bytes print unsigned, as 255.
  e.setInt8((char)0xFF, 12);
  e.setBackgroundColorRGBA(0, 0xFF);
  EXPECT_EQ(e.getHorizontalJustification(), -1);
  std::string d = e.toPrettyTextString(1, "[tx3g] x");
  EXPECT_NE(d.find("  Horizontal Justification: -1\n"), std::string::npos) << d;
  EXPECT_NE(d.find("   [0]: 255\n"), std::string::npos) << d;
}

// av.mp4 keeps its moov behind the media, so a longer esds moves no chunk.
TEST(Mp4Entries, LongEsdsReadByFfprobe){
  std::string src = dir() + "av.mp4";
  std::string file = VornTest::readFile(src);
  std::vector<TestSupport::WalkedBox> walked = TestSupport::walkFile(src);
  std::vector<TestSupport::WalkedBox> open;
  size_t at = 0;
  for (; at < walked.size(); ++at){
    // The walk lists a box before its children, so cutting the list to the current depth drops
    // finished siblings and their contents. What stays is the chain of boxes around the current
    // one, and at the esds those are exactly the boxes whose size must change.
    open.resize(walked[at].depth);
    if (walked[at].type == "esds"){break;}
    open.push_back(walked[at]);
  }
  // Without this check a file with no esds would lead to an access past the end of the list.
  ASSERT_LT(at, walked.size());
  std::string init = bytes({0x11, 0x90}) + std::string(198, '\0'); // 48 kHz mono, padded to 200 bytes
  MP4::ESDS esds(init, 0, 0);
  ASSERT_EQ(esds.getInitData(), init);
  // Signed, so the sizes would also come out right if the new box were the smaller one.
  int64_t delta = (int64_t)esds.boxedSize() - (int64_t)walked[at].size;
  file.replace(walked[at].offset, walked[at].size, raw(esds));
  // The enclosing boxes begin before the esds, so their offsets still hold after the replacement.
  // Each 32-bit size field is rewritten in big-endian order with the growth added.
  for (const TestSupport::WalkedBox &b : open){
    uint32_t size = (uint32_t)(b.size + delta);
    for (int i = 0; i < 4; ++i){file[b.offset + i] = (char)(size >> (24 - 8 * i));}
  }
  VornTest::TempFolder tmp;
  ASSERT_TRUE(VornTest::writeFile(tmp.at("long.mp4"), file));
  std::string probe = TestSupport::programOutput(
      "ffprobe", {"-v", "error", "-select_streams", "1", "-show_streams", "-show_data", "-of", "json", tmp.at("long.mp4")});
  JSON::Value streams = JSON::parseText(probe)["streams"];
  // ffprobe was asked for stream 1 alone, so the sound is entry 0 of its answer.
  EXPECT_EQ(extradata(streams[0u]), init);
}

// The MP4 muxer refuses VP8: the entry is built here.
TEST(Mp4Entries, HandBuiltVp8Entry){
  MP4::VP08 vp8;
  MP4::VPCC vpcc;
  MP4::PASP pasp(1, 1);
  vp8.setWidth(64);
  vp8.setHeight(64);
  vp8.setDataReferenceIndex(1);
  vp8.setCodecBox(vpcc);
  vp8.setSecondBox(pasp);
  EXPECT_EQ(vp8.boxedSize(), 86u + 20 + 16);
  EXPECT_EQ(vp8.getBoxEntryCount(), 2u);
  // The reference to Box takes the dispatch, which picks the printer by the type vp08, rather than
  // the class's own method.
  std::string d = static_cast<MP4::Box &>(vp8).toPrettyString(0);
  EXPECT_EQ(d.find("[vp08] VP8 Video (122)\n DataReferenceIndex: 1\n Width: 64\n Height: 64\n"), 0u) << d;
  EXPECT_EQ(count(d, "\n [vpcC] VP Init Data (20)\n"), 1u) << d;
  EXPECT_EQ(count(d, "\n [pasp] "), 1u) << d;
}

// The dispatch names a text entry once per dump, also as an stsd entry.
TEST(Mp4Entries, TextEntryDumpsAreLogged){
  MP4::TX3G tx3g;
  MP4::STSD stsd(0, 0);
  stsd.setEntry(tx3g, 0);
  MP4::STBL stbl;
  stbl.putChild(stsd, 0);
  // The same entry is dumped on its own, inside an stsd and inside an stbl around that. The log
  // line must come once in each case, so the outer printers must not add another.
  for (MP4::Box *b : {static_cast<MP4::Box *>(&tx3g), static_cast<MP4::Box *>(&stsd), static_cast<MP4::Box *>(&stbl)}){
    std::string d;
    std::string log = logOf([&]{d = b->toPrettyString(0);});
    EXPECT_EQ(count(log, "TX3G box found!"), 1u) << b->getType() << log;
    EXPECT_EQ(count(d, "[tx3g] MPEG-4 Timed Text (46)\n"), 1u) << d;
  }
}

namespace{
  std::string be32(uint32_t v){
    return bytes({(int)(v >> 24) & 255, (int)(v >> 16) & 255, (int)(v >> 8) & 255, (int)v & 255});
  }

  /// The text with one more space in front of each line.
  std::string deeper(const std::string &text){
    std::string out;
    // The text has to end in a newline: without one, find gives npos, npos + 1 is 0, and the walk
    // would start over.
    for (size_t pos = 0; pos < text.size();){
      size_t end = text.find('\n', pos) + 1;
      out += " " + text.substr(pos, end - pos);
      pos = end;
    }
    return out;
  }
}// namespace

// Movie extends header, clean aperture and field order: bytes as set, the
// getters, the box's own printer and the dispatch (which has no clap row).
TEST(Mp4Entries, MovieExtendsApertureAndFieldOrder){
  MP4::MEHD short32, long64, version2;
  short32.setFragmentDuration(0x100000FA0ull); // the 32-bit layout keeps the low bits
  // The version comes first because it selects the layout the duration is written in. The 64-bit
  // value splits into 28 * 2^32 + 3197704724, the two words the table expects. In the short layout
  // 0x100000FA0 keeps just 0xFA0 = 4000.
  long64.setVersion(1);
  long64.setFragmentDuration(123456789012ull);
  version2.setVersion(2); // any version but 0 is the 64-bit layout
  version2.setFragmentDuration(5);
  MP4::CLAP freshClap, clap;
  uint32_t apertures[] = {704, 1, 480, 3, 0xFFFFFFFEu, 2, 7, 4};
  clap.setCleanApertureWidthN(apertures[0]), clap.setCleanApertureWidthD(apertures[1]);
  clap.setCleanApertureHeightN(apertures[2]), clap.setCleanApertureHeightD(apertures[3]);
  clap.setHorizOffN(apertures[4]), clap.setHorizOffD(apertures[5]);
  clap.setVertOffN(apertures[6]), clap.setVertOffD(apertures[7]);
  MP4::FIEL freshFiel, fiel;
  fiel.setTotal(2);
  // 200 does not fit a signed char; the getter and the dump must give it back as 200 and not as
  // -56.
  fiel.setOrder((char)200);

  // The casts from Box are wrapped in functions of one signature, so boxes of three classes share
  // a table, and the same readers can be run on a view later.
  auto mehdRead = [](MP4::Box &b){return std::vector<uint64_t>{static_cast<MP4::MEHD &>(b).getFragmentDuration()};};
  auto mehdDump = [](MP4::Box &b){return static_cast<MP4::MEHD &>(b).toPrettyString(0);};
  auto clapRead = [](MP4::Box &b){
    MP4::CLAP &c = static_cast<MP4::CLAP &>(b);
    return std::vector<uint64_t>{c.getCleanApertureWidthN(), c.getCleanApertureWidthD(), c.getCleanApertureHeightN(),
                                 c.getCleanApertureHeightD(), c.getHorizOffN(), c.getHorizOffD(), c.getVertOffN(),
                                 c.getVertOffD()};
  };
  auto clapDump = [](MP4::Box &b){return static_cast<MP4::CLAP &>(b).toPrettyString(0);};
  auto fielRead = [](MP4::Box &b){
    MP4::FIEL &f = static_cast<MP4::FIEL &>(b);
    return std::vector<uint64_t>{f.getTotal(), f.getOrder()};
  };
  auto fielDump = [](MP4::Box &b){return static_cast<MP4::FIEL &>(b).toPrettyString(0);};
  std::string clapPayload;
  for (uint32_t v : apertures){clapPayload += be32(v);}
  const std::string clapLines = " CleanApertureWidthN: 704\n CleanApertureWidthD: 1\n CleanApertureHeightN: 480\n"
                                " CleanApertureHeightD: 3\n HorizOffN: 4294967294\n HorizOffD: 2\n VertOffN: 7\n"
                                " VertOffD: 4\n";
  const std::string zeroLines = " CleanApertureWidthN: 0\n CleanApertureWidthD: 0\n CleanApertureHeightN: 0\n"
                                " CleanApertureHeightD: 0\n HorizOffN: 0\n HorizOffD: 0\n VertOffN: 0\n VertOffD: 0\n";
  struct{
    // A reference to the box itself: what a getter changes in it is still there for the dump that
    // follows.
    MP4::Box &box;
    std::string bytes; // before the getters, which grow a short box
    std::function<std::vector<uint64_t>(MP4::Box &)> read;
    std::vector<uint64_t> values;
    std::function<std::string(MP4::Box &)> print;
    std::string dump, dispatched; // dispatched empty: the printer's dump one level deeper
  } cases[] = {
      {short32, bytes({0, 0, 0, 16}) + "mehd" + bytes({0, 0, 0, 0}) + be32(4000), mehdRead, {4000}, mehdDump,
       "[mehd] Movie Extends Header Box (16)\n Version: 0\n Flags: 0\n FragmentDuration: 4000\n", ""},
      {long64, bytes({0, 0, 0, 20}) + "mehd" + bytes({1, 0, 0, 0}) + be32(28) + be32(3197704724u), mehdRead,
       {123456789012ull}, mehdDump,
       "[mehd] Movie Extends Header Box (20)\n Version: 1\n Flags: 0\n FragmentDuration: 123456789012\n", ""},
      {version2, bytes({0, 0, 0, 20}) + "mehd" + bytes({2, 0, 0, 0}) + be32(0) + be32(5), mehdRead, {5}, mehdDump,
       "[mehd] Movie Extends Header Box (20)\n Version: 2\n Flags: 0\n FragmentDuration: 5\n", ""},
      {freshClap, bytes({0, 0, 0, 40}) + "clap" + std::string(32, '\0'), clapRead, std::vector<uint64_t>(8, 0), clapDump,
       "[clap] Clean Aperture Box (40)\n" + zeroLines, " Unimplemented pretty-printing for box clap (40)\n"},
      {clap, bytes({0, 0, 0, 40}) + "clap" + clapPayload, clapRead, std::vector<uint64_t>(apertures, apertures + 8),
       clapDump, "[clap] Clean Aperture Box (40)\n" + clapLines, " Unimplemented pretty-printing for box clap (40)\n"},
      {freshFiel, bytes({0, 0, 0, 8}) + "fiel", fielRead, {0, 0}, fielDump,
       "[fiel] Video Field Order Box (10)\n Total: 0\n Order: 0\n", ""},
      {fiel, bytes({0, 0, 0, 10}) + "fiel" + bytes({2, 200}), fielRead, {2, 200}, fielDump,
       "[fiel] Video Field Order Box (10)\n Total: 2\n Order: 200\n", ""},
  };
  for (auto &c : cases){
    // The bytes must be compared first. A fresh fiel is a bare 8-byte header, and its getters grow
    // it to 10, which is the size the dumps then show.
    EXPECT_EQ(raw(c.box), c.bytes) << c.box.getType();
    EXPECT_EQ(c.read(c.box), c.values) << c.box.getType();
    EXPECT_EQ(c.print(c.box), c.dump);
    std::string dispatched;
    std::string log = logOf([&]{dispatched = c.box.toPrettyString(1);});
    EXPECT_EQ(dispatched, c.dispatched.empty() ? deeper(c.dump) : c.dispatched);
    // 0x636c6170 is the text clap in ASCII, the one type here the dispatch has no row for.
    EXPECT_EQ(count(log, "no code found: 0x636c6170"), c.dispatched.empty() ? 0u : 1u) << log;
    // The same bytes as a view read and dump alike.
    std::string copy = raw(c.box);
    MP4::Box view(&copy[0], false);
    EXPECT_EQ(c.read(view), c.values) << c.box.getType();
    EXPECT_EQ(c.print(view), c.dump);
  }
}

namespace{
  /// The number after "name:" in mediainfo's detailed listing (0 when absent).
  uint64_t detail(const std::string &text, const std::string &name){
    size_t at = text.find(" " + name + ":");
    // The match starts at the space, so skipping the name plus two characters lands behind the
    // colon. strtoull then passes over blanks and stops at the first character that is no digit.
    return at == std::string::npos ? 0 : strtoull(text.c_str() + at + name.size() + 2, nullptr, 10);
  }
}// namespace

// ffmpeg's clean aperture and field order boxes of an uncompressed
// top-field-first movie read as mediainfo reads them, rebuilt byte for byte;
// mediainfo reads the movie extends headers we write.
TEST(Mp4Entries, ApertureFieldOrderAndMovieExtendsMatchMediainfo){
  VornTest::TempFolder tmp;
  std::string mov = tmp.at("raw.mov");
  // An uncompressed picture in a mov file gets both boxes from ffmpeg, and the -top option sets
  // the field order that the fiel box records.
  TestSupport::programOutput("ffmpeg", {"-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                        "testsrc=size=64x48:rate=10", "-frames:v", "1", "-c:v", "rawvideo", "-pix_fmt",
                                        "uyvy422", "-top", "1", mov});
  std::string info = TestSupport::programOutput("mediainfo", {"--Details=1", mov});
  MP4::MOOV moov = TestSupport::readMoov(mov);
  MP4::Box stsd = TestSupport::childPath(moov, {"trak", "mdia", "minf", "stbl", "stsd"});
  MP4::Box entry;
  entry.cloneFrom(static_cast<MP4::STSD &>(stsd).getEntry(0));
  MP4::VisualSampleEntry &visual = static_cast<MP4::VisualSampleEntry &>(entry);
  MP4::Box clapBox, fielBox;
  // The children are picked by type, so their order and other boxes between them do not matter.
  for (uint64_t i = 0; i < visual.getBoxEntryCount(); ++i){
    MP4::Box &child = visual.getBoxEntry(i);
    if (child.isType("clap")){clapBox.cloneFrom(child);}
    if (child.isType("fiel")){fielBox.cloneFrom(child);}
  }
  // Fatal checks, since the casts below would otherwise read fields from an empty box.
  ASSERT_TRUE(clapBox.isType("clap")) << info;
  ASSERT_TRUE(fielBox.isType("fiel")) << info;

  MP4::CLAP &theirs = static_cast<MP4::CLAP &>(clapBox);
  std::vector<uint64_t> read = {theirs.getCleanApertureWidthN(), theirs.getCleanApertureWidthD(),
                                theirs.getCleanApertureHeightN(), theirs.getCleanApertureHeightD(),
                                theirs.getHorizOffN(), theirs.getHorizOffD(), theirs.getVertOffN(), theirs.getVertOffD()};
  std::vector<uint64_t> expected;
  for (const char *name : {"apertureWidth_N", "apertureWidth_D", "apertureHeight_N", "apertureHeight_D", "horizOff_N",
                           "horizOff_D", "vertOff_N", "vertOff_D"}){
    expected.push_back(detail(info, name));
  }
  EXPECT_EQ(read, expected) << info;
  EXPECT_EQ(read[0], 64u);
  EXPECT_EQ(read[2], 48u);
  // The values read are written into a fresh box, so equal bytes prove that getters and setters
  // agree on offset and byte order.
  MP4::CLAP ours;
  ours.setCleanApertureWidthN(read[0]), ours.setCleanApertureWidthD(read[1]);
  ours.setCleanApertureHeightN(read[2]), ours.setCleanApertureHeightD(read[3]);
  ours.setHorizOffN(read[4]), ours.setHorizOffD(read[5]), ours.setVertOffN(read[6]), ours.setVertOffD(read[7]);
  EXPECT_EQ(raw(ours), raw(clapBox));

  MP4::FIEL &order = static_cast<MP4::FIEL &>(fielBox);
  EXPECT_EQ(order.getTotal(), detail(info, "fields")) << info;
  EXPECT_EQ(order.getOrder(), detail(info, "detail")) << info;
  EXPECT_EQ(order.getTotal(), 2u); // two fields, top first
  EXPECT_EQ(order.getOrder(), 1u);
  MP4::FIEL field;
  field.setTotal((char)order.getTotal());
  field.setOrder((char)order.getOrder());
  EXPECT_EQ(raw(field), raw(fielBox));

  for (uint8_t version : {0, 1}){
    MP4::MEHD mehd;
    mehd.setVersion(version);
    // The version 1 value needs more than 32 bits, so reading just one of its two words would show
    // up.
    mehd.setFragmentDuration(version ? 123456789012ull : 4000);
    MP4::MVEX mvex;
    mvex.putChild(mehd, 0);
    MP4::MOOV top;
    top.putChild(mvex, 0);
    MP4::FTYP ftyp;
    std::string file = tmp.at("mehd" + std::to_string(version) + ".mp4");
    // A file type box and a moov without tracks or media are enough for mediainfo to list the
    // header's fields.
    ASSERT_TRUE(VornTest::writeFile(file, raw(ftyp) + raw(top)));
    std::string text = TestSupport::programOutput("mediainfo", {"--Details=1", file});
    EXPECT_EQ(detail(text, "fragment_duration"), mehd.getFragmentDuration()) << text;
    EXPECT_EQ(detail(text, "Version"), version) << text;
  }
}
