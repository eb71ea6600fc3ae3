// UDP datagrams received per second on loopback: dispatched through the
// event loop, against a plain blocking recv loop in the same run. Senders run
// in threads of their own and keep the receiver busy, so the figure is the
// receiving side's capacity.
#include "lib/ev.h"
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace{
  const int SENDERS = 2;
  const size_t PAYLOAD = 64;

  /// A bound receiving socket on 127.0.0.1 and the threads that flood it.
  class Flood{
  public:
    Flood(){
      fd = socket(AF_INET, SOCK_DGRAM, 0);
      int size = 4 << 20;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
      sockaddr_in addr;
      memset(&addr, 0, sizeof(addr));
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof(addr);
      if (bind(fd, (sockaddr *)&addr, len) || getsockname(fd, (sockaddr *)&addr, &len)){
        close(fd);
        fd = -1;
        return;
      }
      for (int i = 0; i < SENDERS; ++i){senders.emplace_back([this, addr]{send(addr);});}
    }
    ~Flood(){
      running = false;
      for (std::thread &t : senders){t.join();}
      if (fd != -1){close(fd);}
    }
    int fd;

  private:
    void send(sockaddr_in to){
      int out = socket(AF_INET, SOCK_DGRAM, 0);
      char payload[PAYLOAD];
      memset(payload, 'u', sizeof(payload));
      while (running){sendto(out, payload, sizeof(payload), 0, (sockaddr *)&to, sizeof(to));}
      close(out);
    }
    std::atomic<bool> running{true};
    std::vector<std::thread> senders;
  };

  void BM_BlockingRecv(benchmark::State &state){
    Flood flood;
    if (flood.fd == -1){
      state.SkipWithError("no socket");
      return;
    }
    char buf[2048];
    // A short receive timeout only so that a stalled sender cannot hang us.
    timeval tv = {1, 0};
    setsockopt(flood.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int64_t received = 0;
    for (auto _ : state){
      if (recv(flood.fd, buf, sizeof(buf), 0) > 0){++received;}
    }
    state.SetItemsProcessed(received);
  }

  /// Dispatch through the loop. Argument 1: the read handler takes every
  /// datagram that is waiting, as a resident program's handler does; 0: one
  /// datagram per pass, the loop's whole cost on every datagram.
  void BM_EventLoopRecv(benchmark::State &state){
    Flood flood;
    if (flood.fd == -1){
      state.SkipWithError("no socket");
      return;
    }
    bool drain = state.range(0) != 0;
    Event::Loop loop;
    char buf[2048];
    int64_t received = 0;
    int fd = flood.fd;
    loop.addReadSocket(fd, [&](void *){
      while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0){
        ++received;
        if (!drain){break;}
      }
    }, 0);
    for (auto _ : state){loop.nextEvent(1000);}
    state.SetItemsProcessed(received);
  }
}// namespace

BENCHMARK(BM_BlockingRecv)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EventLoopRecv)->ArgName("drain")->Arg(1)->Arg(0)->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();
