// A client following a stream that did not change: reloadIfChanged at 4 and
// 32 loaded tracks, beside a plain loop that reads the same flag bytes (the
// stream table's and every track table's) and list fields (`valid`) of the
// same mappings.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include "lib/util.h"
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace{
  // A master with n tracks and a client that loaded them, in a private TMP
  // folder under /dev/shm; removed again at exit.
  struct Stream{
    std::unique_ptr<QVSC::Meta> master, client;
    std::string root;

    explicit Stream(size_t tracks){
      Util::debugLevel = DLVL_FAIL;
      root = "/dev/shm/vorn-bench-reload-XXXXXX";
      if (!mkdtemp(&root[0])){abort();}
      setenv("TMP", root.c_str(), 1);
      std::string name = "bench" + std::to_string(getpid()) + "_" + std::to_string(tracks);
      master.reset(new QVSC::Meta(name, true, false));
      for (size_t i = 0; i < tracks; ++i){
        if (master->addTrack() != i){abort();}
      }
      client.reset(new QVSC::Meta(name, false, false));
      if (client->loadedTracks.size() != tracks){abort();}
    }

    ~Stream(){
      client.reset();
      master.reset();
      rmdir((root + "/vorn").c_str());
      rmdir(root.c_str());
    }
  };
}// namespace

static void BM_ReloadIfChangedUnchanged(benchmark::State &state){
  Stream s((size_t)state.range(0));
  for (auto _ : state){benchmark::DoNotOptimize(s.client->reloadIfChanged());}
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReloadIfChangedUnchanged)->Arg(4)->Arg(32);

// What the check has to read at least: the stream's flags and list end, and
// per track its `valid` byte and its table's flags, all at known addresses.
static void BM_PlainFlagLoop(benchmark::State &state){
  Stream s((size_t)state.range(0));
  QVSC::Meta &c = *s.client;
  const char *streamFlags = c.streamPage.mapped;
  const char *list = c.trackList.getPointer(c.trackListValidField, 0) - c.trackListValidField.offset;
  uint64_t recordSize = c.trackList.getRSize();
  std::vector<const char *> valid, trackFlags;
  for (auto &it : c.trackPages){
    valid.push_back(list + it.first * recordSize + c.trackListValidField.offset);
    trackFlags.push_back(it.second.mapped);
  }
  for (auto _ : state){
    bool changed = *(volatile const char *)streamFlags & 6;
    uint64_t end;
    memcpy(&end, list - c.trackList.getOffset() + 28, 8);
    benchmark::DoNotOptimize(end);
    for (size_t i = 0; i < valid.size(); ++i){
      changed |= *(volatile const char *)valid[i] && (*(volatile const char *)trackFlags[i] & 4);
    }
    benchmark::DoNotOptimize(changed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainFlagLoop)->Arg(4)->Arg(32);

BENCHMARK_MAIN();
