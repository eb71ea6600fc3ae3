// Every NAL framing function on any bytes: outputs stay within their
// documented bounds and agree with each other.
#include "lib/defines.h"
#include "lib/nal.h"
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

// Each input goes through the conversions to and from length-prefixed units, the unit listings and
// the smaller scans, and a result that breaks its bound or disagrees with another aborts. The
// helpers share only the input bytes, so their order is free.
static void checkFromAnnexB(const char *in, size_t size){
  size_t bound = nalu::AnnexBOutputBound(size);
  std::unique_ptr<char[]> buf(new char[bound]);
  char *out = buf.get();
  unsigned long n = nalu::FromAnnexB(in, size, out);
  if (n > bound){abort();}
  std::string s = nalu::FromAnnexB(in, size);
  if (s.size() != n || memcmp(s.data(), out, n)){abort();}
  // The result is a clean length-prefixed listing of itself.
  std::deque<int> sizes = nalu::ListUnitSizes(s.data(), s.size());
  size_t total = 0;
  for (int v : sizes){total += (size_t)v;}
  if (total != n){abort();}
}

static void checkToAnnexB(const char *in, size_t size){
  char *out = 0;
  // A null out makes the function allocate the result, for size 0 too; it is freed below.
  if (nalu::LengthPrefixedToAnnexB(in, size, out) != size || !out){abort();}
  std::string copy(in, size);
  // Output over its own input must give the same bytes, which can work because the size does not
  // change.
  char *self = &copy[0];
  nalu::LengthPrefixedToAnnexB(copy.data(), copy.size(), self);
  if (memcmp(copy.data(), out, size)){abort();}
  free(out);
}

static void checkListings(const char *in, size_t size){
  for (auto list : {h264::listLengthPrefixedUnits(in, size), h265::listLengthPrefixedUnits(in, size)}){
    size_t total = 0;
    for (auto &u : list){total += u.nalSize + 4;}
    if (total > size){abort();}
  }
  size_t pos = 0;
  for (int v : nalu::ListUnitSizes(in, size)){
    // These sizes include the 4-byte prefix. Only a unit's start must lie inside: in 10 bytes,
    // sizes 6 and 20 pass, as the second starts at 6.
    if (v < 4 || pos >= size){abort();}
    pos += (size_t)v;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  Util::debugLevel = 0;
  const char *in = (const char *)data;
  checkFromAnnexB(in, size);
  checkToAnnexB(in, size);
  checkListings(in, size);

  std::string unit(in, size);
  std::string stripped = nalu::StripEmulationPrevention(unit);
  // An emulation prevention byte can only follow two zeros, so the first two bytes must stay as
  // they were.
  if (stripped.size() > size || stripped.compare(0, 2, unit, 0, 2)){abort();}
  const char *trimmed = nalu::TrimTrailingZeros(in, (uint32_t)size);
  // The result is the new end: 01 00 00 gives in + 1, and all zeros give in, where no byte before
  // it may be read.
  if (trimmed < in || trimmed > in + size || (trimmed > in && !trimmed[-1])){abort();}
  const uint8_t *sc = nalu::FindStartCode(data, (uint32_t)size);
  if (sc && (sc < data || sc + 3 > data + size || sc[0] || sc[1] || sc[2] != 1)){abort();}
  // Nothing before the found start code is one.
  for (const uint8_t *p = data; sc && p < sc; ++p){
    // Reading p[2] stays inside the input because p is below sc, whose three bytes fit.
    if (!p[0] && !p[1] && p[2] == 1){abort();}
  }
  if (!sc && size >= 3 && memmem(data, size, "\0\0\1", 3)){abort();}
  h264::nalSignalsKeyframe(in, (uint32_t)size);
  h265::nalSignalsKeyframe(in, (int)size);
  if (size && !h265::nalTypeName(data[0])){abort();}
  return 0;
}
