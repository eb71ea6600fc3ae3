/*
 * Reads and writes bit fields starting at any bit of a byte array, and tests text for an
 * affirmative start. Both field functions go byte by byte: the first step may begin mid-byte,
 * later ones begin at the top bit. No array length is passed, so the caller must guarantee the
 * bytes exist.
 */
#include "bitfields.h"
#include <cctype>
#include <cstring>

namespace Bit{
  uint64_t getMSB(const char *p, uint32_t offset, uint32_t count){
    if (count > 64){count = 64;}
    uint64_t r = 0;
    const uint8_t *b = (const uint8_t *)p + offset / 8;
    uint32_t used = offset % 8;
    while (count){
      uint32_t take = 8 - used;
      if (take > count){take = count;}
      // With offset 3 and count 7, the first step takes the low 5 bits, the second the top 2 of
      // the next byte.
      uint32_t bits = ((uint32_t)*b >> (8 - used - take)) & ((1u << take) - 1);
      // Two shifts: a single shift by 64 (take 8 after 56 bits) is undefined.
      r = ((r << (take - 1)) << 1) | bits;
      count -= take;
      used = 0;
      ++b;
    }
    return r;
  }

  void setMSB(char *p, uint32_t offset, uint32_t count, uint64_t val){
    if (count > 64){count = 64;}
    uint8_t *b = (uint8_t *)p + offset / 8;
    uint32_t used = offset % 8;
    while (count){
      uint32_t put = 8 - used;
      if (put > count){put = count;}
      count -= put;
      uint32_t bits = (uint32_t)(val >> count) & ((1u << put) - 1);
      uint32_t shift = 8 - used - put;
      uint32_t mask = ((1u << put) - 1) << shift;
      *b = (uint8_t)((*b & ~mask) | (bits << shift));
      used = 0;
      ++b;
    }
  }

  bool textIsTrue(const std::string &text){
    std::string seen;
    for (size_t i = 0; i < text.size() && seen.size() < 4; ++i){
      if (isspace((unsigned char)text[i])){continue;}
      seen += (char)tolower((unsigned char)text[i]);
    }
    return !seen.compare(0, 1, "1") || !seen.compare(0, 3, "yes") || !seen.compare(0, 4, "true") ||
           !seen.compare(0, 4, "cont");
  }
}// namespace Bit
