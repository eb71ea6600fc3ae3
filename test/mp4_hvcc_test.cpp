/*
 * Drives the hvcC box through its setters and getters and checks the payload bytes they leave.
 * Offsets count from the start of the payload, so 22 is the array count and 23 the first array
 * header. The tests go from an empty box through packed bit fields and array round trips to
 * damaged input and the text dump.
 */
#include "lib/mp4_hvcc.h"
#include "test/support/util_fixtures.h"
#include <gtest/gtest.h>

namespace{
  std::string payloadOf(MP4::Box &b){return std::string(b.payloadStart(), b.payloadSize());}
  std::string hexAt(MP4::Box &b, size_t from, size_t len){return VornTest::hexBytes(payloadOf(b).substr(from, len));}

  std::deque<MP4::HVCCArrayEntry> threeArrays(){
    std::deque<MP4::HVCCArrayEntry> arrays(3);
    // Each first byte is the unit type shifted left by one: 0x40 >> 1 is 32, matching the types
    // set below.
    const char *units[] = {"\x40\x01\x0c", "\x42\x01\x01\x01", "\x44\x01\xc1"};
    for (size_t i = 0; i < 3; ++i){
      arrays[i].nalUnitType = 32 + i;
      arrays[i].nalUnits.push_back(units[i]);
    }
    return arrays;
  }

  bool sameArrays(const std::deque<MP4::HVCCArrayEntry> &a, const std::deque<MP4::HVCCArrayEntry> &b){
    if (a.size() != b.size()){return false;}
    for (size_t i = 0; i < a.size(); ++i){
      if (a[i].arrayCompleteness != b[i].arrayCompleteness || a[i].nalUnitType != b[i].nalUnitType ||
          a[i].nalUnits != b[i].nalUnits){
        return false;
      }
    }
    return true;
  }
}// namespace

TEST(Mp4Hvcc, NewBoxGrowsToTheFixedPartOnRead){
  MP4::HVCC box;
  EXPECT_EQ(box.boxedSize(), 8u);
  EXPECT_EQ(box.getType(), "hvcC");
  // Reading the count at offset 22 grows the new box to 23 zero bytes, so the size of 8 is checked
  // first.
  EXPECT_TRUE(box.getArrays().empty());
  EXPECT_EQ(payloadOf(box), std::string(23, '\0'));
}

TEST(Mp4Hvcc, BitFieldsKeepTheirNeighbours){
  MP4::HVCC box;
  box.setGeneralConstraintIndicatorFlags((1ull << 47) | (1ull << 44));
  EXPECT_EQ(hexAt(box, 6, 6), "90 00 00 00 00 00");
  EXPECT_EQ(box.getGeneralConstraintIndicatorFlags(), (1ull << 47) | (1ull << 44));
  box.setGeneralConstraintIndicatorFlags(0x8000);
  EXPECT_EQ(box.getGeneralConstraintIndicatorFlags(), 0x8000u); // no sign extension of the low 16 bits

  box.setMinSpatialSegmentationIdc(0);
  box.setParallelismType(0);
  box.setBitDepthLumaMinus8(2);
  // Reserved bits stay set around zero values: four above the segmentation, six above the
  // parallelism type.
  EXPECT_EQ(hexAt(box, 13, 3), "F0 00 FC");
  EXPECT_EQ(hexAt(box, 17, 1), "FA");
  box.setMinSpatialSegmentationIdc(0xABC);
  EXPECT_EQ(box.getMinSpatialSegmentationIdc(), 0xABCu);

  box.setNumTemporalLayers(1);
  box.setTemporalIdNested(1);
  box.setLengthSizeMinusOne(3);
  // 1 << 3 for the layers, 1 << 2 for nesting and 3 for the length size make 0F; the framerate
  // then adds 2 << 6.
  EXPECT_EQ(hexAt(box, 21, 1), "0F");
  box.setConstantFramerate(2);
  EXPECT_EQ(hexAt(box, 21, 1), "8F");
  EXPECT_EQ(box.getNumTemporalLayers(), 1u);

  box.setGeneralProfileSpace(3);
  box.setGeneralTierFlag(1);
  // Five bits hold the profile, so 0x3F is cut to 31.
  box.setGeneralProfileIdc(0x3F);
  EXPECT_EQ(hexAt(box, 1, 1), "FF");
  box.setGeneralTierFlag(0);
  EXPECT_EQ(box.getGeneralProfileSpace(), 3u);
  EXPECT_EQ(box.getGeneralProfileIdc(), 31u);
  box.setAverageFramerate(0xFFFF);
  EXPECT_EQ(box.getAverageFramerate(), -1);
}

TEST(Mp4Hvcc, ArraysRoundTripAndNeverShrink){
  MP4::HVCC box;
  box.setArrays(threeArrays());
  EXPECT_TRUE(sameArrays(box.getArrays(), threeArrays()));
  EXPECT_EQ(hexAt(box, 22, 2), "03 20");
  // Each unit follows a four-byte start code: 7 + 8 + 7 is 22, given explicitly because the
  // literal contains zero bytes.
  EXPECT_EQ(VornTest::hexBytes(box.toAnnexB()),
            VornTest::hexBytes(std::string("\0\0\0\1\x40\x01\x0c\0\0\0\1\x42\x01\x01\x01\0\0\0\1\x44\x01\xc1", 22)));

  uint64_t size = box.boxedSize();
  std::deque<MP4::HVCCArrayEntry> one(1);
  one[0].arrayCompleteness = true;
  one[0].nalUnitType = 39;
  one[0].nalUnits.push_back("\x4e\x01");
  // This array needs 7 bytes after the count where the old ones took 25; the leftover bytes stay,
  // and the new count of 1 keeps them from being read.
  box.setArrays(one);
  EXPECT_EQ(box.boxedSize(), size);
  EXPECT_TRUE(sameArrays(box.getArrays(), one));
  EXPECT_EQ(hexAt(box, 23, 1), "A7");
}

TEST(Mp4Hvcc, DamagedArraysStopAtTheFirstUnitThatOverruns){
  // A count or length of 0x8000 is negative as signed 16-bit: the count yields no units, the
  // length one empty unit.
  struct Case{
    const char *name;
    std::string arrays; // from offset 22
    size_t units;        // kept in all arrays
  } cases[] = {
    {"unit past the end", std::string("\x01\x20\x00\x02\x00\x02\x40\x01\x00\x09\x40", 11), 1},
    {"count past the end", std::string("\x02\x20\x00\x01\x00\x02\x40\x01\x21\x00", 10), 1},
    {"negative unit count", std::string("\x01\x20\x80\x00\x00\x02\x40\x01", 8), 0},
    {"negative length reads as empty", std::string("\x01\x20\x00\x01\x80\x00", 6), 1},
    {"255 arrays of 32,767 units", std::string("\xff\x20\x7f\xff\x00\x02\x40\x01", 8), 1},
  };
  for (const Case &c : cases){
    MP4::HVCC box;
    box.replacePayload(std::string(22, '\0') + c.arrays);
    uint64_t size = box.boxedSize();
    double start = VornTest::threadCpuMs();
    std::deque<MP4::HVCCArrayEntry> arrays = box.getArrays();
    // The last case claims over 8 million units in 8 bytes, so a reader looping on after the data
    // ends fails here.
    EXPECT_LT(VornTest::threadCpuMs() - start, 10) << c.name;
    size_t units = 0;
    for (auto &a : arrays){units += a.nalUnits.size();}
    EXPECT_EQ(units, c.units) << c.name;
    EXPECT_EQ(box.boxedSize(), size) << c.name;
  }
}

TEST(Mp4Hvcc, Dump){
  MP4::HVCC box;
  box.setGeneralProfileCompatibilityFlags(0x60000000);
  box.setArrays(threeArrays());
  std::string dump = box.toPrettyString(1);
  EXPECT_EQ(dump.substr(0, dump.find('\n')), " [hvcC] H.265 Init Data (" + std::to_string(box.boxedSize()) + ")");
  EXPECT_NE(dump.find("\n  General Profile Compatibility Flags: 0x60000000\n"), std::string::npos);
  EXPECT_NE(dump.find("\n  General Constraint Indicator Flags: 0x000000000000\n"), std::string::npos);
  EXPECT_NE(dump.find("\n  Arrays:\n   Array with type "), std::string::npos);
  EXPECT_NE(dump.find("\n    Nal unit of 4 bytes\n"), std::string::npos);
  EXPECT_EQ(dump.find("Bit Depth Chroma"), std::string::npos);
  box.setGeneralProfileCompatibilityFlags(1);
  // Leading zeros are kept: eight digits here, twelve for the constraint flags.
  EXPECT_NE(box.toPrettyString().find("Flags: 0x00000001\n"), std::string::npos);
}
