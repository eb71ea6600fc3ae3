// A record table laid over bytes of known length, as a page from another
// process is: every field of a window of records is read and written back,
// then the table is copied into a fresh one.
#include "lib/util.h"
#include <cstdint>
#include <vector>

static void visit(Util::RelAccX &t, int depth);

static void visitField(Util::RelAccX &t, const std::string &name, uint64_t n, int depth){
  Util::RelAccXFieldData f = t.getFieldData(name);
  Util::FieldAccX acc = t.fieldAccessor(name);
  volatile uint64_t sink = t.getInt(f, n) + t.getBool(f, n) + t.getSize(name, n) + acc.uint(n) + acc.string(n).size();
  char *p = t.getPointer(f, n);
  if (p && f.size){sink = sink + (uint8_t)p[0] + (uint8_t)p[f.size - 1];}
  (void)sink;
  uint8_t kind = f.type & 0xF0;
  if (!kind && p && depth < 3){
    Util::RelAccX nested(p, false, f.size);
    visit(nested, depth + 1);
  }
  if (kind == 0x30 || kind == 0x40){
    t.setString(f, acc.string(n), n);
    acc.set(std::string("fuzzed text"), n);
  }
  if (kind == 0x10 || kind == 0x20){acc.set(t.getInt(f, n) + 1, n);}
}

static void visit(Util::RelAccX &t, int depth){
  if (!t.isReady()){return;}
  uint64_t first = t.getDeleted(), end = t.getEndPos();
  std::vector<uint64_t> records = {0, 1, first, first + 1, end - 1, end, t.getRCount(), UINT64_MAX};
  for (const std::string &name : t.getFieldNames()){
    for (uint64_t n : records){visitField(t, name, n, depth);}
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***){
  Util::debugLevel = DLVL_NONE;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  if (!size){return 0;}
  // An exact-size heap copy: any read past the area is caught.
  std::vector<char> area(data, data + size);
  Util::RelAccX t(area.data(), false, area.size());
  visit(t, 0);
  // A compact copy into a fresh table over an area of the same size, as a
  // reader that keeps a private copy of a page would make.
  std::vector<char> copyArea(area.size() + 36, 0);
  Util::RelAccX copy(copyArea.data(), false, copyArea.size());
  copy.initFrom(t);
  visit(copy, 0);
  return 0;
}
