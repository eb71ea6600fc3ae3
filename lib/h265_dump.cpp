/*
 * Writes VPS and SPS units as text, one line per syntax element, in bitstream order. Each
 * toPrettyString loads its unit into a fresh bitstream, skips the header and walks on, while the
 * helpers read from that same bitstream and return or append their lines, so each must be called
 * exactly where its structure starts. Values read early, such as the sub-layer count and the
 * presence flags, decide which elements follow. A count above its maximum ends the dump with the
 * text gathered so far.
 */
#include "h265.h"
#include "defines.h"
#include <algorithm>
#include <sstream>

namespace{
  // Together with the 6-bit layer id this bounds the flag lines of a VPS dump to 1023 * 64 =
  // 65472.
  const uint64_t maxLayerSetsMinus1 = 1023; // vps_num_layer_sets_minus1

  /// Lines "<indent><label><value>" of one dump.
  struct Lines{
    // Callers pass the read itself as the value, so every element is consumed as it is printed.
    // Keep to one read per call: C++ does not fix the order in which arguments are evaluated, and
    // two reads could swap.
    std::stringstream out;
    void put(size_t indent, const std::string &label, uint64_t value, bool hex = false){
      out << std::string(indent, ' ') << label;
      if (hex){
        // The base is set back to decimal at once, as it would otherwise stick to every later
        // number in the dump.
        out << std::hex << value << std::dec;
      }else{
        out << value;
      }
      out << "\n";
    }
    void header(size_t indent, const std::string &label){out << std::string(indent, ' ') << label << "\n";}
  };

  std::string indexed(const char *name, uint64_t k){return std::string(name) + "[" + std::to_string(k) + "]: ";}

  /// The three sub-layer ordering rows for k from (flag ? 0 : M) to M.
  void orderingInfo(Utils::bitstream &bs, Lines &l, size_t indent, unsigned m, bool all, const char *prefix){
    std::string p(prefix);
    // Without the flag the stream holds a single group, which belongs to the highest sub-layer.
    // For m = 2 that is three codes labelled [2]; with the flag it is nine, labelled [0] to [2].
    for (unsigned k = all ? 0 : m; k <= m; ++k){
      l.put(indent, indexed((p + "_max_dec_pic_buffering_minus1").c_str(), k), bs.getUnsignedGolomb());
      l.put(indent, indexed((p + "_max_num_reorder_pics").c_str(), k), bs.getUnsignedGolomb());
      l.put(indent, indexed((p + "_max_latency_increase_plus1").c_str(), k), bs.getUnsignedGolomb());
    }
  }
}// namespace

namespace h265{
  std::string printProfileTierLevel(Utils::bitstream &bs, unsigned maxSubLayersMinus1, size_t indent){
    // The clamp keeps k inside the arrays of 8 below. The callers here pass a 3-bit field, which
    // is at most 7 already.
    unsigned m = std::min(maxSubLayersMinus1, 7u);
    Lines l;
    size_t i = indent;
    // The general part has a fixed size: 88 bits of profile data up to the 44 reserved bits, then
    // 8 bits of level.
    l.put(i, "general_profile_space: ", bs.get(2));
    l.put(i, "general_tier_flag: ", bs.get(1));
    l.put(i, "general_profile_idc: ", bs.get(5));
    l.put(i, "general_profile_compatibility_flags: 0x", bs.get(32), true);
    l.put(i, "general_progressive_source_flag: ", bs.get(1));
    l.put(i, "general_interlaced_source_flag: ", bs.get(1));
    l.put(i, "general_non_packed_constraint_flag: ", bs.get(1));
    l.put(i, "general_frame_only_constraint_flag: ", bs.get(1));
    l.put(i, "general_reserved_zero_44bits: ", bs.get(44));
    l.put(i, "general_level_idc: ", bs.get(8));
    // The presence flags of all sub-layers come before the data of the first, so they have to be
    // remembered until the second loop.
    bool profile[8] = {false}, level[8] = {false};
    for (unsigned k = 0; k < m; ++k){
      profile[k] = bs.get(1);
      level[k] = bs.get(1);
      l.put(i + 1, indexed("sub_layer_profile_present_flag", k), profile[k]);
      l.put(i + 1, indexed("sub_layer_level_present_flag", k), level[k]);
    }
    // Once there is any sub-layer, the flag pairs are padded to eight, 16 bits in all. For m = 2
    // that is two pairs of flags and six reserved pairs; for m = 0 nothing is stored, hence the
    // test of m.
    for (unsigned k = m; m && k < 8; ++k){l.put(i + 1, indexed("reserved_zero_2_bits", k), bs.get(2));}
    for (unsigned k = 0; k < m; ++k){
      l.header(i + 1, "sub_layer[" + std::to_string(k) + "]:");
      // A sub-layer takes 88 bits when its profile is present and 8 more when its level is. One
      // with neither flag gets only its heading.
      if (profile[k]){
        l.put(i + 2, "sub_layer_profile_space: ", bs.get(2));
        l.put(i + 2, "sub_layer_tier_flag: ", bs.get(1));
        l.put(i + 2, "sub_layer_profile_idc: ", bs.get(5));
        l.put(i + 2, "sub_layer_profile_compatibility_flags: ", bs.get(32), true);
        l.put(i + 2, "sub_layer_progressive_source_flag: ", bs.get(1));
        l.put(i + 2, "sub_layer_interlaced_source_flag: ", bs.get(1));
        l.put(i + 2, "sub_layer_non_packed_constraint_flag: ", bs.get(1));
        l.put(i + 2, "sub_layer_frame_only_constraint_flag: ", bs.get(1));
        l.put(i + 2, "sub_layer_reserved_zero_44bits: ", bs.get(44));
      }
      if (level[k]){l.put(i + 2, "sub_layer_level_idc: ", bs.get(8));}
    }
    return l.out.str();
  }

  // Stops after the aspect ratio and leaves the rest of the VUI unread, so the caller cannot go on
  // reading elements behind it; the SPS dump calls it last.
  std::string printVuiParameters(Utils::bitstream &bs, size_t indent){
    Lines l;
    bool aspect = bs.get(1);
    l.put(indent, "aspect_ratio_info_present_flag: ", aspect);
    if (aspect){
      uint64_t idc = bs.get(8);
      l.put(indent, "aspect_ratio_idc: ", idc);
      // 255 means the ratio is given explicitly, as two 16-bit numbers. Other values are indexes
      // with nothing behind them.
      if (idc == 255){
        l.put(indent, "sar_width: ", bs.get(16));
        l.put(indent, "sar_height: ", bs.get(16));
      }
    }
    return l.out.str();
  }

  std::string vpsUnit::toPrettyString(size_t indent) const{
    Utils::bitstream bs;
    bs.append(data);
    // The NAL header of H.265 is two bytes long, and data still includes it.
    bs.skip(16);
    Lines l;
    size_t i = indent;
    l.put(i, "vps_video_parameter_set_id: ", bs.get(4));
    l.put(i, "vps_reserved_three_2bits: ", bs.get(2));
    l.put(i, "vps_max_layers_minus1: ", bs.get(6));
    // Kept because it sizes both profile_tier_level() and the ordering rows; a wrong value would
    // shift every element after them.
    unsigned m = bs.get(3);
    l.put(i, "vps_max_sub_layers_minus1: ", m);
    l.put(i, "vps_temporal_id_nesting_flag: ", bs.get(1));
    l.put(i, "vps_reserved_0xffff_16bits: ", bs.get(16), true);
    l.header(i, "profile_tier_level(): ");
    l.out << printProfileTierLevel(bs, m, i + 1);
    bool all = bs.get(1);
    l.put(i, "vps_sub_layer_ordering_info_present_flag: ", all);
    orderingInfo(bs, l, i, m, all, "vps");
    uint64_t maxLayerId = bs.get(6);
    l.put(i, "vps_max_layer_id: ", maxLayerId);
    uint64_t layerSets = bs.getUnsignedGolomb();
    l.put(i, "vps_num_layer_sets_minus1: ", layerSets);
    if (overCap(layerSets, maxLayerSetsMinus1, "vps_num_layer_sets_minus1")){return l.out.str();}
    // Layer set 0 is not coded, so counting starts at 1. Testing bs.size() ends the loop soon
    // after the data runs out, even if the count promised many more sets. The inner bound is
    // inclusive because maxLayerId is the highest id, not a count.
    for (uint64_t a = 1; a <= layerSets && bs.size(); ++a){
      for (uint64_t b = 0; b <= maxLayerId; ++b){
        l.put(i, "layer_id_included_flag[" + std::to_string(a) + "][" + std::to_string(b) + "]: ", bs.get(1));
      }
    }
    // The dump ends with this flag; the timing fields it announces are not printed.
    l.put(i, "vps_timing_info_present_flag: ", bs.get(1));
    return l.out.str();
  }

  std::string spsUnit::toPrettyString(size_t indent) const{
    Utils::bitstream bs;
    bs.append(data);
    bs.skip(16);
    Lines l;
    size_t i = indent;
    l.put(i, "sps_video_parameter_set_id: ", bs.get(4));
    unsigned m = bs.get(3);
    l.put(i, "sps_max_sub_layers_minus1: ", m);
    l.put(i, "sps_temporal_id_nesting_flag: ", bs.get(1));
    l.header(i, "profile_tier_level(): ");
    l.out << printProfileTierLevel(bs, m, i + 1);
    l.put(i, "sps_seq_parameter_set_id: ", bs.getUnsignedGolomb());
    uint64_t chroma = bs.getUnsignedGolomb();
    l.put(i, "chroma_format_idc: ", chroma);
    // This flag exists in the stream only for chroma format 3 (4:4:4). Reading it for another
    // format would shift all that follows by one bit.
    if (chroma == 3){l.put(i, "separate_colour_plane_flag: ", bs.get(1));}
    l.put(i, "pic_width_in_luma_samples: ", bs.getUnsignedGolomb());
    l.put(i, "pic_height_in_luma_samples: ", bs.getUnsignedGolomb());
    bool window = bs.get(1);
    l.put(i, "conformance_window_flag: ", window);
    // The offsets are printed as coded; the width and height above are not reduced by them.
    if (window){
      l.put(i, "conf_window_left_offset: ", bs.getUnsignedGolomb());
      l.put(i, "conf_window_right_offset: ", bs.getUnsignedGolomb());
      l.put(i, "conf_window_top_offset: ", bs.getUnsignedGolomb());
      l.put(i, "conf_window_bottom_offset: ", bs.getUnsignedGolomb());
    }
    l.put(i, "bit_depth_luma_minus8: ", bs.getUnsignedGolomb());
    l.put(i, "bit_depth_chroma_minus8: ", bs.getUnsignedGolomb());
    l.put(i, "log2_max_pic_order_cnt_lsb_minus4: ", bs.getUnsignedGolomb());
    bool all = bs.get(1);
    l.put(i, "sps_sub_layer_ordering_info_present_flag: ", all);
    orderingInfo(bs, l, i + 1, m, all, "sps");
    l.put(i, "log2_min_luma_coding_block_size_minus3: ", bs.getUnsignedGolomb());
    l.put(i, "log2_diff_max_min_luma_coding_block_size: ", bs.getUnsignedGolomb());
    l.put(i, "log2_min_transform_block_size_minus2: ", bs.getUnsignedGolomb());
    l.put(i, "log2_diff_max_min_transform_block_size: ", bs.getUnsignedGolomb());
    l.put(i, "max_transform_hierarchy_depth_inter: ", bs.getUnsignedGolomb());
    l.put(i, "max_transform_hierarchy_depth_intra: ", bs.getUnsignedGolomb());
    bool scaling = bs.get(1);
    l.put(i, "scaling_list_enabled_flag: ", scaling);
    if (scaling){WARN_MSG("Not implemented scaling list in HEVC sps");}
    l.put(i, "amp_enabled_flag: ", bs.get(1));
    l.put(i, "sample_adaptive_offset_enabled_flag: ", bs.get(1));
    bool pcm = bs.get(1);
    l.put(i, "pcm_enabled_flag: ", pcm);
    if (pcm){WARN_MSG("Not implemented pcm_enabled in HEVC sps");}
    uint64_t sets = bs.getUnsignedGolomb();
    l.put(i, "num_short_term_ref_pic_sets: ", sets);
    if (overCap(sets, 64, "num_short_term_ref_pic_sets")){return l.out.str();}
    // One table serves the whole loop, because a set may be predicted from an earlier one and its
    // number of flags depends on that set's size. The sets must therefore be read in order from 0.
    stRefPicSets tables;
    for (uint64_t k = 0; k < sets; ++k){
      l.header(i, "short_term_ref_pic_set(" + std::to_string(k) + "):");
      l.out << printShortTermRefPicSet(bs, k, sets, i + 1, tables);
      // Tested after the text is appended, so the dump still shows the count that was too large.
      // Reading on would be pointless, as the position of the next element is unknown.
      if (tables.capped()){return l.out.str();}
    }
    bool longTerm = bs.get(1);
    l.put(i, "long_term_ref_pics_present_flag: ", longTerm);
    if (longTerm){WARN_MSG("Implement longTermRefPics");}
    l.put(i, "sps_temporal_mvp_enabled_flag: ", bs.get(1));
    l.put(i, "strong_intra_smoothing_enabled_flag: ", bs.get(1));
    bool vui = bs.get(1);
    l.put(i, "vui_parameters_present_flag: ", vui);
    if (vui){
      l.header(i, "vui_parameters:");
      l.out << printVuiParameters(bs, i + 1);
    }
    return l.out.str();
  }
}// namespace h265
