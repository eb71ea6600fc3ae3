// The encryption boxes of ffmpeg's common-encryption files: read against
// ffprobe, rebuilt byte for byte, put back into a copy that ffmpeg decrypts
// and decodes, and converted to their uuid forms.
#include "lib/bitfields.h"
#include "lib/encodings.h"
#include "lib/mp4_cenc.h"
#include "lib/mp4_piff.h"
#include "lib/mp4_protection.h"
#include "lib/mp4_sample_entry.h"
#include "test/support/mp4_bytes.h"
#include "test/support/mp4_media.h"
#include "test/support/mp4_walk.h"
#include "test/support/util_fixtures.h"
#include <gtest/gtest.h>
#include <sstream>

using TestSupport::bytesOf;
using VornTest::countOf;

namespace{
  const char *KEY = "00112233445566778899aabbccddeeff";
  // Decoded to 16 raw bytes, the form getDefaultKID() is compared in. The key above stays hex text
  // because it goes onto command lines.
  const std::string KID = Encodings::Hex::decode("a7e61c373e219033c21091fa607bf3b8");

  // The plain av.mp4 and its encrypted forms are read from this one directory; the decoding test
  // needs both.
  const std::string &dir(){return TestSupport::mp4Fixtures("containers encrypted");}

  /// A file's moov, read whole, with its file offset.
  struct Moov{
    MP4::MOOV box;
    uint64_t offset = 0;
    /// The file offset of a box inside the moov.
    uint64_t at(const MP4::Box &b) const{return offset + (b.rawData() - box.rawData());}
  };

  // Fills a parameter instead of returning the moov because ASSERT_TRUE can only be used in a
  // function returning void. A failed assertion leaves just this helper, not the test that called
  // it.
  void readMoov(const std::string &file, Moov &m){
    FILE *f = fopen(file.c_str(), "rb");
    ASSERT_TRUE(f) << file;
    while (MP4::Box::peekTypeInFile(f) != "moov" && MP4::Box::skipInFile(f)){}
    // Taken before the read, which moves the file position past the box.
    m.offset = ftello(f);
    EXPECT_TRUE(m.box.readFromFile(f)) << file;
    fclose(f);
  }

  /// The first box of the type below parent, depth first through the
  /// children the walk tool knows.
  MP4::Box find(const MP4::Box &parent, const char *type){
    uint64_t start, at;
    if (!TestSupport::childStart(parent, start)){return MP4::errorBox();}
    MP4::ChildWalk walk(parent, start);
    while (walk.next(at)){
      // Built on the parent's bytes instead of a copy, with what is left of the payload as its
      // limit. This is what lets Moov::at() turn the result into a file offset, and the moov must
      // outlive it.
      MP4::Box child((char *)parent.payloadStart() + at, false, parent.payloadExtent() - at);
      // Tested before descending, so an outer match wins over one nested in it or in a later
      // sibling.
      if (child.isType(type)){return child;}
      MP4::Box inner = find(child, type);
      if (!inner.isType("erro")){return inner;}
    }
    return MP4::errorBox();
  }

  // An unchecked cast: the caller has to know the type already. It takes a non-const reference, so
  // a box returned by a call must be stored in a variable first.
  template <class T> T &as(MP4::Box &b){return static_cast<T &>(b);}

  std::vector<uint32_t> packetSizes(const std::string &file, const char *stream){
    std::istringstream lines(TestSupport::programOutput(
        "ffprobe", {"-v", "quiet", "-decryption_key", KEY, "-select_streams", stream, "-show_entries", "packet=size",
                    "-of", "csv=p=0", file}));
    std::vector<uint32_t> out;
    for (std::string line; std::getline(lines, line);){
      if (!line.empty()){out.push_back((uint32_t)std::stoul(line));}
    }
    return out;
  }

  std::string frames(const std::string &file, bool decrypt){
    std::vector<std::string> args = {"-v", "error"};
    // An input option for ffmpeg, so it has to come before the -i it applies to.
    if (decrypt){args.insert(args.end(), {"-decryption_key", KEY});}
    args.insert(args.end(), {"-i", file, "-f", "framemd5", "-"});
    std::string out = TestSupport::programOutput("ffmpeg", args);
    // The frame lines only: the header names the muxer's version.
    return out.substr(std::min(out.find("\n0,"), out.size()));
  }

  /// The boxes ffmpeg wrote for one track.
  struct Track{
    MP4::Box entry, sinf, frma, schm, schi, tenc, senc, saiz, saio, stsz;
  };

  Track track(MP4::Box &trak){
    auto get = [&](const char *type){
      MP4::Box found = find(trak, type);
      // find() answers a missing box with one of type "erro", so the failure message names the
      // type that was not there.
      EXPECT_EQ(found.getType(), type);
      return found;
    };
    Track t;
    MP4::Box stsd = get("stsd");
    t.entry = as<MP4::STSD>(stsd).getEntry(0);
    t.sinf = get("sinf"), t.frma = get("frma"), t.schm = get("schm"), t.schi = get("schi"), t.tenc = get("tenc");
    t.senc = get("senc"), t.saiz = get("saiz"), t.saio = get("saio"), t.stsz = get("stsz");
    return t;
  }
}// namespace

TEST(Mp4EncryptedFiles, BoxesMatchFfprobe){
  std::string file = dir() + "av_cenc.mp4";
  Moov moov;
  readMoov(file, moov);
  std::deque<MP4::Box> traks = moov.box.childrenOfType("trak");
  ASSERT_EQ(traks.size(), 2u);
  JSON::Value streams = TestSupport::probeStreams(file);
  // Index 0 is the video track and index 1 the audio track in each of these lists; the loop relies
  // on the file having them in that order.
  const char *entryTypes[] = {"encv", "enca"}, *formats[] = {"avc1", "mp4a"}, *selectors[] = {"v:0", "a:0"};
  for (uint32_t n = 0; n < 2; ++n){
    Track t = track(traks[n]);
    EXPECT_EQ(t.entry.getType(), entryTypes[n]);
    EXPECT_EQ(as<MP4::FRMA>(t.frma).getOriginalFormat(), formats[n]);
    EXPECT_EQ(as<MP4::FRMA>(t.frma).getOriginalFormat(), streams[n]["codec_tag_string"].asString());
    MP4::SCHM &schm = as<MP4::SCHM>(t.schm);
    uint32_t type = schm.getSchemeType();
    EXPECT_EQ(std::string((const char *)&type, 4), "cenc"); // little-endian: the letters in memory order
    EXPECT_EQ(schm.getSchemeVersion(), 0x00010000u);
    MP4::TENC &tenc = as<MP4::TENC>(t.tenc);
    EXPECT_EQ(tenc.getDefaultKID(), KID);
    EXPECT_EQ(tenc.getDefaultIVSize(), 8);
    EXPECT_EQ(tenc.getDefaultIsEncrypted(), 1u);
    EXPECT_EQ(as<MP4::SCHI>(t.schi).getContent().getType(), "tenc");

    MP4::SENC &senc = as<MP4::SENC>(t.senc);
    MP4::SAIZ &saiz = as<MP4::SAIZ>(t.saiz);
    MP4::SAIO &saio = as<MP4::SAIO>(t.saio);
    uint32_t count = as<MP4::STSZ>(t.stsz).getSampleCount();
    ASSERT_GT(count, 10u);
    EXPECT_EQ(senc.getSampleCount(), count);
    EXPECT_EQ(saiz.getEntryCount(), count);
    // The auxiliary information starts at the first senc record.
    EXPECT_EQ(saio.getEntryCount(), 1u);
    // The records follow 8 bytes of box header, 4 of version and flags and 4 of sample count,
    // hence the 16.
    EXPECT_EQ((uint64_t)saio.getEntryOffset(0), moov.at(t.senc) + 16);
    std::vector<uint32_t> sizes = packetSizes(file, selectors[n]);
    ASSERT_EQ(sizes.size(), count);
    bool video = n == 0;
    EXPECT_EQ((senc.getFlags() & 2) != 0, video);
    // An audio record is only an 8-byte vector, so one default covers them all. Video records vary
    // in length, and a default of 0 says that the sizes are listed per sample.
    EXPECT_EQ(saiz.getDefaultSampleSize(), video ? 0 : 8);
    for (uint32_t i = 0; i < count; ++i){
      MP4::UUID_SampleEncryption_SampleRecord rec = senc.getSample(i);
      EXPECT_EQ(rec.InitializationVector.size(), 8u);
      if (!video){
        EXPECT_TRUE(rec.Entries.empty());
        continue;
      }
      // 8 bytes of vector, 2 of subsample count and 6 per subsample (2 for the clear length, 4 for
      // the encrypted one): two subsamples make 22.
      EXPECT_EQ(saiz.getEntrySize(i), 8 + 2 + 6 * (int64_t)rec.NumberOfEntries) << i;
      uint64_t bytes = 0;
      for (auto &e : rec.Entries){bytes += e.BytesOfClearData + e.BytesOfEncryptedData;}
      // Clear and encrypted parts together must cover the whole sample, with no byte left over.
      EXPECT_EQ(bytes, sizes[i]) << i;
      EXPECT_EQ(sizes[i], as<MP4::STSZ>(t.stsz).getEntrySize(i)) << i;
    }
  }
}

TEST(Mp4EncryptedFiles, RebuiltBoxesDecryptAndDecode){
  std::string file = dir() + "av_cenc.mp4";
  Moov moov;
  readMoov(file, moov);
  std::string copy = VornTest::readFile(file);
  ASSERT_FALSE(copy.empty());
  std::deque<MP4::Box> traks = moov.box.childrenOfType("trak");
  ASSERT_EQ(traks.size(), 2u);
  for (MP4::Box &trak : traks){
    Track t = track(trak);
    MP4::TENC &parsedTenc = as<MP4::TENC>(t.tenc);
    MP4::TENC tenc;
    tenc.setDefaultIsEncrypted(parsedTenc.getDefaultIsEncrypted());
    tenc.setDefaultIVSize(parsedTenc.getDefaultIVSize());
    tenc.setDefaultKID(parsedTenc.getDefaultKID());
    MP4::SCHM &parsedSchm = as<MP4::SCHM>(t.schm);
    MP4::SCHM schm(parsedSchm.getSchemeType(), parsedSchm.getSchemeVersion());
    MP4::FRMA frma(as<MP4::FRMA>(t.frma).getOriginalFormat());
    MP4::SCHI schi;
    schi.setContent(tenc);
    MP4::SINF sinf;
    sinf.setEntry(frma, 0);
    sinf.setEntry(schm, 1);
    // The order frma, schm, schi has to be the file's, because the sinf is compared as a whole and
    // then written over the original.
    sinf.setEntry(schi, 2);

    MP4::SENC &parsedSenc = as<MP4::SENC>(t.senc);
    MP4::SENC senc;
    // Set before the samples, since flag 2 decides whether a record carries subsample entries.
    senc.setFlags(parsedSenc.getFlags());
    uint32_t count = parsedSenc.getSampleCount();
    for (uint32_t i = 0; i < count; ++i){senc.setSample(parsedSenc.getSample(i), i);}
    // saiz has no setter for its sizes: the layout's fields through the box setters.
    MP4::SAIZ &parsedSaiz = as<MP4::SAIZ>(t.saiz);
    uint8_t dflt = parsedSaiz.getDefaultSampleSize();
    // Payload layout: version and flags at 0 to 3, default size at 4, count at 5 to 8, one byte
    // per sample from 9 on. With a default size the list is absent, so the constructor gets 0
    // while the real count is still written at 5.
    MP4::SAIZ saiz(dflt ? 0 : count);
    saiz.setInt8((char)dflt, 4);
    saiz.setInt32(count, 5);
    for (uint32_t i = 0; !dflt && i < count; ++i){saiz.setInt8((char)parsedSaiz.getEntrySize(i), 9 + i);}
    MP4::SAIO saio((uint32_t)as<MP4::SAIO>(t.saio).getEntryOffset(0));

    // Holds references, so the boxes built above are compared in place. The order matters: entries
    // 4 to 7 are picked by index below.
    struct{
      MP4::Box &built, &parsed;
    } pairs[] = {{tenc, t.tenc}, {schm, t.schm}, {frma, t.frma}, {schi, t.schi}, {sinf, t.sinf},
                 {senc, t.senc}, {saiz, t.saiz}, {saio, t.saio}};
    for (auto &p : pairs){
      EXPECT_EQ(bytesOf(p.built), bytesOf(p.parsed)) << p.parsed.getType();
    }
    // Ours in place of ffmpeg's: the sinf (with frma, schm, schi and tenc) and the three tables.
    for (auto &p : {pairs[4], pairs[5], pairs[6], pairs[7]}){
      std::string b = bytesOf(p.built);
      // A box of another length would shift everything behind it and make the stored offsets
      // wrong, so this stops the test before the copy is changed.
      ASSERT_EQ(b.size(), p.parsed.boxedSize());
      copy.replace(moov.at(p.parsed), b.size(), b);
    }
  }
  VornTest::TempFolder tmp;
  ASSERT_TRUE(VornTest::writeFile(tmp.at("ours.mp4"), copy));
  std::string theirs = frames(file, true);
  // Without these minimums, two empty outputs would compare as equal. They also make sure that
  // both streams were decoded.
  EXPECT_GT(countOf(theirs, "\n0,"), 10u);
  EXPECT_GT(countOf(theirs, "\n1,"), 10u);
  EXPECT_EQ(frames(tmp.at("ours.mp4"), true), theirs);
  // The unencrypted file, read without a key, gives the same hashes, so the decrypted frames are
  // the true content and not merely the same in both encrypted files.
  EXPECT_EQ(frames(dir() + "av.mp4", false), theirs);
}

TEST(Mp4EncryptedFiles, DumpsAndWalks){
  std::string file = dir() + "av_cenc.mp4";
  Moov moov;
  readMoov(file, moov);
  std::string dump = moov.box.toPrettyString(0);
  // Each line appears once per track. The sizes add up: schi is 8 + 32 for the tenc = 40, and sinf
  // is 8 + 12 (frma) + 20 (schm) + 40 = 80.
  for (const char *line : {"[sinf] Protection Scheme Info Box (80)\n", "[frma] Original Format Box (12)\n",
                           "SchemeType: cenc\n", "SchemeVersion: 0x00010000\n", "[schi] Scheme Information Box (40)\n",
                           "default_KID: a7 e6 1c 37 3e 21 90 33 c2 10 91 fa 60 7b f3 b8 \n", "default_IV_size: 8\n"}){
    EXPECT_EQ(countOf(dump, line), 2u) << line << dump;
  }
  // The audio senc has 95 records of 8 bytes: 16 + 760 = 776. The video one has 20 records of 10
  // bytes plus 21 subsamples of 6: 16 + 200 + 126 = 342.
  for (const char *line : {"Original Format: avc1\n", "Original Format: mp4a\n", "[senc] Sample Encryption Box (342)\n",
                           "[senc] Sample Encryption Box (776)\n", "Default Sample Size: 8\n"}){
    EXPECT_EQ(countOf(dump, line), 1u) << line << dump;
  }
  // 20 video and 95 audio samples. Only the video records have subsample counts, so the next check
  // expects 20.
  EXPECT_EQ(countOf(dump, "Initialization Vector: 0x"), 20u + 95);
  EXPECT_EQ(countOf(dump, "Number of entries: "), 20u);
  EXPECT_EQ(countOf(dump, "past the end"), 0u);
  for (const char *type : {"sinf", "frma", "schm", "schi", "tenc", "senc", "saiz", "saio"}){
    EXPECT_EQ(countOf(dump, std::string("Unimplemented pretty-printing for box ") + type), 0u) << dump;
  }
  // The walk tool descends through sinf and schi.
  std::vector<TestSupport::WalkedBox> walked = TestSupport::walkFile(file);
  std::string chain;
  for (auto &b : walked){
    if (b.type == "sinf" || b.type == "frma" || b.type == "schm" || b.type == "schi" || b.type == "tenc"){
      chain += b.type + std::to_string(b.depth) + " ";
    }
  }
  // The digit is the depth: moov, trak, mdia, minf, stbl, stsd and the sample entry take 0 to 6,
  // which puts sinf at 7 and tenc at 9.
  EXPECT_EQ(chain, "sinf7 frma8 schm8 schi8 tenc9 sinf7 frma8 schm8 schi8 tenc9 ");
}

TEST(Mp4EncryptedFiles, PiffFormsOfTheSampleTables){
  std::string file = dir() + "av_cenc.mp4";
  Moov moov;
  readMoov(file, moov);
  for (MP4::Box &trak : moov.box.childrenOfType("trak")){
    Track t = track(trak);
    MP4::SENC &senc = as<MP4::SENC>(t.senc);
    MP4::UUID_SampleEncryption piff(senc);
    uint32_t count = senc.getSampleCount();
    EXPECT_EQ(piff.getSampleCount(), count);
    bool subsamples = senc.getFlags() & 2;
    // Samples at 24 on: the senc's records, each with a subsample count.
    std::string records = bytesOf(senc).substr(16), expected;
    for (uint64_t pos = 0; pos < records.size();){
      // The count is big-endian and sits right after the 8-byte vector. Without subsamples the
      // records have a fixed 8 bytes and no count to read.
      uint64_t len = subsamples ? 10 + 6 * (uint64_t)Bit::btohs(&records[pos + 8]) : 8;
      // The uuid form has a count in every record, so one without subsamples gains two zero bytes
      // and grows from 8 to 10.
      expected += records.substr(pos, len) + (subsamples ? "" : std::string(2, '\0'));
      pos += len;
    }
    // The 8-byte header is followed by 16 bytes of uuid, 4 of version and flags and 4 of sample
    // count, so the records start 24 bytes into the payload.
    EXPECT_EQ(bytesOf(piff).substr(8 + 24), expected);
    std::string ours = piff.toPrettyString(0), theirs = senc.toPrettyString(0);
    // The headings of the two dumps differ, so they are compared from the sample count on.
    std::string lines = ours.substr(ours.find("Sample Count: "));
    if (subsamples){
      EXPECT_EQ(lines, theirs.substr(theirs.find("Sample Count: ")));
    }else{
      EXPECT_EQ(countOf(lines, "Number of entries: 0\n"), count);
    }
    for (uint32_t i = 0; i < count; ++i){
      MP4::UUID_SampleEncryption_SampleRecord a = senc.getSample(i), b = piff.getSample(i);
      EXPECT_EQ(a.InitializationVector, b.InitializationVector);
      EXPECT_EQ(a.Entries.size(), b.Entries.size());
    }
    // The track encryption form of the tenc reads back what was written.
    MP4::TENC &tenc = as<MP4::TENC>(t.tenc);
    // This name hides the track() helper for the rest of the loop body.
    MP4::UUID_TrackEncryption track;
    track.setDefaultAlgorithmID(1);
    track.setDefaultIVSize(tenc.getDefaultIVSize());
    track.setDefaultKID(tenc.getDefaultKID());
    std::string raw = bytesOf(track);
    MP4::Box back;
    // Parsed from the written bytes into a fresh box, so the getters below can't be answered from
    // the state of the box that was built.
    ASSERT_TRUE(back.readFromString(raw));
    EXPECT_EQ(as<MP4::UUID_TrackEncryption>(back).getDefaultKID(), KID);
    EXPECT_EQ(as<MP4::UUID_TrackEncryption>(back).getDefaultIVSize(), 8);
    EXPECT_EQ(as<MP4::UUID_TrackEncryption>(back).getDefaultAlgorithmID(), 1u);
  }
}

TEST(Mp4EncryptedFiles, FragmentedFile){
  // The muxer's fragmented form: the protection boxes, with empty tables.
  std::string file = dir() + "av_cenc_frag.mp4";
  Moov moov;
  readMoov(file, moov);
  const char *formats[] = {"avc1", "mp4a"};
  uint32_t n = 0;
  for (MP4::Box &trak : moov.box.childrenOfType("trak")){
    // Checked before formats[n] is read, as a third track would run past the array.
    ASSERT_LT(n, 2u);
    Track t = track(trak);
    EXPECT_EQ(as<MP4::FRMA>(t.frma).getOriginalFormat(), formats[n++]);
    EXPECT_EQ(as<MP4::TENC>(t.tenc).getDefaultKID(), KID);
    EXPECT_EQ(as<MP4::SENC>(t.senc).getSampleCount(), 0u);
    EXPECT_EQ(as<MP4::SAIZ>(t.saiz).getEntryCount(), 0u);
    std::string dump = t.senc.toPrettyString(0);
    // Nothing may follow the count line, so the dump must not print a record for an empty table.
    EXPECT_EQ(dump.substr(dump.find("Sample Count: ")), "Sample Count: 0\n");
  }
  // The checks sit inside the loop, so a file without tracks would otherwise pass.
  EXPECT_EQ(n, 2u);
}
