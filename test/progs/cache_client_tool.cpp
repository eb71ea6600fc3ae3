// A cache client in its own process, for tests of the running cache utility.
// The cache directory and hit socket come from the global configuration page
// in $TMP, as for any program of the suite.
//   cache_client_tool write FILE SIZE GENTIME STREAM EXPIRY  -> prints the copy's path
//   cache_client_tool read FILE COUNT                        -> COUNT reads with a hit each
//   cache_client_tool path FILE                              -> prints the copy's path
#include "lib/cache.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace{
  std::string copyPath(const std::string &file){
    std::string p = file;
    Cache::mapPath(p, false, false);
    return p;
  }
}// namespace

int main(int argc, char **argv){
  if (argc < 3){return 2;}
  std::string cmd = argv[1], file = argv[2];
  if (!Cache::loadCachePath()){return 3;}
  if (cmd == "write" && argc == 7){
    std::string data((size_t)strtoull(argv[3], 0, 10), 'x');
    if (!Cache::cacheWrite(file, data, (uint32_t)strtoul(argv[4], 0, 10), argv[5], strtoull(argv[6], 0, 10))){
      return 1;
    }
    printf("%s\n", copyPath(file).c_str());
    return 0;
  }
  if (cmd == "read" && argc == 4){
    unsigned long n = strtoul(argv[3], 0, 10);
    for (unsigned long i = 0; i < n; ++i){
      int fd = Cache::cacheRead(file, true);
      if (fd < 0){return 1;}
      close(fd);
    }
    return 0;
  }
  if (cmd == "path"){
    printf("%s\n", copyPath(file).c_str());
    return 0;
  }
  return 2;
}
