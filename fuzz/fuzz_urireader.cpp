// The reader over an http source whose HEAD and GET answers are the input,
// served through a socket pair behind the client's connection; then the
// input as a link text from a remote document, which must never open a
// local source.
#include "lib/defines.h"
#include "lib/urireader.h"
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace{
  // Nothing listens there: a reconnect is refused at once.
  const char *const HOST = "127.0.0.1";
  const uint16_t PORT = 1;

  void readAnswers(const uint8_t *data, size_t size){
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv)){return;}
    size_t at = 0;
    while (at < size){
      ssize_t w = write(sv[1], data + at, size - at);
      if (w <= 0){break;}
      at += (size_t)w;
    }
    close(sv[1]);
    Socket::Connection peer(sv[0]);
    HTTP::URIReader r;
    r.downloader.retryCount = 1;
    r.downloader.dataTimeout = 1;
    r.downloader.setSocket(&peer);
    r.downloader.connectedHost = HOST;
    r.downloader.connectedPort = PORT;
    r.downloader.connectedTls = false;
    r.openUrl(HTTP::URL(std::string("http://") + HOST + ":" + std::to_string(PORT) + "/obj"));
    char *out;
    size_t len;
    for (int i = 0; i < 64 && !r.isEOF(); ++i){r.readSome(out, len, 4096);}
    r.getSize();
    r.isSeekable();
    r.downloader.setSocket(nullptr);
  }

  void openLink(const std::string &text){
    HTTP::URIReader r;
    r.openUrl(HTTP::URL(std::string("ftp://") + HOST + "/dir/doc"));
    HTTP::URL target = r.getURI().link(text);
    if (!target.isLocalPath() && target.protocol != "ftp" && !target.protocol.empty() && target.protocol != "file"){
      return;  // a remote target would go to the network
    }
    if (r.openUrl(text)){abort();}
  }
}// namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  Util::debugLevel = 0;
  readAnswers(data, size);
  openLink(std::string((const char *)data, size));
  return 0;
}
