// A connector for the serving tests: connector_serve MODE SOCKET [options]
// MODE "threads" serves each client on a thread, "loop" from the event loop.
// SOCKET "tcp" declares the listener capabilities (port, interface), "unix"
// also declares "socket" (default conn.sock), "portonly" declares only "port".
// Once listening it prints "LISTENING <bound address>" on standard output.
// Each HTTP request is read with the message parser and answered through the
// response builder after 300 ms, telling the most clients served at once
// meanwhile ("served active=N"); the path "/child" starts a child and answers
// with the child's descriptor targets instead.
#include "lib/config.h"
#include "lib/http_parser.h"
#include "lib/procs.h"
#include "lib/timing.h"
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace{
  /// Clients being served right now.
  std::atomic<int> active(0);

  std::string linkOf(const std::string &path){
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
    return n > 0 ? std::string(buf, n) : std::string();
  }

  /// The targets of a child's descriptors, one per line.
  std::string childDescriptors(){
    const char *argv[] = {"sleep", "1", 0};
    pid_t pid = Util::Procs::spawnWithPipes(argv, 0, 0, 0);
    if (!pid){return "spawn failed\n";}
    std::string out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d){
      for (dirent *e = readdir(d); e; e = readdir(d)){
        if (e->d_name[0] != '.'){out += linkOf(dir + "/" + e->d_name) + "\n";}
      }
      closedir(d);
    }
    Util::Procs::killHard(pid);
    return out;
  }

  void serve(Socket::Connection &c){
    uint64_t start = Util::monotonicMs();
    HTTP::Parser request;
    while (c && !request.readFrom(c) && Util::monotonicMs() - start < 5000){
      if (!c.spool()){Util::napMs(5);}
    }
    std::string body;
    if (request.url == "/child"){
      body = "listener " + linkOf("/proc/self/fd/0") + "\n" + childDescriptors();
    }else{
      int now = ++active;
      int seen = now;
      for (int i = 0; i < 30; ++i){
        Util::napMs(10);
        seen = std::max(seen, active.load());
      }
      --active;
      body = "served active=" + std::to_string(seen) + "\n";
    }
    HTTP::Parser response;
    response.putHeader("Content-Type", "text/plain");
    response.putHeader("Connection", "close");
    response.assignBody(body);
    response.composeResponse("200", "OK", c);
    c.close();
  }

  /// Prints the bound address once the listener is up.
  void announce(){
    while (Util::Config::serverSocket == -1){Util::napMs(5);}
    printf("LISTENING %s\n", Socket::getSocketName(Util::Config::serverSocket).toString().c_str());
    fflush(stdout);
  }
}// namespace

int main(int argc, char **argv){
  if (argc < 3){return 2;}
  std::string mode = argv[1], kind = argv[2];
  std::vector<char *> args = {argv[0]};
  for (int i = 3; i < argc; ++i){args.push_back(argv[i]);}
  args.push_back(0);

  Util::Config conf("connector_serve");
  JSON::Value capa;
  capa["name"] = "TestConnector";
  if (kind == "portonly"){
    conf.declareOption("port", "{\"long\":\"port\",\"short\":\"p\",\"arg\":\"integer\",\"value\":[0]}");
  }else{
    if (kind == "unix"){
      conf.declareOption("socket", "{\"long\":\"socket\",\"short\":\"s\",\"arg\":\"string\",\"value\":[\"conn.sock\"]}");
    }
    conf.declareListenerCapabilities(8080, capa);
  }
  if (!conf.readCommandLine((int)args.size() - 1, args.data())){return 2;}
  std::thread(announce).detach();
  bool ok;
  if (mode == "threads"){
    ok = conf.runThreadPerConnection(serve);
  }else{
    ok = conf.runEventLoopServer([](Socket::Connection &c, Socket::Server &){serve(c);});
  }
  printf("DONE %s serverSocket=%d boundAddress=%s reason=%s\n", ok ? "true" : "false", (int)Util::Config::serverSocket,
         conf.boundAddress.toString().c_str(), Util::exitReasonCode);
  fflush(stdout);
  return ok ? 0 : 1;
}
