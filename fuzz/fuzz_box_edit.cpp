// Box edits with chosen arguments on an owned box and on a view: an owned
// box's size field stays within its bytes, a view never writes outside its
// extent, and the error box still reads 00 00 00 08 "erro".
#include "fuzz/fuzz_check.h"
#include "lib/defines.h"
#include "lib/mp4.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Sees the bytes a box holds (box classes add no data, so any box is one).
struct Inspect : MP4::Box{
  uint32_t held() const{return allocatedSize;}
  bool owned() const{return managed;}
};

extern "C" int LLVMFuzzerInitialize(int *, char ***){
  Util::debugLevel = DLVL_NONE;
  return 0;
}

struct Input{
  const uint8_t *p;
  size_t left;
  uint8_t byte(){
    if (!left){return 0;}
    --left;
    return *p++;
  }
  // Mostly small numbers, sometimes the edges of 32 and 64 bits (indexes
  // there lie past any box, so growth to them is refused, not allocated).
  size_t number(){
    uint8_t k = byte();
    switch (k >> 6){
    case 0: return k & 63;
    case 1: return ((k & 63) << 8) | byte();
    case 2: return (size_t)0xFFFFFFFF - (k & 7);
    default: return (size_t)-1 - (k & 63);
    }
  }
};

// An owned box may declare more than it holds only until its first resize
// (a clone of a cut view); once its size fits its bytes it keeps fitting.
static bool fits(MP4::Box &b){
  const Inspect &in = (const Inspect &)b;
  return !in.owned() || b.boxedSize() <= in.held();
}

static void checkBox(MP4::Box &b, bool &fitted){
  if (fitted){check(fits(b), "owned box declares more than it holds");}
  fitted = fits(b);
  MP4::Box view(b);
  check(!memcmp(view.getBox((size_t)-1).rawData(), "\0\0\0\010erro", 8), "error box changed");
}

static void edit(MP4::Box &b, Input &in){
  bool fitted = fits(b);
  for (int ops = 0; ops < 48 && in.left; ++ops){
    uint8_t op = in.byte();
    size_t a = in.number();
    switch (op % 12){
    case 0: b.getBox(a).setInt8(in.byte(), in.number()); break;
    case 1: b.getBoxLen(a); break;
    case 2:{
      MP4::Box child(b.getBox(in.number()));
      b.setBox(child, a);
      break;
    }
    case 3:{
      MP4::Box fresh;
      fresh.setInt32(in.number(), in.number());
      b.setBox(fresh, a);
      break;
    }
    case 4:{
      std::string text(in.number() & 255, (char)in.byte());
      b.setString(text, a);
      break;
    }
    case 5:{
      size_t oldLen = in.number(), newLen = in.number() & 4095;
      // Raw positions near 4 GiB would be a legitimate 4 GiB growth: go past it.
      b.resizeRegion(a > 0xFFFFFF ? a + 16 : a, oldLen, in.byte() & 1 ? newLen : (size_t)-1 - in.byte());
      break;
    }
    case 6:{
      const char *s = b.getString(a);
      check(s && strlen(s) <= b.boxedSize(), "string runs outside the box");
      check(b.getStringLen(a) <= b.boxedSize(), "string length outside the box");
      break;
    }
    case 7: b.setInt16(in.number(), a); break;
    case 8: b.setInt64(in.number(), a); break;
    case 9: b.getInt24(a); ((const MP4::Box &)b).getInt64(a); break;
    case 10: b.setString((const char *)in.p, std::min<size_t>(in.left, in.number() & 63), a); break;
    case 11: b.setInt8(in.byte(), a); break;
    }
    checkBox(b, fitted);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  if (size < 8){return 0;}
  Input in{data, size};
  // The first bytes give the box: its declared size and the bytes held.
  size_t held = 8 + (in.byte() % 120);
  std::string bytes;
  for (size_t i = 0; i < held; ++i){bytes += (char)in.byte();}
  bytes[0] = bytes[1] = 0;
  std::string guarded = std::string(16, 'G') + bytes + std::string(16, 'G');

  MP4::Box owned;
  std::string copy = bytes;
  if (owned.readFromString(copy)){edit(owned, in);}

  // A view over the middle of a buffer: both guards stay as they were.
  MP4::Box view(&guarded[16], false, held);
  edit(view, in);
  check(guarded.compare(0, 16, std::string(16, 'G')) == 0, "view wrote before its bytes");
  check(guarded.compare(16 + held, 16, std::string(16, 'G')) == 0, "view wrote past its extent");

  MP4::Box clone;
  clone.cloneFrom(view);
  edit(clone, in);
  return 0;
}
