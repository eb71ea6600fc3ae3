/*
 * Loads, reads and edits MP4 boxes, each held as one block of bytes with its header in front. A
 * box either owns its block, which came from malloc, or is a view of bytes that belong to
 * something else and must outlive it. The field accessors turn a payload index into a position in
 * the block, and edits that change the length go through resizeRegion, which also rewrites the
 * size in the header. Growing can move the block, so pointers and views taken earlier must be
 * fetched again afterwards. The file and string readers build a new block first and replace the
 * old one only once the box is complete.
 */
#include "mp4.h"
#include "bitfields.h"
#include "defines.h"
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

namespace{
  // allocatedSize is 32-bit: a box held in memory stays below 4 GiB.
  const uint64_t MAX_BOX = 0xFFFFFFFFull;
  const char ERROR_BYTES[8] = {0, 0, 0, 8, 'e', 'r', 'r', 'o'};

  // Folds the bytes in from the most significant one: 01 02 with width 2 gives 0x0102, which is
  // 258. Widths above 8 would push the first bytes out of the result.
  uint64_t readBE(const char *p, size_t width){
    uint64_t r = 0;
    for (size_t i = 0; i < width; ++i){r = (r << 8) | (uint8_t)p[i];}
    return r;
  }

  void writeBE(char *p, uint64_t value, size_t width){
    // The first byte takes the highest shift: with width 3 the shifts are 16, 8 and 0. Higher bits
    // of the value are dropped.
    for (size_t i = 0; i < width; ++i){p[i] = (char)(value >> (8 * (width - 1 - i)));}
  }

  /// A header size the readers accept: 0 (to the end) or at least the header;
  /// a 64-bit size has no "to the end" form.
  bool headerSizeOk(uint64_t len, bool large){
    if (large ? len >= 16 : (len == 0 || len >= 8)){return true;}
    WARN_MSG("Refusing box header with size %" PRIu64 ": shorter than its header", len);
    return false;
  }

  /// What the loading readers can hold.
  bool loadableSize(uint64_t len){
    if (len <= MAX_BOX){return true;}
    WARN_MSG("Refusing box of %" PRIu64 " bytes: larger than a box held in memory", len);
    return false;
  }

  // The smallest complete box: size 8, a type of four zero bytes and no payload. Null when malloc
  // fails.
  char *newEmptyBox(){
    char *p = (char *)malloc(8);
    if (p){memcpy(p, "\000\000\000\010\000\000\000\000", 8);}
    return p;
  }

  /// Reads a box header (8 bytes, 8 more for size 1 only) at the file position.
  bool readHeader(FILE *f, char *hdr, uint64_t &len, uint32_t &hdrLen){
    if (fread(hdr, 1, 8, f) != 8){return false;}
    hdrLen = 8;
    len = Bit::btohl(hdr);
    // A 32-bit size of 1 says that the real size follows as 64 bits, which makes the header 16
    // bytes long.
    if (len == 1){
      if (fread(hdr + 8, 1, 8, f) != 8){return false;}
      hdrLen = 16;
      len = Bit::btohll(hdr + 8);
    }
    return true;
  }

  /// Back to a remembered position (no position: a pipe, where nothing can be undone).
  void seekBack(FILE *f, off_t pos){
    if (pos >= 0 && fseeko(f, pos, SEEK_SET) != 0){ERROR_MSG("Cannot seek back to box at %lld", (long long)pos);}
  }

  /// Bytes from the current position to the end of a seekable file, -1 otherwise.
  int64_t bytesLeft(FILE *f){
    // Measures by seeking to the end and back, so on success the file position is unchanged.
    off_t here = ftello(f);
    if (here < 0 || fseeko(f, 0, SEEK_END) != 0){return -1;}
    off_t end = ftello(f);
    if (fseeko(f, here, SEEK_SET) != 0 || end < here){return -1;}
    return end - here;
  }
}// namespace

namespace MP4{
  // When the size field is 1 this reads 16 bytes, so the caller must know that they are there, as
  // getBoxLen checks first.
  uint64_t calcBoxSize(const char *header){
    uint64_t size = Bit::btohl(header);
    return size == 1 ? Bit::btohll(header + 8) : size;
  }

  // The bytes are shared by all error boxes of a thread and written afresh on each call, which
  // undoes changes made through an earlier one.
  Box errorBox(){
    thread_local char bytes[8];
    memcpy(bytes, ERROR_BYTES, 8);
    return Box(bytes, false);
  }

  // Takes the length from the header alone, so the caller vouches that this many bytes exist. With
  // manage set the box frees the pointer later.
  Box::Box(char *datapointer, bool manage) : data(nullptr), allocatedSize(0), managed(true), payloadOffset(8){
    if (!datapointer){
      resetToEmpty();
      return;
    }
    data = datapointer;
    managed = manage;
    allocatedSize = std::max<uint32_t>(8, Bit::btohl(data));
  }

  Box::Box(char *datapointer, bool manage, uint64_t avail)
      : data(nullptr), allocatedSize(0), managed(true), payloadOffset(8){
    if (!datapointer){
      resetToEmpty();
      return;
    }
    // There is no room for a header. A managed pointer was already handed over, so it is freed
    // here rather than leaked.
    if (avail < 8){
      if (manage){free(datapointer);}
      becomeView(errorBox());
      return;
    }
    data = datapointer;
    managed = manage;
    // The header may announce more than is there: a size of 100 with 40 bytes available gives 40,
    // while boxedSize still reports 100.
    allocatedSize = (uint32_t)std::min<uint64_t>({std::max<uint32_t>(8, Bit::btohl(data)), avail, MAX_BOX});
  }

  // Copying makes a view, not a second block; cloneFrom is the way to get independent bytes.
  Box::Box(const Box &rs) : data(nullptr), allocatedSize(0), managed(false), payloadOffset(8){
    if (!rs.data){
      resetToEmpty();
      return;
    }
    becomeView(rs);
  }

  Box &Box::operator=(const Box &rs){
    if (this == &rs){return *this;}
    // A view of our own bytes would dangle once they are released: keep a copy.
    if (managed && owns(rs.data)){
      cloneFrom(rs);
      return *this;
    }
    if (!rs.data){
      resetToEmpty();
      return *this;
    }
    if (managed){free(data);}
    becomeView(rs);
    return *this;
  }

  Box::~Box(){
    if (managed){free(data);}
  }

  // Overwrites the data pointer without freeing it, so an owned block has to be released before
  // the call.
  void Box::becomeView(const Box &rs){
    data = rs.data;
    managed = false;
    allocatedSize = rs.allocatedSize;
    payloadOffset = rs.payloadOffset;
  }

  bool Box::owns(const char *p) const{
    // Compared as integers because ordering pointers into unrelated blocks has no defined result
    // in C++.
    uintptr_t a = (uintptr_t)data, b = (uintptr_t)p;
    return data && p && b >= a && b < a + allocatedSize;
  }

  void Box::cloneFrom(const Box &rs){
    if (!rs.data || rs.allocatedSize < 8){
      resetToEmpty();
      return;
    }
    // The copy is finished before the old block is freed, since rs may be a view into that block.
    // If the allocation fails, the box keeps its contents.
    char *copy = (char *)malloc(rs.allocatedSize);
    if (!copy){
      ERROR_MSG("Cannot allocate %" PRIu32 " bytes to copy a box", rs.allocatedSize);
      return;
    }
    memcpy(copy, rs.data, rs.allocatedSize);
    uint32_t size = rs.allocatedSize, offset = rs.payloadOffset;
    if (managed){free(data);}
    data = copy;
    managed = true;
    allocatedSize = size;
    payloadOffset = offset;
  }

  void Box::resetToEmpty(){
    char *fresh = newEmptyBox();
    if (managed){free(data);}
    data = fresh;
    managed = true;
    payloadOffset = 8;
    // After a failed allocation the box has no data and size 0, the state that the null checks in
    // the other methods are for.
    allocatedSize = fresh ? 8 : 0;
  }

  std::string Box::getType() const{return data ? std::string(data + 4, 4) : std::string();}

  bool Box::isType(const char *boxType) const{
    // Codes shorter than four characters never match; of longer ones only the first four count.
    return data && boxType && strnlen(boxType, 4) == 4 && !memcmp(data + 4, boxType, 4);
  }

  uint64_t Box::boxedSize() const{
    if (!data){return 0;}
    // A payload offset of 16 marks a box with the 64-bit size field. The result is the recorded
    // size, which can exceed the bytes in memory.
    if (payloadOffset == 16 && allocatedSize >= 16){return Bit::btohll(data + 8);}
    return Bit::btohl(data);
  }

  uint64_t Box::payloadSize() const{
    uint64_t size = boxedSize();
    return size > payloadOffset ? size - payloadOffset : 0;
  }

  uint64_t Box::readable() const{return data ? std::min<uint64_t>(boxedSize(), allocatedSize) : 0;}

  // Counts only payload bytes in memory. With a recorded size of 100, 40 bytes held and an 8-byte
  // header this gives 32, where payloadSize gives 92.
  uint64_t Box::payloadExtent() const{
    uint64_t end = readable();
    return end > payloadOffset ? end - payloadOffset : 0;
  }

  void Box::setType(const char *code){
    if (data){memcpy(data + 4, code, 4);}
  }

  // Positions live in 64 bits; anything past 4 GiB is outside every box.
  bool Box::rawIndex(size_t index, size_t width, uint64_t &pos) const{
    // Limiting both numbers to 32 bits first means that the sums made from them cannot wrap in 64
    // bits.
    if (!data || index > MAX_BOX || width > MAX_BOX){return false;}
    pos = (uint64_t)index + payloadOffset;
    return true;
  }

  // Lets the setters and the non-const getters reach past the end by growing the box. In an empty
  // 8-byte box, index 4 with width 4 is position 12, and the box becomes 16 bytes long.
  bool Box::makeRoom(size_t index, size_t width, uint64_t &pos){
    if (!rawIndex(index, width, pos)){return false;}
    if (pos + width <= readable()){return true;}
    if (!resizeRegion(pos, 0, width)){return false;}
    memset(data + pos, 0, width);
    return true;
  }

  // Replaces oldLength bytes at a position, counted from the start of the header, with room for
  // newLength bytes, and shifts what follows. On failure nothing has changed. Only this box's own
  // size field is updated, not that of a box around it.
  bool Box::resizeRegion(size_t position, size_t oldLength, size_t newLength){
    if (oldLength == newLength){return true;}
    if (!data || position > MAX_BOX || newLength > MAX_BOX){return false;}
    uint64_t end = readable();
    uint64_t pos = position, oldLen = oldLength, newLen = newLength;
    if (pos >= end){
      // Past the end: the box grows to end at position + newLength.
      newLen += pos - end;
      pos = end;
      oldLen = 0;
    }else{
      oldLen = std::min<uint64_t>(oldLen, end - pos);
    }
    // For example, 40 bytes with a 4-byte region replaced by 6 become 42.
    uint64_t newSize = end - oldLen + newLen;
    if (newSize > MAX_BOX || newSize < payloadOffset){return false;}
    if (newSize > allocatedSize){
      // A view cannot reallocate bytes it does not own, so it can grow only within its
      // allocatedSize.
      if (!managed){return false;}
      char *grown = (char *)realloc(data, newSize);
      if (!grown){return false;}
      data = grown;
      allocatedSize = (uint32_t)newSize;
    }
    // Zeroing must come before the move: the shifted tail can land in this new area and would
    // otherwise be wiped.
    if (newSize > end){memset(data + end, 0, newSize - end);}
    if (pos + oldLen < end){memmove(data + pos + newLen, data + pos + oldLen, end - pos - oldLen);}
    if (payloadOffset == 16){
      Bit::htobll(data + 8, newSize);
    }else{
      Bit::htobl(data, (uint32_t)newSize);
    }
    return true;
  }

  // Reading past the end through this overload grows the box and yields 0; the const overload
  // yields 0 and leaves the box alone.
  uint64_t Box::getBE(size_t index, size_t width){
    uint64_t p;
    return makeRoom(index, width, p) ? readBE(data + p, width) : 0;
  }

  uint64_t Box::getBE(size_t index, size_t width) const{
    uint64_t p;
    if (!rawIndex(index, width, p) || p + width > readable()){return 0;}
    return readBE(data + p, width);
  }

  void Box::setBE(uint64_t value, size_t index, size_t width){
    uint64_t p;
    if (makeRoom(index, width, p)){writeBE(data + p, value, width);}
  }

  // The cast to an unsigned type of the field's width keeps a negative number from being
  // sign-extended to 64 bits.
  void Box::setInt8(char newData, size_t index){setBE((uint8_t)newData, index, 1);}
  uint8_t Box::getInt8(size_t index){return (uint8_t)getBE(index, 1);}
  uint8_t Box::getInt8(size_t index) const{return (uint8_t)getBE(index, 1);}
  void Box::setInt16(short newData, size_t index){setBE((uint16_t)newData, index, 2);}
  // The cast back to short restores the sign: bytes FF FE read as -2.
  short Box::getInt16(size_t index){return (short)(uint16_t)getBE(index, 2);}
  short Box::getInt16(size_t index) const{return (short)(uint16_t)getBE(index, 2);}
  void Box::setInt24(uint32_t newData, size_t index){setBE(newData & 0xFFFFFF, index, 3);}
  uint32_t Box::getInt24(size_t index){return (uint32_t)getBE(index, 3);}
  uint32_t Box::getInt24(size_t index) const{return (uint32_t)getBE(index, 3);}
  void Box::setInt32(uint32_t newData, size_t index){setBE(newData, index, 4);}
  uint32_t Box::getInt32(size_t index){return (uint32_t)getBE(index, 4);}
  uint32_t Box::getInt32(size_t index) const{return (uint32_t)getBE(index, 4);}
  void Box::setInt64(uint64_t newData, size_t index){setBE(newData, index, 8);}
  uint64_t Box::getInt64(size_t index){return getBE(index, 8);}
  uint64_t Box::getInt64(size_t index) const{return getBE(index, 8);}

  void Box::setString(const std::string &newData, size_t index){setString(newData.data(), newData.size(), index);}

  void Box::setString(const char *newData, size_t length, size_t index){
    uint64_t p;
    if (!rawIndex(index, 1, p) || length >= MAX_BOX || (!newData && length)){return;}
    // The text may lie in this box, which a resize can move.
    std::string copy;
    if (owns(newData)){
      copy.assign(newData, length);
      newData = copy.data();
    }
    // Past the end, a lone NUL is added first, so the code below sees an empty old string with a
    // region of 1.
    if (p >= readable()){
      if (!resizeRegion(p, 0, 1)){return;}
      data[p] = 0;
    }
    // The old text with its NUL, or to the end when it has none.
    uint64_t region = std::min<uint64_t>(getStringLen(index) + 1, readable() - p);
    // Replacing "abc" with "hello" turns a region of 4 into 6 and moves the following bytes up by
    // 2. Text of equal length is overwritten in place.
    if (region != length + 1 && !resizeRegion(p, region, length + 1)){return;}
    if (length){memcpy(data + p, newData, length);}
    data[p + length] = 0;
  }

  size_t Box::getStringLen(size_t index) const{
    uint64_t p;
    uint64_t end = readable();
    if (!rawIndex(index, 0, p) || p >= end){return 0;}
    // The search stops at the end of the box, so text without a NUL counts up to there.
    return strnlen(data + p, end - p);
  }

  char *Box::getString(size_t index){
    thread_local char empty[1];
    empty[0] = 0;
    uint64_t p;
    if (!rawIndex(index, 1, p)){return empty;}
    if (p >= readable()){
      if (!resizeRegion(p, 0, 1)){return empty;}
      data[p] = 0;
    }
    // Text that reaches the end of the box without a NUL is given as empty, because a caller would
    // read on past the block.
    return getStringLen(index) < readable() - p ? data + p : empty;
  }

  // Returns one object per thread, replaced by the next call on any box, so copy the result to
  // keep two children at once. It is a view into this box and goes stale when this box's block
  // moves.
  Box &Box::getBox(size_t index){
    thread_local Box shared(errorBox());
    uint64_t p;
    if (!rawIndex(index, 8, p)){return shared = errorBox();}
    // A child past the end is created as an 8-byte "erro" box, so asking for it changes this box.
    if (p + 8 > readable()){
      if (!resizeRegion(p, 0, 8)){return shared = errorBox();}
      memcpy(data + p, ERROR_BYTES, 8);
    }
    return shared = Box(data + p, false, readable() - p);
  }

  uint64_t Box::getBoxLen(size_t index) const{
    uint64_t p;
    uint64_t end = readable();
    if (!rawIndex(index, 8, p) || p + 8 > end){return 0;}
    // The 64-bit size lies in bytes 8 to 15 of the child, which must be inside this box before
    // calcBoxSize reads them.
    if (Bit::btohl(data + p) == 1 && p + 16 > end){return 0;}
    return calcBoxSize(data + p);
  }

  void Box::setBox(Box &newEntry, size_t index){
    uint64_t newLen = newEntry.boxedSize();
    uint64_t p;
    // An entry whose recorded size exceeds its bytes in memory is refused, since the copy would
    // read past them.
    if (!newEntry.data || newEntry.readable() < newLen || newLen >= 0x80000000ull){return;}
    if (!rawIndex(index, 0, p)){return;}
    // The child may be a view of this box, which a resize can move.
    std::string copy;
    const char *src = newEntry.data;
    if (owns(src)){
      copy.assign(src, newLen);
      src = copy.data();
    }
    uint64_t end = readable();
    // The old child's length is cut to what this box holds. Replacing 20 bytes with 32 then moves
    // the later children up by 12.
    uint64_t oldLen = p < end ? std::min<uint64_t>(getBoxLen(index), end - p) : 0;
    if (oldLen != newLen && !resizeRegion(p, oldLen, newLen)){return;}
    memmove(data + p, src, newLen);
  }

  std::string Box::peekTypeInFile(FILE *newData){
    char buf[8];
    memcpy(buf, "\000\000\000\000erro", 8);
    off_t pos = ftello(newData);
    size_t got = fread(buf, 1, 8, newData);
    seekBack(newData, pos);
    return got == 8 ? std::string(buf + 4, 4) : std::string("erro");
  }

  bool Box::skipInFile(FILE *newData){
    off_t pos = ftello(newData);
    char hdr[16];
    uint64_t len;
    uint32_t hdrLen;
    if (!readHeader(newData, hdr, len, hdrLen) || !headerSizeOk(len, hdrLen == 16)){
      seekBack(newData, pos);
      return false;
    }
    // Size 0 means that the box runs to the end of the file.
    if (len == 0){return fseeko(newData, 0, SEEK_END) == 0;}
    DONTEVEN_MSG("skipping box of size %llu", (unsigned long long)len);
    if (pos >= 0){
      // Checked by subtraction, because pos + len itself could exceed the signed 64-bit range.
      if (len > (uint64_t)INT64_MAX - (uint64_t)pos){
        seekBack(newData, pos);
        return false;
      }
      return fseeko(newData, (off_t)(pos + len), SEEK_SET) == 0;
    }
    // A pipe: read past the rest of the box.
    char skip[65536];
    // The header has already been read, so only the remainder is left to discard.
    for (uint64_t left = len - hdrLen; left;){
      size_t got = fread(skip, 1, std::min<uint64_t>(left, sizeof(skip)), newData);
      if (!got){return false;}
      left -= got;
    }
    return true;
  }

  // Only a managed box can load. Until the whole box has arrived the old contents stay, and on
  // failure the file position is put back where the file allows it.
  bool Box::readFromFile(FILE *newData){
    if (!managed || !newData){return false;}
    off_t pos = ftello(newData);
    char hdr[16];
    uint64_t len;
    uint32_t hdrLen;
    if (!readHeader(newData, hdr, len, hdrLen) || !headerSizeOk(len, hdrLen == 16) || !loadableSize(len)){
      seekBack(newData, pos);
      return false;
    }
    if (len == 0){
      int64_t left = bytesLeft(newData);
      if (left < 0 || !loadableSize(left + hdrLen)){
        seekBack(newData, pos);
        return false;
      }
      // The bytes left are counted after the header was read, so it is added back: 100 left behind
      // an 8-byte header make 108.
      len = left + hdrLen;
    }
    // Grow as bytes arrive, so a short file announcing gigabytes allocates little.
    char *buf = nullptr;
    uint64_t have = 0, cap = 0;
    bool ok = true;
    while (ok && have < len){
      if (have == cap){
        // Starts at 1 MiB and doubles up to the box size: 5 MiB is reached in steps of 1, 2, 4 and
        // 5 MiB.
        uint64_t next = std::min<uint64_t>(len, cap + std::max<uint64_t>(cap, 1 << 20));
        char *grown = (char *)realloc(buf, next);
        if (!grown){
          ERROR_MSG("Cannot allocate %" PRIu64 " bytes for a box", next);
          ok = false;
          break;
        }
        buf = grown;
        cap = next;
        if (!have){
          memcpy(buf, hdr, hdrLen);
          have = hdrLen;
          // Tests the loop condition again, as a box without payload is now complete; a read of 0
          // bytes would look like a failure.
          continue;
        }
      }
      size_t got = fread(buf + have, 1, cap - have, newData);
      ok = got > 0;
      have += got;
    }
    if (!ok){
      free(buf);
      seekBack(newData, pos);
      return false;
    }
    // Size 0 meant "to the end": the box now records its real length.
    if (!Bit::btohl(buf)){Bit::htobl(buf, (uint32_t)len);}
    free(data);
    data = buf;
    allocatedSize = (uint32_t)len;
    payloadOffset = hdrLen;
    return true;
  }

  // Takes one box off the front of the string. On failure both the string and the box are
  // unchanged, so a caller can append more data and try again.
  bool Box::readFromString(std::string &newData){
    if (!managed || newData.size() < 8){return false;}
    uint64_t len = Bit::btohl(newData.data());
    uint32_t hdrLen = 8;
    if (len == 1){
      if (newData.size() < 16){return false;}
      len = Bit::btohll(newData.data() + 8);
      hdrLen = 16;
    }
    if (!headerSizeOk(len, hdrLen == 16)){return false;}
    // Size 0 takes the whole string as the box.
    if (len == 0){len = newData.size();}
    if (!loadableSize(len)){return false;}
    if (newData.size() < len){return false;}
    char *buf = (char *)malloc(len);
    if (!buf){
      ERROR_MSG("Cannot allocate %" PRIu64 " bytes for a box", len);
      return false;
    }
    memcpy(buf, newData.data(), len);
    if (!Bit::btohl(buf)){Bit::htobl(buf, (uint32_t)len);}
    free(data);
    data = buf;
    allocatedSize = (uint32_t)len;
    payloadOffset = hdrLen;
    newData.erase(0, len);
    return true;
  }
}// namespace MP4
