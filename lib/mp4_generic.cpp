/*
 * Finds, counts, inserts and dumps the child boxes and table entries laid end to end in an MP4
 * box, and builds the full box and container classes on those helpers. ChildWalk checks sizes and
 * serves counting, searching and dumping, while stepOver turns an index into a payload position
 * for childAt and putBoxAt. A write counts the children first, steps to the place, fills gaps with
 * placeholders and then sets the child. Nothing is cached: counts and positions come from the
 * box's bytes on each call, so a position should not be kept across a resize.
 */
#include "mp4_generic.h"
#include "bitfields.h"
#include "defines.h"
#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace MP4{
  ChildWalk::ChildWalk(const Box &parent, uint64_t start)
      : box(parent), extent(parent.payloadExtent()), pos(start), badSize(0), bad(false){}

  // The box that breaks the walk is still handed out once, so a caller that must not use it has to
  // ask broken() after each step. With 40 payload bytes and sizes 16 and 30, the second call gives
  // at = 16, finds 30 > 24 and returns true; the third returns false.
  bool ChildWalk::next(uint64_t &at){
    if (bad || pos + 8 > extent){return false;}
    at = pos;
    uint64_t size = box.getBoxLen(pos);
    // A 32-bit size field of 1 means that a 64-bit size follows the type, hence the longer header.
    uint64_t header = Bit::btohl(box.payloadStart() + pos) == 1 ? 16 : 8;
    if (size < header || size > extent - pos){
      bad = true;
      badSize = size;
      pos = extent;
    }else{
      pos += size;
    }
    return true;
  }

  // With n equal to the number of children this gives the append position: sizes 16 and 24 with n
  // = 2 yield 40.
  uint64_t stepOver(const Box &box, uint64_t pos, uint64_t n){
    uint64_t extent = box.payloadExtent();
    for (uint64_t i = 0; i < n && pos + 8 <= extent; ++i){
      uint64_t size = box.getBoxLen(pos);
      if (!size){break;}
      if (size > extent - pos){return extent;}
      pos += size;
    }
    return pos;
  }

  std::string dumpLine(uint32_t indent, const std::string &text){return std::string(indent, ' ') + text + "\n";}

  std::string dumpHeader(const Box &box, uint32_t indent, const char *label){
    return dumpLine(indent, std::string(label) + std::to_string(box.boxedSize()) + ")");
  }

  // With 30 payload bytes, first 8, width 8 and count 5, (30 - 8) / 8 gives 2. The comparison
  // keeps the unsigned subtraction from wrapping; width must not be 0.
  uint32_t entriesInside(const Box &box, uint64_t first, uint64_t width, uint32_t count){
    uint64_t extent = box.payloadExtent();
    uint64_t fit = extent > first ? (extent - first) / width : 0;
    return (uint32_t)std::min<uint64_t>(count, fit);
  }

  std::string entriesPastEnd(uint32_t indent, uint32_t count, uint32_t listed){
    if (listed >= count){return "";}
    return std::string(indent, ' ') + "(" + std::to_string(count - listed) + " entries past the end of the box)\n";
  }

  bool insertZeros(Box &box, uint64_t at, uint64_t len){
    // resizeRegion counts from the start of the raw box, so the header length is added to the
    // payload index.
    uint64_t raw = box.payloadStart() - box.rawData() + at;
    if (len > 0xFFFFFFFFull || raw > 0xFFFFFFFFull || !box.resizeRegion(raw, 0, len)){return false;}
    // An insertion inside the box leaves the moved bytes' old copies there.
    memset(box.rawData() + raw, 0, len);
    return true;
  }

  bool insertPlaceholders(Box &box, uint64_t at, uint64_t n, bool errorBoxes){
    if (!insertZeros(box, at, n * 8)){return false;}
    if (errorBoxes){
      char *p = box.payloadStart() + at;
      // Octal 010 is 8: each placeholder is a bare header holding its own size, so a walk steps
      // over it like a box.
      for (uint64_t i = 0; i < n; ++i){memcpy(p + 8 * i, "\000\000\000\010erro", 8);}
    }
    return true;
  }

  void setFixedBytes(Box &box, const std::string &bytes, size_t index, size_t size){
    for (size_t i = 0; i < size; ++i){box.setInt8(i < bytes.size() ? bytes[i] : 0, index + i);}
  }

  std::string getFixedBytes(Box &box, size_t index, size_t size){
    std::string out;
    for (size_t i = 0; i < size; ++i){out += (char)box.getInt8(index + i);}
    return out;
  }

  // Clamps instead of growing the box: index 6 and size 10 in a 12-byte payload give 6 bytes.
  std::string bytesPresent(const Box &box, uint64_t index, uint64_t size){
    uint64_t extent = box.payloadExtent();
    if (index >= extent){return "";}
    return std::string(box.payloadStart() + index, std::min(size, extent - index));
  }

  // Below count the child at n is replaced, at count the new one is appended. For count 2 and n 5
  // it steps over 2 boxes, inserts 3 placeholders and sets the child 24 bytes further on.
  bool putBoxAt(Box &box, uint64_t start, uint32_t count, Box &child, uint32_t n, bool errorPlaceholders){
    uint64_t pos = stepOver(box, start, std::min(count, n));
    if (n > count){
      if (!insertPlaceholders(box, pos, n - count, errorPlaceholders)){return false;}
      pos += (uint64_t)(n - count) * 8;
    }
    box.setBox(child, pos);
    return true;
  }

  std::string boxDumps(Box &box, uint64_t start, uint32_t count, uint32_t indent){
    std::string out;
    ChildWalk walk(box, start);
    uint64_t at, bad, extent = box.payloadExtent();
    uint32_t listed = 0;
    // Testing broken() after next() leaves out a box that does not fit, so it is reported among
    // the missing entries.
    while (listed < count && walk.next(at) && !walk.broken(bad)){
      Box entry(box.payloadStart() + at, false, extent - at);
      out += entry.toPrettyString(indent);
      ++listed;
    }
    return out + entriesPastEnd(indent, count, listed);
  }

  namespace{
    // A last box that does not fit is counted too, so childAt can still reach it.
    uint32_t countFrom(const Box &box, uint64_t start){
      ChildWalk walk(box, start);
      uint64_t at, bad;
      uint32_t count = 0;
      while (walk.next(at)){++count;}
      if (walk.broken(bad)){
        WARN_MSG("Invalid box of size %zu; aborting reading rest of box contents", (size_t)bad);
      }
      return count;
    }

    // Callers in one thread share this view; it is reset on each call, so a reference from an
    // earlier call shows the new state.
    Box &errorView(){
      thread_local Box view(errorBox());
      return view = errorBox();
    }

    std::string childDumps(Box &box, uint64_t start, uint32_t indent){
      std::string out;
      ChildWalk walk(box, start);
      uint64_t at, bad;
      uint64_t extent = box.payloadExtent();
      while (walk.next(at)){
        Box child(box.payloadStart() + at, false, extent - at);
        out += child.toPrettyString(indent);
      }
      if (walk.broken(bad)){
        WARN_MSG("Invalid box of size %zu; aborting reading rest of box contents", (size_t)bad);
      }
      return out;
    }

    std::string headerLine(const Box &box, uint32_t indent, const std::string &label){
      return std::string(indent, ' ') + label + " (" + std::to_string(box.boxedSize()) + ")\n";
    }
  }// namespace

  fullBox::fullBox(){setVersion(0);}
  void fullBox::setVersion(char newVersion){setInt8(newVersion, 0);}
  uint8_t fullBox::getVersion() const{return Box::getInt8(0);}
  void fullBox::setFlags(uint32_t newFlags){setInt24(newFlags, 1);}
  uint32_t fullBox::getFlags() const{return Box::getInt24(1);}

  std::string fullBox::toPrettyString(uint32_t indent){
    std::string pad(indent + 1, ' ');
    return pad + "Version: " + std::to_string(getVersion()) + "\n" + pad + "Flags: " + std::to_string(getFlags()) + "\n";
  }

  parentBox::parentBox(){}
  uint32_t parentBox::countChildren(){return countFrom(*this, 0);}

  Box &parentBox::childAt(uint32_t index, bool force){
    // Forcing skips the count, and with it the walk over the children and its warning.
    if (!force && index > countChildren()){return errorView();}
    return getBox(stepOver(*this, 0, index));
  }

  void parentBox::putChild(Box &newChild, uint32_t index){putBoxAt(*this, 0, countChildren(), newChild, index, false);}

  Box parentBox::firstChildOfType(const char *boxName){
    ChildWalk walk(*this, 0);
    uint64_t at;
    while (walk.next(at)){
      Box child(payloadStart() + at, false, payloadExtent() - at);
      if (child.isType(boxName)){return child;}
    }
    return errorBox();
  }

  std::deque<Box> parentBox::childrenOfType(const char *boxName){
    std::deque<Box> found;
    ChildWalk walk(*this, 0);
    uint64_t at;
    while (walk.next(at)){
      Box child(payloadStart() + at, false, payloadExtent() - at);
      if (child.isType(boxName)){found.push_back(child);}
    }
    return found;
  }

  std::string parentBox::toPrettyString(uint32_t indent){
    return headerLine(*this, indent, "[" + getType() + "] Container Box") + childDumps(*this, 0, indent + 1);
  }

  // Counting, stepping and inserting must all start at 4; from 0 the version and flags would be
  // read as a box size.
  uint32_t parentFullBox::countChildren(){return countFrom(*this, 4);}

  Box &parentFullBox::childAt(uint32_t index){
    if (index > countChildren()){return errorView();}
    return getBox(stepOver(*this, 4, index));
  }

  void parentFullBox::putChild(Box &newChild, uint32_t index){putBoxAt(*this, 4, countChildren(), newChild, index, false);}

  std::string parentFullBox::toPrettyString(uint32_t indent, std::string label){
    return headerLine(*this, indent, label) + fullBox::toPrettyString(indent) + childDumps(*this, 4, indent + 1);
  }

// Each use defines a constructor that only sets the type code; the class itself is declared in the
// header.
#define VORN_CONTAINER(CLASS, CODE)                                                                \
  CLASS::CLASS(){setType(CODE);}
  VORN_CONTAINER(MOOV, "moov")
  VORN_CONTAINER(MVEX, "mvex")
  VORN_CONTAINER(TRAK, "trak")
  VORN_CONTAINER(EDTS, "edts")
  VORN_CONTAINER(UDTA, "udta")
  VORN_CONTAINER(TREF, "tref")
  VORN_CONTAINER(MDIA, "mdia")
  VORN_CONTAINER(MINF, "minf")
  VORN_CONTAINER(DINF, "dinf")
  VORN_CONTAINER(STBL, "stbl")
  VORN_CONTAINER(GMHD, "gmhd")
  VORN_CONTAINER(WAVE, "wave")
  VORN_CONTAINER(MFRA, "mfra")
#undef VORN_CONTAINER
}// namespace MP4
