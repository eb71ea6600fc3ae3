/// \file h265.h
/// H.265 parameter sets: the store of a track's VPS, SPS and PPS units with
/// the hvcC payload builder, the SPS summary with display names, and the text
/// dumps of VPS and SPS units. Every walk reads through Utils::bitstream and
/// ends in bounded time: counts above the standard's maxima end it.
#pragma once
#include "lib/bitstream.h"
#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace MP4{
  class HVCC;
}

namespace h265{
  /// The picture size, frame rate, profile, tier and level of an SPS; all
  /// zero until an SPS fills it.
  struct spsSummary{
    uint64_t width = 0;  ///< 0 when unknown
    uint64_t height = 0; ///< 0 when unknown
    double fps = 0;      ///< 0 without VUI timing
    uint8_t general_profile_space = 0;
    bool general_tier_flag = false;
    uint8_t general_profile_idc = 0;
    /// As in the bitstream: flag j in bit 31 - j (codec strings rely on it).
    uint32_t general_profile_compatibility_flags = 0;
    uint8_t general_constraint_indicator_flags[6] = {0, 0, 0, 0, 0, 0};
    uint8_t general_level_idc = 0;

    const char *getLevelName() const;
    const char *getProfileName() const;
    const char *getTierName() const;
  };

  /// Logs WARN and returns true when a count read from a unit exceeds the
  /// standard's maximum; the walk that read it then ends.
  bool overCap(uint64_t value, uint64_t cap, const char *what);

  /// The short-term reference picture sets of one SPS walk: each set's delta
  /// POCs (at most 16 negative and 16 positive), so that a set predicted from
  /// a predicted set derives its counts as ISO/IEC 23008-2 (7-61, 7-62) does.
  class stRefPicSets{
  public:
    /// Reads st_ref_pic_set(index) of an SPS holding count sets (index 0
    /// starts a new SPS), printing each element to dump when it is given.
    /// False, after one WARN, when a count passes its maximum.
    bool read(Utils::bitstream &bs, size_t index, size_t count, std::ostream *dump = nullptr, size_t indent = 0);
    /// The counts of set index; 0 for a set not read.
    size_t numNegative(size_t index) const;
    size_t numPositive(size_t index) const;
    /// Whether a read met a maximum (the dump stops there).
    bool capped() const{return hitCap;}

  private:
    struct Set{
      uint8_t negative = 0, positive = 0;
      int64_t s0[16] = {}, s1[16] = {};
    };
    std::vector<Set> sets;
    bool hitCap = false;
  };

  /// Reads past scaling_list_data().
  void skipScalingListData(Utils::bitstream &bs);
  /// Reads past st_ref_pic_set(index); false when the walk must end there.
  bool skipShortTermRefPicSet(Utils::bitstream &bs, size_t index, size_t count, stRefPicSets &tables);

  /// Reads profile_tier_level(1, maxSubLayersMinus1) (clamped to 7) into the record.
  void readProfileTierLevel(Utils::bitstream &bs, unsigned maxSubLayersMinus1, spsSummary &summary);
  /// Reads the VUI as far as its timing information and sets fps.
  void readVuiParameters(Utils::bitstream &bs, spsSummary &summary);
  /// Merges a profile_tier_level() into the box's general fields (the
  /// builder seeds the compatibility and constraint flags).
  void mergeProfileTierLevel(MP4::HVCC &box, const spsSummary &ptl);

  std::string printProfileTierLevel(Utils::bitstream &bs, unsigned maxSubLayersMinus1, size_t indent);
  /// The dump of st_ref_pic_set(index); tables.capped() tells whether it met a maximum.
  std::string printShortTermRefPicSet(Utils::bitstream &bs, size_t index, size_t count, size_t indent,
                                      stRefPicSets &tables);
  /// The aspect-ratio part of the VUI.
  std::string printVuiParameters(Utils::bitstream &bs, size_t indent);

  /// The VPS, SPS and PPS units of a track, each unit whole as received (NAL
  /// header first, emulation prevention kept), one copy of each, ordered by
  /// their bytes.
  class initData{
  public:
    initData();
    /// Every unit of every array of an hvcC payload, of whatever type,
    /// except units under 2 bytes.
    explicit initData(const std::string &hvcc);
    /// The units of type 32, 33 or 34; one shared empty set when there are none.
    const std::set<std::string> &getVPS() const;
    const std::set<std::string> &getSPS() const;
    const std::set<std::string> &getPPS() const;
    /// A 4-byte big-endian length L and L unit bytes, of which avail exist;
    /// ignored unless 4 + L <= avail, L >= 2 and the type is 32, 33 or 34.
    void addUnit(const char *data, size_t avail);
    /// Stored when it has 2 bytes or more and its type is 32, 33 or 34.
    void addUnit(const std::string &unit);
    bool isComplete() const;
    /// A new hvcC payload (no box header) from the units held.
    std::string buildHvccPayload() const;
    /// The summary of the first SPS held (the smallest in byte order).
    spsSummary getSpsSummary() const;

  private:
    const std::set<std::string> &units(unsigned type) const;
    std::map<unsigned, std::set<std::string>> nalUnits;
  };

  /// One VPS unit without emulation prevention (NAL header kept).
  class vpsUnit{
  public:
    explicit vpsUnit(const std::string &unit);
    void updateHvcc(MP4::HVCC &box) const;
    std::string toPrettyString(size_t indent) const;

  private:
    std::string data;
  };

  /// One SPS unit without emulation prevention (NAL header kept).
  class spsUnit{
  public:
    explicit spsUnit(const std::string &unit);
    /// Merges the SPS into the box's fields; true when it carried
    /// min_spatial_segmentation_idc (then merged as the smaller value).
    bool updateHvcc(MP4::HVCC &box) const;
    void fillSummary(spsSummary &summary) const;
    std::string toPrettyString(size_t indent) const;

  private:
    std::string data;
  };
}// namespace h265
