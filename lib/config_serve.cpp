/// \file config_serve.cpp
/// Serving connections from the options object: the listening socket and
/// the two accept loops.
#include "config.h"
#include "ev.h"
#include "procs.h"
#include "stream.h"
#include "timing.h"
#include <cerrno>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace Util{
  // Picks the listener by precedence: a socket already on descriptor 0, then the "socket" option,
  // then "port" with "interface". When none of these yields a connected server, the exit reason is
  // recorded and the function returns false before enterActiveState() or any registration.
  bool Config::openServerSocket(Socket::Server &server){
    if (Socket::checkTrueSocket(0)){
      server = Socket::Server(0);
    }else if (hasOption("socket")){
      std::string dir = Util::tempDirectory();
      // A refused temporary folder must not turn into a path relative to
      // the working directory.
      if (!dir.empty()){server = Socket::Server(dir + getString("socket"), false);}
    }else if (hasOption("port") && hasOption("interface")){
      server = Socket::Server((int)getInteger("port"), getString("interface"), false);
    }
    if (!server.connected()){
      Util::recordExitReason("READ_START_FAILURE", "failed to open listening socket");
      return false;
    }
    enterActiveState();
    int fd = server.getSocket();
    if (fd != 0){
      // With the listener on 5, dup2 makes 0 name the same open socket, so closing 5 afterwards
      // does not stop the listening. If dup2 fails, serving goes on under the old number.
      if (dup2(fd, 0) == 0){
        server = Socket::Server(0);
        close(fd);
      }else{
        WARN_MSG("Could not move listening socket %d to descriptor 0: %s", fd, strerror(errno));
      }
    }
    // Read after the move, so this member and the registry below hold the final number.
    serverSocket = server.getSocket();
    {
      std::lock_guard<std::mutex> guard(Util::Procs::registryMutex);
      Util::Procs::closeInChildren.insert(server.getSocket());
    }
    boundAddress = server.getBoundAddr();
    return true;
  }

  void Config::endServing(Socket::Server &server){
    {
      // The erase comes before the close: once closed, the number may be given to an unrelated
      // descriptor.
      std::lock_guard<std::mutex> guard(Util::Procs::registryMutex);
      Util::Procs::closeInChildren.erase(server.getSocket());
    }
    server.close();
    serverSocket = -1;
  }

  // Returns false only when no listener could be opened. The connection threads are detached and
  // not waited for, so handlers may still be running after this returns.
  bool Config::runThreadPerConnection(std::function<void(Socket::Connection &)> handler){
    Socket::Server server;
    if (!openServerSocket(server)){return false;}
    while (keepRunning && server.connected()){
      Socket::Connection S = server.accept(false);
      if (!S.connected()){
        Util::napMs(10);
        continue;
      }
      // S ends with this pass of the loop while the thread runs on, so the thread gets a heap copy
      // that it closes and deletes itself.
      Socket::Connection *copy = new Socket::Connection(S);
      try{
        std::thread([handler, copy](){
          handler(*copy);
          copy->close();
          delete copy;
        }).detach();
      }catch (const std::exception &e){
        FAIL_MSG("Could not start a thread for socket %i: %s", S.getSocket(), e.what());
        // The thread never started, so the copy still belongs to this loop.
        delete copy;
        continue;
      }
      HIGH_MSG("Spawned new thread for socket %i", S.getSocket());
    }
    endServing(server);
    return true;
  }

  // The handler runs on this thread: the next connection is accepted only after it returns.
  bool Config::runEventLoopServer(std::function<void(Socket::Connection &, Socket::Server &)> handler){
    Socket::Server server;
    if (!openServerSocket(server)){return false;}
    {
      Event::Loop loop;
      loop.enableChildMode();
      loop.addReadSocket(0, server.getSocket());
      while (keepRunning && server.connected()){
        if (loop.nextEvent(10000)){continue;}
        // A time-out gives the same 0 as a readable listener: both accept.
        Socket::Connection S = server.accept(false);
        if (S.connected()){handler(S, server);}
      }
      loop.removeSocket(server.getSocket());
    }
    endServing(server);
    return true;
  }
}// namespace Util
