// The letter hash over cache-style names and Base64 over small and large
// buffers, for comparing later changes.
#include "lib/encodings.h"
#include "lib/secure.h"
#include <benchmark/benchmark.h>
#include <string>

// Each benchmark builds its input once from the Arg size, then repeats a single library call,
// passing the result to DoNotOptimize so that the call is not dropped. Bytes per second count the
// call's input.
static void BM_LetterHash(benchmark::State &state){
  std::string name = "/live/" + std::string((size_t)state.range(0), 'x') + ".mp4";
  for (auto _ : state){benchmark::DoNotOptimize(Secure::fnv1a(name));}
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)name.size());
}
BENCHMARK(BM_LetterHash)->Arg(8)->Arg(64)->Arg(1024);

// A fixed pattern, the same in every run. It steps through all 256 byte values before repeating,
// as 31 is odd: index 8 gives 255, index 9 wraps to 30.
static std::string bytes(size_t n){
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i){s[i] = (char)(i * 31 + 7);}
  return s;
}

static void BM_Base64Encode(benchmark::State &state){
  std::string in = bytes((size_t)state.range(0));
  for (auto _ : state){benchmark::DoNotOptimize(Encodings::Base64::encode(in));}
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}
BENCHMARK(BM_Base64Encode)->Arg(32)->Arg(4096)->Arg(1 << 20);

static void BM_Base64Decode(benchmark::State &state){
  std::string text = Encodings::Base64::encode(bytes((size_t)state.range(0)));
  for (auto _ : state){benchmark::DoNotOptimize(Encodings::Base64::decode(text));}
  // Counts the Base64 text read, about a third more than the bytes it decodes to.
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_Base64Decode)->Arg(32)->Arg(4096)->Arg(1 << 20);

BENCHMARK_MAIN();
