// Movie fragment, random access, segment index, object descriptor, uuid and
// sample dependency boxes: layouts, defaults and dumps of hand-made boxes.
#include "lib/defines.h"
#include "lib/mp4_dash.h"
#include "lib/mp4_fragments.h"
#include "lib/mp4_uuid.h"
#include "test/support/util_fixtures.h"
#include <gtest/gtest.h>

namespace{
  // Copies the header along with the payload, so a comparison with this string also checks the
  // size field and the type code.
  std::string bytes(const MP4::Box &b){return std::string(b.rawData(), b.boxedSize());}
  // The low w bytes of v, highest first: be(300, 2) gives 01 2C, and be(300, 1) keeps just 2C. w
  // may be at most 8, since a larger one would shift by 64 bits or more.
  std::string be(uint64_t v, size_t w){
    std::string o;
    for (size_t i = 0; i < w; ++i){o += (char)(v >> (8 * (w - 1 - i)));}
    return o;
  }
  /// What fn logs at WARN and more.
  std::string warnings(const std::function<void()> &fn){
    // The level guard is made inside the captured call, so the WARN level is in force while fn
    // runs.
    return VornTest::captureStderr([&]{
      VornTest::LevelGuard warn(DLVL_WARN);
      fn();
    });
  }
  size_t count(const std::string &text, const std::string &what){
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)){++n;}
    return n;
  }
}// namespace

TEST(Mp4Fragments, HeadersAndDecodeTimes){
  MP4::MFHD mfhd(5);
  // 16 bytes: the 8-byte header, 4 for version and flags, 4 for the sequence number.
  EXPECT_EQ(bytes(mfhd), be(16, 4) + "mfhd" + be(0, 4) + be(5, 4));
  EXPECT_EQ(mfhd.toPrettyString(1), " [mfhd] Movie Fragment Header (16)\n  SequenceNumber 5\n");

  MP4::TFDT tfdt;
  // A new tfdt starts as version 1 with a 64-bit time of zero: 8 + 4 + 8 = 20 bytes.
  EXPECT_EQ(bytes(tfdt), be(20, 4) + "tfdt" + be(0x01000000, 4) + be(0, 8));
  tfdt.setBaseMediaDecodeTime(0x100000005ull);
  EXPECT_EQ(tfdt.getBaseMediaDecodeTime(), 0x100000005ull);
  // Changing the version leaves the stored bytes alone. The 64-bit write put 1 in payload 4-7 and
  // 5 in payload 8-11; the next write keeps the low 32 bits, 7, and replaces just the first of
  // these words, so the 5 remains.
  tfdt.setVersion(0);
  tfdt.setBaseMediaDecodeTime(0x200000007ull);
  EXPECT_EQ(tfdt.getBaseMediaDecodeTime(), 7u);
  EXPECT_EQ(tfdt.getInt32(8), 5u) << "a version 0 time writes payload 4-7 only";
  EXPECT_NE(tfdt.toPrettyString(0).find("\n BaseMediaDecodeTime 7\n"), std::string::npos);

  // Optional fields of the fragment header sit by the flags set.
  struct{
    uint32_t flags;
    // Payload offset of the sample description index. Version, flags and track ID take 8 bytes;
    // flag 1 puts the 8-byte base offset in front of it, which moves it to 16. The duration of
    // flag 8 comes after it and moves nothing.
    size_t descAt;
  } cases[] = {{0x000002, 8}, {0x000003, 16}, {0x00000A, 8}};
  for (auto &c : cases){
    MP4::TFHD tfhd;
    tfhd.setFlags(c.flags);
    // Called even when flag 1 is clear. The setter must then write nothing, or the description
    // index would no longer be found at descAt; the getter answers 0 for an absent field.
    tfhd.setBaseDataOffset(0x1122334455667788ull);
    tfhd.setSampleDescriptionIndex(9);
    tfhd.setDefaultSampleDuration(1001);
    EXPECT_EQ(tfhd.getInt32(c.descAt), 9u) << c.flags;
    EXPECT_EQ(tfhd.getBaseDataOffset(), (c.flags & 1) ? 0x1122334455667788ull : 0) << c.flags;
    EXPECT_EQ(tfhd.getDefaultSampleDuration(), (c.flags & 8) ? 1001u : 0u) << c.flags;
    EXPECT_EQ(tfhd.getDefaultSampleSize(), 0u);
    EXPECT_EQ(tfhd.getInt8(0), 0) << "the first setter grows the version byte as 0";
  }
  MP4::TFHD tfhd;
  // 0x020000 marks the moof as base and stores no field. The bits in 0x39 add a base offset (8
  // bytes) and default duration, size and flags (4 each): 16 + 8 + 12 = 36 bytes. The flags go in
  // first because they decide where the later setters write.
  tfhd.setFlags(0x020039);
  tfhd.setTrackID(2);
  tfhd.setBaseDataOffset(100);
  tfhd.setDefaultSampleDuration(512);
  tfhd.setDefaultSampleSize(77);
  tfhd.setDefaultSampleFlags(0x1010000);
  EXPECT_TRUE(tfhd.getDefaultBaseIsMoof());
  EXPECT_EQ(tfhd.toPrettyString(0), "[tfhd] Track Fragment Header (36)\n Version 0\n"
                                    " Flags BaseOffset SampleDura SampleSize SampleFlag BaseIsMoof\n TrackID 2\n"
                                    " Base Offset 100\n Default Sample Duration 512\n Default Sample Size 77\n"
                                    " Default Sample Flags noKeySample noIPicture\n");
  EXPECT_EQ(MP4::prettySampleFlags(0), "isKeySample");
  EXPECT_EQ(MP4::prettySampleFlags(0x2A00000), "isKeySample isIPicture isDisposable noRedundant");
}

TEST(Mp4Fragments, RunsAndTheirDefaults){
  MP4::TRUN trun;
  // 0x001 is the data offset, 0x100 a duration and 0x200 a size per sample. The last two members
  // of the sample are not flagged and so take no bytes: 8 + 4 + 4 + 4 + 8 = 28.
  trun.setFlags(0x000301);
  trun.setDataOffset(100);
  trun.setSampleInformation({1000, 500, 0, 0}, 0);
  EXPECT_EQ(bytes(trun), be(28, 4) + "trun" + be(0x000301, 4) + be(1, 4) + be(100, 4) + be(1000, 4) + be(500, 4));

  MP4::TRUN gap;
  gap.setFlags(0x000200);
  // Writing entry 2 of an empty run raises the count to 3 and leaves entries 0 and 1 as zeros,
  // which are read back as real sizes of 0.
  gap.setSampleInformation({0, 42, 0, 0}, 2);
  EXPECT_EQ(gap.getSampleInformationCount(), 3u);
  MP4::TREX trex(1);
  trex.setDefaultSampleDuration(40);
  trex.setDefaultSampleFlags(0x10000);
  for (uint32_t i = 0; i < 2; ++i){EXPECT_EQ(gap.getSampleInformation(i, nullptr, &trex).sampleSize, 0u);}
  EXPECT_EQ(gap.getSampleInformation(2, nullptr, &trex).sampleSize, 42u);

  // Durations: the fragment header's default, else the track's, else 0 and a warning.
  MP4::TFHD withDuration;
  withDuration.setFlags(0x000008);
  withDuration.setDefaultSampleDuration(1001);
  MP4::TFHD bare;
  bare.setFlags(0);
  struct{
    MP4::TFHD *tfhd;
    MP4::TREX *trex;
    uint32_t duration;
    // Number of "Could not get sample" lines. The run holds sizes but neither durations nor flags:
    // without a trex the flags have no source, which gives one warning, and a missing duration
    // makes it two.
    size_t warned;
  } cases[] = {{&withDuration, &trex, 1001, 0}, {&bare, &trex, 40, 0}, {&withDuration, nullptr, 1001, 1},
               {&bare, nullptr, 0, 2}, {nullptr, nullptr, 0, 2}};
  for (auto &c : cases){
    MP4::FragmentSampleInfo s;
    std::string log = warnings([&]{s = gap.getSampleInformation(2, c.tfhd, c.trex);});
    EXPECT_EQ(s.sampleDuration, c.duration);
    EXPECT_EQ(count(log, "Could not get sample"), c.warned) << log;
    EXPECT_EQ(count(log, "Could not get sample duration from TRUN, TFHD or TREX box(es)!"), c.duration ? 0u : 1u);
  }
  // Index 3 equals the count. The result is all zeros and, unlike a missing default for a sample
  // that exists, it logs nothing.
  EXPECT_EQ(warnings([&]{
              MP4::FragmentSampleInfo s = gap.getSampleInformation(3, nullptr, nullptr);
              EXPECT_EQ(s.sampleDuration + s.sampleSize + s.sampleFlags + s.sampleOffset, 0u);
            }),
            "");

  // Flags: per sample over first sample over the header over the track.
  MP4::TFHD flagged;
  flagged.setFlags(0x000020);
  flagged.setDefaultSampleFlags(0x1010000);
  MP4::TRUN first;
  // 0x4 stores one flags word for sample 0 alone. Sample 1 falls through to the fragment header's
  // default, or to the track's when no header is passed.
  first.setFlags(0x000004 | 0x000200);
  first.setFirstSampleFlags(0x2000000);
  first.setSampleInformation({0, 1, 0, 0}, 0);
  first.setSampleInformation({0, 2, 0, 0}, 1);
  EXPECT_EQ(first.getSampleInformation(0, &flagged, &trex).sampleFlags, 0x2000000u);
  EXPECT_EQ(first.getSampleInformation(1, &flagged, &trex).sampleFlags, 0x1010000u);
  EXPECT_EQ(first.getSampleInformation(1, nullptr, &trex).sampleFlags, 0x10000u);
  MP4::TRUN perSample;
  // 0x400 gives every sample its own flags, which win over the first-sample word even for sample
  // 0. The composition offset (0x800) comes back as its raw 32 bits, so a stored -1 reads as
  // 0xFFFFFFFF and the caller has to apply the sign.
  perSample.setFlags(0x000004 | 0x000400 | 0x000800);
  perSample.setFirstSampleFlags(0x2000000);
  perSample.setSampleInformation({0, 0, 0x10000, 0xFFFFFFFFu}, 0);
  MP4::FragmentSampleInfo own = perSample.getSampleInformation(0, &flagged, &trex);
  EXPECT_EQ(own.sampleFlags, 0x10000u);
  EXPECT_EQ(own.sampleOffset, 0xFFFFFFFFu);
}

TEST(Mp4Fragments, RunDumps){
  // The dump prints an optional field only when its flag is set: this run has first-sample flags
  // and no data offset, the next one the reverse.
  MP4::TRUN firstOnly;
  firstOnly.setFlags(0x000004);
  firstOnly.setFirstSampleFlags(0x2000000);
  std::string d = firstOnly.toPrettyString(0);
  EXPECT_NE(d.find("\n Sample FlagsisKeySample isIPicture\n"), std::string::npos) << d;
  EXPECT_EQ(d.find("Data Offset"), std::string::npos);
  MP4::TRUN offsetOnly;
  offsetOnly.setFlags(0x000001);
  offsetOnly.setDataOffset(8);
  d = offsetOnly.toPrettyString(0);
  EXPECT_NE(d.find("\n Data Offset 8\n"), std::string::npos);
  EXPECT_EQ(d.find("Sample Flags"), std::string::npos);

  MP4::TRUN full;
  // All four per-sample fields and the data offset: 8 + 4 + 4 + 4 + 16 = 36 bytes.
  full.setFlags(0x000F01);
  full.setDataOffset(16);
  full.setSampleInformation({10, 20, 0x10000, 3}, 0);
  EXPECT_EQ(full.toPrettyString(1), " [trun] Track Fragment Run (36)\n  Version 0\n"
                                    "  Flags dataOffset sampleDuration sampleSize sampleFlags sampleOffsets\n"
                                    "  Data Offset 16\n  SampleInformation (1):\n"
                                    "   [0] Duration=10 Size=20 Flags=noKeySample Offset=3 \n");

  // A count far past the bytes lists the entries held and says how many are missing.
  std::string raw = be(8 + 8 + 8, 4) + "trun" + be(0x000200, 4) + be(1000, 4) + be(5, 4) + be(6, 4);
  // The view reads raw's own bytes, so raw has to outlive it. With sizes alone an entry takes 4
  // bytes; the 8 bytes after the count hold two of the claimed 1000, leaving 998.
  MP4::Box view(&raw[0], false);
  d = static_cast<MP4::TRUN &>(view).toPrettyString(0);
  EXPECT_NE(d.find("  [1] Size=6 \n  (998 entries past the end of the box)\n"), std::string::npos) << d;
  // Without per-sample fields only the count line: 2^32 - 1 lines would carry nothing.
  std::string empty = be(16, 4) + "trun" + be(0, 4) + be(0xFFFFFFFFu, 4);
  MP4::Box none(&empty[0], false);
  EXPECT_EQ(none.toPrettyString(0), "[trun] Track Fragment Run (16)\n Version 0\n Flags\n"
                                    " SampleInformation (4294967295):\n");
}

TEST(Mp4Fragments, RandomAccessTables){
  MP4::TFRA tfra;
  EXPECT_TRUE(tfra.isType("tfra"));
  struct{
    char version;
    // The three length fields store the byte width minus one. Version 0 has 4-byte time and
    // offset: 4 + 4 + 1 + 1 + 1 = 11. Version 1 has 8-byte ones: 16 + 4 + 4 + 4 = 28. Version 2 is
    // sized like version 0: 8 + 2 + 1 + 4 = 15.
    uint32_t traf, trun, sample, size;
  } sizes[] = {{0, 0, 0, 0, 11}, {1, 3, 3, 3, 28}, {2, 1, 0, 3, 15}};
  for (auto &s : sizes){
    MP4::TFRA t;
    t.setVersion(s.version);
    t.setLengthSizeOfTrafNum(s.traf);
    t.setLengthSizeOfTrunNum(s.trun);
    t.setLengthSizeOfSampleNum(s.sample);
    EXPECT_EQ(t.getTFRAEntrySize(), s.size);
  }
  tfra.setFlags(0);
  tfra.setTrackID(1);
  // The field has two bits, so 5 is stored as 1. The lowest byte of the length word then holds 1
  // << 4, 0 << 2 and 3, which is 0x13; an unmasked 5 would spill into the bits above.
  tfra.setLengthSizeOfTrafNum(1 | 4);
  tfra.setLengthSizeOfTrunNum(0);
  tfra.setLengthSizeOfSampleNum(3);
  tfra.setNumberOfEntry(0);
  EXPECT_EQ(tfra.getInt8(11), 0x13);
  // With these widths an entry takes 4 + 4 + 2 + 1 + 4 = 15 bytes after 16 fixed ones, hence 31.
  // The trun number 300 is 0x12C, and its single byte keeps 0x2C, or 44.
  tfra.setTFRAEntry(0, {1000, 2000, 40000, 300, 70000});
  EXPECT_EQ(tfra.payloadSize(), 31u);
  MP4::TFRAEntry e = tfra.getTFRAEntry(0);
  EXPECT_EQ(e.time, 1000u);
  EXPECT_EQ(e.moofOffset, 2000u);
  EXPECT_EQ(e.trafNumber, 40000u);
  EXPECT_EQ(e.trunNumber, 44u) << "one byte keeps the low byte";
  EXPECT_EQ(e.sampleNumber, 70000u);
  // Skipping entry 1 raises the count from 1 to 3; the gap must read as zeros and entry 0 must
  // keep its values.
  tfra.setTFRAEntry(2, {5, 6, 7, 8, 9});
  EXPECT_EQ(tfra.getNumberOfEntry(), 3u);
  EXPECT_EQ(tfra.payloadSize(), 16u + 3 * 15);
  EXPECT_EQ(tfra.getTFRAEntry(0).trafNumber, 40000u);
  EXPECT_EQ(tfra.getTFRAEntry(1).time + tfra.getTFRAEntry(1).sampleNumber, 0u);
  EXPECT_EQ(tfra.getTFRAEntry(2).sampleNumber, 9u);
  // Past the count: the zero record, zeroed again though a caller wrote into it.
  tfra.getTFRAEntry(3).time = 99;
  EXPECT_EQ(tfra.getTFRAEntry(3).time, 0u);
  EXPECT_EQ(tfra.payloadSize(), 16u + 3 * 15);
  // A count the table cannot reach is refused.
  tfra.setTFRAEntry(0xFFFFFFFFu, {1, 1, 1, 1, 1});
  EXPECT_EQ(tfra.getNumberOfEntry(), 3u);
  std::string d = tfra.toPrettyString(0);
  EXPECT_NE(d.find(" NumberOfEntry: 3\n Entry[0]:\n  Time: 1000\n  MoofOffset: 2000\n  TrafNumber: 40000\n"
                   "  TrunNumber: 44\n  SampleNumber: 70000\n"),
            std::string::npos)
      << d;

  // 16-bit and 8-bit numbers in version 1 entries.
  MP4::TFRA wide;
  wide.setVersion(1);
  wide.setFlags(0);
  wide.setLengthSizeOfTrafNum(1);
  wide.setLengthSizeOfTrunNum(0);
  wide.setLengthSizeOfSampleNum(1);
  // The version and the three widths are set before this because they fix the size and layout of
  // an entry. The write itself raises the entry count.
  wide.setTFRAEntry(0, {0x123456789ull, 0x200000000ull, 0xABCD, 0xEF, 0x1234});
  EXPECT_EQ(bytes(wide).substr(8 + 16), be(0x123456789ull, 8) + be(0x200000000ull, 8) + be(0xABCD, 2) + be(0xEF, 1) +
                                            be(0x1234, 2));

  // A hostile count lists only what the box holds.
  std::string raw = be(8 + 16 + 11, 4) + "tfra" + be(0, 4) + be(1, 4) + be(0, 4) + be(100000, 4) + std::string(11, '\1');
  // The 11 bytes after the count are exactly one version 0 entry with one-byte numbers, so 99999
  // of the 100000 are missing.
  MP4::Box view(&raw[0], false);
  d = view.toPrettyString(0);
  EXPECT_EQ(count(d, "Entry["), 1u);
  EXPECT_NE(d.find(" (99999 entries past the end of the box)\n"), std::string::npos) << d;

  MP4::MFRO mfro;
  mfro.setFlags(0);
  mfro.setSize(1234);
  EXPECT_EQ(mfro.getInt32(4), 1234u);
  EXPECT_EQ(mfro.toPrettyString(0), "[mfro] Movie Fragment Random Access Offset (16)\n Size: 1234\n");
}

TEST(Mp4Fragments, SegmentIndex){
  MP4::SIDX fresh;
  // A new sidx ends after version and flags, short of the place of its reference count; the getter
  // must answer 0 instead of reading past the payload.
  EXPECT_EQ(fresh.boxedSize(), 12u);
  EXPECT_EQ(fresh.getReferenceCount(), 0u);
  std::string d = fresh.toPrettyString(0);
  EXPECT_NE(d.find(" References [0]\n"), std::string::npos) << d;
  EXPECT_EQ(d.find("ReferenceType"), std::string::npos);

  MP4::SIDX v0;
  // Version 0 has a 32-bit time, so just the low word, 5, is kept.
  v0.setEarliestPresentationTime(0x100000005ull);
  EXPECT_EQ(v0.getEarliestPresentationTime(), 5u);
  MP4::SIDX v1;
  v1.setVersion(1);
  v1.setEarliestPresentationTime(0x100000005ull);
  v1.setFirstOffset(0x200000009ull);
  // sapType is held as it sits in its byte, in bits 4 to 6: SAP type 3 is 0x30 here, and the dump
  // prints 48.
  MP4::SegmentReference ref = {true, 12345, 1000, true, 0x30, 77};
  v1.setReference(ref, 3);
  EXPECT_EQ(v1.getEarliestPresentationTime(), 0x100000005ull);
  EXPECT_EQ(v1.getFirstOffset(), 0x200000009ull);
  // In version 1 the two 64-bit fields end at payload 28; two reserved bytes follow, then the
  // count at 30 and 12-byte references from 32. Writing reference 3 makes the count 4, and its
  // last word lies at 32 + 3 * 12 + 8.
  EXPECT_EQ((uint16_t)v1.getInt16(30), 4u);
  EXPECT_EQ(v1.getInt32(32 + 36 + 8), 0x80000000u | (3u << 28) | 77u) << "SAP type 3 in bits 30..28";
  for (size_t i = 0; i < 3; ++i){
    MP4::SegmentReference z = v1.getReference(i);
    EXPECT_FALSE(z.referenceType || z.referencedSize || z.subSegmentDuration || z.startsWithSAP || z.sapType || z.sapDeltaTime);
  }
  MP4::SegmentReference back = v1.getReference(3);
  EXPECT_TRUE(back.referenceType && back.startsWithSAP);
  EXPECT_EQ(back.referencedSize, 12345u);
  EXPECT_EQ(back.subSegmentDuration, 1000u);
  EXPECT_EQ(back.sapType, 0x30);
  EXPECT_EQ(back.sapDeltaTime, 77u);
  EXPECT_NE(v1.toPrettyString(0).find("   SAP Type 48\n   SAP DeltaTime 77\n"), std::string::npos);

  // Oversized values stay inside their fields.
  MP4::SegmentReference big = {false, 0xFFFFFFFFu, 1, false, 0xFF, 0xFFFFFFFFu};
  // The size has 31 bits, the SAP type 3 and the delta time 28. Without the masks the top bit of
  // the size would turn on referenceType, and the SAP fields would overwrite each other.
  v0.setReference(big, 0);
  MP4::SegmentReference masked = v0.getReference(0);
  EXPECT_FALSE(masked.referenceType);
  EXPECT_FALSE(masked.startsWithSAP);
  EXPECT_EQ(masked.referencedSize, 0x7FFFFFFFu);
  EXPECT_EQ(masked.sapType, 0x70);
  EXPECT_EQ(masked.sapDeltaTime, 0x0FFFFFFFu);

  // v0 holds one reference, so index 1 is the first out of range. The capture runs at INFO, not at
  // the WARN level of warnings().
  std::string log = VornTest::captureStderr([&]{
    VornTest::LevelGuard info(DLVL_INFO);
    MP4::SegmentReference out = v0.getReference(1);
    EXPECT_EQ(out.referencedSize + out.subSegmentDuration, 0u);
  });
  EXPECT_NE(log.find("Warning, attempt to obtain reference out of bounds"), std::string::npos) << log;
}

TEST(Mp4Fragments, ObjectDescriptor){
  MP4::IODS iods;
  // 8 + 4 + 1 + 1 + 2 + 5 = 21 bytes. The length byte 7 counts what follows it: the two-byte ID
  // and five level bytes.
  EXPECT_EQ(bytes(iods), be(21, 4) + "iods" + be(0, 4) + "\x10\x07" + be(0x004F, 2) + std::string(5, '\xff'));
  EXPECT_EQ(iods.toPrettyString(0), "[iods] IODS Box (21)\n Version: 0\n Flags: 0\n  IOD Type Tag: 10\n"
                                    "  DescriptorTypeLength: 07\n  OD ID: 004f\n  OD Profile Level: ff\n"
                                    "  OD Scene Level: ff\n  OD Audio Level: ff\n  OD Video Level: ff\n"
                                    "  OD Graphics Level: ff\n");
  // The ID is a signed short, so 0x8001 is negative and the dump shows it sign-extended to 32
  // bits.
  iods.setODID((short)0x8001);
  EXPECT_LT(iods.getODID(), 0);
  EXPECT_NE(iods.toPrettyString(0).find("  OD ID: ffff8001\n"), std::string::npos);
}

TEST(Mp4Fragments, UuidBoxes){
  MP4::UUID u;
  EXPECT_EQ(u.boxedSize(), 24u);
  EXPECT_EQ(u.getUUID(), "00000000-0000-0000-0000-000000000000");
  struct{
    // Dashes are skipped and either case is accepted. Missing digits are filled with zeros and
    // those after the 32nd are dropped. A character that is no hex digit, such as the brace,
    // counts as a 0 digit and pushes the rest along by one.
    const char *text, *uuid;
  } cases[] = {{"6D1D9B05-42D5-44E6-80E2-141DAFF757B2", "6d1d9b05-42d5-44e6-80e2-141daff757b2"},
               {"0123456789abcdef0123", "01234567-89ab-cdef-0123-000000000000"},
               {"{0123456789abcdef0123", "00123456-789a-bcde-f012-300000000000"},
               {"0123456789abcdef0123456789abcdef4567", "01234567-89ab-cdef-0123-456789abcdef"}};
  for (auto &c : cases){
    u.setUUID(c.text);
    EXPECT_EQ(u.getUUID(), c.uuid) << c.text;
  }
  u.setUUID("01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(u.toPrettyString(1), " [uuid] Extension box (24)\n  UUID: 01234567-89ab-cdef-0123-456789abcdef\n"
                                 "  Unknown UUID - ignoring contents.\n");
  // An 8-byte uuid box has no UUID bytes: they read as zeros.
  std::string bare = be(8, 4) + "uuid" + "\xff\xff\xff\xff";
  // The four 0xff bytes lie behind the declared end of the box. They would show up in the UUID if
  // the getter read past the box size.
  MP4::Box short8(&bare[0], false);
  EXPECT_EQ(static_cast<MP4::UUID &>(short8).getUUID(), "00000000-0000-0000-0000-000000000000");
  // A 64-bit header: the UUID follows it.
  std::string wide = be(1, 4) + "uuid" + be(40, 8) + std::string(16, '\x11') + be(0, 8);
  // A size field of 1 says that the real size is the 64-bit number after the type: 16 header bytes
  // + 16 of UUID + 8 of payload = 40.
  MP4::Box wideBox;
  ASSERT_TRUE(wideBox.readFromString(wide));
  EXPECT_EQ(static_cast<MP4::UUID &>(wideBox).getUUID(), "11111111-1111-1111-1111-111111111111");

  MP4::UUID_TFXD tfxd;
  EXPECT_EQ(tfxd.boxedSize(), 28u);
  // The version comes first because it picks the width of both times. Two 64-bit values added to
  // the 28 bytes of header, UUID, version and flags make 44.
  tfxd.setVersion(1);
  tfxd.setTime(0x100000001ull);
  tfxd.setDuration(0x200000002ull);
  EXPECT_EQ(tfxd.boxedSize(), 44u);
  EXPECT_EQ(bytes(tfxd).substr(8 + 20), be(0x100000001ull, 8) + be(0x200000002ull, 8));
  // Called through Box, as for a box whose type is not known beforehand; the UUID bytes have to
  // lead to the TFXD dump.
  EXPECT_EQ(static_cast<MP4::Box &>(tfxd).toPrettyString(0),
            "[6d1d9b05-42d5-44e6-80e2-141daff757b2] TFXD Box (44)\n Version: 1\n Time = 4294967297\n"
            " Duration = 8589934594\n");

  struct{
    char version;
    // second is the payload offset of fragment 1's time, end the payload size. UUID, version,
    // flags and the one-byte count take 21 bytes; a fragment takes 16 in version 1 and 8 in
    // version 0, so 21 + 16 = 37 and 21 + 8 = 29.
    size_t second, end;
  } layouts[] = {{1, 37, 53}, {0, 29, 37}};
  for (auto &l : layouts){
    MP4::UUID_TrackFragmentReference tfrf;
    EXPECT_EQ(tfrf.boxedSize(), 24u);
    tfrf.setVersion(l.version);
    tfrf.setFlags(0);
    tfrf.setFragmentCount(2);
    tfrf.setTime(0, 10);
    tfrf.setDuration(0, 20);
    tfrf.setTime(1, 30);
    tfrf.setDuration(1, 40);
    EXPECT_EQ(tfrf.payloadSize(), l.end);
    EXPECT_EQ(tfrf.getFragmentCount(), 2);
    EXPECT_EQ(l.version ? tfrf.getInt64(l.second) : tfrf.getInt32(l.second), 30u);
    EXPECT_EQ(static_cast<MP4::Box &>(tfrf).toPrettyString(0),
              "[d4807ef2-ca39-4695-8e54-26cb9e46a79f] Track Fragment Reference (" + std::to_string(8 + l.end) +
                  ")\n Version: " + std::to_string(l.version) +
                  "\n Fragments: 2\n  [0] Time = 10, Duration = 20\n  [1] Time = 30, Duration = 40\n");
  }
}

TEST(Mp4Fragments, SampleDependencies){
  MP4::SDTP sdtp;
  EXPECT_EQ(sdtp.boxedSize(), 8u);
  EXPECT_EQ(sdtp.toPrettyString(0), "[sdtp] Sample Dependancy Type (8)\n Samples: 0\n");
  sdtp.setVersion(0);
  // setValue takes a payload offset, not a sample number. Offset 3 fills up version and flags,
  // offset 4 is the first sample, which the dump numbers from 1: 8 + 5 = 13 bytes.
  sdtp.setValue(0, 3);
  sdtp.setValue(0x26, 4);
  EXPECT_EQ(sdtp.boxedSize(), 13u);
  EXPECT_EQ(static_cast<MP4::Box &>(sdtp).toPrettyString(0), "[sdtp] Sample Dependancy Type (13)\n Samples: 1\n"
                                                              "  [1] = Not redundant, Not disposable, IFrame,     (38)\n");
  struct{
    uint8_t v;
    const char *line;
  } values[] = {{0x00, "  [1] =                                            (0)\n"},
                {0x15, "  [1] = Redundant,     Not disposable, Not IFrame, (21)\n"},
                {0xFF, "  [1] = Error,         Error,          Error,      (255)\n"},
                {0xC8, "  [1] =                Disposable,                 (200)\n"}};
  for (auto &v : values){
    // Overwrites the one sample in place, so the dump keeps a single line numbered 1.
    sdtp.setValue((char)v.v, 4);
    std::string d = sdtp.toPrettyString(0);
    EXPECT_NE(d.find(v.line), std::string::npos) << d;
  }
  // A box declaring 4 GiB inside 20 bytes lists the 8 samples it holds.
  std::string raw = be(0xFFFFFFF0u, 4) + "sdtp" + be(0, 4) + std::string(8, '\x10');
  // The length passed here caps the view below the declared size: 20 - 8 - 4 = 8 samples, each
  // 0x10, which reads as Not IFrame.
  MP4::Box view(&raw[0], false, raw.size());
  std::string d = view.toPrettyString(0);
  EXPECT_NE(d.find(" Samples: 8\n"), std::string::npos) << d;
  EXPECT_EQ(count(d, "Not IFrame"), 8u);
}
