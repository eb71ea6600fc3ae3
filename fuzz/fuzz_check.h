/// \file fuzz_check.h
/// The property check of the fuzzers: a broken property names itself on
/// standard error and aborts, which libFuzzer reports with the input.
#pragma once
#include <cstdio>
#include <cstdlib>

inline void check(bool ok, const char *what){
  if (!ok){
    fprintf(stderr, "broken: %s\n", what);
    abort();
  }
}
