/// \file util.h
/// Growable byte buffers, data sinks, file, directory and string helpers,
/// record tables over shared memory, and log redirection and printing.
#pragma once
#include "defines.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace Util{
  /// Growable byte buffer. Owns heap memory that it grows to the exact size
  /// each request needs, or wraps a caller's memory ("external"), which it
  /// never grows or frees. Invariant: size() <= capacity(). No buffer grows
  /// to 4 GiB or more: a request reaching it fails as a refused allocation.
  class ResizeablePointer{
  public:
    ResizeablePointer();
    /// An external buffer over the caller's memory: size and capacity are both len.
    ResizeablePointer(void *address, size_t len);
    /// Always an owned copy, even of an external buffer.
    ResizeablePointer(const ResizeablePointer &rhs);
    /// Deep copy; the target keeps its own external flag, so an external
    /// target takes the copy only when it fits its memory.
    ResizeablePointer &operator=(const ResizeablePointer &rhs);
    ~ResizeablePointer();

    /// Makes at least len bytes available; never shrinks.
    bool allocate(size_t len);
    /// Copies len bytes to the end. A null source commits len bytes the caller
    /// already wrote after size() (within the allocation). The source may lie
    /// inside this buffer's own bytes.
    bool append(const void *source, size_t len);
    bool append(const std::string &str);
    bool append(std::string_view view);
    /// NUL-terminated text; keeps append("...") unambiguous.
    bool append(const char *text);
    bool appendZeros(size_t count);
    /// Replaces the contents; on failure nothing changes.
    bool assign(const void *source, size_t len);
    bool assign(const std::string &str);
    /// Shrinks the used size; never grows and keeps the memory.
    void truncate(size_t newSize);
    /// Removes count bytes from the front; keeps the memory.
    void shift(size_t count);
    void swap(ResizeablePointer &rhs);

    size_t size() const{return used;}
    size_t capacity() const{return allocated;}
    operator char *(){return (char *)ptr;}
    operator void *(){return ptr;}
    operator char const *() const{return (const char *)ptr;}
    bool operator==(const ResizeablePointer &rhs) const;
    bool operator<(const ResizeablePointer &rhs) const;

  private:
    /// allocate(len), with src moved along when it points into the old block.
    bool allocateKeeping(size_t len, const void *&src);
    /// allocateKeeping of size() + extra, failing when the sum overflows.
    bool growBy(size_t extra, const void *&src);
    void *ptr;
    size_t used;
    size_t allocated;
    bool external;
  };

  /// Base class of data sinks: receives a stream of bytes in pieces.
  class DataCallback{
  public:
    /// A piece of the stream, valid only during the call. The base logs and
    /// drops it.
    virtual void onData(const char *data, size_t len);
    /// How far the stream has progressed, as a rule the bytes taken so far.
    virtual size_t getDataCallbackPos() const;
    virtual ~DataCallback(){}
  };
  /// The sink to pass when a caller wants none of its own (recognised by address).
  extern DataCallback defaultDataCallback;

  // Files and directories.
  bool isDirectory(const std::string &path);
  /// Creates the directory and its missing parents. A directory that exists
  /// already, or appears meanwhile, is success.
  bool makeDirs(const std::string &path, bool quiet = false);
  /// makeDirs of everything before the last "/"; true when there is no "/".
  bool makeParentDirs(const std::string &path, bool quiet = false);
  /// Writes a file so that readers see either the whole old or the whole new
  /// contents: a temporary file in the target's folder, synced, mode 0644,
  /// renamed over the target. The target is a plain path. The writer gets the
  /// temporary file's descriptor (it must not close it) and returns false on
  /// failure. No temporary file is left behind on any failure.
  bool atomicWriteFile(const std::string &target, const std::function<bool(int)> &writer);
  bool atomicWriteFile(const std::string &target, const std::string &data);
  /// The same inside an open folder: the temporary file (a new hidden name,
  /// never a link) and the rename into name both go through dirFd, which
  /// stays open. name is one plain entry, without "/".
  bool atomicWriteFileAt(int dirFd, const std::string &name, const std::function<bool(int)> &writer);
  int64_t fileTell(FILE *stream);
  /// Clears the stream's end-of-file and error state first.
  int fileSeek(FILE *stream, int64_t offset, int whence);
  bool raiseOpenFileLimit(uint64_t wanted);
  /// Names the calling thread as the system shows it (first 15 characters).
  void nameThread(const std::string &name);

  /// The one back-off rule: the wait before the given attempt of attempts
  /// within a total budget. The last attempt waits half the budget, each
  /// earlier one half of the next (at least 2 ms); beyond the last, 5 ms.
  int64_t retryWaitMs(unsigned attempt, unsigned attempts, int64_t totalMs);

  // Random data.
  /// Fills count bytes from the system's random device; never fails (falls
  /// back to rand() for bytes the device did not give).
  void fillRandom(void *buffer, size_t count);
  /// fillRandom from the named device.
  void fillRandomFrom(const char *device, void *buffer, size_t count);
  std::string generateRandomText(size_t length);
  /// A random version-4 UUID in lower-case text form.
  std::string makeUuid();

  // Strings. Lists are double-ended queues, as process spawns take them.
  void lowerCase(std::string &str);
  size_t replaceEvery(std::string &str, const std::string &from, const std::string &to);
  void stringTrim(std::string &str);
  void splitString(const std::string &str, char separator, std::deque<std::string> &out);
  /// Matches str against a pattern where each "%" and the character after it
  /// capture a piece; true when every placeholder captured one.
  bool stringScan(const std::string &str, const std::string &pattern, std::deque<std::string> &out);
  /// One line of text for logs.
  std::string formatCommandLine(const std::deque<std::string> &args);
  /// Stops at the first null or empty element, after at most 512.
  std::string formatCommandLine(const char *const *argv);
  /// Appends the shell-style words of text to out.
  void splitCommandLine(const std::string &text, std::deque<std::string> &out);

  // Media helpers.
  bool parseResolution(const std::string &text, uint32_t &width, uint32_t &height);
  uint64_t rawFrameSize(const std::string &fourcc, uint32_t width, uint32_t height);
  void hexDump(std::ostream &out, const char *data, size_t len, size_t indent, bool breakAtStartCodes);
}// namespace Util

namespace Socket{
  class Connection;
}

namespace Util{
  /// Opens conn on an output target: a local file (made relative to the
  /// working directory, locked, emptied unless appending), a writer program
  /// registered in "/VrnExtWriters" for the target's protocol (fed through
  /// its standard input), or an HTTP(S) PUT left open in chunked mode. An
  /// upload still open on conn is finished first. True when conn is open.
  bool externalWriter(const std::string &target, Socket::Connection &conn, bool append = false);
  /// Walks a protocol list field (entries of a host-order 32-bit length and
  /// that many name bytes) within its real size, at most 256 bytes; stops at
  /// a zero length, an entry that does not fit, or when each returns false.
  void walkProtocolList(const char *field, uint64_t fieldSize,
                        const std::function<bool(const char *name, uint64_t len)> &each);
  /// The first writer of "/VrnExtWriters" (mapped and ready; not waited for)
  /// whose protocol list holds protocol: its name and command line.
  bool findExternalWriter(const std::string &protocol, std::string &name, std::string &cmdline);
}// namespace Util

namespace Util{
  /// The text with every byte outside 0x20-0x7E (and the backslash) written
  /// as \xNN, so outside names cannot forge or break log lines.
  std::string logSafe(const std::string &text);
}// namespace Util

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

    /// Debugging text, one line per field of each record: raw bytes as hex,
    /// packed values as indented text. Reads no slot outside a known area.
    std::string toPrettyString(size_t indent = 0) const;
    /// Debugging text, one line per record from Deleted on (at most 2 x RCount).
    std::string toCompactString(size_t indent = 0) const;

  private:
    void prettyDump(std::string &out, size_t indent, uint32_t depth) const;
    void compactDump(std::string &out, size_t indent, uint32_t depth) const;
    bool nestedDump(std::string &out, const RelAccXFieldData &f, uint64_t n, size_t indent, uint32_t depth) const;
    /// Text of an integer or string field, "" for other types.
    std::string scalarText(const RelAccXFieldData &field, uint64_t n) const;
    void rawDump(std::string &out, const std::string &name, uint64_t n, size_t indent) const;
    bool parseFields();
    bool fitsArea() const;
    void setRSize(uint32_t val);
    void setOffset(uint16_t val);
    uint64_t nestedCompactSize(const RelAccXFieldData &field) const;
    /// The present records a copy walks: all of them, but never more than a
    /// known area or the ring holds, and none when records are empty.
    uint64_t recordsToWalk() const;
    /// Ring slots that exist: RCount, never more than a known area holds
    /// (area slots when RCount is 0); none when records are empty.
    uint64_t slotsHeld() const;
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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Socket{
  class Buffer;
}

namespace Util{
  /// Hands standard error to the sibling program "VornUtilLog" (in the
  /// executable's own folder, never found through PATH), once per process
  /// tree: skipped when VORN_CONTROL is set, which it sets to "1" for the
  /// children. Afterwards SIGPIPE gets the running state's no-op handler, so a
  /// dead log program makes writes fail instead of ending the process. On
  /// failure standard error stays as it was. Call before anything is logged.
  void spawnLogUtility();

  /// Called per printed log line with (level, message, stream, pid, program,
  /// source).
  typedef std::function<void(const std::string &, const std::string &, const std::string &, uint64_t,
                             const std::string &, const std::string &)>
      LogLineCallback;

  /// Reads log lines from inFd until it ends, prints them readably on outFd
  /// (coloured when colored or VORN_COLOR is set; systemd priority prefixes
  /// with VORN_LOG_SYSTEMD) and closes both descriptors.
  void logParser(int inFd, int outFd, bool colored, LogLineCallback callback = LogLineCallback());

  /// Turns two raw output streams of a child into INFO log lines on destFd
  /// until both have ended; closes both inputs.
  void relayChildOutput(int firstFd, int secondFd, int destFd, const char *program, int pid);

  /// The fields of one log line "level|program|pid|source|stream|message",
  /// each pointing into the line's own bytes.
  struct LogLineFields{
    const char *level;
    const char *program;
    const char *pid;
    const char *source;
    const char *stream;
    const char *message;
  };

  /// Splits a log line of len bytes (len > 0) in place: its first five
  /// separators and its last byte (normally the newline) become NUL. False,
  /// with the line unchanged, when a separator is missing or stands past its
  /// field's limit.
  bool splitLogLine(char *line, size_t len, LogLineFields &fields);

  /// The printing half of logParser: collects received parts into lines and
  /// prints each complete one. Colours and modes come from the environment
  /// when it is constructed.
  class LogLinePrinter{
  public:
    LogLinePrinter(int outFd, bool colored, LogLineCallback callback = LogLineCallback());
    /// Takes every part out of the buffer, oldest first.
    void consume(Socket::Buffer &received);
    /// One part: at most one newline, at its end.
    void feed(const char *part, size_t len);

  private:
    void print(const LogLineFields &f);
    int outFd;
    bool systemd;
    LogLineCallback callback;
    ResizeablePointer line;
    std::string endColour, streamColour, timeColour;
    std::string confColour, failColour, errorColour, warnColour, infoColour;
  };
}// namespace Util

