// Log lines as the log-handling program reads them: arbitrary bytes, split
// into fields directly and fed to the printer through a received buffer in
// pieces whose sizes come from the first byte.
#include "lib/socket.h"
#include "lib/util.h"
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  static int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (!size){return 0;}
  std::string line((const char *)data + 1, size - 1);
  if (!line.empty()){
    Util::LogLineFields f;
    if (Util::splitLogLine(&line[0], line.size(), f)){
      // Every field ends inside the line.
      const char *fields[] = {f.level, f.program, f.pid, f.source, f.stream, f.message};
      for (const char *field : fields){
        if (field < line.data() || field + strlen(field) >= line.data() + line.size()){__builtin_trap();}
      }
    }
  }
  Util::LogLinePrinter printer(sink, data[0] & 1,
                               [](const std::string &, const std::string &, const std::string &, uint64_t,
                                  const std::string &, const std::string &){});
  Socket::Buffer received;
  size_t step = 1 + data[0] / 2;
  for (size_t pos = 1; pos < size; pos += step){
    received.append((const char *)data + pos, (uint32_t)std::min(step, size - pos));
    printer.consume(received);
  }
  return 0;
}
