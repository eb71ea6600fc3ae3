/// \file h264.h
/// H.264 NAL units: the unit family (plain, coded slice, SEI, SPS, PPS) with
/// text dumps, bit-exact re-encoding of parameter sets and identifier
/// renumbering, and the factories that cut units out of a buffer or a file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace Utils{
  class bitstream;
  class bitWriter;
}// namespace Utils
namespace Codec{
  class fieldReader;
}

namespace h264{
  /// One NAL unit, kept byte for byte as received (header byte first,
  /// emulation-prevention bytes kept).
  class nalUnit{
  public:
    nalUnit(const char *data, size_t len);
    virtual ~nalUnit();
    /// The dump; every line ends with a newline and a flush.
    virtual void printTo(std::ostream &out) const;
    /// The unit re-created from its fields; empty for the plain unit.
    virtual std::string encode() const;
    /// Rewrites a parameter-set identifier 0 into 16 in place, where the
    /// class knows how; otherwise nothing.
    virtual void renumberSps(size_t newId);
    virtual void renumberPps(size_t newId);
    /// NAL unit type: low five bits of the first byte (0 for an empty unit).
    uint8_t getType() const;

    std::string payload;

  protected:
    /// "Nal unit of type T" label S " bytes long".
    void printFirstLine(std::ostream &out, const char *label) const;
    /// The unit after its header byte with emulation prevention removed.
    void loadRbsp(Utils::bitstream &bits) const;
  };

  /// A coded slice (types 1, 5, 19): the first three slice-header fields.
  class codedSliceUnit : public nalUnit{
  public:
    codedSliceUnit(const char *data, size_t len);
    void printTo(std::ostream &out) const override;
    /// A referenced PPS identifier 0 becomes 16 (the argument is ignored),
    /// only where the bytes provably hold that code; else an INFO line.
    void renumberPps(size_t newId) override;

    uint64_t first_mb_in_slice;
    uint64_t slice_type;
    uint64_t pic_parameter_set_id;
    /// Every field was read from the unit's bits.
    bool complete;
  };

  /// Supplemental enhancement information (type 6), decoded by its dump.
  class seiUnit : public nalUnit{
  public:
    seiUnit(const char *data, size_t len);
    void printTo(std::ostream &out) const override;
  };

  /// hrd_parameters() of the VUI.
  struct hrdInfo{
    uint64_t cpb_cnt_minus1 = 0;
    uint8_t bit_rate_scale = 0;
    uint8_t cpb_size_scale = 0;
    std::vector<uint64_t> bit_rate_value_minus1;
    std::vector<uint64_t> cpb_size_value_minus1;
    std::vector<uint8_t> cbr_flag;
    uint8_t initial_cpb_removal_delay_length_minus1 = 0;
    uint8_t cpb_removal_delay_length_minus1 = 0;
    uint8_t dpb_output_delay_length_minus1 = 0;
    uint8_t time_offset_length = 0;

    void read(Codec::fieldReader &r);
    void write(Utils::bitWriter &w) const;
    void printTo(std::ostream &out, size_t indent) const;
  };

  /// Video usability information as read.
  struct vuiInfo{
    vuiInfo(){}
    explicit vuiInfo(Utils::bitstream &bits);
    void read(Codec::fieldReader &r);
    void printTo(std::ostream &out, size_t indent) const;
    void write(Utils::bitWriter &w) const;

    bool aspect_ratio_info_present_flag = false;
    uint8_t aspect_ratio_idc = 0;
    uint16_t sar_width = 0;
    uint16_t sar_height = 0;
    bool overscan_info_present_flag = false;
    bool overscan_appropriate_flag = false;
    bool video_signal_type_present_flag = false;
    uint8_t video_format = 0;
    bool video_full_range_flag = false;
    bool colour_description_present_flag = false;
    uint8_t colour_primaries = 0;
    uint8_t transfer_characteristics = 0;
    uint8_t matrix_coefficients = 0;
    bool chroma_loc_info_present_flag = false;
    uint64_t chroma_sample_loc_type_top_field = 0;
    uint64_t chroma_sample_loc_type_bottom_field = 0;
    bool timing_info_present_flag = false;
    uint32_t num_units_in_tick = 0;
    uint32_t time_scale = 0;
    bool fixed_frame_rate_flag = false;
    bool nal_hrd_parameters_present_flag = false;
    hrdInfo nal_hrd;
    bool vcl_hrd_parameters_present_flag = false;
    hrdInfo vcl_hrd;
    bool low_delay_hrd_flag = false;
    bool pic_struct_present_flag = false;
    bool bitstream_restriction_flag = false;
    bool motion_vectors_over_pic_boundaries_flag = false;
    uint64_t max_bytes_per_pic_denom = 0;
    uint64_t max_bits_per_mb_denom = 0;
    uint64_t log2_max_mv_length_horizontal = 0;
    uint64_t log2_max_mv_length_vertical = 0;
    uint64_t max_num_reorder_frames = 0;
    uint64_t max_dec_frame_buffering = 0;
    /// Every field was read from the unit's bits.
    bool complete = true;
  };

  /// Explicit scaling lists of an SPS or PPS, entries in coded order. Absent
  /// lists are empty. runEnd4x4/runEnd8x8 keep the entry index at which the
  /// source's delta coding ended (the list size when it never did), so that
  /// the lists are written back bit for bit.
  struct scalingLists{
    uint64_t scalingListCount = 0;
    uint64_t scalingList4x4Count = 0;
    uint64_t scalingList8x8Count = 0;
    std::vector<uint8_t> scaling_list_present_flag;
    std::vector<std::vector<uint64_t>> scalingMatrix4x4;
    std::vector<uint8_t> useDefaultScalingMatrix4x4Flag;
    std::vector<std::vector<uint64_t>> scalingMatrix8x8;
    std::vector<uint8_t> useDefaultScalingMatrix8x8Flag;
    std::vector<uint8_t> runEnd4x4;
    std::vector<uint8_t> runEnd8x8;

    /// Reads `count` presence flags (6 of them 4x4) and the present lists.
    void readLists(Codec::fieldReader &r, uint64_t count);
    void writeLists(Utils::bitWriter &w) const;
    /// flagName is the presence flag's name; defaultIndent the indent of the
    /// use-default lines.
    void printLists(std::ostream &out, const char *flagName, size_t defaultIndent) const;
  };

  /// Sequence parameter set (type 7).
  class spsUnit : public nalUnit, public scalingLists{
  public:
    spsUnit(const char *data, size_t len);
    void printTo(std::ostream &out) const override;
    /// Header byte 0x07; empty when the parse stopped (pic_order_cnt_type 1).
    std::string encode() const override;
    /// Own identifier 0 becomes 16 (argument ignored), only where the bytes
    /// provably hold ue(0) at index 4; else an INFO line.
    void renumberSps(size_t newId) override;
    const char *getProfileName() const;
    const char *getLevelName() const;
    const char *getChromaFormatName() const;

    uint8_t profile_idc = 0;
    bool constraint_set0_flag = false;
    bool constraint_set1_flag = false;
    bool constraint_set2_flag = false;
    bool constraint_set3_flag = false;
    bool constraint_set4_flag = false;
    bool constraint_set5_flag = false;
    uint8_t level_idc = 0;
    uint64_t seq_parameter_set_id = 0;
    uint64_t chroma_format_idc = 1;
    bool separate_colour_plane_flag = false;
    uint64_t bit_depth_luma_minus8 = 0;
    uint64_t bit_depth_chroma_minus8 = 0;
    bool qpprime_y_zero_transform_bypass_flag = false;
    bool seq_scaling_matrix_present_flag = false;
    uint64_t log2_max_frame_num_minus4 = 0;
    uint64_t pic_order_cnt_type = 0;
    uint64_t log2_max_pic_order_cnt_lsb_minus4 = 0;
    uint64_t max_num_ref_frames = 0;
    bool gaps_in_frame_num_value_allowed_flag = false;
    uint64_t pic_width_in_mbs_minus1 = 0;
    uint64_t pic_height_in_map_units_minus1 = 0;
    bool frame_mbs_only_flag = false;
    bool mb_adaptive_frame_field_flag = false;
    bool direct_8x8_inference_flag = false;
    bool frame_cropping_flag = false;
    uint64_t frame_crop_left_offset = 0;
    uint64_t frame_crop_right_offset = 0;
    uint64_t frame_crop_top_offset = 0;
    uint64_t frame_crop_bottom_offset = 0;
    bool vui_parameters_present_flag = false;
    vuiInfo vui;

    uint8_t SubWidthC = 2;
    uint8_t SubHeightC = 2;
    uint8_t MbWidthC = 8;
    uint8_t MbHeightC = 8;
    uint64_t BitDepthY = 8;
    uint64_t QpBdOffsetY = 0;
    uint64_t BitDepthC = 8;
    uint64_t QpBdOffsetC = 0;
    uint64_t RawMbBits = 3072;
    uint64_t MaxFrameNum = 0;
    uint64_t MaxPicOrderCntLsb = 0;
    uint64_t PicWidthInMbs = 0;
    uint64_t PicWidthInSamplesL = 0;
    uint64_t PicWidthInSamplesC = 0;
    uint64_t PicHeightInMapUnits = 0;
    uint64_t PicSizeInMapUnits = 0;
    uint64_t FrameHeightInMbs = 0;

    /// False when the parse stopped at pic_order_cnt_type 1.
    bool parsedToEnd = true;
    /// Every field was read from the unit's bits (and the parse did not stop).
    bool complete = true;

  private:
    void parse();
    bool isHighProfile() const;
  };

  /// Picture parameter set (type 8); slice groups are not supported.
  class ppsUnit : public nalUnit, public scalingLists{
  public:
    /// chromaFormat: chroma_format_idc of the SPS this PPS belongs to, or 0
    /// when none is at hand (then no 8x8 lists are read).
    ppsUnit(const char *data, size_t len, uint8_t chromaFormat = 0);
    void printTo(std::ostream &out) const override;
    /// Header byte 0x08; empty when the parse stopped at slice groups.
    std::string encode() const override;
    /// Stores newId as pic_parameter_set_id; the bytes change only through encode().
    void renumberPps(size_t newId) override;
    /// With pic_parameter_set_id 16 coded right after the header (as encode()
    /// writes it), a referenced SPS identifier 0 becomes 16 in place; else an
    /// INFO line and nothing changes.
    void renumberSps(size_t newId) override;

    uint64_t pic_parameter_set_id = 0;
    uint64_t seq_parameter_set_id = 0;
    bool entropy_coding_mode_flag = false;
    bool bottom_field_pic_order_in_frame_present_flag = false;
    uint64_t num_slice_groups_minus1 = 0;
    uint64_t num_ref_idx_l0_default_active_minus1 = 0;
    uint64_t num_ref_idx_l1_default_active_minus1 = 0;
    bool weighted_pred_flag = false;
    uint8_t weighted_bipred_idc = 0;
    int64_t pic_init_qp_minus26 = 0;
    int64_t pic_init_qs_minus26 = 0;
    int64_t chroma_qp_index_offset = 0;
    bool deblocking_filter_control_present_flag = false;
    bool constrained_intra_pred_flag = false;
    bool redundant_pic_cnt_present_flag = false;
    bool moreDataPresent = false;
    bool transform_8x8_mode_flag = false;
    bool pic_scaling_matrix_present_flag = false;
    int64_t second_chroma_qp_index_offset = 0;

    /// False when the parse stopped at num_slice_groups_minus1.
    bool parsedToEnd = true;
    /// Every field was read from the unit's bits (and the parse did not stop).
    bool complete = true;

  private:
    void parse(uint8_t chromaFormat);
  };

  /// Whether a PPS can be read by ppsUnit (no slice groups, the fields present).
  bool ppsIsValid(const char *data, size_t len);

  /// The next unit of a buffer, as a new object of the class for its type
  /// (the caller deletes it); null at the end or on bad data. Walk a buffer
  /// by calling again with the same offset, from 0, until null. In Annex B
  /// mode a unit is found only when another start code follows it, so a
  /// buffer's last unit is never returned.
  nalUnit *makeNalUnit(const char *data, size_t len, size_t &offset, bool annexB);
  /// The next unit of a file positioned at a start code or a length prefix;
  /// the file position moves past it. Null at the end, on a short read, on
  /// an Annex B unit over 1 MiB, on a length beyond the file's end and on a
  /// file that cannot seek. In length mode only SPS units get their class.
  nalUnit *makeNalUnit(FILE *file, bool annexB);
}// namespace h264
