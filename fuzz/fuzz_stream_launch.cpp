// Capabilities and a stream configuration (JSON text or packed bytes) with a
// source or push target, through the input choice, its argument list and the
// push's output choice: a program is only ever the own folder plus a plain
// file name.
#include "lib/config.h"
#include "lib/defines.h"
#include "lib/json.h"
#include "lib/stream.h"
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace{
  void setUp(){
    static bool done = false;
    if (done){return;}
    done = true;
    char tmpl[] = "/tmp/fuzzlaunchXXXXXX";
    if (!mkdtemp(tmpl)){abort();}
    setenv("TMP", tmpl, 1);
  }

  // One piece of the input, up to the next NUL.
  std::string piece(const std::string &bytes, size_t &at){
    size_t end = bytes.find('\0', at);
    if (end == std::string::npos){end = bytes.size();}
    std::string out = bytes.substr(at, end - at);
    at = end < bytes.size() ? end + 1 : end;
    return out;
  }

  void checkProgram(const std::string &program){
    std::string dir = Util::ownExecutableDir();
    if (program.compare(0, dir.size(), dir) || !Util::plainProgramName(program.substr(dir.size()))){abort();}
  }
}// namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  Util::debugLevel = 0;
  setUp();
  if (!size){return 0;}
  uint8_t mode = data[0];
  std::string bytes((const char *)data + 1, size - 1);
  size_t at = 0;
  std::string caps = piece(bytes, at), conf = piece(bytes, at), source = piece(bytes, at);
  // Packed input is taken as it is; JSON text is packed first.
  std::string packed = (mode & 1) ? caps : JSON::parseText(caps).toPacked();
  JSON::Value config = (mode & 1) ? JSON::readPacked(conf) : JSON::parseText(conf);
  QVSC::Scan capabilities(&packed[0], packed.size());
  JSON::Value input = Util::matchInput(capabilities.getMember("inputs"), source, mode & 2);
  if (!input.isNull()){
    std::deque<std::string> args;
    std::map<std::string, std::string> overrides = {{"hidden", source}};
    if (Util::inputArguments(config, input, "live+x", source, overrides, args)){
      checkProgram(args.front());
      if (args.back() != source){abort();}
    }
  }
  std::string target = source;
  std::string output = Util::pushOutput(capabilities, target);
  if (output.size()){
    checkProgram(output);
    if (Util::pushArguments(output, "live", target, mode >> 4).size() < 4){abort();}
  }
  return 0;
}
