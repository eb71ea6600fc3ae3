// Whole-metadata copies: into process memory, and back out under new pages.
#include "lib/defines.h"
#include "lib/qvsc.h"

namespace QVSC{
  void Meta::makeMemoryCopy(const Meta &){}
  void Meta::republish(const std::string &){}
}// namespace QVSC
