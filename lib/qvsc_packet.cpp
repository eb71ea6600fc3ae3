/*
 * Holds one media packet as a flat byte buffer and builds, copies, edits and extends it in place.
 * The bytes are either owned, when master is set, or borrowed from the caller, and only owned
 * bytes are freed or grown. reInit() adopts or copies existing bytes and sets version from their
 * first four; fillMedia() builds a new "QVP2" packet instead. The payload member is written last,
 * so extendPayload(), addNalUnit() and growNalUnit() can write over the three-byte end marker, put
 * it back behind the new bytes and then raise both stored lengths through addLengths().
 */
#include "lib/bitfields.h"
#include "lib/defines.h"
#include "lib/json.h"
#include "lib/qvsc.h"
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

namespace{
  const char *END_MARK = "\000\000\356";
  const uint64_t MAX_PACKET = 0xFFFFFFFFull;

  // Member sizes of a built "QVP2" object, by the first letter of the key.
  uint32_t memberStep(char letter){
    // Each step runs from one key's first letter to the next: key, type byte, eight-byte value,
    // then the next key's two-byte length. For "offset" that is 6 + 1 + 8 + 2 = 17. Zero means an
    // unknown key and makes the walks give up.
    switch (letter){
    case 'o': return 17;
    case 'b': return 15;
    case 'k':
    case 'K': return 19;
    default: return 0;
    }
  }
}// namespace

namespace QVSC{
  Packet::Packet() : master(false), version(0), data(0), bufferSize(0), dataLen(0), prevNalSize(0){}

  Packet::Packet(const char *d, uint64_t len, bool noCopy) : Packet(){reInit(d, len, noCopy);}

  Packet::Packet(const Packet &rhs, size_t trackId) : Packet(){
    if (!rhs.data || !rhs.dataLen){return;}
    reInit(rhs.data, rhs.dataLen, false);
    if (trackId != 0xFFFFFFFFu && data && dataLen >= 12){Bit::htobl(data + 8, (uint32_t)trackId);}
  }

  Packet &Packet::operator=(const Packet &rhs){
    if (this == &rhs){return *this;}
    if (master && !rhs.master){release();}
    if (rhs && rhs.data && rhs.dataLen){
      // A borrowed source stays borrowed and an owned one is deep-copied, so the two packets do
      // not free the same buffer. Borrowed bytes must outlive both packets.
      reInit(rhs.data, rhs.dataLen, !rhs.master);
    }else{
      release();
    }
    return *this;
  }

  Packet::~Packet(){
    if (master){free(data);}
  }

  void Packet::release(){
    if (master){free(data);}
    master = false;
    data = 0;
    bufferSize = 0;
    dataLen = 0;
    version = 0;
  }

  void Packet::growBuffer(uint32_t size){
    if (!master || size <= bufferSize){return;}
    char *grown = (char *)realloc(data, size);
    // After a failed realloc() the old block is still valid and owned, so data and bufferSize stay
    // as they are, and callers detect the failure by comparing bufferSize.
    if (!grown){
      FAIL_MSG("Out of memory on parsing a packet");
      return;
    }
    data = grown;
    bufferSize = size;
  }

  bool Packet::ensure(uint64_t size){
    if (size > MAX_PACKET){
      FAIL_MSG("Packet of %" PRIu64 " bytes exceeds the 4 GiB packet limit", size);
      return false;
    }
    growBuffer((uint32_t)size);
    // A borrowed packet has bufferSize 0 and is not grown, so this is false for it and the append
    // methods leave it unchanged.
    return bufferSize >= size;
  }

  void Packet::reInit(const char *d, uint64_t len, bool noCopy){
    if (!d){
      WARN_MSG("ReInit received a null pointer with len %d, nulling", (int)len);
      release();
      return;
    }
    if (!d[0] || !d[1] || !d[2] || !d[3]){
      release();
      return;
    }
    if (d[0] != 'Q' || d[1] != 'V'){
      std::string start(d, len < 20 ? (size_t)len : 20);
      HIGH_MSG("ReInit received a pointer that didn't start with 'QV' but with %s (%u) - data corruption?",
               JSON::Value(start).toString().c_str(), (unsigned)len);
      release();
      return;
    }
    // The header's length field leaves out the first 8 bytes, so a field of 146 gives a packet of
    // 154. With len 0 the caller must supply at least those 8 readable bytes.
    if (!len){len = (uint64_t)Bit::btohl(d + 4) + 8;}
    if (len > MAX_PACKET){
      FAIL_MSG("Packet of %" PRIu64 " bytes exceeds the 4 GiB packet limit", len);
      return;
    }
    if (master && noCopy){release();}
    if (noCopy){
      master = false;
      data = (char *)d;
    }else{
      // The source may lie inside our own buffer, which growing can move.
      bool inside = master && data && d >= data && d < data + bufferSize;
      std::string copy;
      if (inside){copy.assign(d, len);}
      if (!master){
        // Forgets the borrowed pointer without freeing it; realloc() on null then allocates a
        // fresh block.
        data = 0;
        bufferSize = 0;
        master = true;
      }
      growBuffer((uint32_t)len);
      if (bufferSize < len){
        release();
        return;
      }
      memmove(data, inside ? copy.data() : d, len);
    }
    dataLen = (uint32_t)len;
    version = 0;
    if (dataLen < 4){
      FAIL_MSG("ReInit received a packet with size < 4");
      return;
    }
    if (!memcmp(data, "QVP2", 4)){
      version = 3;
    }else if (!memcmp(data, "QVPD", 4)){
      version = 2;
    }else if (!memcmp(data, "QVSC", 4)){
      version = 1;
    }else if (!memcmp(data, "QVCM", 4)){
      version = 4;
    }else{
      FAIL_MSG("ReInit received a packet with invalid header");
    }
  }

  Packet::operator bool() const{
    if (!data){
      DONTEVEN_MSG("No data");
      return false;
    }
    if (dataLen < 8){
      VERYHIGH_MSG("Datalen < 8");
      return false;
    }
    if (!version){
      VERYHIGH_MSG("No valid version");
      return false;
    }
    // Widened to 64 bits because a stated length near 4 GiB plus 8 would wrap and pass. Extra
    // bytes behind the packet are accepted.
    if ((uint64_t)Bit::btohl(data + 4) + 8 > dataLen){
      VERYHIGH_MSG("Length mismatch");
      return false;
    }
    return true;
  }

  void Packet::getString(const char *name, std::string &out) const{out = getScan().getMember(name).asString();}

  void Packet::getFlag(const char *name, bool &out) const{out = getInt(name) != 0;}

  bool Packet::getFlag(const char *name) const{return getInt(name) != 0;}

  JSON::Value Packet::toJSON() const{
    JSON::Value out;
    uint32_t pos = 8;
    if (version == 2){JSON::readPacked(data, dataLen, pos, out);}
    if (version == 3){JSON::readPackedPacket(data, dataLen, pos, out);}
    return out;
  }

  std::string Packet::toSummary() const{
    char *payload = 0;
    size_t len = 0;
    getString("data", payload, len);
    std::string out = std::to_string(getTrackId()) + "@" + std::to_string(getTime()) + ": " + std::to_string(len) + " bytes";
    if (hasMember("keyframe")){out += " (keyframe)";}
    return out;
  }

  void Packet::fillMedia(uint64_t time, int64_t offset, uint32_t trackId, const char *payload, size_t len,
                         uint64_t bytePos, bool keyframe){
    // 35 is the 20-byte header, the object's type byte, 11 bytes ahead of the payload and the end
    // marker. Optional members are left out when zero or false: 100 payload bytes with keyframe
    // give 35 + 100 + 19 = 154, and the length field then holds 146.
    uint64_t size = 35 + (uint64_t)len + (offset ? 17 : 0) + (bytePos ? 15 : 0) + (keyframe ? 19 : 0);
    if (size > MAX_PACKET){
      FAIL_MSG("Packet of %" PRIu64 " bytes exceeds the 4 GiB packet limit", size);
      return;
    }
    release();
    master = true;
    if (payload && !len){
      FAIL_MSG("Attempted to fill a packet with %zu bytes for timestamp %" PRIu64 ", track %" PRIu32 "!", len, time,
               trackId);
      return;
    }
    if (!ensure(size)){
      release();
      return;
    }
    version = 3;
    dataLen = (uint32_t)size;
    char *p = data;
    memcpy(p, "QVP2", 4);
    Bit::htobl(p + 4, (uint32_t)(size - 8));
    Bit::htobl(p + 8, trackId);
    Bit::htobll(p + 12, time);
    p[20] = (char)0xE0;
    p += 21;
    if (offset){
      memcpy(p, "\000\006offset\001", 9);
      Bit::htobll(p + 9, (uint64_t)offset);
      p += 17;
    }
    if (bytePos){
      memcpy(p, "\000\004bpos\001", 7);
      Bit::htobll(p + 7, bytePos);
      p += 15;
    }
    if (keyframe){
      memcpy(p, "\000\010keyframe\001", 11);
      Bit::htobll(p + 11, 1);
      p += 19;
    }
    memcpy(p, "\000\004data\002", 7);
    Bit::htobl(p + 7, (uint32_t)len);
    if (len){memcpy(p + 11, payload, len);}
    memcpy(p + 11 + len, END_MARK, 3);
  }

  size_t Packet::payloadLengthOffset() const{
    // Members of a built packet are known by their key's first letter.
    for (uint64_t at = 23; data && at < dataLen;){
      char letter = data[at];
      // The key "data" and its type byte come before the four-byte length, hence at + 5. Without
      // optional members the key is at 23 and the length at 28.
      if (letter == 'd'){return at + 5 + 4 <= dataLen ? (size_t)(at + 5) : (size_t)-1;}
      uint32_t step = memberStep(letter);
      if (!step){
        FAIL_MSG("Unknown field: %c", letter);
        return (size_t)-1;
      }
      at += step;
    }
    FAIL_MSG("Unknown field: %c", '?');
    return (size_t)-1;
  }

  uint32_t Packet::payloadLength() const{
    size_t at = payloadLengthOffset();
    return at == (size_t)-1 ? 0 : Bit::btohl(data + at);
  }

  void Packet::markKeyframe(bool keyframe){
    for (uint64_t at = 23; data && at < dataLen;){
      char letter = data[at];
      if (letter == 'd'){break;}
      if (letter == 'k' || letter == 'K'){
        if (at + 17 > dataLen){break;}
        // Changing the case of the first letter hides the member from lookups of "keyframe" while
        // its size stays the same. The flag itself is the low byte of the big-endian value, 16
        // bytes after that letter.
        data[at] = keyframe ? 'k' : 'K';
        data[at + 16] = keyframe ? 1 : 0;
        return;
      }
      uint32_t step = memberStep(letter);
      if (!step){
        FAIL_MSG("Unknown field: %c", letter);
        return;
      }
      at += step;
    }
    ERROR_MSG("Could not set keyframe - field not found!");
  }

  void Packet::addLengths(uint32_t n, size_t lengthAt){
    Bit::htobl(data + 4, Bit::btohl(data + 4) + n);
    Bit::htobl(data + lengthAt, Bit::btohl(data + lengthAt) + n);
  }

  void Packet::extendPayload(const char *bytes, size_t count){
    size_t lengthAt = payloadLengthOffset();
    // lengthAt is an offset, not a pointer, because ensure() may move the buffer. Refused growth
    // leaves both the bytes and the lengths as they were.
    if (lengthAt == (size_t)-1 || !ensure((uint64_t)dataLen + count)){return;}
    memcpy(data + dataLen - 3, bytes, count);
    memcpy(data + dataLen - 3 + count, END_MARK, 3);
    dataLen += (uint32_t)count;
    addLengths((uint32_t)count, lengthAt);
  }

  void Packet::addNalUnit(const char *bytes, size_t count){
    if (!count){return;}
    size_t lengthAt = payloadLengthOffset();
    if (lengthAt == (size_t)-1 || !ensure((uint64_t)dataLen + count + 4)){return;}
    char *at = data + dataLen - 3;
    // The unit gets a four-byte size in front. Ten bytes added to the empty payload of a 35-byte
    // packet put the size at 32 and the bytes at 36, making dataLen 49 and raising both lengths by
    // 14.
    Bit::htobl(at, (uint32_t)count);
    memcpy(at + 4, bytes, count);
    memcpy(at + 4 + count, END_MARK, 3);
    dataLen += (uint32_t)count + 4;
    addLengths((uint32_t)count + 4, lengthAt);
    prevNalSize = count;
  }

  void Packet::growNalUnit(const char *bytes, size_t count){
    if (!count){return;}
    size_t lengthAt = payloadLengthOffset();
    if (lengthAt == (size_t)-1){return;}
    // The last unit's prefix: before its bytes and the end marker.
    uint64_t back = 7 + prevNalSize;
    // prevNalSize is kept through release() and reInit(), and extendPayload() does not update it,
    // so it is used only if the prefix it leads to lies inside the payload and holds the same
    // number.
    if (back > dataLen || dataLen - back < lengthAt + 4 || Bit::btohl(data + dataLen - back) != prevNalSize){
      FAIL_MSG("PrevNalSize state not correct");
      return;
    }
    if (prevNalSize + count > 0xFFFFFFFFull || !ensure((uint64_t)dataLen + count)){return;}
    // Must come before dataLen grows, since back counts from the old end.
    Bit::htobl(data + dataLen - back, (uint32_t)(prevNalSize + count));
    prevNalSize += count;
    memcpy(data + dataLen - 3, bytes, count);
    memcpy(data + dataLen - 3 + count, END_MARK, 3);
    dataLen += (uint32_t)count;
    addLengths((uint32_t)count, lengthAt);
  }

  void Packet::rewriteTime(uint64_t time){
    if (!master){
      INFO_MSG("Can't set the time for this packet, as it is not master.");
      return;
    }
    if (dataLen >= 20){Bit::htobll(data + 12, time);}
  }

  void Packet::blankMember(const char *name){
    if (!master){
      INFO_MSG("Can't null '%s' for this packet, as it is not master.", name);
      return;
    }
    getScan().blankMember(name, strlen(name));
  }
}// namespace QVSC
