/*
 * Checks big-endian number conversions, bit fields counted from the top bit of the first byte, and
 * text read as true or false. Several writers are compared with literal bytes through hex, so
 * matching mistakes in writer and reader cannot cancel out. Bit fields are also written and read
 * back.
 */
#include "lib/bitfields.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <string>

static std::string hex(const char *p, size_t n){
  static const char *d = "0123456789ABCDEF";
  std::string r;
  for (size_t i = 0; i < n; ++i){
    if (i){r += ' ';}
    // Without the cast a signed char such as 0xFF would shift to a negative index.
    r += d[(uint8_t)p[i] >> 4];
    r += d[(uint8_t)p[i] & 15];
  }
  return r;
}

TEST(Bit, ByteOrder){
  char b[8];
  Bit::htobl(b, 258);
  EXPECT_EQ(hex(b, 4), "00 00 01 02");
  EXPECT_EQ(Bit::btohl(b), 258u);
  EXPECT_EQ(Bit::btohs("\xFF\x01"), 65281u);
  // 16777217 is 0x1000001: only its low 24 bits are kept.
  Bit::htob24(b, 16777217);
  EXPECT_EQ(hex(b, 3), "00 00 01");
  EXPECT_EQ(Bit::btoh24("\xFF\xFF\xFF"), 16777215u);
  Bit::htobd(b, 1.0);
  EXPECT_EQ(hex(b, 8), "3F F0 00 00 00 00 00 00");
  EXPECT_EQ(Bit::btohd(b), 1.0);
  Bit::htobll(b, 0x0102030405060708ull);
  EXPECT_EQ(hex(b, 8), "01 02 03 04 05 06 07 08");
  EXPECT_EQ(Bit::btohll(b), 0x0102030405060708ull);
  Bit::htobs(b, 0xABCD);
  EXPECT_EQ(Bit::btohs(b), 0xABCDu);
}

TEST(Bit, GetMSB){
  EXPECT_EQ(Bit::getMSB("\xFF", 4, 4), 15u);
  EXPECT_EQ(Bit::getMSB("\x12\x34", 4, 8), 0x23u);
  EXPECT_EQ(Bit::getMSB("\x12\x34", 0, 16), 0x1234u);
  EXPECT_EQ(Bit::getMSB("\x12\x34", 3, 0), 0u);
  const char all[9] = "\x81\x02\x03\x04\x05\x06\x07\x08";
  EXPECT_EQ(Bit::getMSB(all, 0, 64), 0x8102030405060708ull);
  // 0x8102030405060708 shifted right by 7 bits over nine bytes.
  EXPECT_EQ(Bit::getMSB("\x01\x02\x04\x06\x08\x0A\x0C\x0E\x10", 7, 64), 0x8102030405060708ull);
}

TEST(Bit, SetMSB){
  char b[9] = {(char)0xFF};
  Bit::setMSB(b, 4, 4, 0);
  EXPECT_EQ((uint8_t)b[0], 0xF0u);
  char z[2] = {0, 0};
  // 0xA is 1010: its upper 10 ends the first byte (02), its lower 10 starts the second (80).
  Bit::setMSB(z, 6, 4, 0xA);
  EXPECT_EQ(hex(z, 2), "02 80");
  // Round trip at every offset and width over a buffer of ones: the bits
  // around the field are untouched.
  for (uint32_t off = 0; off < 8; ++off){
    for (uint32_t cnt = 1; cnt <= 64; ++cnt){
      // Offset 7 plus 64 bits reaches bit 71, so nine bytes hold the widest case.
      char buf[9];
      memset(buf, 0xFF, sizeof(buf));
      // Shifting a 64-bit value by 64 is undefined, hence the separate full-width mask.
      uint64_t v = 0x5A5A5A5A5A5A5A5Aull & (cnt == 64 ? ~0ull : ((1ull << cnt) - 1));
      Bit::setMSB(buf, off, cnt, v);
      ASSERT_EQ(Bit::getMSB(buf, off, cnt), v) << off << "/" << cnt;
      if (off){ASSERT_EQ(Bit::getMSB(buf, 0, off), (1ull << off) - 1);}
      // At most eight bits behind the field are checked; offset 7 with width 64 leaves one.
      uint32_t after = std::min(8u, 72 - off - cnt);
      if (after){ASSERT_EQ(Bit::getMSB(buf, off + cnt, after), (1ull << after) - 1);}
    }
  }
}

TEST(Bit, TextIsTrue){
  for (const char *t : {"1", "10", " yes", "Yesterday", "TRUE", "t r u e", "continue"}){
    EXPECT_TRUE(Bit::textIsTrue(t)) << t;
  }
  for (const char *t : {"", "0", "no", "on", "y", "tru"}){EXPECT_FALSE(Bit::textIsTrue(t)) << t;}
}
