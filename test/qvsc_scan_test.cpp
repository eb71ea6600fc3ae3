/*
 * Checks the scanner that reads packed values in place. Tests put their bytes into a heap block of
 * exactly that size and ask a Scan over it for members, conversions or a text dump. Malformed
 * bytes must end a walk early and give default answers, without a read past the block. The last
 * test compares the scanner with JSON::readPacked on generated values, so the two readers have to
 * change together.
 */
#include "lib/json.h"
#include "lib/qvsc.h"
#include "test/support/packed_values.h"
#include "test/support/shm_testing.h"
#include <gtest/gtest.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace{
  using QVSC::Scan;
  using VornTest::unhex;

  // The bytes in an exact-size heap block, so the sanitizer sees any read
  // past the view's end.
  struct Bytes{
    // Asks for at least one byte, as malloc(0) may return null, which memcpy must not be given.
    explicit Bytes(const std::string &s) : n(s.size()), d((char *)malloc(s.size() ? s.size() : 1)){
      memcpy(d, s.data(), n);
    }
    ~Bytes(){free(d);}
    // Two copies would free the same block.
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;
    // The view points into the block, so it must not be used after this object is gone.
    Scan scan() const{return Scan(d, n);}
    size_t n;
    char *d;
  };

  // An object with one member: key length 3, the letters vod, type 01, the 8-byte integer 5, then
  // the end marker 00 00 EE.
  const char *VOD = "E0 00 03 76 6F 64 01 00 00 00 00 00 00 00 05 00 00 EE";

  std::string packedString(const std::string &s){return JSON::Value(s).toPacked();}
}// namespace

TEST(QvscScan, LooksUpMembers){
  for (const char *type : {"E0", "FF"}){
    std::string bytes = unhex(VOD);
    bytes[0] = (char)strtol(type, nullptr, 16);
    Bytes b(bytes);
    Scan s = b.scan();
    // With FF as the first byte the members are found just as with E0, yet isObject is false.
    EXPECT_EQ(s.isObject(), bytes[0] == (char)0xE0);
    Scan vod = s.getMember("vod");
    EXPECT_EQ(vod.getType(), 0x01);
    EXPECT_EQ(vod.asInt(), 5);
    EXPECT_TRUE(s.hasMember(std::string("vod")));
    EXPECT_FALSE(s.getMember("live"));
    // A shorter name that vod starts with must not match.
    EXPECT_FALSE(s.hasMember("vo", 2));
    EXPECT_EQ(s.getSize(), 1u);
    EXPECT_EQ(s.getIndiceName(0), "vod");
    EXPECT_EQ(s.getIndiceName(1), "");
    EXPECT_EQ(s.getIndice(0).asInt(), 5);
    EXPECT_FALSE(s.getIndice(1));
    EXPECT_EQ(s.asJSON().toString(), "{\"vod\":5}");
    EXPECT_TRUE(s.asBool());
  }
  Scan empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.getType(), 0);
  EXPECT_FALSE(empty.getMember("vod"));
  EXPECT_EQ(empty.getSize(), 0u);
  EXPECT_EQ(empty.toPrettyString(), "Error");
  EXPECT_EQ(QVSC::skipPacked(nullptr, nullptr), nullptr);
}

TEST(QvscScan, WalksToTheViewsEnd){
  // The last key head is the last thing in the view.
  Bytes cut(unhex("E0 00 03 76 6F 64 01 00 00 00 00 00 00 00 05 00 05"));
  // The view ends with a 2-byte key length and no key behind it: the count is 0, while the lookup
  // by name still reaches vod.
  EXPECT_EQ(cut.scan().getSize(), 0u);
  EXPECT_EQ(cut.scan().getMember("vod").asInt(), 5);
  // A key running past the view ends the walk before any compare.
  Bytes longKey(unhex("E0 00 03 76 6F 64 01 00 00 00 00 00 00 00 05 00 09 6C 69 76 65"));
  EXPECT_EQ(longKey.scan().getSize(), 1u);
  EXPECT_EQ(longKey.scan().getIndiceName(1), "");
  EXPECT_FALSE(longKey.scan().getMember("live"));
  longKey.scan().blankMember("live", 4);
  // The second key starts at byte 17 and states 9 letters where 4 remain, so blanking must leave
  // them as they are.
  EXPECT_EQ(std::string(longKey.d + 17, 4), "live");
  EXPECT_EQ(longKey.scan().toPrettyString(), "{\n  \"vod\": 5}//walked out of object here");

  // A malformed last element is counted and reported.
  Bytes arr(unhex("0A 01 00 00 00 00 00 00 00 07 02 00 00"));
  // The second element is a string with two of its four length bytes.
  Scan a = arr.scan();
  EXPECT_EQ(a.getSize(), 2u);
  std::vector<uint8_t> types;
  a.forEachMember([&](const Scan &e, const std::string &key){
    types.push_back(e.getType());
    EXPECT_EQ(key, "");
  });
  EXPECT_EQ(types, (std::vector<uint8_t>{0x01, 0x02}));
  EXPECT_EQ(a.getIndice(1).getType(), 0x02);
  EXPECT_EQ(a.toPrettyString(), "[\n  7,\n  Error\n]");
  EXPECT_EQ(QVSC::skipPacked(arr.d, arr.d + arr.n), nullptr);

  // A null in the last byte cannot be skipped; with a byte after it, it can.
  Bytes null1(unhex("03"));
  EXPECT_EQ(QVSC::skipPacked(null1.d, null1.d + 1), nullptr);
  Bytes null2(unhex("03 00"));
  EXPECT_EQ(QVSC::skipPacked(null2.d, null2.d + 2), null2.d + 1);

  // A member whose value cannot be skipped.
  Bytes stuck(unhex("E0 00 01 61 07 00 01 62 03"));
  // Type 07 cannot be skipped, so the walk counts a and does not get to b.
  EXPECT_EQ(stuck.scan().getSize(), 1u);
  EXPECT_EQ(stuck.scan().toPrettyString(2), "{\n    \"a\": Error  }//could not locate next object");

  // Without end marker a container is skipped as if it followed; one byte
  // left does not count as the marker.
  Bytes open(unhex("0A 03 03"));
  EXPECT_EQ(QVSC::skipPacked(open.d, open.d + 3), nullptr); // the last null needs two bytes
  Bytes open2(unhex("0A 01 00 00 00 00 00 00 00 01"));
  // One byte for the array, 9 for the integer and 3 for the assumed marker make 13, past the
  // block's 10 bytes: a result to compare, not to read from.
  EXPECT_EQ(QVSC::skipPacked(open2.d, open2.d + open2.n), open2.d + 13);
  EXPECT_EQ(open2.scan().getSize(), 1u);
  Bytes oneLeft(unhex("0A 00"));
  EXPECT_EQ(oneLeft.scan().getSize(), 1u);
  EXPECT_TRUE(oneLeft.scan().asBool());
}

TEST(QvscScan, Conversions){
  // Text follows the rules of strtoll with base 0: 0x means hexadecimal, a leading 0 octal,
  // reading stops at the first character that does not fit, and the result is held to the int64_t
  // range. So 017 gives 1 * 8 + 7 = 15, and 08 gives 0, as 8 is no octal digit.
  struct IntCase{
    std::string text;
    int64_t value;
  } ints[] = {{"0x1f", 31},
              {"017", 15},
              {"12ab", 12},
              {"08", 0},
              {"", 0},
              {" \t-42", -42},
              {"+7", 7},
              {"0x", 0},
              {"0XfF", 255},
              {"-0x10", -16},
              {"99999999999999999999", INT64_MAX},
              {"-99999999999999999999", INT64_MIN},
              {"-9223372036854775808", INT64_MIN},
              {"9223372036854775807", INT64_MAX},
              {std::string("5\0" "9", 3), 5}};
  for (const IntCase &c : ints){
    Bytes b(packedString(c.text));
    EXPECT_EQ(b.scan().asInt(), c.value) << c.text;
    EXPECT_EQ(b.scan().asDouble(), (double)c.value) << c.text;
  }
  // The digits after the stated length are never read.
  std::string digits = unhex("02 00 00 00 02") + "123";
  Bytes d(digits);
  EXPECT_EQ(d.scan().asInt(), 12);

  Bytes zero(packedString("0")), none(packedString("")), obj(unhex("E0 00 00 EE")), arr(unhex("0A 00 00 EE"));
  // A string is true when it has any bytes, even as the text 0; empty strings, objects and arrays
  // are false.
  EXPECT_TRUE(zero.scan().asBool());
  EXPECT_FALSE(none.scan().asBool());
  EXPECT_FALSE(obj.scan().asBool());
  EXPECT_FALSE(arr.scan().asBool());

  Bytes minus(JSON::Value(-1).toPacked());
  EXPECT_EQ(minus.scan().asInt(), -1);
  // asDouble takes the 64 bits as unsigned, unlike asInt, so -1 becomes 18446744073709551615.
  EXPECT_EQ(minus.scan().asDouble(), 18446744073709551615.0);
  EXPECT_EQ(minus.scan().asString(), "-1");
  Bytes dbl(JSON::Value(-2.75).toPacked());
  EXPECT_EQ(dbl.scan().asInt(), -2);
  EXPECT_EQ(dbl.scan().asString(), "-2.75");
  Bytes big(JSON::Value(1e300).toPacked());
  EXPECT_EQ(big.scan().asInt(), INT64_MAX);
  EXPECT_EQ(big.scan().asString(), "1e+300");
  Bytes nul(unhex("03"));
  EXPECT_EQ(nul.scan().asString(), "null");
  EXPECT_FALSE(nul.scan().asBool());
  EXPECT_EQ(obj.scan().asString(), "");

  // Payloads running past the view are malformed.
  for (const char *bad : {"01 00 00 00 00 00 00 00", "04 40 00 00", "02 00 00 00 04 61 62 63", "02 00 00"}){
    Bytes b(unhex(bad));
    Scan s = b.scan();
    // Both start from junk, so the checks below show that getString clears them on failure.
    char *data = (char *)1;
    size_t len = 9;
    s.getString(data, len);
    EXPECT_EQ(data, nullptr) << bad;
    EXPECT_EQ(len, 0u) << bad;
    EXPECT_EQ(s.asInt(), 0) << bad;
    EXPECT_EQ(s.asDouble(), 0.0) << bad;
    EXPECT_FALSE(s.asBool()) << bad;
    EXPECT_EQ(s.asString(), "") << bad;
  }
  Bytes str(packedString("hi"));
  char *data;
  size_t len;
  str.scan().getString(data, len);
  EXPECT_EQ(std::string(data, len), "hi");
  // Five bytes on, behind the type and the 4-byte length: the pointer leads into the view, without
  // a copy.
  EXPECT_EQ(data, str.d + 5);
}

TEST(QvscScan, PrettyText){
  JSON::Value v;
  v["a"] = JSON::parseText("[1,\"x\\n\",null,2.5]");
  v["b"] = JSON::Value();
  v["b"]["c"] = JSON::parseText("{}");
  v["e"] = JSON::parseText("[]");
  // The dump writes out 250 bytes in full, but replaces 300 by their count.
  v["s250"] = std::string(250, 'q');
  v["s300"] = std::string(300, 'q');
  Bytes b(v.toPacked());
  std::string want = "{\n"
                     "    \"a\": [\n"
                     "      1,\n"
                     "      \"x\\n\",\n"
                     "      null,\n"
                     "      2.5\n"
                     "    ],\n"
                     "    \"b\": {\n"
                     "      \"c\": {\n\n      }\n"
                     "    },\n"
                     "    \"e\": [\n\n    ],\n"
                     "    \"s250\": \"" +
                     std::string(250, 'q') +
                     "\",\n"
                     "    \"s300\": \"300 bytes of data\"\n"
                     "  }";
  EXPECT_EQ(b.scan().toPrettyString(2), want);
  // Bytes from 0x7F up are escaped one by one, so a two-byte UTF-8 letter comes out as two
  // escapes.
  EXPECT_EQ(QVSC::quoteForDump("a\"\\\b\t\n\f\r\x01\x7F\xC3\xA9 ~"),
            "\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u007F\\u00C3\\u00A9 ~\"");
}

TEST(QvscScan, BlankMember){
  JSON::Value v = JSON::parseText("{\"keyframe\":1,\"time\":2}");
  Bytes b(v.toPacked());
  Scan s = b.scan();
  // Blanking overwrites the 8 letters of the key with zero bytes and leaves the member in place,
  // so the count stays 2 and time is still found behind it.
  s.blankMember("keyframe", 8);
  EXPECT_FALSE(s.hasMember("keyframe"));
  EXPECT_EQ(s.getSize(), 2u);
  std::vector<std::string> keys;
  s.forEachMember([&](const Scan &, const std::string &k){keys.push_back(k);});
  EXPECT_EQ(keys, (std::vector<std::string>{std::string(8, '\0'), "time"}));
  EXPECT_EQ(s.getMember("time").asInt(), 2);
  Bytes a(unhex("0A 03 00 00 EE"));
  a.scan().blankMember("x", 1);
  EXPECT_EQ(std::string(a.d, 5), unhex("0A 03 00 00 EE"));
}

TEST(QvscScan, DeepNestingIsBounded){
  // The limit lies at 1000 levels: 1001 must already be refused, and 100000 would strain the stack
  // of a walk without a limit. Each level is one 0A byte in front and one end marker at the back.
  for (size_t levels : {1000, 1001, 100000}){
    std::string d(levels, (char)0x0A);
    for (size_t i = 0; i < levels; ++i){d += unhex("00 00 EE");}
    Bytes b(d);
    const char *end = QVSC::skipPacked(b.d, b.d + b.n);
    EXPECT_EQ(end, levels <= 1000 ? b.d + b.n : nullptr) << levels;
    std::string text = b.scan().toPrettyString();
    EXPECT_EQ(text.find("Error") != std::string::npos, levels > 1000) << levels;
    EXPECT_EQ(b.scan().asJSON(), JSON::readPacked(d));
  }
}

TEST(QvscScan, AgreesWithTheReader){
  // A fixed seed gives the same sequence of random numbers on each run.
  std::mt19937 rng(7);
  for (int i = 0; i < 400; ++i){
    JSON::Value v = VornTest::randomValue(rng);
    Bytes b(v.toPacked());
    Scan s = b.scan();
    JSON::Value back = JSON::readPacked(std::string(b.d, b.n));
    ASSERT_EQ(s.asJSON(), back);
    if (b.n > 1){ASSERT_EQ(QVSC::skipPacked(b.d, b.d + b.n), b.d + b.n);} // a lone null needs two bytes
    ASSERT_EQ(s.getSize(), back.size()) << v.toString();
    uint32_t n = 0;
    for (JSON::ConstIter it(back); it; ++it, ++n){
      Scan m = back.isObject() ? s.getMember(it.key()) : s.getIndice(n);
      ASSERT_EQ(m.asJSON(), *it);
      // Pins the order as well: member n of the scan is member n of the reader.
      if (back.isObject()){ASSERT_EQ(s.getIndiceName(n), it.key());}
      if (it->isInt()){ASSERT_EQ(m.asInt(), it->asInt());}
      if (it->isString()){ASSERT_EQ(m.asString(), it->asStringRef());}
      if (it->kind() == JSON::KIND_NULL){ASSERT_TRUE(m.isNull());}
    }
  }
}
