/// \file bitfields.h
/// Big-endian conversions, MSB-first bit fields and the "means yes" text test.
#pragma once
#include <cstdint>
#include <string>

namespace Bit{
  // Byte-order conversions: the caller guarantees the bytes exist; no
  // alignment is required. Writers store the most significant byte first.
  void htobs(char *p, uint16_t val);
  void htob24(char *p, uint64_t val);
  void htobl(char *p, uint32_t val);
  void htobll(char *p, uint64_t val);
  void htobd(char *p, double val);
  uint16_t btohs(const char *p);
  uint32_t btoh24(const char *p);
  uint32_t btohl(const char *p);
  uint64_t btohll(const char *p);
  double btohd(const char *p);

  /// The count (0..64) bits starting at bit offset, most significant first;
  /// bit 0 is the top bit of byte 0.
  uint64_t getMSB(const char *p, uint32_t offset, uint32_t count);
  /// Writes the low count bits of val at bit offset; every other bit keeps its value.
  void setMSB(char *p, uint32_t offset, uint32_t count, uint64_t val);

  /// True when the text starts (white space ignored, case folded) with 1, yes, true or cont.
  bool textIsTrue(const std::string &text);
}// namespace Bit
