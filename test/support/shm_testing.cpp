#include "shm_testing.h"
#include <cctype>
#include <cstdlib>
#include <ftw.h>
#include <unistd.h>

namespace VornTest{
  std::string hexBytes(const void *data, size_t len){
    static const char *digits = "0123456789ABCDEF";
    const unsigned char *p = (const unsigned char *)data;
    std::string r;
    for (size_t i = 0; i < len; ++i){
      if (i){r += ' ';}
      r += digits[p[i] >> 4];
      r += digits[p[i] & 15];
    }
    return r;
  }

  std::string unhex(const std::string &text){
    std::string r;
    int hi = -1;
    for (char c : text){
      if (!isxdigit((unsigned char)c)){continue;}
      int v = isdigit((unsigned char)c) ? c - '0' : (tolower((unsigned char)c) - 'a' + 10);
      if (hi < 0){
        hi = v;
      }else{
        r += (char)(hi * 16 + v);
        hi = -1;
      }
    }
    return r;
  }

  static const char *const tmpVars[3] = {"TMP", "TEMP", "TMPDIR"};

  ScopedTmp::ScopedTmp(const std::string &parent){
    std::string tpl = parent + "/vorntest.XXXXXX";
    if (!mkdtemp(&tpl[0])){abort();}
    path = tpl;
    for (int i = 0; i < 3; ++i){
      const char *v = getenv(tmpVars[i]);
      wasSet[i] = v;
      if (v){saved[i] = v;}
      unsetenv(tmpVars[i]);
    }
    setenv("TMP", path.c_str(), 1);
  }

  static int removeEntry(const char *p, const struct stat *, int, struct FTW *){return remove(p);}

  ScopedTmp::~ScopedTmp(){
    nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    for (int i = 0; i < 3; ++i){
      if (wasSet[i]){
        setenv(tmpVars[i], saved[i].c_str(), 1);
      }else{
        unsetenv(tmpVars[i]);
      }
    }
  }

  std::string uniqueName(const std::string &prefix){
    static unsigned counter = 0;
    return prefix + std::to_string(getpid()) + "_" + std::to_string(++counter);
  }
}// namespace VornTest
