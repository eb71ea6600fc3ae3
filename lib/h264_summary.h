/// \file h264_summary.h
/// Summaries of H.264 configuration data: one sequence parameter set (picture
/// size, frame rate, profile, level) and an avcC record (the largest picture
/// and highest frame rate of its parameter sets).
#pragma once
#include <cstddef>
#include <cstdint>

namespace h264{
  /// Reads an SPS NAL unit (header byte first) far enough for its picture
  /// size and frame rate. Fields other than valid mean something only when
  /// valid is true.
  class sequenceParameterSet{
  public:
    sequenceParameterSet(const char *data, size_t len);
    explicit operator bool() const{return valid;}

    uint32_t width = 0;  ///< after cropping and sample-aspect correction
    uint32_t height = 0; ///< after cropping and sample-aspect correction
    double fps = 0;      ///< from the VUI timing; 0 when it has none
    uint8_t profile_idc = 0;
    uint8_t level_idc = 0;
    uint8_t pic_order_cnt_type = 0;
    bool gaps_in_frame_num_value_allowed_flag = false;
    bool frame_mbs_only_flag = false;
    uint16_t log2_max_frame_num = 0;
    uint16_t log2_max_pic_order_cnt_lsb = 0;
    uint16_t max_num_ref_frames = 0;
    bool valid = false;
  };

  /// Walks an AVC decoder configuration record (an avcC payload).
  class initData{
  public:
    initData(const char *data, size_t len);
    explicit operator bool() const{return valid;}

    uint8_t profile = 0;
    uint8_t profileCompatibility = 0;
    uint8_t level = 0;
    uint8_t nalLengthSize = 0;
    uint32_t width = 0;  ///< of the valid SPS with the largest area
    uint32_t height = 0;
    double fps = 0;      ///< the highest of the valid SPS units
    bool valid = false;  ///< at least one SPS and one PPS, the whole record walked
  };
}// namespace h264
