// Track choice from outside text over a fixed memory-mode stream: a query
// string, a capability description and an identity choose only valid
// tracks and end; an avcC record given to an H264 track goes through the
// "mono" rule. Input: one byte (bit 0: avcC mode), then the parts, NUL
// separated: query, capability JSON text, identity; or the avcC bytes.
// Seeds: three queries, and avcc_gray and avcc_base: the byte 01, then
// ffprobe's extradata of 64x48 x264 streams made as gray and base are in
// test/support/mp4_fixtures.sh.
#include "fuzz/fuzz_check.h"
#include "lib/defines.h"
#include "lib/stream.h"
#include "test/support/stream_fixture.h"
#include <string>

namespace{
  QVSC::Meta &stream(){
    static QVSC::Meta *M = nullptr;
    if (M){return *M;}
    M = new QVSC::Meta("", true, true);
    TestSupport::FixtureTrack withB = TestSupport::videoTrack("H264", 1280, 720, 200000, "eng");
    withB.offsets = TestSupport::bframeOffsets();
    TestSupport::FixtureTrack crypt = TestSupport::audioTrack("AAC", "ger", 8000, 2);
    crypt.encryption = "cenc/xyz";
    TestSupport::addFixtureTracks(*M, {TestSupport::audioTrack("AAC", "eng", 64000, 2),
                                       TestSupport::audioTrack("opus", "fre", 32000, 6), withB,
                                       TestSupport::videoTrack("HEVC", 3840, 2160, 400000, "und"),
                                       TestSupport::videoTrack("H264", 640, 360, 50000, "jpn"), crypt});
    return *M;
  }

  std::string part(const std::string &in, size_t &at){
    size_t end = in.find('\0', at);
    std::string out = in.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? in.size() : end + 1;
    return out;
  }
}// namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***){
  Util::debugLevel = DLVL_NONE;
  stream();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  if (!size){return 0;}
  QVSC::Meta &M = stream();
  std::string in((const char *)data + 1, size - 1);
  if (data[0] & 1){
    // Track 4 is the plain H264 one; its init is replaced each time.
    M.setInit(4, in);
    std::set<size_t> mono = Util::applySelector(M, {2, 4}, "video", "mono");
    check(mono.empty() || mono == std::set<size_t>{4}, "mono outside the H264 track with the record");
    return 0;
  }
  size_t at = 0;
  std::string query = part(in, at), capaText = part(in, at), identity = part(in, at);
  JSON::Value capa;
  capa.readText(capaText);
  std::set<size_t> chosen = Util::selectTracksFromQuery(M, query, capa, identity);
  std::set<size_t> valid = M.getValidTracks(true);
  for (size_t t : chosen){check(valid.count(t), "chose a track that is not valid");}
  return 0;
}
