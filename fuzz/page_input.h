/// \file page_input.h
/// For fuzzers that feed their input to a reader as a page file: a private
/// temporary folder (TMP) set up once and removed at exit, and the input
/// written as one page with its ready flag forced on (a page that never
/// becomes ready only makes the reader wait).
#pragma once
#include "lib/stream.h"
#include "lib/util.h"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace FuzzPage{
  inline std::string &pageFile(){
    static std::string path;
    return path;
  }

  /// Quiet logs, TMP under /tmp/vorn-fuzz-<tag>-*, and the page path for a
  /// page name without its leading '/'.
  inline void setUp(const std::string &tag, const std::string &pageName){
    Util::debugLevel = DLVL_NONE;
    std::string tmpl = "/tmp/vorn-fuzz-" + tag + "-XXXXXX";
    if (!mkdtemp(&tmpl[0])){abort();}
    setenv("TMP", tmpl.c_str(), 1);
    std::string dir = Util::tempDirectory();
    if (dir.empty()){abort();}
    pageFile() = dir + pageName;
    static std::string root;
    root = tmpl;
    atexit([]{
      unlink(pageFile().c_str());
      rmdir((root + "/vorn").c_str());
      rmdir(root.c_str());
    });
  }

  /// The bytes as written (ready flag set); empty input writes nothing.
  inline std::vector<char> write(const uint8_t *data, size_t size){
    std::vector<char> bytes(data, data + size);
    if (!size){return bytes;}
    bytes[0] |= 1;
    FILE *f = fopen(pageFile().c_str(), "wb");
    if (!f){abort();}
    if (fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()){abort();}
    fclose(f);
    return bytes;
  }
}// namespace FuzzPage
