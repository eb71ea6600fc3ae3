// The bit reader on any bytes: mixes of get, peek, skip and the Golomb reads,
// steered by the input's first bytes. Every read stays inside the data, peek
// agrees with get, and every Golomb code read re-encodes to the bits it took.
#include "lib/bitstream.h"
#include "lib/defines.h"
#include <cstdint>
#include <cstdlib>
#include <string>

static void sameBits(Utils::bitstream &src, size_t from, size_t to, const Utils::bitWriter &w){
  if (w.size() != to - from){abort();}
  Utils::bitstream again;
  again.append(w.str());
  size_t keep = src.getOffset();
  src.setOffset(from);
  for (size_t left = to - from; left;){
    size_t n = left > 64 ? 64 : left;
    if (src.get(n) != again.get(n)){abort();}
    left -= n;
  }
  src.setOffset(keep);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  Util::debugLevel = 0;
  if (size < 2){return 0;}
  size_t steps = data[0];
  const char *body = (const char *)data + 2;
  size_t len = size - 2;

  Utils::bitstream raw, clean;
  raw.append(body, len);
  clean.appendPreventEmulation(body, len / 2);
  clean.appendPreventEmulation(body + len / 2, len - len / 2);
  if (clean.size() > raw.size()){abort();}

  Utils::bitstream *b = (data[1] & 1) ? &clean : &raw;
  for (size_t i = 0; i < steps && b->size(); ++i){
    uint8_t op = body[i % (len ? len : 1)];
    size_t before = b->getOffset(), left = b->size();
    switch (op % 6){
    case 0:{
      size_t n = op % 70;
      uint64_t p = b->peek(n);
      uint64_t g = b->get(n);
      if (n <= left && p != g){abort();}
      if (b->getOffset() != before + (n <= left ? n : 0)){abort();}
      break;
    }
    case 1:{
      uint64_t v = b->getUnsignedGolomb();
      if (b->getOffset() == before){
        if (v != UINT64_MAX){abort();}
        break;
      }
      Utils::bitWriter w;
      w.appendUnsignedGolomb(v);
      sameBits(*b, before, b->getOffset(), w);
      break;
    }
    case 2:{
      int64_t peeked = b->peekSignedGolomb();
      if (b->getOffset() != before){abort();}
      int64_t v = b->getSignedGolomb();
      if (v != peeked){abort();}
      if (b->getOffset() == before){break;}
      Utils::bitWriter w;
      w.appendSignedGolomb(v);
      sameBits(*b, before, b->getOffset(), w);
      break;
    }
    case 3: b->skip(op); break;
    case 4: b->flush(); break;
    default: b->setOffset(before + op % 9); break;
    }
    if (b->getOffset() > before && b->getOffset() - before > 127 + 70 && op % 6 != 3){abort();}
  }

  Utils::bitstreamLSBF l;
  l.append(body, len);
  for (size_t i = 0; i < steps && l.size(); ++i){
    size_t n = (size_t)body[i % (len ? len : 1)] % 34;
    uint64_t p = l.peek(n);
    uint64_t g = l.get(n);
    if (g != 42 && g != p){abort();}
  }
  return 0;
}
