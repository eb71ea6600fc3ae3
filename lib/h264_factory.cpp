// The H.264 unit factories: the next unit of a buffer or a file as an object
// of the class for its type.
#include "lib/bitfields.h"
#include "lib/defines.h"
#include "lib/h264.h"
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace h264{
  // The file factory reads ahead at most this much for one Annex B unit.
  static const size_t maxAnnexBUnit = 1024 * 1024;

  static nalUnit *unitOfType(const char *p, size_t size){
    switch (size ? (uint8_t)p[0] & 0x1F : 0){
    case 1: case 5: case 19: return new codedSliceUnit(p, size);
    case 6: return new seiUnit(p, size);
    case 7: return new spsUnit(p, size);
    case 8: return new ppsUnit(p, size, 0);
    default: return new nalUnit(p, size);
    }
  }

  // Moves offset past the zeros and the 01 of a start code. False on a byte
  // above 1 among them.
  static bool skipStartCode(const char *data, size_t len, size_t &offset){
    if (offset >= len || data[offset]){return true;}
    for (size_t i = offset + 1; i < len; ++i){
      if (!data[i]){continue;}
      if (data[i] != 1){
        FAIL_MSG("Encountered bullshit AnnexB data..?");
        return false;
      }
      offset = i + 1;
      return true;
    }
    return true;
  }

  // Size of the unit at p: up to the zeros before the next 00 00 01; 0 when
  // no start code follows.
  static size_t annexBUnitSize(const char *p, size_t rem){
    for (size_t i = 1; i + 2 < rem; ++i){
      if (p[i] || p[i + 1] || p[i + 2] != 1){continue;}
      while (i > 0 && !p[i]){--i;}
      return i + 1;
    }
    return 0;
  }

  nalUnit *makeNalUnit(const char *data, size_t len, size_t &offset, bool annexB){
    if (annexB && !skipStartCode(data, len, offset)){return 0;}
    if (offset > len || len - offset < 4){
      WARN_MSG("Not at least 4 bytes available - cancelling");
      return 0;
    }
    size_t size;
    if (annexB){
      size = annexBUnitSize(data + offset, len - offset);
    }else{
      uint32_t L = Bit::btohl(data + offset);
      if (len - offset - 4 < L){
        WARN_MSG("Not at least 4+%u bytes available - cancelling", L);
        return 0;
      }
      offset += 4;
      size = L;
    }
    const char *p = data + offset;
    offset += size;
    if (!size){
      WARN_MSG("Cannot determine packet length - cancelling");
      return 0;
    }
    return unitOfType(p, size);
  }

  // Bytes from the current position to the end, or -1 when the file cannot seek.
  static long bytesLeft(FILE *file){
    long here = ftell(file);
    if (here < 0 || fseek(file, 0, SEEK_END)){return -1;}
    long end = ftell(file);
    if (end < 0 || fseek(file, here, SEEK_SET)){return -1;}
    return end - here;
  }

  static nalUnit *lengthPrefixedUnit(FILE *file, uint32_t L){
    long left = bytesLeft(file);
    if (left < 0){
      WARN_MSG("Cannot seek in the file; no length-prefixed unit read");
      return 0;
    }
    if ((uint64_t)left < L){
      WARN_MSG("Not at least 4+%u bytes available - cancelling", L);
      return 0;
    }
    std::unique_ptr<char[]> buf(new (std::nothrow) char[L ? L : 1]);
    if (!buf || (L && fread(buf.get(), 1, L, file) != L)){return 0;}
    if (L && ((uint8_t)buf[0] & 0x1F) == 7){return new spsUnit(buf.get(), L);}
    return new nalUnit(buf.get(), L);
  }

  static const char *findStartCode(const char *p, size_t n){
    for (size_t i = 0; i + 2 < n; ++i){
      if (!p[i] && !p[i + 1] && p[i + 2] == 1){return p + i;}
    }
    return 0;
  }

  static nalUnit *annexBFileUnit(FILE *file, const char *head){
    long start = ftell(file);
    if (start < 0){
      WARN_MSG("Cannot seek in the file; no Annex B unit read");
      return 0;
    }
    if (head[2] == 1){--start;}
    if (fseek(file, start, SEEK_SET)){return 0;}
    long left = bytesLeft(file);
    if (left <= 0){return 0;}
    size_t want = (size_t)left < maxAnnexBUnit ? (size_t)left : maxAnnexBUnit;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[want]);
    if (!buf){return 0;}
    size_t got = fread(buf.get(), 1, want, file);
    if (!got){return 0;}
    const char *next = findStartCode(buf.get(), got);
    size_t size;
    if (next){
      size = next - buf.get();
      if (size && !next[-1]){--size;}
    }else{
      if (got == maxAnnexBUnit && (size_t)left > got){
        FAIL_MSG("NAL Unit of over 1MB, unexpected behaviour until next AnnexB boundary in file");
        return 0;
      }
      size = got;
      if (size && !buf[size - 1]){--size;}
    }
    nalUnit *unit = unitOfType(buf.get(), size);
    if (fseek(file, start + (long)size, SEEK_SET)){
      delete unit;
      return 0;
    }
    return unit;
  }

  nalUnit *makeNalUnit(FILE *file, bool annexB){
    char head[4];
    if (!file || fread(head, 1, 4, file) != 4){return 0;}
    if (annexB){return annexBFileUnit(file, head);}
    return lengthPrefixedUnit(file, Bit::btohl(head));
  }
}// namespace h264
