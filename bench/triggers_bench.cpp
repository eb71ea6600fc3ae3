// Per-call cost of the controller-page readers that inputs, pushes and
// triggers consult on every start: shouldTrigger without a page and with a
// page of 16 filtered handlers, the state byte and the input semaphore,
// each beside the bare system calls doing the same.
#include "lib/defines.h"
#include "lib/shared_memory.h"
#include "lib/stream.h"
#include "lib/triggers.h"
#include "lib/util.h"
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <semaphore.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace{
  // A private suite folder with a trigger page of 16 handlers for other
  // streams, a state page and an input semaphore.
  struct Pages{
    Pages(){
      Util::debugLevel = 0;
      char tmpl[] = "/tmp/vorn_trigbench_XXXXXX";
      dir = mkdtemp(tmpl) ? tmpl : "";
      // Must come before the pages are made, so that they land in the private folder where the
      // bare benchmarks open them by path.
      setenv("TMP", dir.c_str(), 1);
      std::initializer_list<Util::RelAccXFieldDef> fields = {
          {"url", 0x30, 256}, {"sync", 0x17, 8}, {"streams", 0x40, 256}, {"params", 0x30, 64}, {"default", 0x30, 64}};
      uint64_t end = 0, rsize = 0;
      // The page size and the field offsets both follow from this one field list, so it is used
      // again for defineFields.
      Util::RelAccX::computeLayout(fields, end, rsize);
      trigger.init("/VrnTRGRBENCH", end + 16 * rsize, true, false);
      Util::RelAccX t(trigger.mapped, false, trigger.len);
      t.defineFields(fields);
      t.setRCount(16);
      t.appendRecords(16);
      for (uint32_t i = 0; i < 16; ++i){
        std::string name = "other" + std::to_string(i);
        uint32_t len = (uint32_t)name.size();
        // A filter entry is a 4-byte length in host byte order, then the name: "other12" takes 4 +
        // 7 = 11 bytes of the 256. No name equals "cam", the stream asked about below.
        std::string filter = std::string((const char *)&len, 4) + name;
        memcpy(t.getPointer("streams", i), filter.data(), filter.size());
      }
      // Marked ready only after all 16 filters are in place.
      t.setReady();
      state.init("/VrnSTATEcam", 2, true, false);
      // Named semaphores live outside the private folder, so the process id keeps parallel runs
      // apart. The stream name below needs the same suffix to lead to this semaphore.
      semName = "/VrnSemInptcam" + std::to_string(getpid());
      stream = "cam" + std::to_string(getpid());
      // O_CREAT would open a leftover semaphore of this name and ignore the initial value of 1.
      sem_unlink(semName.c_str());
      sem = sem_open(semName.c_str(), O_CREAT, 0600, 1);
    }
    ~Pages(){
      sem_close(sem);
      // Removing the folder would not remove the semaphore, so it is unlinked by name.
      sem_unlink(semName.c_str());
      trigger.close();
      state.close();
      std::string cmd = "rm -rf " + dir;
      if (system(cmd.c_str())){}
    }
    std::string dir, semName, stream;
    IPC::sharedPage trigger, state;
    sem_t *sem;
  };

  // Set up on first use and shared by all benchmarks here, so each can run alone or in any order.
  // They call it before their timed loop to keep the setup out of the result.
  Pages &pages(){
    static Pages p;
    return p;
  }
}// namespace

static void BM_ShouldTriggerNoPage(benchmark::State &state){
  pages();
  for (auto _ : state){benchmark::DoNotOptimize(Triggers::shouldTrigger("NONE", "cam"));}
}
BENCHMARK(BM_ShouldTriggerNoPage);

static void BM_BareFailedOpen(benchmark::State &state){
  // This page must not exist: the open then fails and leaves no descriptor to close.
  std::string path = pages().dir + "/vorn//VrnTRGRNONE";
  for (auto _ : state){benchmark::DoNotOptimize(open(path.c_str(), O_RDWR | O_CLOEXEC));}
}
BENCHMARK(BM_BareFailedOpen);

static void BM_ShouldTrigger16Handlers(benchmark::State &state){
  pages();
  for (auto _ : state){benchmark::DoNotOptimize(Triggers::shouldTrigger("BENCH", "cam"));}
}
BENCHMARK(BM_ShouldTrigger16Handlers);

// open, fstat, mmap, munmap, close of one page: what every page read costs.
static void BM_BarePageMap(benchmark::State &state){
  std::string path = pages().dir + "/vorn//VrnTRGRBENCH";
  for (auto _ : state){
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    fstat(fd, &st);
    // No byte of the mapping is read, so the cost of a first page access is not included here,
    // unlike in the state benchmark below.
    void *m = mmap(0, st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    benchmark::DoNotOptimize(m);
    munmap(m, st.st_size);
    close(fd);
  }
}
BENCHMARK(BM_BarePageMap);

static void BM_StateAndSemaphore(benchmark::State &state){
  Pages &p = pages();
  for (auto _ : state){
    // The state page name carries no process id, as the private folder already separates runs.
    benchmark::DoNotOptimize(Util::readStreamState("cam"));
    benchmark::DoNotOptimize(Util::inputSemaphoreBusy(p.stream));
  }
}
BENCHMARK(BM_StateAndSemaphore);

static void BM_BareStateAndSemaphore(benchmark::State &state){
  Pages &p = pages();
  std::string path = p.dir + "/vorn//VrnSTATEcam";
  for (auto _ : state){
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    fstat(fd, &st);
    char *m = (char *)mmap(0, st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    benchmark::DoNotOptimize(m[0]);
    munmap(m, st.st_size);
    close(fd);
    // Without O_CREAT this only opens an existing semaphore. Pages holds it open throughout, so
    // the sem_close below does not end its use there.
    sem_t *s = sem_open(p.semName.c_str(), O_RDWR);
    int v = 0;
    // Reads the count without taking the semaphore, so each iteration finds it unchanged.
    sem_getvalue(s, &v);
    benchmark::DoNotOptimize(v);
    sem_close(s);
  }
}
BENCHMARK(BM_BareStateAndSemaphore);

BENCHMARK_MAIN();
