/*
 * Extracts profile, level, display size and frame rate from an H.264 decoder configuration record.
 * initData walks the length-prefixed SPS entries and builds a sequenceParameterSet from each,
 * which decodes just enough bits to reach the size and timing. A parse that stops early leaves
 * that object invalid, and it then contributes nothing. The largest picture and the highest frame
 * rate are kept, possibly from different entries, while PPS entries are only checked for length.
 */
#include "h264_summary.h"
#include "bitfields.h"
#include "bitstream.h"
#include "codec_checks.h"
#include "defines.h"
#include "h264.h"

namespace{
  // Sample aspect ratios of aspect_ratio_idc 2 to 16 (ISO/IEC 14496-10 Table E-1).
  const uint16_t SAR[15][2] = {{12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11}, {80, 33},
                               {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};

  // Must list the same profiles as spsUnit::isHighProfile, or the two parsers disagree on the bit
  // layout.
  bool hasChromaFields(uint8_t profile){
    switch (profile){
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: return true;
    default: return false;
    }
  }

  // Sizes and crops come from Golomb codes of up to 64 bits and are multiplied further, so 64-bit
  // products could wrap before the range check.
  typedef unsigned __int128 wide;

  /// Reads the 16-bit length of entry i at pos; false, with the INFO line,
  /// when the length or the entry does not fit the record.
  bool entryFits(const char *data, size_t len, size_t pos, const char *kind, size_t i, size_t &unit){
    if (len < pos + 2){
      INFO_MSG("H264 init error: %s #%zu does not fit %zub into %zub", kind, i, pos, len);
      return false;
    }
    unit = Bit::btohs(data + pos);
    if (len < pos + 2 + unit){
      INFO_MSG("H264 init error: %s #%zu length %zu does not fit %zub into %zub", kind, i, unit, pos, len);
      return false;
    }
    return true;
  }

  /// The coded size less the crop, when the crop is smaller than it.
  wide cropped(wide coded, wide crop){return crop < coded ? coded - crop : coded;}
}// namespace

namespace h264{
  sequenceParameterSet::sequenceParameterSet(const char *data, size_t len){
    valid = false;
    if (!data || !len){return;}
    Utils::bitstream bs;
    bs.appendPreventEmulation(data + 1, len - 1);
    if (bs.size() < 24){return;}
    profile_idc = bs.get(8);
    bs.skip(8);
    level_idc = bs.get(8);
    bs.getUnsignedGolomb();

    // 4:2:0 is what the standard infers when the profile does not code a chroma format.
    uint64_t chroma = 1;
    bool separatePlanes = false;
    if (hasChromaFields(profile_idc)){
      chroma = bs.getUnsignedGolomb();
      if ((chroma & 0xFF) == 3){separatePlanes = bs.get(1);}
      bs.getUnsignedGolomb();
      bs.getUnsignedGolomb();
      bs.skip(1);
      if (bs.get(1)){
        Codec::fieldReader r(bs);
        scalingLists lists;
        // The lists are discarded; reading them moves the stream to the fields behind them.
        lists.readLists(r, (chroma & 0xFF) == 3 ? 12 : 8);
      }
    }

    log2_max_frame_num = bs.getUnsignedGolomb() + 4;
    pic_order_cnt_type = bs.getUnsignedGolomb();
    if (pic_order_cnt_type == 0){
      log2_max_pic_order_cnt_lsb = bs.getUnsignedGolomb() + 4;
    }else if (pic_order_cnt_type == 1){
      bs.skip(1);
      bs.getSignedGolomb();
      bs.getSignedGolomb();
      uint64_t cycle = Codec::capped(bs.getUnsignedGolomb(), 255);
      for (uint64_t i = 0; i < cycle && bs.size(); ++i){
        size_t before = bs.getOffset();
        bs.getSignedGolomb();
        // A code that consumes no bits would otherwise repeat for the rest of the cycle.
        if (bs.getOffset() == before){break;}
      }
    }
    if (!bs.size()){return;}

    max_num_ref_frames = bs.getUnsignedGolomb();
    gaps_in_frame_num_value_allowed_flag = bs.get(1);
    uint64_t widthMbs = bs.getUnsignedGolomb() + 1;
    uint64_t heightMapUnits = bs.getUnsignedGolomb() + 1;
    if (!bs.size()){return;}

    frame_mbs_only_flag = bs.get(1);
    if (!frame_mbs_only_flag){bs.skip(1);}
    bs.skip(1);
    wide cropX = 0, cropY = 0;
    if (bs.get(1)){
      cropX = (wide)bs.getUnsignedGolomb();
      cropX += bs.getUnsignedGolomb();
      cropY = (wide)bs.getUnsignedGolomb();
      cropY += bs.getUnsignedGolomb();
    }
    if (!bs.size()){return;}

    fps = 0;
    uint64_t sarW = 0, sarH = 0;
    if (bs.get(1)){
      if (bs.get(1)){
        uint8_t idc = bs.get(8);
        if (idc >= 2 && idc <= 16){
          sarW = SAR[idc - 2][0];
          sarH = SAR[idc - 2][1];
        }else if (idc == 255){
          sarW = bs.get(16);
          sarH = bs.get(16);
        }
      }
      if (bs.get(1)){bs.skip(1);}
      if (bs.get(1)){
        bs.skip(4);
        if (bs.get(1)){bs.skip(24);}
      }
      if (bs.get(1)){
        bs.getUnsignedGolomb();
        bs.getUnsignedGolomb();
      }
      if (bs.get(1)){
        // The two 32-bit numbers and the flag after them need 65 bits.
        if (bs.size() <= 64){return;}
        uint64_t unitsInTick = bs.get(32);
        uint64_t timeScale = bs.get(32);
        // A frame lasts two ticks, so a time scale of 50 with 1 unit per tick gives 25 fps.
        fps = unitsInTick ? (double)timeScale / (double)(2 * unitsInTick) : 0;
        bs.skip(1);
      }
    }

    // Crop units (ISO/IEC 14496-10, 7.4.2.1.1): the chroma subsampling, and
    // twice the rows for field-coded pictures.
    wide unitX = 2, unitY = 2;
    if (chroma == 0 || separatePlanes){
      unitX = 1;
      unitY = 1;
    }else if (chroma == 2){
      unitY = 1;
    }else if (chroma == 3){
      unitX = 1;
      unitY = 1;
    }
    unitY *= frame_mbs_only_flag ? 1 : 2;
    // For 1080 lines, 68 rows give 1088, and a crop of 4 in units of 2 removes 8.
    wide w = cropped((wide)16 * widthMbs, unitX * cropX);
    wide h = cropped((wide)(frame_mbs_only_flag ? 1 : 2) * 16 * heightMapUnits, unitY * cropY);
    // Non-square samples only ever enlarge one side: a width of 720 at 16:11 becomes 1047, the
    // division rounding down.
    if (sarW && sarH && sarW != sarH){
      if (sarW > sarH){
        w = w * sarW / sarH;
      }else{
        h = h * sarH / sarW;
      }
    }
    if (w > 0xFFFFFFFFu || h > 0xFFFFFFFFu){return;}
    width = (uint32_t)w;
    height = (uint32_t)h;
    valid = true;
  }

  initData::initData(const char *data, size_t len){
    if (!data || len < 7){return;}
    profile = data[1];
    profileCompatibility = data[2];
    level = data[3];
    nalLengthSize = (data[4] & 3) + 1;
    size_t spsCount = data[5] & 0x1F;
    size_t pos = 6;
    size_t unit;
    for (size_t i = 0; i < spsCount; ++i){
      if (!entryFits(data, len, pos, "SPS", i, unit)){return;}
      sequenceParameterSet sps(data + pos + 2, unit);
      if (sps){
        // On equal areas the later entry wins. The product is taken in 64 bits because both
        // factors can fill 32.
        if ((uint64_t)sps.width * sps.height >= (uint64_t)width * height){
          width = sps.width;
          height = sps.height;
        }
        if (sps.fps > fps){fps = sps.fps;}
      }
      pos += 2 + unit;
    }
    if (len < pos + 1){
      INFO_MSG("H264 init error: PPS count does not fit %zub into %zub", pos, len);
      return;
    }
    size_t ppsCount = (uint8_t)data[pos++];
    for (size_t j = 0; j < ppsCount; ++j){
      if (!entryFits(data, len, pos, "PPS", j, unit)){return;}
      pos += 2 + unit;
    }
    // An SPS that failed to parse does not prevent this, so valid alone does not promise that a
    // size was found.
    valid = spsCount > 0 && ppsCount > 0;
  }
}// namespace h264
