/// \file config.h
/// The options object, the running state and signal handling, and the
/// suite housekeeping helpers.
#pragma once
#include "defines.h"

#include "json.h"
#include "socket.h"
#include <atomic>
#include <csignal>
#include <deque>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>

namespace Util{
  /// Copies at most 255 characters into the calling thread's threadStreamName.
  void setThreadStreamName(const std::string &name);
  /// Copies at most 63 characters into the calling thread's threadUuid.
  void setThreadUuid(const std::string &id);
  /// Records the calling thread's exit reason once; the first one wins. The
  /// code must have static lifetime. Usable from a signal handler.
  void recordExitReason(const char *code, const char *format, ...) __attribute__((format(printf, 2, 3)));

  /// The running executable's path, "" when it cannot be read or does not fit.
  std::string ownExecutablePath();
  /// The folder of ownExecutablePath() with its trailing separator, or "".
  std::string ownExecutableDir();
  /// The path of a sibling program in the executable's folder, or "" when that
  /// folder is unknown. Callers refuse the start on "": a bare name would make
  /// a spawn search PATH for it.
  std::string ownSiblingPath(const std::string &program);

  /// The options object of a program and its running state.
  class Config{
  public:
    /// Cleared by the termination signals; every main loop tests it.
    static std::atomic<bool> keepRunning;
    /// Listening socket that SIGINT and SIGTERM shut down; -1 for none.
    static std::atomic<int> serverSocket;
    /// When set, the signal handler shuts serverSocket down only while it can
    /// take this mutex without waiting.
    static std::atomic<std::mutex *> shutdownMutex;
    /// Termination signals received while keepRunning was already false.
    static std::atomic<int> inactiveSignals;

    Config();
    Config(std::string cmd);
    void declareOption(std::string optname, const char *jsonSpec);
    void declareOption(std::string optname, const JSON::Value &spec);
    /// Parses options and positionals. Prints usage and/or version texts and
    /// exits for -h (0), -v (0), an unknown option or missing argument (1).
    /// False when required positionals are missing.
    bool readCommandLine(int argc, char **argv);
    void writeUsage(std::ostream &out);
    const JSON::Value &getOption(std::string optname, bool full = false) const;
    /// As the const form, but first makes a missing or non-array "value" an
    /// empty array.
    const JSON::Value &getOption(std::string optname, bool full = false);
    std::string getString(std::string optname);
    int64_t getInteger(std::string optname);
    bool getBool(std::string optname);
    bool hasOption(const std::string &optname) const;
    /// Appends the command-line form of every effective non-default value.
    void fillEffectiveArgs(std::deque<std::string> &args, bool longForm = false);

    /// The listening socket of a serving program, made descriptor 0: an
    /// inherited socket on descriptor 0, else a unix socket named by
    /// "socket" in the suite's temporary folder, else "port" on "interface".
    /// Enters the running state. False (exit reason recorded) when none opens.
    bool openServerSocket(Socket::Server &server);
    /// Accepts until the running state ends; each client is served by
    /// handler on a detached thread of its own, with a copy of the connection.
    bool runThreadPerConnection(std::function<void(Socket::Connection &)> handler);
    /// Accepts until the running state ends and serves each client on this
    /// thread, one after the other.
    bool runEventLoopServer(std::function<void(Socket::Connection &, Socket::Server &)> handler);

    /// Declares one option per complete "required" and "optional" entry.
    void optionsFromCapabilities(const JSON::Value &capabilities);
    /// Adds "port" and "interface", then as declareConnectorCapabilities.
    void declareListenerCapabilities(int defaultPort, JSON::Value &capabilities);
    /// Adds "username", declares the document's options and the flag "json".
    void declareConnectorCapabilities(JSON::Value &capabilities);
    /// Fills "push_parameters" with the standard push option groups.
    static void describePushParameters(JSON::Value &capabilities);

    void enterActiveState();
    static void switchUser(std::string username);
    static void handleSignal(int signum, siginfo_t *sigInfo, void *ignore);
    static void installChildHandler();
    static void setShutdownMutex(std::mutex *mtx);
    static void setServerSocket(int fd);

    /// Bound address of the listening socket once openServerSocket succeeded.
    Socket::Address boundAddress;

  private:
    /// Erases the listener from the no-inherit set, closes it, clears serverSocket.
    static void endServing(Socket::Server &server);
    JSON::Value vals;
    int longCount;
    void countLongOptions();
    [[noreturn]] static void undeclared(const std::string &optname);
  };
}// namespace Util

#include <deque>
#include <string>

namespace Util{
  /// Appends the file names of the regular files in the running program's
  /// folder whose names begin with "Vorn" (links to regular files included).
  void listSiblingExecutables(std::deque<std::string> &names);
  /// Removes every entry of /dev/shm whose name contains "Vrn"; nothing
  /// happens on a system without /dev/shm.
  void removeStaleShmFiles();
}// namespace Util

