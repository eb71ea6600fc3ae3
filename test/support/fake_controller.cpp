/*
 * Encodes a record-table page byte by byte into a shared file mapping and pairs it with a UDP
 * socket on loopback. The page constructor works out sizes and offsets first, because the file
 * length depends on them, then writes the field table, the header counters and, if asked, the
 * ready bit. Setters find a field by name and write into the mapping. The controller object
 * publishes its socket address through those same setters. A failed setup leaves a null page, an
 * empty path or a socket of -1, which ok() reports.
 */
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
      // The high four bits pick the kind and the low four the size: 0x17 gives 7 + 1 = 8 bytes,
      // 0x34 gives 16 << 4 = 256. Other kinds have no default and give 0.
      uint8_t kind = type >> 4, x = type & 15;
      if (kind == 1 || kind == 2){return x + 1u;}
      if (kind == 3 || kind == 4){return 16u << x;}
      return 0;
    }

    // Code 1 means the default size, with no size bytes stored. Codes 2, 3 and 5 announce 1, 2 or
    // 4 size bytes, so the code minus one is their number. Type 0x40 defaults to 16 bytes, so a
    // size of 300 gives code 3.
    uint8_t widthCode(uint8_t type, uint32_t size){
      if (size == typeDefault(type)){return 1;}
      return size < 256 ? 2 : (size < 65536 ? 3 : 5);
    }

    // Copies with memcpy because values in the page can sit at unaligned addresses; the byte order
    // is the host's.
    template <typename T> void put(char *p, T v){memcpy(p, &v, sizeof(T));}
  }// namespace

  std::string controllerPagePath(const std::string &pageName){
    const char *tmp = getenv("TMP");
    if (!tmp){
      fprintf(stderr, "Controller fixture: TMP is not set; use a ScopedTmp first\n");
      return "";
    }
    std::string dir = std::string(tmp) + "/vorn";
    mkdir(dir.c_str(), 0755);
    // Page names begin with '/', so the path holds two slashes in a row.
    return dir + "/" + pageName;
  }

  namespace{
    // A new page file of len bytes, mapped; null on failure (reason on stderr).
    char *createPage(const std::string &path, size_t len){
      int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      // Truncating and then growing the file leaves it all zero, so header bytes and values that
      // are not written later read as 0.
      if (fd == -1 || ftruncate(fd, (off_t)len)){
        perror("Controller fixture page");
        if (fd != -1){close(fd);}
        return 0;
      }
      // A length of 0 cannot be mapped and also yields null, so PlainPage checks the byte count
      // before it takes null for a failure.
      void *m = len ? mmap(0, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : 0;
      close(fd);
      if (m == MAP_FAILED){
        perror("Controller fixture mmap");
        return 0;
      }
      return (char *)m;
    }
  }// namespace

  ControllerPage::ControllerPage(const std::string &pageName, const std::vector<ControllerField> &fields,
                                 uint32_t records, bool ready)
      : page(0), pageLen(0), recordStart(0), recordSize(0), recordCount(records){
    path = controllerPagePath(pageName);
    if (path.empty()){return;}
    // The field table starts at byte 36. An entry takes a length byte, the name, the type byte and
    // any size bytes, so udpApi needs 1 + 6 + 1 = 8. The default fields end at 36 + 70 = 106, and
    // their record is 536 bytes long. A field's offset is the record size reached before it is
    // added.
    uint32_t tableEnd = 36;
    for (const ControllerField &f : fields){
      uint32_t size = f.size ? f.size : typeDefault(f.type);
      placed.push_back({f.name, f.type, size, recordSize});
      tableEnd += 1 + (uint32_t)f.name.size() + widthCode(f.type, size);
      recordSize += size;
    }
    recordStart = tableEnd;
    pageLen = tableEnd + (size_t)recordSize * records;
    page = createPage(path, pageLen);
    if (!page){return;}

    char *p = page + 36;
    for (const Placed &f : placed){
      // The name length shares its byte with the three-bit code, so names must stay within 31
      // bytes. For udpApi with code 1 the byte is 6 * 8 + 1 = 49.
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
    put(page + 2, records);                  // RCount
    put(page + 6, recordSize);               // RSize
    put(page + 22, records);                 // Present
    put(page + 26, (uint16_t)tableEnd);      // Offset
    put(page + 28, (uint64_t)records);       // EndPos
    if (ready){setReady();}
  }

  ControllerPage::~ControllerPage(){
    if (page){munmap(page, pageLen);}
    if (path.size()){unlink(path.c_str());}
  }

  void ControllerPage::setReady(){
    if (page){page[0] |= 1;}
  }

  void ControllerPage::setReload(){
    if (page){page[0] |= 4;}
  }

  void ControllerPage::setCounters(uint64_t deleted, uint64_t endPos){
    if (!page){return;}
    put(page + 14, deleted);
    put(page + 28, endPos);
  }

  const ControllerPage::Placed *ControllerPage::find(const std::string &name) const{
    for (const Placed &f : placed){
      if (f.name == name){return &f;}
    }
    return 0;
  }

  char *ControllerPage::fieldAt(const std::string &name, uint32_t record) const{
    const Placed *f = find(name);
    // Null for an unknown name, a record out of range or an unmapped page, which turns the setters
    // into no-ops with a message. With the default fields and two records, cacheBytes of record 1
    // lies at 106 + 536 + 256 = 898.
    if (!page || !f || record >= recordCount){
      fprintf(stderr, "Controller fixture: no field %s in record %u\n", name.c_str(), record);
      return 0;
    }
    return page + recordStart + (size_t)record * recordSize + f->offset;
  }

  void ControllerPage::setInt(const std::string &name, int64_t value, uint32_t record){
    char *p = fieldAt(name, record);
    if (!p){return;}
    switch (find(name)->size){
    case 1: put(p, (int8_t)value); break;
    case 2: put(p, (int16_t)value); break;
    case 3:
      // Unlike the other widths, which use host order, three bytes go highest first: 0x012345 is
      // stored as 01 23 45.
      p[0] = (char)(value >> 16);
      p[1] = (char)(value >> 8);
      p[2] = (char)value;
      break;
    case 4: put(p, (int32_t)value); break;
    case 8: put(p, value); break;
    default: fprintf(stderr, "Controller fixture: %s has no integer width\n", name.c_str());
    }
  }

  void ControllerPage::setBytes(const std::string &name, const std::string &bytes, uint32_t record){
    char *p = fieldAt(name, record);
    if (!p){return;}
    uint32_t size = find(name)->size;
    // Shorter input leaves the rest of the old value in place, which is why setString pads to the
    // full size first.
    memcpy(p, bytes.data(), bytes.size() < size ? bytes.size() : size);
  }

  void ControllerPage::setString(const std::string &name, const std::string &value, uint32_t record){
    const Placed *f = find(name);
    // A field of size 0 must leave here, as size - 1 below would wrap around. An unknown name is
    // reported by setBytes.
    if (!f || !f->size){return setBytes(name, value, record);}
    std::string bytes = value.substr(0, (f->type >> 4) == 3 ? f->size - 1 : f->size);
    bytes.resize(f->size, '\0');
    setBytes(name, bytes, record);
  }

  PlainPage::PlainPage(const std::string &pageName, const std::string &bytes){
    std::string p = controllerPagePath(pageName);
    if (p.empty()){return;}
    char *m = createPage(p, bytes.size());
    if (!m && bytes.size()){return;}
    if (m){
      memcpy(m, bytes.data(), bytes.size());
      munmap(m, bytes.size());
    }
    // Set only on success, since ok() and the destructor take a non-empty path as the sign that
    // the page exists.
    path = p;
  }

  PlainPage::~PlainPage(){
    if (path.size()){unlink(path.c_str());}
  }

  std::vector<ControllerField> FakeController::defaultFields(){
    return {{"cachePath", 0x34, 0},   {"cacheBytes", 0x17, 0}, {"cachePercent", 0x17, 0},
            {"cacheSocket", 0x33, 0}, {"udpApi", 0x33, 0},     {"systemBoot", 0x17, 0}};
  }

  FakeController::FakeController(const std::vector<ControllerField> &fields, bool ready)
      : global("/VrnGlobalConfig", fields, 1, ready), sock(-1), udpPort(0){
    if (!global.ok() || !listen()){return;}
    if (global.hasField("udpApi")){setString("udpApi", udpApi());}
    if (global.hasField("systemBoot")){setInt("systemBoot", (int64_t)Util::wallClockMs());}
  }

  FakeController::~FakeController(){
    if (sock != -1){close(sock);}
  }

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
    // The port in the address is still 0, so the system picks a free one and getsockname reads it
    // back.
    if (bind(sock, (sockaddr *)&a, sizeof(a)) || getsockname(sock, (sockaddr *)&a, &l)){
      perror("FakeController bind");
      close(sock);
      sock = -1;
      return false;
    }
    udpPort = ntohs(a.sin_port);
    return true;
  }

  std::string FakeController::udpApi() const{return "udp://127.0.0.1:" + std::to_string(udpPort);}

  bool FakeController::receiveCommand(std::string &payload, uint64_t timeoutMs){
    if (sock == -1){return false;}
    uint64_t end = Util::monotonicMs() + timeoutMs;
    for (;;){
      // The remaining time is worked out anew each round, so interrupting signals do not extend
      // the wait. A timeout of 0 still picks up a datagram that is already queued.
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
