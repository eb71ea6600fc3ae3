#include "json.h"
#include "defines.h"
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>

namespace JSON{
  // Process-wide values; never freed, so references to them stay valid until exit.
  static const Value &sharedEmpty(){
    static const Value *v = new Value();
    return *v;
  }
  static Value &sharedNull(){
    static Value *v = new Value();
    v->makeNull();
    return *v;
  }
  static const std::string &emptyString(){
    static const std::string *s = new std::string();
    return *s;
  }

  // ---- construction, reset, copy ----

  Value::Value() : myKind(KIND_EMPTY){
    num.i = 0;
    kids.arr = nullptr;
  }

  Value::Value(const Value &rhs) : Value(){copyFrom(rhs, nullptr);}

  Value::Value(Value &&rhs) noexcept
      : myKind(rhs.myKind), num(rhs.num), strVal(std::move(rhs.strVal)), kids(rhs.kids){
    rhs.myKind = KIND_EMPTY;
    rhs.num.i = 0;
    rhs.strVal.clear();
    rhs.kids.arr = nullptr;
  }

  Value::Value(bool val) : Value(){*this = val;}
  Value::Value(int val) : Value(){*this = val;}
  Value::Value(unsigned int val) : Value(){*this = val;}
  Value::Value(long val) : Value(){*this = val;}
  Value::Value(unsigned long val) : Value(){*this = val;}
  Value::Value(long long val) : Value(){*this = val;}
  Value::Value(unsigned long long val) : Value(){*this = val;}
  Value::Value(double val) : Value(){*this = val;}
  Value::Value(const std::string &val) : Value(){*this = val;}
  Value::Value(const char *val) : Value(){*this = val;}

  Value::Value(std::initializer_list<std::pair<const std::string, Value>> members) : Value(){
    reset(KIND_OBJECT);
    for (const auto &m : members){member(m.first) = m.second;}
  }

  Value::Value(std::initializer_list<Element> elements) : Value(){
    reset(KIND_ARRAY);
    for (const Element &e : elements){pushBack(e.val);}
  }

  Value::Value(const char *data, uint64_t len) : Value(){readBuffer(data, len);}
  Value::Value(std::istream &in) : Value(){readStream(in);}

  Value::~Value(){reset(KIND_EMPTY);}

  void Value::reset(ValueKind k){
    if (myKind == KIND_ARRAY && kids.arr){
      for (Value *c : *kids.arr){delete c;}
      delete kids.arr;
    }else if (myKind == KIND_OBJECT && kids.obj){
      delete kids.obj;
    }
    kids.arr = nullptr;
    strVal.clear();
    num.i = 0;
    myKind = k;
  }

  void Value::makeNull(){reset(KIND_NULL);}

  ArrayType &Value::arr(){
    if (!kids.arr){kids.arr = new ArrayType();}
    return *kids.arr;
  }

  ObjectType &Value::obj(){
    if (!kids.obj){kids.obj = new ObjectType();}
    return *kids.obj;
  }

  // Expects a reset value; an object's cached packed form stays behind.
  void Value::copyFrom(const Value &rhs, const std::set<std::string> *skipKeys){
    myKind = rhs.myKind;
    switch (myKind){
    case KIND_BOOL:
    case KIND_INTEGER:
    case KIND_DOUBLE: num = rhs.num; break;
    case KIND_STRING:
    case KIND_BYTESTRING: strVal = rhs.strVal; break;
    case KIND_ARRAY:
      if (rhs.elems() && !rhs.elems()->empty()){
        ArrayType &a = arr();
        for (const Value *c : *rhs.elems()){
          Value *n = new Value();
          n->copyFrom(*c, skipKeys);
          a.push_back(n);
        }
      }
      break;
    case KIND_OBJECT:
      if (rhs.members() && !rhs.members()->empty()){
        ObjectType &o = obj();
        for (const auto &m : *rhs.members()){
          if (skipKeys && skipKeys->count(m.first)){continue;}
          o.emplace_hint(o.end(), std::piecewise_construct, std::forward_as_tuple(m.first), std::forward_as_tuple())
              ->second.copyFrom(m.second, skipKeys);
        }
      }
      break;
    default: break;
    }
  }

  void Value::swapWith(Value &rhs) noexcept{
    std::swap(myKind, rhs.myKind);
    std::swap(num, rhs.num);
    strVal.swap(rhs.strVal);
    std::swap(kids, rhs.kids);
  }

  // Every assignment builds the new content before the old is freed, so a
  // value may be assigned from itself, an ancestor or a descendant.
  Value &Value::operator=(const Value &rhs){
    if (this == &rhs){return *this;}
    Value tmp(rhs);
    swapWith(tmp);
    return *this;
  }

  Value &Value::operator=(Value &&rhs) noexcept{
    if (this == &rhs){return *this;}
    Value tmp(std::move(rhs));
    swapWith(tmp);
    return *this;
  }

  Value &Value::operator=(bool val){
    reset(KIND_BOOL);
    num.i = val ? 1 : 0;
    return *this;
  }
  Value &Value::operator=(int val){return *this = (long long)val;}
  Value &Value::operator=(unsigned int val){return *this = (long long)val;}
  Value &Value::operator=(long val){return *this = (long long)val;}
  Value &Value::operator=(unsigned long val){return *this = (unsigned long long)val;}
  Value &Value::operator=(long long val){
    reset(KIND_INTEGER);
    num.i = val;
    return *this;
  }
  Value &Value::operator=(unsigned long long val){
    reset(KIND_INTEGER);
    num.i = (int64_t)val; // kept by bit pattern
    return *this;
  }
  Value &Value::operator=(double val){
    reset(KIND_DOUBLE);
    num.d = val;
    return *this;
  }
  Value &Value::operator=(const std::string &val){
    std::string copy(val); // val may live inside this value
    reset(KIND_STRING);
    strVal.swap(copy);
    return *this;
  }
  Value &Value::operator=(const char *val){return *this = std::string(val ? val : "");}

  // ---- kind tests ----

  bool Value::isNull() const{return myKind == KIND_NULL || myKind == KIND_EMPTY;}
  bool Value::isBool() const{return myKind == KIND_BOOL;}
  bool Value::isInt() const{return myKind == KIND_INTEGER;}
  bool Value::isDouble() const{return myKind == KIND_DOUBLE;}
  bool Value::isString() const{return myKind == KIND_STRING || myKind == KIND_BYTESTRING;}
  bool Value::isArray() const{return myKind == KIND_ARRAY;}
  bool Value::isObject() const{return myKind == KIND_OBJECT;}
  bool Value::isEmpty() const{return myKind == KIND_EMPTY;}

  uint64_t Value::size() const{
    return (elems() ? elems()->size() : 0) + (members() ? members()->size() : 0);
  }

  bool Value::isMember(const std::string &key) const{
    return myKind == KIND_OBJECT && members() && members()->count(key);
  }

  // ---- conversions ----

  int64_t Value::asInt() const{
    switch (myKind){
    case KIND_INTEGER: return num.i;
    case KIND_DOUBLE:
      // Truncation toward zero; NaN and out-of-range doubles would be undefined.
      if (std::isnan(num.d)){return 0;}
      if (num.d >= 9223372036854775807.0){return INT64_MAX;}
      if (num.d <= -9223372036854775808.0){return INT64_MIN;}
      return (int64_t)num.d;
    case KIND_STRING:
    case KIND_BYTESTRING: return strtoll(strVal.c_str(), nullptr, 10);
    default: return 0;
    }
  }

  double Value::asDouble() const{
    switch (myKind){
    case KIND_INTEGER: return (double)num.i;
    case KIND_DOUBLE: return num.d;
    case KIND_STRING:
    case KIND_BYTESTRING: return strtod(strVal.c_str(), nullptr);
    default: return 0.0;
    }
  }

  bool Value::asBool() const{
    switch (myKind){
    case KIND_BOOL:
    case KIND_INTEGER: return num.i != 0;
    case KIND_DOUBLE: return num.d != 0.0;
    case KIND_STRING:
    case KIND_BYTESTRING: return !strVal.empty();
    case KIND_ARRAY:
    case KIND_OBJECT: return size() > 0;
    default: return false;
    }
  }

  std::string Value::asString() const{
    switch (myKind){
    case KIND_STRING:
    case KIND_BYTESTRING: return strVal;
    case KIND_NULL:
    case KIND_EMPTY: return std::string();
    default: return toString();
    }
  }

  const std::string &Value::asStringRef() const{return isString() ? strVal : emptyString();}
  const char *Value::c_str() const{return isString() ? strVal.c_str() : "";}
  Value::operator long long() const{return asInt();}
  Value::operator double() const{return asDouble();}
  Value::operator bool() const{return asBool();}
  Value::operator std::string() const{return asString();}

  // ---- member and element access ----

  Value &Value::member(const std::string &key){
    ObjectType &o = obj();
    auto it = o.lower_bound(key);
    if (it == o.end() || it->first != key){
      it = o.emplace_hint(it, std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
    }
    return it->second;
  }

  Value &Value::operator[](const std::string &key){
    if (myKind != KIND_OBJECT){
      std::string k(key); // key may live inside this value
      reset(KIND_OBJECT);
      return member(k);
    }
    return member(key);
  }

  Value &Value::operator[](const char *key){return (*this)[std::string(key ? key : "")];}

  Value &Value::operator[](uint32_t index){
    if (myKind != KIND_ARRAY){reset(KIND_ARRAY);}
    ArrayType &a = arr();
    while (index >= a.size()){a.push_back(new Value());}
    return *a[index];
  }

  const Value &Value::operator[](const std::string &key) const{
    if (myKind != KIND_OBJECT || !members()){return sharedEmpty();}
    auto it = members()->find(key);
    return it == members()->end() ? sharedEmpty() : it->second;
  }

  const Value &Value::operator[](const char *key) const{
    if (myKind != KIND_OBJECT || !members()){return sharedEmpty();}
    auto it = members()->find(key ? key : "");
    return it == members()->end() ? sharedEmpty() : it->second;
  }

  const Value &Value::operator[](uint32_t index) const{
    if (myKind != KIND_ARRAY || !elems() || index >= elems()->size()){return sharedEmpty();}
    return *(*elems())[index];
  }

  const Value &Value::firstElem() const{
    if (members() && !members()->empty()){return members()->begin()->second;}
    if (elems() && !elems()->empty()){return *elems()->front();}
    return sharedEmpty();
  }

  const Value &Value::lastElem() const{
    if (members() && !members()->empty()){return members()->rbegin()->second;}
    if (elems() && !elems()->empty()){return *elems()->back();}
    return sharedEmpty();
  }

  Value &Value::firstElem(){
    if (size()){return const_cast<Value &>(static_cast<const Value *>(this)->firstElem());}
    return sharedNull();
  }

  Value &Value::lastElem(){
    if (size()){return const_cast<Value &>(static_cast<const Value *>(this)->lastElem());}
    return sharedNull();
  }

  // ---- modification ----

  void Value::pushBack(const Value &val){
    Value *c = new Value(val); // copied before a reset could free val
    if (myKind != KIND_ARRAY){reset(KIND_ARRAY);}
    arr().push_back(c);
  }

  Value &Value::pushBackEmpty(){
    if (myKind != KIND_ARRAY){reset(KIND_ARRAY);}
    arr().push_back(new Value());
    return *elems()->back();
  }

  void Value::pushFront(const Value &val){
    Value *c = new Value(val);
    if (myKind != KIND_ARRAY){reset(KIND_ARRAY);}
    arr().push_front(c);
  }

  Value &Value::pushFrontEmpty(){
    if (myKind != KIND_ARRAY){reset(KIND_ARRAY);}
    arr().push_front(new Value());
    return *elems()->front();
  }

  void Value::keepLast(uint32_t n){
    while (elems() && elems()->size() > n){
      delete elems()->front();
      elems()->pop_front();
    }
    while (members() && members()->size() > n){
      members()->erase(members()->begin());
    }
  }

  void Value::keepFirst(uint32_t n){
    while (elems() && elems()->size() > n){
      delete elems()->back();
      elems()->pop_back();
    }
    while (members() && members()->size() > n){
      auto last = std::prev(members()->end());
      members()->erase(last);
    }
  }

  size_t Value::eraseMember(const std::string &key){
    if (!members()){return 0;}
    auto it = members()->find(key);
    if (it == members()->end()){return 0;}
    members()->erase(it);
    return 1;
  }

  void Value::removeNullMembers(){
    if (myKind == KIND_ARRAY){
      // An array has no keys: asking each element for one only logs.
      for (ConstIter it(*this); it; ++it){it.key();}
      return;
    }
    if (!members()){return;}
    for (auto it = members()->begin(); it != members()->end();){
      if (!it->first.empty() && it->second.isNull()){
        it = members()->erase(it);
      }else{
        ++it;
      }
    }
  }

  void Value::markBinaryString(){
    if (myKind == KIND_STRING){myKind = KIND_BYTESTRING;}
  }

  std::string &Value::appendString(const std::string &text){
    if (!isString()){
      std::string s = asString();
      s += text;
      reset(KIND_STRING);
      strVal.swap(s);
      return strVal;
    }
    strVal += text;
    return strVal;
  }

  void Value::assignExcept(const Value &other, const std::set<std::string> &keys){
    Value tmp;
    tmp.copyFrom(other, &keys);
    swapWith(tmp);
  }

  Value &Value::extend(const Value &other, const std::set<std::string> &skipKeys,
                       const std::set<std::string> &onlyKeys){
    // other may be this value or live inside it: then merge from a copy.
    if (&other == this || size()){
      merge(Value(other), skipKeys, onlyKeys);
    }else{
      merge(other, skipKeys, onlyKeys);
    }
    return *this;
  }

  void Value::merge(const Value &other, const std::set<std::string> &skipKeys,
                    const std::set<std::string> &onlyKeys){
    if (isNull()){reset(KIND_OBJECT);}
    if (myKind != KIND_OBJECT || other.myKind != KIND_OBJECT || !other.members()){return;}
    static const std::set<std::string> none;
    if (onlyKeys.empty()){
      for (const auto &m : *other.members()){
        if (skipKeys.count(m.first)){continue;}
        bool had = isMember(m.first);
        Value &mine = member(m.first);
        if (had && m.second.myKind == KIND_OBJECT){
          mine.merge(m.second, skipKeys, none);
        }else{
          mine = m.second;
        }
      }
      return;
    }
    for (const std::string &key : onlyKeys){
      auto it = other.members()->find(key);
      if (it == other.members()->end() || skipKeys.count(key)){continue;}
      if (isMember(key) && it->second.myKind == KIND_OBJECT){
        member(key).merge(it->second, skipKeys, none);
      }else{
        member(key) = it->second;
      }
    }
  }

  // ---- comparison ----

  bool Value::operator==(const Value &rhs) const{
    if (myKind != rhs.myKind){return false;}
    switch (myKind){
    case KIND_BOOL:
    case KIND_INTEGER: return num.i == rhs.num.i;
    case KIND_DOUBLE: return num.d == rhs.num.d;
    case KIND_STRING:
    case KIND_BYTESTRING: return strVal == rhs.strVal;
    case KIND_ARRAY:
      if (size() != rhs.size()){return false;}
      if (!elems()){return true;}
      for (size_t i = 0; i < elems()->size(); ++i){
        if (!(*(*elems())[i] == *(*rhs.elems())[i])){return false;}
      }
      return true;
    case KIND_OBJECT:
      if (size() != rhs.size()){return false;}
      if (!members()){return true;}
      for (const auto &m : *members()){
        auto it = rhs.members()->find(m.first);
        if (it == rhs.members()->end() || !(m.second == it->second)){return false;}
      }
      return true;
    default: return true;
    }
  }

  bool Value::operator!=(const Value &rhs) const{return !(*this == rhs);}

  bool Value::compareKeys(const Value &other, const std::set<std::string> &keys, bool only) const{
    if (myKind == KIND_OBJECT){
      if (members()){
        for (const auto &m : *members()){
          if (keys.count(m.first) != (only ? 1u : 0u)){continue;}
          if (!other.isMember(m.first)){return false;}
          if (!m.second.compareKeys(other[m.first], keys, only)){return false;}
        }
      }
      if (other.myKind == KIND_OBJECT && other.members()){
        for (const auto &m : *other.members()){
          bool listed = keys.count(m.first);
          if ((only ? !listed : listed) || isMember(m.first)){continue;}
          return false;
        }
      }
      return true;
    }
    if (myKind == KIND_ARRAY){
      if (size() != other.size()){return false;}
      for (uint32_t i = 0; i < size(); ++i){
        if (!(*this)[i].compareKeys(other[i], keys, only)){return false;}
      }
      return true;
    }
    return *this == other;
  }

  bool Value::compareExcept(const Value &other, const std::set<std::string> &keys) const{
    return compareKeys(other, keys, false);
  }

  bool Value::compareOnly(const Value &other, const std::set<std::string> &keys) const{
    return compareKeys(other, keys, true);
  }

  std::ostream &operator<<(std::ostream &os, const Value &val){
    if (val.isNull()){return os << "null";}
    if (val.isString()){return os << val.asStringRef();}
    return os << val.toString();
  }

  // ---- iterators ----

  // The walk that Iter and ConstIter share (neither has a base class).
  struct IterOps{
    template <typename I, typename V> static void start(I &it, V &root){
      if (it.myKind == KIND_ARRAY && root.elems() && !root.elems()->empty()){
        it.aIt = root.elems()->begin();
      }else if (it.myKind == KIND_OBJECT && root.members() && !root.members()->empty()){
        it.oIt = root.members()->begin();
      }else{
        it.myKind = KIND_EMPTY;
      }
    }
    // The container's own kind is checked too: a stale iterator must not
    // follow a pointer of the wrong kind.
    template <typename I> static bool valid(const I &it){
      if (it.myKind == KIND_ARRAY){return it.r->elems() && it.aIt != it.r->elems()->end();}
      if (it.myKind == KIND_OBJECT){return it.r->members() && it.oIt != it.r->members()->end();}
      return false;
    }
    template <typename V, typename I> static V &current(const I &it, V &invalid){
      if (valid(it)){return it.myKind == KIND_ARRAY ? **it.aIt : it.oIt->second;}
      WARN_MSG("Dereferenced invalid JSON iterator");
      return invalid;
    }
    template <typename I> static void next(I &it){
      if (!valid(it)){return;}
      ++it.i;
      if (it.myKind == KIND_ARRAY){
        ++it.aIt;
      }else{
        ++it.oIt;
      }
    }
    template <typename I> static const std::string &key(const I &it){
      if (it.myKind == KIND_OBJECT && valid(it)){return it.oIt->first;}
      WARN_MSG("Got key from invalid JSON iterator");
      return emptyString();
    }
  };

  Iter::Iter(Value &root) : myKind(root.myKind), r(&root), i(0), aIt(), oIt(){IterOps::start(*this, root);}
  Iter::operator bool() const{return IterOps::valid(*this);}
  Value &Iter::operator*() const{
    static Value *invalid = new Value();
    return IterOps::current(*this, *invalid);
  }
  Value *Iter::operator->() const{return &**this;}
  Iter &Iter::operator++(){
    IterOps::next(*this);
    return *this;
  }
  const std::string &Iter::key() const{return IterOps::key(*this);}
  uint32_t Iter::num() const{return i;}

  void Iter::eraseCurrent(){
    if (!*this){return;}
    i = 0;
    if (myKind == KIND_ARRAY){
      delete *aIt;
      r->elems()->erase(aIt);
      aIt = r->elems()->begin();
    }else{
      r->members()->erase(oIt);
      oIt = r->members()->begin();
    }
  }

  ConstIter::ConstIter(const Value &root) : myKind(root.myKind), r(&root), i(0), aIt(), oIt(){
    IterOps::start(*this, root);
  }
  ConstIter::operator bool() const{return IterOps::valid(*this);}
  const Value &ConstIter::operator*() const{
    static const Value *invalid = new Value();
    return IterOps::current(*this, *invalid);
  }
  const Value *ConstIter::operator->() const{return &**this;}
  ConstIter &ConstIter::operator++(){
    IterOps::next(*this);
    return *this;
  }
  const std::string &ConstIter::key() const{return IterOps::key(*this);}
  uint32_t ConstIter::num() const{return i;}

  // ---- text form: printing ----

  static const char hexDigits[] = "0123456789ABCDEF";

  // The printers' output: a plain growing buffer, cheaper per append than a
  // std::string, and grown by realloc, which moves large blocks by remapping.
  struct TextOut{
    char *b = nullptr;
    size_t n = 0, cap = 0;
    TextOut() = default;
    TextOut(const TextOut &) = delete;
    TextOut &operator=(const TextOut &) = delete;
    ~TextOut(){free(b);}
    char *room(size_t k){
      if (n + k > cap){grow(n + k);}
      return b + n;
    }
    void grow(size_t need){
      size_t c = cap ? cap * 2 : 256;
      while (c < need){c *= 2;}
      char *nb = (char *)realloc(b, c);
      if (!nb){
        FAIL_MSG("Out of memory printing JSON text (%zu bytes)", c);
        abort();
      }
      b = nb;
      cap = c;
    }
    void operator+=(char c){
      *room(1) = c;
      ++n;
    }
    void append(const char *s, size_t k){
      memcpy(room(k), s, k);
      n += k;
    }
    void append(const char *s){append(s, strlen(s));}
    void append(size_t k, char c){
      memset(room(k), c, k);
      n += k;
    }
    std::string str() const{return std::string(b ? b : "", n);}
  };

  // Bytes that the escaper copies as they are: printable ASCII except '"' and '\'.
  struct PlainTable{
    bool plain[256];
    PlainTable(){
      for (int c = 0; c < 256; ++c){plain[c] = c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';}
    }
  };
  static const PlainTable plainBytes;

  // Index of the first byte at or after i that needs an escape. Eight bytes
  // at a time while a word holds none: no byte below 0x20, no '"', no '\',
  // nothing from 0x7F up (the "exists" tests below are exact per word).
  static inline size_t plainRun(const unsigned char *s, size_t i, size_t len){
    const uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    while (i + 8 <= len){
      uint64_t x;
      memcpy(&x, s + i, 8);
      uint64_t low = (x - ones * 0x20) & ~x;
      uint64_t q = x ^ (ones * '"');
      uint64_t b = x ^ (ones * '\\');
      uint64_t d = x ^ (ones * 0x7F);
      q = (q - ones) & ~q;
      b = (b - ones) & ~b;
      d = (d - ones) & ~d;
      if ((low | q | b | d | x) & highs){break;}
      i += 8;
    }
    while (i < len && plainBytes.plain[s[i]]){++i;}
    return i;
  }

  static void appendU16(TextOut &out, uint32_t u){
    char b[6] = {'\\', 'u', hexDigits[(u >> 12) & 0xF], hexDigits[(u >> 8) & 0xF],
                 hexDigits[(u >> 4) & 0xF], hexDigits[u & 0xF]};
    out.append(b, 6);
  }

  // Length of the complete UTF-8 sequence starting at s[0] (2 to 4), or 0.
  static size_t utf8Sequence(const unsigned char *s, size_t left, uint32_t &cp){
    size_t n;
    if ((s[0] & 0xE0) == 0xC0){
      n = 2;
      cp = s[0] & 0x1F;
    }else if ((s[0] & 0xF0) == 0xE0){
      n = 3;
      cp = s[0] & 0x0F;
    }else if ((s[0] & 0xF8) == 0xF0){
      n = 4;
      cp = s[0] & 0x07;
    }else{
      return 0;
    }
    if (left < n){return 0;}
    for (size_t i = 1; i < n; ++i){
      if ((s[i] & 0xC0) != 0x80){return 0;}
      cp = (cp << 6) | (s[i] & 0x3F);
    }
    return n;
  }

  static void escapeInto(TextOut &out, const std::string &val, bool byteEscaped){
    const unsigned char *s = (const unsigned char *)val.data();
    size_t len = val.size();
    out += '"';
    size_t i = 0;
    while (i < len){
      size_t start = i;
      i = plainRun(s, i, len);
      if (i > start){out.append((const char *)s + start, i - start);}
      if (i >= len){break;}
      unsigned char c = s[i];
      switch (c){
      case '"': out.append("\\\"", 2); ++i; continue;
      case '\\': out.append("\\\\", 2); ++i; continue;
      case 0x08: out.append("\\b", 2); ++i; continue;
      case 0x09: out.append("\\t", 2); ++i; continue;
      case 0x0A: out.append("\\n", 2); ++i; continue;
      case 0x0C: out.append("\\f", 2); ++i; continue;
      case 0x0D: out.append("\\r", 2); ++i; continue;
      default: break;
      }
      uint32_t cp = 0;
      size_t n = byteEscaped ? 0 : utf8Sequence(s + i, len - i, cp);
      if (!n){
        appendU16(out, c);
        ++i;
        continue;
      }
      if (cp > 0xFFFF){
        appendU16(out, 0xD800 + ((cp - 0x10000) >> 10));
        appendU16(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
      }else{
        appendU16(out, cp);
      }
      i += n;
    }
    out += '"';
  }

  std::string escapeString(const std::string &val, bool byteEscaped){
    TextOut out;
    escapeInto(out, val, byteEscaped);
    return out.str();
  }

  static void appendUtf8(std::string &out, uint32_t cp){
    char b[4];
    if (cp < 0x80){
      out += (char)cp;
      return;
    }
    if (cp < 0x800){
      b[0] = (char)(0xC0 | (cp >> 6));
      b[1] = (char)(0x80 | (cp & 0x3F));
      out.append(b, 2);
      return;
    }
    if (cp < 0x10000){
      b[0] = (char)(0xE0 | (cp >> 12));
      b[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
      b[2] = (char)(0x80 | (cp & 0x3F));
      out.append(b, 3);
      return;
    }
    b[0] = (char)(0xF0 | (cp >> 18));
    b[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    b[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    b[3] = (char)(0x80 | (cp & 0x3F));
    out.append(b, 4);
  }

  std::string encodeUtf8(uint32_t codepoint){
    std::string out;
    appendUtf8(out, codepoint);
    return out;
  }

  static void appendInt(TextOut &out, int64_t v){
    char b[24];
    char *e = std::to_chars(b, b + sizeof(b), v).ptr;
    out.append(b, e - b);
  }

  static const char digitPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                   "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                   "8081828384858687888990919293949596979899";

  // Writes the 16 decimal digits of q (10^15 <= q < 10^16) to d.
  static void sixteenDigits(char *d, uint64_t q){
    for (int i = 14; i >= 0; i -= 2){
      memcpy(d + i, digitPairs + 2 * (q % 100), 2);
      q /= 100;
    }
  }

  // %.16g of a double from 1e-7 up to 2^53, where the value times 10^s
  // (s = 15 - decimal exponent, at most 22) is exact in 128 bits, so the
  // 16 digits come from one multiply and shift, rounded half to even like
  // printf. Returns the text length, or 0 when v is outside that range.
  static size_t shortDouble(char *b, double v){
    static const uint64_t pow10[] = {1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL, 10000000ULL,
                                     100000000ULL, 1000000000ULL, 10000000000ULL, 100000000000ULL,
                                     1000000000000ULL, 10000000000000ULL, 100000000000000ULL,
                                     1000000000000000ULL, 10000000000000000ULL, 100000000000000000ULL,
                                     1000000000000000000ULL, 10000000000000000000ULL};
    uint64_t bits;
    memcpy(&bits, &v, 8);
    int biased = (int)((bits >> 52) & 0x7FF);
    // Zero, subnormals, inf and nan, and anything from 2^53 up go the long way.
    if (biased == 0 || biased > 1075){return 0;}
    uint64_t m = (bits & ((1ULL << 52) - 1)) | (1ULL << 52);
    int shift = 1075 - biased; // v = m / 2^shift
    int e10 = ((biased - 1023) * 78913) >> 18; // floor(log10(2^binary exponent)), the value's exponent or one less
    if (e10 < -7){return 0;}
    unsigned __int128 one = 1;
    unsigned __int128 mask = (one << shift) - 1;
    uint64_t q = 0;
    for (int tries = 0; tries < 2; ++tries, ++e10){
      int s = 15 - e10;
      unsigned __int128 scale = s > 19 ? (unsigned __int128)pow10[19] * pow10[s - 19] : pow10[s];
      unsigned __int128 x = m * scale;
      unsigned __int128 t = x >> shift;
      if (t >= pow10[16]){continue;}
      q = (uint64_t)t;
      if (shift){
        unsigned __int128 rem = x & mask, half = one << (shift - 1);
        if (rem > half || (rem == half && (q & 1))){++q;}
      }
      break;
    }
    // Rounding up to 10^16 cannot happen below 2^53, whose exponent is 15.
    if (q < pow10[15] || q >= pow10[16]){return 0;}
    char d[16];
    sixteenDigits(d, q);
    int last = 15;
    while (last > 0 && d[last] == '0'){--last;}
    char *p = b;
    if (bits >> 63){*p++ = '-';}
    if (e10 < -4){
      *p++ = d[0];
      if (last > 0){
        *p++ = '.';
        memcpy(p, d + 1, last);
        p += last;
      }
      memcpy(p, "e-0", 3);
      p[3] = (char)('0' - e10);
      return p + 4 - b;
    }
    if (e10 < 0){
      memcpy(p, "0.0000", 1 - e10);
      p += 1 - e10;
      memcpy(p, d, last + 1);
      return p + last + 1 - b;
    }
    memcpy(p, d, e10 + 1);
    p += e10 + 1;
    if (last > e10){
      *p++ = '.';
      memcpy(p, d + e10 + 1, last - e10);
      p += last - e10;
    }
    return p - b;
  }

  // The %.16g form: 16 significant digits, shortest of plain and exponent notation.
  static void appendDouble(TextOut &out, double v){
    char *b = out.room(40);
    size_t n = shortDouble(b, v);
    if (!n){n = std::to_chars(b, b + 40, v, std::chars_format::general, 16).ptr - b;}
    out.n += n;
  }

  void Value::toString(std::string &out) const{
    TextOut t;
    printCompact(t);
    out.append(t.b ? t.b : "", t.n);
  }

  std::string Value::toString() const{
    TextOut t;
    printCompact(t);
    return t.str();
  }

  void Value::printCompact(TextOut &out) const{
    switch (myKind){
    case KIND_NULL: out.append("null", 4); return;
    case KIND_BOOL:
      if (num.i){
        out.append("true", 4);
      }else{
        out.append("false", 5);
      }
      return;
    case KIND_INTEGER: appendInt(out, num.i); return;
    case KIND_DOUBLE: appendDouble(out, num.d); return;
    case KIND_STRING: escapeInto(out, strVal, false); return;
    case KIND_BYTESTRING: escapeInto(out, strVal, true); return;
    case KIND_ARRAY:
      out += '[';
      if (elems()){
        for (ArrayType::const_iterator it = elems()->begin(); it != elems()->end(); ++it){
          if (it != elems()->begin()){out += ',';}
          if ((*it)->myKind == KIND_EMPTY){
            out.append("null", 4);
          }else{
            (*it)->printCompact(out);
          }
        }
      }
      out += ']';
      return;
    case KIND_OBJECT:
      out += '{';
      if (members()){
        for (ObjectType::const_iterator it = members()->begin(); it != members()->end(); ++it){
          if (it != members()->begin()){out += ',';}
          escapeInto(out, it->first, false);
          out += ':';
          if (it->second.myKind == KIND_EMPTY){
            out.append("null", 4);
          }else{
            it->second.printCompact(out);
          }
        }
      }
      out += '}';
      return;
    default: return;
    }
  }

  std::string Value::toPrettyString(uint32_t indent) const{
    TextOut out;
    printPretty(out, indent);
    return out.str();
  }

  void Value::printPretty(TextOut &out, uint32_t indent) const{
    switch (myKind){
    case KIND_DOUBLE:{
      char b[400]; // fixed notation of the largest double is 309 digits
      int n = snprintf(b, sizeof(b), "%.10f", num.d);
      if (n > 0){out.append(b, (size_t)n < sizeof(b) ? (size_t)n : sizeof(b) - 1);}
      return;
    }
    case KIND_STRING:
    case KIND_BYTESTRING:{
      bool binary = strVal.size() > 1024;
      for (size_t i = 0; !binary && i < strVal.size() && i < 201; ++i){
        unsigned char c = strVal[i];
        binary = c < 0x20 || c > 0x7E;
      }
      if (binary){
        out += '"';
        appendInt(out, (int64_t)strVal.size());
        out.append(" bytes of data\"");
      }else{
        escapeInto(out, strVal, myKind == KIND_BYTESTRING);
      }
      return;
    }
    case KIND_ARRAY:
      if (!size()){
        out.append("[]");
        return;
      }
      out.append("[\n");
      out.append(indent + 2, ' ');
      for (size_t i = 0; i < elems()->size(); ++i){
        if (i){out.append(", ");}
        (*elems())[i]->printPretty(out, indent + 2);
      }
      out += '\n';
      out.append(indent, ' ');
      out += ']';
      return;
    case KIND_OBJECT:
      if (!size()){
        out.append("{}");
        return;
      }
      if (size() <= 3 && isMember("len")){
        out += '{';
        bool first = true;
        for (const auto &m : *members()){
          if (!first){out.append(", ");}
          first = false;
          escapeInto(out, m.first, false);
          out += ':';
          m.second.printPretty(out, indent + 2);
        }
        out += '}';
        return;
      }
      out.append("{\n");
      {
        bool first = true;
        for (const auto &m : *members()){
          if (!first){out.append(",\n");}
          first = false;
          out.append(indent + 2, ' ');
          escapeInto(out, m.first, false);
          out += ':';
          m.second.printPretty(out, indent + 2);
        }
      }
      out += '\n';
      out.append(indent, ' ');
      out += '}';
      return;
    case KIND_EMPTY: return;
    default: printCompact(out); return;
    }
  }

  // ---- text form: parsing ----

  // Deeper nesting is treated as malformed text: an opening bracket or brace
  // beyond this depth is skipped like any unknown byte, which keeps the
  // recursion (and the stack) bounded on hostile input.
  static const uint32_t MAX_DEPTH = 1000;

  static inline uint32_t hexValue(char c){
    if (c >= '0' && c <= '9'){return c - '0';}
    if (c >= 'a' && c <= 'f'){return c - 'a' + 10;}
    if (c >= 'A' && c <= 'F'){return c - 'A' + 10;}
    return 0;
  }

  static inline bool isNumberChar(char c){
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  }

  static inline bool isBlank(char c){return c == ' ' || c == '\t' || c == '\n' || c == '\r';}

  // Builds a string from plain bytes and decoded escapes, holding back a high
  // surrogate until it is known whether a low one follows.
  struct StringBuilder{
    std::string &out;
    uint32_t held;
    StringBuilder(std::string &o) : out(o), held(0){out.clear();}
    ~StringBuilder(){flush();}
    void flush(){
      if (held){appendUtf8(out, held);}
      held = 0;
    }
    void plain(const char *s, size_t n){
      flush();
      out.append(s, n);
    }
    void byte(char c){
      flush();
      out += c;
    }
    void unicode(uint32_t u){
      if (held && u >= 0xDC00 && u <= 0xDFFF){
        appendUtf8(out, 0x10000 + (held - 0xD800) * 1024 + (u - 0xDC00));
        held = 0;
        return;
      }
      flush();
      if (u >= 0xD800 && u <= 0xDBFF){
        held = u;
      }else{
        appendUtf8(out, u);
      }
    }
    // The byte a backslash escape gives for every escape other than \u and \x.
    void simpleEscape(char e){
      switch (e){
      case 'b': byte(0x08); return;
      case 'f': byte(0x0C); return;
      case 'n': byte(0x0A); return;
      case 'r': byte(0x0D); return;
      case 't': byte(0x09); return;
      default: byte(e); return;
      }
    }
  };

  // Parser input over a byte buffer.
  struct BufferSource{
    const char *p;
    const char *end;
    bool more() const{return p < end;}
    char peek() const{return *p;}
    void skip(){++p;}
    void skipLiteral(){
      while (p < end && *p != ',' && *p != ']' && *p != '}'){++p;}
    }
    // Takes the run of number characters; true when only blanks lie between
    // it and a number end (',', ']', '}' or the end of the data).
    bool numberToken(const char *&tok, size_t &len){
      tok = p;
      while (p < end && isNumberChar(*p)){++p;}
      len = p - tok;
      const char *q = p;
      while (q < end && isBlank(*q)){++q;}
      return q == end || *q == ',' || *q == ']' || *q == '}';
    }
    void readString(std::string &out){
      char quote = *p++;
      StringBuilder sb(out);
      while (p < end){
        const char *start = p;
        while (p < end && *p != quote && *p != '\\'){++p;}
        if (p > start){sb.plain(start, p - start);}
        if (p >= end){return;}
        if (*p == quote){
          ++p;
          return;
        }
        if (++p >= end){return;}
        char e = *p++;
        if (e != 'u' && e != 'x'){
          sb.simpleEscape(e);
          continue;
        }
        // \u takes four characters and \x two; a quote among them ends the string.
        size_t need = e == 'u' ? 4 : 2;
        uint32_t v = 0;
        for (size_t i = 0; i < need; ++i){
          if (p + i >= end){
            p = end;
            return;
          }
          if (p[i] == quote){
            p += i + 1;
            return;
          }
          v = v * 16 + hexValue(p[i]);
        }
        p += need;
        if (e == 'u'){
          sb.unicode(v);
        }else{
          sb.byte((char)v);
        }
      }
    }
  };

  // Parser input over a stream: looks at the next character without taking
  // it, and stops when the stream is no longer good.
  struct StreamSource{
    std::istream &in;
    std::string tokBuf;
    StreamSource(std::istream &i) : in(i){}
    bool more(){return in.good() && in.peek() != std::char_traits<char>::eof();}
    char peek(){return (char)in.peek();}
    void skip(){in.get();}
    void skipLiteral(){
      while (more()){
        char c = peek();
        if (c == ',' || c == ']' || c == '}'){return;}
        skip();
      }
    }
    bool numberToken(const char *&tok, size_t &len){
      tokBuf.clear();
      while (more() && isNumberChar(peek())){tokBuf += (char)in.get();}
      tok = tokBuf.data();
      len = tokBuf.size();
      while (more() && isBlank(peek())){skip();} // skipped by the parser anyway
      if (!more()){return true;}
      char c = peek();
      return c == ',' || c == ']' || c == '}';
    }
    void readString(std::string &out){
      char quote = (char)in.get();
      StringBuilder sb(out);
      int c;
      while ((c = in.get()) != std::char_traits<char>::eof()){
        if (c == quote){return;}
        if (c != '\\'){
          sb.byte((char)c);
          continue;
        }
        int e = in.get();
        if (e == std::char_traits<char>::eof()){return;}
        if (e == 'u'){
          uint32_t v = 0;
          for (int i = 0; i < 4; ++i){
            int h = in.get();
            if (h == std::char_traits<char>::eof()){return;}
            if (h == quote){return;}
            v = v * 16 + hexValue((char)h);
          }
          sb.unicode(v);
        }else if (e == 'x'){
          // The stream form takes the next two characters whatever they are.
          int h1 = in.get();
          int h2 = in.get();
          if (h2 == std::char_traits<char>::eof()){return;}
          sb.byte((char)(hexValue((char)h1) * 16 + hexValue((char)h2)));
        }else{
          sb.simpleEscape((char)e);
        }
      }
    }
  };

  // Reads a well-formed JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  static bool strictNumber(const char *s, size_t n, Value &v){
    size_t i = 0;
    bool integral = true;
    if (i < n && s[i] == '-'){++i;}
    if (i >= n){return false;}
    if (s[i] == '0'){
      ++i;
    }else if (s[i] >= '1' && s[i] <= '9'){
      while (i < n && s[i] >= '0' && s[i] <= '9'){++i;}
    }else{
      return false;
    }
    if (i < n && s[i] == '.'){
      integral = false;
      size_t d = ++i;
      while (i < n && s[i] >= '0' && s[i] <= '9'){++i;}
      if (i == d){return false;}
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')){
      integral = false;
      ++i;
      if (i < n && (s[i] == '+' || s[i] == '-')){++i;}
      size_t d = i;
      while (i < n && s[i] >= '0' && s[i] <= '9'){++i;}
      if (i == d){return false;}
    }
    if (i != n){return false;}
    if (integral){
      int64_t iv;
      auto r = std::from_chars(s, s + n, iv);
      if (r.ec == std::errc()){
        v = (long long)iv;
        return true;
      }
      // Beyond 64 bits: the nearest double, as other JSON readers give.
    }
    double dv;
    auto r = std::from_chars(s, s + n, dv);
    if (r.ec == std::errc::result_out_of_range){
      // from_chars leaves dv untouched here; strtod gives the overflow or
      // underflow result (infinity, zero or a denormal).
      dv = strtod(std::string(s, n).c_str(), nullptr);
    }else if (r.ec != std::errc()){
      return false;
    }
    v = dv;
    return true;
  }

  template <typename Src> class Parser{
  public:
    Parser(Src &s) : src(s){}

    void parse(Value &v, uint32_t depth){
      v.reset(KIND_EMPTY);
      bool inObject = false, inArray = false, negative = false;
      Lenient lenient;
      std::string key;
      while (src.more()){
        char c = src.peek();
        switch (c){
        case '"':
        case '\'':
          if (inObject){
            src.readString(key);
            if (v.myKind != KIND_OBJECT){v.reset(KIND_OBJECT);}
            parse(v.member(key), depth + 1);
            continue;
          }
          v.reset(KIND_STRING);
          src.readString(v.strVal);
          return;
        case ',':
          if (negative){lenient.negate(v);}
          if (!inObject && !inArray){return;}
          src.skip();
          if (inArray){parse(v.pushBackEmpty(), depth + 1);}
          continue;
        case '[':
          if (depth >= MAX_DEPTH){break;}
          inArray = true;
          if (v.myKind != KIND_ARRAY){v.reset(KIND_ARRAY);}
          src.skip();
          {
            Value &e = v.pushBackEmpty();
            parse(e, depth + 1);
            if (e.myKind == KIND_EMPTY){
              delete v.elems()->back();
              v.elems()->pop_back();
            }
          }
          continue;
        case ']':
          if (inArray){src.skip();}
          if (negative){lenient.negate(v);}
          return;
        case '{':
          if (depth >= MAX_DEPTH){break;}
          inObject = true;
          if (v.myKind != KIND_OBJECT){v.reset(KIND_OBJECT);}
          src.skip();
          continue;
        case '}':
          if (inObject){src.skip();}
          if (negative){lenient.negate(v);}
          return;
        case 't':
        case 'T':
        case 'f':
        case 'F':
          v.reset(KIND_BOOL);
          v.num.i = (c == 't' || c == 'T') ? 1 : 0;
          src.skipLiteral();
          return;
        case 'n':
        case 'N':
          v.reset(KIND_NULL);
          src.skipLiteral();
          return;
        default:
          if (c == '-' || c == '.' || (c >= '0' && c <= '9')){
            if (c != '.' && !negative && v.myKind != KIND_INTEGER && v.myKind != KIND_DOUBLE){
              const char *tok;
              size_t len;
              bool ends = src.numberToken(tok, len);
              if (!ends || !strictNumber(tok, len, v)){
                for (size_t i = 0; i < len; ++i){lenient.add(v, tok[i], negative);}
              }
              continue;
            }
            lenient.add(v, c, negative);
          }
          break;
        }
        src.skip();
      }
      if (negative){lenient.negate(v);}
    }

  private:
    Src &src;

    // Digit accumulation for number text that is not well-formed: the
    // integer part survives a decimal point (a second one restarts the
    // fraction from it), and too many digits wrap rather than overflow.
    struct Lenient{
      int64_t intPart = 0;
      double divisor = 1.0;
      void negate(Value &v){
        if (v.myKind == KIND_INTEGER){
          v.num.i = (int64_t)(0 - (uint64_t)v.num.i);
        }else if (v.myKind == KIND_DOUBLE){
          intPart = (int64_t)(0 - (uint64_t)intPart);
        }
      }
      void add(Value &v, char c, bool &negative){
        if (c == '-'){
          negative = true;
          return;
        }
        if (c == '.'){
          if (v.myKind != KIND_INTEGER && v.myKind != KIND_DOUBLE){v.reset(KIND_INTEGER);}
          if (v.myKind == KIND_INTEGER){intPart = v.num.i;}
          v.myKind = KIND_DOUBLE;
          v.num.d = negative ? -(double)intPart : (double)intPart;
          divisor = negative ? -1.0 : 1.0;
          return;
        }
        if (c < '0' || c > '9'){return;}
        if (v.myKind != KIND_INTEGER && v.myKind != KIND_DOUBLE){v.reset(KIND_INTEGER);}
        if (v.myKind == KIND_INTEGER){
          v.num.i = (int64_t)((uint64_t)v.num.i * 10 + (uint64_t)(c - '0'));
        }else{
          divisor *= 10;
          v.num.d += (c - '0') / divisor;
        }
      }
    };
  };

  uint64_t Value::readBuffer(const char *data, uint64_t len){
    Value tmp; // data may live inside this value
    if (!data){
      swapWith(tmp);
      return 0;
    }
    BufferSource src{data, data + len};
    Parser<BufferSource>(src).parse(tmp, 0);
    swapWith(tmp);
    return src.p - data;
  }

  uint64_t Value::readText(const std::string &text){return readBuffer(text.data(), text.size());}

  void Value::readStream(std::istream &in){
    Value tmp;
    StreamSource src(in);
    Parser<StreamSource>(src).parse(tmp, 0);
    swapWith(tmp);
  }

  Value parseText(const char *data, uint32_t len){
    Value r;
    r.readBuffer(data, len);
    return r;
  }

  Value parseText(const std::string &text){
    Value r;
    r.readText(text);
    return r;
  }

  Value readFile(const std::string &path){
    Value r;
    std::ifstream f(path, std::ios::binary);
    if (f){r.readStream(f);}
    return r;
  }
}// namespace JSON
