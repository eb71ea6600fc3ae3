/// \file bitstream.h
/// MSB-first bit reader with Exp-Golomb codes and emulation-prevention removal,
/// the matching MSB-first writer, and an LSB-first reader.
#pragma once
#include "lib/util.h"
#include <cstddef>
#include <cstdint>
#include <string>

namespace Utils{
  /// Reads bit fields most significant bit first from a buffer it owns.
  /// Reads never leave the buffer: a read past the end yields 0 (an unsigned
  /// Exp-Golomb read the all-ones value) and moves nothing.
  class bitstream{
  public:
    bitstream();
    ~bitstream();
    bitstream(const bitstream &) = delete;
    bitstream &operator=(const bitstream &) = delete;

    /// Appends the bytes; when the buffer cannot grow, nothing is appended.
    void append(const char *input, size_t len);
    void append(const std::string &input);
    /// Appends while dropping each 03 of 00 00 03; sequences are found only
    /// inside one call's input.
    void appendPreventEmulation(const char *input, size_t len);
    void appendPreventEmulation(const std::string &input);

    /// Bits left to read (0 when the offset lies past the end).
    size_t size() const;
    /// The next n bits without moving. Logs ERROR when fewer are left (result
    /// 0); n above 64 logs WARN and gives the last 64 of the n bits.
    uint64_t peek(size_t n);
    /// The next n bits, moving past them; 0 without moving or logging when
    /// fewer are left. n above 64 logs WARN and gives the last 64 bits.
    uint64_t get(size_t n);
    /// Moves n bits on, or to the end when fewer are left.
    void skip(size_t n);
    size_t getOffset() const{return offset;}
    /// Unchecked; reads stay inside the buffer whatever the offset.
    void setOffset(size_t newOffset){offset = newOffset;}
    /// Empties the reader; keeps the allocation.
    void clear();
    /// Drops the fully read bytes, keeping the bit position within the byte.
    void flush();

    /// One Exp-Golomb code as codeNum + 1; 0 (nothing moved) when no 1 bit
    /// lies within the next 64 bits, or the code runs past the end.
    uint64_t getGolombRaw();
    /// codeNum; the all-ones value on failure.
    uint64_t getUnsignedGolomb();
    /// The signed mapping of codeNum k: (-1)^(k+1) * ceil(k / 2); 0 on failure.
    int64_t getSignedGolomb();
    uint64_t peekGolombRaw();
    uint64_t peekUnsignedGolomb();
    int64_t peekSignedGolomb();

    /// Bits of the unsigned Exp-Golomb code of value: 2 * floor(log2(value + 1)) + 1
    /// (129 for 2^64 - 1).
    static size_t bitSizeUExpGolomb(uint64_t value);

  private:
    /// n (<= 64) bits at bit position pos; the caller checked they exist.
    uint64_t bitsAt(size_t pos, size_t n) const;
    /// Leading zeros of the code at the offset and its length in bits; false
    /// when the code is not wholly inside the data.
    bool golombLength(size_t &zeros, size_t &length) const;
    bool reserve(size_t more);

    char *data;
    size_t offset;
    size_t dataSize;
    size_t allocated;
  };

  /// Writes bit fields most significant bit first. Bits not yet written are 0.
  class bitWriter{
  public:
    bitWriter();
    /// Appends the low n bits of value; n 0 writes nothing, n above 64 writes
    /// n - 64 zero bits first.
    void appendBits(uint64_t value, size_t n);
    /// Appends every byte as 8 bits.
    void append(const std::string &bytes);
    void appendUnsignedGolomb(uint64_t value);
    void appendSignedGolomb(int64_t value);
    uint64_t size() const{return bitCount;}
    /// The ceil(size() / 8) written bytes.
    std::string str() const;
    void clear();

  private:
    void appendZeroBits(size_t n);
    /// Appends the Exp-Golomb code whose codeNum + 1 is carry * 2^64 + low.
    void appendGolombCode(uint64_t low, bool carry);
    uint64_t bitCount;
    Util::ResizeablePointer bytes;
  };

  /// Reads bit fields least significant bit first, up to 32 bits at a time.
  class bitstreamLSBF{
  public:
    bitstreamLSBF();
    void append(const char *input, size_t len);
    void append(const std::string &input);
    size_t size() const;
    /// The next n bits; 42 (not 0) and nothing moved when n > 32 or fewer are buffered.
    uint64_t get(size_t n);
    /// The next n bits without moving; 0 when it cannot.
    uint64_t peek(size_t n);
    void skip(size_t n);
    void clear();

  private:
    void refill();
    std::string pending;
    uint64_t bitBuffer;
    uint32_t bitCount;
  };
}// namespace Utils
