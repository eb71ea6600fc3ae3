/// \file bitfields.h
/// Big-endian conversions, MSB-first bit fields and the "means yes" text test.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

namespace Bit{
  // Byte-order conversions: the caller guarantees the bytes exist; no
  // alignment is required. Writers store the most significant byte first.
  // Inline, since packet and packed-value walks call them per field.
  inline void putBE(char *p, uint64_t val, unsigned bytes){
    for (unsigned i = 0; i < bytes; ++i){p[i] = (char)(val >> (8 * (bytes - 1 - i)));}
  }
  inline uint64_t getBE(const char *p, unsigned bytes){
    uint64_t r = 0;
    for (unsigned i = 0; i < bytes; ++i){r = (r << 8) | (uint8_t)p[i];}
    return r;
  }
  // The fixed widths as one load or store and a byte swap on little-endian
  // hosts; the loops above serve the odd width.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  inline uint16_t toBE(uint16_t v){return __builtin_bswap16(v);}
  inline uint32_t toBE(uint32_t v){return __builtin_bswap32(v);}
  inline uint64_t toBE(uint64_t v){return __builtin_bswap64(v);}
#else
  inline uint16_t toBE(uint16_t v){return v;}
  inline uint32_t toBE(uint32_t v){return v;}
  inline uint64_t toBE(uint64_t v){return v;}
#endif
  template <typename T> inline void storeBE(char *p, T val){
    val = toBE(val);
    memcpy(p, &val, sizeof(val));
  }
  template <typename T> inline T loadBE(const char *p){
    T val;
    memcpy(&val, p, sizeof(val));
    return toBE(val);
  }
  inline void htobs(char *p, uint16_t val){storeBE(p, val);}
  inline void htob24(char *p, uint64_t val){putBE(p, val, 3);}
  inline void htobl(char *p, uint32_t val){storeBE(p, val);}
  inline void htobll(char *p, uint64_t val){storeBE(p, val);}
  inline void htobd(char *p, double val){
    uint64_t bits;
    memcpy(&bits, &val, sizeof(bits));
    htobll(p, bits);
  }
  inline uint16_t btohs(const char *p){return loadBE<uint16_t>(p);}
  inline uint32_t btoh24(const char *p){return (uint32_t)getBE(p, 3);}
  inline uint32_t btohl(const char *p){return loadBE<uint32_t>(p);}
  inline uint64_t btohll(const char *p){return loadBE<uint64_t>(p);}
  inline double btohd(const char *p){
    uint64_t bits = btohll(p);
    double r;
    memcpy(&r, &bits, sizeof(r));
    return r;
  }

  /// The count (0..64) bits starting at bit offset, most significant first;
  /// bit 0 is the top bit of byte 0.
  uint64_t getMSB(const char *p, uint32_t offset, uint32_t count);
  /// Writes the low count bits of val at bit offset; every other bit keeps its value.
  void setMSB(char *p, uint32_t offset, uint32_t count, uint64_t val);

  /// True when the text starts (white space ignored, case folded) with 1, yes, true or cont.
  bool textIsTrue(const std::string &text);
}// namespace Bit
