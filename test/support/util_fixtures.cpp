#include "util_fixtures.h"
#include "lib/defines.h"
#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <time.h>
#include <filesystem>

namespace VornTest{
  LevelGuard::LevelGuard(uint32_t level) : saved(Util::debugLevel){Util::debugLevel = level;}
  LevelGuard::~LevelGuard(){Util::debugLevel = saved;}

  std::string captureStderr(const std::function<void()> &fn){
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
  }

  size_t countOf(const std::string &text, const std::string &needle){
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())){++n;}
    return n;
  }

  TempFolder::TempFolder(){
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vorn_test_XXXXXX";
    if (!mkdtemp(&tmpl[0])){ADD_FAILURE() << "mkdtemp failed for " << tmpl;}
    dir = tmpl;
    chmod(dir.c_str(), 0755); // reachable by a test child running as another user
  }

  TempFolder::~TempFolder(){
    std::error_code ec;
    // A test may have left parts read-only.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir, ec);
  }

  std::string TempFolder::at(const std::string &name) const{return dir + "/" + name;}

  std::vector<std::string> TempFolder::entries(const std::string &sub) const{
    return folderEntries(sub.empty() ? dir : at(sub));
  }

  std::vector<std::string> folderEntries(const std::string &path){
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (!d){return names;}
    while (dirent *e = readdir(d)){
      std::string n = e->d_name;
      if (n != "." && n != ".."){names.push_back(n);}
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string readFile(const std::string &path){
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  bool writeFile(const std::string &path, const std::string &data){
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    return (bool)out;
  }

  std::string hexBytes(const std::string &bytes){
    static const char *digits = "0123456789ABCDEF";
    std::string r;
    for (size_t i = 0; i < bytes.size(); ++i){
      if (i){r += ' ';}
      r += digits[(uint8_t)bytes[i] >> 4];
      r += digits[(uint8_t)bytes[i] & 15];
    }
    return r;
  }

  double threadCpuMs(){
    timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts)){return 0;}
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
  }
}// namespace VornTest

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace VornTest{
  int freeLoopbackPort(){
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (s < 0 || bind(s, (sockaddr *)&sa, sizeof(sa)) || getsockname(s, (sockaddr *)&sa, &len)){sa.sin_port = 0;}
    if (s >= 0){close(s);}
    return ntohs(sa.sin_port);
  }
}// namespace VornTest
