#include "lib/bitstream.h"
#include "lib/codec_checks.h"
#include "lib/encodings.h"
#include "lib/h265.h"
#include "lib/nal.h"
#include "lib/stream.h"
#include <gtest/gtest.h>

namespace{
  // An avcC from Debian's x264 (--profile high --level 3.1 --output-csp i400, 64x64).
  const std::string x264Avcc = Encodings::Hex::decode(
      "0164001fffe100186764001ff365109b011000000300100000030328f183196001000668ebe3cb22c0");
  // An hvcC payload built from the parameter sets of Debian's x265
  // (--profile main --level-idc 3.1, 64x64).
  const std::string x265Hvcc = Encodings::Hex::decode(
      "0101600000009000000000005df000fcfdf8f800000f03a00001001840010c01ffff016000000300900000030000"
      "03005d959809a10001002942010101600000030090000003000003005da020810596566924caf010100000030010"
      "000003019080a2000100074401c172b42240");

  // The hvcC rebuilt with its SPS rewritten by the bit writer: profile space
  // and the first constraint byte replaced, emulation prevention redone.
  std::string withSps(uint8_t profileSpace, uint8_t constraint){
    h265::initData units(x265Hvcc);
    std::string raw = nalu::StripEmulationPrevention(*units.getSPS().begin());
    Utils::bitWriter w;
    w.append(raw.substr(0, 3));                   // NAL header, ids and sub-layer count
    w.appendBits(profileSpace, 2);                // general_profile_space
    w.appendBits((uint8_t)raw[3] & 0x3F, 6);      // tier and profile idc as they were
    w.append(raw.substr(4, 4));                   // compatibility flags
    w.appendBits(constraint, 8);                  // first constraint byte
    w.append(raw.substr(9));
    h265::initData rebuilt;
    rebuilt.addUnit(*units.getVPS().begin());
    rebuilt.addUnit(Codec::preventEmulation(w.str()));
    rebuilt.addUnit(*units.getPPS().begin());
    return rebuilt.buildHvccPayload();
  }
}// namespace

TEST(CodecString, FixedNames){
  const char *cases[][2] = {
      {"AAC", "mp4a.40.2"}, {"MP3", "mp4a.40.34"}, {"AC3", "mp4a.a5"}, {"opus", "opus"},  {"VP8", "vp8"},
      {"ULAW", "ulaw"},     {"ALAW", "alaw"},      {"VP9", "vp09.00.10.08"}, {"h264", ""}, {"Opus", ""},
      {"", ""},             {"H264", "avc1"},      {"HEVC", "hev1"},    {"AV1", "av01"},
  };
  for (auto &c : cases){EXPECT_EQ(Util::codecString(c[0], ""), c[1]) << c[0];}
  EXPECT_EQ(Util::codecString("MP3", "", true), "mp3");
  EXPECT_EQ(Util::codecString("VP9", "anything"), "vp09.00.10.08");
}

TEST(CodecString, H264FromAvcc){
  EXPECT_EQ(Util::codecString("H264", x264Avcc), "avc1.64001f");
  EXPECT_EQ(Util::codecString("H264", x264Avcc.substr(0, 3)), "avc1");
  EXPECT_EQ(Util::codecString("H264", std::string("\x01\x42\xC0\x0A", 4)), "avc1.42c00a");
}

TEST(CodecString, HevcFromTheSps){
  EXPECT_EQ(Util::codecString("HEVC", x265Hvcc), "hev1.1.6.L93.90");
  EXPECT_EQ(Util::codecString("HEVC", withSps(0, 0x90)), "hev1.1.6.L93.90");
  EXPECT_EQ(Util::codecString("HEVC", withSps(0, 0)), "hev1.1.6.L93");
  EXPECT_EQ(Util::codecString("HEVC", withSps(2, 0x90)), "hev1.B1.6.L93.90");
  // The record's own profile fields (bytes 1 to 12) are not what is read.
  std::string zeroed = x265Hvcc;
  for (size_t i = 1; i <= 12; ++i){zeroed[i] = 0;}
  EXPECT_EQ(Util::codecString("HEVC", zeroed), "hev1.1.6.L93.90");
  // Data without an SPS that decodes gives the bare prefix.
  h265::initData units(x265Hvcc), noSps;
  noSps.addUnit(*units.getVPS().begin());
  noSps.addUnit(*units.getPPS().begin());
  EXPECT_EQ(Util::codecString("HEVC", noSps.buildHvccPayload()), "hev1");
  h265::initData cut;
  cut.addUnit(units.getSPS().begin()->substr(0, 6));
  EXPECT_EQ(Util::codecString("HEVC", cut.buildHvccPayload()), "hev1");
  EXPECT_EQ(Util::codecString("HEVC", "\x01"), "hev1");
}

TEST(CodecString, Av1FromAv1c){
  struct Case{
    const char *av1c, *expected;
  } cases[] = {
      {"81080C00", "av01.0.08M.08"}, {"8108C000", "av01.0.08H.10"}, {"81082000", "av01.0.08M.??"},
      {"81086000", "av01.0.08M.12"}, {"81530000", "av01.2.19M.08"}, {"810800", "av01"},
  };
  for (const Case &c : cases){EXPECT_EQ(Util::codecString("AV1", Encodings::Hex::decode(c.av1c)), c.expected) << c.av1c;}
}
