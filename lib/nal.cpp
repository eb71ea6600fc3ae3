#include "lib/nal.h"
#include "lib/bitfields.h"
#include "lib/bitstream.h"
#include "lib/defines.h"
#include "lib/qvsc.h"
#include <climits>
#include <cstdlib>
#include <cstring>

namespace nalu{
  std::deque<int> ListUnitSizes(const char *data, size_t len){
    std::deque<int> sizes;
    size_t pos = 0;
    while (pos < len && len - pos >= 4){
      uint32_t L = Bit::btohl(data + pos);
      if (L > (uint32_t)INT_MAX - 4){break;}
      sizes.push_back((int)L + 4);
      pos += (size_t)L + 4;
    }
    return sizes;
  }

  std::deque<int> ListUnitSizes(const QVSC::Packet &pkt){
    char *data = nullptr;
    size_t len = 0;
    pkt.getString("data", data, len);
    return data ? ListUnitSizes(data, len) : std::deque<int>();
  }

  std::string StripEmulationPrevention(const std::string &unit){
    if (unit.size() < 3){return unit;}
    std::string out;
    out.reserve(unit.size());
    out.append(unit, 0, 2);
    size_t i = 2;
    while (i + 2 < unit.size()){
      if (!unit[i] && !unit[i + 1] && unit[i + 2] == 3){
        out.append(2, '\0');
        i += 3;
        continue;
      }
      out += unit[i++];
    }
    out.append(unit, i, std::string::npos);
    return out;
  }

  size_t LengthPrefixedToAnnexB(const char *data, size_t size, char *&out){
    if (!out){
      out = (char *)malloc(size ? size : 1);
      if (!out){
        FAIL_MSG("Could not allocate %zu bytes for an Annex B conversion", size);
        return 0;
      }
    }
    size_t pos = 0;
    while (pos < size && size - pos >= 4){
      uint32_t L = Bit::btohl(data + pos);
      if (L > size - pos - 4){break;}
      if (out != data){memcpy(out + pos + 4, data + pos + 4, L);}
      memcpy(out + pos, "\000\000\000\001", 4);
      pos += (size_t)L + 4;
    }
    if (pos < size && out != data){memcpy(out + pos, data + pos, size - pos);}
    return size;
  }

  const char *TrimTrailingZeros(const char *data, uint32_t size){
    while (size && !data[size - 1]){--size;}
    return data + size;
  }

  // The first 00 00 01 in n bytes, by index. Looks for each 01 with memchr
  // and checks the two bytes before it: in coded data 01 bytes are rare, so
  // this runs at memchr's speed.
  static size_t findStartCode(const uint8_t *p, size_t n, size_t from){
    size_t i = from + 2;
    while (i < n){
      const void *hit = memchr(p + i, 1, n - i);
      if (!hit){return SIZE_MAX;}
      i = (const uint8_t *)hit - p;
      if (!p[i - 1] && !p[i - 2]){return i - 2;}
      i += 3; // neither of the next two bytes can end a start code
    }
    return SIZE_MAX;
  }

  const uint8_t *FindStartCode(const uint8_t *data, uint32_t size){
    size_t at = findStartCode(data, size, 0);
    return at == SIZE_MAX ? 0 : data + at;
  }

  // Writes the units of data to out; returns the bytes written.
  static size_t annexBToLengths(const char *data, size_t size, char *out){
    const uint8_t *p = (const uint8_t *)data;
    size_t pos = 0, written = 0;
    while (pos < size){
      // A start code is looked for only where at least one byte follows it;
      // without one the unit begins at the end and is empty.
      size_t sc = size >= 4 ? findStartCode(p, size - 1, pos) : SIZE_MAX;
      if (sc == SIZE_MAX){sc = size >= 3 && pos < size - 3 ? size - 3 : pos;}
      size_t begin = sc + 3;
      if (begin > size){break;}
      size_t next = findStartCode(p, size, begin);
      size_t end = next == SIZE_MAX ? size : next;
      // One zero before the next start code is that code's fourth byte.
      if (next != SIZE_MAX && end > begin && !p[end - 1]){--end;}
      Bit::htobl(out + written, (uint32_t)(end - begin));
      memcpy(out + written + 4, data + begin, end - begin);
      written += end - begin + 4;
      pos = end;
    }
    return written;
  }

  unsigned long FromAnnexB(const char *data, unsigned long size, char *&out){
    if (!out){
      FAIL_MSG("No output buffer given to FromAnnexB");
      return 0;
    }
    return annexBToLengths(data, size, out);
  }

  std::string FromAnnexB(const char *data, size_t size){
    std::string out(AnnexBOutputBound(size), '\0');
    out.resize(annexBToLengths(data, size, &out[0]));
    return out;
  }
}// namespace nalu

namespace h264{
  bool nalSignalsKeyframe(const char *unit, uint32_t size){
    if (!size){return false;}
    switch ((uint8_t)unit[0] & 0x1F){
    case 5: return true;
    case 6: return size > 1 && unit[1] == 6;
    case 1:{
      // The slice header's first bytes, up to index 9; a 00 00 03 that
      // starts at index 9 still gives both its zeros.
      size_t n = (size < 10 ? size : 10) - 1;
      if (size > 11 && !unit[9] && !unit[10] && unit[11] == 3){++n;}
      Utils::bitstream bits;
      bits.appendPreventEmulation(unit + 1, n);
      bits.getUnsignedGolomb();
      uint64_t sliceType = bits.getUnsignedGolomb();
      return sliceType == 2 || sliceType == 4 || sliceType == 7 || sliceType == 9;
    }
    default: return false;
    }
  }
}// namespace h264

// Both codecs list units by one rule: at least six bytes from the position
// (the length and two bytes) and the unit wholly inside.
template <typename TypeOf> static std::deque<nalu::nalData> listUnits(const char *data, size_t size, TypeOf typeOf){
  std::deque<nalu::nalData> units;
  size_t pos = 0;
  while (size > 5 && pos < size - 5){
    uint32_t L = Bit::btohl(data + pos);
    if (L > size - pos - 4){break;}
    units.push_back({typeOf((uint8_t)data[pos + 4]), L});
    pos += (size_t)L + 4;
  }
  return units;
}

namespace h264{
  std::deque<nalu::nalData> listLengthPrefixedUnits(const char *data, size_t size){
    return listUnits(data, size, [](uint8_t b){return (uint8_t)(b & 0x1F);});
  }
}// namespace h264

namespace h265{
  bool nalSignalsKeyframe(const char *unit, int size){
    if (size <= 0){return false;}
    uint8_t type = ((uint8_t)unit[0] & 0x7E) >> 1;
    return type >= 16 && type <= 21;
  }

  std::deque<nalu::nalData> listLengthPrefixedUnits(const char *data, size_t size){
    return listUnits(data, size, [](uint8_t b){return (uint8_t)((b & 0x7E) >> 1);});
  }

  const char *nalTypeName(unsigned int type){
    switch (type & 0xFF){
    case 0: case 1: return "Trailing slice";
    case 2: case 3: return "TSA slice";
    case 4: case 5: return "STSA slice";
    case 6: case 7: return "Decodable leading slice";
    case 8: case 9: return "Skipped leading slice";
    case 16: case 17: case 18: return "BLA slice";
    case 19: case 20: return "IDR (keyframe) slice";
    case 21: return "CRA slice";
    case 32: return "VPS";
    case 33: return "SPS";
    case 34: return "PPS";
    case 35: return "Access unit delimiter";
    case 36: return "End of sequence";
    case 37: return "End of bitstream";
    case 38: return "Filler data";
    case 39: case 40: return "SEI";
    case 48: return "RTP Aggregation Packet";
    case 49: return "RTP Fragmentation Unit";
    case 50: return "RTP PAyload Content Information (PACI)";
    default: return "UNKNOWN";
    }
  }
}// namespace h265
