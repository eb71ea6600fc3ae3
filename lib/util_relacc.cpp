// Record tables: the layout over a raw memory area, its operations and its
// text dumps.
#include "util.h"
#include "bitfields.h"
#include "qvsc.h"
#include "timing.h"
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Util{
  namespace{
    // First byte after the fixed header: EndPos starts at byte 28 and takes 8 bytes. Field tables
    // written by defineField begin here.
    const uint32_t RAX_HEADER = 36;
    const uint32_t RAX_MAX_TABLE = 65535; // Offset is a 16-bit header field
    const uint32_t RAX_WAIT_MS = 10000;
    const uint32_t RAX_POLL_MS = 50;

    // Byte positions of the header fields. The gaps follow the widths used by the getters: Deleted
    // takes 8 bytes from 14, so Present starts at 22, and the 2-byte Offset at 26 leaves EndPos at
    // 28.
    enum HeaderAt{AT_FLAGS = 0, AT_START = 1, AT_RCOUNT = 2, AT_RSIZE = 6, AT_STARTPOS = 10, AT_DELETED = 14,
                  AT_PRESENT = 22, AT_OFFSET = 26, AT_ENDPOS = 28};

    // Header fields are unaligned: always copy, never cast.
    template <typename T> T loadAt(const char *base, unsigned at){
      T v = 0;
      // A null base reads as 0, so the header getters of a table without memory return 0 instead
      // of crashing.
      if (base){memcpy(&v, base + at, sizeof(T));}
      return v;
    }
    template <typename T> void storeAt(char *base, unsigned at, T v){
      if (base){memcpy(base + at, &v, sizeof(T));}
    }

    // The code is also the number of bytes that follow the name: one type byte plus 0, 1, 2 or 4
    // size bytes. A default size is not stored at all. Code 4, a 3-byte size, is understood by
    // parseFields but never produced here.
    uint8_t sizeCode(uint8_t type, uint32_t size){
      if (size == RelAccX::defaultFieldSize(type)){return 1;}
      if (size < 256){return 2;}
      if (size < 65536){return 3;}
      return 5;
    }

    // The high four bits of a type select its family: 0x10 is unsigned and 0x20 is signed. The low
    // four bits only matter for the default size.
    bool isIntType(uint8_t type){return (type & 0xF0) == 0x10 || (type & 0xF0) == 0x20;}

    // Copies text into a field of any type; string fields always get their NUL
    // inside the field. A field of size 0 has no room for anything.
    void putText(char *p, const RelAccXFieldData &f, const std::string &val){
      if (!p || !f.size){return;}
      size_t n = val.size() < f.size ? val.size() : f.size;
      memcpy(p, val.data(), n);
      // In a 4-byte field "abc" gets its NUL at index 3, while "abcdef" is cut to "abc" because
      // the NUL replaces the fourth byte. Bytes after the NUL keep their old content.
      if ((f.type & 0xF0) == 0x30){p[val.size() < f.size - 1 ? val.size() : f.size - 1] = 0;}
    }

    // Text up to the first NUL, never past the field: a page from another
    // process need not hold the NUL that our writers always leave.
    std::string fieldText(const char *p, const RelAccXFieldData &f){
      return p ? std::string(p, strnlen(p, f.size)) : std::string();
    }
  }// namespace

  RelAccX::RelAccX(char *data, bool waitReady, uint64_t areaLen) : base(0), len(areaLen){
    if (!data){return;}
    if (sized() && len < RAX_HEADER){
      FAIL_MSG("Record table area of %llu bytes cannot hold its header", (unsigned long long)len);
      return;
    }
    base = data;
    if (waitReady){
      // The wait polls every 50 ms and gives up after 10 seconds. Clearing base then leaves an
      // object on which reads give 0 and writes do nothing.
      uint64_t start = monotonicMs();
      while (!isReady()){
        if (monotonicMs() > start + RAX_WAIT_MS){
          FAIL_MSG("Waiting for RelAccX structure to be ready timed out, aborting");
          base = 0;
          return;
        }
        napMs(RAX_POLL_MS);
      }
    }
    // A table that is not ready stays attached with an empty field map. This is the state in which
    // a writer can still call defineField on it.
    if (!isReady()){return;}
    uint8_t s = (uint8_t)base[AT_START];
    if (s < 11 || s >= getOffset()){
      FAIL_MSG("Invalid field offset: %u", (unsigned)s);
      base = 0;
      return;
    }
    // A layout that fails either check is dropped as a whole, so no field offset from it can be
    // used later.
    if (!parseFields() || !fitsArea()){
      fields.clear();
      base = 0;
    }
  }

  RelAccX &RelAccX::operator=(RelAccX &&other){
    if (this == &other){return *this;}
    // The field map moves, but the memory behind base is shared and not copied. Accessors made
    // from this object keep pointing at it and still hold the offsets of its old layout.
    fields = std::move(other.fields);
    other.fields.clear();
    base = other.base;
    len = other.len;
    return *this;
  }

  // The cursor is 32 bits wide: with 16 bits an entry near the end of a
  // 65,535-byte table would wrap it and walk the table for ever.
  bool RelAccX::parseFields(){
    uint32_t end = getOffset();
    if (sized() && end > len){
      FAIL_MSG("Record table field table ends at byte %u, past its area of %llu bytes", end, (unsigned long long)len);
      return false;
    }
    uint64_t o = 0;
    for (uint32_t c = (uint8_t)base[AT_START]; c < end;){
      uint8_t b = (uint8_t)base[c];
      uint32_t nameLen = b >> 3;
      uint32_t code = b & 7;
      // A code of 0 still counts one byte, because the type byte is read below whatever the code
      // is. The check comes before the name is built, so a false length cannot read past the field
      // table.
      if (sized() && c + 1 + nameLen + (code ? code : 1) > end){
        FAIL_MSG("Record table field entry at byte %u runs past the field table end at %u", c, end);
        return false;
      }
      // The first byte of an entry holds the name length in its upper 5 bits and the size code in
      // its lower 3. A 7-letter name with a 1024-byte size gives 7 * 8 + 3 = 59, and the entry
      // takes 1 + 7 + 3 = 11 bytes.
      std::string name(base + c + 1, nameLen);
      uint8_t type = (uint8_t)base[c + 1 + nameLen];
      const char *sz = base + c + 2 + nameLen;
      uint32_t size = 0;
      switch (code){
      case 1:
        size = defaultFieldSize(type);
        if (!size){WARN_MSG("Unhandled field type!");}
        break;
      case 2: size = (uint8_t)sz[0]; break;
      case 3: size = loadAt<uint16_t>(sz, 0); break;
      case 4: size = Bit::btoh24(sz); break;
      case 5: size = loadAt<uint32_t>(sz, 0); break;
      default: WARN_MSG("Unhandled field data size!"); break;
      }
      // The sum is kept in 64 bits so that it cannot wrap before this test; the cast to a 32-bit
      // offset below relies on it.
      if (o > 0xFFFFFFFFull){
        FAIL_MSG("Record table field %s starts past 4 GiB into its record", logSafe(name).c_str());
        return false;
      }
      // Offsets are not stored in the table but follow from the sizes of the entries before. With
      // a repeated name the last entry wins, while the earlier one still takes up its bytes in the
      // record.
      fields[name] = RelAccXFieldData(type, size, (uint32_t)o);
      DONTEVEN_MSG("Field %s: type %u, size %u, offset %llu", name.c_str(), (unsigned)type, size, (unsigned long long)o);
      o += size;
      c += nameLen + code + 1;
    }
    return true;
  }

  // Only for a known area length: every field inside the record, every record
  // inside the area. 64-bit sums cannot wrap here: (2^32-1)^2 + 2^16 < 2^64.
  bool RelAccX::fitsArea() const{
    if (!sized()){return true;}
    uint64_t rsize = getRSize();
    for (const auto &it : fields){
      // The declared record size may be larger than the sum of the fields, but no field may reach
      // past it, or it would overlap the next record.
      if ((uint64_t)it.second.offset + it.second.size > rsize){
        FAIL_MSG("Record table field %s (offset %u, size %u) does not fit its %llu-byte record", logSafe(it.first).c_str(),
                 it.second.offset, it.second.size, (unsigned long long)rsize);
        return false;
      }
    }
    uint64_t need = (uint64_t)getOffset() + (uint64_t)getRCount() * rsize;
    if (need > len){
      FAIL_MSG("Record table needs %llu bytes but its area holds %llu", (unsigned long long)need, (unsigned long long)len);
      return false;
    }
    return true;
  }

  bool RelAccX::isReady() const{return base && (base[AT_FLAGS] & 1);}
  // A table without memory reports exit and reload as true and ready as false, so a loop that
  // watches these flags stops using it.
  bool RelAccX::isExit() const{return !base || (base[AT_FLAGS] & 2);}
  bool RelAccX::isReload() const{return !base || (base[AT_FLAGS] & 4);}

  void RelAccX::setReady(){
    // Ready can be set only once, and not after exit or reload. From then on defineField refuses
    // changes, so the layout is fixed while others read it.
    if (!base || (base[AT_FLAGS] & 7)){
      WARN_MSG("Could not set ready on structure with pre-existing state");
      return;
    }
    // Readers of other processes must see the layout before the flag.
    std::atomic_thread_fence(std::memory_order_release);
    base[AT_FLAGS] |= 1;
  }

  void RelAccX::setExit(){
    if (base){base[AT_FLAGS] |= 2;}
  }

  void RelAccX::setReload(){
    if (base){base[AT_FLAGS] |= 4;}
  }

  uint32_t RelAccX::getRCount() const{return loadAt<uint32_t>(base, AT_RCOUNT);}
  uint32_t RelAccX::getRSize() const{return loadAt<uint32_t>(base, AT_RSIZE);}
  uint32_t RelAccX::getStartPos() const{return loadAt<uint32_t>(base, AT_STARTPOS);}
  uint64_t RelAccX::getDeleted() const{return loadAt<uint64_t>(base, AT_DELETED);}
  uint32_t RelAccX::getPresent() const{return loadAt<uint32_t>(base, AT_PRESENT);}
  uint16_t RelAccX::getOffset() const{return loadAt<uint16_t>(base, AT_OFFSET);}
  uint64_t RelAccX::getEndPos() const{return loadAt<uint64_t>(base, AT_ENDPOS);}
  void RelAccX::setRCount(uint32_t val){storeAt(base, AT_RCOUNT, val);}
  void RelAccX::setRSize(uint32_t val){storeAt(base, AT_RSIZE, val);}
  void RelAccX::setStartPos(uint32_t val){storeAt(base, AT_STARTPOS, val);}
  void RelAccX::setDeleted(uint64_t val){storeAt(base, AT_DELETED, val);}
  void RelAccX::setPresent(uint32_t val){storeAt(base, AT_PRESENT, val);}
  void RelAccX::setOffset(uint16_t val){storeAt(base, AT_OFFSET, val);}
  void RelAccX::setEndPos(uint64_t val){storeAt(base, AT_ENDPOS, val);}

  uint32_t RelAccX::defaultFieldSize(uint8_t type){
    // The low four bits give the width. Integers take that value plus one, so 0x13 is 4 bytes;
    // text and raw fields double from 16, so 0x34 is 16 << 4 = 256 bytes. A result of 0 means that
    // the size must be given explicitly.
    switch (type & 0xF0){
    case 0x10:
    case 0x20: return (type & 0x0F) + 1;
    case 0x30:
    case 0x40: return 16u << (type & 0x0F);
    default: return 0;
    }
  }

  void RelAccX::defineField(const std::string &name, uint8_t type, uint32_t size){
    // isExit() is also true for a null base, so this test protects every write to base further
    // down.
    if (isExit() || isReload() || isReady()){
      WARN_MSG("Attempting to add a field to a non-writeable memory area");
      return;
    }
    // The name length has only 5 bits in the entry, which allows at most 31.
    if (name.empty() || name.size() > 31){
      WARN_MSG("Attempting to add a field with illegal name: %s (%zu chars)", name.c_str(), name.size());
      return;
    }
    if (!size){size = defaultFieldSize(type);}
    if (!size){
      WARN_MSG("Attempting to add a mandatory-size field without size");
      return;
    }
    uint8_t code = sizeCode(type, size);
    // The first field starts a new layout, so Offset and RSize are not read from memory then; they
    // may hold anything until they are set below.
    uint32_t at = fields.empty() ? RAX_HEADER : getOffset();
    uint32_t rsize = fields.empty() ? 0 : getRSize();
    uint32_t entry = 1 + (uint32_t)name.size() + code;
    if (at + entry > RAX_MAX_TABLE || (sized() && at + entry > len)){
      WARN_MSG("Attempting to add field %s past the end of the field table", name.c_str());
      return;
    }
    if ((uint64_t)rsize + size > 0xFFFFFFFFull){
      WARN_MSG("Attempting to add field %s past a record size of 4 GiB", name.c_str());
      return;
    }
    if (fields.empty()){
      setRSize(0);
      setOffset(RAX_HEADER);
      base[AT_START] = (char)RAX_HEADER;
    }
    // The new field starts where the record ended so far. Two fields of 4 and 16 bytes get offsets
    // 0 and 4, and RSize becomes 20.
    fields[name] = RelAccXFieldData(type, size, rsize);
    char *p = base + at;
    p[0] = (char)((name.size() << 3) | code);
    memcpy(p + 1, name.data(), name.size());
    p[1 + name.size()] = (char)type;
    char *sz = p + 2 + name.size();
    if (code == 2){sz[0] = (char)size;}
    if (code == 3){storeAt(sz, 0, (uint16_t)size);}
    if (code == 5){storeAt(sz, 0, size);}
    // Offset moves past the new entry, so it is both the place for the next entry and the start of
    // record 0. Adding a field therefore shifts all records, which is why fields come before data.
    setOffset((uint16_t)(at + entry));
    setRSize(rsize + size);
  }

  void RelAccX::defineFields(std::initializer_list<RelAccXFieldDef> defs){
    for (const RelAccXFieldDef &d : defs){defineField(d.name, d.type, d.size);}
  }

  void RelAccX::computeLayout(std::initializer_list<RelAccXFieldDef> defs, uint64_t &tableEnd, uint64_t &recordSize){
    // Applies the same name and size rules and the same entry encoding as defineField without
    // touching memory, so a caller can work out the space before allocating it. Definitions that
    // defineField would refuse for their name or missing size add nothing.
    tableEnd = RAX_HEADER;
    for (const RelAccXFieldDef &d : defs){
      if (d.name.empty() || d.name.size() > 31){continue;}
      uint32_t size = d.size ? d.size : defaultFieldSize(d.type);
      if (!size){continue;}
      tableEnd += 1 + d.name.size() + sizeCode(d.type, size);
      recordSize += size;
    }
  }

  size_t RelAccX::getFieldCount() const{return fields.size();}
  bool RelAccX::hasField(const std::string &name) const{return fields.count(name);}

  std::vector<std::string> RelAccX::getFieldNames() const{
    std::vector<std::string> names;
    for (const auto &it : fields){names.push_back(it.first);}
    return names;
  }

  RelAccXFieldData RelAccX::getFieldData(const std::string &name) const{
    auto it = fields.find(name);
    return it == fields.end() ? RelAccXFieldData() : it->second;
  }

  FieldAccX RelAccX::fieldAccessor(const std::string &name){
    auto it = fields.find(name);
    if (it == fields.end()){return FieldAccX();}
    // The accessor keeps a pointer to this object, so the table has to outlive it and stay at the
    // same address.
    return FieldAccX(this, it->second);
  }

  // Record numbers keep counting up and are not slot numbers. Numbers from Deleted up to but not
  // including EndPos are available; getPointer does not check this, so callers that care have to.
  bool RelAccX::isRecordAvailable(uint64_t n) const{return getDeleted() <= n && n < getEndPos();}

  void RelAccX::appendRecords(uint32_t count){
    if (!base){return;}
    // A record's fields are written before it is published.
    std::atomic_thread_fence(std::memory_order_release);
    uint64_t end = getEndPos();
    uint64_t del = getDeleted();
    // With EndPos 12, Deleted 5 and RCount 10, appending 3 gives 10 and fits, while appending 4
    // gives 11 and does not. EndPos advances in both cases, but an overflow resets Present to 0.
    uint64_t want = end + count - del;
    if (want > getRCount()){
      printBacktrace();
      WARN_MSG("Exceeding recordCount (%llu [%llu + %u - %llu] > %u)", (unsigned long long)want,
               (unsigned long long)end, count, (unsigned long long)del, getRCount());
      setPresent(0);
    }else{
      setPresent(getPresent() + count);
    }
    setEndPos(end + count);
  }

  void RelAccX::dropRecords(uint32_t count){
    if (!base){return;}
    setStartPos(getStartPos() + count);
    setDeleted(getDeleted() + count);
    // Dropping more records than are present ends the whole process, so count must not exceed
    // Present.
    if (getPresent() < count){
      printBacktrace();
      WARN_MSG("Depleting recordCount!");
      exit(1);
    }
    setPresent(getPresent() - count);
  }

  char *RelAccX::getPointer(const RelAccXFieldData &field, uint64_t n) const{
    if (!base){return 0;}
    uint64_t rcount = getRCount();
    // Records reuse slots in a ring: with RCount 10, record 23 lies in slot 3. With an RSize of
    // 50, an Offset of 60 and a field offset of 8, its field starts at byte 3 * 50 + 60 + 8 = 218.
    uint64_t slot = rcount ? n % rcount : n;
    // 128 bits: with RCount 0 the slot is the record number itself.
    unsigned __int128 at = (unsigned __int128)slot * getRSize() + getOffset() + field.offset;
    // The whole field has to fit, not just its first byte, so callers may use field.size bytes of
    // a non-null result.
    if (sized() && at + field.size > len){return 0;}
    return base + (uint64_t)at;
  }

  char *RelAccX::getPointer(const std::string &name, uint64_t n) const{
    auto it = fields.find(name);
    return it == fields.end() ? 0 : getPointer(it->second, n);
  }

  uint64_t RelAccX::getInt(const RelAccXFieldData &field, uint64_t n) const{
    if (!isIntType(field.type)){return 0;}
    const char *p = getPointer(field, n);
    if (!p){return 0;}
    bool sign = (field.type & 0xF0) == 0x20;
    // The width comes from the field size, not the type. Signed values are widened with their
    // sign, so a byte of 0xFF in a signed field returns 2^64-1, which reads as -1 once cast to
    // int64_t.
    switch (field.size){
    case 1: return sign ? (uint64_t)(int64_t)loadAt<int8_t>(p, 0) : loadAt<uint8_t>(p, 0);
    case 2: return sign ? (uint64_t)(int64_t)loadAt<int16_t>(p, 0) : loadAt<uint16_t>(p, 0);
    case 3: return Bit::btoh24(p);
    case 4: return sign ? (uint64_t)(int64_t)loadAt<int32_t>(p, 0) : loadAt<uint32_t>(p, 0);
    case 8: return loadAt<uint64_t>(p, 0);
    default: WARN_MSG("Unimplemented integer"); return 0;
    }
  }

  uint64_t RelAccX::getInt(const std::string &name, uint64_t n) const{return getInt(getFieldData(name), n);}

  bool RelAccX::getBool(const RelAccXFieldData &field, uint64_t n) const{
    switch (field.type & 0xF0){
    case 0x00: return false;
    case 0x10:
    case 0x20: return getInt(field, n);
    case 0x30:{
      std::string t = fieldText(getPointer(field, n), field);
      // Only empty text and exactly "false" count as false, so "0" and "False" are true.
      return t.size() && t != "false";
    }
    default: WARN_MSG("Unimplemented bool with type 0x%X", (unsigned)(field.type & 0xF0)); return false;
    }
  }

  bool RelAccX::getBool(const std::string &name, uint64_t n) const{
    auto it = fields.find(name);
    return it != fields.end() && getBool(it->second, n);
  }

  uint32_t RelAccX::getSize(const std::string &name, uint64_t n) const{
    auto it = fields.find(name);
    if (it == fields.end() || !isRecordAvailable(n)){return 0;}
    const char *p = getPointer(it->second, n);
    if (!p){return 0;}
    // Text reports its current length without the NUL, other types their full field size. An
    // unavailable record gives 0, the same as an unknown field.
    if ((it->second.type & 0xF0) == 0x30){return (uint32_t)strnlen(p, it->second.size);}
    return it->second.size;
  }

  void RelAccX::setInt(const RelAccXFieldData &field, uint64_t val, uint64_t n){
    if (!base){return;}
    if (!isIntType(field.type)){
      WARN_MSG("Setting non-integer field (%u) to integer value!", (unsigned)field.type);
      return;
    }
    if (field.size != 1 && field.size != 2 && field.size != 3 && field.size != 4 && field.size != 8){
      WARN_MSG("Unimplemented integer size %u", field.size);
      return;
    }
    char *p = getPointer(field, n);
    if (!p){return;}
    // Values wider than the field lose their upper bits: 300 in a 1-byte field is stored as 44.
    switch (field.size){
    case 1: storeAt(p, 0, (uint8_t)val); break;
    case 2: storeAt(p, 0, (uint16_t)val); break;
    case 3: Bit::htob24(p, val); break;
    case 4: storeAt(p, 0, (uint32_t)val); break;
    case 8: storeAt(p, 0, val); break;
    }
  }

  void RelAccX::setInt(const std::string &name, uint64_t val, uint64_t n){
    auto it = fields.find(name);
    if (it == fields.end()){
      WARN_MSG("Setting non-existent integer %s", name.c_str());
      return;
    }
    setInt(it->second, val, n);
  }

  void RelAccX::setInts(const std::string &name, const uint64_t *values, size_t count){
    auto it = fields.find(name);
    if (it == fields.end()){
      WARN_MSG("Setting non-existent integer %s", name.c_str());
      return;
    }
    // values[i] goes to record i, counting from 0 and not from the first available record.
    for (size_t i = 0; i < count; ++i){setInt(it->second, values[i], i);}
  }

  void RelAccX::setString(const RelAccXFieldData &field, const std::string &val, uint64_t n){
    if (!base){return;}
    if ((field.type & 0xF0) != 0x30 && (field.type & 0xF0) != 0x40){
      WARN_MSG("Setting non-string data type to a string value");
      return;
    }
    putText(getPointer(field, n), field, val);
  }

  void RelAccX::setString(const std::string &name, const std::string &val, uint64_t n){
    auto it = fields.find(name);
    if (it == fields.end()){
      WARN_MSG("Setting non-existent string %s", name.c_str());
      return;
    }
    setString(it->second, val, n);
  }

  void RelAccX::initFrom(const RelAccX &src){
    // The target must be an empty area that is not ready, because defineField and setReady refuse
    // any other. RCount becomes the source's Present, so the copy has no spare slots. All records
    // are appended here, which leaves reflowFrom none to add.
    copyFieldLayout(src, true);
    setRCount(src.getPresent());
    setReady();
    appendRecords(src.getPresent());
    reflowFrom(src);
  }

  // Largest compact size of the nested table in this field over records
  // 0 .. Present-1. A nested table that is not ready has no fields and adds
  // nothing; the scratch copy always has room for its own header.
  // Records of a page from another process past its ring or its area are
  // not there to copy, and records of size 0 hold nothing: a corrupt Present
  // would otherwise make a copy walk billions of slots.
  uint64_t RelAccX::slotsHeld() const{
    uint64_t rsize = getRSize();
    if (!rsize){return 0;}
    if (!sized()){return getRCount();}
    // An area of 1000 bytes with Offset 100 and 50-byte records has room for 18. An RCount of 10
    // lowers that to 10, while an RCount of 0 sets no limit and leaves 18.
    uint64_t room = getOffset() < len ? (len - getOffset()) / rsize : 0;
    if (getRCount() && getRCount() < room){room = getRCount();}
    return room;
  }

  uint64_t RelAccX::recordsToWalk() const{
    uint64_t n = getPresent();
    if (!getRSize()){return 0;}
    if (!sized()){return n;}
    uint64_t room = slotsHeld();
    // Only a table with a known area length is capped and logged. Without one there is nothing to
    // compare against, and Present is used as it stands.
    if (n <= room){return n;}
    FAIL_MSG("Record table claims %llu present records but holds at most %llu; copying those", (unsigned long long)n,
             (unsigned long long)room);
    return room;
  }

  uint64_t RelAccX::nestedCompactSize(const RelAccXFieldData &field) const{
    uint64_t best = 0;
    uint64_t walk = recordsToWalk();
    for (uint64_t i = 0; i < walk; ++i){
      RelAccX nested(getPointer(field, i), false, field.size);
      if (!nested.isReady()){continue;}
      uint64_t need = (uint64_t)nested.getOffset() + (uint64_t)nested.getRCount() * nested.getRSize();
      // A ready table may start its fields as early as byte 11, so its Offset can be below 36, but
      // the copy needs a full header.
      if (need < RAX_HEADER){need = RAX_HEADER;}
      std::vector<char> scratch(need, 0);
      RelAccX copy(scratch.data(), false, need);
      // The nested table is really copied in order to measure it, because initFrom calls back into
      // this method for deeper levels. If the copy has Offset 60 and 3 present records of 20
      // bytes, it needs 120 bytes, even if the original reserved 10 slots.
      copy.initFrom(nested);
      uint64_t size = (uint64_t)copy.getOffset() + (uint64_t)copy.getPresent() * copy.getRSize();
      if (size > best){best = size;}
    }
    return best;
  }

  void RelAccX::copyFieldLayout(const RelAccX &src, bool measureNested){
    fields.clear();
    for (const auto &it : src.fields){
      uint32_t size = it.second.size;
      if (!(it.second.type & 0xF0) && measureNested){
        // If no record holds a ready nested table, the size is 0. As nested types have no default
        // size, defineField then refuses the field and the copy lacks it.
        uint64_t best = src.nestedCompactSize(it.second);
        size = best > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)best;
      }
      // Offsets are assigned afresh in the order of the map, so they can differ from the source.
      // This is why reflowFrom matches fields by name.
      defineField(it.first, it.second.type, size);
    }
  }

  void RelAccX::reflowFrom(const RelAccX &src){
    uint64_t n = src.getPresent();
    // A target without a record count takes the source's Present. Otherwise its ring must already
    // be large enough, or nothing is copied at all.
    if (!getRCount()){setRCount((uint32_t)n);}
    if (getRCount() < n){
      FAIL_MSG("Abandoning reflow, target does not have enough records available (%llu records, %d available)",
               (unsigned long long)n, (int)getRCount());
      return;
    }
    // Only the difference is added: a target with 2 present records and a source with 5 gets 3
    // more.
    appendRecords((uint32_t)(n - getPresent()));
    uint64_t walk = src.recordsToWalk();
    for (uint64_t i = 0; i < walk; ++i){
      for (const auto &it : src.fields){
        auto t = fields.find(it.first);
        if (t == fields.end()){
          INFO_MSG("Field %s in source but not in target", logSafe(it.first).c_str());
          continue;
        }
        const RelAccXFieldData &sf = it.second;
        const RelAccXFieldData &tf = t->second;
        // The source type selects how a value is read, while setInt and setString check the target
        // type. A field that changed from integer to text is therefore logged and left unwritten.
        switch (sf.type & 0xF0){
        case 0x00:{
          RelAccX from(src.getPointer(sf, i), false, sf.size);
          RelAccX to(getPointer(tf, i), false, tf.size);
          to.reflowFrom(from);
          break;
        }
        case 0x10:
        case 0x20: setInt(tf, src.getInt(sf, i), i); break;
        case 0x30: setString(tf, fieldText(src.getPointer(sf, i), sf), i); break;
        case 0x40:{
          char *from = src.getPointer(sf, i);
          char *to = getPointer(tf, i);
          // The shorter of the two sizes limits the copy. In a larger target field the remaining
          // bytes keep what they held.
          if (from && to){memcpy(to, from, sf.size < tf.size ? sf.size : tf.size);}
          break;
        }
        default: break;
        }
      }
    }
  }

  FieldAccX::FieldAccX(RelAccX *src, RelAccXFieldData field) : src(src), field(field){}

  // A null src gives 0 here, and likewise an empty string, a null pointer or no action in the
  // other methods, so an accessor without a table can be used without a check.
  uint64_t FieldAccX::uint(uint64_t n) const{return src ? src->getInt(field, n) : 0;}

  std::string FieldAccX::string(uint64_t n) const{return fieldText(ptr(n), field);}

  char *FieldAccX::ptr(uint64_t n) const{return src ? src->getPointer(field, n) : 0;}

  void FieldAccX::set(uint64_t val, uint64_t n) const{
    if (src){src->setInt(field, val, n);}
  }

  // Unlike RelAccX::setString this does not look at the field type, so text set on an integer
  // field overwrites its raw bytes.
  void FieldAccX::set(const std::string &val, uint64_t n) const{putText(ptr(n), field, val);}

  // ---- Dumps ----

  namespace{
    // Nested tables shrink by at least a header per level, but a big field
    // could still nest deep enough to exhaust the stack.
    const uint32_t MAX_DUMP_DEPTH = 32;

    std::string spaces(size_t n){return std::string(n, ' ');}
  }// namespace

  std::string RelAccX::scalarText(const RelAccXFieldData &field, uint64_t n) const{
    switch (field.type & 0xF0){
    case 0x10: return std::to_string(getInt(field, n));
    // getInt returns the sign-extended bits as unsigned, so the cast back is what prints -1
    // instead of 18446744073709551615.
    case 0x20: return std::to_string((int64_t)getInt(field, n));
    case 0x30: return fieldText(getPointer(field, n), field);
    default: return std::string();
    }
  }

  // Tables under 256 bytes whole, longer ones up to 100 bytes or until 16
  // zero bytes in a row.
  void RelAccX::rawDump(std::string &out, const std::string &name, uint64_t n, size_t indent) const{
    static const char hex[] = "0123456789abcdef";
    uint32_t size = getSize(name, n);
    const char *p = getPointer(name, n);
    uint32_t zeros = 0;
    // Each line shows 32 bytes, with an extra space after every fourth. getSize gives 0 for a
    // record that is not available, so only a line break is written then.
    for (uint32_t pos = 0; p && pos < size && (size < 256 || (pos < 100 && zeros < 16)); ++pos){
      if (pos % 32 == 0){out += "\n" + spaces(indent + 6);}
      uint8_t c = (uint8_t)p[pos];
      out += hex[c >> 4];
      out += hex[c & 15];
      out += ' ';
      if (pos % 4 == 3){out += ' ';}
      zeros = c ? 0 : zeros + 1;
    }
    out += "\n";
  }

  // The nested table in field f of record n, attached with the field's size:
  // compact under 7 fields, else pretty. False when it is not ready.
  bool RelAccX::nestedDump(std::string &out, const RelAccXFieldData &f, uint64_t n, size_t indent, uint32_t depth) const{
    // A pointer outside the parent's area is null, which makes the nested table not ready.
    // Reaching the depth limit returns false as well, so it appears in the dump as "not ready".
    RelAccX nested(getPointer(f, n), false, f.size);
    if (!nested.isReady() || depth >= MAX_DUMP_DEPTH){return false;}
    if (nested.getFieldCount() < 7){
      nested.compactDump(out, indent, depth + 1);
    }else{
      nested.prettyDump(out, indent, depth + 1);
    }
    return true;
  }

  std::string RelAccX::toPrettyString(size_t indent) const{
    std::string out;
    prettyDump(out, indent, 0);
    return out;
  }

  std::string RelAccX::toCompactString(size_t indent) const{
    std::string out;
    compactDump(out, indent, 0);
    return out;
  }

  void RelAccX::prettyDump(std::string &out, size_t indent, uint32_t depth) const{
    uint64_t first = getDeleted();
    uint64_t end = getEndPos();
    uint64_t rcount = getRCount();
    // This also catches a ring that has overflowed: with EndPos 25, Deleted 5 and RCount 10 the
    // list starts at record 15, as older slots have been overwritten.
    if (first >= end || end - first > rcount){
      out += spaces(indent) + "(Note: deleted count (" + std::to_string(first) + ") >= total count (" +
             std::to_string(end) + "))\n";
      first = end - rcount;
    }
    if (!end){end = getPresent();}
    if (!end){end = rcount;}
    out += spaces(indent) + "RelAccX: " + std::to_string(rcount) + " x " + std::to_string(getRSize()) + "b @" +
           std::to_string(getOffset()) + " (#" + std::to_string(first) + " - #" + std::to_string(end - 1) + ")\n";
    // At most RCount records, and none a known area does not hold.
    uint64_t most = sized() ? slotsHeld() : UINT64_MAX;
    for (uint64_t i = first; i < end && most; ++i, --most){
      out += spaces(indent + 2) + "#" + std::to_string(i) + ":\n";
      for (const auto &it : fields){
        const RelAccXFieldData &f = it.second;
        out += spaces(indent + 4) + it.first + ": ";
        switch (f.type & 0xF0){
        case 0x00:{
          std::string nested;
          // The nested text goes into its own string first, because its heading may only be
          // written once the nested dump has succeeded.
          out += nestedDump(nested, f, i, indent + 6, depth) ? "Nested RelAccX:\n" + nested : "Nested RelAccX: not ready\n";
          break;
        }
        case 0x10:
        case 0x20:
        case 0x30: out += scalarText(f, i) + "\n"; break;
        case 0x40: rawDump(out, it.first, i, indent); break;
        case 0x50:
          out += "\n" + QVSC::Scan(getPointer(f, i), getSize(it.first, i)).toPrettyString(indent + 6) + "\n";
          break;
        default: out += "[UNIMPLEMENTED]\n"; break;
        }
      }
    }
  }

  void RelAccX::compactDump(std::string &out, size_t indent, uint32_t depth) const{
    uint64_t first = getDeleted();
    uint64_t end = getEndPos();
    out += spaces(indent) + "RelAccX: " + std::to_string(getRCount()) + " x " + std::to_string(getRSize()) + "b @" +
           std::to_string(getOffset()) + " (#" + std::to_string(first) + " - #" + std::to_string(end - 1) + ")\n";
    // A ring that overflowed shows its slots again, but a hostile header
    // (Deleted 0, EndPos 2^63) must not keep the dump running.
    uint64_t most = 2 * (sized() ? slotsHeld() : (uint64_t)getRCount());
    // With RCount 10, Deleted 0 and EndPos 50, records 0 to 19 are listed, which is each slot
    // twice. The heading above still shows the counters as they are stored.
    if (end > first && end - first > most){end = first + most;}
    for (uint64_t i = first; i < end; ++i){
      out += spaces(indent + 2) + "#" + std::to_string(i) + ": ";
      for (const auto &it : fields){
        const RelAccXFieldData &f = it.second;
        out += it.first + ": ";
        switch (f.type & 0xF0){
        case 0x00:
          // Nested text is appended directly to the current line, since the compact form has no
          // separate heading that depends on success.
          if (!nestedDump(out, f, i, indent + 2, depth)){out += "Nested RelAccX not ready\n";}
          break;
        case 0x10:
        case 0x20:
        case 0x30: out += scalarText(f, i) + ", "; break;
        default: out += "[UNIMPLEMENTED], "; break;
        }
      }
      out += "\n";
    }
  }
}// namespace Util
