/// \file fake_controller.h
/// A stand-in for the suite's controller, for tests of programs that read the
/// global configuration page and send controller commands.
///
/// It publishes the page "/VrnGlobalConfig" the way the controller does: a
/// plain file in the suite's temporary folder ($TMP/vorn/ + "/VrnGlobalConfig",
/// so two slashes in a row), one record table with RCount 1, one present
/// record (record 0) holding the option values, ready flag set last. The
/// bytes are laid out by the fixture's own small encoder, independent of
/// Util::RelAccX, so a test through the library checks the library against a
/// second writer. It also listens on an ephemeral UDP port of 127.0.0.1 and
/// publishes "udp://127.0.0.1:<port>" as "udpApi".
///
/// Typical use (the per-test folder comes first: the page lands in $TMP):
///
///     VornTest::ScopedTmp tmp;              // sets TMP for this test
///     VornTest::FakeController ctl;         // page + UDP listener
///     ctl.setString("cachePath", cacheDir); // before or while a program runs
///     ctl.setInt("cacheBytes", 1 << 20);
///     ... start VornUtilCache with no -p; it inherits TMP ...
///     std::string cmd;
///     ASSERT_TRUE(ctl.receiveCommand(cmd, 5000)); // compact JSON text
///     ctl.setString("cachePath", otherDir);      // the program sees it on its next read
///
/// Default fields (name, type byte, size):
///   "cachePath"    0x34 string, 256 bytes   ""
///   "cacheBytes"   0x17 unsigned, 8 bytes   0
///   "cachePercent" 0x17 unsigned, 8 bytes   0
///   "cacheSocket"  0x33 string, 128 bytes   ""
///   "udpApi"       0x33 string, 128 bytes   "udp://127.0.0.1:<port>"
///   "systemBoot"   0x17 unsigned, 8 bytes   the wall clock in ms at construction
/// Tests may pass their own list (for fields of other types, or to leave one
/// out); "udpApi" is filled in whenever the list has it.
///
/// Values are written straight into the shared mapping, so a running program
/// sees a change on its next read of the page. The fixture is used from one
/// thread. The destructor removes the page file and closes the socket.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace VornTest{
  struct ControllerField{
    std::string name;
    uint8_t type; ///< type byte of the record-table layout (0x1X unsigned, 0x2X signed, 0x3X string, 0x4X raw, ...)
    uint32_t size; ///< bytes; 0 for the type's default size
  };

  /// A controller page of any name laid out by the fixture's own encoder:
  /// one record table with `records` present records (0 .. records - 1),
  /// ready flag set last unless ready is false.
  class ControllerPage{
  public:
    ControllerPage(const std::string &pageName, const std::vector<ControllerField> &fields, uint32_t records = 1,
                   bool ready = true);
    ~ControllerPage();
    ControllerPage(const ControllerPage &) = delete;
    ControllerPage &operator=(const ControllerPage &) = delete;

    bool ok() const{return page;}
    void setReady();
    /// Sets the reload flag, as the controller does before replacing a page.
    void setReload();
    /// Integer field of a record (1, 2, 3, 4 or 8 bytes; 3 bytes big-endian).
    void setInt(const std::string &name, int64_t value, uint32_t record = 0);
    /// String field with a terminating NUL (cut to size - 1), or raw field
    /// as given (cut to its size, the rest zero).
    void setString(const std::string &name, const std::string &value, uint32_t record = 0);
    /// Bytes exactly as given, no terminator, up to the field's size.
    void setBytes(const std::string &name, const std::string &bytes, uint32_t record = 0);
    /// Table header counters, for pages that claim other records.
    void setCounters(uint64_t deleted, uint64_t endPos);
    bool hasField(const std::string &name) const{return find(name);}

    const std::string &pagePath() const{return path;}
    char *pageBytes() const{return page;}
    size_t pageLength() const{return pageLen;}

  private:
    struct Placed{
      std::string name;
      uint8_t type;
      uint32_t size;
      uint32_t offset;
    };
    const Placed *find(const std::string &name) const;
    char *fieldAt(const std::string &name, uint32_t record) const;

    std::vector<Placed> placed;
    std::string path;
    char *page;
    size_t pageLen;
    uint32_t recordStart;
    uint32_t recordSize;
    uint32_t recordCount;
  };

  /// A page whose record 0 holds one packed value (JSON::Value::toPacked) in
  /// "qvsc_data", as stream configurations and capabilities are published.
  struct PackedPage{
    PackedPage(const std::string &name, const std::string &packed)
        : bytes(packed), page(name, {{"qvsc_data", 0x40, (uint32_t)bytes.size()}}){
      page.setBytes("qvsc_data", bytes);
    }
    std::string bytes;
    ControllerPage page;
  };

  /// A plain page of the given bytes (no record table), such as "/VrnSTATE<name>".
  class PlainPage{
  public:
    PlainPage(const std::string &pageName, const std::string &bytes);
    ~PlainPage();
    PlainPage(const PlainPage &) = delete;
    PlainPage &operator=(const PlainPage &) = delete;
    bool ok() const{return path.size();}

  private:
    std::string path;
  };

  /// The path of a page file in the suite's temporary folder of $TMP
  /// (created when missing); "" without TMP.
  std::string controllerPagePath(const std::string &pageName);

  class FakeController{
  public:
    static std::vector<ControllerField> defaultFields();

    /// Publishes the page with these fields. With ready false the table's
    /// ready flag stays clear until setReady() (readers then wait, and give up
    /// after 10 seconds).
    explicit FakeController(const std::vector<ControllerField> &fields = defaultFields(), bool ready = true);
    ~FakeController();
    FakeController(const FakeController &) = delete;
    FakeController &operator=(const FakeController &) = delete;

    /// False when the page or the socket could not be set up (the reason is on stderr).
    bool ok() const{return global.ok() && sock != -1;}
    void setReady(){global.setReady();}

    /// Writes an integer field of record 0 (1, 2, 3, 4 or 8 bytes; 3 bytes big-endian).
    void setInt(const std::string &name, int64_t value){global.setInt(name, value);}
    /// Writes a string field with a terminating NUL (cut to size - 1), or a raw
    /// field as the bytes given (cut to its size, the rest zero).
    void setString(const std::string &name, const std::string &value){global.setString(name, value);}
    /// Writes bytes into a field exactly as given, no terminator, up to its size.
    void setBytes(const std::string &name, const std::string &bytes){global.setBytes(name, bytes);}

    /// "udp://127.0.0.1:<port>".
    std::string udpApi() const;
    uint16_t port() const{return udpPort;}
    /// The page file's path.
    const std::string &pagePath() const{return global.pagePath();}
    /// The mapped page and its length (for tests that damage it on purpose).
    char *pageBytes() const{return global.pageBytes();}
    size_t pageLength() const{return global.pageLength();}

    /// Waits up to timeoutMs for one datagram on the udpApi socket and returns
    /// its payload in payload. False when none arrived in time.
    bool receiveCommand(std::string &payload, uint64_t timeoutMs);

  private:
    bool listen();

    ControllerPage global;
    int sock;
    uint16_t udpPort;
  };
}// namespace VornTest
