// The global configuration page as the controller (or anyone who can write
// the temporary folder) leaves it: arbitrary bytes in the page file, every
// field and a missing name read back through readGlobalOption.
#include "lib/stream.h"
#include "lib/util.h"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

static std::string pageFile;

extern "C" int LLVMFuzzerInitialize(int *, char ***){
  Util::debugLevel = DLVL_NONE;
  char tmpl[] = "/tmp/vorn-fuzz-global-XXXXXX";
  if (!mkdtemp(tmpl)){abort();}
  setenv("TMP", tmpl, 1);
  std::string dir = Util::tempDirectory();
  if (dir.empty()){abort();}
  pageFile = dir + "VrnGlobalConfig";
  static std::string root = tmpl;
  atexit([]{
    unlink(pageFile.c_str());
    rmdir((root + "/vorn").c_str());
    rmdir(root.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  if (!size){return 0;}
  // Always ready: a page that never becomes ready only makes the reader wait.
  std::vector<char> bytes(data, data + size);
  bytes[0] |= 1;
  FILE *f = fopen(pageFile.c_str(), "wb");
  if (!f){abort();}
  if (fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()){abort();}
  fclose(f);

  Util::RelAccX view(bytes.data(), false, bytes.size());
  std::vector<std::string> names = view.getFieldNames();
  names.push_back("udpApi");
  for (const std::string &name : names){
    JSON::Value v = Util::readGlobalOption(name);
    Util::RelAccXFieldData fd = view.getFieldData(name);
    if (v.isString() && v.asStringRef().size() > fd.size){abort();}
  }
  return 0;
}
