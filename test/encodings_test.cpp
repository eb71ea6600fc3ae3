#include "lib/encodings.h"
#include <gtest/gtest.h>

using namespace Encodings;

// RFC 4648 section 10, both alphabets, decoded back with and without padding.
TEST(Encodings, Base64Rfc4648Vectors){
  const char *cases[][3] = {
      {"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},         {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"}, {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (auto &c : cases){
    EXPECT_EQ(Base64::encode(c[0]), c[1]);
    EXPECT_EQ(Base64::encode(c[0], true), c[2]);
    EXPECT_EQ(Base64::decode(c[1]), c[0]);
    EXPECT_EQ(Base64::decode(c[2]), c[0]);
  }
}

TEST(Encodings, Base64Alphabets){
  EXPECT_EQ(Base64::encode("Man"), "TWFu");
  EXPECT_EQ(Base64::encode("M"), "TQ==");
  EXPECT_EQ(Base64::encode("M", true), "TQ");
  EXPECT_EQ(Base64::encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(Base64::encode("\xfb\xff", true), "-_8");
  EXPECT_EQ(Base64::decode("+/8="), "\xfb\xff");
  EXPECT_EQ(Base64::decode("-_8"), "\xfb\xff");
  // Every byte value survives both alphabets.
  std::string all;
  for (int i = 0; i < 256; ++i){all += (char)i;}
  EXPECT_EQ(Base64::decode(Base64::encode(all)), all);
  EXPECT_EQ(Base64::decode(Base64::encode(all, true)), all);
}

TEST(Encodings, Base64DecodeStopsAtUnknown){
  EXPECT_EQ(Base64::decode("TQ"), "M");
  EXPECT_EQ(Base64::decode("TWFu\nTWFu"), "Man");
  EXPECT_EQ(Base64::decode("TWFu TWFu"), "Man");
  EXPECT_EQ(Base64::decode("=TWFu"), "");
  EXPECT_EQ(Base64::decode("TWFuT"), "Man"); // a single leftover character gives nothing
  EXPECT_EQ(Base64::decode("TQ==TWFu"), "M");
}

TEST(Encodings, Hex){
  EXPECT_EQ(Hex::encode(std::string("\x00\xab", 2)), "00ab");
  EXPECT_EQ(Hex::chr('\xab'), "ab");
  EXPECT_EQ(Hex::chr('\x05'), "05");
  EXPECT_EQ(Hex::decode("ABC"), "\xab");
  EXPECT_EQ(Hex::decode("0G"), "\x10");
  EXPECT_EQ(Hex::decode("666f6F"), "foo"); // RFC 4648 base 16, either case
  EXPECT_EQ(Hex::decode(""), "");
  const char *digits = "0123456789abcdefABCDEF";
  const unsigned values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (int i = 0; digits[i]; ++i){EXPECT_EQ(Hex::ord(digits[i]), values[i]) << digits[i];}
  std::string all;
  for (int i = 0; i < 256; ++i){all += (char)i;}
  std::string hex = Hex::encode(all);
  EXPECT_EQ(hex.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(Hex::decode(hex), all);
}

TEST(Encodings, UrlEncode){
  EXPECT_EQ(URL::encode("a/b c"), "a%2fb%20c");
  EXPECT_EQ(URL::encode("a/b c", "/"), "a/b%20c");
  EXPECT_EQ(URL::encode("a/b c", "", true), "a%2fb+c");
  EXPECT_EQ(URL::encode("$-_.,!~;*()'"), "$-_.,!~;*()'");
  EXPECT_EQ(URL::encode(std::string("\x00\xff%", 3)), "%00%ff%25");
  std::string all;
  for (int i = 0; i < 256; ++i){all += (char)i;}
  EXPECT_EQ(URL::decode(URL::encode(all)), all);
}

TEST(Encodings, UrlDecode){
  EXPECT_EQ(URL::decode("%41%4"), "A\x40");
  EXPECT_EQ(URL::decode("a+b"), "a+b");
  EXPECT_EQ(URL::decode("a+b", true), "a b");
  EXPECT_EQ(URL::decode("%"), std::string(1, '\0'));
  EXPECT_EQ(URL::decode("%2Fx%2f"), "/x/");
  EXPECT_EQ(URL::decode("100%"), std::string("100\0", 4));
}
