// Codec strings of every codec name over any initialisation data (the hvcC
// through the H.265 store): always one of the known forms, never a crash.
#include "lib/defines.h"
#include "lib/stream.h"
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  Util::debugLevel = 0;
  std::string init((const char *)data, size);
  const char *names[] = {"H264", "HEVC", "AAC", "MP3", "AC3", "AV1", "opus", "VP8", "ULAW", "ALAW", "VP9", "x"};
  for (const char *n : names){
    std::string s = Util::codecString(n, init);
    if (s.size() > 64){abort();}
    if (std::string(n) == "HEVC" && s.compare(0, 4, "hev1")){abort();}
    if (std::string(n) == "H264" && s.compare(0, 4, "avc1")){abort();}
  }
  return 0;
}
