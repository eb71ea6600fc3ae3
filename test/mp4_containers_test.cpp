// Boxes of real files against AtomicParsley, ffprobe and mediainfo, and files
// rewritten with our box writers.
#include "lib/mp4_generic.h"
#include "test/support/mp4_media.h"
#include "test/support/mp4_walk.h"
#include "test/support/run_capture.h"
#include "test/support/util_fixtures.h"
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <algorithm>
#include <set>
#include <sstream>

namespace{
  // The string has to end in a path separator, because bare file names are appended to it. The
  // rewritten and hand-made files land in the same directory as the fixtures they are compared
  // with.
  const std::string &dir(){return TestSupport::mp4Fixtures("containers");}

  /// The boxes of `ffprobe -v trace` as "type parent size" (known types only).
  std::vector<std::string> probeBoxes(const std::string &file){
    std::vector<std::string> out;
    // ffprobe writes its trace to stderr, so sh folds that into stdout; the path is passed as $0,
    // which keeps the shell from parsing it. A line with type:'mvhd', parent:'moov' and sz: 108
    // comes out as "mvhd moov 108".
    std::istringstream lines(TestSupport::programOutput("sh", {"-c", "ffprobe -v trace \"$0\" 2>&1", file}));
    std::string line;
    while (std::getline(lines, line)){
      size_t t = line.find("type:'");
      if (t == std::string::npos){continue;}
      std::string type = line.substr(t + 6, 4);
      size_t pp = line.find("parent:'") + 8;
      std::string parent = line.substr(pp, line.find('\'', pp) - pp);
      uint64_t size = strtoull(line.c_str() + line.find("sz: ") + 4, nullptr, 10);
      // ffprobe prints an unprintable byte of a type as a number in brackets, so four characters
      // no longer hold the type. Such entries are dropped, as their cut-off names could not match
      // a walked box.
      if (type.find('[') != std::string::npos || (parent.size() != 4 && parent != "root")){continue;}
      out.push_back(type + " " + parent + " " + std::to_string(size));
    }
    return out;
  }

  /// ffprobe's packets of one stream, "pts dts duration size pos flags".
  std::vector<std::string> probePackets(const std::string &file, size_t stream){
    std::vector<std::string> out;
    std::istringstream lines(TestSupport::programOutput(
        "ffprobe", {"-v", "error", "-select_streams", std::to_string(stream), "-show_entries",
                    "packet=pts,dts,duration,size,pos,flags", "-of", "csv=p=0", file}));
    std::string line;
    while (std::getline(lines, line)){
      // Side data follows the six fields.
      std::istringstream fields(line);
      std::string field, packet;
      // "0,-512,512,700,48,K_" becomes "0 -512 512 700 48 K_", the form ourPackets() builds.
      // Stopping at six leaves further fields unread.
      for (int i = 0; i < 6 && std::getline(fields, field, ','); ++i){packet += (i ? " " : "") + field;}
      if (!line.empty()){out.push_back(packet);}
    }
    return out;
  }

  /// Our packets in ffprobe's terms: times shifted by the edit list's media
  /// time, D for samples that end before the edit starts.
  std::vector<std::string> ourPackets(MP4::Box trak){
    MP4::Box elst = TestSupport::childPath(trak, {"edts", "elst"});
    // Only the first edit is used, and a track without an edit list is not shifted. With a media
    // time of 1024, a sample at dts 0 with a composition offset of 1024 gets pts 0 and dts -1024,
    // so the arithmetic has to be signed.
    int64_t shift = elst.isType("elst") ? (int64_t)static_cast<MP4::ELST &>(elst).getMediaTime(0) : 0;
    std::vector<std::string> out;
    for (const TestSupport::Sample &s : TestSupport::expandTrack(trak)){
      int64_t pts = (int64_t)s.dts + s.cts - shift, dts = (int64_t)s.dts - shift;
      std::string flags = std::string(s.sync ? "K" : "_") + (pts < 0 ? "D" : "_");
      out.push_back(std::to_string(pts) + " " + std::to_string(dts) + " " + std::to_string(s.duration) + " " +
                    std::to_string(s.size) + " " + std::to_string(s.offset) + " " + flags);
    }
    return out;
  }

  std::string bytesOf(const MP4::Box &b){return std::string(b.rawData(), b.boxedSize());}

  /// The box rebuilt with our constructors and setters from what its getters
  /// read; an empty box (type unset) for the types not rebuilt.
  MP4::Box rebuilt(MP4::Box &orig, bool wideOffsets){
    // Stays a bare 8-byte header if no branch matches. rebuildAll() takes that size to mean "not
    // rebuilt".
    MP4::Box out;
    MP4::fullBox &fb = static_cast<MP4::fullBox &>(orig);
    // Read before the type is known, but used only in branches for types that do carry a version
    // and flags.
    char v = (char)fb.getVersion();
    uint32_t f = fb.getFlags();
    if (orig.isType("stts")){
      MP4::STTS &o = static_cast<MP4::STTS &>(orig);
      MP4::STTS n(v, f);
      // No entry count is set by hand. The setters have to keep it in step with the index, and the
      // byte comparison in rebuildAll() fails if they don't.
      for (uint32_t i = 0; i < o.getEntryCount(); ++i){n.setSTTSEntry(o.getSTTSEntry(i), i);}
      out.cloneFrom(n);
    }else if (orig.isType("ctts")){
      MP4::CTTS &o = static_cast<MP4::CTTS &>(orig);
      MP4::CTTS n;
      n.setVersion(v);
      n.setFlags(f);
      for (uint32_t i = 0; i < o.getEntryCount(); ++i){n.setCTTSEntry(o.getCTTSEntry(i), i);}
      out.cloneFrom(n);
    }else if (orig.isType("stsc")){
      MP4::STSC &o = static_cast<MP4::STSC &>(orig);
      MP4::STSC n(v, f);
      for (uint32_t i = 0; i < o.getEntryCount(); ++i){n.setSTSCEntry(o.getSTSCEntry(i), i);}
      out.cloneFrom(n);
    }else if (orig.isType("stco") && !wideOffsets){
      MP4::STCO &o = static_cast<MP4::STCO &>(orig);
      MP4::STCO n(v, f);
      for (uint32_t i = 0; i < o.getEntryCount(); ++i){n.setChunkOffset(o.getChunkOffset(i), i);}
      out.cloneFrom(n);
    }else if (orig.isType("stco")){
      // Same entries in the 64-bit table: each offset takes 8 bytes instead of 4, so the box and
      // its containers grow by 4 bytes per chunk.
      MP4::STCO &o = static_cast<MP4::STCO &>(orig);
      MP4::CO64 n(v, f);
      for (uint32_t i = 0; i < o.getEntryCount(); ++i){n.setChunkOffset(o.getChunkOffset(i), i);}
      out.cloneFrom(n);
    }else if (orig.isType("stsz")){
      MP4::STSZ &o = static_cast<MP4::STSZ &>(orig);
      MP4::STSZ n(v, f);
      n.setSampleSize(o.getSampleSize());
      n.setSampleCount(o.getSampleCount());
      // A nonzero common sample size means there is no table behind the count, so the loop is
      // skipped. That is also why the count is set explicitly: with no entries, nothing else would
      // carry it.
      for (uint32_t i = 0; !o.getSampleSize() && i < o.getSampleCount(); ++i){n.setEntrySize(o.getEntrySize(i), i);}
      out.cloneFrom(n);
    }else if (orig.isType("stss")){
      MP4::STSS &o = static_cast<MP4::STSS &>(orig);
      MP4::STSS n(v, f);
      for (uint32_t i = 0; i < o.getEntryCount(); ++i){n.setSampleNumber(o.getSampleNumber(i), i);}
      out.cloneFrom(n);
    }else if (orig.isType("mvhd")){
      MP4::MVHD &o = static_cast<MP4::MVHD &>(orig);
      // The version is not copied here, nor for tkhd and mdhd; the constructor's choice has to
      // agree with the file for the bytes to match.
      MP4::MVHD n(o.getDuration());
      n.setFlags(f);
      n.setCreationTime(o.getCreationTime());
      n.setModificationTime(o.getModificationTime());
      n.setTimeScale(o.getTimeScale());
      n.setRate(o.getRate());
      n.setVolume(o.getVolume());
      for (size_t i = 0; i < 9; ++i){n.setMatrix(i, o.getMatrix(i));}
      n.setNextTrackID(o.getNextTrackID());
      out.cloneFrom(n);
    }else if (orig.isType("tkhd")){
      MP4::TKHD &o = static_cast<MP4::TKHD &>(orig);
      MP4::TKHD n(o.getTrackID(), o.getDuration(), 0, 0);
      n.setFlags(f);
      n.setWidth(o.getWidth());
      n.setHeight(o.getHeight());
      n.setCreationTime(o.getCreationTime());
      n.setModificationTime(o.getModificationTime());
      n.setLayer(o.getLayer());
      n.setAlternateGroup(o.getAlternateGroup());
      n.setVolume(o.getVolume());
      // The value comes first and the index second here, the reverse of the setMatrix() call for
      // mvhd above.
      for (size_t i = 0; i < 9; ++i){n.setMatrix(o.getMatrix(i), i);}
      out.cloneFrom(n);
    }else if (orig.isType("mdhd")){
      MP4::MDHD &o = static_cast<MP4::MDHD &>(orig);
      MP4::MDHD n(o.getDuration(), o.getLanguage());
      n.setFlags(f);
      n.setTimeScale(o.getTimeScale());
      n.setCreationTime(o.getCreationTime());
      n.setModificationTime(o.getModificationTime());
      out.cloneFrom(n);
    }else if (orig.isType("hdlr")){
      MP4::HDLR &o = static_cast<MP4::HDLR &>(orig);
      std::string h = o.getHandlerType();
      MP4::HDLR n(h == "vide" ? "video" : h == "soun" ? "audio" : "", "");
      // Overrides what the constructor derived from its argument, so a handler that is neither
      // video nor audio still keeps its own type.
      n.setHandlerType(h.c_str());
      // The name starts at payload byte 24: 4 bytes of version and flags, 4 predefined, 4 of
      // handler type and 12 reserved.
      n.setName(std::string(o.payloadStart() + 24, o.getStringLen(24)));
      out.cloneFrom(n);
    }else if (orig.isType("dref")){
      // Nothing is copied from the original, so the comparison in rebuildAll() checks that a
      // default DREF equals the one in the file.
      MP4::DREF n;
      out.cloneFrom(n);
    }
    return out;
  }

  /// Rebuilds every box rebuilt() knows inside a container, in place.
  void rebuildAll(MP4::Box &container, bool wideOffsets, size_t &count){
    MP4::parentBox &p = static_cast<MP4::parentBox &>(container);
    for (uint32_t i = 0; i < p.countChildren(); ++i){
      MP4::Box child;
      child.cloneFrom(p.childAt(i));
      uint64_t start;
      // Only containers whose children begin at payload byte 0 are entered. One with fields of its
      // own in front of its children is handled as a leaf.
      if (!child.isType("stsd") && !child.isType("dref") && TestSupport::childStart(child, start) && start == 0){
        rebuildAll(child, wideOffsets, count);
        p.putChild(child, i);
        continue;
      }
      MP4::Box n = rebuilt(child, wideOffsets);
      if (n.boxedSize() == 8){continue;}
      ++count;
      // A stco turned into co64 is the one box meant to differ. In the wide run, the other tables
      // must still match byte for byte.
      if (!wideOffsets || !child.isType("stco")){
        EXPECT_EQ(bytesOf(n), bytesOf(child)) << child.getType();
      }
      p.putChild(n, i);
    }
  }

  void writeFile(const std::string &name, const std::string &bytes){
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before another program opens it.
    std::ofstream(name, std::ios::binary).write(bytes.data(), bytes.size());
  }

  std::string readFile(const std::string &name){
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
}// namespace

TEST(Mp4Containers, WalkMatchesAtomicParsleyAndFfprobe){
  for (const char *name : {"av.mp4", "hevc.mp4", "av_frag.mp4"}){
    std::string file = dir() + name;
    std::vector<std::string> ours = TestSupport::walkTree(file);
    EXPECT_EQ(ours, TestSupport::atomicParsleyTree(file)) << name;

    // ffprobe's boxes (type, parent, size) are among ours.
    std::vector<TestSupport::WalkedBox> walked = TestSupport::walkFile(file);
    // A multiset, because two tracks can hold boxes of the same type, parent and size. Each match
    // is erased below, so one walked box can't answer for two of ffprobe's.
    std::multiset<std::string> mine;
    std::vector<std::string> parents{"root"};
    for (const TestSupport::WalkedBox &b : walked){
      // parents[d] is the type enclosing depth d. Cutting the list to the current depth drops the
      // siblings' descendants: after a moov at depth 0 it is {root, moov}, so a trak at depth 1 is
      // filed under moov.
      parents.resize(b.depth + 1);
      mine.insert(b.type + " " + parents[b.depth] + " " + std::to_string(b.size));
      // ffprobe names the stsd as the parent of what a sample entry holds.
      uint64_t start;
      MP4::Box probe;
      memcpy(probe.rawData() + 4, b.type.data(), 4);
      // The probe box has nothing but a type, which is enough to ask where children start. stsd
      // and dref have 8 bytes in front of theirs and sample entries have more, so an avcC inside
      // avc1 is recorded with the parent stsd.
      bool entry = TestSupport::childStart(probe, start) && start > 8;
      parents.push_back(entry ? parents[b.depth] : b.type);
    }
    size_t seen = 0;
    std::string line;
    for (const std::string &b : probeBoxes(file)){
      auto it = mine.find(b);
      EXPECT_NE(it, mine.end()) << name << ": " << b;
      if (it != mine.end()){mine.erase(it);}
      ++seen;
    }
    // The loop above passes trivially if ffprobe's output yields no boxes, so a minimum number is
    // required.
    EXPECT_GT(seen, 20u) << name;

    // The dump holds each box once, at its depth.
    MP4::MOOV moov = TestSupport::readMoov(file);
    std::string dump = moov.toPrettyString(0);
    std::multiset<std::string> walkedInMoov, dumped;
    // opened[d] says whether the dump shows boxes at depth d, which needs every box enclosing them
    // to print its children. It is trimmed and extended in step with the depth, as parents was.
    std::vector<bool> opened{true};
    bool inMoov = false;
    for (const TestSupport::WalkedBox &b : walked){
      if (b.depth == 0){inMoov = b.type == "moov";}
      opened.resize(b.depth + 1);
      // hvc1 entries dump under the hev1 label.
      std::string type = b.type == "hvc1" ? "hev1" : b.type;
      if (inMoov && opened[b.depth]){walkedInMoov.insert(std::to_string(b.depth) + " " + type);}
      // The dumps that show their inner boxes: containers, meta, stsd, dref and sample entries.
      uint64_t start;
      MP4::Box probe;
      memcpy(probe.rawData() + 4, b.type.data(), 4);
      // ilst is excluded although the walk descends into it: its items are not expected in the
      // dump, nor is anything below them.
      opened.push_back(opened[b.depth] && TestSupport::childStart(probe, start) && b.type != "ilst");
    }
    std::istringstream dumpLines(dump);
    const std::string fallback = "Unimplemented pretty-printing for box ";
    while (std::getline(dumpLines, line)){
      size_t indent = line.find_first_not_of(' ');
      // A box heading looks like "[sinf] ...", with the closing bracket five characters after the
      // opening one. Its indent of one space per level is the depth, so both sets hold entries
      // like "2 trak"; lines for single fields match neither form and are passed over.
      if (line.compare(indent, 1, "[") == 0 && line.size() > indent + 5 && line[indent + 5] == ']'){
        dumped.insert(std::to_string(indent) + " " + line.substr(indent + 1, 4));
      }else if (line.compare(indent, fallback.size(), fallback) == 0){
        dumped.insert(std::to_string(indent) + " " + line.substr(indent + fallback.size(), 4));
      }
    }
    EXPECT_EQ(dumped, walkedInMoov) << name;
  }
}

TEST(Mp4Containers, SampleTablesMatchFfprobe){
  for (const char *name : {"av.mp4", "hevc.mp4"}){
    std::string file = dir() + name;
    MP4::MOOV moov = TestSupport::readMoov(file);
    std::deque<MP4::Box> traks = moov.childrenOfType("trak");
    ASSERT_FALSE(traks.empty()) << name;
    JSON::Value streams = TestSupport::probeStreams(file);
    for (size_t t = 0; t < traks.size(); ++t){
      // Track t is compared with stream t, which relies on ffprobe numbering streams in the order
      // of the trak boxes.
      EXPECT_EQ(ourPackets(traks[t]), probePackets(file, t)) << name << " track " << t;
      MP4::Box mdhdB = TestSupport::childPath(traks[t], {"mdia", "mdhd"});
      MP4::MDHD &mdhd = static_cast<MP4::MDHD &>(mdhdB);
      EXPECT_EQ("1/" + std::to_string(mdhd.getTimeScale()), streams[t]["time_base"].asString()) << name;
      // ffprobe's duration is the edit's, in the media timescale.
      MP4::Box elstB = TestSupport::childPath(traks[t], {"edts", "elst"});
      MP4::Box mvhdB = moov.firstChildOfType("mvhd");
      // Multiplied before dividing, as this is integer arithmetic: 40 units at a movie timescale
      // of 1000 are 40 * 12800 / 1000 = 512 in a media timescale of 12800, while dividing first
      // would give 0. The result counts only if there is an edit list.
      uint64_t edit = static_cast<MP4::ELST &>(elstB).getSegmentDuration(0) * mdhd.getTimeScale() /
                      static_cast<MP4::MVHD &>(mvhdB).getTimeScale();
      EXPECT_EQ(elstB.isType("elst") ? edit : mdhd.getDuration(), (uint64_t)streams[t]["duration_ts"].asInt()) << name;
      uint64_t total = 0;
      for (const TestSupport::Sample &s : TestSupport::expandTrack(traks[t])){total += s.duration;}
      EXPECT_EQ(total, mdhd.getDuration()) << name;
      MP4::Box stsz = TestSupport::childPath(traks[t], {"mdia", "minf", "stbl", "stsz"});
      EXPECT_EQ(std::to_string(static_cast<MP4::STSZ &>(stsz).getSampleCount()), streams[t]["nb_frames"].asString());
      // mediainfo is asked about video alone, so this assumes that the first track is the video
      // track.
      if (t == 0){
        std::string frames = TestSupport::programOutput("mediainfo", {"--Inform=Video;%FrameCount%", file});
        EXPECT_EQ(strtoul(frames.c_str(), nullptr, 10), static_cast<MP4::STSZ &>(stsz).getSampleCount()) << name;
      }
    }
    MP4::Box mvhdB = moov.firstChildOfType("mvhd");
    MP4::MVHD &mvhd = static_cast<MP4::MVHD &>(mvhdB);
    std::string duration = TestSupport::programOutput(
        "ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", file});
    EXPECT_NEAR((double)mvhd.getDuration() / mvhd.getTimeScale(), strtod(duration.c_str(), nullptr), 0.001) << name;
  }
}

TEST(Mp4Containers, RebuiltBoxesAndRewrittenFiles){
  // Every table rebuilt byte for byte, then once more with co64 chunk
  // offsets: both files read as the original and decode cleanly.
  std::string file = dir() + "av.mp4";
  std::string bytes = readFile(file);
  for (bool wide : {false, true}){
    uint64_t at = 0;
    MP4::MOOV moov = TestSupport::readMoov(file, &at);
    size_t count = 0;
    rebuildAll(moov, wide, count);
    // One mvhd, eight boxes in each of the two tracks, and one ctts and one stss: 1 + 2 * 8 + 2 =
    // 19.
    EXPECT_EQ(count, 19u); // mvhd; tkhd, mdhd, hdlr, dref, stts, stsc, stco, stsz (+ ctts, stss)
    std::string out = dir() + (wide ? "rewritten_co64.mp4" : "rewritten.mp4");
    // The moov is the last box of the file, so everything before it keeps its position. That is
    // why the chunk offsets stay valid even when co64 makes the moov longer.
    writeFile(out, bytes.substr(0, at) + bytesOf(moov));
    if (!wide){EXPECT_EQ(readFile(out), bytes);}
    // The packet lines include the file position, so a wrongly converted chunk offset shows up
    // here and not just as a decoding error.
    for (size_t t = 0; t < 2; ++t){EXPECT_EQ(probePackets(out, t), probePackets(file, t)) << wide;}
    EXPECT_EQ(TestSupport::programErrors("ffmpeg", {"-nostdin", "-v", "error", "-i", out, "-f", "null", "-"}), "");
    EXPECT_EQ(TestSupport::walkTree(out), TestSupport::atomicParsleyTree(out));
    // The other checks would also pass if the stco had been left alone, so this one proves that
    // the conversion took place.
    if (wide){EXPECT_NE(bytesOf(moov).find("co64"), std::string::npos);}
  }
}

TEST(Mp4Containers, HandMadeFiles){
  // Writes v in w bytes, highest byte first: be(24, 8) is seven zero bytes followed by 0x18.
  auto be = [](uint64_t v, size_t w){
    std::string o;
    for (size_t i = 0; i < w; ++i){o += (char)(v >> (8 * (w - 1 - i)));}
    return o;
  };
  auto box = [&](const std::string &type, const std::string &payload){return be(8 + payload.size(), 4) + type + payload;};
  MP4::MVHD mvhd(1000);
  std::string ftyp = bytesOf(MP4::FTYP());
  // A 64-bit size child inside a container.
  std::string wideChild = be(1, 4) + "free" + be(24, 8) + "abcdefgh";
  std::string f64 = ftyp + box("moov", bytesOf(mvhd) + box("udta", wideChild + box("free", "")));
  writeFile(dir() + "wide_child.mp4", f64);
  // AtomicParsley reads a 64-bit size inside a container as 0; ffprobe reads
  // it, and prints it less the 8 bytes of the large size field.
  std::vector<std::string> probed = probeBoxes(dir() + "wide_child.mp4");
  EXPECT_NE(std::find(probed.begin(), probed.end(), "free udta 16"), probed.end());
  EXPECT_NE(std::find(probed.begin(), probed.end(), "free udta 8"), probed.end());
  std::vector<std::string> tree = TestSupport::walkTree(dir() + "wide_child.mp4");
  // The second free lies behind the ftyp, the moov header (8), the mvhd (108), the udta header (8)
  // and the 24-byte wide child. Its position is right only if the walk stepped over the 64-bit
  // size correctly.
  EXPECT_EQ(tree.back(), "2 free " + std::to_string(ftyp.size() + 8 + 108 + 8 + 24) + " 8");

  // A child claiming more than its container: the last child, walked no further.
  std::string over = ftyp + box("moov", bytesOf(mvhd) + box("udta", box("free", "") + be(1000, 4) + "skip" + "xxxx"));
  writeFile(dir() + "overrun.mp4", over);
  tree = TestSupport::walkTree(dir() + "overrun.mp4");
  // ftyp, moov, mvhd, udta, free and skip; the size is asserted because tree[5] is read next.
  ASSERT_EQ(tree.size(), 6u);
  EXPECT_EQ(tree[5], "2 skip " + std::to_string(ftyp.size() + 8 + 108 + 8 + 8) + " 1000");
  MP4::MOOV moov = TestSupport::readMoov(dir() + "overrun.mp4");
  std::string log, dump;
  log = VornTest::captureStderr([&]{
    VornTest::LevelGuard warn(3);
    dump = moov.toPrettyString(0);
  });
  EXPECT_NE(log.find("Invalid box of size 1000; aborting reading rest of box contents"), std::string::npos) << log;
  EXPECT_NE(dump.find("  Unimplemented pretty-printing for box skip (1000)\n"), std::string::npos) << dump;
  // The moov still has its real length, so the child's claim of 1000 did not carry over to its
  // containers.
  EXPECT_EQ(moov.boxedSize(), over.size() - ftyp.size());
}

TEST(Mp4Containers, WalkTool){
  // The tool prints the walk, and a track's samples one per line.
  std::string file = dir() + "av.mp4";
  TestSupport::ProgramRun walk = TestSupport::runProgram(VORN_BIN_DIR "/test/mp4_walk", {file}, {});
  std::string expected;
  for (const TestSupport::WalkedBox &b : TestSupport::walkFile(file)){
    expected += std::to_string(b.depth) + " " + b.type + " " + std::to_string(b.offset) + " " + std::to_string(b.size) + "\n";
  }
  EXPECT_EQ(walk.out, expected);
  TestSupport::ProgramRun samples = TestSupport::runProgram(VORN_BIN_DIR "/test/mp4_walk", {file, "0"}, {});
  // One line for each of the 20 samples of track 0.
  EXPECT_EQ(std::count(samples.out.begin(), samples.out.end(), '\n'), 20);
  // Held by value, since the moov and the sample list it comes from are temporaries that are gone
  // after this statement.
  TestSupport::Sample first = TestSupport::expandTrack(TestSupport::readMoov(file).childrenOfType("trak")[0])[0];
  // The leading 0 is the decode time of the first sample and the trailing 1 marks it as a sync
  // sample.
  EXPECT_EQ(samples.out.substr(0, samples.out.find('\n')),
            "0 " + std::to_string(first.cts) + " " + std::to_string(first.size) + " " + std::to_string(first.offset) + " 1");
}
