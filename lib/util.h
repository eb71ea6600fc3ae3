#pragma once
#include "defines.h"


// ==== section GROWABLE-BUFFER-DATA-SINKS-FILE-HELPERS (begin) ====

// ==== section GROWABLE-BUFFER-DATA-SINKS-FILE-HELPERS (end) ====



// ==== section RECORD-TABLES (begin) ====
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace Util{
  class FieldAccX;

  /// One field of a record table: type byte, size in bytes, offset in the record.
  struct RelAccXFieldData{
    uint8_t type;
    uint32_t size;
    uint32_t offset;
    /// The empty descriptor, returned for names a table lacks.
    RelAccXFieldData() : type(0), size(0), offset(0){}
    RelAccXFieldData(uint8_t t, uint32_t s, uint32_t o) : type(t), size(s), offset(o){}
    /// False for the empty descriptor; note a type byte of exactly 0x00 tests
    /// as absent, so nested tables use 0x01..0x0F.
    operator bool() const{return type && size;}
  };

  /// Input of defineFields and computeLayout; size 0 means the type's default.
  struct RelAccXFieldDef{
    std::string name;
    uint8_t type;
    uint32_t size;
  };

  /// Typed record table over a raw memory area (as a rule a shared page):
  /// 36-byte header, field table, ring of RCount records of RSize bytes.
  ///
  /// When the area's length is given (any areaLen but UNKNOWN_LENGTH, 0
  /// included), the layout is checked
  /// against it before use and every field access stays inside it: pages come
  /// from other processes and may be corrupt or hostile. A table that does not
  /// fit is refused with a FAIL line and has no base. Without a base every
  /// read gives 0, "" or null and every write does nothing.
  class RelAccX{
  public:
    static const uint64_t UNKNOWN_LENGTH = UINT64_MAX;
    RelAccX(char *data = 0, bool waitReady = true, uint64_t areaLen = UNKNOWN_LENGTH);
    RelAccX(const RelAccX &) = default;
    RelAccX &operator=(const RelAccX &) = default;
    /// Takes over the field map, copies base and length; the source keeps its base.
    RelAccX &operator=(RelAccX &&other);

    bool isReady() const;
    bool isExit() const;
    bool isReload() const;
    void setReady();
    void setExit();
    void setReload();

    uint32_t getRCount() const;
    uint32_t getRSize() const;
    uint32_t getStartPos() const;
    uint64_t getDeleted() const;
    uint32_t getPresent() const;
    uint16_t getOffset() const;
    uint64_t getEndPos() const;
    void setRCount(uint32_t val);
    void setStartPos(uint32_t val);
    void setDeleted(uint64_t val);
    void setPresent(uint32_t val);
    void setEndPos(uint64_t val);

    void defineField(const std::string &name, uint8_t type, uint32_t size = 0);
    void defineFields(std::initializer_list<RelAccXFieldDef> defs);
    static void computeLayout(std::initializer_list<RelAccXFieldDef> defs, uint64_t &tableEnd, uint64_t &recordSize);
    static uint32_t defaultFieldSize(uint8_t type);
    size_t getFieldCount() const;
    /// The field names in name order (the order every walk over fields uses).
    std::vector<std::string> getFieldNames() const;
    bool hasField(const std::string &name) const;
    RelAccXFieldData getFieldData(const std::string &name) const;
    FieldAccX fieldAccessor(const std::string &name);

    bool isRecordAvailable(uint64_t n) const;
    void appendRecords(uint32_t count);
    /// Ends the process (status 1) when more records are dropped than present.
    void dropRecords(uint32_t count);

    /// Null without a base, or when the field would reach past a known area length.
    char *getPointer(const RelAccXFieldData &field, uint64_t n = 0) const;
    char *getPointer(const std::string &name, uint64_t n = 0) const;
    uint64_t getInt(const RelAccXFieldData &field, uint64_t n = 0) const;
    uint64_t getInt(const std::string &name, uint64_t n = 0) const;
    bool getBool(const RelAccXFieldData &field, uint64_t n = 0) const;
    bool getBool(const std::string &name, uint64_t n = 0) const;
    uint32_t getSize(const std::string &name, uint64_t n = 0) const;
    void setInt(const RelAccXFieldData &field, uint64_t val, uint64_t n = 0);
    void setInt(const std::string &name, uint64_t val, uint64_t n = 0);
    void setInts(const std::string &name, const uint64_t *values, size_t count);
    void setString(const RelAccXFieldData &field, const std::string &val, uint64_t n = 0);
    void setString(const std::string &name, const std::string &val, uint64_t n = 0);

    void initFrom(const RelAccX &src);
    void copyFieldLayout(const RelAccX &src, bool measureNested);
    void reflowFrom(const RelAccX &src);

  private:
    bool parseFields();
    bool fitsArea() const;
    void setRSize(uint32_t val);
    void setOffset(uint16_t val);
    uint64_t nestedCompactSize(const RelAccXFieldData &field) const;
    std::map<std::string, RelAccXFieldData> fields;
    char *base;
    bool sized() const{return len != UNKNOWN_LENGTH;}
    uint64_t len; ///< known length of the area, or UNKNOWN_LENGTH
  };

  /// Accessor bound to one table and one field. With a null table (a name the
  /// table lacks) it reads 0, "" or null and writes nothing.
  class FieldAccX{
  public:
    FieldAccX(RelAccX *src = 0, RelAccXFieldData field = RelAccXFieldData());
    uint64_t uint(uint64_t n) const;
    /// The field's bytes up to the first NUL, never past the field's size.
    std::string string(uint64_t n) const;
    char *ptr(uint64_t n) const;
    void set(uint64_t val, uint64_t n = 0) const;
    void set(const std::string &val, uint64_t n = 0) const;

  private:
    RelAccX *src;
    RelAccXFieldData field;
  };
}// namespace Util
// ==== section RECORD-TABLES (end) ====



// ==== section LOG-REDIRECTION (begin) ====

// ==== section LOG-REDIRECTION (end) ====


