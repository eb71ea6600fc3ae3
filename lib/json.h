/// \file json.h
/// The dynamically typed value of the library, its iterators and its text form.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Socket{
  class Connection;
}

namespace JSON{
  class Value;
  struct Element;
  struct TextOut;
  struct IterOps;

  /// Kind codes, in enumeration order. They appear in no file or wire format.
  enum ValueKind : uint32_t{
    KIND_NULL = 0,
    KIND_BOOL = 1,
    KIND_INTEGER = 2,
    KIND_DOUBLE = 3,
    KIND_STRING = 4,
    KIND_BYTESTRING = 5, ///< printed with every byte outside 0x20..0x7E as \u00XX
    KIND_ARRAY = 6,
    KIND_OBJECT = 7,
    KIND_EMPTY = 8 ///< nothing assigned yet
  };

  /// A child of an object: its key and its value, allocated as one node.
  struct Member;
  /// The owning child pointers of an array or an object, in order.
  template <typename T> struct Slots;

  /// The quoted, escaped form of a string. With byteEscaped every byte outside
  /// printable ASCII becomes \u00XX; without it complete UTF-8 sequences
  /// become \u escapes (surrogate pairs above U+FFFF).
  std::string escapeString(const std::string &val, bool byteEscaped = false);
  /// The UTF-8 bytes of a code point (up to four bytes).
  std::string encodeUtf8(uint32_t codepoint);
  /// The value parsed from JSON text.
  Value parseText(const char *data, uint32_t len);
  Value parseText(const std::string &text);
  /// The value parsed from a file; empty when the file cannot be opened.
  Value readFile(const std::string &path);

  /// A null, bool, 64-bit integer, double, string, byte-escaped string, array,
  /// object or empty value. A value owns its children; copies are deep.
  class Value{
  public:
    // Construction and assignment
    Value();
    Value(const Value &rhs);
    Value(Value &&rhs) noexcept;
    Value(bool val);
    Value(int val);
    Value(unsigned int val);
    Value(long val);
    Value(unsigned long val);
    Value(long long val);
    Value(unsigned long long val);
    Value(double val);
    Value(const std::string &val);
    Value(const char *val);
    /// An object: this[key] = value for each pair in order.
    Value(std::initializer_list<std::pair<const std::string, Value>> members);
    /// An array of copies, in order. Nested arrays are written as Value{...}:
    /// a braced pair inside the list means an object member.
    Value(std::initializer_list<Element> elements);
    /// The parse of the JSON text in the buffer.
    Value(const char *data, uint64_t len);
    /// The parse of the JSON text read from the stream.
    explicit Value(std::istream &in);
    ~Value();

    Value &operator=(const Value &rhs);
    Value &operator=(Value &&rhs) noexcept;
    Value &operator=(bool val);
    Value &operator=(int val);
    Value &operator=(unsigned int val);
    Value &operator=(long val);
    Value &operator=(unsigned long val);
    Value &operator=(long long val);
    Value &operator=(unsigned long long val);
    Value &operator=(double val);
    Value &operator=(const std::string &val);
    Value &operator=(const char *val);

    // Kind tests
    bool isNull() const; ///< null or empty
    bool isBool() const;
    bool isInt() const;
    bool isDouble() const;
    bool isString() const; ///< either string kind
    bool isArray() const;
    bool isObject() const;
    bool isEmpty() const; ///< nothing assigned (null is not empty)
    ValueKind kind() const{return myKind;}
    /// Number of array elements plus object members.
    uint64_t size() const;
    bool isMember(const std::string &key) const;

    // Conversions
    int64_t asInt() const;
    double asDouble() const;
    bool asBool() const;
    std::string asString() const;
    const std::string &asStringRef() const;
    const char *c_str() const;
    operator long long() const;
    operator double() const;
    // Explicit: an implicit bool would win over the numeric conversions by
    // integral promotion, so `int x = v` would silently read 0 or 1.
    explicit operator bool() const;
    operator std::string() const;

    // Comparison
    bool operator==(const Value &rhs) const;
    bool operator!=(const Value &rhs) const;
    // Comparing against a plain C++ value compares against the value it makes;
    // without these templates `v == 5` is ambiguous with the built-in
    // comparisons reached through the conversion operators.
    template <typename T, typename = std::enable_if_t<!std::is_same<T, Value>::value>>
    bool operator==(const T &rhs) const{
      return *this == Value(rhs);
    }
    template <typename T, typename = std::enable_if_t<!std::is_same<T, Value>::value>>
    bool operator!=(const T &rhs) const{
      return !(*this == Value(rhs));
    }
    /// Equality leaving out, at every depth, the object members named in keys.
    bool compareExcept(const Value &other, const std::set<std::string> &keys) const;
    /// Equality of only the object members named in keys, at every depth.
    bool compareOnly(const Value &other, const std::set<std::string> &keys) const;

    // Member and element access
    Value &operator[](const std::string &key);
    Value &operator[](const char *key);
    Value &operator[](uint32_t index);
    const Value &operator[](const std::string &key) const;
    const Value &operator[](const char *key) const;
    const Value &operator[](uint32_t index) const;
    // Any integer type indexes, so that neither the literal 0 (also a null
    // pointer) nor a size_t is ambiguous between the index and key forms.
    template <typename T, typename = std::enable_if_t<std::is_integral<T>::value>>
    Value &operator[](T index){
      return (*this)[(uint32_t)index];
    }
    template <typename T, typename = std::enable_if_t<std::is_integral<T>::value>>
    const Value &operator[](T index) const{
      return (*this)[(uint32_t)index];
    }
    Value &firstElem();
    Value &lastElem();
    const Value &firstElem() const;
    const Value &lastElem() const;

    // Modification
    void pushBack(const Value &val);
    Value &pushBackEmpty();
    void pushFront(const Value &val);
    Value &pushFrontEmpty();
    void keepLast(uint32_t n);
    void keepFirst(uint32_t n);
    size_t eraseMember(const std::string &key);
    void removeNullMembers();
    void markBinaryString();
    std::string &appendString(const std::string &text);
    void assignExcept(const Value &other, const std::set<std::string> &keys);
    Value &extend(const Value &other, const std::set<std::string> &skipKeys = {},
                  const std::set<std::string> &onlyKeys = {});
    void makeNull();

    // Text form
    /// Resets to empty, parses one JSON value; returns the bytes consumed.
    uint64_t readBuffer(const char *data, uint64_t len);
    uint64_t readText(const std::string &text);
    /// Resets to empty and parses one JSON value from the stream.
    void readStream(std::istream &in);
    /// Compact text: no blanks or line breaks, pure ASCII.
    std::string toString() const;
    /// Appends the compact text to out.
    void toString(std::string &out) const;
    /// Indented text; nested levels add 2 to indent.
    std::string toPrettyString(uint32_t indent = 0) const;

    // Packed form "QVMI" and its frames (json_packed.cpp). A member whose key
    // exceeds 65,535 bytes is left out and a string over 2^32 - 1 bytes packs
    // as null, each with a WARN line, in all three writers alike.
    std::string toPacked() const;
    /// Appends the packed bytes to out.
    void toPacked(std::string &out) const;
    /// The length toPacked gives, without building the bytes.
    uint64_t packedSize() const;
    /// Writes the value field by field to the connection; a top-level object
    /// goes out as a "QVP2" frame when it has "trackid" and "time", as a
    /// "QVSC" frame when it has "tracks".
    void sendTo(Socket::Connection &conn) const;
    /// The object's cached frame bytes, built first when there are none yet.
    /// The cache is not rebuilt when members change later.
    const std::string &netpackedBytes();
    /// Builds the object's frame bytes ("QVP2" or "QVSC") into the cache.
    void buildNetpacked();

  private:
    /// An object's cached frame, kept with its member block (never copied).
    std::string &frameCache();
    friend class Iter;
    friend class ConstIter;
    friend struct IterOps;
    ValueKind myKind;
    // One payload, chosen by the kind. The containers are allocated with the
    // first child; the string, kept apart, exists only for the string kinds.
    union Payload{
      int64_t i; // integer and bool
      double d;
      std::string *s;
      Slots<Value> *arr;
      Slots<Member> *obj;
    } u;
    std::string &str(){return *u.s;}
    const std::string &str() const{return *u.s;}
    Slots<Value> *elems() const{return myKind == KIND_ARRAY ? u.arr : nullptr;}
    Slots<Member> *members() const{return myKind == KIND_OBJECT ? u.obj : nullptr;}

    void reset(ValueKind k);
    void copyFrom(const Value &rhs, const std::set<std::string> *skipKeys);
    void takeFrom(Value &rhs) noexcept;
    void swapWith(Value &rhs) noexcept;
    Value &member(const std::string &key);
    const Value *find(const char *key, size_t len) const;
    void sortMembers();
    bool compareKeys(const Value &other, const std::set<std::string> &keys, bool only) const;
    void merge(const Value &other, const std::set<std::string> &skipKeys, const std::set<std::string> &onlyKeys);
    void printCompact(TextOut &out) const;
    void printPretty(TextOut &out, uint32_t indent) const;
    template <typename Src> friend class Parser;
  };

  template <typename T, typename = std::enable_if_t<!std::is_same<T, Value>::value>>
  bool operator==(const T &lhs, const Value &rhs){
    return rhs == Value(lhs);
  }
  template <typename T, typename = std::enable_if_t<!std::is_same<T, Value>::value>>
  bool operator!=(const T &lhs, const Value &rhs){
    return !(rhs == Value(lhs));
  }

  /// One element of a value list: anything a value can be made from, but not a
  /// braced pair, which makes {{"a", 1}} an object rather than an ambiguity.
  struct Element{
    Value val;
    template <typename T, typename = std::enable_if_t<std::is_constructible<Value, const T &>::value>>
    Element(const T &v) : val(v){}
  };

  std::ostream &operator<<(std::ostream &os, const Value &val);

  /// Reads one packed value at pos into out (reset to empty first) and moves
  /// pos past it. Truncated data leaves a value empty and pos at it; nesting
  /// deeper than 1,000 levels counts as truncated. Data past 2^32 - 1 bytes
  /// is not read.
  void readPacked(const char *data, uint64_t len, uint32_t &pos, Value &out);
  Value readPacked(const char *data, uint64_t len, uint32_t &pos);
  void readPacked(const std::string &data, Value &out);
  Value readPacked(const std::string &data);
  /// Reads a "QVP2" payload (track id, time, packed object) at pos into out
  /// and sets its "time" and "trackid"; data under 20 bytes leaves out as it was.
  void readPackedPacket(const char *data, uint64_t len, uint32_t &pos, Value &out);
  Value readPackedPacket(const char *data, uint64_t len, uint32_t &pos);
  void readPackedPacket(const std::string &data, Value &out);
  Value readPackedPacket(const std::string &data);

  /// Walks the elements of an array (front to back) or the members of an
  /// object (ascending key) of a mutable value.
  class Iter{
  public:
    Iter(Value &root);
    Value &operator*() const;
    Value *operator->() const;
    explicit operator bool() const;
    Iter &operator++();
    const std::string &key() const;
    uint32_t num() const;
    /// Deletes the current element or member and restarts at the first one.
    void eraseCurrent();

  private:
    uint32_t myKind;
    Value *r;
    uint32_t i;
    friend struct IterOps;
  };

  /// Iter over a read-only value.
  class ConstIter{
  public:
    ConstIter(const Value &root);
    const Value &operator*() const;
    const Value *operator->() const;
    explicit operator bool() const;
    ConstIter &operator++();
    const std::string &key() const;
    uint32_t num() const;

  private:
    uint32_t myKind;
    const Value *r;
    uint32_t i;
    friend struct IterOps;
  };
}// namespace JSON
