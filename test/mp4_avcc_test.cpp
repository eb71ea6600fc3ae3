/*
 * Builds H.264 avcC records byte by byte, reads them through MP4::AVCC and compares counts,
 * lengths, pointers and whole payloads with values worked out by hand. Helpers make the input:
 * records from SPS and PPS strings, and NAL units cut out of Annex B streams. Most tests stay in
 * memory and cover walking, rewriting, PPS replication and the dump. The last one needs
 * ffmpeg-made fixture files and decodes a stream behind a replicated record. Boxes that own their
 * bytes may grow, even on a read, while views over outside bytes may not.
 */
#include "lib/h264.h"
#include "lib/mp4_avcc.h"
#include "test/support/mp4_media.h"
#include "test/support/util_fixtures.h"
#include <gtest/gtest.h>

namespace{
  // Big-endian length field of an entry: 22 becomes 00 16. Bits above the low 16 are dropped, so
  // an entry has to stay below 65536 bytes.
  std::string be16(size_t n){return std::string({(char)(n >> 8), (char)n});}

  /// A record: the fixed bytes, the SPS entries, the PPS entries, any tail.
  std::string record(const std::vector<std::string> &sps, const std::vector<std::string> &pps,
                     const std::string &tail = ""){
    // The explicit length keeps the zero byte inside the literal. The SPS count shares its byte
    // with three set high bits, so one SPS gives E1 and two give E2; more than 31 would spill into
    // those bits.
    std::string r = std::string("\x01\x64\x00\x1f\xff", 5) + (char)(0xE0 | sps.size());
    for (const std::string &s : sps){r += be16(s.size()) + s;}
    r += (char)pps.size();
    for (const std::string &p : pps){r += be16(p.size()) + p;}
    return r + tail;
  }

  std::string payloadOf(MP4::Box &b){return std::string(b.payloadStart(), b.payloadSize());}

  // x264's baseline 320x240 parameter sets.
  std::string sps22(){return std::string("\x67\x42\xc0\x0d\xda\x05\x07\xec\x04\x40\x00\x00\x03\x00\x40\x00\x00\x0c\xa3\xc5\x0a\xa8", 22);}
  std::string pps4(){return std::string("\x68\xce\x0f\xc8", 4);}

  /// Our x264 streams beside their MP4 files, or the codec tests' streams
  /// that the mux_ files hold.
  std::string streamOf(const std::string &dir, const std::string &name){
    // "mux_high10" becomes high10.h264 in the media folder, while "base" becomes base.264 in dir,
    // which must end in a slash.
    if (name.compare(0, 4, "mux_") == 0){return TestSupport::mediaFixtureDir() + "/" + name.substr(4) + ".h264";}
    return dir + name + ".264";
  }

  /// The NAL units of an Annex B stream, without their start codes.
  std::vector<std::string> annexBUnits(const std::string &s){
    std::vector<std::string> units;
    // The three-byte search finds four-byte start codes as well; their extra leading zero then
    // hangs on the end of the unit before.
    size_t at = s.find(std::string("\0\0\1", 3));
    while (at != std::string::npos){
      size_t start = at + 3;
      size_t next = s.find(std::string("\0\0\1", 3), start);
      size_t end = next == std::string::npos ? s.size() : next;
      // Drops that extra zero and other trailing zeros: 67 AA 00 before 00 00 01 gives 67 AA. The
      // last unit has no start code after it and keeps its bytes.
      while (end > start && s[end - 1] == 0 && next != std::string::npos){--end;}
      units.push_back(s.substr(start, end - start));
      at = next;
    }
    return units;
  }
}// namespace

TEST(Mp4Avcc, FieldsAndWalks){
  MP4::AVCC a;
  EXPECT_EQ(a.getType(), "avcC");
  // Checked before the counts, because reading a count that an owned box lacks creates it as a
  // zero byte: the payload goes from 5 to 6 to 7 bytes.
  EXPECT_EQ(payloadOf(a), std::string("\0\0\0\0\xff", 5));
  EXPECT_EQ(a.getSPSCount(), 0u);
  EXPECT_EQ(a.payloadSize(), 6u);
  EXPECT_EQ(a.getPPSCount(), 0u);
  EXPECT_EQ(a.payloadSize(), 7u);
  a.setSPSCount(1);
  EXPECT_EQ(a.payloadStart()[5], (char)0xE1);
  // The count is the low five bits, so a byte of FF reads as 31.
  a.setInt8((char)0xFF, 5);
  EXPECT_EQ(a.getSPSCount(), 31u);

  MP4::AVCC r;
  r.replacePayload(record({sps22()}, {pps4()}));
  // Six fixed bytes, a two-byte length and 22 SPS bytes put the PPS count at 30; its length
  // follows at 31 and the data at 33.
  EXPECT_EQ(r.getPPSCountOffset(), 30u);
  EXPECT_EQ(r.getPPSLength(0), 4u);
  EXPECT_EQ(r.getPPSData(0), r.payloadStart() + 33);
  EXPECT_EQ(std::string(r.getSPSData(0), r.getSPSLength(0)), sps22());
  EXPECT_EQ(r.toAnnexB(), std::string("\0\0\0\1", 4) + sps22() + std::string("\0\0\0\1", 4) + pps4());
  // An SPS index past the count gives 0 or a null pointer without a word in the log, and so does
  // the PPS pointer. The PPS length is the one that warns.
  std::string log = VornTest::captureStderr([&]{
    VornTest::LevelGuard warn(3);
    EXPECT_EQ(r.getSPSLength(1), 0u);
    EXPECT_EQ(r.getSPSData(1), nullptr);
    EXPECT_EQ(r.getPPSData(1), nullptr);
  });
  EXPECT_EQ(log, "");
  log = VornTest::captureStderr([&]{
    VornTest::LevelGuard warn(3);
    EXPECT_EQ(r.getPPSLength(1), 0u);
  });
  EXPECT_NE(log.find("Invalid PPS length offset! Aborting PPS read."), std::string::npos);

  // Entries that overrun the payload: no length, the pointer only when the
  // length field itself is inside; nothing read beyond the box.
  struct Case{
    const char *what;
    std::string payload;
    uint32_t spsLen;
    // True when a pointer is expected, which does not promise that the entry's bytes are there:
    // the length beside it may still be 0.
    bool spsData;
    // 0 stands for no PPS count found. The invalid length 32768 counts as an empty entry, so there
    // the offset is 6 + 2 = 8.
    size_t ppsOffset;
  } cases[] = {
      {"SPS says 40, 20 remain", std::string("\1\x64\0\x1f\xff\xe1\0\x28", 8) + std::string(20, 'x'), 0, true, 0},
      {"no room for the length", std::string("\1\x64\0\x1f\xff\xe1\0", 7), 0, false, 0},
      {"length 32768 is invalid", std::string("\1\x64\0\x1f\xff\xe1\x80\0\0bc", 11), 0, true, 8},
      {"record ends after the SPS", std::string("\1\x64\0\x1f\xff\xe1\0\2ab", 10), 2, true, 10},
  };
  for (auto &c : cases){
    MP4::AVCC b;
    b.replacePayload(c.payload);
    EXPECT_EQ(b.getSPSLength(0), c.spsLen) << c.what;
    EXPECT_EQ(b.getSPSData(0) != nullptr, c.spsData) << c.what;
    EXPECT_EQ(b.getPPSCountOffset(), c.ppsOffset) << c.what;
    VornTest::LevelGuard quiet(0);
    // An SPS with no usable length still gets its start code, so the output is four bytes rather
    // than empty.
    EXPECT_EQ(b.toAnnexB(), std::string("\0\0\0\1", 4) + (c.spsLen ? "ab" : "")) << c.what;
    // The result is not compared; the dump just has to get through the broken record.
    b.toPrettyString(0);
  }
  // A view of a record cut short stops at the bytes that exist.
  std::string bytes = std::string("\0\0\0\x40" "avcC", 8) + record({sps22()}, {pps4()}).substr(0, 20);
  MP4::Box holder(&bytes[0], false, bytes.size());
  MP4::AVCC &cut = (MP4::AVCC &)holder;
  EXPECT_EQ(cut.getSPSCount(), 1u);
  // The entry claims 22 bytes, but 20 - 8 = 12 remain.
  EXPECT_EQ(cut.getSPSLength(0), 0u);
  EXPECT_EQ(cut.getPPSCount(), 0u);
}

TEST(Mp4Avcc, BuildingAndRewriting){
  // Built in index order: the count, then the entries.
  MP4::AVCC a;
  // The count goes in first because a set at an index outside it logs an error, as the last PPS
  // below shows.
  a.setSPSCount(2);
  a.setSPS(std::string("\x67\x01"), 0);
  a.setSPS(std::string("\x67\x02\x03"), 1);
  a.setPPSCount(1);
  a.setPPS(pps4(), 0);
  EXPECT_EQ(payloadOf(a), std::string("\0\0\0\0\xff\xe2\0\2\x67\x01\0\3\x67\x02\x03\1\0\4", 18) + pps4());
  std::string log = VornTest::captureStderr([&]{
    VornTest::LevelGuard warn(3);
    a.setPPS(std::string("\x68\x01"), 1); // written all the same
  });
  EXPECT_NE(log.find("Cannot set entry at position 1/1: Out of bounds"), std::string::npos) << log;

  MP4::AVCC fresh;
  fresh.replacePayload(std::string(30, 'x'));
  EXPECT_EQ(fresh.boxedSize(), 38u);
  EXPECT_EQ(fresh.getType(), "avcC");

  // Start codes in front of entries go, both kinds in one call.
  struct Case{
    const char *what;
    std::string sps;
    bool rewrites;
  } cases[] = {
      {"4-byte start code", std::string("\0\0\0\1", 4) + sps22(), true},
      {"3-byte then 4-byte", std::string("\0\0\1\0\0\0\1", 7) + sps22(), true},
      {"clean", sps22(), false},
  };
  for (auto &c : cases){
    MP4::AVCC b;
    // The four tail bytes tell a rewrite from an untouched box: a rewritten record comes back
    // without them, an unchanged one keeps them.
    std::string in = record({c.sps}, {pps4()}, std::string("\xfd\xf8\xf8\0", 4));
    b.replacePayload(in);
    EXPECT_EQ(b.stripStartCodes(), c.rewrites) << c.what;
    if (c.rewrites){
      EXPECT_EQ(payloadOf(b), record({sps22()}, {pps4()})) << c.what;
    }else{
      EXPECT_EQ(payloadOf(b), in) << c.what;
    }
  }
  // A start code in a PPS entry only.
  MP4::AVCC p;
  p.replacePayload(record({sps22()}, {std::string("\0\0\1", 3) + pps4()}));
  EXPECT_TRUE(p.stripStartCodes());
  EXPECT_EQ(payloadOf(p), record({sps22()}, {pps4()}));

  // A view cannot take a longer payload.
  MP4::Box owner;
  // Gives the owner a four-byte payload, 12 bytes boxed, for the view to sit on. The ten bytes
  // below do not fit there.
  owner.setInt32(0, 0);
  MP4::Box v(owner);
  log = VornTest::captureStderr([&]{
    VornTest::LevelGuard err(2);
    ((MP4::AVCC &)v).replacePayload(std::string(10, 'y'));
  });
  EXPECT_NE(log.find("Cannot allocate enough memory for payload"), std::string::npos);
  EXPECT_EQ(owner.boxedSize(), 12u);
}

TEST(Mp4Avcc, ReplicatePps){
  MP4::AVCC a;
  a.replacePayload(record({sps22()}, {pps4()}));
  h264::ppsUnit original(pps4().data(), 4, 1);
  a.replicatePPS(3);
  ASSERT_EQ(a.getPPSCount(), 3u);
  for (uint32_t i = 0; i < 3; ++i){
    std::string entry(a.getPPSData(i), a.getPPSLength(i));
    h264::ppsUnit u(entry.data(), entry.size(), 1);
    EXPECT_EQ(u.pic_parameter_set_id, i);
    original.renumberPps(i);
    // Byte 0 comes from the stored PPS and the rest from encode(), so the check does not depend on
    // the header byte that encode() writes.
    EXPECT_EQ(entry, pps4()[0] + original.encode().substr(1)); // the stored header byte
    EXPECT_EQ(entry[0], 0x68);
  }

  // With two PPS entries the call must leave the payload byte for byte as it was.
  std::string two = record({sps22()}, {pps4(), pps4()});
  MP4::AVCC b;
  b.replacePayload(two);
  std::string log = VornTest::captureStderr([&]{
    VornTest::LevelGuard warn(3);
    b.replicatePPS(3);
  });
  EXPECT_NE(log.find("We do not have a single PPS, ignoring multiplication"), std::string::npos);
  EXPECT_EQ(payloadOf(b), two);

  // A PPS with slice groups cannot be re-encoded: the box stays as it was.
  // pps id 0, sps id 0, flags 00, num_slice_groups_minus1 = 1 (010).
  std::string groups = record({sps22()}, {std::string("\x68\xc2\x80", 3)});
  MP4::AVCC c;
  c.replacePayload(groups);
  log = VornTest::captureStderr([&]{
    VornTest::LevelGuard warn(3);
    c.replicatePPS(4);
  });
  EXPECT_NE(log.find("ignoring multiplication"), std::string::npos) << log;
  EXPECT_EQ(payloadOf(c), groups);
}

TEST(Mp4Avcc, Dump){
  MP4::AVCC a;
  // The size in the dump adds up as 8 for the header, 6 fixed, 2 + 2 for the SPS and 1 + 2 + 4 for
  // the PPS: 25.
  a.replacePayload(record({std::string("\x67\x42", 2)}, {pps4()}));
  EXPECT_EQ(a.toPrettyString(1), " [avcC] H.264 Init Data (25)\n"
                                 "  Version: 1\n"
                                 "  Profile: 100\n"
                                 "  Compatible Profiles: 0\n"
                                 "  Level: 31\n"
                                 "  SPS Count: 1\n"
                                 "   2 bytes of SPS data: \n"
                                 "   67 42 \n"
                                 "  PPS Count: 1\n"
                                 "   4 bytes of PPS data: \n"
                                 "   68 ce 0f c8  \n");
}

// x264 streams muxed by ffmpeg: the record's parameter sets are the stream's,
// and a record whose PPS is replicated still decodes the stream's slices to
// the same pictures.
TEST(Mp4Avcc, FfmpegRecords){
  const std::string &dir = TestSupport::mp4Fixtures("h264 mux");
  ASSERT_FALSE(dir.empty());
  for (const std::string name : {"base", "main720", "high1080", "cqm", "yuv422", "yuv444", "gray", "i1080", "sar",
                                 "mux_baseline", "mux_high_1080p", "mux_high10", "mux_yuv422", "mux_yuv444",
                                 "mux_gray", "mux_interlaced_1080i", "mux_hrd", "mux_cqm_jvt", "mux_cqm_file"}){
    JSON::Value s = TestSupport::probeStreams(dir + name + ".mp4")[0u];
    MP4::AVCC a;
    a.replacePayload(TestSupport::probeHexBytes(s["extradata"].asString()));
    std::vector<std::string> units = annexBUnits(VornTest::readFile(streamOf(dir, name)));
    std::string sps, pps;
    for (const std::string &u : units){
      // The low five bits of the first byte are the NAL unit type, 7 for SPS and 8 for PPS. A
      // stream may repeat its sets, so the first of each is kept.
      if (!u.empty() && (u[0] & 0x1F) == 7 && sps.empty()){sps = u;}
      if (!u.empty() && (u[0] & 0x1F) == 8 && pps.empty()){pps = u;}
    }
    ASSERT_EQ(a.getSPSCount(), 1u) << name;
    EXPECT_EQ(std::string(a.getSPSData(0), a.getSPSLength(0)), sps) << name;
    ASSERT_EQ(a.getPPSCount(), 1u) << name;
    EXPECT_EQ(std::string(a.getPPSData(0), a.getPPSLength(0)), pps) << name;
  }

  for (const std::string name : {"high1080", "cqm", "yuv444", "mux_high_1080p", "mux_cqm_jvt", "mux_cqm_file"}){
    std::string stream = streamOf(dir, name);
    JSON::Value s = TestSupport::probeStreams(dir + name + ".mp4")[0u];
    MP4::AVCC a;
    a.replacePayload(TestSupport::probeHexBytes(s["extradata"].asString()));
    a.replicatePPS(4);
    ASSERT_EQ(a.getPPSCount(), 4u) << name;
    std::string out = a.toAnnexB();
    for (const std::string &u : annexBUnits(VornTest::readFile(stream))){
      uint8_t type = u.empty() ? 0 : u[0] & 0x1F;
      // The stream's own parameter sets are left out, so the decoder has to work with those from
      // the replicated record. The slices keep the PPS ids they were coded with.
      if (type != 7 && type != 8){out += std::string("\0\0\0\1", 4) + u;}
    }
    std::string copy = dir + name + "_replicated.264";
    ASSERT_TRUE(VornTest::writeFile(copy, out));
    std::string want = TestSupport::frameMd5(stream, "h264");
    // Without this check, two failed decodes with empty results would count as equal.
    EXPECT_NE(want, "") << name;
    EXPECT_EQ(TestSupport::frameMd5(copy, "h264"), want) << name;
  }
}
