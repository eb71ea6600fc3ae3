// Common encryption boxes: layouts, the sample walk and the dumps of
// hand-made pssh, tenc, senc, saiz and saio boxes, including damaged ones.
#include "lib/defines.h"
#include "lib/mp4_cenc.h"
#include "test/support/mp4_bytes.h"
#include "test/support/util_fixtures.h"
#include <gtest/gtest.h>

using TestSupport::be;
using TestSupport::boxBytes;
using TestSupport::bytesOf;
using VornTest::countOf;

namespace{
  typedef MP4::UUID_SampleEncryption_SampleRecord Record;

  // Runs fn with the level guard at DLVL_WARN and returns what it wrote to stderr. The guard is
  // created inside the captured lambda, so it covers just this one call and is gone before the
  // text is returned.
  std::string logOf(const std::function<void()> &fn){
    return VornTest::captureStderr([&]{
      VornTest::LevelGuard warn(DLVL_WARN);
      fn();
    });
  }

  // NumberOfEntries is derived from the list, so the two agree in each record built here; a test
  // that wants them to differ has to change the field afterwards.
  Record record(const std::string &iv, std::vector<std::pair<uint32_t, uint32_t>> subsamples){
    Record r;
    r.InitializationVector = iv;
    for (auto &s : subsamples){r.Entries.push_back({s.first, s.second});}
    r.NumberOfEntries = (uint32_t)r.Entries.size();
    return r;
  }

  // The size check is an ASSERT because the loop indexes want.Entries with got's length. A fatal
  // failure leaves only this helper, so the calling test carries on with its next check.
  void expectRecord(const Record &got, const Record &want, const std::string &what){
    EXPECT_EQ(got.InitializationVector, want.InitializationVector) << what;
    EXPECT_EQ(got.NumberOfEntries, want.NumberOfEntries) << what;
    ASSERT_EQ(got.Entries.size(), want.Entries.size()) << what;
    for (size_t j = 0; j < got.Entries.size(); ++j){
      EXPECT_EQ(got.Entries[j].BytesOfClearData, want.Entries[j].BytesOfClearData) << what << j;
      EXPECT_EQ(got.Entries[j].BytesOfEncryptedData, want.Entries[j].BytesOfEncryptedData) << what << j;
    }
  }

  // Sixteen bytes, none of them zero, so building the string from a plain literal keeps the full
  // length.
  const std::string SYSTEM_ID = "\x10\x77\xef\xec\xc0\xb2\x4d\x02\xac\xe3\x3c\x1e\x52\xe2\xfb\x4b";
}// namespace

TEST(Mp4Cenc, ProtectionHeaderVersion0){
  MP4::PSSH p;
  // A fresh box holds 9 bytes: size, type and the version byte alone. The three flag bytes appear
  // once a later field is written.
  EXPECT_EQ(bytesOf(p), be(9, 4) + "pssh" + std::string(1, '\0'));
  p.setSystemID("0123456789");
  // Offset 12 skips the 8-byte header and the 4 bytes of version and flags. A 10-character ID is
  // padded with six zeros to fill its 16-byte field.
  EXPECT_EQ(bytesOf(p).substr(12), "0123456789" + std::string(6, '\0'));
  // Twenty bytes go in and the last four are dropped; otherwise "tail" would land in the data size
  // field. The total of 35 is 8 + 4 + 16 + 4 + 3.
  p.setSystemID(SYSTEM_ID + "tail");
  p.setData("abc");
  EXPECT_EQ(bytesOf(p), be(35, 4) + "pssh" + be(0, 4) + SYSTEM_ID + be(3, 4) + "abc");
  EXPECT_EQ(p.getSystemIDHex(), "0x1077efecc0b24d02ace33c1e52e2fb4b");
  EXPECT_EQ(p.getKIDCount(), 0u);
  p.setSystemID("0123456789"); // the data stays in place
  EXPECT_EQ(p.getDataString(), "abc");
  p.setData("x"); // never shrinks
  EXPECT_EQ(p.boxedSize(), 35u);
  EXPECT_EQ(p.getDataSize(), 1u);
  // Only the size field and the first data byte were rewritten, so the old "bc" still follows in
  // the box. That is why readers must go by getDataSize and not by the end of the box.
  EXPECT_EQ(std::string(p.getData(), 3), "xbc");
  EXPECT_EQ(p.getDataString(), "x");
  EXPECT_EQ(p.toPrettyString(1), " [pssh] Protection System Specific Header Box (35)\n  Version: 0\n  Flags: 0\n"
                                 "  SystemID: 0x30313233343536373839000000000000\n  DataSize: 1\n  Data: 78\n");
}

TEST(Mp4Cenc, ProtectionHeaderVersion1){
  std::string kids = std::string(16, '\x11') + std::string(16, '\x22');
  // The first payload byte is the version, here 1, which puts a key ID count and 16 bytes for each
  // key ID between the system ID and the data size.
  std::string raw = boxBytes("pssh", be(0x01000000, 4) + SYSTEM_ID + be(2, 4) + kids + be(2, 4) + "\xca\xfe");
  MP4::Box box = TestSupport::ownedBox(raw);
  MP4::PSSH &p = static_cast<MP4::PSSH &>(box);
  EXPECT_EQ(p.getKIDCount(), 2u);
  EXPECT_EQ(p.getDataSize(), 2u);
  // 60 = 4 version and flags + 16 system ID + 4 count + 2 * 16 key IDs + 4 data size.
  EXPECT_EQ(p.getData(), p.payloadStart() + 60);
  EXPECT_EQ(p.getDataString(), "\xca\xfe");
  // With version 1 the setter only logs and leaves the box byte for byte as it was.
  std::string log = logOf([&]{p.setData("longer data");});
  EXPECT_NE(log.find("Not implemented yet!"), std::string::npos) << log;
  EXPECT_EQ(bytesOf(p), raw);
  EXPECT_EQ(p.toPrettyString(0), "[pssh] Protection System Specific Header Box (70)\n Version: 1\n Flags: 0\n"
                                 " SystemID: 0x1077efecc0b24d02ace33c1e52e2fb4b\n KID_count: 2\n DataSize: 2\n"
                                 " Data: cafe\n");
}

TEST(Mp4Cenc, ProtectionHeaderShortBoxes){
  // Only the bytes present are shown; sizes and counts never grow the box.
  struct{
    const char *what;
    std::string payload;
    std::string hex, data;
    // The size as stored in the box, not the number of bytes found: the second case stores 100 but
    // holds three bytes, and getDataSize reports 100 while getDataString stops at "abc".
    uint32_t size;
  } cases[] = {
      {"system ID cut", be(0, 4) + SYSTEM_ID.substr(0, 5), "0x1077efecc0", "", 0},
      {"data past the end", be(0, 4) + SYSTEM_ID + be(100, 4) + "abc", "0x1077efecc0b24d02ace33c1e52e2fb4b", "abc", 100},
      {"data size cut", be(0, 4) + SYSTEM_ID + be(0, 2), "0x1077efecc0b24d02ace33c1e52e2fb4b", "", 0},
      {"key IDs far out", be(0x01000000, 4) + SYSTEM_ID + be(0x00FFFFFF, 4), "0x1077efecc0b24d02ace33c1e52e2fb4b", "", 0},
      {"key ID count past 4 GiB", be(0x01000000, 4) + SYSTEM_ID + be(0xFFFFFFFF, 4) + "abcd", "0x1077efecc0b24d02ace33c1e52e2fb4b",
       "", 0},
  };
  for (auto &c : cases){
    std::string raw = boxBytes("pssh", c.payload);
    MP4::Box owned = TestSupport::ownedBox(raw);
    std::string copy = raw;
    // The view works on its own copy of the bytes, and the false argument makes it a box that
    // cannot grow. Running both kinds shows that reading gives the same answers either way.
    MP4::Box view(&copy[0], false);
    for (MP4::Box *b : {&owned, &view}){
      MP4::PSSH &p = static_cast<MP4::PSSH &>(*b);
      EXPECT_EQ(p.getSystemIDHex(), c.hex) << c.what;
      // For the count 0xFFFFFFFF the size field lies at 24 + 16 * 0xFFFFFFFF. In 32 bits that
      // wraps to 8, inside the system ID, and would yield a nonzero size; the expected 0 needs
      // wider arithmetic or a range check.
      EXPECT_EQ(p.getDataSize(), c.size) << c.what;
      EXPECT_EQ(p.getDataString(), c.data) << c.what;
      std::string dump = p.toPrettyString(0);
      EXPECT_NE(dump.find(" DataSize: " + std::to_string(c.size) + "\n Data: "), std::string::npos) << dump;
      EXPECT_EQ(bytesOf(p), raw) << c.what;
      // Data beyond the box: a zero byte, the box unchanged.
      if (c.data.empty()){
        // 24 bytes cover version and flags, system ID and one 4-byte field; the payloads of 9 and
        // 22 bytes fall short of that. The owned box is left out because getData may grow it,
        // which is checked separately below.
        if (p.payloadExtent() < 24 || b == &owned){continue;}
        EXPECT_EQ(*p.getData(), 0) << c.what;
        EXPECT_EQ(bytesOf(p), raw) << c.what;
      }
    }
  }
  // Data starting right at the end of an owned box: it grows by one zero byte.
  MP4::Box exact = TestSupport::ownedBox(boxBytes("pssh", be(0, 4) + SYSTEM_ID + be(0, 4)));
  // The payload is exactly 24 bytes, so the data would start at the first byte after a 32-byte
  // box, and the read takes it to 33.
  EXPECT_EQ(*static_cast<MP4::PSSH &>(exact).getData(), 0);
  EXPECT_EQ(exact.boxedSize(), 33u);
  // Far out (a stored key ID count): a zero byte, no growth.
  MP4::Box far = TestSupport::ownedBox(boxBytes("pssh", be(0x01000000, 4) + SYSTEM_ID + be(0x00FFFFFF, 4)));
  // 0x00FFFFFF key IDs put the data about 268 million bytes in. Growing to reach it would allocate
  // all of that for one stored number.
  EXPECT_EQ(*static_cast<MP4::PSSH &>(far).getData(), 0);
  EXPECT_EQ(far.boxedSize(), 32u);
}

TEST(Mp4Cenc, TrackEncryption){
  MP4::TENC t;
  // Without a key ID the box is 16 bytes. The last two, 01 and 08, are the defaults for
  // default_isEncrypted and default_IV_size.
  EXPECT_EQ(bytesOf(t), be(16, 4) + "tenc" + be(0, 4) + be(0x000108, 4));
  EXPECT_EQ(t.getDefaultKID(), std::string(16, '\0')); // absent: reads zeros, growing the box
  EXPECT_EQ(t.boxedSize(), 32u);
  struct{
    std::string kid, stored;
  } kids[] = {{"ab", "ab" + std::string(14, '\0')}, {"0123456789abcdefXYZ", "0123456789abcdef"}, {"", std::string(16, '\0')}};
  // The order matters: the empty ID comes after a full one, so it passes only if the setter clears
  // all 16 bytes instead of leaving the old value.
  for (auto &k : kids){
    t.setDefaultKID(k.kid);
    EXPECT_EQ(t.getDefaultKID(), k.stored);
    EXPECT_EQ(t.boxedSize(), 32u);
  }
  t.setDefaultKID("\xa7\xe6\x1c\x37\x3e\x21\x90\x33\xc2\x10\x91\xfa\x60\x7b\xf3\xb8");
  t.setDefaultIVSize(16);
  t.setDefaultIsEncrypted(0);
  EXPECT_EQ(t.toPrettyString(0), "[tenc] Track Encryption Box (32)\n Version: 0\n Flags: 0\n default_isEncrypted: 0\n"
                                 " default_IV_size: 16\n default_KID: a7 e6 1c 37 3e 21 90 33 c2 10 91 fa 60 7b f3 b8 \n");
}

TEST(Mp4Cenc, SampleEncryptionWrites){
  MP4::SENC s;
  // Flag 2 is set from the start and means that each record carries a subsample list. The sample
  // count field is still absent at 12 bytes and reads as 0.
  EXPECT_EQ(bytesOf(s), be(12, 4) + "senc" + be(2, 4));
  EXPECT_EQ(s.getSampleCount(), 0u);
  EXPECT_EQ(s.toPrettyString(0), "[senc] Sample Encryption Box (12)\n Version: 0\n Flags: 2\n Sample Count: 0\n");
  EXPECT_EQ(s.boxedSize(), 12u);

  // A record takes 8 bytes of vector, 2 of subsample count and 6 for each subsample, so a, b and c
  // need 16, 22 and 10 bytes. 40000 does not fit a signed 16-bit number and would show as -25536
  // if read as one.
  Record a = record("AAAAAAAA", {{40000, 100}}), b = record("BBBBBBBB", {{1, 2}, {3, 4}}), c = record("CCCCCCCC", {});
  s.setSample(a, 0);
  EXPECT_EQ(bytesOf(s), be(32, 4) + "senc" + be(2, 4) + be(1, 4) + "AAAAAAAA" + be(1, 2) + be(40000, 2) + be(100, 4));
  // With one sample stored, index 2 would leave a gap at 1. Records vary in length and are found
  // by walking over those before them, so the write is refused; only index 1 may append.
  std::string log = logOf([&]{s.setSample(b, 2);});
  EXPECT_NE(log.find("First fill intermediate entries!"), std::string::npos) << log;
  EXPECT_EQ(s.getSampleCount(), 1u);
  EXPECT_EQ(s.boxedSize(), 32u);
  s.setSample(b, 1);
  s.setSample(c, 2);
  EXPECT_EQ(s.getSampleCount(), 3u);
  // 16 bytes for header, version, flags and count, then the three records: 64 in all.
  EXPECT_EQ(s.boxedSize(), 16u + 16 + 22 + 10);
  expectRecord(s.getSample(0), a, "first");
  expectRecord(s.getSample(1), b, "second");
  expectRecord(s.getSample(2), c, "third");
  expectRecord(s.getSample(3), Record(), "past the count");
  EXPECT_EQ(s.getSample(3).InitializationVector, "");

  // The same subsample count: in place. Another: the samples after it stay.
  Record a2 = record("aaaaaaaa", {{7, 8}});
  s.setSample(a2, 0);
  EXPECT_EQ(s.boxedSize(), 64u);
  Record a3 = record("zzzzzzzz", {{1, 1}, {2, 2}, {3, 3}});
  // Three subsamples need 28 bytes where 16 were, so the later records move up by 12 and the box
  // goes from 64 to 76.
  s.setSample(a3, 0);
  EXPECT_EQ(s.boxedSize(), 76u);
  expectRecord(s.getSample(0), a3, "grown");
  expectRecord(s.getSample(1), b, "kept");
  expectRecord(s.getSample(2), c, "kept");
  // The opposite direction: a 22-byte record is replaced by a 10-byte one, and the record behind
  // it must still be found right after the shorter one.
  s.setSample(c, 1);
  expectRecord(s.getSample(1), c, "shrunk");
  expectRecord(s.getSample(2), c, "kept");

  // Entries count, whatever NumberOfEntries says; vectors are 8 bytes.
  Record odd = record("1234", {{5, 6}, {7, 8}});
  odd.NumberOfEntries = 9;
  MP4::SENC t;
  t.setSample(odd, 0);
  Record back = t.getSample(0);
  EXPECT_EQ(back.NumberOfEntries, 2u);
  // The explicit length keeps the four padding zeros; without it the string would end at "1234".
  EXPECT_EQ(back.InitializationVector, std::string("1234\0\0\0\0", 8));
  t.setSample(record("0123456789", {}), 1);
  EXPECT_EQ(t.getSample(1).InitializationVector, "01234567");

  std::string dump = s.toPrettyString(0);
  EXPECT_EQ(dump, "[senc] Sample Encryption Box (" + std::to_string(s.boxedSize()) +
                      ")\n Version: 0\n Flags: 2\n Sample Count: 3\n"
                      " [0]\n   Initialization Vector: 0x7a7a7a7a7a7a7a7a\n   Number of entries: 3\n"
                      "   [0]\n     Bytes clear: 1\n     Bytes encrypted: 1\n   [1]\n     Bytes clear: 2\n"
                      "     Bytes encrypted: 2\n   [2]\n     Bytes clear: 3\n     Bytes encrypted: 3\n"
                      " [1]\n   Initialization Vector: 0x4343434343434343\n   Number of entries: 0\n"
                      " [2]\n   Initialization Vector: 0x4343434343434343\n   Number of entries: 0\n");
  MP4::SENC big;
  big.setSample(a, 0);
  EXPECT_NE(big.toPrettyString(0).find("     Bytes clear: 40000\n     Bytes encrypted: 100\n"), std::string::npos);
}

TEST(Mp4Cenc, SampleEncryptionWithoutSubsamples){
  MP4::SENC s;
  // The flags must be set before the first sample, since they decide the record layout. With flag
  // 2 off a record is the bare 8-byte vector, and the subsample {1, 2} is dropped.
  s.setFlags(0);
  s.setSample(record("AAAAAAAA", {{1, 2}}), 0);
  s.setSample(record("BBBBBBBB", {}), 1);
  EXPECT_EQ(bytesOf(s), be(32, 4) + "senc" + be(0, 4) + be(2, 4) + "AAAAAAAABBBBBBBB");
  Record r = s.getSample(1);
  EXPECT_EQ(r.InitializationVector, "BBBBBBBB");
  EXPECT_EQ(r.NumberOfEntries, 0u);
  EXPECT_TRUE(r.Entries.empty());
  std::string dump = s.toPrettyString(0);
  EXPECT_EQ(countOf(dump, "Number of entries"), 0u) << dump;
  EXPECT_EQ(countOf(dump, "   Initialization Vector: 0x"), 2u) << dump;
}

TEST(Mp4Cenc, SampleEncryptionDamaged){
  // Counts past the bytes: the dump lists what the box holds in one walk.
  struct{
    const char *what;
    std::string payload;
    // Pieces of the dump that must each occur exactly once.
    std::vector<std::string> lines;
  } cases[] = {
      {"count 0xFFFFFFFF, flag 2", be(2, 4) + be(0xFFFFFFFF, 4) + "AAAAAAAA" + be(0, 2),
       {" [0]\n", "   Number of entries: 0\n", " (4294967294 entries past the end of the box)\n"}},
      {"65535 subsamples without bytes", be(2, 4) + be(1, 4) + "AAAAAAAA" + be(65535, 2) + be(3, 2) + be(4, 4),
       {"   Number of entries: 65535\n", "   [0]\n     Bytes clear: 3\n     Bytes encrypted: 4\n",
        "   (65534 entries past the end of the box)\n"}},
      {"vector cut", be(2, 4) + be(2, 4) + "AAAA", {" Sample Count: 2\n", " (2 entries past the end of the box)\n"}},
      {"count cut", be(2, 4) + be(0, 2), {" Sample Count: 0\n"}},
      {"no flag, count past", be(0, 4) + be(5, 4) + "AAAAAAAABBBB", {" [0]\n", " (4 entries past the end of the box)\n"}},
  };
  for (auto &c : cases){
    std::string raw = boxBytes("senc", c.payload);
    MP4::Box owned = TestSupport::ownedBox(raw);
    MP4::SENC &s = static_cast<MP4::SENC &>(owned);
    std::string dump = s.toPrettyString(0);
    // In the first case one 10-byte record fits, so 4294967295 - 1 entries are reported missing.
    // In the second, 6 bytes hold one subsample of 65535, which leaves 65534.
    for (const std::string &line : c.lines){EXPECT_EQ(countOf(dump, line), 1u) << c.what << "\n" << line << dump;}
    // The pattern matches samples and subsamples alike, so neither list may go on to a second
    // item.
    EXPECT_EQ(countOf(dump, " [1]\n"), 0u) << c.what << dump;
    // Reads past the bytes are zeros; nothing grows.
    Record far = s.getSample(s.getSampleCount() - 1);
    if (s.getSampleCount() > 1){EXPECT_EQ(far.InitializationVector, std::string(8, '\0')) << c.what;}
    EXPECT_EQ(bytesOf(s), raw) << c.what;
  }
  MP4::Box owned = TestSupport::ownedBox(boxBytes("senc", cases[1].payload));
  Record r = static_cast<MP4::SENC &>(owned).getSample(0);
  EXPECT_EQ(r.NumberOfEntries, 65535u);
  // Unlike the dump, getSample returns as many entries as the count states and fills the missing
  // ones with zeros. The 16-bit count keeps that list at 65535 entries or fewer.
  ASSERT_EQ(r.Entries.size(), 65535u);
  EXPECT_EQ(r.Entries[0].BytesOfClearData, 3u);
  EXPECT_EQ(r.Entries[1].BytesOfEncryptedData, 0u);
  // Writing past the count writes nothing; a view cannot grow.
  std::string raw = boxBytes("senc", be(2, 4) + be(0, 4));
  // The view uses raw's own buffer, so raw has to outlive it. Its 16 bytes end right after the
  // count, leaving no room for a record, and the count must stay 0 to match.
  MP4::Box view(&raw[0], false);
  static_cast<MP4::SENC &>(view).setSample(record("AAAAAAAA", {}), 0);
  EXPECT_EQ(static_cast<MP4::SENC &>(view).getSampleCount(), 0u);
  EXPECT_EQ(view.boxedSize(), 16u);
}

TEST(Mp4Cenc, AuxiliaryInformation){
  MP4::SAIZ z(3);
  // 20 = 8 header + 4 version and flags + 1 default size + 4 count + 3 entries of one byte, each
  // preset to 16.
  EXPECT_EQ(bytesOf(z), be(20, 4) + "saiz" + be(0, 4) + std::string(1, '\0') + be(3, 4) + "\x10\x10\x10");
  EXPECT_EQ(z.getDefaultSampleSize(), 0);
  EXPECT_EQ(z.getEntryCount(), 3u);
  EXPECT_EQ(z.getEntrySize(2), 16);
  // -1 means the index is not below the stored count. An index below the count whose bytes are
  // absent gives 0 instead, as the damaged boxes further down show.
  EXPECT_EQ(z.getEntrySize(3), -1);
  EXPECT_EQ(z.toPrettyString(0), "[saiz] Sample Auxiliary Information Size Box (20)\n Version: 0\n Flags: 0\n"
                                 " Default Sample Size: 0\n Entry Count: 3\n  [0]: 16\n  [1]: 16\n  [2]: 16\n");
  MP4::SAIZ none(0);
  EXPECT_EQ(none.boxedSize(), 17u);

  MP4::SAIO o(1234);
  EXPECT_EQ(bytesOf(o), be(20, 4) + "saio" + be(0, 4) + be(1, 4) + be(1234, 4));
  EXPECT_EQ(o.getEntryOffset(0), 1234);
  EXPECT_EQ(o.getEntryOffset(1), -1);
  EXPECT_EQ(o.toPrettyString(0), "[saio] Sample Auxiliary Information Offset Box (20)\n Version: 0\n Flags: 0\n"
                                 " Entry Count: 1\n  [0]: 1234\n");

  // Counts past the bytes: entries inside are listed, the rest read 0
  // without growing the box.
  struct{
    const char *type;
    std::string payload;
    // Entries that lie wholly inside the box. The saio case has 6 bytes after its count: one
    // 4-byte offset, and a half one that is not listed.
    uint32_t inside;
    std::string pastLine;
  } cases[] = {
      {"saiz", be(0, 4) + std::string(1, '\0') + be(1000, 4) + "\x16\x10", 2, "  (998 entries past the end of the box)\n"},
      {"saiz", be(0, 4) + std::string(1, '\x08') + be(95, 4), 0, ""}, // a default size: no table
      {"saio", be(0, 4) + be(0xFFFFFFFF, 4) + be(7, 4) + be(8, 2), 1, "  (4294967294 entries past the end of the box)\n"},
  };
  for (auto &c : cases){
    std::string raw = boxBytes(c.type, c.payload);
    MP4::Box box = TestSupport::ownedBox(raw);
    std::string dump = box.toPrettyString(0);
    EXPECT_EQ(countOf(dump, "]: "), c.inside) << dump;
    if (!c.pastLine.empty()){EXPECT_EQ(countOf(dump, c.pastLine), 1u) << dump;}
    EXPECT_EQ(countOf(dump, "past the end"), c.pastLine.empty() ? 0u : 1u) << dump;
    if (box.isType("saiz")){
      // Only the table is read: the case with a default size of 8 has no table and gives 0, not 8.
      EXPECT_EQ(static_cast<MP4::SAIZ &>(box).getEntrySize(1), c.inside ? 16 : 0);
      EXPECT_EQ(static_cast<MP4::SAIZ &>(box).getEntrySize(90), 0);
    }else{
      EXPECT_EQ(static_cast<MP4::SAIO &>(box).getEntryOffset(0), 7);
      // This index is still below the count of 0xFFFFFFFF, so the answer is 0 and not -1. At 4
      // bytes per entry its position is beyond 4 GiB.
      EXPECT_EQ(static_cast<MP4::SAIO &>(box).getEntryOffset(0xFFFFFFF0u), 0);
    }
    EXPECT_EQ(bytesOf(box), raw);
  }
}

TEST(Mp4Cenc, SampleWalksAreLinear){
  // 40000 samples of one subsample under a count of 0xFFFFFFFF: a walk from
  // the start for every sample would take 800 million steps.
  std::string samples;
  // Each record is 16 bytes, and its vector and encrypted size both hold the index, so the last
  // sample can be told from its neighbours: 39999 is 0x9c3f.
  for (uint32_t i = 0; i < 40000; ++i){samples += be(i, 8) + be(1, 2) + be(i % 65536, 2) + be(i, 4);}
  std::string raw = boxBytes("senc", be(2, 4) + be(0xFFFFFFFF, 4) + samples);
  MP4::Box view(&raw[0], false);
  MP4::SENC &senc = static_cast<MP4::SENC &>(view);
  // CPU time of this thread, so waiting on other processes does not count. The limit covers the
  // full dump and one lookup of the last sample.
  double start = VornTest::threadCpuMs();
  std::string dump = senc.toPrettyString(0);
  MP4::UUID_SampleEncryption_SampleRecord last = senc.getSample(39999);
  EXPECT_LT(VornTest::threadCpuMs() - start, 3000.0);
  EXPECT_EQ(countOf(dump, "   Number of entries: 1\n"), 40000u);
  // 4294967295 - 40000 = 4294927295, given in one line rather than one for each missing sample.
  EXPECT_EQ(countOf(dump, " (4294927295 entries past the end of the box)\n"), 1u);
  EXPECT_NE(dump.find(" [39999]\n   Initialization Vector: 0x0000000000009c3f\n"), std::string::npos);
  ASSERT_EQ(last.Entries.size(), 1u);
  EXPECT_EQ(last.Entries[0].BytesOfEncryptedData, 39999u);
}
