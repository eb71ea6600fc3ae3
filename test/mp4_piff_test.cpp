// The uuid forms of the encryption boxes: conversion from senc, the flag
// 0x000001 fields, the track encryption and protection header round trips,
// and their place in the uuid dump.
#include "lib/mp4_piff.h"
#include "test/support/mp4_bytes.h"
#include "test/support/util_fixtures.h"
#include <gtest/gtest.h>

using TestSupport::be;
using TestSupport::bytesOf;

namespace{
  // senc and the uuid box share this record type, so one helper builds samples for both.
  typedef MP4::UUID_SampleEncryption_SampleRecord Record;

  // NumberOfEntries is not set here; the subsample counts in the expected bytes come from the size
  // of Entries.
  Record record(const std::string &iv, std::vector<std::pair<uint32_t, uint32_t>> subsamples){
    Record r;
    r.InitializationVector = iv;
    for (auto &s : subsamples){r.Entries.push_back({s.first, s.second});}
    return r;
  }

  /// The sample lines of a dump: everything after its "Sample Count: " line.
  std::string sampleLines(const std::string &dump){
    size_t at = dump.find("Sample Count: ");
    return at == std::string::npos ? "" : dump.substr(at);
  }

  const std::string UUID_BYTES = "\xa2\x39\x4f\x52\x5a\x9b\x4f\x14\xa2\x44\x6c\x42\x7c\x64\x8d\xf4";
}// namespace

TEST(Mp4Piff, SampleEncryptionFromSenc){
  MP4::SENC senc;
  // The first sample takes 8 + 2 + 2 * 6 = 22 bytes and the second 10. Header, uuid, version with
  // flags, and count add 8 + 16 + 4 + 4, which makes 64.
  senc.setSample(record("AAAAAAAA", {{10, 200}, {3, 4000}}), 0);
  senc.setSample(record("BBBBBBBB", {}), 1);
  MP4::UUID_SampleEncryption piff(senc);
  EXPECT_EQ(piff.getUUID(), MP4::PIFF_SAMPLE_ENCRYPTION_UUID);
  EXPECT_EQ(piff.getVersion(), 0);
  EXPECT_EQ(piff.getFlags(), 2u);
  EXPECT_EQ(piff.getInt32(20), 2u);
  std::string first = "AAAAAAAA" + be(2, 2) + be(10, 2) + be(200, 4) + be(3, 2) + be(4000, 4);
  EXPECT_EQ(bytesOf(piff), be(64, 4) + "uuid" + UUID_BYTES + be(2, 4) + be(2, 4) + first + "BBBBBBBB" + be(0, 2));
  EXPECT_EQ(bytesOf(piff).substr(8 + 24, 22), first);
  EXPECT_EQ(piff.getInt16(46 + 8), 0);
  EXPECT_EQ(sampleLines(piff.toPrettyString(0)), sampleLines(senc.toPrettyString(0)));
  EXPECT_EQ(piff.toPrettyString(0).find("[a2394f52-5a9b-4f14-a244-6c427c648df4] Sample Encryption Box (64)\n"
                                          " Version: 0\n Flags: 2\n"),
            0u);
  // Index 2 is one past the last sample, and both boxes must answer it alike. It comes after the
  // byte checks because such a read can grow an owned box.
  for (uint32_t i = 0; i < 3; ++i){
    Record a = senc.getSample(i), b = piff.getSample(i);
    EXPECT_EQ(a.InitializationVector, b.InitializationVector) << i;
    EXPECT_EQ(a.NumberOfEntries, b.NumberOfEntries) << i;
    EXPECT_EQ(a.Entries.size(), b.Entries.size()) << i;
  }

  // A senc without subsamples: 10-byte samples with an empty list.
  MP4::SENC plain;
  // Flag 2 gives samples a subsample list, so it is cleared before samples are written. The
  // converted box has the list, with a count of 0 for each.
  plain.setFlags(0);
  plain.setSample(record("CCCCCCCC", {}), 0);
  plain.setSample(record("DDDDDDDD", {}), 1);
  MP4::UUID_SampleEncryption fromPlain(plain);
  EXPECT_EQ(bytesOf(fromPlain).substr(8 + 20), be(2, 4) + "CCCCCCCC" + be(0, 2) + "DDDDDDDD" + be(0, 2));
  EXPECT_EQ(fromPlain.getSample(1).InitializationVector, "DDDDDDDD");

  // A senc counting more samples than it holds: the whole ones come over.
  MP4::SENC cut;
  cut.setSample(record("EEEEEEEE", {{1, 1}}), 0);
  // The count sits at offset 4, after version and flags. Conversion must stop where the bytes end
  // and write its own count of 1, for a sample of 8 + 2 + 6 bytes.
  cut.setInt32(0xFFFFFFFF, 4);
  MP4::UUID_SampleEncryption fromCut(cut);
  EXPECT_EQ(fromCut.getSampleCount(), 1u);
  EXPECT_EQ(fromCut.boxedSize(), 8u + 24 + 16);
}

TEST(Mp4Piff, SampleEncryptionFields){
  MP4::UUID_SampleEncryption s;
  EXPECT_EQ(s.boxedSize(), 24u);
  // Without flag 1 these fields do not exist: the getters answer -1 or an empty string and the
  // setters below write nothing.
  EXPECT_EQ(s.getAlgorithmID(), -1);
  EXPECT_EQ(s.getIVSize(), -1);
  EXPECT_EQ(s.getKID(), "");
  EXPECT_EQ(s.boxedSize(), 28u); // the flags were read, nothing beyond them
  s.setAlgorithmID(1);
  s.setIVSize(8);
  s.setKID("0123456789abcdef");
  EXPECT_EQ(s.boxedSize(), 28u);

  // 3 adds flag 1 for the algorithm, vector size and key fields and keeps 2 for subsamples. An
  // empty key still writes nothing, so the size holds at 28.
  s.setFlags(3);
  s.setKID("");
  EXPECT_EQ(s.boxedSize(), 28u);
  s.setKID("abcd");
  EXPECT_EQ(s.getKID(), "abcd" + std::string(12, '\0'));
  s.setAlgorithmID(0x000001);
  s.setIVSize(16);
  EXPECT_EQ(s.getAlgorithmID(), 1);
  EXPECT_EQ(s.getIVSize(), 16);
  s.setSample(record("FFFFFFFF", {{5, 6}}), 0);
  // The optional fields take 3 + 1 + 16 bytes, moving the count from 20 to 40 and the samples from
  // 24 to 44.
  EXPECT_EQ(s.getInt32(40), 1u);
  EXPECT_EQ(bytesOf(s).substr(8 + 44), "FFFFFFFF" + be(1, 2) + be(5, 2) + be(6, 4));
  std::string dump = s.toPrettyString(0);
  EXPECT_NE(dump.find(" Flags: 3\n Algorithm ID: 1\n IV Size: 16\n Key ID: abcd" + std::string(12, '\0') +
                      "\n Sample Count: 1\n [0]\n   Initialization Vector: 0x4646464646464646\n"),
            std::string::npos)
      << dump;
  // Writes past the count write nothing; reads past the bytes grow an owned box.
  std::string log = VornTest::captureStderr([&]{s.setSample(record("GGGGGGGG", {}), 5);});
  EXPECT_NE(log.find("First fill intermediate entries!"), std::string::npos) << log;
  EXPECT_EQ(s.getSampleCount(), 1u);
  // Raises the count without adding data. The walk to sample 2 passes the 16-byte first sample,
  // then reads zeros, so the missing two are 10 bytes each: a vector and a count of 0.
  s.setInt32(3, 40);
  Record far = s.getSample(2);
  EXPECT_EQ(far.InitializationVector, std::string(8, '\0'));
  EXPECT_EQ(s.boxedSize(), 8u + 44 + 16 + 10 + 10);
}

TEST(Mp4Piff, TrackEncryptionRoundTrip){
  MP4::UUID_TrackEncryption t;
  EXPECT_EQ(t.boxedSize(), 24u);
  EXPECT_EQ(t.toPrettyString(1), " [8974dbce-7be7-4c51-84f9-7148f9882554] Track Encryption Box (24)\n   Version: 0\n"
                                 "   Flags: 0\n   Default Algorithm ID: 0\n   Default IV Size: 0\n"
                                 "   Default KID: 16 bytes of binary data.\n");
  // Reading for the dump added 4 bytes of version and flags, 3 of algorithm and 1 of vector size;
  // the absent key added nothing. The heading above still shows 24, the size before the growth.
  EXPECT_EQ(t.boxedSize(), 32u);
  t.setVersion(1);
  t.setFlags(0x00ABCD);
  t.setDefaultAlgorithmID(0x00ABCDEF);
  t.setDefaultIVSize(8);
  t.setDefaultKID("0123456789abcdefTAIL");
  std::string raw = bytesOf(t);
  EXPECT_EQ(raw.size(), 48u);
  MP4::Box back;
  ASSERT_TRUE(back.readFromString(raw));
  MP4::UUID_TrackEncryption &r = static_cast<MP4::UUID_TrackEncryption &>(back);
  EXPECT_EQ(r.getVersion(), 1);
  EXPECT_EQ(r.getFlags(), 0x00ABCDu);
  EXPECT_EQ(r.getDefaultAlgorithmID(), 0xABCDEFu);
  EXPECT_EQ(r.getDefaultIVSize(), 8);
  EXPECT_EQ(r.getDefaultKID(), "0123456789abcdef");
  // A shorter key must also overwrite the rest of the old one with zeros.
  t.setDefaultKID("xy");
  EXPECT_EQ(t.getDefaultKID(), "xy" + std::string(14, '\0'));
  // Through the uuid dump.
  EXPECT_NE(back.toPrettyString(0).find("  Default Algorithm ID: abcdef\n"), std::string::npos);
}

TEST(Mp4Piff, ProtectionHeaderRoundTrip){
  MP4::UUID_ProtectionSystemSpecificHeader p;
  EXPECT_EQ(p.boxedSize(), 24u);
  p.setVersion(0);
  p.setFlags(0);
  p.setSystemID("SYSTEM-ID-BYTES!extra");
  p.setData(std::string(300, 'd'));
  // 40 is the uuid, version and flags, a 16-byte system id and a 4-byte data size.
  EXPECT_EQ(p.boxedSize(), 8u + 40 + 300);
  EXPECT_EQ(p.toPrettyString(0), "[d08a4f18-10f3-4a82-b6c8-32d8aba183d3] Protection System Specific Header Box (348)\n"
                                 "  Version: 0\n  Flags: 0\n  System ID: SYSTEM-ID-BYTES!\n  Data Size: 300\n"
                                 "  Data: 300 bytes of data.\n");
  // Shorter data lowers the size field to 10 but leaves the box at 348 bytes, so readers must go
  // by the field.
  p.setData("0123456789");
  EXPECT_EQ(p.getDataSize(), 10u);
  EXPECT_EQ(p.getData(), "0123456789");
  EXPECT_EQ(p.boxedSize(), 348u);
  MP4::Box back;
  std::string raw = bytesOf(p);
  ASSERT_TRUE(back.readFromString(raw));
  MP4::UUID_ProtectionSystemSpecificHeader &r = static_cast<MP4::UUID_ProtectionSystemSpecificHeader &>(back);
  EXPECT_EQ(r.getSystemID(), "SYSTEM-ID-BYTES!");
  EXPECT_EQ(r.getData(), "0123456789");
  EXPECT_NE(back.toPrettyString(0).find("  Data: 10 bytes of data.\n"), std::string::npos);
  // A data size past the end: only the bytes held are copied.
  std::string cut = be(52, 4) + bytesOf(p).substr(4, 44 + 4);
  r.setData(std::string(1000, 'x'));
  // The cut holds 8 + 40 bytes and four of data while its size field still says 10. getData takes
  // the smaller; the dump reports both.
  MP4::Box view(&cut[0], false);
  MP4::UUID_ProtectionSystemSpecificHeader &v = static_cast<MP4::UUID_ProtectionSystemSpecificHeader &>(view);
  EXPECT_EQ(v.getData(), "0123");
  EXPECT_NE(view.toPrettyString(0).find("  Data Size: 10\n  Data: 4 bytes of data.\n"), std::string::npos);
}

TEST(Mp4Piff, ConversionIsLinear){
  // A walk from the start for every sample, reading and writing, would take
  // 1.6 billion steps here.
  std::string samples;
  // Vector and size follow i, so a skipped, repeated or swapped sample shows in the byte
  // comparison. Each is 16 bytes, 640,000 in all.
  for (uint32_t i = 0; i < 40000; ++i){samples += be(i, 8) + be(1, 2) + be(7, 2) + be(i, 4);}
  std::string raw = be(8 + 8 + samples.size(), 4) + "senc" + be(2, 4) + be(40000, 4) + samples;
  MP4::Box view(&raw[0], false);
  double start = VornTest::threadCpuMs();
  MP4::UUID_SampleEncryption piff(static_cast<MP4::SENC &>(view));
  std::string dump = piff.toPrettyString(0);
  EXPECT_LT(VornTest::threadCpuMs() - start, 3000.0);
  EXPECT_EQ(piff.getSampleCount(), 40000u);
  EXPECT_EQ(bytesOf(piff).substr(8 + 24), samples);
  EXPECT_EQ(sampleLines(dump), sampleLines(view.toPrettyString(0)));
}
