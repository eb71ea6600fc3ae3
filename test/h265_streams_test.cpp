// Real libx265 streams: the parameter-set store, the hvcC builder, the SPS
// summary and the dumps against what ffmpeg wrote, decoded and traced.
#include "lib/h265.h"
#include "lib/mp4_hvcc.h"
#include "test/support/media_fixtures.h"
#include "test/support/mp4_media.h"
#include "test/support/util_fixtures.h"
#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

namespace{
  const char *const streams[] = {"x265_320x240", "x265_330x250", "x265_1080p",  "x265_main10",
                                 "x265_444_10",  "x265_422_10",  "x265_gray",   "x265_high51",
                                 "x265_ntsc60",  "x265_hrd",     "x265_scaling", "x265_sar"};

  // The unit type is the six bits above the lowest bit of the first header byte, so 0x40, 0x42 and
  // 0x44 give 32, 33 and 34 for VPS, SPS and PPS. An empty unit gives 0, which lies outside that
  // range.
  unsigned typeOf(const std::string &u){return u.empty() ? 0 : (u[0] & 0x7E) >> 1;}

  struct Fixture{
    std::string path;
    std::vector<std::string> units;
    JSON::Value probe;
    std::string record; ///< ffmpeg's hvcC payload
  };

  // Two files with the same base name are needed: the raw .h265 supplies the units, and the .mp4
  // supplies the probe values and the record that the store's output is held against.
  Fixture load(const std::string &dir, const std::string &name){
    Fixture f;
    f.path = dir + "/" + name + ".h265";
    f.units = TestSupport::annexBUnits(VornTest::readFile(f.path));
    f.probe = TestSupport::probeStreams(dir + "/" + name + ".mp4")[0u];
    f.record = TestSupport::probeHexBytes(f.probe["extradata"].asString());
    return f;
  }

  // Returns the first unit with this title. The pointer leads into the caller's vector, so it is
  // valid only while that vector lives unchanged; nullptr means that no title matched.
  const TestSupport::TracedUnit *traced(const std::vector<TestSupport::TracedUnit> &units, const char *title){
    for (const TestSupport::TracedUnit &u : units){
      if (u.title == title){return &u;}
    }
    return nullptr;
  }

  // Our dump's "name: value" lines checked against the same elements of the
  // trace; returns how many were compared.
  size_t compareDump(const std::string &dump, const TestSupport::TracedUnit &trace){
    // Keys are the names our dump prints, values the names the trace uses for the same element. A
    // name not listed here is looked up unchanged.
    static const std::map<std::string, std::string> renamed = {
      {"conf_window_left_offset", "conf_win_left_offset"},
      {"conf_window_right_offset", "conf_win_right_offset"},
      {"conf_window_top_offset", "conf_win_top_offset"},
      {"conf_window_bottom_offset", "conf_win_bottom_offset"},
      {"log2_min_transform_block_size_minus2", "log2_min_luma_transform_block_size_minus2"},
      {"log2_diff_max_min_transform_block_size", "log2_diff_max_min_luma_transform_block_size"}};
    std::istringstream lines(dump);
    std::string line;
    size_t compared = 0;
    while (std::getline(lines, line)){
      size_t colon = line.find(": ");
      // Headings have no value to compare, and hexadecimal values would break the decimal
      // std::stoll below: "0x60000000" would parse as 0, and "ffff" would throw.
      if (colon == std::string::npos || line.find("0x") != std::string::npos || line.find("0xffff") != std::string::npos){continue;}
      std::string name = line.substr(line.find_first_not_of(' '), colon - line.find_first_not_of(' '));
      if (name.find("reserved") != std::string::npos){continue;}
      auto r = renamed.find(name);
      if (r != renamed.end()){name = r->second;}
      // A name the trace lacks is passed over without a failure, so callers must demand a minimum
      // count or a run that matched nothing would pass.
      if (!trace.has(name)){continue;}
      EXPECT_EQ(std::stoll(line.substr(colon + 2)), trace.get(name)) << name;
      ++compared;
    }
    return compared;
  }

  std::string profileAsFfprobe(const char *ours){
    return std::string(ours) == "Unknown" ? "Rext" : ours; // profile 4, the one listed difference
  }

  // Expects "numerator/denominator": "60000/1001" gives about 59.94 and "25/1" gives 25.
  double rateOf(const std::string &fraction){
    size_t slash = fraction.find('/');
    return std::stod(fraction.substr(0, slash)) / std::stod(fraction.substr(slash + 1));
  }
}// namespace

TEST(H265Streams, StoreAndRecordMatchFfmpeg){
  std::string dir = TestSupport::mediaFixtureDir();
  ASSERT_FALSE(dir.empty());
  for (const char *name : streams){
    SCOPED_TRACE(name);
    Fixture f = load(dir, name);
    // The fixed part of an hvcC payload is 23 bytes long, and byte 15 is indexed below.
    ASSERT_GE(f.record.size(), 23u);
    h265::initData store;
    for (const std::string &u : f.units){store.addUnit(u);}
    ASSERT_TRUE(store.isComplete());
    EXPECT_EQ(store.getVPS().size(), 1u);

    std::string built = store.buildHvccPayload();
    // The low two bits of byte 15 hold the parallelism type. Only this byte is taken over, and
    // only when the type is not 0, so the comparison still covers all other bytes.
    if (built.size() > 15 && (f.record[15] & 3)){built[15] = f.record[15];} // ffmpeg may derive a parallelism type
    EXPECT_EQ(VornTest::hexBytes(built), VornTest::hexBytes(f.record));
    // Reading the built payload back must give the same sets, which ties the record parser to the
    // builder.
    h265::initData again(built);
    EXPECT_EQ(again.getVPS(), store.getVPS());
    EXPECT_EQ(again.getSPS(), store.getSPS());
    EXPECT_EQ(again.getPPS(), store.getPPS());

    h265::initData fromRecord(f.record);
    EXPECT_EQ(fromRecord.getSPS(), store.getSPS());
    // The same checks run on two summaries: one from the store filled with stream units, one from
    // an HVCC box that parsed ffmpeg's record. The lambda is called on the spot to yield the
    // second.
    for (const h265::spsSummary &s : {store.getSpsSummary(), [&]{
           MP4::HVCC box;
           box.replacePayload(f.record);
           return box.getSpsSummary();
         }()}){
      EXPECT_EQ(s.width, (uint64_t)f.probe["width"].asInt());
      EXPECT_EQ(s.height, (uint64_t)f.probe["height"].asInt());
      EXPECT_NEAR(s.fps, rateOf(f.probe["r_frame_rate"].asString()), 1e-9);
      EXPECT_EQ(profileAsFfprobe(s.getProfileName()), f.probe["profile"].asString());
      EXPECT_EQ(s.general_level_idc, f.probe["level"].asInt());
      EXPECT_STRNE(s.getLevelName(), "Unknown");
    }
  }
}

TEST(H265Streams, TierAndDumpsMatchTrace){
  std::string dir = TestSupport::mediaFixtureDir();
  ASSERT_FALSE(dir.empty());
  for (const char *name : streams){
    SCOPED_TRACE(name);
    Fixture f = load(dir, name);
    std::vector<TestSupport::TracedUnit> trace = TestSupport::traceHeaders(f.path);
    const TestSupport::TracedUnit *vps = traced(trace, "Video Parameter Set");
    const TestSupport::TracedUnit *sps = traced(trace, "Sequence Parameter Set");
    // Both pointers are dereferenced below, so a missing unit has to end the test here.
    ASSERT_TRUE(vps && sps);
    h265::initData store;
    for (const std::string &u : f.units){store.addUnit(u);}
    h265::spsSummary s = store.getSpsSummary();
    EXPECT_EQ(s.general_tier_flag, sps->get("general_tier_flag"));
    EXPECT_STREQ(s.getTierName(), sps->get("general_tier_flag") ? "High" : "Main");
    std::string vpsDump = h265::vpsUnit(*store.getVPS().begin()).toPrettyString(0);
    std::string spsDump = h265::spsUnit(*store.getSPS().begin()).toPrettyString(0);
    // The floor proves that a real number of lines was matched, since compareDump skips what it
    // can't pair.
    EXPECT_GE(compareDump(vpsDump, *vps), 15u);
    // Lines after a scaling list are out of step by design; they are compared up to it.
    std::string upTo = spsDump.substr(0, spsDump.find("amp_enabled_flag"));
    // Even a dump cut off before amp_enabled_flag has to reach the 25 compared lines.
    EXPECT_GE(compareDump(sps->get("scaling_list_enabled_flag") ? upTo : spsDump, *sps), 25u);
  }
}

TEST(H265Streams, RecordUnitsInFrontOfTheSlicesDecodeTheSame){
  std::string dir = TestSupport::mediaFixtureDir();
  ASSERT_FALSE(dir.empty());
  VornTest::TempFolder tmp;
  for (const char *name : streams){
    SCOPED_TRACE(name);
    Fixture f = load(dir, name);
    MP4::HVCC box;
    box.replacePayload(f.record);
    std::string out = box.toAnnexB();
    for (const std::string &u : f.units){
      // Drops the stream's own VPS, SPS and PPS, so the decoder depends on those written from the
      // record in front. The start code needs its explicit length 4, because a plain literal would
      // end at the first zero byte.
      if (typeOf(u) < 32 || typeOf(u) > 34){out += std::string("\0\0\0\1", 4) + u;}
    }
    ASSERT_TRUE(VornTest::writeFile(tmp.at("copy.h265"), out));
    std::string want = TestSupport::frameMd5(f.path, "hevc");
    // Without this check two failed decodes, both giving an empty string, would compare as equal.
    EXPECT_NE(want, "");
    EXPECT_EQ(TestSupport::frameMd5(tmp.at("copy.h265"), "hevc"), want);
  }
}
