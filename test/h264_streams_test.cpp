// Real libx264 streams: our units against ffmpeg's trace_headers and
// ffprobe, bit-exact re-encoding, and streams rewritten by re-encoding and
// renumbering that decode to the same frames.
#include "lib/defines.h"
#include "lib/h264.h"
#include "lib/nal.h"
#include "test/support/media_fixtures.h"
#include "test/support/run_capture.h"
#include "test/support/util_fixtures.h"
#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>

using TestSupport::TracedUnit;

static const char *const streams[] = {"baseline", "main_bframes", "high_1080p", "high10", "yuv422",
                                      "yuv444", "gray", "interlaced_1080i", "sar", "hrd",
                                      "slices", "cqm_jvt", "cqm_file", "level_1b", "sei_user_data"};

typedef std::vector<std::unique_ptr<h264::nalUnit>> Units;

static std::string fixture(const char *name){
  std::string dir = TestSupport::mediaFixtureDir();
  return dir.empty() ? "" : dir + "/" + name + ".h264";
}

// Every unit of a file through the file factory.
static Units fileUnits(FILE *f, bool annexB){
  Units units;
  long last = -1;
  while (h264::nalUnit *u = h264::makeNalUnit(f, annexB)){
    units.emplace_back(u);
    EXPECT_GT(ftell(f), last);
    last = ftell(f);
  }
  return units;
}

static Units readUnits(const std::string &path){
  FILE *f = fopen(path.c_str(), "rb");
  if (!f){return Units();}
  Units units = fileUnits(f, true);
  fclose(f);
  return units;
}

// Every unit of a buffer through the buffer factory.
static Units bufferUnits(const std::string &data, bool annexB){
  Units units;
  size_t offset = 0;
  while (h264::nalUnit *u = h264::makeNalUnit(data.data(), data.size(), offset, annexB)){units.emplace_back(u);}
  return units;
}

// The PPS parsed with the chroma format of the SPS it refers to.
static std::unique_ptr<h264::ppsUnit> ppsFor(const h264::nalUnit &u, const std::map<uint64_t, uint64_t> &chroma){
  h264::ppsUnit probe(u.payload.data(), u.payload.size(), 0);
  auto it = chroma.find(probe.seq_parameter_set_id);
  uint8_t cf = it == chroma.end() ? 1 : (uint8_t)it->second;
  return std::unique_ptr<h264::ppsUnit>(new h264::ppsUnit(u.payload.data(), u.payload.size(), cf));
}

typedef std::vector<std::pair<const char *, int64_t>> Fields;

static Fields hrdFields(const h264::hrdInfo &h){
  Fields f = {{"cpb_cnt_minus1", h.cpb_cnt_minus1}, {"bit_rate_scale", h.bit_rate_scale}, {"cpb_size_scale", h.cpb_size_scale}};
  static const char *names[][3] = {{"bit_rate_value_minus1[0]", "cpb_size_value_minus1[0]", "cbr_flag[0]"},
                                   {"bit_rate_value_minus1[1]", "cpb_size_value_minus1[1]", "cbr_flag[1]"}};
  for (size_t i = 0; i < h.cbr_flag.size() && i < 2; ++i){
    f.push_back({names[i][0], (int64_t)h.bit_rate_value_minus1[i]});
    f.push_back({names[i][1], (int64_t)h.cpb_size_value_minus1[i]});
    f.push_back({names[i][2], h.cbr_flag[i]});
  }
  f.insert(f.end(), {{"initial_cpb_removal_delay_length_minus1", h.initial_cpb_removal_delay_length_minus1},
                     {"cpb_removal_delay_length_minus1", h.cpb_removal_delay_length_minus1},
                     {"dpb_output_delay_length_minus1", h.dpb_output_delay_length_minus1},
                     {"time_offset_length", h.time_offset_length}});
  return f;
}

static Fields vuiFields(const h264::vuiInfo &v){
  Fields f = {{"aspect_ratio_info_present_flag", v.aspect_ratio_info_present_flag}};
  if (v.aspect_ratio_info_present_flag){f.push_back({"aspect_ratio_idc", v.aspect_ratio_idc});}
  if (v.aspect_ratio_info_present_flag && v.aspect_ratio_idc == 255){
    f.insert(f.end(), {{"sar_width", v.sar_width}, {"sar_height", v.sar_height}});
  }
  f.push_back({"overscan_info_present_flag", v.overscan_info_present_flag});
  if (v.overscan_info_present_flag){f.push_back({"overscan_appropriate_flag", v.overscan_appropriate_flag});}
  f.push_back({"video_signal_type_present_flag", v.video_signal_type_present_flag});
  if (v.video_signal_type_present_flag){
    f.insert(f.end(), {{"video_format", v.video_format},
                       {"video_full_range_flag", v.video_full_range_flag},
                       {"colour_description_present_flag", v.colour_description_present_flag}});
    if (v.colour_description_present_flag){
      f.insert(f.end(), {{"colour_primaries", v.colour_primaries},
                         {"transfer_characteristics", v.transfer_characteristics},
                         {"matrix_coefficients", v.matrix_coefficients}});
    }
  }
  f.push_back({"chroma_loc_info_present_flag", v.chroma_loc_info_present_flag});
  if (v.chroma_loc_info_present_flag){
    f.insert(f.end(), {{"chroma_sample_loc_type_top_field", (int64_t)v.chroma_sample_loc_type_top_field},
                       {"chroma_sample_loc_type_bottom_field", (int64_t)v.chroma_sample_loc_type_bottom_field}});
  }
  f.push_back({"timing_info_present_flag", v.timing_info_present_flag});
  if (v.timing_info_present_flag){
    f.insert(f.end(), {{"num_units_in_tick", v.num_units_in_tick},
                       {"time_scale", v.time_scale},
                       {"fixed_frame_rate_flag", v.fixed_frame_rate_flag}});
  }
  f.push_back({"nal_hrd_parameters_present_flag", v.nal_hrd_parameters_present_flag});
  if (v.nal_hrd_parameters_present_flag){
    Fields h = hrdFields(v.nal_hrd);
    f.insert(f.end(), h.begin(), h.end());
  }
  f.push_back({"vcl_hrd_parameters_present_flag", v.vcl_hrd_parameters_present_flag});
  if (v.nal_hrd_parameters_present_flag || v.vcl_hrd_parameters_present_flag){
    f.push_back({"low_delay_hrd_flag", v.low_delay_hrd_flag});
  }
  f.insert(f.end(), {{"pic_struct_present_flag", v.pic_struct_present_flag},
                     {"bitstream_restriction_flag", v.bitstream_restriction_flag}});
  if (v.bitstream_restriction_flag){
    f.insert(f.end(), {{"motion_vectors_over_pic_boundaries_flag", v.motion_vectors_over_pic_boundaries_flag},
                       {"max_bytes_per_pic_denom", (int64_t)v.max_bytes_per_pic_denom},
                       {"max_bits_per_mb_denom", (int64_t)v.max_bits_per_mb_denom},
                       {"log2_max_mv_length_horizontal", (int64_t)v.log2_max_mv_length_horizontal},
                       {"log2_max_mv_length_vertical", (int64_t)v.log2_max_mv_length_vertical},
                       {"max_num_reorder_frames", (int64_t)v.max_num_reorder_frames},
                       {"max_dec_frame_buffering", (int64_t)v.max_dec_frame_buffering}});
  }
  return f;
}

static Fields spsFields(const h264::spsUnit &s){
  Fields f = {{"profile_idc", s.profile_idc},
              {"constraint_set0_flag", s.constraint_set0_flag},
              {"constraint_set1_flag", s.constraint_set1_flag},
              {"constraint_set2_flag", s.constraint_set2_flag},
              {"constraint_set3_flag", s.constraint_set3_flag},
              {"constraint_set4_flag", s.constraint_set4_flag},
              {"constraint_set5_flag", s.constraint_set5_flag},
              {"level_idc", s.level_idc},
              {"seq_parameter_set_id", (int64_t)s.seq_parameter_set_id}};
  if (s.profile_idc >= 100){
    f.push_back({"chroma_format_idc", (int64_t)s.chroma_format_idc});
    if (s.chroma_format_idc == 3){f.push_back({"separate_colour_plane_flag", s.separate_colour_plane_flag});}
    f.insert(f.end(), {{"bit_depth_luma_minus8", (int64_t)s.bit_depth_luma_minus8},
                       {"bit_depth_chroma_minus8", (int64_t)s.bit_depth_chroma_minus8},
                       {"qpprime_y_zero_transform_bypass_flag", s.qpprime_y_zero_transform_bypass_flag},
                       {"seq_scaling_matrix_present_flag", s.seq_scaling_matrix_present_flag}});
  }
  f.insert(f.end(), {{"log2_max_frame_num_minus4", (int64_t)s.log2_max_frame_num_minus4},
                     {"pic_order_cnt_type", (int64_t)s.pic_order_cnt_type}});
  if (s.pic_order_cnt_type == 0){
    f.push_back({"log2_max_pic_order_cnt_lsb_minus4", (int64_t)s.log2_max_pic_order_cnt_lsb_minus4});
  }
  f.insert(f.end(), {{"max_num_ref_frames", (int64_t)s.max_num_ref_frames},
                     {"gaps_in_frame_num_allowed_flag", s.gaps_in_frame_num_value_allowed_flag},
                     {"pic_width_in_mbs_minus1", (int64_t)s.pic_width_in_mbs_minus1},
                     {"pic_height_in_map_units_minus1", (int64_t)s.pic_height_in_map_units_minus1},
                     {"frame_mbs_only_flag", s.frame_mbs_only_flag}});
  if (!s.frame_mbs_only_flag){f.push_back({"mb_adaptive_frame_field_flag", s.mb_adaptive_frame_field_flag});}
  f.insert(f.end(), {{"direct_8x8_inference_flag", s.direct_8x8_inference_flag},
                     {"frame_cropping_flag", s.frame_cropping_flag}});
  if (s.frame_cropping_flag){
    f.insert(f.end(), {{"frame_crop_left_offset", (int64_t)s.frame_crop_left_offset},
                       {"frame_crop_right_offset", (int64_t)s.frame_crop_right_offset},
                       {"frame_crop_top_offset", (int64_t)s.frame_crop_top_offset},
                       {"frame_crop_bottom_offset", (int64_t)s.frame_crop_bottom_offset}});
  }
  f.push_back({"vui_parameters_present_flag", s.vui_parameters_present_flag});
  if (s.vui_parameters_present_flag){
    Fields v = vuiFields(s.vui);
    f.insert(f.end(), v.begin(), v.end());
  }
  return f;
}

static Fields ppsFields(const h264::ppsUnit &p){
  Fields f = {{"pic_parameter_set_id", (int64_t)p.pic_parameter_set_id},
              {"seq_parameter_set_id", (int64_t)p.seq_parameter_set_id},
              {"entropy_coding_mode_flag", p.entropy_coding_mode_flag},
              {"bottom_field_pic_order_in_frame_present_flag", p.bottom_field_pic_order_in_frame_present_flag},
              {"num_slice_groups_minus1", (int64_t)p.num_slice_groups_minus1},
              {"num_ref_idx_l0_default_active_minus1", (int64_t)p.num_ref_idx_l0_default_active_minus1},
              {"num_ref_idx_l1_default_active_minus1", (int64_t)p.num_ref_idx_l1_default_active_minus1},
              {"weighted_pred_flag", p.weighted_pred_flag},
              {"weighted_bipred_idc", p.weighted_bipred_idc},
              {"pic_init_qp_minus26", p.pic_init_qp_minus26},
              {"pic_init_qs_minus26", p.pic_init_qs_minus26},
              {"chroma_qp_index_offset", p.chroma_qp_index_offset},
              {"deblocking_filter_control_present_flag", p.deblocking_filter_control_present_flag},
              {"constrained_intra_pred_flag", p.constrained_intra_pred_flag},
              {"redundant_pic_cnt_present_flag", p.redundant_pic_cnt_present_flag}};
  if (p.moreDataPresent){
    f.insert(f.end(), {{"transform_8x8_mode_flag", p.transform_8x8_mode_flag},
                       {"pic_scaling_matrix_present_flag", p.pic_scaling_matrix_present_flag},
                       {"second_chroma_qp_index_offset", p.second_chroma_qp_index_offset}});
  }
  static const char *flags[] = {"pic_scaling_list_present_flag[0]", "pic_scaling_list_present_flag[1]",
                                "pic_scaling_list_present_flag[2]", "pic_scaling_list_present_flag[3]",
                                "pic_scaling_list_present_flag[4]", "pic_scaling_list_present_flag[5]",
                                "pic_scaling_list_present_flag[6]", "pic_scaling_list_present_flag[7]"};
  for (size_t i = 0; i < p.scaling_list_present_flag.size() && i < 8; ++i){
    f.push_back({flags[i], p.scaling_list_present_flag[i]});
  }
  return f;
}

static void expectFields(const Fields &ours, const TracedUnit &traced){
  for (auto &f : ours){
    ASSERT_TRUE(traced.has(f.first)) << f.first;
    EXPECT_EQ(f.second, traced.get(f.first)) << f.first;
  }
}

static std::string annexB(const std::vector<std::string> &units){
  std::string out;
  for (auto &u : units){out += std::string("\0\0\0\1", 4) + u;}
  return out;
}

// ffprobe's profile name for ours, and the level_idc values our level name stands for.
static std::string ffprobeProfile(const std::string &ours){
  static const std::map<std::string, std::string> names = {
      {"Constrained baseline", "Constrained Baseline"}, {"Baseline", "Baseline"}, {"Main", "Main"},
      {"High", "High"}, {"High-10", "High 10"}, {"High-4:2:2", "High 4:2:2"},
      {"High-4:4:4", "High 4:4:4 Predictive"}};
  auto it = names.find(ours);
  return it == names.end() ? "?" : it->second;
}

static std::vector<int> levelIdcs(const std::string &name){
  if (name == "1b"){return {9, 11};}
  size_t dot = name.find('.');
  int major = atoi(name.c_str());
  return {major * 10 + (dot == std::string::npos ? 0 : atoi(name.c_str() + dot + 1))};
}

typedef std::vector<std::pair<int64_t, int64_t>> Messages;

// SEI message types and sizes as the trace lists them: bytes of 255 before
// the last type or size byte add up.
static Messages tracedMessages(const TracedUnit &t){
  Messages m;
  int64_t sum = 0, type = 0;
  for (auto &f : t.fields){
    if (f.first == "ff_byte"){sum += 255;}
    if (f.first == "last_payload_type_byte"){
      type = sum + f.second;
      sum = 0;
    }
    if (f.first == "last_payload_size_byte"){
      m.push_back({type, sum + f.second});
      sum = 0;
    }
  }
  return m;
}

// The same from our dump's message lines.
static Messages dumpedMessages(const h264::nalUnit &u){
  std::stringstream s;
  u.printTo(s);
  Messages m;
  std::string l;
  while (std::getline(s, l)){
    int64_t type;
    if (l.compare(0, 7, "  Type ") == 0){
      type = atoll(l.c_str() + 7);
    }else if (l.compare(0, 18, "  Message of type ") == 0){
      type = atoll(l.c_str() + 18);
    }else{
      continue;
    }
    // "... (SIZEb)" or "..., SIZE bytes long"
    bool bytesLong = l.size() > 11 && l.compare(l.size() - 11, 11, " bytes long") == 0;
    size_t at = bytesLong ? l.rfind(", ") + 2 : l.rfind('(') + 1;
    m.push_back({type, atoll(l.c_str() + at)});
  }
  return m;
}

class H264Stream : public testing::TestWithParam<const char *>{};

TEST_P(H264Stream, FieldsMatchTheTrace){
  std::string path = fixture(GetParam());
  ASSERT_FALSE(path.empty());
  Units units = readUnits(path);
  std::vector<TracedUnit> traced = TestSupport::traceHeaders(path);
  ASSERT_EQ(units.size(), traced.size());
  std::map<uint64_t, uint64_t> chroma;
  size_t sps = 0, pps = 0, slices = 0;
  for (size_t i = 0; i < units.size(); ++i){
    SCOPED_TRACE("unit " + std::to_string(i) + " " + traced[i].title);
    h264::nalUnit &u = *units[i];
    ASSERT_EQ(u.getType(), traced[i].get("nal_unit_type"));
    switch (u.getType()){
    case 7:{
      auto &s = dynamic_cast<h264::spsUnit &>(u);
      ASSERT_TRUE(s.complete);
      expectFields(spsFields(s), traced[i]);
      EXPECT_EQ(s.encode().substr(1), u.payload.substr(1));
      chroma[s.seq_parameter_set_id] = s.chroma_format_idc;
      ++sps;
      break;
    }
    case 8:{
      auto p = ppsFor(u, chroma);
      ASSERT_TRUE(p->complete);
      expectFields(ppsFields(*p), traced[i]);
      EXPECT_EQ(p->encode().substr(1), u.payload.substr(1));
      EXPECT_TRUE(h264::ppsIsValid(u.payload.data(), u.payload.size()));
      ++pps;
      break;
    }
    case 1:
    case 5:{
      auto &s = dynamic_cast<h264::codedSliceUnit &>(u);
      expectFields({{"first_mb_in_slice", (int64_t)s.first_mb_in_slice},
                    {"slice_type", (int64_t)s.slice_type},
                    {"pic_parameter_set_id", (int64_t)s.pic_parameter_set_id}},
                   traced[i]);
      EXPECT_EQ(h264::nalSignalsKeyframe(u.payload.data(), u.payload.size()),
                u.getType() == 5 || s.slice_type % 5 == 2 || s.slice_type % 5 == 4);
      ++slices;
      break;
    }
    case 6:
      ASSERT_NE(dynamic_cast<h264::seiUnit *>(&u), nullptr);
      EXPECT_FALSE(tracedMessages(traced[i]).empty());
      EXPECT_EQ(dumpedMessages(u), tracedMessages(traced[i]));
      break;
    }
  }
  EXPECT_GT(sps, 0u);
  EXPECT_GT(pps, 0u);
  EXPECT_GT(slices, 0u);

  // Names against ffprobe's.
  auto &first = dynamic_cast<h264::spsUnit &>(*units[0]);
  TestSupport::ProgramRun probe = TestSupport::runProgram(
      "/usr/bin/ffprobe",
      {"-v", "error", "-show_entries", "stream=profile,level", "-of", "compact=p=0:nk=1", path}, {});
  std::string want = ffprobeProfile(first.getProfileName()) + "|";
  EXPECT_EQ(probe.out.substr(0, want.size()), want);
  int level = atoi(probe.out.c_str() + probe.out.find('|') + 1);
  std::vector<int> levels = levelIdcs(first.getLevelName());
  EXPECT_NE(std::find(levels.begin(), levels.end(), level), levels.end()) << first.getLevelName();
}

TEST_P(H264Stream, BothFactoriesInBothFramings){
  std::string path = fixture(GetParam());
  ASSERT_FALSE(path.empty());
  std::string data = VornTest::readFile(path);
  Units whole = readUnits(path);
  ASSERT_FALSE(whole.empty());
  std::vector<std::string> payloads;
  for (auto &u : whole){payloads.push_back(u->payload);}

  // The Annex B buffer factory never gives the last unit.
  Units annex = bufferUnits(data, true);
  ASSERT_EQ(annex.size() + 1, whole.size());
  for (size_t i = 0; i < annex.size(); ++i){
    EXPECT_EQ(annex[i]->payload, payloads[i]);
    EXPECT_EQ(typeid(*annex[i]), typeid(*whole[i]));
  }

  std::string lengths = nalu::FromAnnexB(data.data(), data.size());
  Units prefixed = bufferUnits(lengths, false);
  ASSERT_EQ(prefixed.size(), whole.size());
  for (size_t i = 0; i < prefixed.size(); ++i){EXPECT_EQ(prefixed[i]->payload, payloads[i]);}
  std::deque<nalu::nalData> listed = h264::listLengthPrefixedUnits(lengths.data(), lengths.size());
  ASSERT_EQ(listed.size(), whole.size());
  std::deque<int> sizes = nalu::ListUnitSizes(lengths.data(), lengths.size());
  ASSERT_EQ(sizes.size(), whole.size());
  for (size_t i = 0; i < listed.size(); ++i){
    EXPECT_EQ(listed[i].nalType, whole[i]->getType());
    EXPECT_EQ(listed[i].nalSize, payloads[i].size());
    EXPECT_EQ((size_t)sizes[i], payloads[i].size() + 4);
  }

  // The file factory over memory, length mode: only SPS units get their class.
  FILE *mem = fmemopen(&lengths[0], lengths.size(), "rb");
  ASSERT_NE(mem, nullptr);
  Units fromFile = fileUnits(mem, false);
  fclose(mem);
  ASSERT_EQ(fromFile.size(), whole.size());
  for (size_t i = 0; i < fromFile.size(); ++i){
    EXPECT_EQ(fromFile[i]->payload, payloads[i]);
    EXPECT_EQ(dynamic_cast<h264::spsUnit *>(fromFile[i].get()) != nullptr, whole[i]->getType() == 7);
  }
}

TEST_P(H264Stream, RewrittenStreamsDecodeTheSame){
  std::string path = fixture(GetParam());
  ASSERT_FALSE(path.empty());
  std::string original = TestSupport::frameMd5(path, "h264");
  ASSERT_FALSE(original.empty());
  Units units = readUnits(path);
  std::map<uint64_t, uint64_t> chroma;
  std::vector<std::string> reencoded, renumbered;
  for (auto &u : units){
    std::string same = u->payload, moved = u->payload;
    if (u->getType() == 7){
      auto &s = dynamic_cast<h264::spsUnit &>(*u);
      chroma[s.seq_parameter_set_id] = s.chroma_format_idc;
      chroma[16] = s.chroma_format_idc;
      same = s.encode();
      s.renumberSps(0);
      EXPECT_EQ(s.seq_parameter_set_id, 16u);
      moved = s.payload;
    }else if (u->getType() == 8){
      auto p = ppsFor(*u, chroma);
      same = p->encode();
      p->renumberPps(16);
      std::string enc = p->encode();
      h264::ppsUnit again(enc.data(), enc.size(), (uint8_t)chroma[p->seq_parameter_set_id]);
      again.renumberSps(0);
      EXPECT_EQ(again.seq_parameter_set_id, 16u);
      moved = again.payload;
    }else{
      u->renumberPps(0);
      moved = u->payload;
      if (auto *s = dynamic_cast<h264::codedSliceUnit *>(u.get())){EXPECT_EQ(s->pic_parameter_set_id, 16u);}
    }
    reencoded.push_back(same);
    renumbered.push_back(moved);
  }
  VornTest::TempFolder tmp;
  VornTest::writeFile(tmp.at("reencoded.h264"), annexB(reencoded));
  VornTest::writeFile(tmp.at("renumbered.h264"), annexB(renumbered));
  EXPECT_EQ(TestSupport::frameMd5(tmp.at("reencoded.h264"), "h264"), original);
  EXPECT_EQ(TestSupport::frameMd5(tmp.at("renumbered.h264"), "h264"), original);

  // Start codes to lengths and back.
  std::string data = VornTest::readFile(path);
  std::string lengths = nalu::FromAnnexB(data.data(), data.size());
  char *back = 0;
  size_t n = nalu::LengthPrefixedToAnnexB(lengths.data(), lengths.size(), back);
  ASSERT_NE(back, nullptr);
  VornTest::writeFile(tmp.at("roundtrip.h264"), std::string(back, n));
  free(back);
  EXPECT_EQ(TestSupport::frameMd5(tmp.at("roundtrip.h264"), "h264"), original);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, H264Stream, testing::ValuesIn(streams),
                         [](const testing::TestParamInfo<const char *> &i){return std::string(i.param);});
