// Child operations on containers read from the input, owned and as views:
// the first byte picks the plain or the versioned form, later bytes the
// operations and their arguments.
#include "lib/defines.h"
#include "lib/mp4_generic.h"
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***){
  Util::debugLevel = DLVL_NONE;
  return 0;
}

namespace{
  struct Input{
    const uint8_t *p;
    size_t left;
    uint8_t byte(){
      if (!left){return 0;}
      --left;
      return *p++;
    }
    uint32_t number(){
      uint8_t k = byte();
      return (k & 0x80) ? 0xFFFFFFFFu - (k & 15) : (k & 15);
    }
  };

  template <class P> void run(P &box, Input &in, MP4::Box &child){
    for (int i = 0; i < 16 && in.left; ++i){
      switch (in.byte() % 5){
      case 0: box.countChildren(); break;
      case 1:{
        MP4::Box c = box.childAt(in.number());
        c.getType();
        break;
      }
      case 2: box.putChild(child, in.number()); break;
      case 3: (void)static_cast<MP4::parentBox &>(static_cast<MP4::Box &>(box)).firstChildOfType("free").boxedSize(); break;
      default: (void)static_cast<MP4::parentBox &>(static_cast<MP4::Box &>(box)).childrenOfType("free").size(); break;
      }
    }
  }
}// namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  if (size < 2){return 0;}
  Input in{data + 2, size - 2};
  bool full = data[0] & 1;
  size_t split = data[1] % (size - 1);
  std::string input((const char *)data + 2, split);
  MP4::Box box;
  MP4::Box child;
  child.setInt32(7, 0);
  if (!box.readFromString(input)){box.resetToEmpty();}
  in.p += split;
  in.left -= split;
  MP4::Box clone;
  clone.cloneFrom(box);
  MP4::Box view(clone);
  for (MP4::Box *b : {&box, &view}){
    Input again = in;
    if (full){
      run(static_cast<MP4::parentFullBox &>(*b), again, child);
    }else{
      run(static_cast<MP4::parentBox &>(*b), again, child);
    }
  }
  return 0;
}
