// The packed form "QVMI" of JSON values, its readers, and the "QVP2" and
// "QVSC" frames that wrap a packed object on a connection or in a cache.
// Everything here goes through the value's public interface, except the one
// accessor of the cached frame.
#include "bitfields.h"
#include "defines.h"
#include "json.h"
#include "socket.h"
#include <algorithm>
#include <cstring>

namespace JSON{
  namespace{
    // The same bound as the text parser: a deeper container is not read.
    const uint32_t MAX_DEPTH = 1000;
    const uint64_t MAX_KEY = 0xFFFF;
    const uint64_t MAX_STRING = 0xFFFFFFFFull;
    // Readers keep 32-bit positions: bytes past this offset are never read.
    const uint64_t MAX_DATA = 0xFFFFFFFFull;
    const char END_MARK[3] = {0, 0, (char)0xEE};
    const char T_INT = 0x01, T_STRING = 0x02, T_NULL = 0x03, T_DOUBLE = 0x04, T_ARRAY = 0x0A, T_OBJECT = (char)0xE0;

    // Empty keys are never written (a zero key length would read as the end
    // marker); keys that do not fit the 16-bit length are dropped loudly.
    bool keyPackable(const std::string &key, bool warn){
      if (key.empty()){return false;}
      if (key.size() <= MAX_KEY){return true;}
      if (warn){WARN_MSG("Leaving out a member with a key of %zu bytes: packed keys hold at most 65535", key.size());}
      return false;
    }

    bool stringPackable(const std::string &s, bool warn){
      if (s.size() <= MAX_STRING){return true;}
      if (warn){WARN_MSG("Packing a string of %zu bytes as null: packed strings hold at most 4294967295", s.size());}
      return false;
    }

    uint64_t sizeOf(const Value &v, bool warn);

    uint64_t memberSize(const std::string &key, const Value &v, bool warn){
      return 2 + key.size() + sizeOf(v, warn);
    }

    uint64_t sizeOf(const Value &v, bool warn){
      switch (v.kind()){
      case KIND_BOOL:
      case KIND_INTEGER:
      case KIND_DOUBLE: return 9;
      case KIND_STRING:
      case KIND_BYTESTRING:
        return stringPackable(v.asStringRef(), warn) ? 5 + v.asStringRef().size() : 1;
      case KIND_ARRAY:{
        uint64_t n = 4;
        for (ConstIter it(v); it; ++it){n += sizeOf(*it, warn);}
        return n;
      }
      case KIND_OBJECT:{
        uint64_t n = 4;
        for (ConstIter it(v); it; ++it){
          if (keyPackable(it.key(), warn)){n += memberSize(it.key(), *it, warn);}
        }
        return n;
      }
      default: return 1;
      }
    }

    // Appends to a string through a pointer: one size check per field
    // instead of one append call per piece. The string is cut to what was
    // written when the writer goes.
    class Writer{
    public:
      explicit Writer(std::string &target) : out(target), used(target.size()){}
      ~Writer(){out.resize(used);}
      Writer(const Writer &) = delete;
      Writer &operator=(const Writer &) = delete;
      char *room(size_t n){
        if (out.size() - used < n){out.resize(std::max(out.size() * 2, used + n + 4096));}
        char *at = &out[used];
        used += n;
        return at;
      }
      void put(char c){*room(1) = c;}
      void put(const char *data, size_t n){memcpy(room(n), data, n);}

    private:
      std::string &out;
      size_t used;
    };

    void pack(const Value &v, Writer &w){
      char *at;
      switch (v.kind()){
      case KIND_BOOL:
      case KIND_INTEGER:
        at = w.room(9);
        at[0] = T_INT;
        Bit::htobll(at + 1, v.kind() == KIND_BOOL ? (uint64_t)v.asBool() : (uint64_t)v.asInt());
        return;
      case KIND_DOUBLE:
        at = w.room(9);
        at[0] = T_DOUBLE;
        Bit::htobd(at + 1, v.asDouble());
        return;
      case KIND_STRING:
      case KIND_BYTESTRING:{
        const std::string &s = v.asStringRef();
        if (!stringPackable(s, true)){break;}
        at = w.room(5 + s.size());
        at[0] = T_STRING;
        Bit::htobl(at + 1, (uint32_t)s.size());
        memcpy(at + 5, s.data(), s.size());
        return;
      }
      case KIND_ARRAY:{
        w.put(T_ARRAY);
        // Indexing an array is one call per element, iterating three.
        uint32_t n = (uint32_t)v.size();
        for (uint32_t i = 0; i < n; ++i){pack(v[i], w);}
        w.put(END_MARK, 3);
        return;
      }
      case KIND_OBJECT:
        w.put(T_OBJECT);
        for (ConstIter it(v); it; ++it){
          const std::string &key = it.key();
          if (!keyPackable(key, true)){continue;}
          at = w.room(2 + key.size());
          Bit::htobs(at, (uint16_t)key.size());
          memcpy(at + 2, key.data(), key.size());
          pack(*it, w);
        }
        w.put(END_MARK, 3);
        return;
      default: break;
      }
      w.put(T_NULL);
    }

    void pack(const Value &v, std::string &out){
      Writer w(out);
      pack(v, w);
    }

    // Positions are 64-bit here, so no sum wraps; they never exceed len,
    // which is at most MAX_DATA, so they fit the caller's 32 bits.
    class Reader{
    public:
      Reader(const char *data, uint64_t length) : d(data), len(length < MAX_DATA ? length : MAX_DATA){}
      void read(uint64_t &p, Value &v, uint32_t depth) const;

    private:
      const char *d;
      uint64_t len;
      // Reused for every string, so each costs one allocation, not two.
      mutable std::string scratch;
      bool atEndMark(uint64_t p) const{return !d[p] && !d[p + 1];}
      void readArray(uint64_t &p, Value &v, uint32_t depth) const;
      void readObject(uint64_t &p, Value &v, uint32_t depth) const;
      // Past the end marker, or at the data's end when the marker is missing.
      void closeContainer(uint64_t &p) const{p = p + 3 <= len ? p + 3 : len;}
    };

    void Reader::read(uint64_t &p, Value &v, uint32_t depth) const{
      if (!v.isEmpty()){v = Value();}
      if (p >= len){return;}
      const char *at = d + p;
      switch ((uint8_t)*at){
      case 0x01:
        if (p + 8 < len){
          v = (long long)Bit::btohll(at + 1);
          p += 9;
        }
        return;
      case 0x02:
        if (p + 4 < len){
          uint64_t n = Bit::btohl(at + 1);
          if (p + 4 + n < len){
            scratch.assign(at + 5, n);
            v = scratch;
            p += 5 + n;
          }
        }
        return;
      case 0x03:
        v.makeNull();
        ++p;
        return;
      case 0x04:
        if (p + 8 < len){
          v = Bit::btohd(at + 1);
          p += 9;
        }
        return;
      case 0x0A:
        if (depth < MAX_DEPTH){readArray(p, v, depth);}
        return;
      case 0xE0:
      case 0xFF:
        if (depth < MAX_DEPTH){readObject(p, v, depth);}
        return;
      default:
        FAIL_MSG("Unimplemented QVMI type %hhx, @ %i / %llu - returning.", (unsigned char)*at, (int)p,
                 (unsigned long long)len);
        ++p;
        return;
      }
    }

    void Reader::readArray(uint64_t &p, Value &v, uint32_t depth) const{
      ++p;
      while (len - p >= 2 && !atEndMark(p)){
        uint64_t start = p;
        Value &e = v.pushBackEmpty();
        read(p, e, depth + 1);
        if (p == start){
          // Truncated: the element goes, the array ends with the position at it.
          if (v.size() == 1){
            v = Value();
          }else{
            v.keepFirst((uint32_t)v.size() - 1);
          }
          return;
        }
      }
      closeContainer(p);
    }

    void Reader::readObject(uint64_t &p, Value &v, uint32_t depth) const{
      ++p;
      while (len - p >= 2 && !atEndMark(p)){
        if (p + 2 >= len){return;}
        uint64_t k = Bit::btohs(d + p);
        if (p + 2 + k > len){return;}
        Value &m = v[std::string(d + p + 2, k)];
        p += 2 + k;
        uint64_t start = p;
        read(p, m, depth + 1);
        // A truncated member value ends the object there: reading on would
        // take the value's bytes for keys.
        if (p == start){return;}
      }
      closeContainer(p);
    }

    void sendRaw(Socket::Connection &conn, const char *data, size_t len){conn.SendNow(data, len);}

    void sendU32(Socket::Connection &conn, uint32_t val){
      char b[4];
      Bit::htobl(b, val);
      sendRaw(conn, b, 4);
    }

    void sendU64(Socket::Connection &conn, uint64_t val){
      char b[8];
      Bit::htobll(b, val);
      sendRaw(conn, b, 8);
    }

    void sendPacked(Socket::Connection &conn, const Value &v){
      std::string bytes;
      pack(v, bytes);
      conn.SendNow(bytes);
    }

    bool isFrameKey(const std::string &key){return key == "trackid" || key == "time" || key == "datatype";}

    // The members of an object between 0xE0 and the end marker, each field
    // on its own; skipFrameKeys leaves out what a "QVP2" head already says.
    void sendMembers(Socket::Connection &conn, const Value &v, bool skipFrameKeys){
      sendRaw(conn, &T_OBJECT, 1);
      for (ConstIter it(v); it; ++it){
        if (!keyPackable(it.key(), true) || (skipFrameKeys && isFrameKey(it.key()))){continue;}
        char len[2];
        Bit::htobs(len, (uint16_t)it.key().size());
        sendRaw(conn, len, 2);
        conn.SendNow(it.key());
        sendPacked(conn, *it);
      }
      sendRaw(conn, END_MARK, 3);
    }

    const std::string &sharedEmptyString(){
      static const std::string *s = new std::string();
      return *s;
    }
  }// namespace

  std::string Value::toPacked() const{
    std::string out;
    pack(*this, out);
    return out;
  }

  void Value::toPacked(std::string &out) const{pack(*this, out);}

  uint64_t Value::packedSize() const{return sizeOf(*this, true);}

  void Value::sendTo(Socket::Connection &conn) const{
    if (isObject() && isMember("trackid") && isMember("time")){
      uint64_t len = 16;
      for (ConstIter it(*this); it; ++it){
        if (keyPackable(it.key(), false) && !isFrameKey(it.key())){len += memberSize(it.key(), *it, false);}
      }
      sendRaw(conn, "QVP2", 4);
      sendU32(conn, (uint32_t)len);
      sendU32(conn, (uint32_t)(*this)["trackid"].asInt());
      sendU64(conn, (uint64_t)(*this)["time"].asInt());
      sendMembers(conn, *this, true);
      return;
    }
    if (isObject()){
      if (isMember("tracks")){
        sendRaw(conn, "QVSC", 4);
        sendU32(conn, (uint32_t)sizeOf(*this, false));
      }
      sendMembers(conn, *this, false);
      return;
    }
    if (isArray()){
      sendRaw(conn, &T_ARRAY, 1);
      for (ConstIter it(*this); it; ++it){sendPacked(conn, *it);}
      sendRaw(conn, END_MARK, 3);
      return;
    }
    sendPacked(conn, *this);
  }

  void Value::buildNetpacked(){
    if (!isObject()){
      ERROR_MSG("Only objects may be netpacked!");
      return;
    }
    std::string packed = toPacked();
    int64_t time = (*this)["time"].asInt();
    std::string frame;
    if (isMember("datatype") || isMember("trackid")){
      std::string type = (*this)["datatype"].asString();
      int64_t track = 0;
      if (isMember("trackid")){
        track = (*this)["trackid"].asInt();
      }else if (type == "video"){
        track = 1;
      }else if (type == "audio"){
        track = 2;
      }else if (type == "meta"){
        track = 3;
      }
      eraseMember("time");
      eraseMember("trackid");
      if (track){eraseMember("datatype");}
      packed = toPacked();
      (*this)["time"] = (long long)time;
      (*this)["datatype"] = type;
      (*this)["trackid"] = (long long)track;
      char head[20];
      memcpy(head, "QVP2", 4);
      Bit::htobl(head + 4, (uint32_t)(packed.size() + 12));
      Bit::htobl(head + 8, (uint32_t)track);
      Bit::htobll(head + 12, (uint64_t)time);
      frame.assign(head, 20);
    }else{
      char head[8];
      memcpy(head, "QVSC", 4);
      Bit::htobl(head + 4, (uint32_t)packed.size());
      frame.assign(head, 8);
    }
    frame += packed;
    frameCache().swap(frame);
  }

  const std::string &Value::netpackedBytes(){
    if (!isObject()){
      INFO_MSG("Ignored attempt to netpack a non-object.");
      return sharedEmptyString();
    }
    std::string &cache = frameCache();
    // Both frame magics begin with these two letters.
    if (cache.size() < 2 || cache[0] != 'Q' || cache[1] != 'V'){buildNetpacked();}
    return frameCache();
  }

  namespace{
    typedef void (*PackedReader)(const char *, uint64_t, uint32_t &, Value &);

    Value readWith(PackedReader reader, const char *data, uint64_t len, uint32_t &pos){
      Value v;
      reader(data, len, pos, v);
      return v;
    }

    void readStringWith(PackedReader reader, const std::string &data, Value &out){
      uint32_t pos = 0;
      reader(data.data(), data.size(), pos, out);
    }
  }// namespace

  void readPacked(const char *data, uint64_t len, uint32_t &pos, Value &out){
    uint64_t p = pos;
    Reader(data, len).read(p, out, 0);
    pos = (uint32_t)p;
  }

  void readPackedPacket(const char *data, uint64_t len, uint32_t &pos, Value &out){
    if (len < 20){return;}
    if (len > MAX_DATA){len = MAX_DATA;}
    if ((uint64_t)pos + 12 > len){return;}
    uint32_t track = Bit::btohl(data + pos);
    uint64_t time = Bit::btohll(data + pos + 4);
    pos += 12;
    readPacked(data, len, pos, out);
    out["time"] = (long long)time;
    out["trackid"] = (long long)track;
  }

  Value readPacked(const char *data, uint64_t len, uint32_t &pos){return readWith(readPacked, data, len, pos);}
  void readPacked(const std::string &data, Value &out){readStringWith(readPacked, data, out);}
  Value readPacked(const std::string &data){
    Value v;
    readPacked(data, v);
    return v;
  }

  Value readPackedPacket(const char *data, uint64_t len, uint32_t &pos){
    return readWith(readPackedPacket, data, len, pos);
  }
  void readPackedPacket(const std::string &data, Value &out){readStringWith(readPackedPacket, data, out);}
  Value readPackedPacket(const std::string &data){
    Value v;
    readPackedPacket(data, v);
    return v;
  }
}// namespace JSON
