// The packed-value scanner: walks "QVMI" bytes in place. Every walk works on
// offsets from the view's first byte, compared against the view's length, so
// no sum wraps and no read leaves the view.
#include "bitfields.h"
#include "json.h"
#include "qvsc.h"
#include <cmath>
#include <cstdio>
#include <cstring>

namespace QVSC{
  namespace{
    // The same bound as the JSON readers: a deeper container is not walked.
    const uint32_t MAX_DEPTH = 1000;
    const uint64_t NO_END = UINT64_MAX;

    // Two zero bytes at c; with one byte left the marker is not met.
    bool markAt(const char *b, uint64_t len, uint64_t c){return len - c >= 2 && !b[c] && !b[c + 1];}

    // 0xE0 and 0xFF are objects with named members; 0x0A is an array, whose values have no names.
    bool isContainer(uint8_t t){return t == 0xE0 || t == 0xFF || t == 0x0A;}

    // Offset just past the value at offset at, or NO_END.
    uint64_t skipAt(const char *b, uint64_t len, uint64_t at, uint32_t depth){
      // A value needs at least two bytes in the view, even a null (0x03) of one byte, so a lone
      // last byte counts as malformed.
      if (at >= len || len - at < 2){return NO_END;}
      uint8_t t = (uint8_t)b[at];
      switch (t){
      // The result may lie past the view: a number with only 4 of its bytes left still returns at
      // + 9. Loops over it end through their c < len test.
      case 0x01:
      case 0x04: return at + 9;
      case 0x03: return at + 1;
      // Type byte, four-byte length, then the text: 3 characters at offset 10 end at 10 + 5 + 3 =
      // 18.
      case 0x02: return len - at <= 4 ? NO_END : at + 5 + Bit::btohl(b + at + 1);
      case 0xE0:
      case 0xFF:
      case 0x0A:{
        if (depth >= MAX_DEPTH){return NO_END;}
        uint64_t c = at + 1;
        while (c < len && !markAt(b, len, c)){
          if (t != 0x0A){
            if (len - c <= 2){return NO_END;}
            // Skips the key's two-byte length and its name. A length that leads past the view is
            // caught by the at >= len test of the nested call.
            c += 2 + Bit::btohs(b + c);
          }
          c = skipAt(b, len, c, depth + 1);
          if (c == NO_END){return NO_END;}
        }
        // Two zero bytes and one closing byte end a container. The third byte is not compared, and
        // a container cut off by the view's end also lands past len.
        return c + 3;
      }
      default: return NO_END;
      }
    }

    // Steps over the scalars that walks meet most without a call.
    inline uint64_t stepOver(const char *b, uint64_t len, uint64_t at, uint32_t depth){
      if (len - at >= 2){
        switch ((uint8_t)b[at]){
        case 0x01:
        case 0x04: return at + 9;
        case 0x03: return at + 1;
        case 0x02: return len - at <= 4 ? NO_END : at + 5 + Bit::btohl(b + at + 1);
        default: break;
        }
      }
      return skipAt(b, len, at, depth);
    }

    // Equal bytes, compared a word at a time: every lookup of a present key
    // ends here, and keys are short.
    inline bool sameBytes(const char *a, const char *b, size_t k){
      // memcpy() makes the unaligned loads well defined. A 13-byte key takes one 8-byte compare,
      // one 4-byte compare and one single byte.
      for (; k >= 8; a += 8, b += 8, k -= 8){
        uint64_t x, y;
        memcpy(&x, a, 8);
        memcpy(&y, b, 8);
        if (x != y){return false;}
      }
      if (k >= 4){
        uint32_t x, y;
        memcpy(&x, a, 4);
        memcpy(&y, b, 4);
        if (x != y){return false;}
        a += 4;
        b += 4;
        k -= 4;
      }
      for (; k; ++a, ++b, --k){
        if (*a != *b){return false;}
      }
      return true;
    }

    // strncmp's equality over exactly k bytes: a zero byte in both ends it.
    inline bool sameKey(const char *key, const char *name, size_t k){
      // The word compare settles a full match; after a mismatch the byte loop still accepts keys
      // that agree up to a shared zero byte, such as "ab\0x" and "ab\0y".
      if (sameBytes(key, name, k)){return true;}
      for (size_t i = 0; i < k; ++i){
        if (key[i] != name[i]){return false;}
        if (!key[i]){return true;}
      }
      return true;
    }

    // DONE covers both an end marker and running off the view. HEAD_CUT means two or fewer bytes
    // were left where a key should start, KEY_CUT a name reaching past the view, STUCK a value
    // that cannot be stepped over, STOPPED a callback that returned false.
    enum class WalkEnd{DONE, HEAD_CUT, KEY_CUT, STUCK, STOPPED};

    // Calls f(key, key length, value) per member of the object or container
    // at b, which lies depth levels down; f returns false to stop. Only keys
    // wholly inside the view are handed out.
    template <typename F>
    __attribute__((always_inline)) inline WalkEnd walkMembers(char *b, uint64_t len, F &&f, uint32_t depth = 0){
      uint64_t c = 1;
      while (c < len && !markAt(b, len, c)){
        if (len - c <= 2){return WalkEnd::HEAD_CUT;}
        uint64_t k = Bit::btohs(b + c);
        uint64_t v = c + 2 + k;
        if (v > len){return WalkEnd::KEY_CUT;}
        // The value's view runs to the end of the container's view, not to the end of the value,
        // whose own type and length bound it. The callback runs before the step, so a malformed
        // last value is still delivered.
        if (!f(b + c + 2, (size_t)k, Scan(b + v, len - v))){return WalkEnd::STOPPED;}
        c = stepOver(b, len, v, depth + 1);
        if (c == NO_END){return WalkEnd::STUCK;}
      }
      return WalkEnd::DONE;
    }

    // Calls f(element) per element of the array at b, before trying to step
    // over it, so a malformed last element is still reached.
    template <typename F> WalkEnd walkElements(char *b, uint64_t len, F &&f, uint32_t depth = 0){
      uint64_t c = 1;
      while (c < len && !markAt(b, len, c)){
        if (!f(Scan(b + c, len - c))){return WalkEnd::STOPPED;}
        c = stepOver(b, len, c, depth + 1);
        if (c == NO_END){return WalkEnd::STUCK;}
      }
      return WalkEnd::DONE;
    }

    bool isSpace(char c){return c == ' ' || (c >= '\t' && c <= '\r');}

    // 99 is above any base used here, so one comparison with the base rejects both wrong digits
    // and other characters.
    int digitValue(char c){
      if (c >= '0' && c <= '9'){return c - '0';}
      if (c >= 'a' && c <= 'z'){return c - 'a' + 10;}
      if (c >= 'A' && c <= 'Z'){return c - 'A' + 10;}
      return 99;
    }

    // strtoll with base 0 over exactly n bytes: white space, a sign, then
    // hexadecimal after 0x, octal after 0, else decimal; saturates.
    int64_t parseInteger(const char *s, size_t n){
      size_t i = 0;
      while (i < n && isSpace(s[i])){++i;}
      bool negative = false;
      if (i < n && (s[i] == '+' || s[i] == '-')){negative = s[i++] == '-';}
      unsigned base = 10;
      // 0x counts only with a hexadecimal digit behind it: "0x1F" gives 31, "017" gives 15, and a
      // bare "0x" reads as octal 0 and stops at the x.
      if (i < n && s[i] == '0'){
        base = 8;
        if (i + 2 < n && (s[i + 1] == 'x' || s[i + 1] == 'X') && digitValue(s[i + 2]) < 16){
          base = 16;
          i += 2;
        }
      }
      const uint64_t limit = negative ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX;
      uint64_t mag = 0;
      bool over = false;
      for (; i < n && digitValue(s[i]) < (int)base; ++i){
        unsigned d = (unsigned)digitValue(s[i]);
        // Tests mag * base + d against the limit without computing it. For 9223372036854775808 the
        // last digit 8 meets mag 922337203685477580, above (limit - 8) / 10 = 922337203685477579,
        // so the result saturates.
        if (over || mag > (limit - d) / base){
          over = true;
          continue;
        }
        mag = mag * base + d;
      }
      if (over){mag = limit;}
      // Negation is done unsigned because the magnitude of INT64_MIN does not fit in int64_t.
      return negative ? (int64_t)(0 - mag) : (int64_t)mag;
    }

    // %g keeps six significant digits, so 1234567.0 becomes 1.23457e+06.
    std::string doubleText(double d){
      char buf[32];
      snprintf(buf, sizeof(buf), "%g", d);
      return buf;
    }

    void spaces(std::string &out, size_t n){out.append(n, ' ');}
  }// namespace

  // Null means the value could not be stepped over. Callers have to compare any other result with
  // end before reading from it.
  const char *skipPacked(const char *p, const char *end){
    if (!p || end <= p){return nullptr;}
    uint64_t off = skipAt(p, (uint64_t)(end - p), 0, 0);
    // Integer arithmetic: the result may lie past the buffer.
    return off == NO_END ? nullptr : (const char *)((uintptr_t)p + off);
  }

  std::string quoteForDump(const std::string &text){
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (unsigned char c : text){
      switch (c){
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c > 0x7E){
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        }else{
          out += (char)c;
        }
      }
    }
    out += '"';
    return out;
  }

  Scan Scan::getMember(const char *name, size_t nameLen) const{
    Scan found;
    uint8_t t = getType();
    if (t != 0xE0 && t != 0xFF){return found;}
    walkMembers(p, len, [&](const char *key, size_t k, const Scan &v){
      // Length and first byte are compared first as a cheap rejection. Returning false ends the
      // walk, so the first of several equal keys wins.
      if (k != nameLen || *key != *name || !sameKey(key, name, k)){return true;}
      found = v;
      return false;
    });
    return found;
  }

  Scan Scan::getMember(const char *name) const{return getMember(name, strlen(name));}
  Scan Scan::getMember(const std::string &name) const{return getMember(name.data(), name.size());}
  bool Scan::hasMember(const char *name, size_t nameLen) const{return (bool)getMember(name, nameLen);}
  bool Scan::hasMember(const std::string &name) const{return (bool)getMember(name.data(), name.size());}

  size_t Scan::getSize() const{
    size_t n = 0;
    uint8_t t = getType();
    if (t == 0x0A){
      walkElements(p, len, [&](const Scan &){return ++n;});
      return n;
    }
    if (t != 0xE0 && t != 0xFF){return 0;}
    WalkEnd e = walkMembers(p, len, [&](const char *, size_t, const Scan &){return ++n;});
    // An object cut where a key should start counts as 0, while one cut inside a key or a value
    // keeps the count reached so far.
    return e == WalkEnd::HEAD_CUT ? 0 : n;
  }

  Scan Scan::getIndice(size_t n) const{
    Scan found;
    size_t i = 0;
    auto pick = [&](const Scan &v){
      // i counts the members passed, so an index at or beyond the size leaves found as it was
      // constructed.
      if (i++ != n){return true;}
      found = v;
      return false;
    };
    uint8_t t = getType();
    if (t == 0x0A){walkElements(p, len, pick);}
    if (t == 0xE0 || t == 0xFF){walkMembers(p, len, [&](const char *, size_t, const Scan &v){return pick(v);});}
    return found;
  }

  std::string Scan::getIndiceName(size_t n) const{
    std::string name;
    uint8_t t = getType();
    if (t != 0xE0 && t != 0xFF){return name;}
    size_t i = 0;
    walkMembers(p, len, [&](const char *key, size_t k, const Scan &){
      if (i++ != n){return true;}
      name.assign(key, k);
      return false;
    });
    return name;
  }

  void Scan::forEachMember(const std::function<void(const Scan &, const std::string &)> &cb) const{
    uint8_t t = getType();
    if (t == 0x0A){
      // Array elements come with an empty name. The callback returns nothing and cannot end the
      // walk.
      const std::string none;
      walkElements(p, len, [&](const Scan &v){
        cb(v, none);
        return true;
      });
    }
    if (t == 0xE0 || t == 0xFF){
      walkMembers(p, len, [&](const char *key, size_t k, const Scan &v){
        cb(v, std::string(key, k));
        return true;
      });
    }
  }

  void Scan::forEachMember(const std::function<void(const Scan &)> &cb) const{
    uint8_t t = getType();
    auto call = [&](const Scan &v){
      cb(v);
      return true;
    };
    if (t == 0x0A){walkElements(p, len, call);}
    if (t == 0xE0 || t == 0xFF){walkMembers(p, len, [&](const char *, size_t, const Scan &v){return call(v);});}
  }

  int64_t Scan::convertInt() const{
    switch (getType()){
    case 0x01: return len >= 9 ? (int64_t)Bit::btohll(p + 1) : 0;
    case 0x02:{
      char *s;
      size_t n;
      getString(s, n);
      return s ? parseInteger(s, n) : 0;
    }
    case 0x04:{
      if (len < 9){return 0;}
      double d = Bit::btohd(p + 1);
      // Truncation toward zero; NaN and out-of-range doubles would be undefined.
      if (std::isnan(d)){return 0;}
      // The literal rounds to 2^63 as a double, so this catches the first value that no longer
      // fits in int64_t.
      if (d >= 9223372036854775807.0){return INT64_MAX;}
      if (d <= -9223372036854775808.0){return INT64_MIN;}
      return (int64_t)d;
    }
    default: return 0;
    }
  }

  double Scan::asDouble() const{
    switch (getType()){
    case 0x01: return len >= 9 ? (double)Bit::btohll(p + 1) : 0.0;
    case 0x02: return (double)asInt();
    case 0x04: return len >= 9 ? Bit::btohd(p + 1) : 0.0;
    default: return 0.0;
    }
  }

  bool Scan::asBool() const{
    uint8_t t = getType();
    switch (t){
    case 0x01: return asInt() != 0;
    case 0x02:{
      char *s;
      size_t n;
      getString(s, n);
      // Nonempty text is true, "0" and "false" included.
      return n != 0;
    }
    case 0x04: return len >= 9 && asDouble() != 0.0;
    // A container is true if something other than the end marker follows its type byte; null and
    // unknown types are false.
    default: return isContainer(t) && len > 1 && !markAt(p, len, 1);
    }
  }

  std::string Scan::asString() const{
    switch (getType()){
    case 0x01: return len >= 9 ? std::to_string(asInt()) : std::string();
    case 0x02:{
      char *s;
      size_t n;
      getString(s, n);
      return s ? std::string(s, n) : std::string();
    }
    case 0x03: return "null";
    case 0x04: return len >= 9 ? doubleText(asDouble()) : std::string();
    default: return std::string();
    }
  }

  JSON::Value Scan::asJSON() const{
    uint32_t pos = 0;
    return JSON::readPacked(p, len, pos);
  }

  void Scan::blankMember(const char *name, size_t nameLen){
    uint8_t t = getType();
    if (t != 0xE0 && t != 0xFF){return;}
    walkMembers(p, len, [&](const char *key, size_t k, const Scan &){
      if (k != nameLen || !sameKey(key, name, k)){return true;}
      // Only the name is zeroed. Its length prefix and the value stay, so later members keep their
      // offsets and walks still pass over this one.
      memset(const_cast<char *>(key), 0, k);
      return false;
    });
  }

  std::string Scan::toPrettyString(size_t indent) const{
    std::string out;
    pretty(out, indent, 0);
    return out;
  }

  void Scan::pretty(std::string &out, size_t indent, uint32_t depth) const{
    uint8_t t = getType();
    // At the depth bound a container falls to the default case and prints "Error" instead of
    // recursing further.
    if (isContainer(t) && depth >= MAX_DEPTH){t = 0;}
    switch (t){
    case 0x01:
      out += len >= 9 ? std::to_string(asInt()) : "Error";
      return;
    case 0x02:{
      uint64_t stated = len >= 5 ? Bit::btohl(p + 1) : 0;
      // Above 250 bytes only the stated length is printed, without checking that the bytes are
      // present.
      if (len >= 5 && stated > 250){
        out += "\"" + std::to_string(stated) + " bytes of data\"";
        return;
      }
      char *s;
      size_t n;
      getString(s, n);
      out += s ? quoteForDump(std::string(s, n)) : "Error";
      return;
    }
    case 0x03: out += "null"; return;
    case 0x04: out += len >= 9 ? doubleText(asDouble()) : "Error"; return;
    case 0x0A:{
      out += "[\n";
      bool first = true;
      // depth is handed on so that the step over nested values counts from the outermost
      // container, not from this one.
      walkElements(p, len, [&](const Scan &e){
        if (!e.getType()){return false;}
        if (!first){out += ",\n";}
        first = false;
        spaces(out, indent + 2);
        e.pretty(out, indent + 2, depth + 1);
        return true;
      }, depth);
      out += "\n";
      spaces(out, indent);
      out += "]";
      return;
    }
    case 0xE0:
    case 0xFF:{
      out += "{\n";
      bool first = true;
      WalkEnd e = walkMembers(p, len, [&](const char *key, size_t k, const Scan &v){
        if (!first){out += ",\n";}
        first = false;
        spaces(out, indent + 2);
        out += '"';
        out.append(key, k);
        out += "\": ";
        v.pretty(out, indent + 2, depth + 1);
        return true;
      }, depth);
      // After an incomplete walk no line break comes before the closing brace, and the notes
      // appended below tell how the walk ended.
      if (e == WalkEnd::DONE){out += "\n";}
      spaces(out, indent);
      out += "}";
      if (e == WalkEnd::HEAD_CUT || e == WalkEnd::KEY_CUT){out += "//walked out of object here";}
      if (e == WalkEnd::STUCK){out += "//could not locate next object";}
      return;
    }
    default: out += "Error"; return;
    }
  }
}// namespace QVSC
