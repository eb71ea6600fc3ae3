/// \file codec_checks.h
/// Checks every codec parser shares (internal to the library): a field reader
/// that notices when the data ran out, capped counts, range-checked name
/// tables, powers of two without shifts of 64, and checked byte splices.
#pragma once
#include "lib/bitstream.h"
#include <cstddef>
#include <cstdint>
#include <string>

namespace Codec{
  /// Reads syntax elements through the one bit reader and remembers whether a
  /// read found too few bits (it then gave 0, or all ones for ue(v)) or
  /// consumed nothing. Loops over counts read from a unit end on either.
  class fieldReader{
  public:
    explicit fieldReader(Utils::bitstream &b) : bits(b), isShort(false){}
    uint64_t u(size_t n){
      if (bits.size() < n){isShort = true;}
      return bits.get(n);
    }
    bool flag(){return u(1);}
    uint64_t ue(){
      size_t before = bits.getOffset();
      uint64_t v = bits.getUnsignedGolomb();
      if (bits.getOffset() == before){isShort = true;}
      return v;
    }
    int64_t se(){
      size_t before = bits.getOffset();
      int64_t v = bits.getSignedGolomb();
      if (bits.getOffset() == before){isShort = true;}
      return v;
    }
    /// False once a read failed or nothing is left: the loop must stop.
    bool canGoOn() const{return !isShort && bits.size();}
    /// True when every read so far found its bits.
    bool whole() const{return !isShort;}
    Utils::bitstream &bits;

  private:
    bool isShort;
  };

  /// A count read from a unit, held to the standard's maximum.
  inline uint64_t capped(uint64_t count, uint64_t max){return count < max ? count : max;}

  /// 2^exp, or 0 when that does not fit 64 bits.
  inline uint64_t pow2(uint64_t exp){return exp < 64 ? 1ull << exp : 0;}

  /// names[index], or other when the index lies outside the table.
  template <size_t N> const char *nameOf(const char *const (&names)[N], uint64_t index, const char *other){
    return index < N && names[index] ? names[index] : other;
  }

  /// True when a 03 that follows 00 00 lies at an index from `from` to `to`
  /// (inclusive), counting pairs only from index `first` on.
  inline bool hasEmulationByte(const std::string &unit, size_t first, size_t from, size_t to){
    if (from < first + 2){from = first + 2;}
    for (size_t i = from; i <= to && i < unit.size(); ++i){
      if (unit[i] == 3 && !unit[i - 1] && !unit[i - 2]){return true;}
    }
    return false;
  }

  /// Inserts one byte at index at; false (nothing changed) when at lies past the end.
  inline bool insertByte(std::string &unit, size_t at, char byte){
    if (at > unit.size()){return false;}
    unit.insert(unit.begin() + at, byte);
    return true;
  }

  /// Bit position of the RBSP stop bit: the last 1 bit of the reader's data,
  /// found by scanning back over trailing zero bytes; SIZE_MAX without a 1 bit.
  /// The read position is kept.
  inline size_t stopBitPosition(Utils::bitstream &b){
    size_t keep = b.getOffset();
    size_t end = keep + b.size();
    size_t found = SIZE_MAX;
    for (size_t byteEnd = end / 8; byteEnd; --byteEnd){
      b.setOffset((byteEnd - 1) * 8);
      uint64_t v = b.get(8);
      if (v){
        found = byteEnd * 8 - 1 - __builtin_ctzll(v);
        break;
      }
    }
    b.setOffset(keep);
    return found;
  }

  /// more_rbsp_data(): the read position lies before the stop bit.
  inline bool moreRbspData(Utils::bitstream &b){
    size_t stop = stopBitPosition(b);
    return stop != SIZE_MAX && b.getOffset() < stop;
  }

  /// Adds emulation prevention to a unit written header first: before a byte
  /// of 0 to 3 that follows 00 00 (never within the first two bytes) a 03 goes in.
  inline std::string preventEmulation(const std::string &raw){
    std::string out;
    out.reserve(raw.size() + raw.size() / 16 + 1);
    for (char c : raw){
      size_t n = out.size();
      if ((uint8_t)c <= 3 && n > 2 && !out[n - 1] && !out[n - 2]){out += (char)3;}
      out += c;
    }
    return out;
  }
}// namespace Codec
