/*
 * Writers build MSB-first bit strings, mostly Exp-Golomb codes, and readers must return the same
 * values from them, at odd bit offsets, past the end of the data and while bytes are still
 * arriving. Expected values come from literal code tables or from a slow bit-by-bit reference.
 * Many checks look at the read offset as well as the value, because a failed read is meant to
 * leave the position where it was. Log output is captured to tell silent failures from reported
 * ones.
 */
#include "lib/bitstream.h"
#include "lib/defines.h"
#include "test/support/log_capture.h"
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

using TestSupport::LogCapture;
using Utils::bitstream;
using Utils::bitWriter;

// The written bits as a 0/1 text.
static std::string bitText(const bitWriter &w){
  // str() pads its last byte with zero bits, so the loop is bounded by size() to leave the padding
  // out. The shift of 7 - i % 8 takes the highest bit of each byte first.
  std::string s = w.str(), r;
  for (uint64_t i = 0; i < w.size(); ++i){r += ((uint8_t)s[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';}
  return r;
}

// Only whole bytes are handed over, so the reader may hold up to seven padding bits more than
// w.size().
static void load(bitstream &b, const bitWriter &w){b.append(w.str());}

TEST(BitWriter, ExpGolombCodesOfTable9_2){
  // Entry k is k + 1 in binary behind one zero fewer than its digits: 5 becomes 6, 110, and so
  // 00110.
  const char *codes[] = {"1", "010", "011", "00100", "00101", "00110", "00111", "0001000", "0001001"};
  for (uint64_t k = 0; k < 9; ++k){
    bitWriter w;
    w.appendUnsignedGolomb(k);
    EXPECT_EQ(bitText(w), codes[k]) << k;
    EXPECT_EQ(bitstream::bitSizeUExpGolomb(k), strlen(codes[k]));
    bitstream b;
    load(b, w);
    // The peek must leave the position alone, or the get after it would start in the wrong place.
    EXPECT_EQ(b.peekUnsignedGolomb(), k);
    EXPECT_EQ(b.getUnsignedGolomb(), k);
    EXPECT_EQ(b.getOffset(), strlen(codes[k]));
  }
  // se(v) takes codeNum k to 0, 1, -1, 2, -2, ...
  const int64_t mapped[] = {0, 1, -1, 2, -2, 3, -3, 4, -4};
  for (size_t k = 0; k < 9; ++k){
    bitWriter w;
    w.appendSignedGolomb(mapped[k]);
    EXPECT_EQ(bitText(w), codes[k]) << mapped[k];
  }
}

TEST(BitWriter, BytesOfShortWrites){
  bitWriter u, s, nine;
  u.appendUnsignedGolomb(1);
  s.appendSignedGolomb(-1);
  // The code 010 padded to a byte is 01000000, 0x40. For -1 the codeNum is 2, so 011 becomes 0x60.
  EXPECT_EQ(u.str(), std::string("\x40"));
  EXPECT_EQ(s.str(), std::string("\x60"));
  nine.appendBits(0x1FF, 9);
  EXPECT_EQ(nine.str(), std::string("\xFF\x80", 2));
  // Zero bits write nothing; values are cut to their n bits.
  bitWriter w;
  w.appendBits(~0ull, 0);
  EXPECT_EQ(w.size(), 0u);
  EXPECT_EQ(w.str(), "");
  w.appendBits(0xFF, 3);
  w.appendBits(0, 1);
  EXPECT_EQ(w.str(), std::string("\xE0"));
  // 64 bits at a bit offset spread over nine bytes.
  w.clear();
  w.appendBits(1, 3);
  w.appendBits(0x8123456789ABCDEFull, 64);
  w.appendBits(0x5, 3);
  EXPECT_EQ(w.size(), 70u);
  bitstream b;
  load(b, w);
  EXPECT_EQ(b.get(3), 1u);
  EXPECT_EQ(b.get(64), 0x8123456789ABCDEFull);
  EXPECT_EQ(b.get(3), 5u);
  // Text appended at bit 70 follows directly, without alignment to a byte: 70 + 16 = 86.
  w.append("AB");
  EXPECT_EQ(w.size(), 86u);
}

TEST(BitStream, GolombRoundTrips){
  std::vector<uint64_t> uvals;
  for (uint64_t v = 0; v <= 10000; ++v){uvals.push_back(v);}
  // The code length changes where v + 1 reaches a power of two: 2^32 - 2 has 31 leading zeros and
  // 2^32 - 1 has 32. The two series overlap, and the duplicates do no harm.
  for (uint64_t base : {1ull << 32, 1ull << 63}){
    for (uint64_t d = 0; d < 5; ++d){
      uvals.push_back(base - 3 + d);
      uvals.push_back(base + d);
    }
  }
  // The largest value that can be read back: v + 1 still fits in 64 bits, which gives 63 leading
  // zeros.
  uvals.push_back(UINT64_MAX - 1);
  std::vector<int64_t> svals;
  for (int64_t v = -5000; v <= 5000; ++v){svals.push_back(v);}
  for (int64_t d = 0; d < 4; ++d){
    svals.push_back(((int64_t)1 << 32) - 2 + d);
    svals.push_back(-((int64_t)1 << 32) - 2 + d);
    svals.push_back(INT64_MAX - d);
    // INT64_MIN itself is left out, as its codeNum would be 2^64. INT64_MIN + 1 maps to 2^64 - 2,
    // the top of the readable range.
    svals.push_back(INT64_MIN + 1 + d);
  }
  bitWriter w;
  for (uint64_t v : uvals){w.appendUnsignedGolomb(v);}
  for (int64_t v : svals){w.appendSignedGolomb(v);}
  bitstream b;
  load(b, w);
  LogCapture log(DLVL_ERROR); // the codes of 32 zeros and more warn
  for (uint64_t v : uvals){ASSERT_EQ(b.getUnsignedGolomb(), v);}
  for (int64_t v : svals){ASSERT_EQ(b.getSignedGolomb(), v);}
  log.finish();
  EXPECT_EQ(b.getOffset(), w.size());
}

TEST(BitStream, LongCodesAreExact){
  // Codes of 32 to 63 leading zeros run past one 64-bit read: the value is
  // still exact, and the read warns.
  for (size_t z = 32; z < 64; ++z){
    // v + 1 lies between 2^z and 2^(z+1), so the code has exactly z leading zeros. The added
    // pattern fills the low bits, where an inexact read would show.
    uint64_t v = (1ull << z) - 1 + 0x5A5A5A5Aull % (1ull << z);
    bitWriter w;
    // One extra bit in front moves the code off the byte boundary.
    w.appendBits(1, 1);
    w.appendUnsignedGolomb(v);
    ASSERT_EQ(w.size(), 2 * z + 2);
    bitstream b;
    load(b, w);
    b.skip(1);
    LogCapture log(DLVL_WARN);
    EXPECT_EQ(b.getUnsignedGolomb(), v) << z;
    EXPECT_NE(log.finish().find("Can not read " + std::to_string(2 * z + 1) + " bits into a long long unsigned int!"), std::string::npos);
  }
  // The largest value takes 129 bits: 64 zeros, a 1 and 64 zeros. Its 64
  // leading zeros are beyond the reader, which fails without moving.
  EXPECT_EQ(bitstream::bitSizeUExpGolomb(UINT64_MAX), 129u);
  EXPECT_EQ(bitstream::bitSizeUExpGolomb(UINT64_MAX - 1), 127u);
  bitWriter w;
  w.appendUnsignedGolomb(UINT64_MAX);
  EXPECT_EQ(bitText(w), std::string(64, '0') + "1" + std::string(64, '0'));
  bitstream b;
  load(b, w);
  LogCapture log(DLVL_INSANE);
  // A failure gives 0 from the raw and signed reads and UINT64_MAX from the unsigned one. Since 0
  // is also a valid signed value, only the unmoved offset identifies the failure there.
  EXPECT_EQ(b.getGolombRaw(), 0u);
  EXPECT_EQ(b.getUnsignedGolomb(), UINT64_MAX);
  EXPECT_EQ(b.getSignedGolomb(), 0);
  EXPECT_EQ(b.getOffset(), 0u);
  EXPECT_EQ(log.finish(), "");
}

TEST(BitStream, PeekAndGetAtAnyOffset){
  // The fixed seed gives the same bytes on every run, so a failing offset and length can be
  // reproduced.
  std::mt19937_64 rng(7);
  std::string bytes(40, '\0');
  for (char &c : bytes){c = (char)rng();}
  // Reference reader: one bit at a time, sharing no code with the stream under test.
  auto bitAt = [&](size_t i){return ((uint8_t)bytes[i / 8] >> (7 - i % 8)) & 1;};
  for (size_t off : {0, 3, 7, 8, 13}){
    for (size_t n : {1, 7, 8, 31, 57, 63, 64}){
      uint64_t want = 0;
      for (size_t i = 0; i < n; ++i){want = (want << 1) | bitAt(off + i);}
      bitstream b;
      b.append(bytes);
      b.skip(off);
      EXPECT_EQ(b.peek(n), want) << off << " " << n;
      EXPECT_EQ(b.get(n), want);
      EXPECT_EQ(b.getOffset(), off + n);
    }
  }
  // Over 64 bits: a warning, and the last 64 of them.
  {
    bitstream b;
    b.append(bytes);
    uint64_t want = 0;
    // Of bits 0 to 69 the first six are lost, but the get still moves by all 70.
    for (size_t i = 6; i < 70; ++i){want = (want << 1) | bitAt(i);}
    LogCapture log(DLVL_WARN);
    EXPECT_EQ(b.peek(70), want);
    EXPECT_EQ(b.get(70), want);
    EXPECT_EQ(b.getOffset(), 70u);
    EXPECT_NE(log.finish().find("Can not read 70 bits into a long long unsigned int!"), std::string::npos);
  }
  // Near the end the fast path must not read past the data.
  bitstream b;
  // Nine bytes hold 72 bits, and bits 3 to 66 touch every one of them, so there is no spare byte
  // after the read.
  b.append(bytes.data(), 9);
  b.skip(3);
  uint64_t want = 0;
  for (size_t i = 3; i < 67; ++i){want = (want << 1) | bitAt(i);}
  EXPECT_EQ(b.peek(64), want);
}

TEST(BitStream, EndOfData){
  bitstream b;
  // The length is given because the text starts with a zero byte, which would otherwise end it.
  // The only 1 is bit 71, the last one.
  b.append(std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x01", 9));
  b.skip(4);
  LogCapture quiet(DLVL_INSANE);
  // 68 bits are left after the skip, so 69 is one too many: get returns 0 and stays put.
  EXPECT_EQ(b.get(69), 0u);
  EXPECT_EQ(b.getOffset(), 4u);
  // 67 zeros before the 1: no 1 bit within 64 bits, a failure.
  EXPECT_EQ(b.getUnsignedGolomb(), UINT64_MAX);
  EXPECT_EQ(b.peekSignedGolomb(), 0);
  EXPECT_EQ(b.getOffset(), 4u);
  b.setOffset(40);
  // A code that starts inside but runs past the end.
  EXPECT_EQ(b.getGolombRaw(), 0u);
  EXPECT_EQ(b.getOffset(), 40u);
  EXPECT_EQ(quiet.finish(), "");

  LogCapture loud(DLVL_ERROR);
  // A peek past the end returns 0 like get, but logs an error where get stayed silent.
  EXPECT_EQ(b.peek(40), 0u);
  EXPECT_NE(loud.finish().find("Not enough bits left in stream. Left: 32 requested: 40"), std::string::npos);

  // Positions beyond the end must give a size of 0, not an unsigned difference that wrapped
  // around.
  b.skip(1000);
  EXPECT_EQ(b.size(), 0u);
  b.setOffset(5000);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.get(1), 0u);
  b.clear();
  EXPECT_EQ(b.size(), 0u);
}

TEST(BitStream, FlushKeepsThePosition){
  bitstream b;
  b.append("\x12\x34\x56");
  b.skip(12);
  b.flush();
  // Only whole consumed bytes are dropped: of 12 read bits, 8 go with the first byte and 4 remain
  // as the offset. What is left is the low half of 0x34 and then 0x56.
  EXPECT_EQ(b.getOffset(), 4u);
  EXPECT_EQ(b.size(), 12u);
  EXPECT_EQ(b.get(12), 0x456u);
  b.flush();
  EXPECT_EQ(b.size(), 0u);
  b.append("\xF0");
  EXPECT_EQ(b.get(8), 0xF0u);
}

TEST(BitStream, EmulationPrevention){
  struct{
    std::vector<std::string> parts;
    std::string stored;
  } cases[] = {
      {{std::string("\0\0\3\1", 4)}, std::string("\0\0\1", 3)},
      {{std::string("\0\0", 2), std::string("\3\1", 2)}, std::string("\0\0\3\1", 4)},
      {{std::string("\0\0\3\0\0\3\1", 7)}, std::string("\0\0\0\0\1", 5)},
      {{std::string("\0\0\3\3", 4)}, std::string("\0\0\3", 3)},
      {{std::string("\0\0\3", 3)}, std::string("\0\0", 2)},
      {{std::string("\0\3\0", 3)}, std::string("\0\3\0", 3)},
  };
  // A 3 after two zeros is dropped and the count of zeros starts again, so in 0 0 3 3 the second 3
  // stays. The count does not carry over between appends: split after the zeros, the 3 is kept.
  for (auto &c : cases){
    bitstream b;
    for (auto &p : c.parts){b.appendPreventEmulation(p);}
    // This has to be an ASSERT: with a size that is no multiple of 8, the loop below would end in
    // reads that fail without moving, and never finish.
    ASSERT_EQ(b.size(), c.stored.size() * 8);
    std::string got;
    while (b.size()){got += (char)b.get(8);}
    EXPECT_EQ(got, c.stored);
  }
}

TEST(BitStreamLSBF, LowestBitFirst){
  Utils::bitstreamLSBF b;
  b.append(std::string("\xB4\x01", 2));
  EXPECT_EQ(b.size(), 16u);
  // More bits than are left give 42 from get and 0 from peek, and neither consumes anything.
  EXPECT_EQ(b.get(33), 42u);
  EXPECT_EQ(b.size(), 16u);
  EXPECT_EQ(b.get(17), 42u);
  EXPECT_EQ(b.peek(17), 0u);
  EXPECT_EQ(b.get(1), 0u); // 0xB4 = 10110100, lowest bit first
  // The bit read first is the lowest of the result: bits 1 and 2 of 0xB4 are 0 and 1, which makes
  // 2. The next five, 10110, make 0x16.
  EXPECT_EQ(b.get(2), 2u);
  EXPECT_EQ(b.get(5), 0x16u);
  EXPECT_EQ(b.get(8), 1u);
  EXPECT_EQ(b.size(), 0u);

  b.append("\x01\x02\x03\x04\x05\x06");
  uint64_t peeked = b.peek(32);
  EXPECT_EQ(peeked, 0x04030201u);
  EXPECT_EQ(b.get(32), peeked);
  b.skip(4);
  // The skip removes the low half of 0x05. Its high half, 0, becomes the lowest digit, with 0x06
  // above it.
  EXPECT_EQ(b.get(12), 0x060u);
  b.clear();
  EXPECT_EQ(b.size(), 0u);
}

TEST(BitWriter, ThreadsWriteIndependently){
  auto fill = [](bitWriter &w, int seed){
    for (int i = 0; i < 20000; ++i){
      // Widths run through 1 to 64, so writes start at changing bit offsets. The product wraps in
      // unsigned arithmetic, which is well defined.
      w.appendBits((uint64_t)(i * 2654435761u + seed), (size_t)(1 + (i + seed) % 64));
      w.appendSignedGolomb(i - seed);
    }
  };
  // The lone writers are filled first, one after the other, as the reference. State shared between
  // writers would make the threaded results differ from it.
  bitWriter lone1, lone2, a, b;
  fill(lone1, 1);
  fill(lone2, 2);
  std::thread t1([&]{fill(a, 1);});
  std::thread t2([&]{fill(b, 2);});
  t1.join();
  t2.join();
  EXPECT_EQ(a.str(), lone1.str());
  EXPECT_EQ(b.str(), lone2.str());
}

TEST(BitStream, FedByteByByte){
  // Codes read as the bytes arrive, one at a time, with consumed bytes
  // dropped between: a code that is not complete yet reads as a failure
  // that consumes nothing, so reading again later gives the same values.
  std::vector<int64_t> values;
  // Cubes mix short and long codes: 1 takes 3 bits and -27000000 takes 51, so some codes need
  // several bytes to arrive.
  for (int64_t v = -300; v < 300; v += 7){values.push_back(v * v * v);}
  bitWriter w;
  for (int64_t v : values){w.appendSignedGolomb(v);}
  std::string bytes = w.str();
  bitstream b;
  std::vector<int64_t> got;
  for (char c : bytes){
    b.append(&c, 1);
    while (got.size() < values.size()){
      // Taken anew for each read, because flush() lowers the offset. A failed signed read returns
      // 0, so the unmoved offset is what marks an incomplete code.
      size_t before = b.getOffset();
      int64_t v = b.getSignedGolomb();
      if (b.getOffset() == before){break;}
      got.push_back(v);
    }
    b.flush();
  }
  EXPECT_EQ(got, values);
}
