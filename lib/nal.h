/// \file nal.h
/// NAL unit framing shared by H.264 and H.265: conversions between Annex B
/// start codes and 4-byte big-endian length prefixes, start-code search,
/// emulation-prevention removal, unit listings, keyframe tests and the
/// H.265 NAL unit type names. No function keeps state or reads or writes
/// outside the buffers it is given.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace QVSC{
  class Packet;
}

namespace nalu{
  /// One entry of a unit listing.
  struct nalData{
    uint8_t nalType;
    size_t nalSize; ///< without the 4-byte length prefix
  };

  /// For each length-prefixed unit of the bytes, its length plus 4. A last
  /// unit whose length runs past the end is still listed; the listing ends
  /// when fewer than 4 bytes remain or a length plus 4 does not fit an int.
  std::deque<int> ListUnitSizes(const char *data, size_t len);
  /// The listing of a packet's "data" member; empty without one.
  std::deque<int> ListUnitSizes(const QVSC::Packet &pkt);

  /// The unit without its emulation-prevention bytes (each 03 after 00 00);
  /// the first two bytes (the H.265 header) are copied unchanged.
  std::string StripEmulationPrevention(const std::string &unit);

  /// Replaces every 4-byte length by the start code 00 00 00 01. out null:
  /// allocated with malloc (the caller frees it); else it must hold size
  /// bytes, and may be data itself. Stops at a length that runs past the
  /// end or when fewer than 4 bytes remain; the rest is copied unchanged.
  /// Returns size, or 0 with out null when the allocation failed.
  size_t LengthPrefixedToAnnexB(const char *data, size_t size, char *&out);

  /// One past the last non-zero byte (data itself when all bytes are 0).
  const char *TrimTrailingZeros(const char *data, uint32_t size);

  /// The first 00 00 01, or null.
  const uint8_t *FindStartCode(const uint8_t *data, uint32_t size);

  /// The length-prefixed form of an Annex B stream; bytes before the first
  /// start code are dropped, input without one (or ending in one) yields a
  /// last unit of length 0. out must hold at least AnnexBOutputBound(size)
  /// bytes. Returns the bytes written; 0 (and a FAIL line) when out is null.
  unsigned long FromAnnexB(const char *data, unsigned long size, char *&out);
  std::string FromAnnexB(const char *data, size_t size);
  /// size + size / 3 + 4: each unit takes 4 bytes in place of a start code of
  /// at least 3, and input without a start code still gives one empty unit.
  inline size_t AnnexBOutputBound(size_t size){return size + size / 3 + 4;}
}// namespace nalu

namespace h264{
  /// IDR slices, recovery-point SEI and I/SI non-IDR slices.
  bool nalSignalsKeyframe(const char *unit, uint32_t size);
  /// Units of a length-prefixed buffer with their types (byte & 0x1F), up to
  /// the first that does not lie wholly inside with at least two bytes.
  std::deque<nalu::nalData> listLengthPrefixedUnits(const char *data, size_t size);
}// namespace h264

namespace h265{
  /// BLA, IDR and CRA pictures (types 16 to 21); false for size <= 0.
  bool nalSignalsKeyframe(const char *unit, int size);
  /// As the H.264 listing, with the type (byte & 0x7E) >> 1.
  std::deque<nalu::nalData> listLengthPrefixedUnits(const char *data, size_t size);
  /// Display name of an H.265 NAL unit type (only its low 8 bits count).
  const char *nalTypeName(unsigned int type);
}// namespace h265
