#include "bitfields.h"
#include <cctype>
#include <cstring>

namespace Bit{
  static void putBE(char *p, uint64_t val, unsigned bytes){
    for (unsigned i = 0; i < bytes; ++i){p[i] = (char)(val >> (8 * (bytes - 1 - i)));}
  }

  static uint64_t getBE(const char *p, unsigned bytes){
    uint64_t r = 0;
    for (unsigned i = 0; i < bytes; ++i){r = (r << 8) | (uint8_t)p[i];}
    return r;
  }

  void htobs(char *p, uint16_t val){putBE(p, val, 2);}
  void htob24(char *p, uint64_t val){putBE(p, val, 3);}
  void htobl(char *p, uint32_t val){putBE(p, val, 4);}
  void htobll(char *p, uint64_t val){putBE(p, val, 8);}

  void htobd(char *p, double val){
    uint64_t bits;
    memcpy(&bits, &val, sizeof(bits));
    htobll(p, bits);
  }

  uint16_t btohs(const char *p){return (uint16_t)getBE(p, 2);}
  uint32_t btoh24(const char *p){return (uint32_t)getBE(p, 3);}
  uint32_t btohl(const char *p){return (uint32_t)getBE(p, 4);}
  uint64_t btohll(const char *p){return getBE(p, 8);}

  double btohd(const char *p){
    uint64_t bits = btohll(p);
    double r;
    memcpy(&r, &bits, sizeof(r));
    return r;
  }

  uint64_t getMSB(const char *p, uint32_t offset, uint32_t count){
    if (count > 64){count = 64;}
    uint64_t r = 0;
    const uint8_t *b = (const uint8_t *)p + offset / 8;
    uint32_t used = offset % 8;
    while (count){
      uint32_t take = 8 - used;
      if (take > count){take = count;}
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
