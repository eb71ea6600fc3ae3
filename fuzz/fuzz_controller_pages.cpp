// Controller pages made of any bytes, read by every page reader of stream
// control: nothing may crash, stall or read outside the page.
#include "lib/defines.h"
#include "lib/stream.h"
#include "lib/triggers.h"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace{
  std::string suiteDir(){
    static std::string dir;
    if (dir.empty()){
      char tmpl[] = "/tmp/fuzzpagesXXXXXX";
      if (!mkdtemp(tmpl)){abort();}
      setenv("TMP", tmpl, 1);
      dir = std::string(tmpl) + "/vorn";
      mkdir(dir.c_str(), 0700);
    }
    return dir;
  }

  void writePage(const std::string &name, const uint8_t *data, size_t size){
    std::string path = suiteDir() + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f){abort();}
    if (size && fwrite(data, 1, size, f) != size){abort();}
    fclose(f);
  }
}// namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  Util::debugLevel = 0;
  // Readers wait up to 10 s for a table's ready flag: the pages are always
  // flagged ready, every other byte is the input's.
  std::string bytes((const char *)data, size);
  if (bytes.size()){bytes[0] |= 1;}
  const char *pages[] = {"/VrnStateStreams", "/VrnStrmKeys", "/VrnSTATEcam", "/VrnVars", "/VrnSCnfcam",
                         "/VrnGlobalConfig", "/VrnTRGRFUZZ"};
  for (const char *p : pages){writePage(p, (const uint8_t *)bytes.data(), bytes.size());}
  Util::readStreamTags("cam");
  Util::readStreamTags("cam+x");
  std::string stream;
  Util::lookupStreamKey("key", stream);
  Util::readStreamState("cam");
  Util::readSecondStateByte("cam");
  Util::streamMatches("cam", "#news");
  std::string text = "$camera/$a/$stream";
  Util::streamVariables(text, "cam");
  Util::readStreamConfig("cam").toString();
  // Trigger filters in a dry run (nothing is started), for a stream name
  // taken from the input's tail.
  std::string name((const char *)data + size / 2, size - size / 2);
  Triggers::shouldTrigger("FUZZ", name.substr(0, 64));
  Triggers::shouldTrigger("FUZZ", "cam+x", [](const char *p){return p && *p;});
  return 0;
}
