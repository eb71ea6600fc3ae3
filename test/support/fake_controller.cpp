#include "fake_controller.h"
#include "lib/timing.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VornTest{
  namespace{
    // The controller's own rules for sizes, kept apart from the library's so
    // that the page is a second, independent rendering of the layout.
    uint32_t typeDefault(uint8_t type){
      uint8_t kind = type >> 4, x = type & 15;
      if (kind == 1 || kind == 2){return x + 1u;}
      if (kind == 3 || kind == 4){return 16u << x;}
      return 0;
    }

    uint8_t widthCode(uint8_t type, uint32_t size){
      if (size == typeDefault(type)){return 1;}
      return size < 256 ? 2 : (size < 65536 ? 3 : 5);
    }

    template <typename T> void put(char *p, T v){memcpy(p, &v, sizeof(T));}
  }// namespace

  std::vector<ControllerField> FakeController::defaultFields(){
    return {{"cachePath", 0x34, 0},   {"cacheBytes", 0x17, 0}, {"cachePercent", 0x17, 0},
            {"cacheSocket", 0x33, 0}, {"udpApi", 0x33, 0},     {"systemBoot", 0x17, 0}};
  }

  FakeController::FakeController(const std::vector<ControllerField> &fields, bool ready)
      : page(0), pageLen(0), recordStart(0), sock(-1), udpPort(0){
    if (!listen()){return;}
    if (!publish(fields, ready)){return;}
    if (find("udpApi")){setString("udpApi", udpApi());}
    if (find("systemBoot")){setInt("systemBoot", (int64_t)Util::wallClockMs());}
  }

  FakeController::~FakeController(){
    if (page){munmap(page, pageLen);}
    if (path.size()){unlink(path.c_str());}
    if (sock != -1){close(sock);}
  }

  bool FakeController::ok() const{return page && sock != -1;}

  bool FakeController::listen(){
    sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock == -1){
      perror("FakeController socket");
      return false;
    }
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof(a);
    if (bind(sock, (sockaddr *)&a, sizeof(a)) || getsockname(sock, (sockaddr *)&a, &l)){
      perror("FakeController bind");
      close(sock);
      sock = -1;
      return false;
    }
    udpPort = ntohs(a.sin_port);
    return true;
  }

  bool FakeController::publish(const std::vector<ControllerField> &fields, bool ready){
    const char *tmp = getenv("TMP");
    if (!tmp){
      fprintf(stderr, "FakeController: TMP is not set; use a ScopedTmp first\n");
      return false;
    }
    std::string dir = std::string(tmp) + "/vorn";
    mkdir(dir.c_str(), 0755);
    path = dir + "/" + "/VrnGlobalConfig";

    uint32_t tableEnd = 36, rsize = 0;
    for (const ControllerField &f : fields){
      uint32_t size = f.size ? f.size : typeDefault(f.type);
      placed.push_back({f.name, f.type, size, rsize});
      tableEnd += 1 + (uint32_t)f.name.size() + widthCode(f.type, size);
      rsize += size;
    }
    recordStart = tableEnd;
    pageLen = tableEnd + rsize;

    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1 || ftruncate(fd, (off_t)pageLen)){
      perror("FakeController page");
      if (fd != -1){close(fd);}
      return false;
    }
    void *m = mmap(0, pageLen, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED){
      perror("FakeController mmap");
      return false;
    }
    page = (char *)m;

    char *p = page + 36;
    for (const Placed &f : placed){
      uint8_t code = widthCode(f.type, f.size);
      *p++ = (char)((f.name.size() << 3) | code);
      memcpy(p, f.name.data(), f.name.size());
      p += f.name.size();
      *p++ = (char)f.type;
      if (code == 2){*p = (char)f.size;}
      if (code == 3){put(p, (uint16_t)f.size);}
      if (code == 5){put(p, (uint32_t)f.size);}
      p += code - 1;
    }
    page[1] = 36;
    put(page + 2, (uint32_t)1);         // RCount
    put(page + 6, rsize);               // RSize
    put(page + 22, (uint32_t)1);        // Present
    put(page + 26, (uint16_t)tableEnd); // Offset
    put(page + 28, (uint64_t)1);        // EndPos
    if (ready){setReady();}
    return true;
  }

  void FakeController::setReady(){
    if (page){page[0] |= 1;}
  }

  const FakeController::Placed *FakeController::find(const std::string &name) const{
    for (const Placed &f : placed){
      if (f.name == name){return &f;}
    }
    return 0;
  }

  void FakeController::setInt(const std::string &name, int64_t value){
    const Placed *f = find(name);
    if (!page || !f){
      fprintf(stderr, "FakeController: no field %s\n", name.c_str());
      return;
    }
    char *p = page + recordStart + f->offset;
    switch (f->size){
    case 1: put(p, (int8_t)value); break;
    case 2: put(p, (int16_t)value); break;
    case 3:
      p[0] = (char)(value >> 16);
      p[1] = (char)(value >> 8);
      p[2] = (char)value;
      break;
    case 4: put(p, (int32_t)value); break;
    case 8: put(p, value); break;
    default: fprintf(stderr, "FakeController: %s has no integer width\n", name.c_str());
    }
  }

  void FakeController::setBytes(const std::string &name, const std::string &bytes){
    const Placed *f = find(name);
    if (!page || !f){
      fprintf(stderr, "FakeController: no field %s\n", name.c_str());
      return;
    }
    memcpy(page + recordStart + f->offset, bytes.data(), bytes.size() < f->size ? bytes.size() : f->size);
  }

  void FakeController::setString(const std::string &name, const std::string &value){
    const Placed *f = find(name);
    if (!f || !f->size){return setBytes(name, value);}
    std::string bytes = value.substr(0, (f->type >> 4) == 3 ? f->size - 1 : f->size);
    bytes.resize(f->size, '\0');
    setBytes(name, bytes);
  }

  std::string FakeController::udpApi() const{return "udp://127.0.0.1:" + std::to_string(udpPort);}

  bool FakeController::receiveCommand(std::string &payload, uint64_t timeoutMs){
    if (sock == -1){return false;}
    uint64_t end = Util::monotonicMs() + timeoutMs;
    for (;;){
      uint64_t now = Util::monotonicMs();
      pollfd pf = {sock, POLLIN, 0};
      int r = poll(&pf, 1, now >= end ? 0 : (int)(end - now));
      if (r == -1 && errno == EINTR){continue;}
      if (r <= 0){return false;}
      char buf[65536];
      ssize_t n = recv(sock, buf, sizeof(buf), 0);
      if (n < 0){return false;}
      payload.assign(buf, (size_t)n);
      return true;
    }
  }
}// namespace VornTest
