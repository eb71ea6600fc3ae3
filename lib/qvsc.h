/// \file qvsc.h
/// The media data model of the suite. Sections, each with its own source
/// file: the packed-value scanner (qvsc_scan.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace JSON{
  class Value;
}

namespace QVSC{
  // ---- Packed-value scanner (qvsc_scan.cpp) ----

  /// The address just past the packed value at p, or null when it cannot be
  /// stepped over. The result may lie beyond end: a container that runs to the
  /// end without its end marker is skipped as if the marker followed, and a
  /// string's stated length is trusted. Nesting past 1,000 levels gives null.
  const char *skipPacked(const char *p, const char *end);
  /// A string quoted and escaped for the pretty printer.
  std::string quoteForDump(const std::string &text);

  /// A read-only view over one packed value ("QVMI") that reads in place.
  /// Two words, passed by value; owns nothing, and the bytes must outlive it.
  /// No read goes past pointer + length: malformed or truncated bytes give
  /// the empty view, 0, false or "" (a number's 8 bytes or a string's stated
  /// length running past the view count as malformed).
  class Scan{
  public:
    Scan() : p(nullptr), len(0){}
    Scan(char *pointer, size_t length) : p(length ? pointer : nullptr), len(pointer ? length : 0){}
    explicit operator bool() const{return p && len;}

    /// The type byte; 0 for the empty view.
    uint8_t getType() const{return len ? (uint8_t)*p : 0;}
    bool isInt() const{return getType() == 0x01;}
    bool isString() const{return getType() == 0x02;}
    bool isNull() const{return getType() == 0x03;}
    bool isDouble() const{return getType() == 0x04;}
    bool isArray() const{return getType() == 0x0A;}
    /// True for 0xE0 only; 0xFF containers are walked alike but are no objects.
    bool isObject() const{return getType() == 0xE0;}

    /// The value of the first member with this key, or the empty view.
    Scan getMember(const char *name, size_t nameLen) const;
    Scan getMember(const char *name) const;
    Scan getMember(const std::string &name) const;
    bool hasMember(const char *name, size_t nameLen) const;
    bool hasMember(const std::string &name) const;
    /// Elements of an array, members of an object; 0 for other types, and 0
    /// when the last member's key head does not fit.
    size_t getSize() const;
    /// The n-th element or member value (walked from the start each time).
    Scan getIndice(size_t n) const;
    /// The n-th member's key; "" for arrays and past the end.
    std::string getIndiceName(size_t n) const;
    /// Once per member (value, key) or per element (value, "").
    void forEachMember(const std::function<void(const Scan &, const std::string &)> &cb) const;
    void forEachMember(const std::function<void(const Scan &)> &cb) const;
    /// A string's bytes in place; null and 0 for anything else.
    void getString(char *&data, size_t &length) const;

    int64_t asInt() const;
    double asDouble() const;
    bool asBool() const;
    std::string asString() const;
    JSON::Value asJSON() const;
    /// Indented, JSON-like text; strings of 251 bytes or more by their size.
    std::string toPrettyString(size_t indent = 0) const;

    /// Zeroes the key bytes of the first member with this key, so it no longer
    /// matches; the bytes must be writable.
    void blankMember(const char *name, size_t nameLen);

  private:
    char *p;
    size_t len;
    void pretty(std::string &out, size_t indent, uint32_t depth) const;
  };
}// namespace QVSC
