#pragma once
/// Byte strings of boxes for the box tests: hand-made layouts and whole boxes.
#include "lib/mp4.h"
#include <cstdlib>
#include <cstring>
#include <string>

namespace TestSupport{
  /// value as width big-endian bytes.
  inline std::string be(uint64_t value, size_t width){
    std::string out;
    for (size_t i = 0; i < width; ++i){out += (char)(value >> (8 * (width - 1 - i)));}
    return out;
  }

  /// A box of the type around the payload, with a 32-bit size.
  inline std::string boxBytes(const char *type, const std::string &payload){
    return be(payload.size() + 8, 4) + type + payload;
  }

  /// The bytes a box holds: its declared size, or what a view reaches.
  inline std::string bytesOf(const MP4::Box &box){
    return std::string(box.rawData(), box.payloadStart() - box.rawData() + box.payloadExtent());
  }

  /// An owned box holding a copy of the bytes.
  inline MP4::Box ownedBox(const std::string &bytes){
    char *p = (char *)malloc(bytes.size());
    memcpy(p, bytes.data(), bytes.size());
    return MP4::Box(p, true, bytes.size());
  }
}// namespace TestSupport
