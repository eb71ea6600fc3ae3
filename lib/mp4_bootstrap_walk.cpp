// Walks over the strings, string lists and nested boxes of the bootstrap
// boxes, whose fields after the fixed head have no fixed positions.
#include "mp4_bootstrap.h"
#include "defines.h"
#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace MP4{
  // Adds bytes only at the end, so nothing stored moves. A box that is already long enough
  // succeeds, even a view.
  bool reachPayload(Box &box, uint64_t end){
    uint64_t extent = box.payloadExtent();
    if (end <= extent){return true;}
    return insertZeros(box, extent, end - extent);
  }

  bool BootstrapWalk::exists(){
    if (good && pos >= box->payloadExtent()){good = reachPayload(*box, pos + 1);}
    return good;
  }

  uint8_t BootstrapWalk::countByte(){
    if (!exists()){return 0;}
    return box->getInt8(pos++);
  }

  bool BootstrapWalk::wholeString(uint64_t &len) const{
    uint64_t extent = box->payloadExtent();
    if (!good || pos >= extent){return false;}
    len = box->getStringLen(pos);
    // The NUL sits at pos + len and must lie inside: with an extent of 10 and pos 6, length 3
    // passes and length 4 does not.
    return pos + len < extent;
  }

  bool BootstrapWalk::skipStrings(uint64_t n){
    uint64_t len = 0;
    for (uint64_t i = 0; i < n && good; ++i){
      // Asked for each string, so a count of 3 at the very end of the box grows three empty
      // strings.
      if (!exists()){break;}
      // Without its NUL a string runs to the end: nothing after it is there.
      good = wholeString(len);
      pos += len + 1;
    }
    return good;
  }

  bool BootstrapWalk::skipBoxes(uint64_t n){
    if (!n || !good){return good;}
    ChildWalk walk(*box, pos);
    uint64_t at = pos, bad;
    for (uint64_t i = 0; i < n; ++i){
      if (!walk.next(at) || walk.broken(bad)){return good = false;}
    }
    // The loop leaves at on the last box skipped, so its length is still to be added: boxes of 8
    // and 20 bytes from 40 give at 48 and pos 68. A failure above leaves pos where it was.
    pos = at + box->getBoxLen(at);
    return good;
  }

  char *stringAt(BootstrapWalk walk){
    thread_local char empty[1];
    // Cleared on each call, because callers get a writable pointer to it.
    empty[0] = 0;
    return walk.ok() ? walk.target().getString(walk.at()) : empty;
  }

  void setStringAt(BootstrapWalk walk, const std::string &text){
    if (walk.ok()){walk.target().setString(text.c_str(), strnlen(text.c_str(), text.size()), walk.at());}
  }

  char *listEntry(BootstrapWalk walk, uint32_t n){
    uint8_t count = walk.countByte();
    // Past the count: nothing in the box, not the field after the list.
    if (n >= count){
      walk.stop();
    }else{
      walk.skipStrings(n);
    }
    return stringAt(walk);
  }

  // With a count of 1 and n = 3, three zero bytes go in behind entry 0 as empty strings, the count
  // becomes 4, and the position moves on by 2 to the last of them.
  void setListEntry(BootstrapWalk walk, uint32_t n, const std::string &entry){
    if (n > 254){
      WARN_MSG("Cannot set list entry %" PRIu32 ": a count byte holds at most 255 entries", n);
      return;
    }
    Box &box = walk.target();
    uint64_t countAt = walk.at();
    uint8_t count = walk.countByte();
    if (!walk.skipStrings(std::min<uint32_t>(count, n))){return;}
    uint64_t at = walk.at();
    if (n >= count){
      if (!insertZeros(box, at, n + 1 - count)){return;}
      box.setInt8((char)(n + 1), countAt);
      at += n - count;
    }
    // A new walk, because the old one still stands where the insertion began.
    setStringAt(BootstrapWalk(box, at), entry);
  }

  bool pastList(BootstrapWalk walk, uint64_t &at){
    if (!walk.skipStrings(walk.countByte())){return false;}
    at = walk.at();
    return true;
  }

  std::string listDump(BootstrapWalk walk, uint32_t indent, const char *label){
    uint8_t count = walk.countByte();
    std::string out = dumpLine(indent + 1, label + std::to_string(count) + ")");
    uint32_t listed = 0;
    uint64_t len = 0;
    // The test grows nothing, so the listing stops at the first entry that is cut off and the
    // closing line accounts for the rest.
    for (; listed < count && walk.wholeString(len); ++listed){
      out += dumpLine(indent + 2, std::to_string(listed) + ": " + std::string(walk.target().payloadStart() + walk.at(), len));
      walk.skipStrings(1);
    }
    return out + entriesPastEnd(indent + 2, count, listed);
  }
}// namespace MP4
