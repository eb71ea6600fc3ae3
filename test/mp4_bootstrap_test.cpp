// Bootstrap boxes: ffmpeg's HTTP Dynamic Streaming bootstrap read against the
// fragment files it describes and the source's keyframes, and rebuilt byte
// for byte with our setters; the run tables, the bootstrap box and the
// fragment random access box field by field, with their edge cases and
// hostile sizes.
#include "lib/defines.h"
#include "lib/mp4_bootstrap.h"
#include "test/support/log_capture.h"
#include "test/support/mp4_media.h"
#include "test/support/shm_testing.h"
#include "test/support/util_fixtures.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <dirent.h>
#include <functional>
#include <map>
#include <sstream>

namespace{
  // File names are appended directly, so the path has to end in a slash.
  const std::string &dir(){return TestSupport::mp4Fixtures("hds");}

  // A copy of the whole box, header included. Later edits of the box do not reach it, which makes
  // it usable as a before picture.
  std::string bytesOf(const MP4::Box &b){return std::string(b.rawData(), b.boxedSize());}

  std::string hex(const std::string &bytes){return VornTest::hexBytes(bytes);}
  using VornTest::unhex;

  /// A box of the class over raw bytes it owns.
  template <class T> void load(T &box, std::string raw){ASSERT_TRUE(box.readFromString(raw));}

  /// Raw bytes of a box: size, type, payload.
  std::string rawBox(const char *type, const std::string &payload){
    // The size is big-endian and counts its own eight header bytes: a payload of 17 gives 00 00 00
    // 19. The type is added as a C string, so it must be four characters without a zero byte.
    std::string out(4, '\0');
    uint32_t size = (uint32_t)payload.size() + 8;
    out[0] = (char)(size >> 24), out[1] = (char)(size >> 16), out[2] = (char)(size >> 8), out[3] = (char)size;
    return out + type + payload;
  }

  // Default stream formatting with six significant digits, which is what the dumps are expected to
  // show: 2/3 becomes 0.666667.
  std::string seconds(double v){
    std::ostringstream out;
    out << v;
    return out.str();
  }

  // A final line break does not add an empty last line, but empty lines in between are kept, so
  // indexes match the lines of a dump.
  std::vector<std::string> lines(const std::string &text){
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)){out.push_back(line);}
    return out;
  }

  /// One FLV tag of a fragment file (an mdat of tags).
  struct Tag{
    uint8_t type;
    // Milliseconds, put together from the 24-bit field and the extension byte of the tag header.
    uint32_t time;
    bool keyframe;  ///< video: frame type 1
    bool videoData; ///< video: an AVC NAL unit packet, not the sequence header
  };

  std::vector<Tag> fragmentTags(const std::string &path){
    std::vector<Tag> tags;
    FILE *f = fopen(path.c_str(), "rb");
    // An unreadable file gives an empty list, which the caller has to check before it uses the
    // first tag.
    if (!f){return tags;}
    MP4::Box mdat;
    bool ok = mdat.readFromFile(f);
    fclose(f);
    EXPECT_TRUE(ok && mdat.isType("mdat")) << path;
    const uint8_t *p = (const uint8_t *)mdat.payloadStart();
    // When the box could not be read the extent is 0, so the loop below does not touch the
    // payload.
    uint64_t extent = ok ? mdat.payloadExtent() : 0;
    // 13 bytes are the 11-byte tag header and the first two bytes of the body, the furthest that
    // one pass reads.
    for (uint64_t at = 0; at + 13 <= extent;){
      uint32_t size = (p[at + 1] << 16) | (p[at + 2] << 8) | p[at + 3];
      // FLV stores the low 24 bits of the time first and the top eight after them: 00 03 E8 01 is
      // 0x010003E8, or 16778216 ms.
      uint32_t time = ((uint32_t)p[at + 7] << 24) | (p[at + 4] << 16) | (p[at + 5] << 8) | p[at + 6];
      bool video = p[at] == 9;
      // Type 9 is video. The high half of the first body byte is 1 for a keyframe, and a second
      // body byte of 1 marks NAL units rather than the sequence header.
      tags.push_back({p[at], time, video && (p[at + 11] >> 4) == 1, video && p[at + 12] == 1});
      // Header, body and the four-byte tag size that follows: a body of 100 bytes moves on by 115.
      at += 11 + size + 4;
    }
    return tags;
  }

  /// Fragment number to segment number, from the fragment file names.
  std::map<uint32_t, uint32_t> fragmentFiles(const std::string &folder){
    std::map<uint32_t, uint32_t> out;
    DIR *d = opendir((dir() + folder).c_str());
    // A missing folder gives an empty map, which the test that needs files turns into a failure by
    // asking for at least three.
    if (!d){return out;}
    while (dirent *e = readdir(d)){
      unsigned seg, frag;
      char tail;
      // The trailing %c catches names that go on after the number. "stream0Seg1-Frag3" converts
      // two values and is taken, while the same name with an ending converts three and is skipped.
      if (sscanf(e->d_name, "stream0Seg%u-Frag%u%c", &seg, &frag, &tail) == 2){out[frag] = seg;}
    }
    closedir(d);
    return out;
  }

  /// ffprobe's video keyframe times in milliseconds, on the time line the
  /// muxer writes: shifted so that the earliest packet (the audio's, which
  /// starts before 0 by its priming) is at 0.
  std::vector<int64_t> keyframeMs(){
    std::string src = dir() + "hds_src.mp4";
    // Starting from 0 means that only a negative first time shifts the line; a source whose
    // packets all start later keeps its times.
    double first = 0;
    for (const std::string &l : lines(TestSupport::programOutput(
             "ffprobe", {"-v", "error", "-show_entries", "packet=pts_time", "-of", "csv=p=0", src}))){
      // atof gives 0 for text that is not a number, so such a line cannot move the minimum.
      first = std::min(first, atof(l.c_str()));
    }
    std::vector<int64_t> out;
    for (const std::string &l : lines(TestSupport::programOutput(
             "ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time,flags", "-of", "csv=p=0", src}))){
      size_t comma = l.find(',');
      // atof stops at the comma and the flags follow it, with K first for a keyframe. With the
      // first packet at -0.023 s, a keyframe at 2 s becomes 2023. Rounding matters here because a
      // product just under a whole number would otherwise lose a millisecond.
      if (comma != std::string::npos && l[comma + 1] == 'K'){out.push_back(llround((atof(l.c_str()) - first) * 1000));}
    }
    return out;
  }

  // One fragment after the runs are unrolled. Start and duration are in the time scale of the
  // fragment run table.
  struct Fragment{
    uint32_t number;
    uint64_t start;
    uint32_t duration;
  };

  /// The fragments the runs describe: each run lasts up to the next run's
  /// first fragment, the last one up to the segment run's total.
  std::vector<Fragment> expandRuns(MP4::AFRT &afrt, uint32_t total){
    std::vector<Fragment> out;
    uint32_t count = afrt.getFragmentRunCount();
    for (uint32_t i = 0; i < count; ++i){
      MP4::FragmentRunEntry e = afrt.getFragmentRun(i);
      // The end is exclusive. With runs that begin at 1 and 3 and a total of 5, the first covers 1
      // and 2, and the last gets end 6 and covers 3, 4 and 5.
      uint32_t end = i + 1 < count ? afrt.getFragmentRun(i + 1).firstFragment : total + 1;
      for (uint32_t k = e.firstFragment; k < end; ++k){
        // The cast makes the product 64 bits wide, so a long run does not wrap. Fragment 3 of a
        // run that begins at fragment 1, time 0, with duration 4000 starts at 8000.
        out.push_back({k, e.firstTimestamp + (uint64_t)(k - e.firstFragment) * e.duration, e.duration});
      }
    }
    return out;
  }

  // A plain text search instead of an XML parser: 12 is the length of the opening tag, and the
  // value runs to the next "<". A manifest without the tag gives an empty string.
  std::string f4mStreamType(const std::string &folder){
    std::string text = VornTest::readFile(dir() + folder + "/index.f4m");
    size_t at = text.find("<streamType>");
    return at == std::string::npos ? "" : text.substr(at + 12, text.find('<', at + 12) - at - 12);
  }

  /// ffmpeg's bootstrap, read one byte at a time as it would arrive.
  void readBootstrap(const std::string &folder, MP4::ABST &abst, std::string &raw){
    // The results go out through the parameters because the ASSERT macros need a function that
    // returns void.
    raw = VornTest::readFile(dir() + folder + "/stream0.abst");
    ASSERT_FALSE(raw.empty());
    std::string pending;
    bool done = false;
    for (char c : raw){
      // Fails if the box was reported complete while bytes of the file were still to come. The box
      // must be done at exactly the last byte.
      ASSERT_FALSE(done);
      pending += c;
      done = abst.readFromString(pending);
    }
    ASSERT_TRUE(done);
    // A successful read takes the bytes of the box out of the string, so nothing may be left over.
    EXPECT_TRUE(pending.empty());
  }

  /// ffmpeg's finished output, and a copy taken while it still waited for
  /// the rest of the stream.
  struct HdsRun{
    const char *folder;
    bool live;
  };

  class HdsBootstrapTest : public ::testing::TestWithParam<HdsRun>{};
}// namespace

INSTANTIATE_TEST_SUITE_P(Runs, HdsBootstrapTest, ::testing::Values(HdsRun{"hds", false}, HdsRun{"hds_live", true}),
                         [](const ::testing::TestParamInfo<HdsRun> &i){return std::string(i.param.live ? "Live" : "Recorded");});

TEST_P(HdsBootstrapTest, ReadsWhatFfmpegWroteAgainstItsFragmentsAndKeyframes){
  const std::string folder = GetParam().folder;
  MP4::ABST abst;
  std::string raw;
  readBootstrap(folder, abst, raw);
  EXPECT_EQ(f4mStreamType(folder), GetParam().live ? "live" : "recorded");
  EXPECT_EQ(abst.getLive(), GetParam().live);
  EXPECT_FALSE(abst.getUpdate());
  EXPECT_EQ(abst.getProfile(), 0);
  EXPECT_EQ(abst.getTimeScale(), 1000u);
  EXPECT_EQ(abst.getServerEntryCount(), 0);
  EXPECT_EQ(abst.getQualityEntryCount(), 0);
  ASSERT_EQ(abst.getSegmentRunTableCount(), 1);
  ASSERT_EQ(abst.getFragmentRunTableCount(), 1);

  std::map<uint32_t, uint32_t> files = fragmentFiles(folder);
  // With three or more fragments the checks see a first, a middle and a last one.
  ASSERT_GE(files.size(), 3u);
  MP4::ASRT asrt;
  // Works on a copy of the nested table, independent of further calls on the bootstrap box.
  asrt.cloneFrom(abst.getSegmentRunTable(0));
  ASSERT_TRUE(asrt.isType("asrt"));
  ASSERT_EQ(asrt.getSegmentRunEntryCount(), 1u);
  MP4::SegmentRunEntry seg = asrt.getSegmentRun(0);
  EXPECT_EQ(seg.firstSegment, 1u);
  // Live, the segment's fragment count is open.
  EXPECT_EQ(seg.fragmentsPerSegment, GetParam().live ? 0xFFFFFFFFu : files.size());

  MP4::AFRT afrt;
  afrt.cloneFrom(abst.getFragmentRunTable(0));
  ASSERT_TRUE(afrt.isType("afrt"));
  EXPECT_EQ(afrt.getTimeScale(), 1000u);
  // A live table has no usable total, since 0xFFFFFFFF would unroll into billions of fragments, so
  // the number of files on disk takes its place.
  std::vector<Fragment> frags = expandRuns(afrt, GetParam().live ? (uint32_t)files.size() : seg.fragmentsPerSegment);
  ASSERT_EQ(frags.size(), files.size());

  std::vector<int64_t> keys = keyframeMs();
  uint64_t sum = 0, lastTag = 0;
  for (size_t i = 0; i < frags.size(); ++i){
    const Fragment &f = frags[i];
    SCOPED_TRACE("fragment " + std::to_string(f.number));
    EXPECT_EQ(f.number, i + 1);
    // Checked before the lookup below, because operator[] on the map would quietly add a missing
    // fragment with segment 0.
    ASSERT_EQ(files.count(f.number), 1u);
    EXPECT_EQ(files[f.number], seg.firstSegment);
    std::vector<Tag> tags = fragmentTags(dir() + folder + "/stream0Seg1-Frag" + std::to_string(f.number));
    ASSERT_FALSE(tags.empty());
    // A fragment opens with its first tag at its time stamp, and its first
    // video frame is a keyframe of the source.
    EXPECT_EQ(tags[0].time, f.start);
    for (const Tag &t : tags){
      // Skips audio and the video sequence header, so the first tag that gets past here carries
      // the first picture; the break then ends the search.
      if (!t.videoData){continue;}
      EXPECT_TRUE(t.keyframe);
      EXPECT_NE(std::find(keys.begin(), keys.end(), (int64_t)t.time), keys.end()) << t.time;
      // The first fragment is left out because it can open with audio, and its first picture then
      // comes later than its start.
      if (i){EXPECT_EQ(t.time, f.start);}
      break;
    }
    // No gaps and no overlaps: a fragment has to end where the next one starts.
    if (i + 1 < frags.size()){EXPECT_EQ(f.start + f.duration, frags[i + 1].start);}
    // After the loop this holds the time of the very last tag, and sum the end of the last listed
    // fragment.
    lastTag = tags.back().time;
    sum += f.duration;
  }
  EXPECT_EQ(frags[0].start, 0u);
  if (GetParam().live){
    // The current time is where the last listed fragment starts; the open
    // one, not listed yet, starts at a keyframe where that one ends.
    EXPECT_EQ(frags.back().start, abst.getCurrentMediaTime());
    // The tags of the last listed fragment stay before its end, because that end is the start of
    // the next keyframe's fragment.
    EXPECT_LT(lastTag, sum);
    EXPECT_NE(std::find(keys.begin(), keys.end(), (int64_t)sum), keys.end()) << sum;
  }else{
    // A finished recording has no open fragment, so the durations add up to the current time and
    // the last tag sits exactly there.
    EXPECT_EQ(sum, abst.getCurrentMediaTime());
    EXPECT_EQ(lastTag, abst.getCurrentMediaTime());
  }
}

TEST_P(HdsBootstrapTest, DumpShowsEachFieldOnce){
  MP4::ABST abst;
  std::string raw;
  readBootstrap(GetParam().folder, abst, raw);
  std::vector<Fragment> frags = expandRuns(abst.getFragmentRunTable(0), (uint32_t)fragmentFiles(GetParam().folder).size());
  uint32_t n = (uint32_t)frags.size();
  bool live = GetParam().live;
  // The current time is the start of the last fragment when live and its end when recorded, the
  // same rule the fragment checks above found.
  uint64_t now = live ? frags.back().start : frags.back().start + frags.back().duration;
  // The sizes follow from the layout. The asrt box is 8 + 4 + 1 + 4 + 8 = 25 bytes with one run.
  // The afrt box is 21 bytes plus 16 for each run, so three runs make 69. The text expects one run
  // per fragment.
  std::string want = "[abst] Bootstrap Info (" + std::to_string(raw.size()) + ")\n Version 0\n BootstrapinfoVersion " +
                     std::to_string(abst.getBootstrapinfoVersion()) +
                     "\n Profile 0\n" + (live ? " Live" : " Recorded") +
                     "\n Replacement or new table\n Timescale 1000\n CurrMediaTime " + std::to_string(now) +
                     "\n SmpteTimeCodeOffset 0\n MovieIdentifier \n ServerEntryTable (0)\n QualityEntryTable (0)\n"
                     " DrmData \n MetaData \n SegmentRunTableEntries (1)\n  [asrt] Segment Run Table (25)\n   Version 0\n"
                     "   Replacement or new table\n   QualityEntryTable (0)\n   SegmentRunEntryTable (1)\n"
                     "    0: First=1, FragmentsPerSegment=" + (live ? "4294967295" : std::to_string(n)) +
                     "\n FragmentRunTableEntries (1)\n  [afrt] Fragment Run Table (" + std::to_string(21 + 16 * n) +
                     ")\n   Version 0\n   Replacement or new table\n   Timescale 1000\n   QualitySegmentUrlModifiers (0)\n"
                     "   FragmentRunEntryTable (" + std::to_string(n) + ")\n";
  for (uint32_t i = 0; i < n; ++i){
    // The table counts in milliseconds, hence the division by 1000 before the text is formed.
    want += "    " + std::to_string(i) + ": " + std::to_string(frags[i].number) + " is at " + seconds(frags[i].start / 1000.0) +
            "s, " + seconds(frags[i].duration / 1000.0) + "s per fragment.\n";
  }
  EXPECT_EQ(abst.toPrettyString(0), want);
  EXPECT_EQ(bytesOf(abst), raw) << "a dump of a whole box changes nothing";
}

TEST_P(HdsBootstrapTest, RebuiltWithOurSettersEqualsFfmpegsBytes){
  MP4::ABST parsed;
  std::string raw;
  readBootstrap(GetParam().folder, parsed, raw);
  MP4::ASRT asrt;
  MP4::SegmentRunEntry seg = parsed.getSegmentRunTable(0).getSegmentRun(0);
  asrt.setSegmentRun(seg.firstSegment, seg.fragmentsPerSegment, 0);
  MP4::AFRT afrt;
  MP4::AFRT &source = parsed.getFragmentRunTable(0);
  afrt.setTimeScale(source.getTimeScale());
  std::vector<MP4::FragmentRunEntry> runs;
  for (uint32_t i = 0; i < source.getFragmentRunCount(); ++i){runs.push_back(source.getFragmentRun(i));}
  for (uint32_t i = 0; i < runs.size(); ++i){afrt.setFragmentRun(i, runs[i]);}

  MP4::ABST built;
  // Fields that are not set here, such as the profile, the update bit and the strings, have to
  // match through the defaults of a new box, since the final comparison covers every byte.
  built.setBootstrapinfoVersion(parsed.getBootstrapinfoVersion());
  built.setLive(parsed.getLive());
  built.setTimeScale(parsed.getTimeScale());
  built.setCurrentMediaTime(parsed.getCurrentMediaTime());
  built.setSegmentRunTable(asrt, 0);
  built.setFragmentRunTable(afrt, 0);
  // Compared as hex so that a mismatch prints readable bytes.
  EXPECT_EQ(hex(bytesOf(built)), hex(raw));
}

TEST(BootstrapInfoTest, NewBoxAndItsDump){
  MP4::ABST abst;
  // 8 header bytes and 34 of payload, ending after the empty metadata string. The two run table
  // counts are not there yet.
  EXPECT_EQ(abst.boxedSize(), 42u);
  EXPECT_EQ(abst.getInt8(8), 0x20);
  // The dump prints the size first and reads the counts later, so its first line still says 42
  // although the box has 44 bytes afterwards.
  std::string dump = abst.toPrettyString(0);
  EXPECT_EQ(dump, "[abst] Bootstrap Info (42)\n Version 0\n BootstrapinfoVersion 0\n Profile 0\n Live\n"
                  " Replacement or new table\n Timescale 1000\n CurrMediaTime 0\n SmpteTimeCodeOffset 0\n"
                  " MovieIdentifier \n ServerEntryTable (0)\n QualityEntryTable (0)\n DrmData \n MetaData \n"
                  " SegmentRunTableEntries (0)\n FragmentRunTableEntries (0)\n");
  EXPECT_EQ(abst.boxedSize(), 44u) << "the two run table counts come into being when read";
  EXPECT_EQ(abst.toPrettyString(1).substr(0, 28), " [abst] Bootstrap Info (44)\n");
}

TEST(BootstrapInfoTest, ProfileByteBits){
  struct Case{
    const char *name;
    std::function<void(MP4::ABST &)> edit;
    // The profile sits in the top two bits, live is 0x20 and update is 0x10. Profile 1 on a new
    // box gives 0x40 + 0x20 = 0x60, and profile 5 loses its third bit and gives the same.
    uint8_t byte;
    uint8_t profile;
    const char *liveLine, *updateLine;
  } cases[] = {
      {"new", [](MP4::ABST &){}, 0x20, 0, "Live", "Replacement or new table"},
      {"live, update", [](MP4::ABST &a){a.setLive(true), a.setUpdate(true);}, 0x30, 0, "Live", "Update"},
      {"update, not live", [](MP4::ABST &a){a.setLive(true), a.setUpdate(true), a.setLive(false);}, 0x10, 0, "Recorded", "Update"},
      {"profile 1", [](MP4::ABST &a){a.setProfile(1);}, 0x60, 1, "Live", "Replacement or new table"},
      {"profile 5 keeps 2 bits", [](MP4::ABST &a){a.setProfile(5);}, 0x60, 1, "Live", "Replacement or new table"},
      {"profile 3 then not live", [](MP4::ABST &a){a.setProfile(3), a.setLive(false);}, 0xC0, 3, "Recorded",
       "Replacement or new table"},
  };
  for (const Case &c : cases){
    SCOPED_TRACE(c.name);
    MP4::ABST abst;
    c.edit(abst);
    // Offset 8 of the payload: four bytes of version and flags and four of bootstrap info version
    // come before it.
    EXPECT_EQ(abst.getInt8(8), c.byte);
    EXPECT_EQ(abst.getProfile(), c.profile);
    std::vector<std::string> got = lines(abst.toPrettyString(0));
    ASSERT_GE(got.size(), 6u);
    EXPECT_EQ(got[3], " Profile " + std::to_string(c.profile));
    EXPECT_EQ(got[4], std::string(" ") + c.liveLine);
    EXPECT_EQ(got[5], std::string(" ") + c.updateLine);
  }
}

namespace{
  /// Every walked field of a bootstrap box, to see that an edit moved them
  /// all intact.
  struct AbstFields{
    // Strings and tables are held as copies, because an edit can move the bytes that the getters
    // point into.
    std::string movie, drm, meta;
    std::vector<std::string> servers, qualities;
    std::vector<std::string> segmentTables, fragmentTables;
    bool operator==(const AbstFields &o) const{
      return movie == o.movie && drm == o.drm && meta == o.meta && servers == o.servers && qualities == o.qualities &&
             segmentTables == o.segmentTables && fragmentTables == o.fragmentTables;
    }
  };

  // Reads through the public getters, so a field that was shifted by the wrong amount shows up as
  // changed text or a changed table.
  AbstFields fieldsOf(MP4::ABST &a){
    AbstFields f;
    f.movie = a.getMovieIdentifier();
    f.drm = a.getDrmData();
    f.meta = a.getMetaData();
    for (uint32_t i = 0; i < a.getServerEntryCount(); ++i){f.servers.push_back(a.getServerEntry(i));}
    for (uint32_t i = 0; i < a.getQualityEntryCount(); ++i){f.qualities.push_back(a.getQualityEntry(i));}
    for (uint32_t i = 0; i < a.getSegmentRunTableCount(); ++i){f.segmentTables.push_back(bytesOf(a.getSegmentRunTable(i)));}
    for (uint32_t i = 0; i < a.getFragmentRunTableCount(); ++i){f.fragmentTables.push_back(bytesOf(a.getFragmentRunTable(i)));}
    return f;
  }

  // Gives the variable-length fields content of different lengths. They lie one after another, so
  // a change in an early one has to move those behind it.
  void fillAbst(MP4::ABST &a){
    a.setMovieIdentifier("abc");
    a.setServerEntry("http://one/", 0);
    a.setServerEntry("http://two/", 1);
    for (uint32_t i = 0; i < 3; ++i){a.setQualityEntry("q" + std::to_string(i), i);}
    a.setDrmData("drm");
    a.setMetaData("meta");
    MP4::ASRT s;
    s.setSegmentRun(1, 4, 0);
    a.setSegmentRunTable(s, 0);
    MP4::AFRT f;
    f.setFragmentRun(0, {1, 0, 4000, 0});
    a.setFragmentRunTable(f, 0);
  }
}// namespace

TEST(BootstrapInfoTest, WalkedFieldsMoveIntact){
  MP4::ABST base;
  fillAbst(base);
  // The edits below index into these lists, so their lengths are settled first.
  AbstFields before = fieldsOf(base);
  ASSERT_EQ(before.servers.size(), 2u);
  ASSERT_EQ(before.qualities.size(), 3u);
  ASSERT_EQ(before.segmentTables.size(), 1u);
  ASSERT_EQ(before.fragmentTables.size(), 1u);
  struct Case{
    const char *name;
    // Changes the box and the expected fields side by side; fields it does not mention must come
    // out as they were.
    std::function<void(MP4::ABST &, AbstFields &)> edit;
    int64_t growth;
  } cases[] = {
      {"movie identifier 3 -> 10 bytes", [](MP4::ABST &a, AbstFields &f){a.setMovieIdentifier(f.movie = "0123456789");}, 7},
      {"movie identifier emptied", [](MP4::ABST &a, AbstFields &f){a.setMovieIdentifier(f.movie = "");}, -3},
      {"server entry replaced", [](MP4::ABST &a, AbstFields &f){a.setServerEntry(f.servers[0] = "s", 0);}, -10},
      {"quality entry 4 appended", [](MP4::ABST &a, AbstFields &f){
         // The list has entries 0 to 2, so setting index 4 also creates an empty entry 3: one byte
         // for its NUL and two for "x" make 3.
         a.setQualityEntry("x", 4);
         f.qualities.push_back("");
         f.qualities.push_back("x");
       }, 3},
      {"DRM data grown", [](MP4::ABST &a, AbstFields &f){a.setDrmData(f.drm = "drm-drm");}, 4},
      {"text ends at its NUL", [](MP4::ABST &a, AbstFields &f){a.setMetaData(std::string("m\0tail", 6)), f.meta = "m";}, -3},
      {"segment table 0 replaced by a longer one", [](MP4::ABST &a, AbstFields &f){
         MP4::ASRT s;
         s.setSegmentRun(1, 4, 0);
         s.setSegmentRun(2, 8, 1);
         a.setSegmentRunTable(s, 0);
         f.segmentTables[0] = bytesOf(s);
       }, 8},
  };
  for (const Case &c : cases){
    SCOPED_TRACE(c.name);
    MP4::ABST abst;
    // A fresh copy for each case keeps the edits from adding up.
    abst.cloneFrom(base);
    AbstFields want = before;
    c.edit(abst, want);
    // Both sizes are cast to signed first, since an unsigned difference would wrap when the box
    // gets smaller.
    EXPECT_EQ((int64_t)abst.boxedSize() - (int64_t)base.boxedSize(), c.growth);
    EXPECT_TRUE(fieldsOf(abst) == want);
  }
}

TEST(BootstrapInfoTest, ListsAndTablesPastTheirCounts){
  MP4::ABST abst;
  // Setting index 2 in an empty list stores "", "" and "a", which is 1 + 1 + 2 = 4 bytes, so the
  // box goes from 42 to 46.
  abst.setServerEntry("a", 2);
  EXPECT_EQ(abst.getServerEntryCount(), 3);
  EXPECT_STREQ(abst.getServerEntry(0), "");
  EXPECT_STREQ(abst.getServerEntry(1), "");
  EXPECT_STREQ(abst.getServerEntry(2), "a");
  // The count is at 30 because 29 fixed bytes and the one NUL of the empty movie identifier come
  // before it.
  EXPECT_EQ(abst.getInt8(30), 3);
  EXPECT_EQ(abst.getInt8(35), 0) << "the quality count moved 4 bytes on";
  EXPECT_EQ(abst.boxedSize(), 46u);

  for (uint32_t i = 0; i < 3; ++i){abst.setQualityEntry("q", i);}
  abst.setDrmData("DRM");
  EXPECT_STREQ(abst.getQualityEntry(3), "") << "not the DRM data after the list";
  EXPECT_STREQ(abst.getQualityEntry(255), "");
  EXPECT_STREQ(abst.getDrmData(), "DRM");

  MP4::ASRT t;
  t.setSegmentRun(9, 9, 0);
  // Index 1 is set while the list is empty, so a placeholder has to fill index 0: a bare
  // eight-byte box of type "erro".
  abst.setSegmentRunTable(t, 1);
  EXPECT_EQ(abst.getSegmentRunTableCount(), 2);
  EXPECT_EQ(hex(bytesOf(abst.getSegmentRunTable(0))), hex(rawBox("erro", "")));
  EXPECT_EQ(bytesOf(abst.getSegmentRunTable(1)), bytesOf(t));
  MP4::ASRT &none = abst.getSegmentRunTable(2);
  EXPECT_EQ(hex(bytesOf(none)), hex(unhex("00000008 00000000"))) << "the empty box, not what follows the tables";
  EXPECT_EQ(abst.getFragmentRunTableCount(), 0);
  EXPECT_EQ(abst.getFragmentRunTable(0).boxedSize(), 8u);
  std::string dump = abst.toPrettyString(0);
  EXPECT_NE(dump.find(" SegmentRunTableEntries (2)\n  Unimplemented pretty-printing for box erro (8)\n  [asrt] Segment Run "
                      "Table (25)\n"), std::string::npos) << dump;
}

TEST(BootstrapInfoTest, RefusedAndUnchanged){
  MP4::ABST abst;
  fillAbst(abst);
  std::string before = bytesOf(abst);
  MP4::ASRT t;
  TestSupport::LogCapture log(DLVL_WARN);
  // 255 is the first index refused, because storing it would need a count of 256. The larger
  // indexes fail in the same way.
  abst.setServerEntry("x", 255);
  abst.setQualityEntry("x", 1000);
  abst.setSegmentRunTable(t, 255);
  MP4::AFRT f;
  abst.setFragmentRunTable(f, 300);
  std::string logged = log.finish();
  EXPECT_EQ(bytesOf(abst), before);
  EXPECT_NE(logged.find("a count byte holds at most 255 entries"), std::string::npos) << logged;
  EXPECT_NE(logged.find("a count byte holds at most 255 tables"), std::string::npos) << logged;
}

TEST(BootstrapInfoTest, ViewSettersThatWouldGrowChangeNothing){
  MP4::ABST owned;
  fillAbst(owned);
  std::string raw = bytesOf(owned);
  std::string copy = raw;
  // The view works directly on the memory of copy, so a stray write would show up there.
  MP4::Box box(&copy[0], false);
  MP4::ABST &view = static_cast<MP4::ABST &>(box);
  MP4::ASRT t;
  view.setMovieIdentifier("longer identifier");
  // A third server entry would need four more bytes, and "qqq" in place of "q0" one more. A single
  // byte is enough for a refusal.
  view.setServerEntry("new", 2);
  view.setQualityEntry("qqq", 0);
  view.setSegmentRunTable(t, 1);
  view.setDrmData("more drm");
  EXPECT_EQ(copy, raw);
  view.setMovieIdentifier("xyz");
  EXPECT_STREQ(view.getMovieIdentifier(), "xyz") << "same length: written in place";
  EXPECT_EQ(view.getQualityEntryCount(), 3);
  EXPECT_STREQ(view.getMetaData(), "meta");
}

TEST(BootstrapInfoTest, HostileLayoutsEndTheWalk){
  // The payload head of a new box up to the metadata (34 bytes).
  std::string head = bytesOf(MP4::ABST()).substr(8);
  std::string tables255(1, (char)255);
  // Each of the 255 children is eight zero bytes, a header that claims size 0. A walk that trusted
  // it would not move forward.
  tables255 += std::string(255 * 8, '\0');
  std::string bigChild = rawBox("asrt", std::string(17, '\0'));
  // The child is really 25 bytes long but now claims 200, more than the box around it holds.
  bigChild[3] = (char)200;
  struct Case{
    const char *name;
    std::string payload;
    uint8_t segmentTables;
    // With server count 255 and nothing after it, reading creates 255 empty strings and five
    // single bytes: the quality count, the DRM data, the metadata and the two table counts.
    uint64_t ownedGrowth; ///< the fields that reading creates as zero bytes
    const char *viewDumpHas;
  } cases[] = {
      {"255 tables of size 0", head + tables255, 255, 0, "(255 entries past the end of the box)"},
      {"nested table claiming more than the abst", head + std::string(1, '\1') + bigChild, 1, 0,
       "(1 entries past the end of the box)"},
      {"metadata without its NUL", head.substr(0, 33) + "meta", 0, 0, " MetaData \n SegmentRunTableEntries (0)\n"},
      {"movie identifier without its NUL", head.substr(0, 29) + "movie", 0, 0, " MovieIdentifier \n ServerEntryTable (0)\n"},
      {"server count 255 with no strings", head.substr(0, 30) + std::string(1, (char)255), 0, 255 + 5,
       " ServerEntryTable (255)\n  (255 entries past the end of the box)\n"},
  };
  for (const Case &c : cases){
    SCOPED_TRACE(c.name);
    std::string raw = rawBox("abst", c.payload);
    // The same bytes are read through a view and as an owned box, because only the owned one may
    // add missing fields while it is read.
    for (bool owned : {false, true}){
      MP4::ABST abst;
      std::string viewBytes = raw;
      MP4::Box view(&viewBytes[0], false);
      if (owned){load(abst, raw);}
      MP4::ABST &a = owned ? abst : static_cast<MP4::ABST &>(view);
      EXPECT_EQ(a.getSegmentRunTableCount(), owned && c.ownedGrowth ? 0 : c.segmentTables);
      EXPECT_EQ(a.getSegmentRunTable(0).boxedSize(), 8u) << "the empty box: no table is whole";
      EXPECT_EQ(a.getFragmentRunTableCount(), 0);
      EXPECT_EQ(a.getFragmentRunTable(0).boxedSize(), 8u);
      std::string dump = a.toPrettyString(0);
      if (owned){
        // The dump above has walked the whole box, so the fields that reading creates are in place
        // by now.
        EXPECT_EQ(a.boxedSize(), raw.size() + c.ownedGrowth);
      }else{
        EXPECT_NE(dump.find(c.viewDumpHas), std::string::npos) << dump;
        EXPECT_EQ(viewBytes, raw) << "a view is never changed by reading";
      }
    }
  }
}

TEST(RunTablesTest, NewTables){
  MP4::AFRT afrt;
  MP4::ASRT asrt;
  // 8 header bytes, 4 of version and flags, and the default time scale of 1000, which is 3e8 in
  // hex. The asrt box has no time scale and is 4 bytes shorter.
  EXPECT_EQ(hex(bytesOf(afrt)), hex(unhex("00000010") + "afrt" + unhex("00000000 000003e8")));
  EXPECT_EQ(hex(bytesOf(asrt)), hex(unhex("0000000c") + "asrt" + unhex("00000000")));
  EXPECT_EQ(asrt.toPrettyString(0), "[asrt] Segment Run Table (12)\n Version 0\n Replacement or new table\n"
                                    " QualityEntryTable (0)\n SegmentRunEntryTable (0)\n");
  // One byte for the modifier count and four for the entry count take 12 to 17, and the fragment
  // table from 16 to 21 in the same way.
  EXPECT_EQ(asrt.boxedSize(), 17u) << "both counts come into being when read";
  EXPECT_EQ(afrt.toPrettyString(0), "[afrt] Fragment Run Table (16)\n Version 0\n Replacement or new table\n Timescale 1000\n"
                                    " QualitySegmentUrlModifiers (0)\n FragmentRunEntryTable (0)\n");
  EXPECT_EQ(afrt.boxedSize(), 21u);
  afrt.setUpdate(1);
  EXPECT_NE(afrt.toPrettyString(0).find("\n Update\n"), std::string::npos);
}

TEST(RunTablesTest, SegmentRuns){
  MP4::ASRT asrt;
  // The arguments are first segment, fragments per segment and index. Index 3 in an empty table
  // also creates entries 0 to 2, filled with zeros.
  asrt.setSegmentRun(7, 2, 3);
  EXPECT_EQ(asrt.getSegmentRunEntryCount(), 4u);
  for (uint32_t i = 0; i < 3; ++i){
    EXPECT_EQ(asrt.getSegmentRun(i).firstSegment, 0u);
    EXPECT_EQ(asrt.getSegmentRun(i).fragmentsPerSegment, 0u);
  }
  EXPECT_EQ(asrt.getSegmentRun(3).firstSegment, 7u);
  EXPECT_EQ(asrt.getSegmentRun(3).fragmentsPerSegment, 2u);
  EXPECT_EQ(asrt.getSegmentRun(4).firstSegment, 0u);
  EXPECT_NE(asrt.toPrettyString(0).find("\n  3: First=7, FragmentsPerSegment=2\n"), std::string::npos);

  // Modifiers move the entries on and keep them.
  asrt.setQualityEntry("high", 1);
  EXPECT_EQ(asrt.getQualityEntryCount(), 2);
  EXPECT_STREQ(asrt.getQualityEntry(0), "");
  EXPECT_STREQ(asrt.getQualityEntry(1), "high");
  EXPECT_STREQ(asrt.getQualityEntry(2), "") << "not the entry count after the list";
  EXPECT_EQ(asrt.getSegmentRunEntryCount(), 4u);
  EXPECT_EQ(asrt.getSegmentRun(3).firstSegment, 7u);
  EXPECT_NE(asrt.toPrettyString(0).find(" QualityEntryTable (2)\n  0: \n  1: high\n SegmentRunEntryTable (4)\n"),
            std::string::npos);
}

// A run takes 16 bytes, or 17 when its duration is 0, because a discontinuity byte then follows.
// Entries therefore change size when they are overwritten, and the cases check what happens to
// those behind them.
TEST(RunTablesTest, FragmentRunsAndTheirDump){
  struct Case{
    const char *name;
    uint32_t scale;
    // Index and entry for each call, made in this order. Repeating an index overwrites the earlier
    // entry.
    std::vector<std::pair<uint32_t, MP4::FragmentRunEntry>> sets;
    // A placeholder has duration 1 rather than 0, which keeps it in the 16-byte form without a
    // discontinuity byte.
    std::vector<MP4::FragmentRunEntry> want;
    // Bytes of the whole box: 21 before the runs, then the runs. Two placeholders and a
    // discontinuity give 21 + 16 + 16 + 17 = 70.
    uint64_t size;
    std::vector<std::string> dumpLines;
  } cases[] = {
      {"discontinuity after two placeholders", 1000, {{2, {10, 20000, 0, 3}}},
       {{0, 0, 1, 0}, {0, 0, 1, 0}, {10, 20000, 0, 3}}, 21 + 16 + 16 + 17,
       {"  0: 0 is at 0s, 0.001s per fragment.", "  2: 10 is at 20s, discontinuity type 3"}},
      {"seconds with the time scale", 1000, {{0, {1, 0, 4000, 0}}}, {{1, 0, 4000, 0}}, 37,
       {"  0: 1 is at 0s, 4s per fragment."}},
      {"six significant digits", 3, {{0, {1, 2, 1, 0}}}, {{1, 2, 1, 0}}, 37, {"  0: 1 is at 0.666667s, 0.333333s per fragment."}},
      {"large values in exponent form", 1, {{0, {5, 123456789012ull, 4000000000u, 0}}}, {{5, 123456789012ull, 4000000000u, 0}},
       37, {"  0: 5 is at 1.23457e+11s, 4e+09s per fragment."}},
      {"discontinuity with a duration is not stored", 1000, {{0, {1, 0, 500, 9}}}, {{1, 0, 500, 0}}, 37, {}},
      {"17 -> 16 bytes: later entries stay", 1000, {{0, {1, 0, 0, 2}}, {1, {2, 100, 100, 0}}, {0, {1, 0, 100, 0}}},
       {{1, 0, 100, 0}, {2, 100, 100, 0}}, 53, {"  1: 2 is at 0.1s, 0.1s per fragment."}},
      {"16 -> 17 bytes: later entries stay", 1000, {{0, {1, 0, 100, 0}}, {1, {2, 100, 100, 0}}, {0, {1, 0, 0, 4}}},
       {{1, 0, 0, 4}, {2, 100, 100, 0}}, 54, {"  0: 1 is at 0s, discontinuity type 4", "  1: 2 is at 0.1s, 0.1s per fragment."}},
  };
  for (const Case &c : cases){
    SCOPED_TRACE(c.name);
    MP4::AFRT afrt;
    afrt.setTimeScale(c.scale);
    for (auto &s : c.sets){afrt.setFragmentRun(s.first, s.second);}
    ASSERT_EQ(afrt.getFragmentRunCount(), c.want.size());
    for (uint32_t i = 0; i < c.want.size(); ++i){
      MP4::FragmentRunEntry e = afrt.getFragmentRun(i);
      EXPECT_EQ(e.firstFragment, c.want[i].firstFragment) << i;
      EXPECT_EQ(e.firstTimestamp, c.want[i].firstTimestamp) << i;
      EXPECT_EQ(e.duration, c.want[i].duration) << i;
      EXPECT_EQ(e.discontinuity, c.want[i].discontinuity) << i;
    }
    EXPECT_EQ(afrt.boxedSize(), c.size);
    MP4::FragmentRunEntry past = afrt.getFragmentRun((uint32_t)c.want.size());
    // The sum being 0 stands for an entry whose fields are all zero.
    EXPECT_EQ(past.firstFragment + past.firstTimestamp + past.duration + past.discontinuity, 0u);
    EXPECT_EQ(afrt.boxedSize(), c.size) << "reading past the count leaves the box as it was";
    std::string dump = afrt.toPrettyString(0);
    // The line breaks on both sides make this match a full line and not a part of one.
    for (const std::string &l : c.dumpLines){EXPECT_NE(dump.find("\n" + l + "\n"), std::string::npos) << l << "\n" << dump;}
  }
}

TEST(RunTablesTest, ModifiersAndEntriesTogether){
  MP4::AFRT afrt;
  // Entry 0 has duration 0 and takes 17 bytes, entry 1 takes 16, so the modifiers added next have
  // to move a table of mixed widths.
  afrt.setFragmentRun(0, {1, 0, 0, 1});
  afrt.setFragmentRun(1, {2, 500, 250, 0});
  afrt.setQualityEntry("hd", 0);
  afrt.setQualityEntry("sd", 1);
  EXPECT_EQ(afrt.getQualityEntryCount(), 2);
  EXPECT_STREQ(afrt.getQualityEntry(1), "sd");
  EXPECT_STREQ(afrt.getQualityEntry(2), "");
  EXPECT_EQ(afrt.getFragmentRunCount(), 2u);
  EXPECT_EQ(afrt.getFragmentRun(1).firstTimestamp, 500u);
  EXPECT_EQ(afrt.getFragmentRun(0).discontinuity, 1u);
  // 22 characters replace 2, so the second modifier and both runs move on by 20 bytes.
  afrt.setQualityEntry("a much longer modifier", 0);
  EXPECT_EQ(afrt.getFragmentRun(1).duration, 250u);
  EXPECT_STREQ(afrt.getQualityEntry(0), "a much longer modifier");
}

TEST(RunTablesTest, HostileTables){
  // The width of an entry is known only after its duration is read, so a later entry is reached by
  // walking from the first. The third has discontinuity 0 and still takes 17 bytes, because its
  // duration is 0.
  std::string runs = unhex("00000001" "0000000000000000" "00000000" "05"    // 17 bytes
                           "00000002" "00000000000003e8" "000003e8"        // 16 bytes
                           "00000003" "00000000000007d0" "00000000" "00"); // 17 bytes
  struct Case{
    const char *name;
    const char *type;
    std::string payload;
    // What the table claims, which can be far more than it holds.
    uint32_t count;
    // Entries that lie whole inside the box. With the runs cut to 49 bytes the third lacks its
    // last byte and does not count.
    uint32_t listed;
  } cases[] = {
      {"afrt: mixed 16- and 17-byte entries, count 2^32 - 1", "afrt",
       unhex("00000000000003e8" "00" "ffffffff") + runs, 0xFFFFFFFFu, 3},
      {"afrt: count 3 in 50 bytes", "afrt", unhex("00000000000003e8" "00" "00000003") + runs, 3, 3},
      {"afrt: last entry cut short", "afrt", unhex("00000000000003e8" "00" "00000003") + runs.substr(0, 49), 3, 2},
      {"afrt: modifier count 255, no strings", "afrt", unhex("00000000000003e8" "ff"), 0, 0},
      {"asrt: count 2^32 - 1 with one entry", "asrt", unhex("00000000" "00" "ffffffff" "0000000100000005"), 0xFFFFFFFFu, 1},
      {"asrt: modifier without its NUL", "asrt", unhex("00000000" "01" "6869"), 0, 0},
  };
  for (const Case &c : cases){
    SCOPED_TRACE(c.name);
    std::string raw = rawBox(c.type, c.payload);
    for (bool owned : {false, true}){
      std::string viewBytes = raw;
      MP4::Box view(&viewBytes[0], false);
      MP4::Box holder;
      if (owned){load(holder, raw);}
      MP4::Box &b = owned ? holder : view;
      bool isAfrt = std::string(c.type) == "afrt";
      MP4::AFRT &afrt = static_cast<MP4::AFRT &>(b);
      MP4::ASRT &asrt = static_cast<MP4::ASRT &>(b);
      EXPECT_EQ(isAfrt ? afrt.getFragmentRunCount() : asrt.getSegmentRunEntryCount(), c.count);
      // Taken after the count was read, since that read may already have added missing fields to
      // an owned box.
      uint64_t size = b.boxedSize();
      std::vector<uint32_t> far = {c.count};
      // For the huge counts, one index at the end and one in the middle. Both are below the
      // claimed count, so the walk has to stop at the end of the box and not at the count.
      if (c.count > 1000){far.insert(far.end(), {c.count - 1, c.count / 2});}
      for (uint32_t n : far){
        if (isAfrt){
          MP4::FragmentRunEntry e = afrt.getFragmentRun(n);
          EXPECT_EQ(e.firstFragment + e.duration, 0u) << n;
        }else{
          EXPECT_EQ(asrt.getSegmentRun(n).firstSegment, 0u) << n;
        }
      }
      EXPECT_EQ(b.boxedSize(), size) << "reading far entries grows nothing";
      std::string dump = b.toPrettyString(0);
      uint32_t entryLines = 0;
      // Adds 1 for each line that is indented like an entry and names a start time; the headings
      // do not match.
      for (const std::string &l : lines(dump)){entryLines += l.find("  ") == 0 && l.find(" is at ") != std::string::npos;}
      if (isAfrt){EXPECT_EQ(entryLines, c.listed) << dump;}
      if (c.count > c.listed){
        // The dump names what it left out: with a count of 4294967295 and three entries listed,
        // 4294967292 are past the end.
        EXPECT_NE(dump.find("(" + std::to_string(c.count - c.listed) + " entries past the end of the box)"), std::string::npos) << dump;
      }
      if (!owned){EXPECT_EQ(viewBytes, raw);}
    }
  }
  // Entries of the hostile table read in one walk, 17, 16 and 17 bytes.
  MP4::AFRT afrt;
  load(afrt, rawBox("afrt", unhex("00000000000003e8" "00" "00000003") + runs));
  EXPECT_EQ(afrt.getFragmentRun(0).discontinuity, 5u);
  EXPECT_EQ(afrt.getFragmentRun(1).firstTimestamp, 1000u);
  EXPECT_EQ(afrt.getFragmentRun(2).firstFragment, 3u);
}

TEST(RunTablesTest, GrowthRefusedPastFourGiBAndOnViews){
  MP4::AFRT afrt;
  afrt.setFragmentRun(0, {1, 0, 100, 0});
  std::string before = bytesOf(afrt);
  // The largest index would need a count of 2^32, which does not fit in 32 bits. Index 300000000
  // does fit, but 16 bytes for each entry come to about 4.8 GB, more than a 32-bit box size can
  // express.
  afrt.setFragmentRun(0xFFFFFFFFu, {2, 0, 100, 0});
  afrt.setFragmentRun(300000000u, {2, 0, 100, 0});
  EXPECT_EQ(bytesOf(afrt), before);
  MP4::ASRT asrt;
  asrt.setSegmentRun(1, 1, 0);
  std::string asrtBefore = bytesOf(asrt);
  asrt.setSegmentRun(1, 1, 0xFFFFFFFFu);
  asrt.setQualityEntry("x", 255);
  EXPECT_EQ(bytesOf(asrt), asrtBefore);

  std::string copy = before;
  MP4::Box view(&copy[0], false);
  MP4::AFRT &v = static_cast<MP4::AFRT &>(view);
  // Three ways to grow: a new entry adds 16 bytes, a discontinuity in place of a duration adds 1,
  // and a modifier moves the runs on.
  v.setFragmentRun(1, {2, 0, 100, 0});
  v.setFragmentRun(0, {1, 0, 0, 1});
  v.setQualityEntry("q", 0);
  EXPECT_EQ(copy, before);
  v.setFragmentRun(0, {7, 70, 700, 0});
  EXPECT_EQ(v.getFragmentRun(0).firstFragment, 7u) << "same size: written in place";
}

namespace{
  struct AfraContent{
    std::vector<MP4::AfraEntry> entries;
    std::vector<MP4::GlobalAfraEntry> globals;
  };

  // Collects the entries into plain vectors, so the content can be compared without regard to the
  // field widths used in the box.
  AfraContent contentOf(MP4::AFRA &a){
    AfraContent c;
    for (uint32_t i = 0; i < a.getEntryCount(); ++i){c.entries.push_back(a.getEntry(i));}
    for (uint32_t i = 0; i < a.getGlobalEntryCount(); ++i){c.globals.push_back(a.getGlobalEntry(i));}
    return c;
  }

  void expectContent(MP4::AFRA &a, const AfraContent &want){
    AfraContent got = contentOf(a);
    // The lengths are settled first, because the loops index both lists with the expected length.
    ASSERT_EQ(got.entries.size(), want.entries.size());
    ASSERT_EQ(got.globals.size(), want.globals.size());
    for (size_t i = 0; i < want.entries.size(); ++i){
      EXPECT_EQ(got.entries[i].time, want.entries[i].time) << i;
      EXPECT_EQ(got.entries[i].offset, want.entries[i].offset) << i;
    }
    for (size_t i = 0; i < want.globals.size(); ++i){
      const MP4::GlobalAfraEntry &g = got.globals[i], &w = want.globals[i];
      EXPECT_EQ(g.time, w.time) << i;
      EXPECT_EQ(g.segment, w.segment) << i;
      EXPECT_EQ(g.fragment, w.fragment) << i;
      EXPECT_EQ(g.afraOffset, w.afraOffset) << i;
      EXPECT_EQ(g.offsetFromAfra, w.offsetFromAfra) << i;
    }
  }
}// namespace

TEST(FragmentRandomAccessTest, NewBoxAndLayout){
  MP4::AFRA afra;
  // 8 header bytes and 13 of payload: version and flags 4, the bit flags 1, time scale 4 and entry
  // count 4.
  EXPECT_EQ(hex(bytesOf(afra)), hex(unhex("00000015") + "afra" + std::string(13, '\0')));
  EXPECT_EQ(afra.toPrettyString(0), "[afra] Fragment Random Access (21)\n Version 0\n Flags 0\n Long IDs 0\n Long Offsets 0\n"
                                    " Global Entries 0\n TimeScale 0\n Entries (0) \n");
  struct Case{
    const char *name;
    bool longIDs, longOffsets;
    // An entry is an 8-byte time with a 4- or 8-byte offset. A global entry is an 8-byte time, two
    // IDs of 2 or 4 bytes and two offsets of 4 or 8, so the short form is 8 + 4 + 8 = 20 and the
    // long form 8 + 8 + 16 = 32.
    uint64_t entry, global;
  } cases[] = {
      {"short IDs, short offsets", false, false, 12, 20},
      {"long IDs", true, false, 12, 24},
      {"long offsets", false, true, 16, 28},
      {"long IDs and offsets", true, true, 16, 32},
  };
  for (const Case &c : cases){
    SCOPED_TRACE(c.name);
    MP4::AFRA a;
    // The widths are chosen while the box has no entries, so this test sees the plain layout and
    // not the conversion of stored ones.
    a.setLongIDs(c.longIDs);
    a.setLongOffsets(c.longOffsets);
    a.setGlobalEntries(true);
    a.setTimeScale(1000);
    a.setEntry(1000, 5000, 0);
    EXPECT_EQ(a.getEntryCount(), 1u);
    EXPECT_EQ(a.boxedSize(), 21 + c.entry);
    EXPECT_EQ(a.getInt64(13), 1000u);
    // Entry 0 begins at 13 with its time, so its offset is at 13 + 8 = 21, four or eight bytes
    // wide.
    EXPECT_EQ(c.longOffsets ? a.getInt64(21) : a.getInt32(21), 5000u);
    // The order is time, segment, fragment, afraOffset, offsetFromAfra. The segment 40000 is above
    // 32767, which a signed 16-bit read would turn negative.
    a.setGlobalEntry(0, {2000, 40000, 3, 6000, 7000});
    EXPECT_EQ(a.getInt32(13 + c.entry), 1u) << "the global count right after the entries";
    EXPECT_EQ(a.getInt64(17 + c.entry), 2000u);
    // 25 is the 21 bytes of a new box and the four of the global entry count.
    EXPECT_EQ(a.boxedSize(), 25 + c.entry + c.global);
    MP4::GlobalAfraEntry g = a.getGlobalEntry(0);
    EXPECT_EQ(g.segment, 40000u) << "16-bit IDs read without sign";
    EXPECT_EQ(g.fragment, 3u);
    EXPECT_EQ(g.afraOffset, 6000u);
    EXPECT_EQ(g.offsetFromAfra, 7000u);
    std::string dump = a.toPrettyString(0);
    EXPECT_NE(dump.find(" Entries (1) \n 0: Time 1000, Offset 5000\n Global Entries (1) \n 0: T 2000, S40000F3, 6000/7000\n"),
              std::string::npos) << dump;
  }
}

TEST(FragmentRandomAccessTest, NarrowFieldsKeepTheirLowBits){
  MP4::AFRA a;
  a.setGlobalEntries(true);
  // Without long offsets there are 32 bits for the value, so the leading 1 of 0x123456789 is lost.
  // The 16-bit IDs below shorten in the same way: 0x12345 becomes 0x2345 and 0x10002 becomes 2.
  a.setEntry(1, 0x123456789ull, 0);
  a.setGlobalEntry(0, {5, 0x12345, 0x10002, 0x1FFFFFFFFull, 7});
  EXPECT_EQ(a.getEntry(0).offset, 0x23456789u);
  MP4::GlobalAfraEntry g = a.getGlobalEntry(0);
  EXPECT_EQ(g.segment, 0x2345u);
  EXPECT_EQ(g.fragment, 2u);
  EXPECT_EQ(g.afraOffset, 0xFFFFFFFFu);
}

TEST(FragmentRandomAccessTest, GlobalEntriesHiddenWhileTheBitIsClear){
  MP4::AFRA a;
  a.setEntry(10, 20, 0);
  // Written while the global bit is clear. The bytes are stored all the same and can be read once
  // the bit is set.
  a.setGlobalEntry(0, {1, 2, 3, 4, 5});
  EXPECT_EQ(a.boxedSize(), 21u + 12 + 4 + 20) << "stored";
  EXPECT_EQ(a.getGlobalEntryCount(), 0u);
  EXPECT_EQ(a.getGlobalEntry(0).time, 0u);
  EXPECT_EQ(a.toPrettyString(0).find("Global Entries ("), std::string::npos);
  a.setGlobalEntries(true);
  EXPECT_EQ(a.getGlobalEntryCount(), 1u);
  EXPECT_EQ(a.getGlobalEntry(0).offsetFromAfra, 5u);
  uint64_t size = a.boxedSize();
  EXPECT_EQ(a.getEntry(1).time, 0u);
  EXPECT_EQ(a.getGlobalEntry(1).time, 0u);
  EXPECT_EQ(a.boxedSize(), size) << "reading past the counts leaves the box as it was";
}

TEST(FragmentRandomAccessTest, RoundTripsThroughAppendsAndWidthChanges){
  AfraContent want;
  MP4::AFRA a;
  a.setTimeScale(90000);
  a.setGlobalEntries(true);
  for (uint32_t i = 0; i < 3; ++i){
    // The offsets have the top bit of 32 set and the segments below lie above 32767, so a value
    // widened with its sign would come out wrong.
    want.entries.push_back({i * 1000ull, 0xF0000000ull + i});
    a.setEntry(want.entries[i].time, want.entries[i].offset, i);
  }
  for (uint32_t i = 0; i < 2; ++i){
    want.globals.push_back({i * 2000ull, 60000u + i, 1 + i, 0xE0000000ull + i, 0xD0000000ull + i});
    a.setGlobalEntry(i, want.globals[i]);
  }
  expectContent(a, want);

  // Appending after the global entries moves them on, also past a gap.
  want.entries.push_back({3000, 33});
  a.setEntry(3000, 33, 3);
  expectContent(a, want);
  want.entries.push_back({0, 0});
  want.entries.push_back({5000, 55});
  // The list has four entries, so setting index 5 creates entry 4 as zeros, and the global entries
  // move on by two entries of 12 bytes.
  a.setEntry(5000, 55, 5);
  expectContent(a, want);
  a.setEntry(1, 11, 1);
  want.entries[1] = {1, 11};
  expectContent(a, want);

  // Wider values fit once the bits are set; the stored ones are rewritten.
  struct Step{
    const char *name;
    bool longIDs, longOffsets;
    uint64_t entry, global;
  } steps[] = {{"long offsets", false, true, 16, 28},
               {"long IDs too", true, true, 16, 32},
               {"short offsets", true, false, 12, 24},
               {"short again", false, false, 12, 20},
               {"both at once", true, true, 16, 32}};
  for (const Step &s : steps){
    SCOPED_TRACE(s.name);
    if (s.longIDs && s.longOffsets && !a.getLongIDs() && !a.getLongOffsets()){
      a.setLongOffsets(true);
      a.setLongIDs(true);
    }else{
      a.setLongOffsets(s.longOffsets);
      a.setLongIDs(s.longIDs);
    }
    // With long offsets, six entries and two global ones make 21 + 96 + 4 + 56 = 177 bytes. A
    // conversion that missed one entry would show here before the content is compared.
    EXPECT_EQ(a.boxedSize(), 21 + s.entry * want.entries.size() + 4 + s.global * want.globals.size());
    expectContent(a, want);
  }
  // The last step left both widths long, so values above 32 bits can be stored without loss.
  want.entries.push_back({1ull << 40, 1ull << 36});
  a.setEntry(1ull << 40, 1ull << 36, 6);
  want.globals.push_back({7, 0x10000000u, 0x20000000u, 1ull << 35, 1ull << 34});
  a.setGlobalEntry(2, want.globals.back());
  expectContent(a, want);
  // Read back from raw bytes by a new object, which shows that the widths are recorded in the box
  // itself.
  MP4::AFRA reread;
  load(reread, bytesOf(a));
  expectContent(reread, want);
  EXPECT_EQ(reread.getTimeScale(), 90000u);
  std::string dump = reread.toPrettyString(0);
  EXPECT_NE(dump.find(" 6: Time 1099511627776, Offset 68719476736\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find(" 2: T 7, S268435456F536870912, 34359738368/17179869184\n"), std::string::npos) << dump;
}

TEST(FragmentRandomAccessTest, HostileCountsAndViews){
  struct Case{
    const char *name;
    std::string payload;
    // The counts as the box states them. In the last case the global bit is set but the count
    // field is absent, and it reads as 0.
    uint32_t entries, globals;
    const char *dumpHas;
  } cases[] = {
      {"entry count 2^32 - 1", unhex("00000000" "e0" "000003e8" "ffffffff") + std::string(16, '\1'), 0xFFFFFFFFu, 0,
       " Entries (4294967295) \n 0: Time 72340172838076673, Offset 72340172838076673\n"
       " (4294967294 entries past the end of the box)\n Global Entries (0) \n"},
      {"global count 2^32 - 1", unhex("00000000" "20" "000003e8" "00000001") + std::string(12, '\0') + unhex("ffffffff"),
       1, 0xFFFFFFFFu, " Global Entries (4294967295) \n (4294967295 entries past the end of the box)\n"},
      {"global bit, no global count", unhex("00000000" "e0" "000003e8" "00000000"), 0, 0, " Global Entries (0) \n"},
  };
  for (const Case &c : cases){
    SCOPED_TRACE(c.name);
    std::string raw = rawBox("afra", c.payload);
    for (bool owned : {false, true}){
      std::string viewBytes = raw;
      MP4::Box view(&viewBytes[0], false);
      MP4::AFRA holder;
      if (owned){load(holder, raw);}
      MP4::AFRA &a = owned ? holder : static_cast<MP4::AFRA &>(view);
      EXPECT_EQ(a.getEntryCount(), c.entries);
      EXPECT_EQ(a.getGlobalEntryCount(), c.globals);
      // When a count is 0, subtracting 1 wraps to 4294967295, so an empty list is asked for its
      // furthest index too.
      for (uint32_t n : {c.entries - 1, c.entries / 2}){EXPECT_EQ(a.getEntry(n).time, 0u);}
      for (uint32_t n : {c.globals - 1, c.globals / 2}){EXPECT_EQ(a.getGlobalEntry(n).time, 0u);}
      std::string dump = a.toPrettyString(0);
      EXPECT_NE(dump.find(c.dumpHas), std::string::npos) << dump;
      // Even an owned box keeps its size here, also in the case where the global count is absent.
      EXPECT_EQ(a.boxedSize(), raw.size());
      // Widths of entries that are not all there stay as they are.
      TestSupport::LogCapture log(DLVL_NONE);
      // Asks for the other width. When a count promises entries that do not exist, converting
      // would have to invent them, so those boxes must come out unchanged.
      a.setLongOffsets(!a.getLongOffsets());
      log.finish();
      if (c.entries > 1 || c.globals > 1){EXPECT_EQ(bytesOf(a), raw);}
      if (!owned){EXPECT_EQ(viewBytes.size(), raw.size());}
    }
  }
  // A view of a whole box cannot grow, so it keeps its widths and entries.
  MP4::AFRA full;
  full.setEntry(1, 2, 0);
  std::string before = bytesOf(full), copy = before;
  MP4::Box view(&copy[0], false);
  MP4::AFRA &v = static_cast<MP4::AFRA &>(view);
  // The one stored entry would need four more bytes for its offset. The new entry and the global
  // entry need room as well, so all three calls have to leave the bytes alone.
  v.setLongOffsets(true);
  v.setEntry(3, 4, 1);
  v.setGlobalEntry(0, {1, 1, 1, 1, 1});
  EXPECT_EQ(copy, before);
  // The highest index would need a count of 2^32, more than the 32-bit field can hold, so even an
  // owned box stays as it was.
  full.setEntry(5, 0, 0xFFFFFFFFu);
  EXPECT_EQ(bytesOf(full), before) << "refused past 4 GiB";
}
