/*
 * Checks the folder for temporary pages, reads single options from the shared configuration page
 * and sends commands to the controller over UDP. The folder is opened first and judged afterwards
 * through its descriptor, so check and later use concern the same folder even if its name is
 * changed meanwhile. Option reads report through a state value, which one overload hands to its
 * caller and the other turns into a log line. Sending a command starts with such a read, as its
 * destination is itself an option.
 */
#include "stream.h"
#include "defines.h"
#include "shared_memory.h"
#include "socket.h"
#include "url.h"
#include "util.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Util{
  namespace{
    // Why a folder that holds pages cannot be trusted; null when it can.
    const char *folderDistrust(const struct stat &st){
      if (!S_ISDIR(st.st_mode)){return "not a folder, or a link";}
      if (st.st_uid != geteuid() && st.st_uid != 0){return "owned by another user";}
      // In a folder others may write to, they could plant or swap pages;
      // the sticky bit at least keeps them off the names they do not own.
      if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)){
        // Modes 0777 and 0775 end here, while 1777 passes.
        return "writable by group or others and not sticky";
      }
      return 0;
    }

    std::string tempFolderPath(){
      const char *v = getenv("TMP");
      if (!v){v = getenv("TEMP");}
      if (!v){v = getenv("TMPDIR");}
      return v ? std::string(v) + "/vorn" : std::string("/tmp/vorn");
    }
  }// namespace

  int openTempDirectory(std::string &path){
    std::string dir = tempFolderPath();
    path.clear();
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT){
      // Never writable by group or others, whatever the umask; a folder
      // that another process made meanwhile is judged below.
      mkdir(dir.c_str(), 0755);
      // Tried whether or not mkdir succeeded, since another process may have made the folder
      // first. mkdir makes only the last path component, so with a missing parent this open fails
      // too and its errno reaches the log.
      fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0){
      if (errno == ELOOP || errno == ENOTDIR){
        FAIL_MSG("Refusing temporary folder %s: not a folder, or a link", Util::logSafe(dir).c_str());
      }else{
        FAIL_MSG("Cannot use temporary folder %s: %s", Util::logSafe(dir).c_str(), strerror(errno));
      }
      return -1;
    }
    // Zeroed so that the log line below has defined values to print even when fstat fails.
    struct stat st{};
    const char *why = fstat(fd, &st) ? strerror(errno) : folderDistrust(st);
    if (why){
      FAIL_MSG("Refusing temporary folder %s: %s (user %u, mode %o)", Util::logSafe(dir).c_str(), why,
               (unsigned)st.st_uid, (unsigned)(st.st_mode & 07777));
      close(fd);
      return -1;
    }
    path = dir + "/";
    return fd;
  }

  std::string tempDirectory(){
    std::string path;
    int fd = openTempDirectory(path);
    if (fd >= 0){close(fd);}
    return path;
  }

  JSON::Value readGlobalOption(const std::string &name, bool wait, GlobalPage &state){
    IPC::sharedPage page("/VrnGlobalConfig", 0, false, wait, false);
    if (!page){
      state = GlobalPage::missing;
      return JSON::Value();
    }
    RelAccX table(page.mapped, wait, page.len);
    if (!table.isReady()){
      state = GlobalPage::notReady;
      return JSON::Value();
    }
    // Set before the field lookup: a missing field or unsupported type still counts as ok, because
    // state describes the page and not the option.
    state = GlobalPage::ok;
    if (!table.hasField(name)){
      INFO_MSG("Global configuration field missing: %s", name.c_str());
      return JSON::Value();
    }
    RelAccXFieldData field = table.getFieldData(name);
    // The mask drops the low four bits: a type of 0x23, for instance, is read as 0x20, a signed
    // integer.
    switch (field.type & 0xF0){
    case 0x10: return JSON::Value((unsigned long long)table.getInt(field, 0));
    case 0x20: return JSON::Value((long long)(int64_t)table.getInt(field, 0));
    case 0x30:
    case 0x40:{
      const char *p = table.getPointer(field, 0);
      // The explicit length keeps bytes after an embedded NUL, and the null test matters because
      // std::string must not be built from a null pointer.
      return JSON::Value(p ? std::string(p, table.getSize(name, 0)) : std::string());
    }
    default:
      FAIL_MSG("Global configuration setting for '%s' is not an implemented datatype!", name.c_str());
      return JSON::Value();
    }
  }

  void logGlobalPageFailure(GlobalPage state, const std::string &name){
    // The ok state matches neither branch, so callers can pass a state on without testing it
    // first.
    if (state == GlobalPage::missing){
      FAIL_MSG("Could not open global configuration options to read setting for '%s'", name.c_str());
    }else if (state == GlobalPage::notReady){
      FAIL_MSG("Global configuration options not ready; cannot read setting for '%s'", name.c_str());
    }
  }

  JSON::Value readGlobalOption(const std::string &name){
    GlobalPage state;
    JSON::Value v = readGlobalOption(name, true, state);
    logGlobalPageFailure(state, name);
    return v;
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
