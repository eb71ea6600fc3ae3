// The global configuration page as the controller (or anyone who can write
// the temporary folder) leaves it: arbitrary bytes in the page file, every
// field and a missing name read back through readGlobalOption.
#include "fuzz/page_input.h"
#include "lib/stream.h"
#include "lib/util.h"
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***){
  FuzzPage::setUp("global", "VrnGlobalConfig");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  if (!size){return 0;}
  std::vector<char> bytes = FuzzPage::write(data, size);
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
