/// \file socket_buffer.cpp
/// The segmented byte buffer.
#include "socket.h"
#include "socket_internal.h"
#include "timing.h"
#include "url.h"
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Socket::Internal;

namespace Socket{

  // ------------------------------------------------------------------ Buffer

  bool string_compare(const char *a, const char *b, size_t n){return !memcmp(a, b, n);}

  // Parts end at a line feed until the owner changes splitter; with an empty splitter append()
  // cuts by size alone.
  Buffer::Buffer() : splitter("\n"){}

  size_t Buffer::size(){
    // consume() and users of get() leave drained strings behind, so empty parts at the old end go
    // first. get(), holds() and compact() rely on this to start at real data.
    while (!data.empty() && data.back().empty()){data.pop_back();}
    return data.size();
  }

  uint64_t Buffer::bytes() const{
    uint64_t total = 0;
    for (const std::string &p : data){total += p.size();}
    return total;
  }

  uint64_t Buffer::bytes(uint32_t max) const{
    uint64_t total = 0;
    for (const std::string &p : data){
      total += p.size();
      // Stopping here spares a walk over the remaining parts: two parts of 3000 bytes with a max
      // of 4096 give 4096.
      if (total >= max){return max;}
    }
    return total;
  }

  // Adds up parts from the oldest until one ends in the splitter, that part included. Parts of 2
  // and 5 bytes, the second ending in the splitter, give 7. The result is 0 when no part ends in
  // it or the splitter is empty.
  uint64_t Buffer::bytesToSplit() const{
    uint64_t total = 0;
    for (auto it = data.rbegin(); it != data.rend(); ++it){
      total += it->size();
      if (splitter.size() && it->size() >= splitter.size() &&
          string_compare(it->data() + it->size() - splitter.size(), splitter.data(), splitter.size())){
        return total;
      }
    }
    return 0;
  }

  bool Buffer::available(uint32_t count) const{
    uint64_t total = 0;
    for (auto it = data.rbegin(); it != data.rend(); ++it){
      total += it->size();
      if (total >= count){return true;}
    }
    return false;
  }

  bool Buffer::available(uint32_t count){
    size();
    // The cast picks the const overload; a plain call would choose this one again and never end.
    return static_cast<const Buffer *>(this)->available(count);
  }

  void Buffer::append(const std::string &newdata){append(newdata.data(), (uint32_t)newdata.size());}

  // Cuts the data into parts of at most 4096 bytes and pushes each to the front, the newest end. A
  // part also ends right after a splitter: with a line feed as splitter, five bytes with the line
  // feed third become parts of 3 and 2 bytes.
  void Buffer::append(const char *newdata, uint32_t len){
    const size_t sl = splitter.size();
    uint32_t p = 0;
    while (p < len){
      uint32_t i = 0;
      if (!sl){
        i = std::min<uint32_t>(len - p, 4096);
      }else{
        while (p + i < len && i < 4096){
          ++i;
          // i must reach sl first, or the compare would look at bytes before the start of this
          // part.
          if (i >= sl && string_compare(newdata + p + i - sl, splitter.data(), sl)){break;}
        }
      }
      if (!i){
        FAIL_MSG("Appended an empty string to buffer: aborting!");
        break;
      }
      data.push_front(std::string(newdata + p, i));
      p += i;
    }
    if (data.size() > 5000){
      WARN_MSG("Warning: After %d new bytes, buffer has %d parts containing over %u bytes!", (int)len,
               (int)data.size(), (unsigned)bytes(9000));
    }
  }

  // Reading starts at the back of data, so this comes out before everything already held, as one
  // part whatever its length.
  void Buffer::prepend(const std::string &newdata){data.push_back(newdata);}
  void Buffer::prepend(const char *newdata, uint32_t len){data.push_back(std::string(newdata, len));}

  std::string &Buffer::get(){
    // Per thread: callers may shorten the returned string in place.
    static thread_local std::string empty;
    if (!size()){
      empty.clear();
      return empty;
    }
    return data.back();
  }

  // Walks from the oldest part to the newest. Taking 5 bytes from "abc" and "defg" clears the
  // first and leaves "fg" in the second. A count beyond what is held stops at the end without an
  // error, so callers wanting an exact amount ask holds() first.
  void Buffer::consume(size_t count, bool take, std::string *target, Util::ResizeablePointer *targetPtr){
    for (auto it = data.rbegin(); it != data.rend() && count; ++it){
      size_t n = std::min(count, it->size());
      if (target){target->append(*it, 0, n);}
      if (targetPtr){targetPtr->append(it->data(), n);}
      if (take){
        if (n == it->size()){
          it->clear();
        }else{
          it->erase(0, n);
        }
      }
      count -= n;
    }
  }

  bool Buffer::holds(uint64_t count){
    size();
    // The range test precedes the cast, since 4294967297 would wrap to 1 and seem available.
    return count <= 0xFFFFFFFFu && available((uint32_t)count);
  }

  std::string Buffer::takeString(size_t count, bool take){
    // All or nothing: a short buffer gives an empty string and stays as it was, and no memory is
    // reserved for a count that can't be met.
    if (!holds(count)){return "";}
    std::string out;
    out.reserve(count);
    consume(count, take, &out, 0);
    return out;
  }

  std::string Buffer::remove(size_t count){return takeString(count, true);}
  std::string Buffer::copy(size_t count){return takeString(count, false);}

  void Buffer::remove(Util::ResizeablePointer &target, size_t count){
    if (!holds(count)){return;}
    // Room is made before any byte is taken, so a failed allocation loses no data.
    if (!target.allocate((uint32_t)(target.size() + count))){return;}
    consume(count, true, 0, &target);
  }

  // Unlike remove(), this accepts a short buffer and returns how many bytes were really added.
  size_t Buffer::copy(Util::ResizeablePointer &target, size_t count){
    if (!target.allocate((uint32_t)(target.size() + count))){return 0;}
    size_t before = target.size();
    consume(count, false, 0, &target);
    return target.size() - before;
  }

  void Buffer::skip(size_t count){consume(count, true, 0, 0);}
  void Buffer::clear(){data.clear();}

  bool Buffer::mergeOldest(){
    if (size() < 2){return false;}
    std::string oldest;
    oldest.swap(data.back());
    data.pop_back();
    // The older bytes go in front of the newer part to keep stream order.
    data.back().insert(0, oldest);
    return true;
  }

  // Joins small neighbours into parts of at least target bytes, the target growing with the total.
  // For 6000 parts of 100 bytes the target is 4096, so 41 parts make 4100 bytes and 147 parts
  // remain.
  bool Buffer::compact(){
    size_t partsBefore = size();
    uint64_t total = bytes();
    size_t target;
    if (total <= 4194304){
      target = 4096;
    }else if (total <= 16777216){
      target = 8192;
    }else if (total <= 33554432){
      target = 16384;
    }else if (total <= 268435456){
      target = 32768;
    }else{
      FAIL_MSG("Disconnecting socket with buffer containing more than 256MiB of data!");
      return false;
    }
    bool merged = false;
    // The oldest part is at the back; newer parts sit at lower indices.
    size_t i = data.size();
    while (i > 0){
      std::string &cur = data[--i];
      if (cur.size() >= target){continue;}
      cur.reserve(target);
      while (cur.size() < target && i > 0){
        std::string &next = data[--i];
        cur += next;
        next.clear();
        merged = true;
      }
    }
    if (!merged){
      FAIL_MSG("Disconnecting socket due to socket buffer compacting failure");
      return false;
    }
    // Emptied parts lie between full ones, where size() would not drop them.
    data.erase(std::remove_if(data.begin(), data.end(), [](const std::string &s){return s.empty();}), data.end());
    WARN_MSG("Compacted a %zub socket buffer of %zu parts into %zu parts", (size_t)total, partsBefore, data.size());
    return true;
  }

}// namespace Socket
