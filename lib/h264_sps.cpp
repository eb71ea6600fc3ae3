// The H.264 sequence parameter set unit with its VUI, HRD and scaling lists.
#include "lib/bitstream.h"
#include "lib/codec_checks.h"
#include "lib/defines.h"
#include "lib/h264.h"
#include <iomanip>

namespace h264{
  // The standard's maximum of cpb_cnt_minus1.
  static const uint64_t maxCpbCnt = 31;

  // Reads one HRD block into this object. The three per-entry vectors grow together, one push each
  // per pass, so cbr_flag.size() can serve write and printTo as the bound for all of them.
  // Clearing them first makes a second read replace the old entries instead of adding to them.
  void hrdInfo::read(Codec::fieldReader &r){
    cpb_cnt_minus1 = r.ue();
    bit_rate_scale = r.u(4);
    cpb_size_scale = r.u(4);
    bit_rate_value_minus1.clear();
    cpb_size_value_minus1.clear();
    cbr_flag.clear();
    // The field counts from minus one, so 0 means one entry and 31 means 32. The coded number is a
    // Golomb value of no fixed width; the cap and the canGoOn test keep a damaged or truncated
    // stream from driving a huge loop.
    uint64_t count = Codec::capped(cpb_cnt_minus1, maxCpbCnt) + 1;
    for (uint64_t i = 0; i < count && r.canGoOn(); ++i){
      bit_rate_value_minus1.push_back(r.ue());
      cpb_size_value_minus1.push_back(r.ue());
      cbr_flag.push_back(r.flag());
    }
    initial_cpb_removal_delay_length_minus1 = r.u(5);
    cpb_removal_delay_length_minus1 = r.u(5);
    dpb_output_delay_length_minus1 = r.u(5);
    time_offset_length = r.u(5);
  }

  // Mirrors read with the same order and widths. The loop runs over the stored vectors, so code
  // that adds or removes an entry must change all three vectors and cpb_cnt_minus1 together, or
  // the coded count no longer matches the entries behind it.
  void hrdInfo::write(Utils::bitWriter &w) const{
    w.appendUnsignedGolomb(cpb_cnt_minus1);
    w.appendBits(bit_rate_scale, 4);
    w.appendBits(cpb_size_scale, 4);
    for (size_t i = 0; i < cbr_flag.size(); ++i){
      w.appendUnsignedGolomb(bit_rate_value_minus1[i]);
      w.appendUnsignedGolomb(cpb_size_value_minus1[i]);
      w.appendBits(cbr_flag[i], 1);
    }
    w.appendBits(initial_cpb_removal_delay_length_minus1, 5);
    w.appendBits(cpb_removal_delay_length_minus1, 5);
    w.appendBits(dpb_output_delay_length_minus1, 5);
    w.appendBits(time_offset_length, 5);
  }

  void hrdInfo::printTo(std::ostream &out, size_t indent) const{
    std::string in(indent, ' ');
    out << in << "cpb_cnt_minus1: " << cpb_cnt_minus1 << std::endl;
    out << in << "bit_rate_scale: " << (int)bit_rate_scale << std::endl;
    out << in << "cpb_size_scale: " << (int)cpb_size_scale << std::endl;
    for (size_t i = 0; i < cbr_flag.size(); ++i){
      out << in << "bit_rate_value_minus1[" << i << "]: " << bit_rate_value_minus1[i] << std::endl;
      out << in << "cpb_size_value_minus1[" << i << "]: " << cpb_size_value_minus1[i] << std::endl;
      out << in << "cbr_flag[" << i << "]: " << (int)cbr_flag[i] << std::endl;
    }
    out << in << "initial_cpb_removal_delay_length_minus1: " << (int)initial_cpb_removal_delay_length_minus1 << std::endl;
    out << in << "cpb_removal_delay_length_minus1: " << (int)cpb_removal_delay_length_minus1 << std::endl;
    out << in << "dpb_output_delay_length_minus1: " << (int)dpb_output_delay_length_minus1 << std::endl;
    out << in << "time_offset_length: " << (int)time_offset_length << std::endl;
  }

  vuiInfo::vuiInfo(Utils::bitstream &bits){
    Codec::fieldReader r(bits);
    read(r);
  }

  // The fields have no markers between them: the position of each follows from the widths of those
  // before it. A present flag of 0 means its group takes up no bits, and the group's members are
  // left as they were. A change to an order, width or condition here has to be made in write too.
  void vuiInfo::read(Codec::fieldReader &r){
    aspect_ratio_info_present_flag = r.flag();
    if (aspect_ratio_info_present_flag){
      aspect_ratio_idc = r.u(8);
      if (aspect_ratio_idc == 255){
        sar_width = r.u(16);
        sar_height = r.u(16);
      }
    }
    overscan_info_present_flag = r.flag();
    if (overscan_info_present_flag){overscan_appropriate_flag = r.flag();}
    video_signal_type_present_flag = r.flag();
    if (video_signal_type_present_flag){
      video_format = r.u(3);
      video_full_range_flag = r.flag();
      colour_description_present_flag = r.flag();
      if (colour_description_present_flag){
        colour_primaries = r.u(8);
        transfer_characteristics = r.u(8);
        matrix_coefficients = r.u(8);
      }
    }
    chroma_loc_info_present_flag = r.flag();
    if (chroma_loc_info_present_flag){
      chroma_sample_loc_type_top_field = r.ue();
      chroma_sample_loc_type_bottom_field = r.ue();
    }
    timing_info_present_flag = r.flag();
    if (timing_info_present_flag){
      num_units_in_tick = r.u(32);
      time_scale = r.u(32);
      fixed_frame_rate_flag = r.flag();
    }
    nal_hrd_parameters_present_flag = r.flag();
    if (nal_hrd_parameters_present_flag){nal_hrd.read(r);}
    vcl_hrd_parameters_present_flag = r.flag();
    if (vcl_hrd_parameters_present_flag){vcl_hrd.read(r);}
    // This flag is coded once for both HRD blocks and exists as soon as one of them does, so it
    // can only be read after both present flags are known.
    if (nal_hrd_parameters_present_flag || vcl_hrd_parameters_present_flag){low_delay_hrd_flag = r.flag();}
    pic_struct_present_flag = r.flag();
    bitstream_restriction_flag = r.flag();
    if (bitstream_restriction_flag){
      motion_vectors_over_pic_boundaries_flag = r.flag();
      max_bytes_per_pic_denom = r.ue();
      max_bits_per_mb_denom = r.ue();
      log2_max_mv_length_horizontal = r.ue();
      log2_max_mv_length_vertical = r.ue();
      max_num_reorder_frames = r.ue();
      max_dec_frame_buffering = r.ue();
    }
    complete = r.whole();
  }

  // Tests the stored present flags, not the values. Setting time_scale alone does not change the
  // output; timing_info_present_flag must be set as well, and it then also brings in
  // num_units_in_tick and fixed_frame_rate_flag.
  void vuiInfo::write(Utils::bitWriter &w) const{
    w.appendBits(aspect_ratio_info_present_flag, 1);
    if (aspect_ratio_info_present_flag){
      w.appendBits(aspect_ratio_idc, 8);
      if (aspect_ratio_idc == 255){
        w.appendBits(sar_width, 16);
        w.appendBits(sar_height, 16);
      }
    }
    w.appendBits(overscan_info_present_flag, 1);
    if (overscan_info_present_flag){w.appendBits(overscan_appropriate_flag, 1);}
    w.appendBits(video_signal_type_present_flag, 1);
    if (video_signal_type_present_flag){
      w.appendBits(video_format, 3);
      w.appendBits(video_full_range_flag, 1);
      w.appendBits(colour_description_present_flag, 1);
      if (colour_description_present_flag){
        w.appendBits(colour_primaries, 8);
        w.appendBits(transfer_characteristics, 8);
        w.appendBits(matrix_coefficients, 8);
      }
    }
    w.appendBits(chroma_loc_info_present_flag, 1);
    if (chroma_loc_info_present_flag){
      w.appendUnsignedGolomb(chroma_sample_loc_type_top_field);
      w.appendUnsignedGolomb(chroma_sample_loc_type_bottom_field);
    }
    w.appendBits(timing_info_present_flag, 1);
    if (timing_info_present_flag){
      w.appendBits(num_units_in_tick, 32);
      w.appendBits(time_scale, 32);
      w.appendBits(fixed_frame_rate_flag, 1);
    }
    w.appendBits(nal_hrd_parameters_present_flag, 1);
    if (nal_hrd_parameters_present_flag){nal_hrd.write(w);}
    w.appendBits(vcl_hrd_parameters_present_flag, 1);
    if (vcl_hrd_parameters_present_flag){vcl_hrd.write(w);}
    if (nal_hrd_parameters_present_flag || vcl_hrd_parameters_present_flag){w.appendBits(low_delay_hrd_flag, 1);}
    w.appendBits(pic_struct_present_flag, 1);
    w.appendBits(bitstream_restriction_flag, 1);
    if (bitstream_restriction_flag){
      w.appendBits(motion_vectors_over_pic_boundaries_flag, 1);
      w.appendUnsignedGolomb(max_bytes_per_pic_denom);
      w.appendUnsignedGolomb(max_bits_per_mb_denom);
      w.appendUnsignedGolomb(log2_max_mv_length_horizontal);
      w.appendUnsignedGolomb(log2_max_mv_length_vertical);
      w.appendUnsignedGolomb(max_num_reorder_frames);
      w.appendUnsignedGolomb(max_dec_frame_buffering);
    }
  }

  static const char *const videoFormats[] = {"Component", "PAL", "NTSC", "SECAM", "MAC", "Unspecified", "Unknown", "Unknown"};

  // Prints a group only when its present flag is set. The title stands at indent, the fields two
  // columns further in and the HRD blocks four, so the SPS passing 2 gives columns 2, 4 and 6.
  void vuiInfo::printTo(std::ostream &out, size_t indent) const{
    std::string in(indent + 2, ' ');
    out << std::string(indent, ' ') << "Vui parameters" << std::endl;
    out << in << "aspect_ratio_info_present_flag: " << aspect_ratio_info_present_flag << std::endl;
    if (aspect_ratio_info_present_flag){
      out << in << "aspect_ratio_idc: " << (int)aspect_ratio_idc << std::endl;
      if (aspect_ratio_idc == 255){
        out << in << "sar_width: " << sar_width << std::endl;
        out << in << "sar_height: " << sar_height << std::endl;
      }
    }
    out << in << "overscan_info_present_flag: " << overscan_info_present_flag << std::endl;
    if (overscan_info_present_flag){
      out << in << "overscan_appropriate_present_flag: " << overscan_appropriate_flag << std::endl;
    }
    out << in << "video_signal_type_present_flag: " << video_signal_type_present_flag << std::endl;
    if (video_signal_type_present_flag){
      out << in << "video_format: " << Codec::nameOf(videoFormats, video_format, "Unknown") << std::endl;
      out << in << "video_full_range_flag: " << video_full_range_flag << std::endl;
      out << in << "colour_description_present_flag: " << colour_description_present_flag << std::endl;
      if (colour_description_present_flag){
        out << in << "colour_primaries: " << (int)colour_primaries << std::endl;
        out << in << "transfer_characteristics: " << (int)transfer_characteristics << std::endl;
        out << in << "matrix_coefficients: " << (int)matrix_coefficients << std::endl;
      }
    }
    out << in << "chroma_loc_info_present_flag: " << chroma_loc_info_present_flag << std::endl;
    if (chroma_loc_info_present_flag){
      out << in << "chroma_sample_loc_type_top_field" << chroma_sample_loc_type_top_field << std::endl;
      out << in << "chroma_sample_loc_type_bottom_field" << chroma_sample_loc_type_bottom_field << std::endl;
    }
    out << in << "timing_info_present_flag: " << timing_info_present_flag << std::endl;
    if (timing_info_present_flag){
      out << in << "num_units_in_tick: " << num_units_in_tick << std::endl;
      out << in << "time_scale: " << time_scale << std::endl;
      out << in << "fixed_frame_rate_flag: " << fixed_frame_rate_flag << std::endl;
    }
    out << in << "nal_hrd_parameters_present_flag: " << nal_hrd_parameters_present_flag << std::endl;
    if (nal_hrd_parameters_present_flag){nal_hrd.printTo(out, indent + 4);}
    out << in << "vcl_hrd_parameters_present_flag: " << vcl_hrd_parameters_present_flag << std::endl;
    if (vcl_hrd_parameters_present_flag){vcl_hrd.printTo(out, indent + 4);}
    if (nal_hrd_parameters_present_flag || vcl_hrd_parameters_present_flag){
      out << in << "low_delay_hrd_flag: " << low_delay_hrd_flag << std::endl;
    }
    out << in << "pic_struct_present_flag: " << pic_struct_present_flag << std::endl;
    out << in << "bitstream_restiction_flag: " << bitstream_restriction_flag << std::endl;
    if (bitstream_restriction_flag){
      out << in << "motion_vectors_over_pic_boundaries_flag: " << motion_vectors_over_pic_boundaries_flag << std::endl;
      out << in << "max_bytes_per_pic_denom: " << max_bytes_per_pic_denom << std::endl;
      out << in << "max_bits_per_mb_denom: " << max_bits_per_mb_denom << std::endl;
      out << in << "log2_max_mv_length_horizontal: " << log2_max_mv_length_horizontal << std::endl;
      out << in << "log2_max_mv_length_vertical: " << log2_max_mv_length_vertical << std::endl;
      out << in << "num_reorder_frames: " << max_num_reorder_frames << std::endl;
      out << in << "max_dec_frame_buffering: " << max_dec_frame_buffering << std::endl;
    }
  }

  // scaling_list(): the entries in coded order; nextScale 0 ends the delta
  // coding and repeats the last entry. Returns the index where that happened.
  static uint8_t readScalingList(Codec::fieldReader &r, std::vector<uint64_t> &list, size_t size, uint8_t &useDefault){
    // Each list starts from a predecessor of 8. With deltas +8 and -16 the first entry becomes 16,
    // then nextScale drops to 0 at j = 1, so runEnd is 1 and entries 1 onwards repeat 16. The
    // stored list has its full length, and runEnd is what tells writeScalingList where the coded
    // deltas stopped.
    uint64_t lastScale = 8, nextScale = 8;
    uint8_t runEnd = (uint8_t)size;
    list.assign(size, 0);
    useDefault = 0;
    for (size_t j = 0; j < size; ++j){
      if (nextScale){
        int64_t delta = r.se();
        // Masking gives the modulo-256 arithmetic of the standard, negative results included: 8
        // with a delta of -9 yields 255.
        nextScale = (lastScale + (uint64_t)delta) & 0xFF;
        // A first delta of -8 gives 0 at j = 0, which asks for the default matrix. As nextScale is
        // then 0, this branch is not entered again and the flag survives. The list itself is
        // filled with 8s, which are not the default matrix values.
        useDefault = (j == 0 && nextScale == 0);
        if (!nextScale){runEnd = (uint8_t)j;}
      }
      // Stored entries are never 0: lastScale starts at 8 and is only replaced by a nonzero value.
      list[j] = nextScale ? nextScale : lastScale;
      lastScale = list[j];
    }
    return runEnd;
  }

  // The smallest delta_scale that steps from `from` to `to` modulo 256.
  static int64_t scaleDelta(uint64_t from, uint64_t to){
    // The subtraction is unsigned and wraps, so the mask leaves the forward distance, 0 to 255.
    // Distances above 127 are taken backwards: 8 to 0 gives 248 and becomes -8, while 250 to 4
    // gives 10.
    int64_t d = (int64_t)((to - from) & 0xFF);
    return d > 127 ? d - 256 : d;
  }

  // Turns a stored list back into deltas, again starting from 8. A list of 16s with runEnd 1 is
  // written as +8 and -16, and the reader fills in the rest. When runEnd equals the list size,
  // each entry gets a delta of its own.
  static void writeScalingList(Utils::bitWriter &w, const std::vector<uint64_t> &list, uint8_t runEnd){
    uint64_t lastScale = 8;
    for (size_t j = 0; j < list.size(); ++j){
      if (j == runEnd){
        w.appendSignedGolomb(scaleDelta(lastScale, 0));
        return;
      }
      w.appendSignedGolomb(scaleDelta(lastScale, list[j]));
      lastScale = list[j];
    }
  }

  // The first six lists are 4x4 and the rest 8x8, so a count of 8 gives two 8x8 lists and 12 gives
  // six. The vectors are sized before the loop, which keeps the indices i and i - 6 inside them.
  void scalingLists::readLists(Codec::fieldReader &r, uint64_t count){
    scalingListCount = count;
    scalingList4x4Count = 6;
    scalingList8x8Count = count > 6 ? count - 6 : 0;
    scaling_list_present_flag.assign(count, 0);
    scalingMatrix4x4.assign(6, std::vector<uint64_t>());
    useDefaultScalingMatrix4x4Flag.assign(6, 0);
    runEnd4x4.assign(6, 16);
    scalingMatrix8x8.assign(scalingList8x8Count, std::vector<uint64_t>());
    useDefaultScalingMatrix8x8Flag.assign(scalingList8x8Count, 0);
    runEnd8x8.assign(scalingList8x8Count, 64);
    for (uint64_t i = 0; i < count; ++i){
      scaling_list_present_flag[i] = r.flag();
      // An absent list has no bits beyond its flag. Its matrix stays an empty vector, unlike that
      // of a present list which asks for defaults, so code using the matrices must check the flag
      // or the size first.
      if (!scaling_list_present_flag[i]){continue;}
      if (i < 6){
        runEnd4x4[i] = readScalingList(r, scalingMatrix4x4[i], 16, useDefaultScalingMatrix4x4Flag[i]);
      }else{
        runEnd8x8[i - 6] = readScalingList(r, scalingMatrix8x8[i - 6], 64, useDefaultScalingMatrix8x8Flag[i - 6]);
      }
    }
  }

  // An index past the end of the flag vector is written as absent, so that vector may be shorter
  // than scalingListCount. A set flag, however, needs its matrix and runEnd entry to exist.
  void scalingLists::writeLists(Utils::bitWriter &w) const{
    for (uint64_t i = 0; i < scalingListCount; ++i){
      bool present = i < scaling_list_present_flag.size() && scaling_list_present_flag[i];
      w.appendBits(present, 1);
      if (!present){continue;}
      if (i < 6){
        writeScalingList(w, scalingMatrix4x4[i], runEnd4x4[i]);
      }else{
        writeScalingList(w, scalingMatrix8x8[i - 6], runEnd8x8[i - 6]);
      }
    }
  }

  void scalingLists::printLists(std::ostream &out, const char *flagName, size_t defaultIndent) const{
    std::string def(defaultIndent, ' ');
    for (uint64_t i = 0; i < scaling_list_present_flag.size(); ++i){
      out << "    " << flagName << "[" << i << "]: " << (int)scaling_list_present_flag[i] << std::endl;
      if (!scaling_list_present_flag[i]){continue;}
      bool small = i < 6;
      size_t k = small ? i : i - 6;
      const std::vector<uint64_t> &list = small ? scalingMatrix4x4[k] : scalingMatrix8x8[k];
      const char *name = small ? "scalingMatrix4x4" : "scalingMatrix8x8";
      for (size_t j = 0; j < list.size(); ++j){out << "      " << name << "[" << k << "][" << j << "]: " << list[j] << std::endl;}
      out << def << (small ? "useDefaultScalingMatrix4x4Flag[" : "useDefaultScalingMatrix8x8Flag[") << k << "]: "
          << (int)(small ? useDefaultScalingMatrix4x4Flag[k] : useDefaultScalingMatrix8x8Flag[k]) << std::endl;
    }
  }

  spsUnit::spsUnit(const char *data, size_t len) : nalUnit(data, len){parse();}

  // Tells whether the SPS carries the block from chroma_format_idc to the scaling lists. parse,
  // printTo and encode all ask here, which keeps them agreed on whether those bits exist. Changing
  // profile_idc across this boundary therefore changes the layout that encode writes.
  bool spsUnit::isHighProfile() const{
    switch (profile_idc){
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: return true;
    default: return false;
    }
  }

  // Reads the fields in coded order and computes the derived values once their inputs are known.
  // Earlier fields decide whether later ones are present, so the reads cannot be reordered.
  // Derived members are not refreshed when a coded field is changed afterwards.
  void spsUnit::parse(){
    Utils::bitstream bits;
    loadRbsp(bits);
    Codec::fieldReader r(bits);
    profile_idc = r.u(8);
    constraint_set0_flag = r.flag();
    constraint_set1_flag = r.flag();
    constraint_set2_flag = r.flag();
    constraint_set3_flag = r.flag();
    constraint_set4_flag = r.flag();
    constraint_set5_flag = r.flag();
    // Two reserved bits complete the constraint byte. Their value is dropped, and encode writes
    // zeros in their place.
    r.u(2);
    level_idc = r.u(8);
    seq_parameter_set_id = r.ue();
    if (isHighProfile()){
      chroma_format_idc = r.ue();
      if (chroma_format_idc == 3){separate_colour_plane_flag = r.flag();}
      switch (chroma_format_idc){
      case 1: SubWidthC = 2; SubHeightC = 2; break;
      case 2: SubWidthC = 2; SubHeightC = 1; break;
      // With separate colour planes each plane is coded like luma, so there is no chroma block
      // size and both factors become 0, the same as for monochrome.
      case 3: SubWidthC = separate_colour_plane_flag ? 0 : 1; SubHeightC = SubWidthC; break;
      default: SubWidthC = 0; SubHeightC = 0; break;
      }
      // Zero factors are kept out of the division. Testing SubWidthC is enough for both lines,
      // because the switch sets the two factors to 0 only together. 4:2:0 gives 8 by 8 chroma
      // samples per macroblock, 4:2:2 gives 8 wide by 16 high.
      MbWidthC = SubWidthC ? 16 / SubWidthC : 0;
      MbHeightC = SubWidthC ? 16 / SubHeightC : 0;
      bit_depth_luma_minus8 = r.ue();
      BitDepthY = bit_depth_luma_minus8 + 8;
      QpBdOffsetY = 6 * bit_depth_luma_minus8;
      bit_depth_chroma_minus8 = r.ue();
      BitDepthC = bit_depth_chroma_minus8 + 8;
      QpBdOffsetC = 6 * bit_depth_chroma_minus8;
      // Bits of an uncompressed macroblock: 256 luma samples plus two chroma blocks. For 8-bit
      // 4:2:0 that is 256 * 8 + 2 * 8 * 8 * 8 = 3072.
      RawMbBits = 256 * BitDepthY + 2 * (uint64_t)MbWidthC * MbHeightC * BitDepthC;
      qpprime_y_zero_transform_bypass_flag = r.flag();
      seq_scaling_matrix_present_flag = r.flag();
      if (seq_scaling_matrix_present_flag){readLists(r, chroma_format_idc == 3 ? 12 : 8);}
    }
    log2_max_frame_num_minus4 = r.ue();
    // The exponent is kept at 63 or below, the most that fits an unsigned 64-bit number. Larger
    // coded values give 0 instead of a shift past the width. A coded 0 gives 16.
    MaxFrameNum = log2_max_frame_num_minus4 < 60 ? Codec::pow2(log2_max_frame_num_minus4 + 4) : 0;
    pic_order_cnt_type = r.ue();
    if (pic_order_cnt_type == 0){
      log2_max_pic_order_cnt_lsb_minus4 = r.ue();
      MaxPicOrderCntLsb =
          log2_max_pic_order_cnt_lsb_minus4 < 60 ? Codec::pow2(log2_max_pic_order_cnt_lsb_minus4 + 4) : 0;
    }else if (pic_order_cnt_type == 1){
      WARN_MSG("picOrderCntType == 1 encountered, which has not-yet implemented parameters");
      // The type 1 parameters are not read, so the position of what follows them is unknown and
      // parsing stops. Clearing parsedToEnd makes encode return an empty string rather than write
      // members that were never read.
      parsedToEnd = false;
      complete = false;
      return;
    }
    max_num_ref_frames = r.ue();
    gaps_in_frame_num_value_allowed_flag = r.flag();
    pic_width_in_mbs_minus1 = r.ue();
    // A coded 119 is 120 macroblocks and 1920 luma samples, with 960 chroma samples when MbWidthC
    // is 8. This function sets MbWidthC only in the high-profile branch above; for other profiles
    // it has its value from before the parse.
    PicWidthInMbs = pic_width_in_mbs_minus1 + 1;
    PicWidthInSamplesL = 16 * PicWidthInMbs;
    PicWidthInSamplesC = PicWidthInMbs * MbWidthC;
    pic_height_in_map_units_minus1 = r.ue();
    PicHeightInMapUnits = pic_height_in_map_units_minus1 + 1;
    PicSizeInMapUnits = PicWidthInMbs * PicHeightInMapUnits;
    frame_mbs_only_flag = r.flag();
    // A map unit is one macroblock row in a frame-only stream and a pair of rows otherwise. 34
    // units with the flag at 0 make 68 rows, or 1088 luma lines.
    FrameHeightInMbs = (2 - frame_mbs_only_flag) * PicHeightInMapUnits;
    if (!frame_mbs_only_flag){mb_adaptive_frame_field_flag = r.flag();}
    direct_8x8_inference_flag = r.flag();
    frame_cropping_flag = r.flag();
    if (frame_cropping_flag){
      frame_crop_left_offset = r.ue();
      frame_crop_right_offset = r.ue();
      frame_crop_top_offset = r.ue();
      frame_crop_bottom_offset = r.ue();
    }
    vui_parameters_present_flag = r.flag();
    // The same reader is passed on because the VUI starts at the very next bit, with no byte
    // alignment in between.
    if (vui_parameters_present_flag){vui.read(r);}
    complete = r.whole();
  }

  // Hex mode and the fill character stay set on a stream until changed, so both are put back for
  // whatever prints next. The width applies to one output only and needs no reset.
  static void printHex2(std::ostream &out, unsigned v){
    out << "0x" << std::hex << std::setw(2) << std::setfill('0') << v << std::dec << std::setfill(' ');
  }

  // Gives a suffix for the printout and nothing more: parse stores an out-of-range value as read,
  // and encode writes it again.
  static const char *invalidAbove(uint64_t v, uint64_t max){return v > max ? " INVALID" : "";}

  // Lines with an arrow show values computed by parse, the others show coded fields. Optional
  // fields are printed under the same conditions as parse reads them.
  void spsUnit::printTo(std::ostream &out) const{
    printFirstLine(out, " [Sequence Parameter Set] , ");
    out << "  profile_idc: ";
    printHex2(out, profile_idc);
    out << " (" << (int)profile_idc << ") = " << getProfileName() << std::endl;
    out << "  constraints: " << (constraint_set0_flag ? "0 " : "") << (constraint_set1_flag ? "1 " : "")
        << (constraint_set2_flag ? "2 " : "") << (constraint_set3_flag ? "3 " : "")
        << (constraint_set4_flag ? "4 " : "") << (constraint_set5_flag ? "5" : "") << std::endl;
    out << "  level_idc: ";
    printHex2(out, level_idc);
    out << " (" << (int)level_idc << ") = " << getLevelName() << std::endl;
    out << "  seq_parameter_set_id: " << seq_parameter_set_id << invalidAbove(seq_parameter_set_id, 31) << std::endl;
    if (isHighProfile()){
      out << "  chroma_format_idc: " << chroma_format_idc << " = " << getChromaFormatName() << std::endl;
      if (chroma_format_idc == 3){out << "  separate_colour_plane_flag: " << separate_colour_plane_flag << std::endl;}
      out << "  bit_depth_luma_minus_8: " << bit_depth_luma_minus8 << invalidAbove(bit_depth_luma_minus8, 6) << std::endl;
      out << "    -> BitDepth_Y: " << BitDepthY << std::endl;
      out << "    -> QpBdOffset_Y: " << QpBdOffsetY << std::endl;
      out << "  bit_depth_chroma_minus_8: " << bit_depth_chroma_minus8 << invalidAbove(bit_depth_chroma_minus8, 6)
          << std::endl;
      out << "    -> BitDepth_C: " << BitDepthC << std::endl;
      out << "    -> QpBdOffset_C: " << QpBdOffsetC << std::endl;
      out << "    -> RawMbBits: " << RawMbBits << std::endl;
      out << "  qpprime_y_zero-transform_bypass_flag: " << qpprime_y_zero_transform_bypass_flag << std::endl;
      out << "  seq_scaling_matrix_present_flag: " << seq_scaling_matrix_present_flag << std::endl;
      if (seq_scaling_matrix_present_flag){printLists(out, "seq_scaling_list_present_flag", 2);}
    }
    out << "  log2_max_frame_num_minus4: " << log2_max_frame_num_minus4 << invalidAbove(log2_max_frame_num_minus4, 12)
        << std::endl;
    out << "    -> MaxFrameNum: " << MaxFrameNum << std::endl;
    out << "  pic_order_cnt_type: " << pic_order_cnt_type << invalidAbove(pic_order_cnt_type, 2) << std::endl;
    if (pic_order_cnt_type == 0){
      out << "  log2_max_pic_order_cnt_lsb_minus4: " << log2_max_pic_order_cnt_lsb_minus4
          << invalidAbove(log2_max_pic_order_cnt_lsb_minus4, 12) << std::endl;
      out << "    -> MaxPicOrderCntLsb: " << MaxPicOrderCntLsb << std::endl;
    }
    out << "  max_num_ref_frames: " << max_num_ref_frames << std::endl;
    out << "  gaps_in_frame_num_value_allowed_flag: " << gaps_in_frame_num_value_allowed_flag << std::endl;
    out << "  pic_width_in_mbs_minus_1: " << pic_width_in_mbs_minus1 << std::endl;
    out << "    -> PicWidthInMbs: " << PicWidthInMbs << std::endl;
    out << "    -> PicWidthInSamples_L: " << PicWidthInSamplesL << std::endl;
    out << "    -> PicWidthInSamples_C: " << PicWidthInSamplesC << std::endl;
    out << "  pic_height_in_map_units_minus_1: " << pic_height_in_map_units_minus1 << std::endl;
    out << "    -> PicHeightInMapUnits: " << PicHeightInMapUnits << std::endl;
    out << "    -> PicSizeInMapUnits: " << PicSizeInMapUnits << std::endl;
    out << "  frame_mbs_only_flag: " << frame_mbs_only_flag << std::endl;
    out << "    -> FrameHeightInMbs: " << FrameHeightInMbs << std::endl;
    if (!frame_mbs_only_flag){out << "  mb_adaptive_frame_field_flag: " << mb_adaptive_frame_field_flag << std::endl;}
    out << "  direct_8x8_inference_flag: " << direct_8x8_inference_flag << std::endl;
    out << "  frame_cropping_flag: " << frame_cropping_flag << std::endl;
    if (frame_cropping_flag){
      out << "  frame_crop_left_offset: " << frame_crop_left_offset << std::endl;
      out << "  frame_crop_right_offset: " << frame_crop_right_offset << std::endl;
      out << "  frame_crop_top_offset: " << frame_crop_top_offset << std::endl;
      out << "  frame_crop_bottom_offset: " << frame_crop_bottom_offset << std::endl;
    }
    out << "  vui_parameter_present_flag: " << vui_parameters_present_flag << std::endl;
    if (vui_parameters_present_flag){vui.printTo(out, 2);}
  }

  // Builds the whole unit from the coded members only. Derived values such as BitDepthY or
  // PicWidthInMbs are not consulted, so an edit has to go into the coded field to reach the
  // output. The order and conditions must follow parse.
  std::string spsUnit::encode() const{
    if (!parsedToEnd){return std::string();}
    Utils::bitWriter w;
    w.appendBits(0x07, 8);
    w.appendBits(profile_idc, 8);
    w.appendBits(constraint_set0_flag, 1);
    w.appendBits(constraint_set1_flag, 1);
    w.appendBits(constraint_set2_flag, 1);
    w.appendBits(constraint_set3_flag, 1);
    w.appendBits(constraint_set4_flag, 1);
    w.appendBits(constraint_set5_flag, 1);
    w.appendBits(0, 2);
    w.appendBits(level_idc, 8);
    w.appendUnsignedGolomb(seq_parameter_set_id);
    if (isHighProfile()){
      w.appendUnsignedGolomb(chroma_format_idc);
      if (chroma_format_idc == 3){w.appendBits(separate_colour_plane_flag, 1);}
      w.appendUnsignedGolomb(bit_depth_luma_minus8);
      w.appendUnsignedGolomb(bit_depth_chroma_minus8);
      w.appendBits(qpprime_y_zero_transform_bypass_flag, 1);
      w.appendBits(seq_scaling_matrix_present_flag, 1);
      if (seq_scaling_matrix_present_flag){writeLists(w);}
    }
    w.appendUnsignedGolomb(log2_max_frame_num_minus4);
    w.appendUnsignedGolomb(pic_order_cnt_type);
    if (pic_order_cnt_type == 0){w.appendUnsignedGolomb(log2_max_pic_order_cnt_lsb_minus4);}
    w.appendUnsignedGolomb(max_num_ref_frames);
    w.appendBits(gaps_in_frame_num_value_allowed_flag, 1);
    w.appendUnsignedGolomb(pic_width_in_mbs_minus1);
    w.appendUnsignedGolomb(pic_height_in_map_units_minus1);
    w.appendBits(frame_mbs_only_flag, 1);
    if (!frame_mbs_only_flag){w.appendBits(mb_adaptive_frame_field_flag, 1);}
    w.appendBits(direct_8x8_inference_flag, 1);
    w.appendBits(frame_cropping_flag, 1);
    if (frame_cropping_flag){
      w.appendUnsignedGolomb(frame_crop_left_offset);
      w.appendUnsignedGolomb(frame_crop_right_offset);
      w.appendUnsignedGolomb(frame_crop_top_offset);
      w.appendUnsignedGolomb(frame_crop_bottom_offset);
    }
    w.appendBits(vui_parameters_present_flag, 1);
    if (vui_parameters_present_flag){vui.write(w);}
    w.appendBits(1, 1);
    // Emulation prevention looks at patterns of finished bytes, so it has to come after all the
    // bits are in place.
    return Codec::preventEmulation(w.str());
  }

  // Inserting 0x08 at index 4 turns ue(0), the single 1 bit at the top of
  // byte 4, into ue(16). That holds only when no emulation-prevention byte
  // sits in bytes 1 to 4 and byte 4 starts with that bit.
  void spsUnit::renumberSps(size_t){
    // A nonzero id is left alone, which also makes a second call do nothing once the first has set
    // 16.
    if (seq_parameter_set_id){return;}
    // Byte 4 follows the header, profile, constraint and level bytes, and is where the id starts.
    // The size test comes first so that payload[4] exists when it is read.
    if (payload.size() <= 4 || !((uint8_t)payload[4] & 0x80) || Codec::hasEmulationByte(payload, 1, 1, 4)){
      INFO_MSG("SPS does not hold seq_parameter_set_id 0 at byte 4; not renumbered");
      return;
    }
    // 0x08 followed by the old 1 bit reads 0000 1 0001, which is 17 - 1 = 16. Exactly one byte is
    // added, so the later fields keep their bit alignment. As 0x08 is above 3 and the next byte is
    // at least 0x80, no new emulation pattern arises.
    Codec::insertByte(payload, 4, 0x08);
    seq_parameter_set_id = 16;
  }

  // The number alone does not settle the name: constraint flag 1 narrows baseline, and flag 3
  // turns the 10-bit, 4:2:2 and 4:4:4 profiles into their intra forms.
  const char *spsUnit::getProfileName() const{
    switch (profile_idc){
    case 66: return constraint_set1_flag ? "Constrained baseline" : "Baseline";
    case 77: return "Main";
    case 88: return "Extended";
    case 100: return "High";
    case 110: return constraint_set3_flag ? "High-10 Intra" : "High-10";
    case 122: return constraint_set3_flag ? "High-4:2:2 Intra" : "High-4:2:2";
    case 244: return constraint_set3_flag ? "High-4:4:4 Intra" : "High-4:4:4";
    case 44: return "CAVLC 4:4:4 Intra";
    default: return "Unknown";
    }
  }

  // level_idc is ten times the level number, so 31 is 3.1. Level 1b is the exception, with two
  // codings: 9, or 11 with a constraint flag.
  const char *spsUnit::getLevelName() const{
    switch (level_idc){
    case 9: return "1b";
    case 10: return "1";
    // constraint_set3_flag marks level 1b only in the profiles without intra
    // variants; in the others it marks an intra profile.
    case 11: return constraint_set3_flag && (profile_idc == 66 || profile_idc == 77 || profile_idc == 88) ? "1b" : "1.1";
    case 12: return "1.2";
    case 13: return "1.3";
    case 20: return "2";
    case 21: return "2.1";
    case 22: return "2.2";
    case 30: return "3";
    case 31: return "3.1";
    case 32: return "3.2";
    case 40: return "4";
    case 41: return "4.1";
    case 42: return "4.2";
    case 50: return "5";
    case 51: return "5.1";
    case 52: return "5.2";
    case 60: return "6";
    case 61: return "6.1";
    case 62: return "6.2";
    default: return "Unknown";
    }
  }

  static const char *const chromaNames[] = {"4:0:0 (Monochrome)", "4:2:0 (Quarter chroma)", "4:2:2 (Half chroma)",
                                            "4:4:4 (Full chroma)"};

  // chroma_format_idc is a Golomb code and can exceed 3, which is why the lookup passes a fallback
  // name.
  const char *spsUnit::getChromaFormatName() const{return Codec::nameOf(chromaNames, chroma_format_idc, "Unknown");}
}// namespace h264
