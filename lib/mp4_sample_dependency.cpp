// The independent and disposable samples box: one dependency byte per sample.
#include "mp4_fragments.h"

namespace MP4{
  SDTP::SDTP(){setType("sdtp");}

  void SDTP::setVersion(char newVersion){setInt8(newVersion, 0);}
  uint8_t SDTP::getVersion(){return getInt8(0);}
  void SDTP::setValue(char newValue, size_t index){setInt8(newValue, index);}
  uint8_t SDTP::getValue(size_t index){return getInt8(index);}

  std::string SDTP::toPrettyString(uint32_t indent){
    static const char *redundancy[] = {"               ", "Redundant,     ", "Not redundant, ", "Error,         "};
    static const char *disposable[] = {"                ", "Not disposable, ", "Disposable,     ", "Error,          "};
    static const char *iframe[] = {"            ", "Not IFrame, ", "IFrame,     ", "Error,      "};
    // The bytes that exist, not the declared size: a short box lists no
    // sample it does not hold.
    uint64_t extent = payloadExtent();
    uint64_t count = extent > 4 ? extent - 4 : 0;
    std::string out = dumpHeader(*this, indent, "[sdtp] Sample Dependancy Type (");
    out += dumpLine(indent + 1, "Samples: " + std::to_string(count));
    const Box &self = *this;
    for (uint64_t i = 1; i <= count; ++i){
      uint8_t v = self.getInt8(i + 3);
      out += dumpLine(indent + 2, "[" + std::to_string(i) + "] = " + redundancy[v & 3] + disposable[(v >> 2) & 3] +
                                      iframe[(v >> 4) & 3] + "(" + std::to_string(v) + ")");
    }
    return out;
  }
}// namespace MP4
