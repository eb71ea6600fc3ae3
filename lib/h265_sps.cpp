/*
 * Reads an H.265 sequence parameter set bit by bit to get picture size, frame rate and profile
 * values, and moves some of them into an hvcC box. fillSummary and updateHvcc both run walkSps
 * over data the constructor has stripped of emulation prevention bytes. updateHvcc also passes a
 * record, which lets the walk continue beyond the timing information. The syntax holds no offsets,
 * so each field must be read or skipped in stream order: one wrong width shifts everything behind
 * it. An early return keeps the values gathered up to that point.
 */
#include "h265.h"
#include "defines.h"
#include "mp4_hvcc.h"
#include "nal.h"
#include <algorithm>

namespace{
  const uint64_t maxLongTermPics = 32; // num_long_term_ref_pics_sps
  const uint64_t maxCpbCntMinus1 = 31;

  /// What the hvcC record takes from an SPS besides the summary.
  struct recordFields{
    unsigned maxSubLayersMinus1 = 0;
    bool temporalIdNesting = false;
    uint64_t chromaFormatIdc = 0;
    uint64_t bitDepthLumaMinus8 = 0;
    uint64_t bitDepthChromaMinus8 = 0;
    bool restricted = false; ///< min_spatial_segmentation_idc was read
    uint64_t minSpatialSegmentationIdc = 0;
  };

  // Moves past n variable-length codes; their width is known only by decoding them, so a plain bit
  // skip can't do this.
  void skipUe(Utils::bitstream &bs, size_t n){
    for (size_t i = 0; i < n; ++i){bs.getUnsignedGolomb();}
  }

  /// hrd_parameters(1, maxSubLayersMinus1) of ISO/IEC 23008-2 E.2.2; false at a cap.
  bool skipHrdParameters(Utils::bitstream &bs, unsigned maxSubLayersMinus1){
    bool nal = bs.get(1), vcl = bs.get(1), subPic = false;
    // The sub-picture flag is in the stream only if one of the two parameter kinds is. Its value
    // also decides later how many codes each buffer entry holds.
    if (nal || vcl){
      subPic = bs.get(1);
      if (subPic){bs.skip(19);}
      bs.skip(8);
      if (subPic){bs.skip(4);}
      bs.skip(15);
    }
    for (unsigned i = 0; i <= maxSubLayersMinus1; ++i){
      // The second bit exists only when the first is 0; a set first bit implies it.
      bool fixedWithinCvs = bs.get(1) ? true : bs.get(1);
      bool lowDelay = false;
      if (fixedWithinCvs){
        bs.getUnsignedGolomb(); // elemental_duration_in_tc_minus1
      }else{
        lowDelay = bs.get(1);
      }
      // A low delay layer carries no count, and 0 here still means one buffer entry because the
      // loop below runs up to and including it.
      uint64_t cpbCntMinus1 = lowDelay ? 0 : bs.getUnsignedGolomb();
      // Without this cap a failed read, which gives all ones, would make the inclusive loop below
      // endless.
      if (h265::overCap(cpbCntMinus1, maxCpbCntMinus1, "cpb_cnt_minus1")){return false;}
      for (int layer = 0; layer < 2; ++layer){
        if (!(layer ? vcl : nal)){continue;}
        for (uint64_t k = 0; k <= cpbCntMinus1; ++k){
          skipUe(bs, subPic ? 4 : 2);
          bs.skip(1);
        }
      }
    }
    return true;
  }

  /// The VUI (E.2.1): as far as the timing information into the summary, and
  /// with rec as far as min_spatial_segmentation_idc.
  void readVui(Utils::bitstream &bs, h265::spsSummary &s, recordFields *rec){
    // The && matters for position: the 8-bit code is read only after a set flag, and 255 announces
    // 32 more bits of explicit ratio.
    if (bs.get(1) && bs.get(8) == 255){bs.skip(32);} // aspect ratio, sar
    if (bs.get(1)){bs.skip(1);}                     // overscan
    if (bs.get(1)){                                 // video signal type
      bs.skip(4);
      if (bs.get(1)){bs.skip(24);}
    }
    if (bs.get(1)){skipUe(bs, 2);} // chroma sample locations
    bs.skip(3);
    if (bs.get(1)){skipUe(bs, 4);} // default display window
    if (bs.get(1)){
      uint64_t unitsInTick = bs.get(32), timeScale = bs.get(32);
      // A zero tick leaves fps as it was and avoids a division by zero. For example, 60000 over
      // 1001 gives about 59.94.
      if (unitsInTick){s.fps = (double)timeScale / (double)unitsInTick;}
      // The summary needs nothing further, so the walk ends here unless a record wants the later
      // field.
      if (!rec){return;}
      if (bs.get(1)){bs.getUnsignedGolomb();} // num_ticks_poc_diff_one_minus1
      // After a refused HRD block the bit position is unknown, so nothing more is read and
      // restricted stays false.
      if (bs.get(1) && !skipHrdParameters(bs, rec->maxSubLayersMinus1)){return;}
    }else if (!rec){
      return;
    }
    if (bs.get(1)){
      bs.skip(3);
      rec->minSpatialSegmentationIdc = bs.getUnsignedGolomb();
      rec->restricted = true;
    }
  }

  /// seq_parameter_set_rbsp() of ISO/IEC 23008-2 7.3.2.2 as far as the VUI;
  /// fills the summary as it reads, and rec when given.
  void walkSps(const std::string &unit, h265::spsSummary &s, recordFields *rec){
    recordFields local;
    // The walk itself needs the sub-layer count and chroma format, so they get a place to live
    // even when the caller wants no record.
    recordFields &f = rec ? *rec : local;
    Utils::bitstream bs;
    bs.append(unit);
    bs.skip(20); // NAL header, sps_video_parameter_set_id
    f.maxSubLayersMinus1 = bs.get(3);
    f.temporalIdNesting = bs.get(1);
    h265::readProfileTierLevel(bs, f.maxSubLayersMinus1, s);
    bs.getUnsignedGolomb(); // sps_seq_parameter_set_id
    f.chromaFormatIdc = bs.getUnsignedGolomb();
    // Only 4:4:4 carries the extra colour plane bit.
    if (f.chromaFormatIdc == 3){bs.skip(1);}
    uint64_t width = bs.getUnsignedGolomb(), height = bs.getUnsignedGolomb();
    // A failed read gives all ones: unknown.
    s.width = width == UINT64_MAX ? 0 : width;
    s.height = height == UINT64_MAX ? 0 : height;
    if (bs.get(1)){
      // Cropping offsets count chroma units, not pixels. In 4:2:0 a coded height of 1088 with a
      // bottom offset of 4 loses 4 * 2 = 8 rows and becomes 1080.
      uint64_t subWidth = f.chromaFormatIdc == 1 || f.chromaFormatIdc == 2 ? 2 : 1;
      uint64_t subHeight = f.chromaFormatIdc == 1 ? 2 : 1;
      uint64_t left = bs.getUnsignedGolomb(), right = bs.getUnsignedGolomb();
      uint64_t top = bs.getUnsignedGolomb(), bottom = bs.getUnsignedGolomb();
      uint64_t crop;
      // Offsets that leave no picture are ignored.
      if (!__builtin_add_overflow(left, right, &crop) && !__builtin_mul_overflow(crop, subWidth, &crop) && crop < s.width){
        s.width -= crop;
      }
      if (!__builtin_add_overflow(top, bottom, &crop) && !__builtin_mul_overflow(crop, subHeight, &crop) && crop < s.height){
        s.height -= crop;
      }
    }
    f.bitDepthLumaMinus8 = bs.getUnsignedGolomb();
    f.bitDepthChromaMinus8 = bs.getUnsignedGolomb();
    // Width in bits of a long-term picture entry's order count, held within 4 to 16 so that a
    // failed read can't inflate the skip further down.
    uint64_t log2MaxPocLsb = std::min<uint64_t>(bs.getUnsignedGolomb(), 12) + 4;
    // With the flag set there is one triple per sub-layer, otherwise a single one for the highest.
    // For maxSubLayersMinus1 = 2 that is three triples or one.
    for (unsigned i = bs.get(1) ? 0 : f.maxSubLayersMinus1; i <= f.maxSubLayersMinus1; ++i){skipUe(bs, 3);}
    skipUe(bs, 6);
    if (bs.get(1) && bs.get(1)){h265::skipScalingListData(bs);}
    bs.skip(2);
    if (bs.get(1)){ // PCM
      bs.skip(8);
      skipUe(bs, 2);
      bs.skip(1);
    }
    uint64_t numSets = bs.getUnsignedGolomb();
    if (h265::overCap(numSets, 64, "num_short_term_ref_pic_sets")){return;}
    h265::stRefPicSets sets;
    // Sets must be walked in order with the shared sets object, since a later set may be coded as
    // a difference from an earlier one.
    for (uint64_t i = 0; i < numSets; ++i){
      if (!h265::skipShortTermRefPicSet(bs, i, numSets, sets)){return;}
    }
    if (bs.get(1)){
      uint64_t numLongTerm = bs.getUnsignedGolomb();
      if (h265::overCap(numLongTerm, maxLongTermPics, "num_long_term_ref_pics_sps")){return;}
      // Each entry is an order count plus one flag; with the cap above, the skip is at most 32 *
      // 17 = 544 bits.
      bs.skip(numLongTerm * (log2MaxPocLsb + 1));
    }
    bs.skip(2);
    if (bs.get(1)){readVui(bs, s, rec);}
  }
}// namespace

namespace h265{
  // Keeps no coefficients; it decodes them just to find where the lists end.
  void skipScalingListData(Utils::bitstream &bs){
    for (size_t sizeId = 0; sizeId < 4; ++sizeId){
      for (size_t matrixId = 0; matrixId < (sizeId == 3 ? 2u : 6u); ++matrixId){
        if (!bs.get(1)){
          bs.getUnsignedGolomb(); // scaling_list_pred_matrix_id_delta
          continue;
        }
        // Gives 16, 64, 64 and 64 for the four sizes: larger matrices are sent as 64 values,
        // preceded by a separate DC value.
        size_t coefNum = std::min<size_t>(64, 1u << (4 + 2 * sizeId));
        if (sizeId > 1){bs.getSignedGolomb();}
        for (size_t i = 0; i < coefNum; ++i){bs.getSignedGolomb();}
      }
    }
  }

  void readProfileTierLevel(Utils::bitstream &bs, unsigned maxSubLayersMinus1, spsSummary &s){
    // Keeps the indexes inside the 8-element arrays and the padding width below positive.
    maxSubLayersMinus1 = std::min(maxSubLayersMinus1, 7u);
    s.general_profile_space = bs.get(2);
    s.general_tier_flag = bs.get(1);
    s.general_profile_idc = bs.get(5);
    s.general_profile_compatibility_flags = bs.get(32);
    for (size_t i = 0; i < 6; ++i){s.general_constraint_indicator_flags[i] = bs.get(8);}
    s.general_level_idc = bs.get(8);
    bool profile[8] = {false}, level[8] = {false};
    // All flag pairs come before the sub-layer data, so they have to be remembered for the second
    // loop.
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i){
      profile[i] = bs.get(1);
      level[i] = bs.get(1);
    }
    // The pairs are padded to eight: two sub-layers use 4 bits and leave 12 to skip. With no
    // sub-layers there is no padding at all.
    if (maxSubLayersMinus1){bs.skip(2 * (8 - maxSubLayersMinus1));}
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i){
      if (profile[i]){bs.skip(88);}
      if (level[i]){bs.skip(8);}
    }
  }

  void readVuiParameters(Utils::bitstream &bs, spsSummary &summary){readVui(bs, summary, nullptr);}

  spsUnit::spsUnit(const std::string &unit) : data(nalu::StripEmulationPrevention(unit)){}

  void spsUnit::fillSummary(spsSummary &summary) const{walkSps(data, summary, nullptr);}

  // Folds one SPS into a box that may already hold others. Layer count and profile are merged,
  // while nesting, chroma format and bit depths are overwritten by the latest unit. The result
  // tells the caller whether a segmentation value was found.
  bool spsUnit::updateHvcc(MP4::HVCC &box) const{
    spsSummary ptl;
    recordFields f;
    walkSps(data, ptl, &f);
    box.setNumTemporalLayers(std::max<uint32_t>(box.getNumTemporalLayers(), f.maxSubLayersMinus1 + 1));
    box.setTemporalIdNested(f.temporalIdNesting);
    mergeProfileTierLevel(box, ptl);
    box.setChromaFormat(f.chromaFormatIdc);
    box.setBitDepthLumaMinus8(f.bitDepthLumaMinus8);
    box.setBitDepthChromaMinus8(f.bitDepthChromaMinus8);
    if (f.restricted){
      // The value is limited to 12 bits, then the smaller of it and the box's is kept, so the
      // caller must seed the box with a high value first.
      uint64_t idc = std::min<uint64_t>(f.minSpatialSegmentationIdc, 0xFFF);
      box.setMinSpatialSegmentationIdc(std::min<uint64_t>(idc, box.getMinSpatialSegmentationIdc()));
    }
    return f.restricted;
  }
}// namespace h265
