/// \file mp4_hvcc.h
/// The "hvcC" box: the H.265 decoder configuration record (ISO/IEC 14496-15
/// HEVCDecoderConfigurationRecord) held as a box payload.
#pragma once
#include "lib/h265.h"
#include "lib/mp4.h"
#include <deque>
#include <string>

namespace MP4{
  /// One NAL unit array of the record.
  struct HVCCArrayEntry{
    bool arrayCompleteness = false;
    uint8_t nalUnitType = 0;
    std::deque<std::string> nalUnits; ///< as stored: NAL header first, emulation prevention kept
  };

  /// Fixed fields are read with the box's growing reads: a read past the end
  /// appends zero bytes. Counts and unit lengths are signed 16-bit, so an
  /// array holds at most 32,767 units of at most 32,767 bytes.
  class HVCC : public Box{
  public:
    HVCC();
    void setConfigurationVersion(uint32_t newVersion);
    uint32_t getConfigurationVersion();
    void setGeneralProfileSpace(uint32_t newGeneral);
    uint32_t getGeneralProfileSpace();
    void setGeneralTierFlag(uint32_t newGeneral);
    uint32_t getGeneralTierFlag();
    void setGeneralProfileIdc(uint32_t newGeneral);
    uint32_t getGeneralProfileIdc();
    void setGeneralProfileCompatibilityFlags(uint32_t newGeneral);
    uint32_t getGeneralProfileCompatibilityFlags();
    /// The low 48 bits.
    void setGeneralConstraintIndicatorFlags(uint64_t newGeneral);
    uint64_t getGeneralConstraintIndicatorFlags();
    void setGeneralLevelIdc(uint32_t newGeneral);
    uint32_t getGeneralLevelIdc();
    /// Writes the value with its four reserved bits set (F000).
    void setMinSpatialSegmentationIdc(uint32_t newIdc);
    uint32_t getMinSpatialSegmentationIdc();
    /// The setters of the 2- and 3-bit fields set the reserved bits above them.
    void setParallelismType(uint32_t newType);
    uint32_t getParallelismType();
    void setChromaFormat(uint32_t newFormat);
    uint32_t getChromaFormat();
    void setBitDepthLumaMinus8(uint32_t newBitDepthLumaMinus8);
    uint32_t getBitDepthLumaMinus8();
    void setBitDepthChromaMinus8(uint32_t newBitDepthChromaMinus8);
    uint32_t getBitDepthChromaMinus8();
    void setAverageFramerate(uint32_t newFramerate);
    int32_t getAverageFramerate();
    void setConstantFramerate(uint32_t newFramerate);
    uint32_t getConstantFramerate();
    void setNumTemporalLayers(uint32_t newNumTemporalLayers);
    uint32_t getNumTemporalLayers();
    void setTemporalIdNested(uint32_t newTemporalIdNested);
    uint32_t getTemporalIdNested();
    void setLengthSizeMinusOne(uint32_t newLengthSizeMinusOne);
    uint32_t getLengthSizeMinusOne();

    /// The arrays in stored order. The fixed part is read growing (so a short
    /// record becomes 23 bytes); the arrays only inside the bytes the box
    /// holds: a unit that runs past them is dropped with all that follows.
    std::deque<HVCCArrayEntry> getArrays();
    /// Writes the count and the arrays from offset 22; the box never shrinks,
    /// so bytes of longer old arrays stay behind the new ones.
    void setArrays(const std::deque<HVCCArrayEntry> &arrays);
    /// Every unit of every array, each after 00 00 00 01.
    std::string toAnnexB();
    void replacePayload(const std::string &newPayload);
    std::string toPrettyString(uint32_t indent = 0);
    /// The summary of the first SPS the record holds (all zero without one).
    h265::spsSummary getSpsSummary();

  private:
    void setBits(size_t index, uint8_t mask, uint32_t value);
  };
}// namespace MP4
