#include "stream.h"
#include "defines.h"
#include "shared_memory.h"
#include "socket.h"
#include "url.h"
#include "util.h"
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

  JSON::Value readGlobalOption(const std::string &name){
    IPC::sharedPage page("/VrnGlobalConfig", 0, false, true, false);
    if (!page){
      FAIL_MSG("Could not open global configuration options to read setting for '%s'", name.c_str());
      return JSON::Value();
    }
    RelAccX table(page.mapped, true, page.len);
    if (!table.isReady()){
      FAIL_MSG("Global configuration options not ready; cannot read setting for '%s'", name.c_str());
      return JSON::Value();
    }
    if (!table.hasField(name)){
      INFO_MSG("Global configuration field missing: %s", name.c_str());
      return JSON::Value();
    }
    RelAccXFieldData field = table.getFieldData(name);
    switch (field.type & 0xF0){
    case 0x10: return JSON::Value((unsigned long long)table.getInt(field, 0));
    case 0x20: return JSON::Value((long long)(int64_t)table.getInt(field, 0));
    case 0x30:
    case 0x40:{
      const char *p = table.getPointer(field, 0);
      return JSON::Value(p ? std::string(p, table.getSize(name, 0)) : std::string());
    }
    default:
      FAIL_MSG("Global configuration setting for '%s' is not an implemented datatype!", name.c_str());
      return JSON::Value();
    }
  }

  void sendControllerCommand(const JSON::Value &command){
    JSON::Value api = readGlobalOption("udpApi");
    HTTP::URL url(api.isString() ? api.asString() : std::string());
    if (url.protocol != "udp"){
      FAIL_MSG("Local UDP API address not defined; can't send command to VornController!");
      return;
    }
    Socket::Address addr(url);
    Socket::UDPConnection conn(addr);
    conn.SendNow(command.toString());
    conn.close();
  }
}// namespace Util
