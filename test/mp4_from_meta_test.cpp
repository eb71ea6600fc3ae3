// Boxes built from track metadata: the track header and the sample entries
// from tracks made in process memory, and every fixture rebuilt through them
// into a new file that ffprobe and ffmpeg read as the original.
#include "lib/mp4_codec_config.h"
#include "lib/mp4_esds.h"
#include "lib/mp4_generic.h"
#include "lib/mp4_sample_entry.h"
#include "lib/mp4_text_entry.h"
#include "lib/qvsc.h"
#include "test/support/mp4_media.h"
#include "test/support/mp4_walk.h"
#include "test/support/util_fixtures.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <deque>
#include <map>

namespace{
  struct TrackData{
    std::string type, codec, init;
    uint32_t width, height, rate;
    uint16_t channels, size;
    uint64_t bps, maxBps, firstms, lastms;
  };

  /// A new track of a memory-mode metadata object holding d.
  size_t addTrack(QVSC::Meta &meta, const TrackData &d){
    size_t t = meta.addTrack(4, 4, 4, 4, true, 0);
    meta.setType(t, d.type);
    meta.setCodec(t, d.codec);
    meta.setInit(t, d.init);
    meta.setWidth(t, d.width);
    meta.setHeight(t, d.height);
    meta.setRate(t, d.rate);
    meta.setChannels(t, d.channels);
    meta.setSize(t, d.size);
    meta.setBps(t, d.bps);
    meta.setMaxBps(t, d.maxBps);
    meta.setFirstms(t, d.firstms);
    meta.setLastms(t, d.lastms);
    return t;
  }

  std::string raw(const MP4::Box &b){return std::string(b.rawData(), b.boxedSize());}
  std::string payload(const MP4::Box &b){return std::string(b.payloadStart(), b.payloadExtent());}
}// namespace

TEST(Mp4FromMeta, TrackHeader){
  struct{
    const char *name;
    bool live;
    const char *type;
    uint64_t firstms, lastms, duration;
  } cases[] = {
      {"span", false, "video", 1000, 5500, 4500},
      {"last below first", false, "video", 5000, 1000, 0},
      {"no span", false, "audio", 700, 700, 0},
      {"live", true, "video", 1000, 5000, 0},
      {"audio keeps no size", false, "audio", 0, 2000, 2000},
      {"subtitles keep no size", false, "meta", 10, 20, 10},
  };
  for (auto &c : cases){
    SCOPED_TRACE(c.name);
    QVSC::Meta meta("", true, true);
    meta.setLive(c.live);
    // A first track, so the one built is track 1 and gets ID 2.
    addTrack(meta, {"audio", "AAC", "", 0, 0, 48000, 2, 16, 0, 0, 0, 0});
    size_t t = addTrack(meta, {c.type, "H264", "", 1920, 1080, 0, 0, 0, 0, 0, c.firstms, c.lastms});
    ASSERT_EQ(t, 1u);
    bool video = std::string(c.type) == "video";
    MP4::TKHD built(meta, t);
    MP4::TKHD expected(2, c.duration, video ? 1920 : 0, video ? 1080 : 0);
    EXPECT_EQ(raw(built), raw(expected));
    EXPECT_EQ(built.getDuration(), c.duration);
    // Sizes are 16.16 fixed point.
    EXPECT_EQ((uint32_t)built.getInt32(76), video ? 1920u << 16 : 0u);
    EXPECT_EQ((uint32_t)built.getInt32(80), video ? 1080u << 16 : 0u);
  }
}

namespace{
  const std::string AVCC_INIT = std::string("\x01\x64\x00\x0a\xff\xe1\x00\x04\x67\x64\x00\x0a\x01\x00\x02\x68\xeb", 17);
  const std::string OPUS_HEAD = std::string("OpusHead\x01\x01\x38\x01\x80\xbb\x00\x00\x00\x00\x00", 19);
}

TEST(Mp4FromMeta, VisualEntries){
  MP4::VPCC vpcc;
  struct{
    const char *codec;
    std::string init;
    const char *type;
    const char *config; ///< null: pasp is the only child
    std::string configPayload;
  } cases[] = {
      {"H264", AVCC_INIT, "avc1", "avcC", AVCC_INIT},
      {"HEVC", std::string("\x01\x01\x60\x00", 4), "hvc1", "hvcC", std::string("\x01\x01\x60\x00", 4)},
      {"AV1", std::string("\x81\x00\x0c\x00", 4), "av01", "av1C", std::string("\x81\x00\x0c\x00", 4)},
      {"VP8", "ignored", "vp08", "vpcC", payload(vpcc)},
      {"VP9", "ignored", "vp09", "vpcC", payload(vpcc)},
      {"h264", AVCC_INIT, "erro", nullptr, ""}, // names are exact
      {"theora", "", "erro", nullptr, ""},
  };
  for (auto &c : cases){
    SCOPED_TRACE(c.codec);
    QVSC::Meta meta("", true, true);
    // Sizes keep their low 16 bits.
    size_t t = addTrack(meta, {"video", c.codec, c.init, 65536 + 640, 480, 0, 0, 0, 0, 0, 0, 0});
    MP4::VisualSampleEntry e(meta, t);
    EXPECT_EQ(e.getType(), c.type);
    EXPECT_EQ(e.getDataReferenceIndex(), 1);
    EXPECT_EQ(e.getWidth(), 640);
    EXPECT_EQ(e.getHeight(), 480);
    EXPECT_EQ(e.getBoxEntryCount(), c.config ? 2u : 1u);
    MP4::Box pasp = e.getBoxEntry(c.config ? 1 : 0);
    EXPECT_EQ(raw(pasp), raw(MP4::PASP(1, 1)));
    if (!c.config){continue;}
    MP4::Box config = e.getCodecBox();
    EXPECT_EQ(config.getType(), c.config);
    EXPECT_EQ(payload(config), c.configPayload);
  }
}

TEST(Mp4FromMeta, AudioEntries){
  struct{
    const char *codec;
    std::string init;
    uint32_t rate;
    uint16_t channels, size;
    const char *type;
    uint16_t entrySize;
    std::string config;
  } cases[] = {
      {"AC3", "", 48000, 2, 24, "ac-3", 24, raw(MP4::DAC3(48000, 2))},
      {"AC3", "", 44100, 6, 16, "ac-3", 16, raw(MP4::DAC3(44100, 6))},
      {"opus", OPUS_HEAD, 48000, 1, 24, "Opus", 16, raw(MP4::DOPS(OPUS_HEAD))},
      {"AAC", "\x11\x90", 48000, 1, 24, "mp4a", 16, raw(MP4::ESDS("\x11\x90", 9000, 8000))},
      {"MP3", "", 44100, 2, 0, "mp4a", 16, raw(MP4::ESDS("", 9000, 8000))},
      {"anything", "", 32000, 2, 16, "mp4a", 16, raw(MP4::ESDS("", 9000, 8000))},
  };
  for (auto &c : cases){
    SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.rate));
    QVSC::Meta meta("", true, true);
    size_t t = addTrack(meta, {"audio", c.codec, c.init, 0, 0, c.rate, c.channels, c.size, 8000, 9000, 0, 0});
    MP4::AudioSampleEntry e(meta, t);
    EXPECT_EQ(e.getType(), c.type);
    EXPECT_EQ(e.getDataReferenceIndex(), 1);
    EXPECT_EQ(e.getSampleRate(), c.rate);
    EXPECT_EQ(e.getChannelCount(), c.channels);
    EXPECT_EQ(e.getSampleSize(), c.entrySize);
    EXPECT_EQ(e.getBoxEntryCount(), 1u);
    EXPECT_EQ(raw(e.getCodecBox()), c.config);
  }
}

TEST(Mp4FromMeta, EsdsTakesTheLow32BitsOfTheRates){
  QVSC::Meta meta("", true, true);
  size_t t = addTrack(meta, {"audio", "AAC", "\x12\x10", 0, 0, 44100, 2, 16, (1ull << 32) + 128000,
                             (1ull << 33) + 256000, 0, 0});
  EXPECT_EQ(raw(MP4::ESDS(meta, t)), raw(MP4::ESDS("\x12\x10", 256000, 128000)));
  QVSC::Meta none("", true, true);
  t = addTrack(none, {"audio", "MP3", "", 0, 0, 44100, 2, 16, 8000, 8000, 0, 0});
  MP4::ESDS mp3(none, t);
  EXPECT_EQ(mp3.getCodec(), "MP3");
  std::string init = "x", log = VornTest::captureStderr([&]{init = mp3.getInitData();});
  EXPECT_EQ(init, "");
  // Without init data the decoder config ends before a decoder specific info.
  EXPECT_NE(log.find("Expected DSDescriptor (5), but found 0!"), std::string::npos) << log;
}

TEST(Mp4FromMeta, TextEntries){
  MP4::TextSampleEntry plain;
  struct{
    const char *codec;
    const char *type;
    const char *log;
  } cases[] = {
      {"subtitle", "tx3g", nullptr},
      {"Subtitle", "erro", "not supported codec: Subtitle"},
      {"web\nvtt", "erro", "not supported codec: web\\x0Avtt"},
  };
  for (auto &c : cases){
    SCOPED_TRACE(c.codec);
    QVSC::Meta meta("", true, true);
    size_t t = addTrack(meta, {"meta", c.codec, "", 0, 0, 0, 0, 0, 0, 0, 0, 0});
    std::string built, log = VornTest::captureStderr([&]{
      VornTest::LevelGuard info(4);
      built = raw(MP4::TextSampleEntry(meta, t));
    });
    EXPECT_EQ(built.substr(4, 4), c.type);
    // The defaults, and no font table.
    EXPECT_EQ(built.substr(8), raw(plain).substr(8));
    if (c.log){
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }else{
      EXPECT_EQ(log.find("not supported codec"), std::string::npos) << log;
    }
  }
}

namespace{
  const std::string &dir(){return TestSupport::mp4Fixtures("containers entries");}

  const std::map<std::string, std::string> CODECS = {
      {"h264", "H264"}, {"hevc", "HEVC"}, {"av1", "AV1"},   {"vp9", "VP9"},  {"vp8", "VP8"},
      {"ac3", "AC3"},   {"opus", "opus"}, {"aac", "AAC"},   {"mp3", "MP3"},  {"mov_text", "subtitle"}};

  uint64_t number(const JSON::Value &s, const char *key){
    return s.isMember(key) ? strtoull(s[key].asString().c_str(), nullptr, 10) : 0;
  }

  /// What a stream's metadata holds for a track, from ffprobe's view of the
  /// stream and the media header of its trak.
  TrackData probedTrack(const JSON::Value &s, MP4::Box &trak){
    TrackData d{};
    std::string kind = s["codec_type"].asString();
    d.type = kind == "subtitle" ? "meta" : kind;
    auto codec = CODECS.find(s["codec_name"].asString());
    if (codec == CODECS.end()){
      ADD_FAILURE() << "no codec name for " << s["codec_name"].asString();
      return d;
    }
    d.codec = codec->second;
    // A text track's extradata is its entry's fields, not init data.
    if (d.codec != "subtitle" && s.isMember("extradata")){d.init = TestSupport::probeHexBytes(s["extradata"].asString());}
    d.width = (uint32_t)number(s, "width");
    d.height = (uint32_t)number(s, "height");
    d.rate = (uint32_t)number(s, "sample_rate");
    d.channels = (uint16_t)number(s, "channels");
    d.size = 16;
    d.bps = number(s, "bit_rate") / 8;
    d.maxBps = std::max(d.bps, number(s, "max_bit_rate") / 8);
    MP4::Box mdhdB = TestSupport::childPath(trak, {"mdia", "mdhd"});
    MP4::MDHD &mdhd = static_cast<MP4::MDHD &>(mdhdB);
    d.lastms = mdhd.getTimeScale() ? mdhd.getDuration() * 1000 / mdhd.getTimeScale() : 0;
    return d;
  }

  /// The source's edit list rebuilt entry by entry through our setters, in
  /// edts (both files have the movie timescale 1000); false when it has none.
  bool sourceEdits(MP4::Box &source, MP4::EDTS &edts){
    MP4::Box elstB = TestSupport::childPath(source, {"edts", "elst"});
    if (!elstB.isType("elst")){return false;}
    MP4::ELST &from = static_cast<MP4::ELST &>(elstB);
    MP4::ELST elst;
    elst.setVersion(from.getVersion());
    elst.setCount(from.getCount());
    for (uint32_t i = 0; i < from.getCount(); ++i){
      elst.setSegmentDuration(i, from.getSegmentDuration(i));
      elst.setMediaTime(i, from.getMediaTime(i));
      elst.setMediaRateInteger(i, from.getMediaRateInteger(i));
      elst.setMediaRateFraction(i, from.getMediaRateFraction(i));
    }
    edts.putChild(elst, 0);
    return true;
  }

  /// The source's sample tables but its stsd, its chunk offsets moved by shift.
  std::deque<MP4::Box> sourceTables(MP4::Box &source, int64_t shift){
    std::deque<MP4::Box> out;
    MP4::Box from = TestSupport::childPath(source, {"mdia", "minf", "stbl"});
    MP4::parentBox &tables = static_cast<MP4::parentBox &>(from);
    for (uint32_t i = 0; i < tables.countChildren(); ++i){
      MP4::Box &table = tables.childAt(i);
      EXPECT_FALSE(table.isType("co64"));
      if (table.isType("stsd")){continue;}
      out.emplace_back();
      if (!table.isType("stco")){
        out.back().cloneFrom(table);
        continue;
      }
      MP4::STCO &old = static_cast<MP4::STCO &>(table);
      MP4::STCO moved;
      for (uint32_t c = 0; c < old.getEntryCount(); ++c){moved.setChunkOffset((uint32_t)(old.getChunkOffset(c) + shift), c);}
      out.back().cloneFrom(moved);
    }
    return out;
  }

  /// The sample entry our constructors build for track t.
  void putEntry(const QVSC::Meta &meta, size_t t, MP4::Box &entry){
    std::string type = meta.getType(t);
    if (type == "video"){
      entry.cloneFrom(MP4::VisualSampleEntry(meta, t));
    }else if (type == "audio"){
      entry.cloneFrom(MP4::AudioSampleEntry(meta, t));
    }else{
      entry.cloneFrom(MP4::TextSampleEntry(meta, t));
    }
  }

  /// Our trak for track t: tkhd and sample entry from the metadata, the
  /// given edits (when not null), media header and other sample tables.
  void putTrak(const QVSC::Meta &meta, size_t t, MP4::EDTS *edts, MP4::MDHD &mdhd, std::deque<MP4::Box> &tables,
               MP4::MOOV &moov){
    MP4::TKHD tkhd(meta, t);
    MP4::Box entry;
    putEntry(meta, t, entry);
    MP4::TRAK trak;
    TestSupport::buildTrak(tkhd, edts, mdhd, meta.getType(t), entry, tables, trak);
    moov.putChild(trak, (uint32_t)t + 1);
  }

  MP4::MOOV movie(uint64_t duration, size_t tracks){
    MP4::MOOV moov;
    MP4::MVHD mvhd(duration);
    mvhd.setNextTrackID((uint32_t)tracks + 1);
    moov.putChild(mvhd, 0);
    return moov;
  }

  /// ftyp, the source's mdat, and a moov of ours for the tracks of meta.
  std::string remux(const std::string &source, const QVSC::Meta &meta, MP4::MOOV &sourceMoov, size_t tracks){
    std::string bytes = VornTest::readFile(source), mdat;
    int64_t shift = 0;
    std::string ftyp = raw(MP4::FTYP());
    for (const TestSupport::WalkedBox &b : TestSupport::walkFile(source)){
      if (b.depth || b.type != "mdat"){continue;}
      mdat = bytes.substr(b.offset, b.size);
      shift = (int64_t)ftyp.size() - (int64_t)b.offset;
    }
    EXPECT_FALSE(mdat.empty()) << source;
    MP4::Box mvhdB = sourceMoov.firstChildOfType("mvhd");
    MP4::MVHD &mvhd = static_cast<MP4::MVHD &>(mvhdB);
    EXPECT_EQ(mvhd.getTimeScale(), 1000u) << source;
    MP4::MOOV moov = movie(mvhd.getDuration(), tracks);
    std::deque<MP4::Box> traks = sourceMoov.childrenOfType("trak");
    for (size_t t = 0; t < tracks; ++t){
      MP4::EDTS edts;
      bool edits = sourceEdits(traks[t], edts);
      MP4::Box mdhdB = TestSupport::childPath(traks[t], {"mdia", "mdhd"});
      MP4::MDHD &from = static_cast<MP4::MDHD &>(mdhdB);
      MP4::MDHD mdhd(from.getDuration(), from.getLanguage());
      mdhd.setTimeScale(from.getTimeScale());
      std::deque<MP4::Box> tables = sourceTables(traks[t], shift);
      putTrak(meta, t, edits ? &edts : nullptr, mdhd, tables, moov);
    }
    return ftyp + mdat + raw(moov);
  }

  std::string probeText(const std::string &file, const std::vector<std::string> &args){
    std::vector<std::string> all = {"-v", "error", "-of", "compact"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(file);
    return TestSupport::programOutput("ffprobe", all);
  }
}// namespace

// Each fixture's tracks go into a metadata object as a stream would carry
// them; the entries built from it, with the fixture's tables and media, give
// a file ffprobe lists as the fixture and ffmpeg decodes.
TEST(Mp4FromMeta, RemuxedFixturesPlay){
  ASSERT_FALSE(dir().empty());
  VornTest::TempFolder tmp;
  for (const char *name : {"av.mp4", "hevc.mp4", "e_av1.mp4", "e_vp9.mp4", "e_ac3.mp4", "e_opus.mp4", "e_mp3.mp4",
                           "e_text.mp4"}){
    SCOPED_TRACE(name);
    std::string source = dir() + name, target = tmp.at(name);
    JSON::Value streams = TestSupport::probeStreams(source);
    MP4::MOOV moov = TestSupport::readMoov(source);
    std::deque<MP4::Box> traks = moov.childrenOfType("trak");
    ASSERT_EQ(traks.size(), streams.size());
    QVSC::Meta meta("", true, true);
    bool text = false;
    for (size_t t = 0; t < traks.size(); ++t){
      TrackData d = probedTrack(streams[(uint32_t)t], traks[t]);
      text |= d.type == "meta";
      EXPECT_EQ(addTrack(meta, d), t);
    }
    ASSERT_TRUE(VornTest::writeFile(target, remux(source, meta, moov, traks.size())));

    EXPECT_EQ(TestSupport::programErrors("ffprobe", {"-v", "error", "-show_streams", target}), "");
    // Our text entry has no font table, so its extradata is shorter.
    std::string fields = "stream=index,codec_name,codec_tag_string,profile,width,height,pix_fmt,sample_rate,channels,"
                         "time_base,start_pts,duration_ts";
    std::vector<std::string> streamArgs = {"-show_entries", fields + (text ? "" : ",extradata"), "-show_data"};
    EXPECT_EQ(probeText(target, streamArgs), probeText(source, streamArgs));
    // Packets with their side data (the Opus file skips 312 samples) and a
    // hash of their bytes, which shows the moved chunk offsets hit them.
    std::vector<std::string> packetArgs = {"-show_entries",
                                           "packet=stream_index,pts,dts,duration,size,flags,data_hash:packet_side_data",
                                           "-show_data_hash", "CRC32"};
    std::string packets = probeText(target, packetArgs);
    EXPECT_EQ(packets, probeText(source, packetArgs));
    EXPECT_GT(std::count(packets.begin(), packets.end(), '\n'), 1);
    if (std::string(name) == "e_opus.mp4"){
      EXPECT_EQ(packets.find("packet|stream_index=0|pts=-312|"), 0u) << packets.substr(0, 200);
      EXPECT_NE(packets.find("|skip_samples=312|"), std::string::npos);
    }
    EXPECT_EQ(TestSupport::programErrors("ffmpeg", {"-nostdin", "-v", "error", "-i", target, "-map", "0", "-c:s", "ass",
                                                    "-f", "null", "-"}),
              "");
    if (text){
      EXPECT_EQ(TestSupport::programOutput("ffmpeg", {"-nostdin", "-v", "error", "-i", target, "-f", "srt", "-"}),
                TestSupport::programOutput("ffmpeg", {"-nostdin", "-v", "error", "-i", source, "-f", "srt", "-"}));
    }
  }
}

namespace{
  uint64_t le(const std::string &bytes, size_t at, size_t width){
    uint64_t v = 0;
    for (size_t i = width; i > 0; --i){v = (v << 8) | (uint8_t)bytes[at + i - 1];}
    return v;
  }

  struct IvfFrame{
    uint64_t offset; ///< of the frame data in the file
    uint32_t size;
    uint64_t pts;
  };

  /// The frames of an IVF file: a 32-byte header, then per frame its size
  /// and time (little-endian, 4 and 8 bytes) and its data.
  std::vector<IvfFrame> ivfFrames(const std::string &bytes){
    std::vector<IvfFrame> out;
    for (uint64_t at = 32; at + 12 <= bytes.size();){
      IvfFrame f = {at + 12, (uint32_t)le(bytes, at, 4), le(bytes, at + 4, 8)};
      if (f.offset + f.size > bytes.size()){
        ADD_FAILURE() << "IVF frame past the end at " << at;
        break;
      }
      out.push_back(f);
      at = f.offset + f.size;
    }
    return out;
  }
}// namespace

// The MP4 muxer refuses VP8: the frames of an IVF file get sample tables made
// here, behind the vp08 entry built from the track's metadata.
TEST(Mp4FromMeta, Vp8EntryPlays){
  ASSERT_FALSE(dir().empty());
  std::string source = dir() + "e_vp8.ivf", bytes = VornTest::readFile(source);
  ASSERT_GT(bytes.size(), 32u);
  ASSERT_EQ(bytes.substr(0, 4), "DKIF");
  ASSERT_EQ(bytes.substr(8, 4), "VP80");
  uint32_t timescale = (uint32_t)(le(bytes, 16, 4) / std::max<uint64_t>(1, le(bytes, 20, 4)));
  std::vector<IvfFrame> frames = ivfFrames(bytes);
  ASSERT_GT(frames.size(), 10u);
  std::string ftyp = raw(MP4::FTYP());
  // The whole IVF file is the media data; one sample per chunk.
  uint64_t base = ftyp.size() + 8;
  MP4::STTS stts;
  MP4::STSC stsc;
  MP4::STSZ stsz;
  MP4::STCO stco;
  MP4::STSS stss;
  uint32_t keys = 0;
  stsc.setSTSCEntry({1, 1, 1}, 0);
  for (uint32_t i = 0; i < frames.size(); ++i){
    ASSERT_EQ(frames[i].pts, i) << "one frame per tick";
    stsz.setEntrySize(frames[i].size, i);
    stco.setChunkOffset((uint32_t)(base + frames[i].offset), i);
    // A VP8 key frame has bit 0 of its first byte clear.
    if (!(bytes[frames[i].offset] & 1)){stss.setSampleNumber(i + 1, keys++);}
  }
  stts.setSTTSEntry({(uint32_t)frames.size(), 1}, 0);
  EXPECT_GT(keys, 1u);

  QVSC::Meta meta("", true, true);
  uint64_t ms = frames.size() * 1000 / timescale;
  size_t t = addTrack(meta, {"video", "VP8", "", (uint32_t)le(bytes, 12, 2), (uint32_t)le(bytes, 14, 2), 0, 0, 0, 0, 0, 0, ms});
  MP4::MOOV moov = movie(ms, 1);
  MP4::MDHD mdhd(frames.size(), "und");
  mdhd.setTimeScale(timescale);
  std::deque<MP4::Box> tables;
  for (MP4::Box *b : std::initializer_list<MP4::Box *>{&stts, &stss, &stsc, &stsz, &stco}){
    tables.emplace_back();
    tables.back().cloneFrom(*b);
  }
  putTrak(meta, t, nullptr, mdhd, tables, moov);
  VornTest::TempFolder tmp;
  std::string target = tmp.at("vp8.mp4");
  std::string mdat = std::string{(char)((bytes.size() + 8) >> 24), (char)((bytes.size() + 8) >> 16),
                                 (char)((bytes.size() + 8) >> 8), (char)(bytes.size() + 8)} + "mdat";
  ASSERT_TRUE(VornTest::writeFile(target, ftyp + mdat + bytes + raw(moov)));

  EXPECT_EQ(TestSupport::programErrors("ffprobe", {"-v", "error", "-show_streams", target}), "");
  EXPECT_EQ(probeText(target, {"-show_entries", "stream=codec_name,codec_tag_string,width,height"}),
            "stream|codec_name=vp8|codec_tag_string=vp08|width=64|height=64\n");
  std::vector<std::string> packetArgs = {"-show_entries", "packet=pts,dts,duration,size,flags,data_hash", "-show_data_hash",
                                         "CRC32"};
  EXPECT_EQ(probeText(target, packetArgs), probeText(source, packetArgs));
  EXPECT_EQ(TestSupport::programErrors("ffmpeg", {"-nostdin", "-v", "error", "-i", target, "-f", "null", "-"}), "");
}
