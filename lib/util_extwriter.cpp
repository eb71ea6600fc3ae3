// Opening an output target: a local file, a writer program that the
// controller registered for the target's protocol, or an HTTP(S) PUT.
#include "config.h"
#include "defines.h"
#include "downloader.h"
#include "ev.h"
#include "http_parser.h"
#include "procs.h"
#include "shared_memory.h"
#include "stream.h"
#include "timing.h"
#include "urireader.h"
#include "util.h"
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace{
  const uint64_t PUT_REPLY_MS = 5000;
  // Limits how many bytes of one protocols field are walked, whatever size the table declares for
  // that field.
  const uint64_t PROTOCOLS_MAX = 256;

  /// Ends a PUT left open on conn: the terminating chunk, then up to 5 s for
  /// the server's reply.
  void finishUpload(const std::string &target, Socket::Connection &conn){
    conn.SendNow("", 0);
    HTTP::Parser reply;
    bool answered = false;
    Event::Loop loop;
    conn.setBlocking(false);
    // Runs after each successful read and does nothing once a reply has been parsed, so the reply
    // is logged only once. It captures locals by reference, so the socket has to leave the loop
    // before this function returns.
    auto complete = [&](){
      if (answered || !reply.readFrom(conn)){return;}
      INFO_MSG("Server response to upload (before %s): %s %s", HTTP::logText(target).c_str(),
               Util::logSafe(reply.url).c_str(), HTTP::logText(reply.method).c_str());
      answered = true;
    };
    loop.addReadSocket(conn, [&](void *){
      while (conn.spool(false)){complete();}
      complete();
    }, 0);
    uint64_t deadline = Util::monotonicMs() + PUT_REPLY_MS;
    // The reply may already sit in the receive buffer, where no new read event would announce it,
    // so it is tried once before waiting.
    complete();
    while (!answered && Util::monotonicMs() < deadline && conn.connected()){loop.nextEvent(1000);}
    if (!answered){WARN_MSG("No reply from remote server to PUT request");}
    loop.removeSocket(conn);
    conn.close();
  }

  bool openLocal(const HTTP::URL &url, Socket::Connection &conn, bool append){
    // The descriptor passes to conn right after the open, so the later failure paths release the
    // file and its lock through conn.close(). O_CLOEXEC keeps the file from leaking into programs
    // that this process executes later.
    std::string path = url.getFilePath();
    if (!Util::makeParentDirs(path, false)){
      ERROR_MSG("Cannot not create file %s: could not create parent folder", Util::logSafe(path).c_str());
      return false;
    }
    // Truncated only once locked: a file another connection holds stays whole.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (append ? O_APPEND : 0), 0666);
    if (fd < 0){
      ERROR_MSG("Failed to open file %s, error: %s", Util::logSafe(path).c_str(), strerror(errno));
      return false;
    }
    conn.open(fd);
    if (!conn.lock()){
      conn.close();
      return false;
    }
    if (!append && ftruncate(fd, 0)){
      ERROR_MSG("Failed to open file %s, error: %s", Util::logSafe(path).c_str(), strerror(errno));
      conn.close();
      return false;
    }
    return true;
  }

  bool startWriter(const std::string &target, const std::string &cmdline, Socket::Connection &conn){
    std::string logger = Util::ownSiblingPath("VornUtilLog");
    if (logger.empty()){
      FAIL_MSG("Failed to spawn child process for log handling!");
      return false;
    }
    std::deque<std::string> args;
    Util::splitCommandLine(cmdline, args);
    args.push_front(logger);
    args.push_back(target);
    int fdIn = -1, fdOut = 1, fdErr = 2;
    pid_t pid = Util::Procs::spawnWithPipes(args, &fdIn, &fdOut, &fdErr);
    if (!pid){
      FAIL_MSG("Failed to spawn child process for log handling!");
      return false;
    }
    // The spawn call fills in fdIn, and conn takes it over: whatever the caller writes to conn
    // goes to the program.
    conn.open(fdIn);
    Util::Procs::registerChild(pid);
    Util::Procs::unregisterChild(pid);
    return true;
  }

  /// 1 when a registered writer took the target, 0 when it failed to start,
  /// -1 when none handles the protocol.
  int registeredWriter(const std::string &target, const HTTP::URL &url, Socket::Connection &conn){
    std::string name, cmdline;
    if (!Util::findExternalWriter(url.protocol, name, cmdline)){return -1;}
    HIGH_MSG("Using %s in order connect to URL with protocol %s", Util::logSafe(name).c_str(),
             Util::logSafe(url.protocol).c_str());
    if (startWriter(target, cmdline, conn)){return 1;}
    ERROR_MSG("'%s' process did not start, aborting", Util::logSafe(cmdline).c_str());
    return 0;
  }
}// namespace

namespace Util{
  void walkProtocolList(const char *field, uint64_t fieldSize,
                        const std::function<bool(const char *name, uint64_t len)> &each){
    // The field is packed entries, each a 4-byte length in host byte order and then the name
    // without a NUL. For "srt" the length is 3, so an entry at byte 0 is followed by the next one
    // at byte 7.
    uint64_t size = std::min<uint64_t>(fieldSize, PROTOCOLS_MAX);
    uint64_t at = 0;
    while (at + 4 <= size){
      uint32_t len;
      memcpy(&len, field + at, 4);
      // A zero length marks the end of the list. An entry that would cross the size limit ends the
      // walk too, so the callback sees only whole names; the sum is 64 bits wide and cannot wrap.
      if (!len || at + 4 + len > size){return;}
      if (!each(field + at + 4, len)){return;}
      at += 4 + (uint64_t)len;
    }
  }

  bool findExternalWriter(const std::string &protocol, std::string &name, std::string &cmdline){
    // The page layer refuses a page that is not ours or root's, or that
    // others may write: a registered command runs with our rights.
    IPC::sharedPage page("/VrnExtWriters", 0, false, false);
    if (!page.mapped){return false;}
    // Passing page.len turns on the bounds checks of the table. There is no waiting for readiness,
    // so a page that is still being filled counts as having no writers.
    Util::RelAccX table(page.mapped, false, page.len);
    if (!table.isReady()){return false;}
    Util::FieldAccX names = table.fieldAccessor("name");
    Util::FieldAccX cmds = table.fieldAccessor("cmdline");
    Util::RelAccXFieldData protos = table.getFieldData("protocols");
    if (!protos){return false;}
    for (uint64_t i = Util::firstRecordToWalk(table); i < table.getEndPos(); ++i){
      if (!table.isRecordAvailable(i)){continue;}
      const char *field = table.getPointer(protos, i);
      if (!field){continue;}
      bool match = false;
      Util::walkProtocolList(field, protos.size, [&](const char *entry, uint64_t len){
        // Lengths are compared first because entry has no NUL and memcmp must not read past it.
        // The match is exact and case-sensitive, and the first available record that lists the
        // protocol wins.
        match = len == protocol.size() && !memcmp(entry, protocol.data(), len);
        return !match;
      });
      if (!match){continue;}
      name = names.string(i);
      cmdline = cmds.string(i);
      return true;
    }
    return false;
  }

  bool externalWriter(const std::string &target, Socket::Connection &conn, bool append){
    // A previous chunked upload on the same connection has to be ended before conn is reused for
    // the new target. A missing reply only logs a warning and does not stop the new open.
    if (conn.connected() && conn.isChunkedMode()){finishUpload(target, conn);}
    HTTP::URL url = HTTP::cwdFileUrl().link(target);
    if (url.isLocalPath()){return openLocal(url, conn, append);}
    int taken = registeredWriter(target, url, conn);
    // Registered writers come before the built-in PUT, so one registered for "https" replaces it.
    // A writer that fails to start ends the attempt here and does not fall back to PUT.
    if (taken >= 0){return taken == 1;}
    if (url.protocol == "http" || url.protocol == "https"){
      HIGH_MSG("Using native HTTP PUT handler with protocol %s", url.protocol.c_str());
      HTTP::Downloader dl;
      dl.retryCount = 1;
      HTTP::URL plain = HTTP::s3SignedUrl(url, "PUT", dl);
      return dl.startPut(plain, conn, 6);
    }
    ERROR_MSG("Could not connect to '%s', since we do not have a configured external writer to handle '%s' protocols",
              HTTP::logText(target).c_str(), Util::logSafe(url.protocol).c_str());
    return false;
  }
}// namespace Util
