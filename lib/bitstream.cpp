/*
 * Reads and writes bit-packed data, including Exp-Golomb codes, over buffers that grow as data is
 * added. The MSB-first reader copies its input in and moves a bit offset through it; consumed
 * bytes stay until flush drops them. The writer ORs new bits into zeroed bytes, so its output is
 * valid at any bit count. The LSB-first reader instead feeds a small integer window from a queue
 * of pending bytes and must refill it after every move.
 */
#include "lib/bitstream.h"
#include "lib/bitfields.h"
#include "lib/defines.h"
#include <cstdlib>
#include <cstring>

namespace Utils{
  bitstream::bitstream() : data(0), offset(0), dataSize(0), allocated(0){}

  bitstream::~bitstream(){free(data);}

  bool bitstream::reserve(size_t more){
    if (more > SIZE_MAX - dataSize){return false;}
    size_t need = dataSize + more;
    if (need <= allocated){return true;}
    // The result is held apart from data, so a failed realloc leaves the old buffer owned and
    // readable.
    char *grown = (char *)realloc(data, need);
    if (!grown){return false;}
    data = grown;
    allocated = need;
    return true;
  }

  void bitstream::append(const char *input, size_t len){
    if (!len || !reserve(len)){return;}
    memcpy(data + dataSize, input, len);
    dataSize += len;
  }

  void bitstream::append(const std::string &input){append(input.data(), input.size());}

  void bitstream::appendPreventEmulation(const char *input, size_t len){
    if (!len || !reserve(len)){return;}
    char *out = data + dataSize;
    size_t i = 0;
    while (i < len){
      // Drops the 3 of each 00 00 03, so 00 00 03 01 becomes 00 00 01. Only this input is
      // examined: a sequence split over two calls is kept whole.
      if (i + 2 < len && !input[i] && !input[i + 1] && input[i + 2] == 3){
        *out++ = 0;
        *out++ = 0;
        i += 3;
        continue;
      }
      *out++ = input[i++];
    }
    dataSize = out - data;
  }

  void bitstream::appendPreventEmulation(const std::string &input){
    appendPreventEmulation(input.data(), input.size());
  }

  size_t bitstream::size() const{
    return offset < dataSize * 8 ? dataSize * 8 - offset : 0;
  }

  // The caller must have checked that n is at most 64 and that pos + n lies within the data.
  uint64_t bitstream::bitsAt(size_t pos, size_t n) const{
    if (!n){return 0;}
    size_t byte = pos / 8, bit = pos % 8;
    size_t need = (bit + n + 7) / 8; // 1 to 9 bytes
    uint64_t v = 0;
    if (byte + 8 <= dataSize){
      v = Bit::btohll(data + byte);
    }else{
      size_t have = need < 8 ? need : 8;
      for (size_t i = 0; i < have; ++i){v |= (uint64_t)(uint8_t)data[byte + i] << (56 - 8 * i);}
    }
    v <<= bit;
    // Nine bytes are needed only when bit + n exceeds 64. With bit 3 and n 64, the shift above
    // emptied the low 3 bits, and the top 3 of the ninth byte fill them.
    if (need == 9){v |= (uint64_t)(uint8_t)data[byte + 8] >> (8 - bit);}
    return v >> (64 - n);
  }

  uint64_t bitstream::peek(size_t n){
    if (n > 64){WARN_MSG("Can not read %zu bits into a long long unsigned int!", n);}
    size_t left = size();
    if (n > left){
      ERROR_MSG("Not enough bits left in stream. Left: %zu requested: %zu", left, n);
      return 0;
    }
    return n > 64 ? bitsAt(offset + n - 64, 64) : bitsAt(offset, n);
  }

  uint64_t bitstream::get(size_t n){
    // Too few bits gives 0 and leaves the offset alone, so callers that must tell this from a real
    // zero check size() first.
    if (n > size()){return 0;}
    uint64_t v;
    if (n > 64){
      WARN_MSG("Can not read %zu bits into a long long unsigned int!", n);
      v = bitsAt(offset + n - 64, 64);
    }else{
      v = bitsAt(offset, n);
    }
    offset += n;
    return v;
  }

  void bitstream::skip(size_t n){
    size_t left = size();
    if (n > left){n = left;}
    offset += n;
  }

  void bitstream::clear(){
    dataSize = 0;
    offset = 0;
  }

  // Offset 19 drops two bytes and becomes 3; size() stays the same.
  void bitstream::flush(){
    size_t whole = offset / 8;
    if (!whole){return;}
    if (whole >= dataSize){
      dataSize = 0;
      offset %= 8;
      return;
    }
    memmove(data, data + whole, dataSize - whole);
    dataSize -= whole;
    offset %= 8;
  }

  bool bitstream::golombLength(size_t &zeros, size_t &length) const{
    size_t left = size();
    size_t look = left < 64 ? left : 64;
    if (!look){return false;}
    uint64_t head = bitsAt(offset, look);
    if (!head){return false;}
    // The head is right-aligned, so the unused upper bits are subtracted. For the five bits 00101:
    // 61 - 59 = 2 zeros, length 5.
    zeros = (size_t)__builtin_clzll(head) - (64 - look);
    length = 2 * zeros + 1;
    return length <= left;
  }

  uint64_t bitstream::getGolombRaw(){
    size_t zeros, length;
    if (!golombLength(zeros, length)){return 0;}
    // A length above 64 loses nothing: at most 63 zeros lead, so the value fits the last 64 bits
    // that get returns.
    return get(length);
  }

  // Without a complete code the raw 0 wraps to UINT64_MAX, and the offset stays put.
  uint64_t bitstream::getUnsignedGolomb(){return getGolombRaw() - 1;}

  // Raw r = codeNum + 1: an even r is +r/2, an odd one -(r >> 1). Unsigned
  // arithmetic throughout, so no value can overflow.
  static int64_t signedMapping(uint64_t raw){
    uint64_t half = raw >> 1;
    return (int64_t)((raw & 1) ? (0 - half) : half);
  }

  int64_t bitstream::getSignedGolomb(){return signedMapping(getGolombRaw());}

  uint64_t bitstream::peekGolombRaw(){
    size_t keep = offset;
    uint64_t raw = getGolombRaw();
    offset = keep;
    return raw;
  }

  uint64_t bitstream::peekUnsignedGolomb(){return peekGolombRaw() - 1;}

  int64_t bitstream::peekSignedGolomb(){return signedMapping(peekGolombRaw());}

  size_t bitstream::bitSizeUExpGolomb(uint64_t value){
    // Here value + 1 would wrap to 0, for which the clz builtin is undefined; 2^64 takes 64 zeros
    // and 65 bits.
    if (value == UINT64_MAX){return 129;}
    return 2 * (size_t)(63 - __builtin_clzll(value + 1)) + 1;
  }

  bitWriter::bitWriter() : bitCount(0){}

  void bitWriter::appendZeroBits(size_t n){
    while (n > 64){
      appendBits(0, 64);
      n -= 64;
    }
    appendBits(0, n);
  }

  void bitWriter::appendBits(uint64_t value, size_t n){
    if (!n){return;}
    if (n > 64){
      appendZeroBits(n - 64);
      n = 64;
    }
    // Stray high bits would otherwise be ORed over bits already written.
    if (n < 64){value &= (1ull << n) - 1;}
    size_t used = (bitCount + n + 7) / 8;
    if (used > bytes.size() && !bytes.appendZeros(used - bytes.size())){
      FAIL_MSG("Could not grow the bit writer to %zu bytes", used);
      return;
    }
    // Assembled in a scratch area of the caller's stack, so writers in
    // different threads never share it.
    char scratch[9] = {0};
    size_t r = bitCount % 8;
    if (n + r <= 64){
      Bit::htobll(scratch, value << (64 - n - r));
    }else{
      // With r = 3 and n = 64, s is 3: the ninth byte takes the low 3 bits of value at its top.
      size_t s = n + r - 64;
      Bit::htobll(scratch, value >> s);
      scratch[8] = (char)(uint8_t)(value << (8 - s));
    }
    char *dst = (char *)bytes + bitCount / 8;
    for (size_t i = 0; i < (n + r + 7) / 8; ++i){dst[i] |= scratch[i];}
    bitCount += n;
  }

  void bitWriter::append(const std::string &in){
    for (size_t i = 0; i < in.size(); ++i){appendBits((uint8_t)in[i], 8);}
  }

  // The number coded is low, plus 2^64 when carry is set. Without carry, low must not be 0.
  void bitWriter::appendGolombCode(uint64_t low, bool carry){
    if (carry){
      appendZeroBits(64);
      appendBits(1, 1);
      appendBits(low, 64);
      return;
    }
    size_t zeros = 63 - __builtin_clzll(low);
    // Value 4 arrives as 5, binary 101, and is written as 00101.
    appendZeroBits(zeros);
    appendBits(low, zeros + 1);
  }

  void bitWriter::appendUnsignedGolomb(uint64_t value){appendGolombCode(value + 1, value == UINT64_MAX);}

  void bitWriter::appendSignedGolomb(int64_t value){
    // codeNum + 1 is 2v for v > 0 and 2|v| + 1 otherwise; only |INT64_MIN|
    // reaches 2^64 + 1.
    if (value > 0){
      appendGolombCode(2 * (uint64_t)value, false);
      return;
    }
    // Negating as unsigned keeps INT64_MIN defined: mag is 2^63, the doubled value wraps to 1 and
    // the carry supplies 2^64.
    uint64_t mag = 0 - (uint64_t)value;
    appendGolombCode(2 * mag + 1, mag >> 63);
  }

  std::string bitWriter::str() const{
    // A partly filled last byte is included, its unused low bits zero.
    size_t n = (size_t)((bitCount + 7) / 8);
    if (!n){return std::string();}
    return std::string((const char *)bytes, n);
  }

  void bitWriter::clear(){
    bytes.truncate(0);
    bitCount = 0;
  }

  bitstreamLSBF::bitstreamLSBF() : bitBuffer(0), bitCount(0){}

  void bitstreamLSBF::append(const char *input, size_t len){
    pending.append(input, len);
    refill();
  }

  void bitstreamLSBF::append(const std::string &input){append(input.data(), input.size());}

  void bitstreamLSBF::refill(){
    size_t taken = 0;
    // Stopping above 32 bits leaves enough for the widest read, and the window never exceeds 40
    // bits.
    while (bitCount <= 32 && taken < pending.size()){
      bitBuffer |= (uint64_t)(uint8_t)pending[taken++] << bitCount;
      bitCount += 8;
    }
    pending.erase(0, taken);
  }

  size_t bitstreamLSBF::size() const{return pending.size() * 8 + bitCount;}

  uint64_t bitstreamLSBF::peek(size_t n){
    if (n > 32 || n > bitCount){return 0;}
    return bitBuffer & ((1ull << n) - 1);
  }

  uint64_t bitstreamLSBF::get(size_t n){
    // A refused read returns 42 where peek returns 0; neither consumes anything.
    if (n > 32 || n > bitCount){return 42;}
    uint64_t v = peek(n);
    skip(n);
    return v;
  }

  void bitstreamLSBF::skip(size_t n){
    // Unlike the MSB-first skip, which stops at the end, an oversized skip here moves nothing.
    if (n > 32 || n > bitCount){return;}
    bitBuffer >>= n;
    bitCount -= n;
    refill();
  }

  void bitstreamLSBF::clear(){
    pending.clear();
    bitBuffer = 0;
    bitCount = 0;
  }
}// namespace Utils
