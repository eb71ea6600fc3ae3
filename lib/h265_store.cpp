/*
 * Collects H.265 parameter sets by NAL type and converts them from and to an hvcC payload. Units
 * come from an existing payload or one at a time through addUnit, and land in sorted sets that
 * drop exact duplicates. buildHvccPayload seeds a box, lets each VPS and then each SPS merge its
 * values into it, and finally attaches the unit lists. The seeds must be in place before the
 * merging, because that narrows flags and takes minimums.
 */
#include "h265.h"
#include "bitfields.h"
#include "mp4_hvcc.h"
#include "nal.h"
#include <algorithm>

namespace{
  bool isParameterSet(unsigned type){return type >= 32 && type <= 34;}
}// namespace

namespace h265{
  initData::initData(){}

  initData::initData(const std::string &hvcc){
    MP4::HVCC box;
    box.replacePayload(hvcc);
    for (const MP4::HVCCArrayEntry &entry : box.getArrays()){
      for (const std::string &unit : entry.nalUnits){
        // The array's declared type is the key here, not the unit's own header; units too short
        // for the 2-byte header are dropped.
        if (unit.size() >= 2){nalUnits[entry.nalUnitType].insert(unit);}
      }
    }
  }

  const std::set<std::string> &initData::units(unsigned type) const{
    // A shared empty set lets a lookup of an absent type return a valid reference without adding
    // an entry to the map.
    static const std::set<std::string> none;
    auto it = nalUnits.find(type);
    return it == nalUnits.end() ? none : it->second;
  }

  const std::set<std::string> &initData::getVPS() const{return units(32);}
  const std::set<std::string> &initData::getSPS() const{return units(33);}
  const std::set<std::string> &initData::getPPS() const{return units(34);}

  // Takes a unit behind a 4-byte big-endian length. Bytes after the unit are ignored.
  void initData::addUnit(const char *data, size_t avail){
    if (!data || avail < 4){return;}
    uint64_t len = Bit::btohl(data);
    // Subtracting from avail, known to be at least 4, can't wrap, and it keeps the copy within the
    // given bytes.
    if (len < 2 || len > avail - 4){return;}
    addUnit(std::string(data + 4, len));
  }

  void initData::addUnit(const std::string &unit){
    if (unit.size() < 2){return;}
    // The type is the six bits below the top bit: a first byte of 0x42 gives 33, an SPS.
    unsigned type = (unit[0] & 0x7E) >> 1;
    if (isParameterSet(type)){nalUnits[type].insert(unit);}
  }

  bool initData::isComplete() const{return !getVPS().empty() && !getSPS().empty() && !getPPS().empty();}

  std::string initData::buildHvccPayload() const{
    MP4::HVCC box;
    box.setConfigurationVersion(1);
    box.setParallelismType(0);
    const std::set<std::string> &vps = getVPS(), &sps = getSPS(), &pps = getPPS();
    if (!vps.empty() || !sps.empty()){
      // The flags are ANDed over the parameter sets: the first one seeds them.
      box.setGeneralProfileCompatibilityFlags(0xFFFFFFFF);
      box.setGeneralConstraintIndicatorFlags(0xFFFFFFFFFFFFull);
    }
    for (const std::string &u : vps){vpsUnit(u).updateHvcc(box);}
    bool restricted = false;
    // Highest 12-bit value, so the first SPS with a real one lowers it; if none has one, it is put
    // back to 0 after the loop.
    box.setMinSpatialSegmentationIdc(0xFFF);
    for (const std::string &u : sps){restricted |= spsUnit(u).updateHvcc(box);}
    if (!restricted){box.setMinSpatialSegmentationIdc(0);}
    if (vps.empty() && sps.empty() && pps.empty()){box.setInt16(0, 13);} // the empty record has no reserved bits set
    std::deque<MP4::HVCCArrayEntry> arrays(3);
    const std::set<std::string> *lists[3] = {&vps, &sps, &pps};
    for (size_t i = 0; i < 3; ++i){
      arrays[i].nalUnitType = 32 + i;
      arrays[i].nalUnits.assign(lists[i]->begin(), lists[i]->end());
    }
    box.setArrays(arrays);
    // Stored as size minus one: 3 means 4-byte lengths.
    box.setLengthSizeMinusOne(3);
    return std::string(box.payloadStart(), box.payloadSize());
  }

  void mergeProfileTierLevel(MP4::HVCC &box, const spsSummary &ptl){
    box.setGeneralProfileSpace(ptl.general_profile_space);
    box.setGeneralProfileIdc(std::max<uint32_t>(box.getGeneralProfileIdc(), ptl.general_profile_idc));
    box.setGeneralProfileCompatibilityFlags(box.getGeneralProfileCompatibilityFlags() &
                                            ptl.general_profile_compatibility_flags);
    uint64_t constraints = 0;
    // The first byte ends up highest, in bits 47 to 40 of the 48-bit value.
    for (size_t i = 0; i < 6; ++i){constraints = (constraints << 8) | ptl.general_constraint_indicator_flags[i];}
    box.setGeneralConstraintIndicatorFlags(box.getGeneralConstraintIndicatorFlags() & constraints);
    bool boxTier = box.getGeneralTierFlag();
    // Levels of different tiers aren't compared when High first appears: a Main tier box at 153
    // that meets a High tier unit at 123 ends at 123. Otherwise the larger level stays.
    if (ptl.general_tier_flag && !boxTier){
      box.setGeneralLevelIdc(ptl.general_level_idc);
    }else{
      box.setGeneralLevelIdc(std::max<uint32_t>(box.getGeneralLevelIdc(), ptl.general_level_idc));
    }
    box.setGeneralTierFlag(boxTier || ptl.general_tier_flag);
  }

  vpsUnit::vpsUnit(const std::string &unit) : data(nalu::StripEmulationPrevention(unit)){}

  void vpsUnit::updateHvcc(MP4::HVCC &box) const{
    Utils::bitstream bs;
    bs.append(data);
    bs.skip(28); // NAL header, vps_video_parameter_set_id, two flags, vps_max_layers_minus1
    unsigned maxSubLayersMinus1 = bs.get(3);
    box.setNumTemporalLayers(std::max<uint32_t>(box.getNumTemporalLayers(), maxSubLayersMinus1 + 1));
    // Moves over the nesting flag and 16 reserved bits to the start of the profile data.
    bs.skip(17);
    spsSummary ptl;
    readProfileTierLevel(bs, maxSubLayersMinus1, ptl);
    mergeProfileTierLevel(box, ptl);
  }
}// namespace h265
