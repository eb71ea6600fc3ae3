// Hand-made H.265 parameter sets written with the bit writer: the store, the
// hvcC builder, the SPS summary and the dumps on the cases that real encoders
// rarely produce, and on hostile counts.
#include "lib/codec_checks.h"
#include "lib/h265.h"
#include "lib/mp4_hvcc.h"
#include "test/support/util_fixtures.h"
#include <functional>
#include <gtest/gtest.h>

namespace{
  // A callback that appends its own bits to the writer, so a test case can replace one stretch of
  // the syntax and leave the rest to makeSps.
  typedef std::function<void(Utils::bitWriter &)> Bits;

  // The defaults describe profile 1 at level 3.1, as the level field holds 30 times the level (93
  // / 30). Compatibility flags count from the top bit, so 0x60000000 sets flags 1 and 2.
  struct Ptl{
    unsigned space = 0;
    bool tier = false;
    unsigned idc = 1;
    uint32_t compat = 0x60000000;
    uint64_t constraints = 0x900000000000ull;
    unsigned level = 93;
  };

  // The general part is 2 + 1 + 5 + 32 + 48 + 8 = 96 bits. These are the same 12 bytes that stand
  // at offsets 1 to 12 of an hvcC payload, which is why BuiltRecords can compare them directly.
  void writePtl(Utils::bitWriter &w, const Ptl &p, unsigned maxSub){
    w.appendBits(p.space, 2);
    w.appendBits(p.tier, 1);
    w.appendBits(p.idc, 5);
    w.appendBits(p.compat, 32);
    w.appendBits(p.constraints, 48);
    w.appendBits(p.level, 8);
    // Each sub-layer below the highest gets two presence flags, both 0, so no sub-layer data
    // follows. When there are such sub-layers, the flags are padded to eight pairs: maxSub 2
    // writes 4 + 12 = 16 bits, maxSub 0 writes none.
    for (unsigned i = 0; i < maxSub; ++i){w.appendBits(0, 2);}
    if (maxSub){w.appendBits(0, 2 * (8 - maxSub));}
  }

  // Untouched, this gives a 4:2:0 picture of 1920x1088 at 25 / 1 frames per second. Tests change
  // single fields, and makeSps writes the matching presence flags from them.
  struct Sps{
    unsigned vpsId = 0, maxSub = 0;
    Ptl ptl;
    uint64_t chroma = 1, width = 1920, height = 1088;
    std::vector<uint64_t> window; // left, right, top, bottom
    bool scaling = false;
    Bits sets = [](Utils::bitWriter &w){w.appendUnsignedGolomb(0);}; // num_short_term_ref_pic_sets and the sets
    Bits longTerm = [](Utils::bitWriter &w){w.appendBits(0, 1);};
    bool vui = true, timing = true;
    uint32_t unitsInTick = 1, timeScale = 25;
    Bits hrd;                 // written with vui_hrd_parameters_present_flag set
    int64_t minSpatial = -1;  // bitstream_restriction when not negative
    Bits cut;                 // replaces everything from sps_seq_parameter_set_id on
  };

  // Closes the writer's content with the stop bit, so nothing may be appended afterwards.
  // Emulation prevention is applied to the payload alone; the two header bytes go in front as they
  // are.
  std::string unit(const char *header, Utils::bitWriter &w){
    w.appendBits(1, 1); // rbsp_stop_one_bit
    return std::string(header, 2) + Codec::preventEmulation(w.str());
  }

  // The order and width of the writes are the syntax itself: a reader has no field markers, so one
  // bit too many or too few shifts everything behind it.
  std::string makeSps(const Sps &s){
    Utils::bitWriter w;
    w.appendBits(s.vpsId, 4);
    w.appendBits(s.maxSub, 3);
    w.appendBits(1, 1);
    writePtl(w, s.ptl, s.maxSub);
    if (s.cut){
      s.cut(w);
      // Returns without a stop bit, so the data ends where the callback stopped. The profile and
      // level are already written by then and can still be read.
      return std::string("\x42\x01", 2) + Codec::preventEmulation(w.str());
    }
    w.appendUnsignedGolomb(0);
    w.appendUnsignedGolomb(s.chroma);
    // Only chroma format 3 carries separate_colour_plane_flag; for the other formats this bit must
    // be absent.
    if (s.chroma == 3){w.appendBits(0, 1);}
    w.appendUnsignedGolomb(s.width);
    w.appendUnsignedGolomb(s.height);
    w.appendBits(!s.window.empty(), 1);
    // The window must be empty or hold exactly four values, as the reader takes four offsets once
    // the flag before them is set.
    for (uint64_t v : s.window){w.appendUnsignedGolomb(v);}
    w.appendUnsignedGolomb(2); // bit depths 10
    w.appendUnsignedGolomb(2);
    w.appendUnsignedGolomb(4); // log2_max_pic_order_cnt_lsb_minus4
    w.appendBits(1, 1);
    // The flag just written says that ordering info is present for each sub-layer, so maxSub + 1
    // groups of three values must follow: three groups for maxSub 2.
    for (unsigned i = 0; i <= s.maxSub; ++i){
      w.appendUnsignedGolomb(4);
      w.appendUnsignedGolomb(2);
      w.appendUnsignedGolomb(5);
    }
    // The first two values give coding blocks of at least 16 (3 + 1 as a power of two) and a tree
    // block of 32; the next two give transform blocks from 4 to 32. Picture sizes must be
    // multiples of 16: 1088 is 68 * 16, while 1080 is reached only through the window.
    for (uint64_t v : {1, 1, 0, 3, 0, 0}){w.appendUnsignedGolomb(v);}
    w.appendBits(s.scaling, 1);
    if (s.scaling){w.appendBits(0, 1);} // sps_scaling_list_data_present_flag
    w.appendBits(0, 2);
    w.appendBits(0, 1); // pcm
    s.sets(w);
    s.longTerm(w);
    w.appendBits(0, 2);
    w.appendBits(s.vui, 1);
    if (s.vui){
      // The value 255 announces an explicit ratio, so the two 16-bit numbers must follow it.
      w.appendBits(1, 1); // aspect ratio: 255 with sar 16:11
      w.appendBits(255, 8);
      w.appendBits(16, 16);
      w.appendBits(11, 16);
      w.appendBits(0, 3); // overscan, video signal, chroma loc
      w.appendBits(0, 3);
      w.appendBits(0, 1); // default display window
      w.appendBits(s.timing, 1);
      if (s.timing){
        w.appendBits(s.unitsInTick, 32);
        w.appendBits(s.timeScale, 32);
        w.appendBits(0, 1);
        // The flag follows from whether a callback was set, so flag and data can't disagree.
        w.appendBits((bool)s.hrd, 1);
        if (s.hrd){s.hrd(w);}
      }
      // This block comes behind timing and HRD. A reader that miscounts bits in an earlier part
      // finds a wrong minSpatial here, which the tests use as an alignment check.
      w.appendBits(s.minSpatial >= 0, 1);
      if (s.minSpatial >= 0){
        w.appendBits(0, 3);
        w.appendUnsignedGolomb(s.minSpatial);
        for (int i = 0; i < 4; ++i){w.appendUnsignedGolomb(1);}
      }
    }
    return unit("\x42\x01", w);
  }

  // layerSets is the value written for vps_num_layer_sets_minus1 and may be far larger than the
  // number of sets that are really written.
  std::string makeVps(unsigned maxSub, const Ptl &ptl, unsigned maxLayerId = 0, uint64_t layerSets = 0){
    Utils::bitWriter w;
    w.appendBits(0, 4);
    w.appendBits(3, 2);
    w.appendBits(0, 6);
    w.appendBits(maxSub, 3);
    w.appendBits(1, 1);
    w.appendBits(0xFFFF, 16);
    writePtl(w, ptl, maxSub);
    w.appendBits(0, 1);
    // The flag before is 0, so these three values are written once, for the highest sub-layer
    // only. With maxSub 2 the dump therefore labels them with index 2.
    for (int i = 0; i < 3; ++i){w.appendUnsignedGolomb(1);}
    w.appendBits(maxLayerId, 6);
    w.appendUnsignedGolomb(layerSets);
    // Set 0 is not coded, so counting starts at 1. At most three sets are written, which keeps a
    // unit with a huge count small. Each set takes maxLayerId + 1 flags, of which only the last is
    // 1.
    for (uint64_t a = 1; a <= layerSets && a < 4; ++a){w.appendBits(1, maxLayerId + 1);}
    w.appendBits(0, 1);
    return unit("\x40\x01", w);
  }

  const std::string pps = std::string("\x44\x01\xc1\x72\xb4\x62\x40", 7);

  // Works on a store that holds nothing but the SPS, as the summary needs neither VPS nor PPS.
  h265::spsSummary summaryOf(const std::string &sps){
    h265::initData store;
    store.addUnit(sps);
    return store.getSpsSummary();
  }

  // Set 0: two negative pictures (-1, -2) and one positive (+1); set 1
  // predicted from it with deltaRps -1 (three negative: -1, -2, -3); set 2
  // predicted from set 1, so it has four entries (NumDeltaPocs 3 + 1).
  void predictedChain(Utils::bitWriter &w){
    w.appendUnsignedGolomb(3);
    w.appendUnsignedGolomb(2);
    w.appendUnsignedGolomb(1);
    // Each pair is a distance minus 1 and a used flag. The first two pairs step to -1 and -2, the
    // third starts again from 0 and gives +1.
    for (int j = 0; j < 3; ++j){
      w.appendUnsignedGolomb(0);
      w.appendBits(1, 1);
    }
    for (int set = 1; set < 3; ++set){
      w.appendBits(1, 1);        // inter_ref_pic_set_prediction_flag
      w.appendBits(1, 1);        // delta_rps_sign
      w.appendUnsignedGolomb(0); // abs_delta_rps_minus1
      // The reader takes one flag per picture of the reference set plus one. Adding -1 to set 0
      // gives -2, -3 and 0, and the delta itself adds -1; the 0 is dropped, so three remain and
      // set 2 again reads four. Counting the dropped entry would make it read five and lose step.
      // Flags of 1 have no use_delta_flag behind them.
      for (int j = 0; j < 4; ++j){w.appendBits(1, 1);} // used_by_curr_pic_flag
    }
  }

  // Runs f once and returns the difference of two threadCpuMs readings taken around it.
  template <typename F> double timedMs(F f){
    double start = VornTest::threadCpuMs();
    f();
    return VornTest::threadCpuMs() - start;
  }
}// namespace

TEST(H265Store, FromRecordsAndUnits){
  h265::initData first;
  first.addUnit(makeVps(0, Ptl()));
  first.addUnit(makeSps(Sps()));
  first.addUnit(pps);
  ASSERT_TRUE(first.isComplete());
  h265::initData fromRecord(first.buildHvccPayload());
  EXPECT_TRUE(fromRecord.isComplete());
  EXPECT_EQ(fromRecord.getSPS(), first.getSPS());

  // One byte short of the 23-byte fixed part, so nothing is taken from it and the store stays
  // empty.
  h265::initData shortRecord(std::string(22, '\1'));
  EXPECT_FALSE(shortRecord.isComplete());
  EXPECT_TRUE(shortRecord.getPPS().empty());
  EXPECT_EQ(&shortRecord.getPPS(), &h265::initData().getVPS()); // the one shared empty set

  h265::initData store;
  store.addUnit(std::string("\x4e\x01\x05", 3)); // SEI
  // A unit needs its two header bytes. One byte with a valid SPS type, or none at all, must be
  // ignored.
  store.addUnit(std::string("\x42", 1));
  store.addUnit(std::string());
  EXPECT_TRUE(store.getSPS().empty());
  store.addUnit(makeSps(Sps()));
  // Adding an identical unit again changes nothing, since units are held in a set.
  store.addUnit(makeSps(Sps()));
  EXPECT_EQ(store.getSPS().size(), 1u);

  // The length-prefixed form reads only inside what exists.
  struct{
    std::string bytes;
    // The number of bytes the store may read, which can be less than the string holds. In the
    // second case the prefix asks for 3 bytes but only 6 - 4 = 2 are allowed. In the fourth,
    // 0xFFFFFFFF + 4 would wrap to 3 in 32 bits and slip past a careless length check.
    size_t avail;
    bool stored;
  } prefixed[] = {
    {std::string("\0\0\0\3\x44\x01\xc1", 7), 7, true},
    {std::string("\0\0\0\3\x44\x01\xc1", 7), 6, false},
    {std::string("\0\0\0\1\x44", 5), 5, false},
    {std::string("\xff\xff\xff\xff\x44\x01", 6), 6, false},
    {std::string("\0\0", 2), 2, false},
  };
  for (auto &c : prefixed){
    h265::initData s;
    s.addUnit(c.bytes.data(), c.avail);
    EXPECT_EQ(s.getPPS().size(), c.stored ? 1u : 0u) << VornTest::hexBytes(c.bytes) << " of " << c.avail;
  }

  // Every array is kept under its own type; units under 2 bytes are not.
  MP4::HVCC box;
  std::deque<MP4::HVCCArrayEntry> arrays(2);
  arrays[0].nalUnitType = 39;
  arrays[0].nalUnits = {std::string("\x4e\x01\x05", 3)};
  arrays[1].nalUnitType = 34;
  // The one-byte unit stands before the real PPS, so a count of 1 shows that it was dropped and
  // that reading went on behind it.
  arrays[1].nalUnits = {std::string("\x44", 1), pps};
  box.setArrays(arrays);
  h265::initData withSei(std::string(box.payloadStart(), box.payloadSize()));
  EXPECT_EQ(withSei.getPPS().size(), 1u);
  EXPECT_FALSE(withSei.isComplete());
  // Building a record and reading it again must keep the PPS even though the store is incomplete.
  EXPECT_EQ(h265::initData(withSei.buildHvccPayload()).getPPS(), withSei.getPPS());
}

TEST(H265Store, BuiltRecords){
  std::string empty = h265::initData().buildHvccPayload();
  // 23 fixed bytes are followed by three arrays of types 0x20, 0x21 and 0x22, each with a unit
  // count of 0. Byte 13 is 00 here but F0 as soon as a single unit is held, as the PPS-only case
  // below shows.
  EXPECT_EQ(VornTest::hexBytes(empty), "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 FC 00 00 00 00 00 03 03 20 00 00 21 00 "
                                       "00 22 00 00");
  EXPECT_FALSE(h265::initData(empty).isComplete());

  struct Case{
    const char *name;
    std::vector<std::string> units; // in the order added
    std::string fixed;              // payload bytes 1 to 21
  };
  Sps low, high, sub2, restricted, restricted2;
  low.ptl.level = 120;
  // The id fills the top four bits of the first payload byte, so id 0 starts with 0x01 and id 1
  // with 0x11. The store keeps units sorted by bytes, and this, not the order of adding, decides
  // which SPS is merged first.
  high.vpsId = 1; // after low in byte order
  high.ptl.tier = true;
  high.ptl.level = 93;
  sub2.maxSub = 2;
  restricted.minSpatial = 100;
  restricted2.vpsId = 1;
  restricted2.minSpatial = 50;
  // Swaps the two profiles while the ids stay, which reverses the merge order. A set with a higher
  // tier replaces the level: 120 and then tier 1 with 93 gives 93 (0x5D). A set with a lower tier
  // can still raise it: tier 1 with 93 and then 120 gives 120 (0x78).
  Sps lowSecond = high, highFirst = low;
  lowSecond.ptl = low.ptl;
  highFirst.ptl = high.ptl;
  Ptl main10;
  main10.idc = 2;
  main10.compat = 0x20000000;
  main10.constraints = 0x800000000000ull;
  // In the flags case 0x60000000 & 0x20000000 leaves 0x20000000, constraint byte 0x90 & 0x80
  // leaves 0x80, and the larger profile 2 wins. Last byte 0x0F means one temporal layer, nesting
  // and 4-byte lengths; 0x1F means three layers, taken from the SPS although the VPS has one. Of
  // the segmentation values 100 and 50 the smaller (0x32) stays, and the SPS without a restriction
  // does not pull it to 0.
  Case cases[] = {
    {"tier 0 level 120, then tier 1 level 93", {makeSps(high), makeSps(low)},
     "21 60 00 00 00 90 00 00 00 00 00 5D F0 00 FC FD FA FA 00 00 0F"},
    {"tier 1 level 93, then tier 0 level 120", {makeSps(lowSecond), makeSps(highFirst)},
     "21 60 00 00 00 90 00 00 00 00 00 78 F0 00 FC FD FA FA 00 00 0F"},
    {"three sub-layers in the SPS, one in the VPS", {pps, makeSps(sub2), makeVps(0, Ptl())},
     "01 60 00 00 00 90 00 00 00 00 00 5D F0 00 FC FD FA FA 00 00 1F"},
    {"flags ANDed over the sets, largest profile", {makeVps(0, main10), makeSps(Sps())},
     "02 20 00 00 00 80 00 00 00 00 00 5D F0 00 FC FD FA FA 00 00 0F"},
    {"smallest min_spatial_segmentation_idc", {makeSps(restricted), makeSps(restricted2), makeSps(Sps())},
     "01 60 00 00 00 90 00 00 00 00 00 5D F0 32 FC FD FA FA 00 00 0F"},
    {"only a PPS", {pps}, "00 00 00 00 00 00 00 00 00 00 00 00 F0 00 FC 00 00 00 00 00 03"},
  };
  for (const Case &c : cases){
    h265::initData store;
    for (const std::string &u : c.units){store.addUnit(u);}
    std::string built = store.buildHvccPayload();
    // The substr below throws on an empty payload, and the array checks need the whole fixed part.
    ASSERT_GE(built.size(), 23u) << c.name;
    EXPECT_EQ(VornTest::hexBytes(built.substr(1, 21)), c.fixed) << c.name;
    MP4::HVCC box;
    box.replacePayload(built);
    std::deque<MP4::HVCCArrayEntry> arrays = box.getArrays();
    ASSERT_EQ(arrays.size(), 3u) << c.name;
    // The order must be VPS, SPS, PPS, since index i is checked against type 32 + i. All three
    // arrays are expected even when one of them is empty.
    const std::set<std::string> *held[] = {&store.getVPS(), &store.getSPS(), &store.getPPS()};
    for (size_t i = 0; i < 3; ++i){
      EXPECT_EQ(arrays[i].nalUnitType, 32 + i) << c.name;
      EXPECT_FALSE(arrays[i].arrayCompleteness);
      // Compared as sets, so the order of units inside an array is not tested.
      EXPECT_EQ(std::set<std::string>(arrays[i].nalUnits.begin(), arrays[i].nalUnits.end()), *held[i]) << c.name;
    }
  }
}

TEST(H265Summary, SizesRatesAndNames){
  struct Case{
    const char *name;
    // Receives a default Sps and changes only what the case is about.
    std::function<void(Sps &)> edit;
    uint64_t width, height;
    double fps;
  };
  // Offsets count chroma units. With 4:2:0 a unit is two luma samples both ways: 1088 - 2 * 4 =
  // 1080 and 1920 - 2 * (2 + 2) = 1912. 4:2:2 doubles only the horizontal offsets: 1920 - 2 * (1 +
  // 1) = 1916. Offsets of 960 and 544 would leave nothing, so the full size stays. UINT64_MAX - 1
  // plus 3 would wrap to 1 and pass for a small crop, so the sum must not be trusted. A tick count
  // of 0 gives a rate of 0, not a division.
  Case cases[] = {
    {"bottom offset 4", [](Sps &s){s.window = {0, 0, 0, 2};}, 1920, 1084, 25},
    {"1088 to 1080", [](Sps &s){s.window = {0, 0, 0, 4};}, 1920, 1080, 25},
    {"left and right 2 as well", [](Sps &s){s.window = {2, 2, 0, 4};}, 1912, 1080, 25},
    {"4:4:4 crops in luma samples", [](Sps &s){s.chroma = 3; s.window = {2, 2, 0, 8};}, 1916, 1080, 25},
    {"4:2:2 halves only the width", [](Sps &s){s.chroma = 2; s.window = {1, 1, 0, 8};}, 1916, 1080, 25},
    {"offsets as large as the picture are ignored", [](Sps &s){s.window = {960, 0, 0, 544};}, 1920, 1088, 25},
    {"offsets that would wrap are ignored", [](Sps &s){s.window = {UINT64_MAX - 1, 3, 0, 0};}, 1920, 1088, 25},
    {"60000/1001", [](Sps &s){s.unitsInTick = 1001; s.timeScale = 60000;}, 1920, 1088, 60000.0 / 1001},
    {"no num_units_in_tick", [](Sps &s){s.unitsInTick = 0;}, 1920, 1088, 0},
    {"VUI without timing", [](Sps &s){s.timing = false;}, 1920, 1088, 0},
    {"no VUI", [](Sps &s){s.vui = false;}, 1920, 1088, 0},
    {"sets predicted from predicted sets keep the VUI in step", [](Sps &s){s.sets = predictedChain;}, 1920, 1088, 25},
    {"a set predicted from one of one negative and one positive picture reads three entries", [](Sps &s){
       s.sets = [](Utils::bitWriter &w){
         w.appendUnsignedGolomb(2);
         w.appendUnsignedGolomb(1);
         w.appendUnsignedGolomb(1);
         w.appendBits(0b11, 2); // delta_poc_s0_minus1 0, used
         w.appendBits(0b11, 2); // delta_poc_s1_minus1 0, used
         w.appendBits(0b101, 3); // predicted, delta_rps_sign 0, abs_delta_rps_minus1 0
         // Two pictures in the reference set mean three entries. An entry with used 0 carries a
         // second bit, so the pattern splits into 01, 01 and 1.
         w.appendBits(0b01011, 5); // twice not used with use_delta_flag 1, then used
       };
       // 25 / 2 = 12.5, a rate that appears only if the timing fields are read at the right bit.
       s.unitsInTick = 2;
     }, 1920, 1088, 12.5},
    {"long-term pictures", [](Sps &s){
       s.longTerm = [](Utils::bitWriter &w){
         w.appendBits(1, 1);
         w.appendUnsignedGolomb(2);
         // The lsb values are as wide as log2_max_pic_order_cnt_lsb_minus4 + 4 = 8 bits, so two
         // entries with a flag each take 2 * (8 + 1) = 18 bits.
         w.appendBits(0x3FFFF, 18); // two 8-bit lsb values and their flags
       };
     }, 1920, 1088, 25},
    {"HRD", [](Sps &s){
       s.hrd = [](Utils::bitWriter &w){
         w.appendBits(1, 1); // nal
         w.appendBits(0, 1);
         w.appendBits(0, 1); // no sub-picture parameters
         w.appendBits(0, 8 + 15);
         // With this flag set the duration value comes next and no low_delay_hrd_flag is written;
         // the CPB count follows directly.
         w.appendBits(1, 1); // fixed_pic_rate_general_flag
         w.appendUnsignedGolomb(0);
         // A value of 1 announces two entries, matching the two rounds of the loop below.
         w.appendUnsignedGolomb(1); // cpb_cnt_minus1
         for (int k = 0; k < 2; ++k){
           w.appendUnsignedGolomb(1000);
           w.appendUnsignedGolomb(2000);
           w.appendBits(1, 1);
         }
       };
       // Read only after the whole HRD part, so getting 7 back shows that its bits were counted
       // exactly.
       s.minSpatial = 7;
     }, 1920, 1088, 25},
    {"width cut off", [](Sps &s){s.cut = [](Utils::bitWriter &w){w.appendUnsignedGolomb(0); w.appendUnsignedGolomb(1);};}, 0, 0, 0},
  };
  for (const Case &c : cases){
    Sps s;
    c.edit(s);
    std::string sps = makeSps(s);
    h265::spsSummary sum = summaryOf(sps);
    EXPECT_EQ(sum.width, c.width) << c.name;
    EXPECT_EQ(sum.height, c.height) << c.name;
    EXPECT_NEAR(sum.fps, c.fps, 1e-9) << c.name;
    // Expected in the cut-off case too: the level comes before the cut, while width and height
    // stay 0.
    EXPECT_EQ(sum.general_level_idc, 93) << c.name;
    // What the builder reads after the VUI timing shows the walk stayed aligned.
    h265::initData store;
    store.addUnit(sps);
    MP4::HVCC box;
    box.replacePayload(store.buildHvccPayload());
    EXPECT_EQ(box.getMinSpatialSegmentationIdc(), s.minSpatial > 0 ? (uint32_t)s.minSpatial : 0u) << c.name;
  }

  // An empty store gives a zeroed summary, and the name getters must still return printable text
  // for it.
  h265::spsSummary none = h265::initData().getSpsSummary();
  EXPECT_EQ(none.width + none.height + none.general_level_idc + none.general_profile_idc, 0u);
  EXPECT_STREQ(none.getLevelName(), "Unknown");
  EXPECT_STREQ(none.getProfileName(), "Unknown");
  EXPECT_STREQ(none.getTierName(), "Main");

  struct Name{
    unsigned idc;
    uint32_t compat;
    // Profiles 1 to 3 are named by the idc, whatever the flags say. For idc 4 the compatibility
    // flags decide, and the highest of flags 1 to 3 wins: 0x70000000 sets all three and gives the
    // third name. 0x00000007 sets only flags 29 to 31, which name nothing.
    const char *profile;
  } names[] = {{1, 0, "Main"}, {2, 0, "Main 10"}, {3, 0, "Main Still Picture"}, {4, 0, "Unknown"},
               {1, 0x20000000, "Main"}, {4, 0x40000000, "Main"}, {4, 0x20000000, "Main 10"},
               {4, 0x70000000, "Main Still Picture"}, {4, 0x00000007, "Unknown"}};
  for (const Name &n : names){
    Sps s;
    s.ptl.idc = n.idc;
    s.ptl.compat = n.compat;
    EXPECT_STREQ(summaryOf(makeSps(s)).getProfileName(), n.profile) << n.idc << " " << n.compat;
  }
  h265::spsSummary l;
  struct{
    uint8_t idc;
    const char *name;
  } levels[] = {{30, "1"}, {63, "2.1"}, {153, "5.1"}, {159, "Unknown"}, {186, "6.2"}, {0, "Unknown"}};
  for (auto &v : levels){
    l.general_level_idc = v.idc;
    EXPECT_STREQ(l.getLevelName(), v.name);
  }
  l.general_tier_flag = true;
  EXPECT_STREQ(l.getTierName(), "High");

  Sps s;
  s.ptl.space = 2;
  s.ptl.tier = true;
  s.ptl.compat = 0x60000000;
  // Has bits set at both ends of the 48-bit field, so a lost bit or a reversed byte order would
  // show in the six bytes compared below.
  s.ptl.constraints = 0xB00000000001ull;
  h265::spsSummary p = summaryOf(makeSps(s));
  EXPECT_EQ(p.general_profile_space, 2);
  EXPECT_TRUE(p.general_tier_flag);
  EXPECT_EQ(p.general_profile_compatibility_flags, 0x60000000u);
  EXPECT_EQ(VornTest::hexBytes(std::string((char *)p.general_constraint_indicator_flags, 6)), "B0 00 00 00 00 01");
}

TEST(H265Dump, Lines){
  Sps s;
  s.ptl.compat = 0x60000000;
  s.sets = predictedChain;
  std::string dump = h265::spsUnit(makeSps(s)).toPrettyString(0);
  EXPECT_EQ(dump.substr(0, dump.find(" general_tier_flag")),
            "sps_video_parameter_set_id: 0\nsps_max_sub_layers_minus1: 0\nsps_temporal_id_nesting_flag: 1\n"
            "profile_tier_level(): \n general_profile_space: 0\n");
  EXPECT_NE(dump.find("\n general_profile_compatibility_flags: 0x60000000\n"), std::string::npos);
  // The value is printed as coded, without adding the 1 that the minus1 in the name implies.
  EXPECT_NE(dump.find("\n sps_max_dec_pic_buffering_minus1[0]: 4\n"), std::string::npos);
  // Set 2 is predicted from set 1, whose three pictures are derived from set 0.
  std::string set2 = dump.substr(dump.find("short_term_ref_pic_set(2):\n"));
  set2 = set2.substr(0, set2.find("long_term_ref_pics_present_flag"));
  EXPECT_EQ(set2, "short_term_ref_pic_set(2):\n inter_ref_pic_set_prediction_flag: 1\n delta_rps_sign: 1\n"
                  " abs_delta_rps_minus1: 0\n  used_by_curr_pic_flag[0]: 1\n  used_by_curr_pic_flag[1]: 1\n"
                  "  used_by_curr_pic_flag[2]: 1\n  used_by_curr_pic_flag[3]: 1\n");
  // Belongs to set 0, the only one coded directly: its second negative picture, whose distance is
  // counted from the first.
  EXPECT_NE(dump.find("  delta_poc_s0_minus1[1]: 0\n  used_by_curr_pic_s0_flag[1]: 1\n"), std::string::npos);
  std::string tail = "vui_parameters:\n aspect_ratio_info_present_flag: 1\n aspect_ratio_idc: 255\n sar_width: 16\n"
                     " sar_height: 11\n";
  EXPECT_EQ(dump.substr(dump.size() - tail.size()), tail);
  EXPECT_NE(dump.find("\nvui_parameters_present_flag: 1\n"), std::string::npos);

  Ptl zero;
  zero.compat = 0;
  s.ptl = zero;
  // An indent of 2 is added to the one space that profile lines already have, hence three spaces.
  // A zero value is printed as 0x0 without padding.
  EXPECT_NE(h265::spsUnit(makeSps(s)).toPrettyString(2).find("\n   general_profile_compatibility_flags: 0x0\n"),
            std::string::npos);

  // The scaling list is not read: one WARN, and the dump goes on from the next bit.
  Sps scaled;
  scaled.scaling = true;
  std::string log = VornTest::captureStderr([&]{dump = h265::spsUnit(makeSps(scaled)).toPrettyString(0);});
  EXPECT_EQ(VornTest::countOf(log, "Not implemented scaling list in HEVC sps"), 1u);
  EXPECT_NE(dump.find("scaling_list_enabled_flag: 1\namp_enabled_flag: 0\n"), std::string::npos);

  std::string vps = h265::vpsUnit(makeVps(0, Ptl(), 0, 1)).toPrettyString(0);
  EXPECT_NE(vps.find("\nvps_reserved_0xffff_16bits: ffff\n"), std::string::npos);
  EXPECT_EQ(VornTest::countOf(vps, "layer_id_included_flag"), 1u);
  // Layer set numbers start at 1. Seeing the timing flag right behind the single entry shows that
  // exactly one bit was read for it.
  EXPECT_NE(vps.find("\nlayer_id_included_flag[1][0]: 1\nvps_timing_info_present_flag: 0\n"), std::string::npos);
  Ptl sub;
  std::string vps2 = h265::vpsUnit(makeVps(2, sub, 1, 2)).toPrettyString(0);
  // Two coded sets with maxLayerId + 1 = 2 flags each make four lines.
  EXPECT_EQ(VornTest::countOf(vps2, "layer_id_included_flag"), 4u);
  // With maxSub 2 the presence flags cover sub-layers 0 and 1, and the reserved pairs fill indexes
  // 2 to 7. The sub-layer headings after them stay empty, as all presence flags are 0.
  EXPECT_NE(vps2.find("\n  sub_layer_profile_present_flag[1]: 0\n  sub_layer_level_present_flag[1]: 0\n"
                      "  reserved_zero_2_bits[2]: 0\n"),
            std::string::npos);
  EXPECT_NE(vps2.find("\n  reserved_zero_2_bits[7]: 0\n  sub_layer[0]:\n  sub_layer[1]:\n"), std::string::npos);
  EXPECT_NE(vps2.find("\nvps_max_dec_pic_buffering_minus1[2]: 1\n"), std::string::npos);
}

// Counts far beyond the standard's maxima end every walk at once: the record
// keeps what was merged, the summary what it filled, the dump stops after
// one WARN.
TEST(H265Hostile, CountsEndTheWalks){
  struct Case{
    const char *name;
    std::function<void(Sps &)> edit;
    // The line the dump must end with, normally the count that was refused. For num_negative_pics
    // it is num_positive_pics, because both counts are read before the walk ends. With nullptr
    // neither the last line nor the number of warnings is checked.
    const char *lastLine; // of the SPS dump
  };
  Case cases[] = {
    {"num_short_term_ref_pic_sets 2^32 - 1",
     [](Sps &s){s.sets = [](Utils::bitWriter &w){w.appendUnsignedGolomb(0xFFFFFFFFull);};},
     "num_short_term_ref_pic_sets: 4294967295"},
    {"num_negative_pics 2^20",
     [](Sps &s){
       s.sets = [](Utils::bitWriter &w){
         w.appendUnsignedGolomb(1);
         w.appendUnsignedGolomb(1 << 20);
         w.appendUnsignedGolomb(0);
       };
     },
     " num_positive_pics: 0"},
    {"a run of 64 zeros", [](Sps &s){s.cut = [](Utils::bitWriter &w){w.appendBits(0, 64); w.appendBits(0, 64);};},
     "num_short_term_ref_pic_sets: 18446744073709551615"},
    {"num_long_term_ref_pics_sps 2^20",
     [](Sps &s){
       s.longTerm = [](Utils::bitWriter &w){
         w.appendBits(1, 1);
         w.appendUnsignedGolomb(1 << 20);
       };
     },
     nullptr},
    {"cpb_cnt_minus1 2^31",
     [](Sps &s){
       s.hrd = [](Utils::bitWriter &w){
         w.appendBits(0b10, 2);
         w.appendBits(0, 1 + 8 + 15);
         w.appendBits(0, 1);
         w.appendBits(0, 1);
         // This flag is present because both fixed-rate flags before it are 0. It has to be 0
         // itself, or the count after it would not be coded.
         w.appendBits(0, 1); // low_delay_hrd_flag
         w.appendUnsignedGolomb(1ull << 31);
       };
       // Written behind the oversized count. The record must still report 0, which shows that the
       // walk ended before this value.
       s.minSpatial = 9;
     },
     nullptr},
  };
  for (const Case &c : cases){
    Sps s;
    c.edit(s);
    std::string sps = makeSps(s);
    h265::initData store;
    store.addUnit(sps);
    store.addUnit(makeVps(0, Ptl()));
    store.addUnit(pps);
    std::string built, dump;
    h265::spsSummary sum;
    std::string log;
    // One measurement covers the builder, the summary and the dump together, so the limit below
    // holds for their sum.
    double took = timedMs([&]{
      log = VornTest::captureStderr([&]{
        built = store.buildHvccPayload();
        sum = store.getSpsSummary();
        dump = h265::spsUnit(sps).toPrettyString(0);
      });
    });
    EXPECT_LT(took, 10) << c.name;
    EXPECT_EQ(sum.general_level_idc, 93) << c.name;
    MP4::HVCC box;
    box.replacePayload(built);
    EXPECT_EQ(box.getGeneralLevelIdc(), 93u) << c.name;
    EXPECT_EQ(box.getMinSpatialSegmentationIdc(), 0u) << c.name; // never reached
    // The SPS goes into the record byte for byte, even though its content could not be walked to
    // the end.
    EXPECT_EQ(h265::initData(built).getSPS(), store.getSPS()) << c.name;
    if (c.lastLine){
      // The search starts at size - 2 to step over the final newline; otherwise it would find that
      // one and return an empty last line.
      EXPECT_EQ(dump.substr(dump.rfind('\n', dump.size() - 2) + 1), std::string(c.lastLine) + "\n") << c.name;
      EXPECT_GE(VornTest::countOf(log, "exceeds the maximum"), 3u) << c.name; // record, summary, dump
    }
  }
  // The count promises 2^30 sets of 64 flags, about 69 billion lines, while makeVps writes only
  // three sets. The dump must print the count, warn once and stop.
  std::string vps = makeVps(0, Ptl(), 63, 1ull << 30);
  std::string dump;
  double took = timedMs([&]{
    std::string log = VornTest::captureStderr([&]{dump = h265::vpsUnit(vps).toPrettyString(0);});
    EXPECT_EQ(VornTest::countOf(log, "exceeds the maximum"), 1u);
  });
  EXPECT_LT(took, 10);
  EXPECT_EQ(dump.substr(dump.rfind('\n', dump.size() - 2) + 1), "vps_num_layer_sets_minus1: 1073741824\n");
}
