#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace TestSupport{
  /// Reads a descriptor until end of file (retrying on EINTR) and closes it.
  std::string readAllAndClose(int fd);
  /// True once /proc holds no entry for pid (neither running nor a zombie),
  /// waiting at most ms milliseconds.
  bool waitProcGone(pid_t pid, uint64_t ms);
  /// Number of open descriptors of this process.
  int openDescriptorCount();
}// namespace TestSupport
