#include "lib/json.h"
#include "lib/util.h"
#include "test/support/shm_testing.h"
#include <gtest/gtest.h>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

using Util::RelAccX;
using VornTest::hexBytes;
using VornTest::unhex;

// The 86-byte worked example of the layout, written out by hand.
static const char *exampleHex = "01 24 02 00 00 00 10 00 00 00 01 00 00 00 01 00"
                                "00 00 00 00 00 00 02 00 00 00 36 00 03 00 00 00"
                                "00 00 00 00 21 74 69 6D 65 17 19 70 6F 73 12 22"
                                "6E 61 6D 65 30 05 D0 07 00 00 00 00 00 00 00 00"
                                "10 61 62 63 00 00 E8 03 00 00 00 00 00 00 01 02"
                                "03 61 62 00 00 00";

TEST(RecordTable, WorkedExampleWrittenByteForByte){
  uint64_t end = 0, rsize = 0;
  RelAccX::computeLayout({{"time", 0x17, 0}, {"pos", 0x12, 0}, {"name", 0x30, 5}}, end, rsize);
  EXPECT_EQ(end, 54u);
  EXPECT_EQ(rsize, 16u);
  std::vector<char> area(end + 2 * rsize, 0);
  ASSERT_EQ(area.size(), 86u);
  RelAccX t(area.data(), false, area.size());
  t.defineFields({{"time", 0x17, 0}, {"pos", 0x12, 0}, {"name", 0x30, 5}});
  t.setRCount(2);
  t.setReady();
  t.appendRecords(2);
  t.setInt("time", 1000, 1);
  t.setInt("pos", 0x010203, 1);
  t.setString("name", "ab", 1);
  t.dropRecords(1);
  t.appendRecords(1);
  t.setInt("time", 2000, 2);
  t.setInt("pos", 16, 2);
  t.setString("name", "abc", 2);
  EXPECT_EQ(hexBytes(area.data(), area.size()), hexBytes(unhex(exampleHex).data(), 86));
}

TEST(RecordTable, WorkedExampleRead){
  std::string area = unhex(exampleHex);
  RelAccX t(&area[0], true, area.size());
  ASSERT_TRUE(t.isReady());
  EXPECT_EQ(t.getRCount(), 2u);
  EXPECT_EQ(t.getRSize(), 16u);
  EXPECT_EQ(t.getStartPos(), 1u);
  EXPECT_EQ(t.getDeleted(), 1u);
  EXPECT_EQ(t.getPresent(), 2u);
  EXPECT_EQ(t.getOffset(), 54u);
  EXPECT_EQ(t.getEndPos(), 3u);
  EXPECT_EQ(t.getFieldCount(), 3u);
  EXPECT_EQ(t.getFieldData("pos").offset, 8u);
  EXPECT_EQ(t.getFieldData("name").offset, 11u);
  EXPECT_EQ(t.getFieldData("name").size, 5u);
  EXPECT_FALSE(t.isRecordAvailable(0));
  EXPECT_EQ(t.getInt("time", 1), 1000u);
  EXPECT_EQ(t.getInt("pos", 1), 0x010203u);
  EXPECT_EQ(t.fieldAccessor("name").string(1), "ab");
  EXPECT_EQ(t.getInt("time", 2), 2000u);
  EXPECT_EQ(t.getPointer("time", 2), &area[54]);
  EXPECT_EQ(t.fieldAccessor("name").string(2), "abc");
  EXPECT_EQ(t.getSize("name", 2), 3u);
  EXPECT_EQ(t.getSize("name", 0), 0u); // slot holds bytes, record not available
  // A five-letter text keeps four letters and the NUL in the last byte.
  t.setString("name", "abcdefg", 2);
  EXPECT_EQ(hexBytes(t.getPointer("name", 2), 5), "61 62 63 64 00");
}

TEST(RecordTable, SizeCodes){
  struct{
    uint8_t type;
    uint32_t size;
    std::string entryTail; // after the lead byte and name "f"
    uint8_t lead;
  } cases[] = {
      {0x10, 300, "66 10 2C 01", 0x0B},      {0x10, 70000, "66 10 70 11 01 00", 0x0D},
      {0x10, 1, "66 10", 0x09},              {0x10, 0, "66 10", 0x09},
      {0x30, 16, "66 30", 0x09},             {0x31, 16, "66 31 10", 0x0A},
      {0x40, 255, "66 40 FF", 0x0A},         {0x01, 256, "66 01 00 01", 0x0B},
  };
  for (auto &c : cases){
    std::vector<char> area(200000, 0);
    RelAccX t(area.data(), false);
    t.defineField("f", c.type, c.size);
    ASSERT_EQ(t.getFieldCount(), 1u);
    EXPECT_EQ((uint8_t)area[36], c.lead) << (int)c.type << "/" << c.size;
    EXPECT_EQ(hexBytes(&area[37], t.getOffset() - 37), c.entryTail) << (int)c.type << "/" << c.size;
    t.setReady();
    RelAccX r(area.data(), false, area.size());
    EXPECT_EQ(r.getFieldData("f").size, c.size ? c.size : 1u);
  }
  // Code 4 (24-bit, big-endian) is never written but is read.
  std::vector<char> area(200, 0);
  RelAccX w(area.data(), false);
  w.defineField("f", 0x40, 20);
  area[36] = 0x0C; // name length 1, code 4
  area[39] = 0x00;
  area[40] = 0x00;
  area[41] = 0x14;
  area[26] = 42; // the entry is one byte longer
  w.setReady();
  RelAccX r(area.data(), false, area.size());
  EXPECT_EQ(r.getFieldData("f").size, 20u);
}

TEST(RecordTable, DefineFieldRules){
  RelAccX none;
  EXPECT_FALSE(none.isReady());
  EXPECT_TRUE(none.isExit());
  EXPECT_TRUE(none.isReload());
  EXPECT_EQ(none.getFieldCount(), 0u);
  testing::internal::CaptureStderr();
  none.defineField("a", 0x10);
  none.setReady();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Attempting to add a field to a non-writeable memory area"), std::string::npos);
  EXPECT_NE(log.find("Could not set ready on structure with pre-existing state"), std::string::npos);

  std::vector<char> area(400, 0);
  RelAccX t(area.data(), false, area.size());
  t.defineField("a", 0x10);
  t.defineField("b", 0x30, 8);
  EXPECT_EQ(t.getOffset(), 43u);
  EXPECT_EQ(t.getRSize(), 9u);
  EXPECT_EQ(t.getFieldData("b").offset, 1u);
  t.defineField(std::string(32, 'x'), 0x10);
  t.defineField("", 0x10);
  t.defineField("nested", 0x01); // no default size
  EXPECT_EQ(t.getFieldCount(), 2u);
  t.defineField(std::string(31, 'x'), 0x10);
  EXPECT_EQ(t.getFieldCount(), 3u);
  t.setReady();
  testing::internal::CaptureStderr();
  t.defineField("late", 0x10);
  t.setReady();
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("non-writeable"), std::string::npos);
  EXPECT_NE(log.find("pre-existing state"), std::string::npos);
  EXPECT_EQ(t.getFieldCount(), 3u);
}

TEST(RecordTable, FieldTableCappedAt65535Bytes){
  std::vector<char> area(70000, 0);
  RelAccX t(area.data(), false);
  size_t accepted = 0;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2100; ++i){
    std::string name = std::to_string(i);
    name.resize(31, 'n');
    t.defineField(name, 0x10);
    accepted = t.getFieldCount();
  }
  std::string log = testing::internal::GetCapturedStderr();
  // 33-byte entries after the 36-byte header: 1984 fit below 65,535.
  EXPECT_EQ(accepted, 1984u);
  EXPECT_EQ(t.getOffset(), 36u + 1984u * 33u);
  EXPECT_NE(log.find("past the end of the field table"), std::string::npos);
  t.setReady();
  RelAccX r(area.data(), true, area.size());
  EXPECT_EQ(r.getFieldCount(), 1984u);
}

TEST(RecordTable, AppendDropSequence){
  std::vector<char> area(200, 0);
  RelAccX t(area.data(), false, area.size());
  t.defineField("v", 0x17);
  t.setRCount(3);
  t.setReady();
  t.appendRecords(3);
  EXPECT_EQ(t.getPresent(), 3u);
  t.dropRecords(1);
  EXPECT_EQ(t.getDeleted(), 1u);
  EXPECT_EQ(t.getStartPos(), 1u);
  EXPECT_EQ(t.getPresent(), 2u);
  testing::internal::CaptureStderr();
  t.appendRecords(2);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Exceeding recordCount (4 [3 + 2 - 1] > 3)"), std::string::npos);
  EXPECT_EQ(t.getEndPos(), 5u);
  EXPECT_EQ(t.getPresent(), 0u);
  EXPECT_EXIT(t.dropRecords(1), testing::ExitedWithCode(1), "Depleting recordCount!");
  // Records 3 and 7 of a four-slot ring share slot 3.
  t.setRCount(4);
  EXPECT_EQ(t.getPointer("v", 3), t.getPointer("v", 7));
  // StartPos is a wrapping 32-bit counter.
  t.setStartPos(0xFFFFFFFFu);
  t.setPresent(2);
  t.dropRecords(2);
  EXPECT_EQ(t.getStartPos(), 1u);
}

TEST(RecordTable, IntegerStringAndBoolValues){
  std::vector<char> area(400, 0);
  RelAccX t(area.data(), false, area.size());
  t.defineFields({{"u3", 0x12, 0}, {"s2", 0x21, 0}, {"s3", 0x22, 0}, {"s4", 0x23, 0}, {"s8", 0x27, 0},
                  {"u5", 0x14, 0}, {"str", 0x30, 4}, {"raw", 0x40, 4}, {"empty", 0x30, 1},
                  {"flag", 0x30, 8}});
  t.setRCount(1);
  t.setReady();
  t.appendRecords(1);
  t.setInt("u3", 0x7A010203);
  EXPECT_EQ(hexBytes(t.getPointer("u3"), 3), "01 02 03");
  EXPECT_EQ(t.getInt("u3"), 0x010203u);
  t.setInt("s2", (uint64_t)-1);
  EXPECT_EQ((int64_t)t.getInt("s2"), -1);
  t.setInt("s3", (uint64_t)-1);
  EXPECT_EQ(t.getInt("s3"), 16777215u);
  t.setInt("s4", (uint64_t)-5);
  EXPECT_EQ((int64_t)t.getInt("s4"), -5);
  t.setInt("s8", (uint64_t)INT64_MIN);
  EXPECT_EQ((int64_t)t.getInt("s8"), INT64_MIN);
  testing::internal::CaptureStderr();
  t.setInt("u5", 7);
  t.setInt("str", 7);
  t.setInt("missing", 7);
  EXPECT_EQ(t.getInt("u5"), 0u);
  t.setString("u3", "x");
  t.setString("missing", "x");
  std::string log = testing::internal::GetCapturedStderr();
  for (const char *m : {"Unimplemented integer size 5", "Setting non-integer field (48) to integer value!",
                        "Setting non-existent integer missing", "Unimplemented integer",
                        "Setting non-string data type to a string value", "Setting non-existent string missing"}){
    EXPECT_NE(log.find(m), std::string::npos) << m;
  }
  t.setString("str", "abcdef");
  t.setString("raw", "abcdef");
  EXPECT_EQ(hexBytes(t.getPointer("str"), 4), "61 62 63 00");
  EXPECT_EQ(hexBytes(t.getPointer("raw"), 4), "61 62 63 64");
  EXPECT_EQ(t.getSize("str", 0), 3u);
  EXPECT_EQ(t.getSize("raw", 0), 4u);
  t.fieldAccessor("raw").set(std::string("xy"));
  EXPECT_EQ(hexBytes(t.getPointer("raw"), 4), "78 79 63 64");
  t.setString("empty", "zz");
  EXPECT_EQ(t.fieldAccessor("empty").string(0), "");
  t.setString("flag", "false");
  EXPECT_FALSE(t.getBool("flag"));
  t.setString("flag", "0");
  EXPECT_TRUE(t.getBool("flag"));
  t.setString("flag", "");
  EXPECT_FALSE(t.getBool("flag"));
  EXPECT_TRUE(t.getBool("s2"));
  EXPECT_FALSE(t.getBool("missing"));
  uint64_t vals[1] = {99};
  t.setInts("u3", vals, 1);
  EXPECT_EQ(t.fieldAccessor("u3").uint(0), 99u);
}

TEST(RecordTable, AbsentFieldsAndBaselessTablesTouchNothing){
  std::vector<char> area(200, 0);
  RelAccX t(area.data(), false, area.size());
  t.defineField("v", 0x17);
  t.setRCount(1);
  t.setReady();
  std::vector<char> before = area;
  Util::FieldAccX absent = t.fieldAccessor("nope");
  EXPECT_EQ(absent.uint(0), 0u);
  EXPECT_EQ(absent.string(0), "");
  EXPECT_EQ(absent.ptr(0), nullptr);
  absent.set(5);
  absent.set(std::string("text"));
  EXPECT_EQ(t.getPointer("nope", 0), nullptr);
  RelAccX none;
  Util::FieldAccX f(&none, Util::RelAccXFieldData(0x30, 16, 0));
  f.set(std::string("text"));
  f.set(9);
  EXPECT_EQ(f.string(0), "");
  EXPECT_EQ(none.getInt(Util::RelAccXFieldData(0x17, 8, 0)), 0u);
  none.appendRecords(1);
  none.dropRecords(1);
  EXPECT_EQ(area, before);
  EXPECT_FALSE(Util::RelAccXFieldData());
  EXPECT_FALSE(Util::RelAccXFieldData(0x00, 16, 0));
}

// Builds a small ready table: fields a (u8), s (string 8); RCount 2.
static std::string smallTable(){
  std::string area(100, '\0');
  RelAccX t(&area[0], false);
  t.defineFields({{"a", 0x17, 0}, {"s", 0x30, 8}});
  t.setRCount(2);
  t.setReady();
  t.appendRecords(2);
  t.setInt("a", 7, 1);
  t.setString("s", "hi", 1);
  area.resize(t.getOffset() + 2 * t.getRSize());
  return area;
}

static bool accepted(std::string area, uint64_t len){
  testing::internal::CaptureStderr();
  RelAccX t(&area[0], false, len);
  std::string log = testing::internal::GetCapturedStderr();
  if (!t.isReady()){EXPECT_NE(log.find("FAIL"), std::string::npos);}
  return t.isReady();
}

TEST(RecordTable, HostileAreasRefused){
  std::string good = smallTable();
  EXPECT_TRUE(accepted(good, good.size()));
  for (size_t l = 0; l < good.size(); ++l){EXPECT_FALSE(accepted(good, l)) << l;}
  struct{
    const char *what;
    unsigned at;
    std::string bytes;
  } edits[] = {
      {"start byte 10", 1, unhex("0A")},
      {"start byte equals Offset", 1, std::string(1, good[26])},
      {"huge RCount", 2, unhex("FF FF FF FF")},
      {"huge RSize", 6, unhex("FF FF FF FF")},
      {"Offset past the area", 26, unhex("FF FF")},
      {"record smaller than its fields", 6, unhex("08 00 00 00")},
      {"entry longer than the field table", 36, unhex("F9")},
      {"size code 5 with a huge size", 36, unhex("0D")},
  };
  for (auto &e : edits){
    std::string bad = good;
    bad.replace(e.at, e.bytes.size(), e.bytes);
    EXPECT_FALSE(accepted(bad, bad.size())) << e.what;
  }
  // A ready table that never defined a field has Offset 0.
  std::string blank(100, '\0');
  blank[0] = 1;
  EXPECT_FALSE(accepted(blank, blank.size()));
  // The walk ends even when every entry claims the largest name.
  std::string big(70000, '\xFF');
  memcpy(&big[0], "\x01\x24\x00\x00\x00\x00\x00\x00\x00\x00", 10);
  big[26] = '\xFF';
  big[27] = '\xFF';
  memset(&big[2], 0, 8);
  RelAccX t(&big[0], false); // length unknown: parsed as the layout says, and ends
  EXPECT_TRUE(t.isReady());
}

TEST(RecordTable, StringWithoutNulReadsWithinField){
  std::string area = smallTable();
  RelAccX w(&area[0], false, area.size());
  memset(w.getPointer("s", 1), 'Z', 8); // no NUL, runs into the next record
  memset(w.getPointer("a", 0), 'Y', 8);
  RelAccX t(&area[0], false, area.size());
  EXPECT_EQ(t.fieldAccessor("s").string(1), std::string(8, 'Z'));
  EXPECT_EQ(t.getSize("s", 1), 8u);
  EXPECT_TRUE(t.getBool("s", 1));
}

TEST(RecordTable, CountersChangedAfterAttachStayInsideArea){
  std::string area = smallTable();
  RelAccX t(&area[0], false, area.size());
  ASSERT_TRUE(t.isReady());
  // The other process now lies about its layout.
  t.setRCount(0);
  EXPECT_EQ(t.getPointer("a", 1000), nullptr);
  EXPECT_EQ(t.getInt("a", 1000), 0u);
  t.setInt("a", 1, 1000);
  t.setString("s", "x", 1000);
  EXPECT_EQ(t.fieldAccessor("s").string(1000), "");
  memset(&area[6], 0xFF, 4); // RSize
  t.setRCount(2);
  EXPECT_EQ(t.getPointer("a", 1), nullptr);
}

TEST(RecordTable, CopiesFollowNameOrder){
  std::string src(200, '\0');
  RelAccX s(&src[0], false);
  s.defineFields({{"b", 0x30, 8}, {"a", 0x13, 0}, {"r", 0x40, 4}});
  s.setRCount(4);
  s.setReady();
  s.appendRecords(3);
  for (uint64_t i = 0; i < 3; ++i){
    s.setString("b", "t" + std::to_string(i), i);
    s.setInt("a", 10 + i, i);
    s.setString("r", "raw" + std::to_string(i), i);
  }
  std::string dst(200, '\0');
  RelAccX d(&dst[0], false, dst.size());
  d.initFrom(s);
  ASSERT_TRUE(d.isReady());
  EXPECT_EQ(d.getRCount(), 3u);
  EXPECT_EQ(d.getPresent(), 3u);
  EXPECT_EQ(d.getFieldData("a").offset, 0u);
  EXPECT_EQ(d.getFieldData("b").offset, 4u);
  EXPECT_EQ(dst[37], 'a'); // first entry of the field table
  for (uint64_t i = 0; i < 3; ++i){
    EXPECT_EQ(d.getInt("a", i), 10 + i);
    EXPECT_EQ(d.fieldAccessor("b").string(i), "t" + std::to_string(i));
    EXPECT_EQ(std::string(d.getPointer("r", i), 4), "raw" + std::to_string(i));
  }
  // Reflow into a table of capacity 0 takes the source's Present first.
  std::string dst2(200, '\0');
  RelAccX e(&dst2[0], false);
  e.defineField("a", 0x13);
  e.setReady();
  testing::internal::CaptureStderr();
  e.reflowFrom(s);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(e.getRCount(), 3u);
  EXPECT_EQ(e.getInt("a", 2), 12u);
  EXPECT_NE(log.find("Field b in source but not in target"), std::string::npos);
  // Too small a target is left alone.
  std::string dst3(200, '\0');
  RelAccX f(&dst3[0], false);
  f.defineField("a", 0x13);
  f.setRCount(2);
  f.setReady();
  testing::internal::CaptureStderr();
  f.reflowFrom(s);
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Abandoning reflow"), std::string::npos);
  EXPECT_EQ(f.getPresent(), 0u);
}

TEST(RecordTable, NestedFieldMeasuredForCompactCopy){
  std::string src(1000, '\0');
  RelAccX s(&src[0], false);
  s.defineFields({{"inner", 0x01, 300}, {"n", 0x17, 0}});
  s.setRCount(2);
  s.setReady();
  s.appendRecords(2);
  RelAccX in(s.getPointer("inner", 0), false, 300);
  in.defineField("x", 0x17);
  in.setRCount(10);
  in.setReady();
  in.appendRecords(3);
  std::string dst(1000, '\0');
  RelAccX d(&dst[0], false);
  d.initFrom(s);
  // Compact nested copy: header 36, one 3-byte entry, 3 records of 8 bytes.
  EXPECT_EQ(d.getFieldData("inner").size, 36u + 3 + 3 * 8);
}

// A page whose header claims far more present records than its ring holds
// (the worked example with Present 2^31-1): a copy takes the records that are
// there and finishes at once instead of walking two billion slots.
TEST(RecordTable, CopyOfCorruptPresentCountStaysInsideTheRing){
  std::string area = unhex(exampleHex);
  area[22] = area[23] = area[24] = (char)0xFF;
  area[25] = 0x7F;
  RelAccX s(&area[0], false, area.size());
  ASSERT_TRUE(s.isReady());
  std::string dst(200, '\0');
  RelAccX d(&dst[0], false, dst.size());
  testing::internal::CaptureStderr();
  d.initFrom(s);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("claims 2147483647 present records but holds at most 2"), std::string::npos);
  EXPECT_EQ(d.getInt("time", 1), 1000u);
  EXPECT_EQ(d.fieldAccessor("name").string(1), "ab");
  EXPECT_EQ(d.getInt("time", 0), 2000u); // slot 0 of the source ring
}

// ---- Dumps ----

namespace{
  // A ready table over a zeroed area of exactly its layout's size.
  struct DumpTable{
    DumpTable(std::initializer_list<Util::RelAccXFieldDef> defs, uint32_t rcount){
      uint64_t end = 0, rsize = 0;
      RelAccX::computeLayout(defs, end, rsize);
      area.assign(end + rcount * rsize, '\0');
      t = RelAccX(&area[0], false, area.size());
      t.defineFields(defs);
      t.setRCount(rcount);
      t.setReady();
    }
    std::string area;
    RelAccX t;
  };

  // The lines of a text; the last one (after the final newline) dropped.
  std::vector<std::string> linesOf(const std::string &text){
    std::vector<std::string> out;
    size_t p = 0;
    for (size_t nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1){out.push_back(text.substr(p, nl - p));}
    return out;
  }

  // Bytes shown by a dump with one raw field named raw.
  size_t hexPairs(const std::string &dump){
    std::string text = dump.substr(dump.find("raw: "));
    size_t n = 0;
    for (size_t i = 0; i + 2 < text.size(); ++i){
      if (isxdigit((unsigned char)text[i]) && isxdigit((unsigned char)text[i + 1]) && text[i + 2] == ' '){++n;}
    }
    return n;
  }
}// namespace

TEST(RecordTableDump, WorkedExample){
  std::string area = unhex(exampleHex);
  RelAccX t(&area[0], true, area.size());
  EXPECT_EQ(t.toPrettyString(), "RelAccX: 2 x 16b @54 (#1 - #2)\n"
                                "  #1:\n"
                                "    name: ab\n"
                                "    pos: 66051\n"
                                "    time: 1000\n"
                                "  #2:\n"
                                "    name: abc\n"
                                "    pos: 16\n"
                                "    time: 2000\n");
  EXPECT_EQ(t.toCompactString(2), "  RelAccX: 2 x 16b @54 (#1 - #2)\n"
                                  "    #1: name: ab, pos: 66051, time: 1000, \n"
                                  "    #2: name: abc, pos: 16, time: 2000, \n");
  // A text filling its field without a NUL is cut at the field's end.
  memcpy(&area[54 + 11], "abcde", 5);
  EXPECT_NE(t.toCompactString().find("#2: name: abcde, pos"), std::string::npos);
}

TEST(RecordTableDump, RawBytes){
  DumpTable d({{"raw", 0x40, 16}}, 1);
  d.t.appendRecords(1);
  for (int i = 0; i < 16; ++i){d.t.getPointer("raw", 0)[i] = (char)i;}
  EXPECT_EQ(linesOf(d.t.toPrettyString(2)),
            (std::vector<std::string>{"  RelAccX: 1 x 16b @41 (#0 - #0)", "    #0:", "      raw: ",
                                      "        00 01 02 03  04 05 06 07  08 09 0a 0b  0c 0d 0e 0f  "}));

  DumpTable big({{"raw", 0x40, 300}}, 1);
  big.t.appendRecords(1);
  std::string zeros = big.t.toPrettyString();
  EXPECT_EQ(hexPairs(zeros), 16u);
  memset(big.t.getPointer("raw", 0), 0x5A, 300);
  std::string full = big.t.toPrettyString();
  EXPECT_EQ(hexPairs(full), 100u);
  EXPECT_EQ(linesOf(full).size(), 2u + 1 + 4); // header, record, field, 4 byte lines
  // Deleted past EndPos: record 2 is shown, but it is not available.
  big.t.setDeleted(5);
  big.t.setEndPos(3);
  EXPECT_EQ(hexPairs(big.t.toPrettyString()), 0u);
}

TEST(RecordTableDump, EmptyOverflowedAndHostileCounters){
  DumpTable d({{"n", 0x13, 0}}, 4);
  EXPECT_EQ(d.t.toPrettyString(), "(Note: deleted count (0) >= total count (0))\n"
                                  "RelAccX: 4 x 4b @39 (#18446744073709551612 - #3)\n");
  EXPECT_EQ(d.t.toCompactString(), "RelAccX: 4 x 4b @39 (#0 - #18446744073709551615)\n");

  DumpTable o({{"n", 0x13, 0}}, 3);
  testing::internal::CaptureStderr();
  o.t.appendRecords(5);
  testing::internal::GetCapturedStderr();
  for (uint64_t i = 0; i < 5; ++i){o.t.setInt("n", i * 10, i);}
  std::vector<std::string> pretty = linesOf(o.t.toPrettyString());
  ASSERT_EQ(pretty.size(), 2u + 3 * 2);
  EXPECT_EQ(pretty[0], "(Note: deleted count (0) >= total count (5))");
  EXPECT_EQ(pretty[1], "RelAccX: 3 x 4b @39 (#2 - #4)");
  EXPECT_EQ(pretty[2], "  #2:");
  EXPECT_EQ(pretty[3], "    n: 20");
  EXPECT_EQ(pretty[7], "    n: 40");
  std::vector<std::string> compact = linesOf(o.t.toCompactString());
  ASSERT_EQ(compact.size(), 6u);
  EXPECT_EQ(compact[1], "  #0: n: 30, "); // slot 0 was taken over by record 3
  EXPECT_EQ(compact[5], "  #4: n: 40, ");

  o.t.setEndPos(1ull << 63);
  EXPECT_EQ(linesOf(o.t.toCompactString()).size(), 1u + 6);
  EXPECT_EQ(linesOf(o.t.toPrettyString()).size(), 2u + 3 * 2);
}

TEST(RecordTableDump, TypesPackedAndNested){
  JSON::Value v = JSON::parseText("{\"a\":1,\"b\":\"hi\"}");
  std::string packed = v.toPacked();
  DumpTable inner({{"x", 0x10, 0}}, 2);
  inner.t.appendRecords(2);
  inner.t.setInt("x", 7, 0);
  inner.t.setInt("x", 8, 1);
  DumpTable d({{"data", 0x50, 32}, {"in", 0x01, (uint32_t)inner.area.size()}, {"neg", 0x21, 0}, {"odd", 0x60, 4}}, 1);
  d.t.appendRecords(1);
  memcpy(d.t.getPointer("data", 0), packed.data(), packed.size());
  memcpy(d.t.getPointer("in", 0), inner.area.data(), inner.area.size());
  d.t.setInt("neg", (uint64_t)-1, 0);
  EXPECT_EQ(d.t.toPrettyString(), "RelAccX: 1 x " + std::to_string(d.t.getRSize()) + "b @" +
                                      std::to_string(d.t.getOffset()) +
                                      " (#0 - #0)\n"
                                      "  #0:\n"
                                      "    data: \n"
                                      "{\n"
                                      "        \"a\": 1,\n"
                                      "        \"b\": \"hi\"\n"
                                      "      }\n"
                                      "    in: Nested RelAccX:\n"
                                      "      RelAccX: 2 x 1b @39 (#0 - #1)\n"
                                      "        #0: x: 7, \n"
                                      "        #1: x: 8, \n"
                                      "    neg: -1\n"
                                      "    odd: [UNIMPLEMENTED]\n");
  std::string compact = d.t.toCompactString();
  EXPECT_EQ(compact.substr(compact.find("#0:")), "#0: data: [UNIMPLEMENTED], in:   RelAccX: 2 x 1b @39 (#0 - #1)\n"
                                                 "    #0: x: 7, \n"
                                                 "    #1: x: 8, \n"
                                                 "neg: -1, odd: [UNIMPLEMENTED], \n");

  // A nested header claiming more than its field holds is not attached.
  char *in = d.t.getPointer("in", 0);
  in[2] = (char)0xFF; // RCount
  testing::internal::CaptureStderr();
  std::string text = d.t.toPrettyString() + d.t.toCompactString();
  testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("in: Nested RelAccX: not ready\n"), std::string::npos);
  EXPECT_NE(text.find("in: Nested RelAccX not ready\n"), std::string::npos);
}
