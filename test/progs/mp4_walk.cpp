// mp4_walk FILE: one line per box, "depth type offset size".
// mp4_walk FILE N: the expanded sample table of the file's N-th track (from
// 0), one line per sample, "dts cts size offset sync".
#include "test/support/mp4_walk.h"
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace{
  int expand(const char *path, uint32_t track){
    FILE *f = fopen(path, "rb");
    if (!f){return 1;}
    MP4::MOOV moov;
    while (MP4::Box::peekTypeInFile(f) != "moov"){
      if (!MP4::Box::skipInFile(f)){
        fclose(f);
        return 1;
      }
    }
    bool ok = moov.readFromFile(f);
    fclose(f);
    if (!ok){return 1;}
    std::deque<MP4::Box> traks = moov.childrenOfType("trak");
    if (track >= traks.size()){return 1;}
    for (const TestSupport::Sample &s : TestSupport::expandTrack(traks[track])){
      printf("%" PRIu64 " %" PRId64 " %" PRIu32 " %" PRIu64 " %d\n", s.dts, s.cts, s.size, s.offset, s.sync ? 1 : 0);
    }
    return 0;
  }
}// namespace

int main(int argc, char **argv){
  if (argc < 2){
    fprintf(stderr, "usage: %s FILE [TRACK]\n", argv[0]);
    return 2;
  }
  if (argc > 2){return expand(argv[1], (uint32_t)strtoul(argv[2], nullptr, 10));}
  for (const TestSupport::WalkedBox &b : TestSupport::walkFile(argv[1])){
    printf("%" PRIu32 " %s %" PRIu64 " %" PRIu64 "\n", b.depth, b.type.c_str(), b.offset, b.size);
  }
  return 0;
}
