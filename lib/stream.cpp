#include "stream.h"
#include "defines.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace Util{
  std::string tempDirectory(){
    const char *v = getenv("TMP");
    if (!v){v = getenv("TEMP");}
    if (!v){v = getenv("TMPDIR");}
    std::string dir = v ? std::string(v) + "/vorn" : std::string("/tmp/vorn");
    // An existing folder is fine; whatever is there is judged below.
    mkdir(dir.c_str(), 0777);
    struct stat st;
    if (lstat(dir.c_str(), &st)){
      FAIL_MSG("Cannot use temporary folder %s: %s", dir.c_str(), strerror(errno));
      return "";
    }
    if (!S_ISDIR(st.st_mode)){
      FAIL_MSG("Refusing temporary folder %s: not a folder, or a link", dir.c_str());
      return "";
    }
    if (st.st_uid != geteuid() && st.st_uid != 0){
      FAIL_MSG("Refusing temporary folder %s: owned by user %u", dir.c_str(), (unsigned)st.st_uid);
      return "";
    }
    return dir + "/";
  }
}// namespace Util
