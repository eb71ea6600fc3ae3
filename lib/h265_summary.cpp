#include "h265.h"
#include "mp4_hvcc.h"

namespace h265{
  const char *spsSummary::getLevelName() const{
    switch (general_level_idc){
    case 30: return "1";
    case 60: return "2";
    case 63: return "2.1";
    case 90: return "3";
    case 93: return "3.1";
    case 120: return "4";
    case 123: return "4.1";
    case 150: return "5";
    case 153: return "5.1";
    case 156: return "5.2";
    case 180: return "6";
    case 183: return "6.1";
    case 186: return "6.2";
    default: return "Unknown";
    }
  }

  const char *spsSummary::getProfileName() const{
    switch (general_profile_idc){
    case 1: return "Main";
    case 2: return "Main 10";
    case 3: return "Main Still Picture";
    default: break;
    }
    // Flag j of the compatibility field is bit 31 - j. A still picture stream
    // also sets the Main and Main 10 flags, so its flag decides first.
    uint32_t flags = general_profile_compatibility_flags;
    if (flags & (1u << 28)){return "Main Still Picture";}
    if (flags & (1u << 30)){return "Main";}
    if (flags & (1u << 29)){return "Main 10";}
    return "Unknown";
  }

  const char *spsSummary::getTierName() const{return general_tier_flag ? "High" : "Main";}

  spsSummary initData::getSpsSummary() const{
    spsSummary summary;
    const std::set<std::string> &sps = getSPS();
    if (!sps.empty()){spsUnit(*sps.begin()).fillSummary(summary);}
    return summary;
  }
}// namespace h265

namespace MP4{
  h265::spsSummary HVCC::getSpsSummary(){
    return h265::initData(std::string(payloadStart(), payloadExtent())).getSpsSummary();
  }
}// namespace MP4
