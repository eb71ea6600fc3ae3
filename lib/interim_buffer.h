/// \file interim_buffer.h
/// Stand-in for the growable byte buffer and the random-bytes helper of
/// lib/util until that component lands; removed then. Keeps the same names
/// and behaviour so that the socket code does not change when it goes.
#pragma once
#include "defines.h"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Util{
  // A byte buffer that either owns its memory from realloc or wraps memory of the caller, which it
  // neither grows nor frees. Throughout, len stays at or below maxSize.
  class ResizeablePointer{
  public:
    ResizeablePointer(){}
    // The wrapped memory counts as full from the start and must outlive this object.
    ResizeablePointer(void *ptr, size_t len) : ptr((char *)ptr), len(len), maxSize(len), external(true){}
    // A copy owns its bytes, even when the source only wraps them.
    ResizeablePointer(const ResizeablePointer &o){append(o.ptr, o.len);}
    ~ResizeablePointer(){
      if (ptr && !external){free(ptr);}
    }
    ResizeablePointer &operator=(const ResizeablePointer &o){
      if (this == &o){return *this;}
      truncate(0);
      append(o.ptr, o.len);
      return *this;
    }
    // Grows to exactly l bytes, without spare room. Growth may move the block, so pointers taken
    // earlier become invalid; on failure the old content stays.
    bool allocate(uint32_t l){
      if (l <= maxSize){return true;}
      if (external){
        FAIL_MSG("Attempt to resize read-only pointer, ignored");
        return false;
      }
      void *n = realloc(ptr, l);
      if (!n){
        FAIL_MSG("Could not allocate %u bytes of memory", l);
        return false;
      }
      ptr = (char *)n;
      maxSize = l;
      return true;
    }
    bool append(const void *p, size_t l){
      // Keeps the total within the 32 bits that allocate() takes: 4294967296 would be cast to 0.
      if (len + l >= 0x100000000ull){return false;}
      // A null p only counts bytes that the caller has already written behind the content, after
      // reserving room with allocate().
      if (!p){
        if (len + l > maxSize){
          FAIL_MSG("Pointer write went beyond allocated size! Memory corruption likely.");
          return false;
        }
        len += l;
        return true;
      }
      if (!allocate((uint32_t)(len + l))){return false;}
      if (l){memcpy(ptr + len, p, l);}
      len += l;
      return true;
    }
    bool append(const std::string &s){return append(s.data(), s.size());}
    bool assign(const void *p, size_t l){
      if (!allocate((uint32_t)l)){return false;}
      // memmove, because p may point into this buffer, as when only a part of it is kept.
      if (l){memmove(ptr, p, l);}
      len = l;
      return true;
    }
    bool assign(const std::string &s){return assign(s.data(), s.size());}
    void truncate(size_t l){
      if (l < len){len = l;}
    }
    void shift(size_t l){
      if (l >= len){
        len = 0;
        return;
      }
      memmove(ptr, ptr + l, len - l);
      len -= l;
    }
    void swap(ResizeablePointer &o){
      std::swap(ptr, o.ptr);
      std::swap(len, o.len);
      std::swap(maxSize, o.maxSize);
      // The flag must travel with its pointer, or the destructor would free wrapped memory or leak
      // its own.
      std::swap(external, o.external);
    }
    size_t size() const{return len;}
    size_t capacity() const{return maxSize;}
    // Null until something is allocated, and no terminating NUL is added, so use it together with
    // size().
    operator char *(){return ptr;}
    operator void *(){return ptr;}
    operator const char *() const{return ptr;}
    bool operator==(const ResizeablePointer &o) const{
      return len == o.len && (!len || !memcmp(ptr, o.ptr, len));
    }
    bool operator<(const ResizeablePointer &o) const{
      // Length decides first, so "b" sorts before "aa"; bytes are compared only between equal
      // lengths.
      if (len != o.len){return len < o.len;}
      return len && memcmp(ptr, o.ptr, len) < 0;
    }

  private:
    char *ptr = 0;
    uint64_t len = 0;
    uint64_t maxSize = 0;
    bool external = false;
  };

  inline void fillRandom(void *buf, size_t n){
    size_t got = 0;
    FILE *f = fopen("/dev/urandom", "rb");
    if (f){
      got = fread(buf, 1, n, f);
      fclose(f);
    }
    // Covers a failed open as well as a short read; bytes already read are kept.
    if (got < n){
      WARN_MSG("Reading random data failed - generating using rand() as backup");
      for (size_t i = got; i < n; ++i){((unsigned char *)buf)[i] = rand() % 255;}
    }
  }
}// namespace Util
