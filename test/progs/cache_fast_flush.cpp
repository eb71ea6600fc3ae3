// The cache utility with a hit flush every 300 ms instead of every minute
// (or every VORN_TEST_FLUSH_MS ms), for tests that watch hit counts reach
// the files' attributes.
#include "src/utils/cache_program.h"
#include <cstdlib>

int main(int argc, char **argv){
  const char *ms = getenv("VORN_TEST_FLUSH_MS");
  hitFlushIntervalMs = ms ? strtoull(ms, 0, 10) : 300;
  return cacheUtilityMain(argc, argv);
}
