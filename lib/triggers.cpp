/*
 * Reads the handlers listed for a trigger type from a shared page, picks those that apply to the
 * stream, runs them in list order and folds their answers into one boolean. doTrigger walks the
 * rows and asks filterApplies about each; runOne then posts to URL handlers through postToHandler
 * and starts the others as processes through runExecutable and runHandler. Both paths read the
 * thread's firing record, which doTrigger fills before the first handler runs and which is emptied
 * when it returns. Handlers run one at a time, so a slow synchronous one holds up the caller and
 * the rows after it.
 */
#include "lib/triggers.h"
#include "lib/bitfields.h"
#include "lib/defines.h"
#include "lib/json.h"
#include "lib/procs.h"
#include "lib/shared_memory.h"
#include "lib/socket.h"
#include "lib/stream.h"
#include "lib/timing.h"
#include "lib/triggers_internal.h"
#include "lib/url.h"
#include "lib/util.h"
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <optional>
#include <set>
#include <unistd.h>

namespace{
  // One record per thread, so triggers fired at the same time in different threads keep their own
  // values. postToHandler gets at it through currentFiring().
  thread_local Triggers::Firing firing;

  // The firing values of this thread for the duration of one doTrigger.
  struct FiringScope{
    // Taken once per firing: all handlers of one doTrigger call receive the same UUID and time and
    // can be matched up by them.
    FiringScope(){
      firing.uuid = Util::makeUuid();
      firing.unixMs = std::to_string(Util::currentUnixMs());
      firing.date = Util::rfcDateString(Util::unixSecs());
    }
    ~FiringScope(){firing = Triggers::Firing();}
  };

  // Global options read at most once per firing: without a controller each
  // read costs its back-off.
  struct Identity{
    bool read = false;
    std::string instance, name;
    void load(){
      if (read){return;}
      // Set before the reads, so an option that could not be read is not tried again for the next
      // handler.
      read = true;
      JSON::Value iid = Util::readGlobalOption("iid"), hrn = Util::readGlobalOption("hrn");
      // An option that is not a string counts as empty, and an empty value makes the handler code
      // leave out the variable or header.
      instance = iid.isString() ? iid.asString() : "";
      name = hrn.isString() ? hrn.asString() : "";
    }
  };

  // One handler's stream filter: a run of (32-bit host-order length, text)
  // entries within the field.
  bool filterApplies(const char *filter, uint64_t size, const std::string &stream, std::set<std::string> &tags,
                     bool &tagsRead){
    // Without a stream name the handler applies unless a negated tag entry matches.
    bool applies = stream.empty();
    // Stays true for an empty list and for one holding just negations that did not match; both
    // mean "applies". With the single entry "!live", stream "cam" passes, while "live" matches,
    // clears this flag and is refused.
    bool onlyUnmatchedNegations = true;
    // For "live+cam" this is 4, so the entry "live" covers it as well as an entry with the full
    // name.
    size_t base = stream.find_first_of("+ ");
    // The bound asks for at least one byte of text after the length; it also keeps size - o - 4
    // below from wrapping around.
    for (uint64_t o = 0; filter && o + 4 < size;){
      uint32_t len;
      // Copied bytewise because an entry that follows a text of odd length is not aligned.
      memcpy(&len, filter + o, 4);
      // A zero length ends the list, and so does one reaching past the field; the verdict of the
      // entries before it stands.
      if (!len || len > size - o - 4){break;}
      std::string text(filter + o + 4, len);
      o += 4 + (uint64_t)len;
      bool negated = text[0] == '!';
      if (negated){
        text.erase(0, 1);
        if (text.empty()){break;}
      }else{
        onlyUnmatchedNegations = false;
      }
      bool matches = (text.size() == stream.size() || (base != std::string::npos && text.size() == base)) &&
                     stream.compare(0, text.size(), text) == 0;
      // Tags are looked up when the first "#" entry needs them; the caller keeps set and flag, so
      // later rows of the same firing reuse them.
      if (!matches && text[0] == '#'){
        if (!tagsRead){
          tags = Util::readStreamTags(stream);
          tagsRead = true;
        }
        matches = tags.count(text.substr(1));
      }
      if (matches){
        // The last matching entry decides: "live" followed by "!live+cam" refuses stream
        // "live+cam", the reverse order accepts it.
        applies = !negated;
        onlyUnmatchedNegations = false;
      }
    }
    return applies || onlyUnmatchedNegations;
  }

  // SIGPIPE blocked in this thread while writing to a handler, and one
  // raised by those writes discarded: EPIPE tells that the handler closed
  // its input.
  struct NoSigPipe{
    NoSigPipe(){
      sigset_t pipeSet, pending;
      sigemptyset(&pipeSet);
      sigaddset(&pipeSet, SIGPIPE);
      // Looked up before blocking: a SIGPIPE that was already pending is not ours, and the
      // destructor must leave it pending.
      sigpending(&pending);
      wasPending = sigismember(&pending, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSet, &saved);
    }
    ~NoSigPipe(){
      sigset_t pipeSet, pending;
      sigemptyset(&pipeSet);
      sigaddset(&pipeSet, SIGPIPE);
      sigpending(&pending);
      if (!wasPending && sigismember(&pending, SIGPIPE)){
        timespec zero = {0, 0};
        // Consumed while still blocked. Restoring the mask first would deliver the signal, whose
        // default action ends the process.
        sigtimedwait(&pipeSet, 0, &zero);
      }
      pthread_sigmask(SIG_SETMASK, &saved, 0);
    }
    sigset_t saved;
    bool wasPending;
  };

  // Feeds the payload to a started handler and, when sync, collects its
  // answer, within the 15 s budget; a slow synchronous handler is stopped
  // from 10 s on. tooSlow tells whether it had to be.
  std::string runHandler(pid_t pid, int inFd, int outFd, const std::string &payload, bool sync, bool &tooSlow){
    uint64_t start = Util::monotonicMs();
    Socket::Connection in(inFd, -1), out(-1, outFd);
    // Neither pipe may block: a handler that fills its output before reading its input would
    // otherwise leave both sides waiting for each other.
    in.setBlocking(false);
    out.setBlocking(false);
    // An asynchronous run has no use for the output, so its loop lasts just until the payload is
    // written.
    if (!sync){out.close();}
    size_t sent = 0;
    if (payload.empty()){in.close();}
    std::string answer;
    NoSigPipe noSigPipe;
    tooSlow = false;
    for (;;){
      uint64_t elapsed = Util::monotonicMs() - start;
      // A synchronous run goes on until the handler closes its output, an asynchronous one until
      // our end of its input is closed. The time check also keeps 15000 - elapsed positive below.
      if ((sync ? !out.connected() : !in.connected()) || elapsed >= 15000){break;}
      pollfd fds[2];
      nfds_t n = 0;
      if (in.connected()){fds[n++] = {inFd, POLLOUT, 0};}
      if (out.connected()){fds[n++] = {outFd, POLLIN, 0};}
      // Wakes at least every 500 ms so that the 10 s and 14 s limits are noticed; at 14800 ms it
      // waits just the 200 ms left.
      uint64_t wait = 15000 - elapsed < 500 ? 15000 - elapsed : 500;
      if (poll(fds, n, (int)wait) < 0 && errno != EINTR){
        FAIL_MSG("Could not wait for trigger handler: %s", strerror(errno));
        break;
      }
      if (in.connected()){
        // At most 64 KiB per pass, so that the output is drained between writes. A failed or empty
        // write leaves sent alone, and the same bytes are offered again.
        int w = in.iwrite(payload.data() + sent, (int)std::min<size_t>(payload.size() - sent, 65536));
        sent += w > 0 ? (size_t)w : 0;
        // Closing is what tells the handler that its input has ended; one that reads to the end
        // would wait without it.
        if (sent == payload.size()){in.close();}
      }
      char buffer[65536];
      for (int r; out.connected() && (r = out.iread(buffer, sizeof(buffer))) > 0;){answer.append(buffer, (size_t)r);}
      elapsed = Util::monotonicMs() - start;
      // Each pass from 10 s on asks the handler to stop; from 14 s on it is killed outright. The
      // loop keeps reading meanwhile, so an answer written late is still collected.
      if (sync && elapsed >= 10000 && Util::Procs::pollChild(pid)){
        if (!tooSlow){FAIL_MSG("Trigger taking too long - killing process");}
        tooSlow = true;
        if (elapsed < 14000){
          Util::Procs::terminate(pid);
        }else{
          Util::Procs::killHard(pid);
        }
      }
    }
    // Also reached when the handler closed its output but runs on: a synchronous handler does not
    // outlive its call. An asynchronous one is left running.
    if (sync && Util::Procs::pollChild(pid)){Util::Procs::killHard(pid);}
    return answer;
  }

  // The default answer stands in when the process cannot start, when it runs asynchronously, or
  // when it was stopped without output. Otherwise its output is returned as it came, even if
  // empty.
  std::string runExecutable(const std::string &type, const std::string &handler, const std::string &payload,
                            int sync, const std::string &defaultResponse, uint64_t start, Identity &identity){
    identity.load();
    // Through handleTrigger alone no firing is set up, and the three values taken from it are then
    // empty.
    const Triggers::Firing &f = firing;
    std::map<std::string, std::string> vars = {
        {"VORN_TRIGGER", type},  {"VORN_TRIG_DEF", defaultResponse}, {"VORN_PID", std::to_string(getpid())},
        {"VORN_UUID", Util::threadUuid}, {"VORN_TUUID", f.uuid}, {"VORN_TIME", f.unixMs},
        {"VORN_DATE", f.date},
    };
    if (identity.instance.size()){vars["VORN_INSTANCE"] = identity.instance;}
    if (identity.name.size()){vars["VORN_NAME"] = identity.name;}
    std::deque<std::string> env = Util::Procs::environmentWith(vars);
    std::deque<std::string> argv = {handler, type};
    int inFd = -1, outFd = -1;
    pid_t pid = Util::Procs::spawnWithPipes(argv, &inFd, &outFd, 0, env);
    if (!pid || inFd == -1 || outFd == -1){
      // Logged before the closes below, which could change errno.
      FAIL_MSG("Could not execute trigger executable: %s", strerror(errno));
      if (inFd != -1){close(inFd);}
      if (outFd != -1){close(outFd);}
      Triggers::sendTriggerStat(type, start, false);
      return defaultResponse;
    }
    bool tooSlow = false;
    std::string answer = runHandler(pid, inFd, outFd, payload, sync, tooSlow);
    if (!sync){
      // For an asynchronous run, ok means that the handler was started, not that it succeeded.
      Triggers::sendTriggerStat(type, start, true);
      return defaultResponse;
    }
    // A handler that was stopped but had already written something keeps its answer and is
    // reported as ok.
    if (tooSlow && answer.empty()){
      WARN_MSG("Using default trigger response: %s", HTTP::logText(defaultResponse).c_str());
      Triggers::sendTriggerStat(type, start, false);
      return defaultResponse;
    }
    Triggers::sendTriggerStat(type, start, true);
    return answer;
  }

  bool isUrlHandler(const std::string &handler){
    // The match is case-sensitive; text with neither prefix is taken as the path of an executable.
    return handler.compare(0, 7, "http://") == 0 || handler.compare(0, 8, "https://") == 0;
  }

  std::string runOne(const std::string &type, const std::string &handler, const std::string &payload, int sync,
                     const std::string &defaultResponse, Identity &identity){
    // Started before the identity is loaded, so the reported time includes any wait for the global
    // options.
    uint64_t start = Util::monotonicMs();
    // A blank handler gives the default without running anything, and no statistic is sent for it.
    if (handler.empty()){
      INFO_MSG("Blank %s trigger, responding: %s", Util::logSafe(type).c_str(), HTTP::logText(defaultResponse).c_str());
      return defaultResponse;
    }
    INFO_MSG("Executing %s trigger: %s (%s)", Util::logSafe(type).c_str(), HTTP::logText(handler).c_str(),
             sync ? "blocking" : "asynchronous");
    if (isUrlHandler(handler)){
      identity.load();
      return Triggers::postToHandler(type, handler, payload, sync, defaultResponse, start, identity.instance,
                                     identity.name);
    }
    return runExecutable(type, handler, payload, sync, defaultResponse, start, identity);
  }
}// namespace

namespace Triggers{
  // Refers to the thread's live record: copy what must outlast the firing.
  const Firing &currentFiring(){return firing;}

  void sendTriggerStat(const std::string &type, uint64_t startMs, bool ok){
    JSON::Value stat;
    stat["trigger_stat"]["name"] = type;
    stat["trigger_stat"]["ms"] = (unsigned long long)(Util::monotonicMs() - startMs);
    stat["trigger_stat"]["ok"] = ok;
    Util::sendControllerCommand(stat);
  }

  std::string handleTrigger(const std::string &type, const std::string &handler, const std::string &payload,
                            int sync, const std::string &defaultResponse){
    Identity identity;
    return runOne(type, handler, payload, sync, defaultResponse, identity);
  }

  // A handler that answers false does not stop the later ones. Answers "true", "false", "true"
  // from three synchronous handlers give false, with "true" left in response.
  bool doTrigger(const std::string &type, const std::string &payload, const std::string &streamName, bool dryRun,
                 std::string &response, const ParamCheck &paramsCheck){
    std::string pageName = Util::controllerPageName("/VrnTRGR", type);
    IPC::sharedPage page(pageName, 8192, false, false, false);
    if (pageName.empty() || !page){
      VERYHIGH_MSG("No triggers for %s found", Util::logSafe(type).c_str());
      return false;
    }
    Util::RelAccX table(page.mapped, false, page.len);
    if (!table.isReady()){
      WARN_MSG("No triggers for %s: list not ready", Util::logSafe(type).c_str());
      return false;
    }
    // The firing's values exist only once a handler runs: dry runs never
    // show them to anyone, so they cost no random bytes or clock reads.
    std::optional<FiringScope> scope;
    Util::FieldAccX url = table.fieldAccessor("url"), sync = table.fieldAccessor("sync");
    Util::FieldAccX params = table.fieldAccessor("params"), defaults = table.fieldAccessor("default");
    Util::RelAccXFieldData streamsField = table.getFieldData("streams");
    std::set<std::string> tags;
    bool tagsRead = false;
    Identity identity;
    bool result = true;
    // Read once, so rows added while handlers run are not visited.
    uint32_t count = table.getRCount();
    for (uint32_t i = 0; i < count; ++i){
      std::string handler = url.string(i);
      // Without a "streams" field the filter is null, which filterApplies takes as an empty list:
      // the handler applies to every stream.
      const char *filter = streamsField ? table.getPointer(streamsField, i) : 0;
      if (!filterApplies(filter, filter ? streamsField.size : 0, streamName, tags, tagsRead)){continue;}
      if (paramsCheck && !paramsCheck(params.string(i).c_str())){continue;}
      VERYHIGH_MSG("%s trigger handled by %s", Util::logSafe(type).c_str(), HTTP::logText(handler).c_str());
      if (dryRun){return true;}
      // Created by the first handler that runs and kept for the following ones; leaving the
      // function clears the record on every path.
      if (!scope){scope.emplace();}
      std::string defaultResponse = defaults.string(i);
      // With "true" as the fallback, a handler that fails or runs asynchronously does not turn the
      // result false unless its row says so.
      if (defaultResponse.empty()){defaultResponse = "true";}
      // Just the low byte counts: 1 is synchronous, 256 is not.
      bool isSync = (sync.uint(i) & 0xFF) != 0;
      std::string answer = runOne(type, handler, payload, isSync, defaultResponse, identity);
      if (isSync){response = answer;}
      // Asynchronous rows take part too, with their default as the answer.
      if (!Bit::textIsTrue(answer)){result = false;}
    }
    // A dry run that gets here found no handler that applies.
    return dryRun ? false : result;
  }

  bool doTrigger(const std::string &type, const std::string &payload, const std::string &streamName){
    std::string scratch;
    return doTrigger(type, payload, streamName, false, scratch);
  }

  bool shouldTrigger(const std::string &type, const std::string &streamName, const ParamCheck &paramsCheck){
    std::string scratch;
    return doTrigger(type, "", streamName, true, scratch, paramsCheck);
  }
}// namespace Triggers
