// A 256 MiB download over loopback, HTTP (Python's http.server) and HTTPS
// (openssl s_server -WWW), by HTTP::Downloader::get into a counting sink
// and by curl into /dev/null, from the same servers in the same run.
#include "lib/downloader.h"
#include <benchmark/benchmark.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Each iteration is one complete download, timed by wall clock. The first call of setup() builds a
// static Setup, which writes the file, makes a certificate, starts both servers and waits for the
// TLS one; ours() and curl() call it before their loops, so none of that is timed. Setup's
// destructor stops the servers and removes the directory at process exit.
extern char **environ;

namespace{
  // 268435456 bytes. It has to stay a multiple of the 1 MiB block that Setup writes, or the file
  // comes out shorter than the size ours() checks for.
  const size_t FILE_SIZE = 256u << 20;

  struct CountingSink : public Util::DataCallback{
    size_t got = 0;
    void onData(const char *, size_t n) override{got += n;}
    size_t getDataCallbackPos() const override{return got;}
  };

  // Returns the child's pid, or 0 if it could not be started, which ~Setup takes as nothing to
  // stop. With outFd the child's stdout goes into a pipe whose read end the caller gets and must
  // close.
  pid_t spawn(const std::vector<std::string> &args, int *outFd){
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int p[2] = {-1, -1};
    if (outFd && pipe(p) == 0){
      posix_spawn_file_actions_adddup2(&fa, p[1], 1);
      posix_spawn_file_actions_addclose(&fa, p[0]);
    }
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (const std::string &a : args){argv.push_back((char *)a.c_str());}
    argv.push_back(0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &fa, 0, argv.data(), environ)){pid = 0;}
    posix_spawn_file_actions_destroy(&fa);
    if (outFd){
      // The parent drops its copy of the write end, otherwise a reader would never see end of file
      // after the child exits.
      close(p[1]);
      *outFd = p[0];
    }
    return pid;
  }

  // Binding with port 0 lets the kernel pick a free one, which getsockname reads back. The socket
  // is closed again so that the server can bind that port itself.
  int freePort(){
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    bind(s, (sockaddr *)&sa, sizeof(sa));
    getsockname(s, (sockaddr *)&sa, &len);
    close(s);
    return ntohs(sa.sin_port);
  }

  /// The servers and the file, made once for the whole run.
  struct Setup{
    std::string dir;
    pid_t http = 0, https = 0;
    int httpPort = 0, httpsPort = 0;
    Setup(){
      // curl inherits this environment and would send the plain HTTP case through a proxy.
      unsetenv("http_proxy");
      char tmpl[] = "/tmp/vorn_dlbench_XXXXXX";
      dir = mkdtemp(tmpl);
      {
        std::ofstream f(dir + "/big.bin", std::ios::binary);
        std::string block(1 << 20, 0);
        for (size_t i = 0; i < block.size(); ++i){block[i] = (char)(i * 131 + i / 7);}
        for (size_t i = 0; i < FILE_SIZE / block.size(); ++i){f.write(block.data(), block.size());}
      }
      std::string pki = "cd " + dir + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                        "-keyout key.pem -out cert.pem -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost "
                        ">/dev/null 2>&1";
      if (system(pki.c_str())){fprintf(stderr, "openssl could not make a certificate\n");}
      // The certificate is self-signed, so our client has to be told to trust it; curl gets the
      // same file through --cacert.
      Socket::addTrustedCaFile(dir + "/cert.pem");
      int out = -1;
      // Port 0 makes Python choose the port and -u keeps its banner from sitting in a buffer while
      // the loop below waits for it.
      http = spawn({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir}, &out);
      std::string banner;
      char ch;
      while (read(out, &ch, 1) == 1 && ch != '\n'){banner += ch;}
      close(out);
      size_t at = banner.find(" port ");
      // A banner such as "Serving HTTP on ... port 43567 (...)" gives 43567: 6 skips " port " and
      // atoi stops at the blank. Without the marker the port is 0.
      httpPort = at == std::string::npos ? 0 : atoi(banner.c_str() + at + 6);
      httpsPort = freePort();
      // DLBENCH_CIPHER names the suite the server insists on (to compare ciphers).
      const char *cipher = getenv("DLBENCH_CIPHER");
      std::string pick = cipher ? std::string(" -serverpref -cipher ") + cipher : "";
      // -WWW serves files relative to the working directory, hence the cd. The exec replaces the
      // shell, so the pid kept for SIGTERM is that of openssl.
      https = spawn({"sh", "-c", "cd " + dir + " && exec openssl s_server -quiet -WWW -accept 127.0.0.1:" +
                                     std::to_string(httpsPort) + " -cert cert.pem -key key.pem" + pick},
                    0);
      // Tries for about 5 seconds (100 times 50 ms) until the TLS port accepts. Python needs no
      // such wait, as its banner comes after it has bound its port.
      for (int i = 0; i < 100; ++i){
        Socket::Connection probe("127.0.0.1", httpsPort, false);
        if (probe.connected()){break;}
        usleep(50000);
      }
    }
    ~Setup(){
      for (pid_t p : {http, https}){
        if (p){
          kill(p, SIGTERM);
          waitpid(p, 0, 0);
        }
      }
      std::string rm = "rm -rf " + dir;
      if (system(rm.c_str())){}
    }
    // The TLS URL uses the name localhost because that is what the certificate was issued for.
    std::string url(bool tls) const{
      return tls ? "https://localhost:" + std::to_string(httpsPort) + "/big.bin"
                 : "http://127.0.0.1:" + std::to_string(httpPort) + "/big.bin";
    }
  };

  Setup &setup(){
    static Setup s;
    return s;
  }

  void ours(benchmark::State &state, bool tls){
    std::string url = setup().url(tls);
    for (auto _ : state){
      HTTP::Downloader d;
      CountingSink sink;
      // The byte count is checked too, so a transfer that ends early fails instead of passing as a
      // fast one.
      if (!d.get(HTTP::URL(url), "GET", 6, sink) || sink.got != FILE_SIZE){
        fprintf(stderr, "got %zu status %u %s\n", sink.got, d.statusNumber(), d.reasonText().c_str());
        state.SkipWithError("download failed");
      }
    }
    state.SetBytesProcessed(state.iterations() * FILE_SIZE);
  }

  // Each iteration starts a shell and a new curl process, and that start-up is part of the figure.
  void curl(benchmark::State &state, bool tls){
    std::string cmd = "curl -sS -o /dev/null " + std::string(tls ? "--cacert " + setup().dir + "/cert.pem " : "") +
                      setup().url(tls);
    for (auto _ : state){
      if (system(cmd.c_str())){state.SkipWithError("curl failed");}
    }
    state.SetBytesProcessed(state.iterations() * FILE_SIZE);
  }
}// namespace

// Real time is needed because curl works in a child process, whose CPU time is not charged to this
// one.
BENCHMARK_CAPTURE(ours, https, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(curl, https, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(ours, http, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(curl, http, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
