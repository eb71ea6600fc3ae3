// The elementary stream descriptor box and its descriptors.
#include "defines.h"
#include "mp4_esds.h"
#include <cstdlib>
#include <cstring>

namespace MP4{
  namespace{
    const uint64_t MAX_SIZE_BYTES = 4;

    // Each size byte carries 7 bits, so 127 needs one byte, 128 two, 16384 three and 2097152 four.
    // Four bytes hold 28 bits, and callers must stay below 268435456.
    uint64_t sizeBytesFor(uint64_t size){
      if (size < 0x80){return 1;}
      if (size < 0x4000){return 2;}
      if (size < 0x200000){return 3;}
      return 4;
    }

    /// Tag, the shortest size coding, payload.
    std::string descriptor(uint8_t tag, const std::string &payload){
      std::string out(1, (char)tag);
      uint64_t n = sizeBytesFor(payload.size());
      // Writes the highest 7 bits first, and the top bit of a byte says that another follows. A
      // payload of 200 bytes is coded as 0x81 0x48, since 1 * 128 + 72 = 200.
      for (uint64_t i = n; i > 0; --i){
        uint8_t b = (payload.size() >> (7 * (i - 1))) & 0x7F;
        out += (char)(i > 1 ? b | 0x80 : b);
      }
      return out + payload;
    }

    // Big-endian bytes of the lowest width * 8 bits: be(2, 2) gives 00 02.
    std::string be(uint64_t value, uint32_t width){
      std::string out;
      for (uint32_t i = width; i > 0; --i){out += (char)(value >> (8 * (i - 1)));}
      return out;
    }

    std::string line(uint32_t indent, const std::string &text){return dumpLine(indent, text);}

    /// The dumps of the descriptors laid end to end over avail bytes: the
    /// walk needs a tag and a size byte and always moves on.
    template <class F> std::string subDumps(const BaseDescriptor &at, uint64_t avail, uint32_t indent, F dumpOne){
      std::string out;
      // The first test keeps the unsigned subtraction in the second from wrapping, because a step
      // by the declared size can carry pos beyond avail.
      for (uint64_t pos = 0; pos < avail && avail - pos >= 2;){
        // A view of all the bytes left, without a copy. Having at least two bytes, its header size
        // is at least 2, which is what moves the walk on even when the declared size is 0.
        BaseDescriptor d(at.data + pos, avail - pos, false);
        out += dumpOne(d, indent);
        pos += d.getFullSize();
      }
      return out;
    }
  }// namespace

  // An owned, empty descriptor: tag 0 and size 0. If the allocation fails the length is 0 as well,
  // and the accessors then return zero.
  BaseDescriptor::BaseDescriptor() : length(2), data((uint8_t *)calloc(1, 2)), managed(true){
    if (!data){length = 0;}
  }

  // Without manage this is a view, and the caller must keep the bytes alive. With it, the object
  // gets its own buffer, made large enough for the declared payload, and copies what the source
  // has; bytes that the source declares but lacks stay zero. As managed starts out false, the
  // assignment does not free the caller's buffer.
  BaseDescriptor::BaseDescriptor(uint8_t *d, uint64_t len, bool manage) : length(len), data(d), managed(false){
    if (!manage){return;}
    BaseDescriptor view(d, len, false);
    data = nullptr;
    length = 0;
    *this = BaseDescriptor();
    resize(view.getDataSize());
    if (data && d){memcpy(data, d, std::min(len, length));}
  }

  BaseDescriptor::BaseDescriptor(const BaseDescriptor &rs) : length(0), data(nullptr), managed(false){*this = rs;}

  // Copying follows ownership: an owning source is duplicated, while a view yields another view of
  // the same bytes, still bound to their lifetime. The self-assignment test is needed because the
  // old buffer is freed before the source is read.
  BaseDescriptor &BaseDescriptor::operator=(const BaseDescriptor &rs){
    if (this == &rs){return *this;}
    if (managed){free(data);}
    data = rs.data;
    length = rs.length;
    managed = false;
    if (rs.managed){
      // Asks for at least one byte because malloc(0) may return null, which would look like a
      // failure.
      data = (uint8_t *)malloc(rs.length ? rs.length : 1);
      length = data ? rs.length : 0;
      managed = true;
      if (data && length){memcpy(data, rs.data, length);}
    }
    return *this;
  }

  BaseDescriptor::~BaseDescriptor(){
    if (managed){free(data);}
  }

  uint8_t BaseDescriptor::getTag() const{return data && length ? data[0] : 0;}

  void BaseDescriptor::setTag(uint8_t t){
    if (data && length){data[0] = t;}
  }

  // Returns the size that the descriptor declares, which may exceed the bytes present;
  // payloadAvail applies that limit. Reading stops at a byte without the top bit, after four size
  // bytes, or before the buffer's last byte.
  uint64_t BaseDescriptor::getDataSize() const{
    if (!data || length < 3){return 0;}
    uint64_t size = 0;
    for (uint64_t i = 1; i < length - 1 && i <= MAX_SIZE_BYTES; ++i){
      size = (size << 7) | (data[i] & 0x7F);
      if (!(data[i] & 0x80)){break;}
    }
    return size;
  }

  // One tag byte plus one to four size bytes. Below two bytes it returns the length itself, so
  // that payloadStart does not point beyond the end of the buffer.
  uint64_t BaseDescriptor::headerSize() const{
    if (!data || length < 2){return length;}
    uint64_t i = 1;
    while (i < length - 1 && i < MAX_SIZE_BYTES && (data[i] & 0x80)){++i;}
    return i + 1;
  }

  uint8_t *BaseDescriptor::payloadStart() const{return data ? data + headerSize() : nullptr;}

  uint64_t BaseDescriptor::getFullSize() const{return headerSize() + getDataSize();}

  // The smaller of the declared size and the bytes that follow the header. Reads that go through
  // byteAt rest on this limit.
  uint64_t BaseDescriptor::payloadAvail() const{
    uint64_t head = headerSize();
    return length > head ? std::min(getDataSize(), length - head) : 0;
  }

  uint8_t BaseDescriptor::byteAt(uint64_t offset) const{return offset < payloadAvail() ? payloadStart()[offset] : 0;}

  // Big-endian, with bytes outside the payload read as zero: a 4-byte field of which just 01 02 is
  // present gives 0x01020000.
  uint64_t BaseDescriptor::fieldAt(uint64_t offset, uint32_t width) const{
    uint64_t v = 0;
    for (uint32_t i = 0; i < width; ++i){v = (v << 8) | byteAt(offset + i);}
    return v;
  }

  // The view runs from the offset to the end of this payload, so it can include later siblings;
  // its own size field marks where the first one ends. It points into this descriptor's memory and
  // must not outlive it.
  BaseDescriptor BaseDescriptor::viewFrom(uint64_t offset) const{
    uint64_t avail = payloadAvail();
    if (offset >= avail){return BaseDescriptor(nullptr, 0, false);}
    return BaseDescriptor(payloadStart() + offset, avail - offset, false);
  }

  // Grows an owned buffer and leaves views and large enough buffers alone. The result of realloc
  // is kept apart until it is known to be good, since the old buffer stays valid on failure.
  void BaseDescriptor::resize(uint64_t payloadSize){
    if (!managed){return;}
    uint64_t count = sizeBytesFor(payloadSize), total = payloadSize + 1 + count;
    if (length >= total){return;}
    uint8_t *grown = (uint8_t *)realloc(data, total);
    if (!grown){return;}
    memset(grown + length, 0, total - length);
    data = grown;
    length = total;
    for (uint64_t i = 0; i < count; ++i){
      uint8_t b = (payloadSize >> (7 * (count - 1 - i))) & 0x7F;
      // total - payloadSize - count is 1, so the size bytes start right after the tag.
      data[total - payloadSize - count + i] = i + 1 < count ? b | 0x80 : b;
    }
  }

  std::string BaseDescriptor::toPrettyString(uint32_t indent) const{
    return line(indent, "[" + std::to_string(getTag()) + "] Unimplemented descriptor (" + std::to_string(getDataSize()) + ")");
  }

  // Two ID bytes and the flags come first, then the optional parts in fixed order: a 2-byte
  // dependency, a URL with a length byte, a 2-byte timebase ID. With flags 0xC0 and a 5-byte URL
  // the sub-descriptors start at 3 + 2 + 1 + 5 = 11. toPrettyString walks the same fields and must
  // stay in step.
  uint64_t ESDescriptor::subStart() const{
    uint8_t flags = byteAt(2);
    uint64_t q = 3;
    if (flags & 0x80){q += 2;}
    if (flags & 0x40){q += 1 + byteAt(q);}
    if (flags & 0x20){q += 2;}
    return q;
  }

  // Takes the first sub-descriptor as the decoder configuration without looking at its tag.
  DecoderConfigDescriptor ESDescriptor::getDecoderConfig() const{return viewFrom(subStart());}

  std::string ESDescriptor::toPrettyString(uint32_t indent) const{
    std::string out = line(indent, "[" + std::to_string(getTag()) + "] ES Descriptor (" + std::to_string(getDataSize()) + ")");
    uint8_t flags = byteAt(2);
    out += line(indent + 1, "ES ID: " + std::to_string(fieldAt(0, 2)));
    out += line(indent + 1, "Priority: " + std::to_string(flags & 0x1F));
    uint64_t q = 3;
    if (flags & 0x80){
      out += line(indent + 1, "Depends on ES ID: " + std::to_string(fieldAt(q, 2)));
      q += 2;
    }
    if (flags & 0x40){
      std::string url;
      // The URL's length byte may claim more than the payload has, so the second test ends the
      // text at the last byte present.
      for (uint64_t i = 0; i < byteAt(q) && q + 1 + i < payloadAvail(); ++i){url += (char)byteAt(q + 1 + i);}
      out += line(indent + 1, "URL: " + url);
      q += 1 + byteAt(q);
    }
    if (flags & 0x20){out += line(indent + 1, "Timebase derived from ES ID: " + std::to_string(fieldAt(q, 2)));}
    BaseDescriptor subs = viewFrom(subStart());
    out += subDumps(subs, subs.length, indent + 1, [](const BaseDescriptor &d, uint32_t in){
      return d.getTag() == 4 ? DecoderConfigDescriptor(d).toPrettyString(in) : d.toPrettyString(in);
    });
    return out;
  }

  // The fixed fields take 1 + 1 + 3 + 4 + 4 = 13 bytes, so the specific info must start at 13 with
  // tag 5. Anything else, including a payload that ends there, is logged and gives an empty
  // descriptor whose toString is "".
  DSDescriptor DecoderConfigDescriptor::getDecoderSpecificInfo() const{
    if (byteAt(13) != 5){
      FAIL_MSG("Expected DSDescriptor (5), but found %d!", (int)byteAt(13));
      return DSDescriptor(nullptr, 0, false);
    }
    return viewFrom(13);
  }

  bool DecoderConfigDescriptor::isAAC() const{return byteAt(0) == 0x40;}

  std::string DecoderConfigDescriptor::getCodec() const{
    switch (byteAt(0)){
    case 0x40: return "AAC";
    case 0x69:
    case 0x6B: return "MP3";
    default: return "UNKNOWN";
    }
  }

  std::string DecoderConfigDescriptor::toPrettyString(uint32_t indent) const{
    std::string out =
        line(indent, "[" + std::to_string(getTag()) + "] DecoderConfig Descriptor (" + std::to_string(getDataSize()) + ")");
    // The stream type is the upper six bits of the second byte: 0x15 >> 2 = 5, audio. Bit 1 below
    // them is the upstream flag.
    uint8_t object = byteAt(0), stream = byteAt(1) >> 2;
    std::string objName = object == 0x40 ? "AAC (0x40)" : object == 0x69 ? "MP3 (0x69)" : "Unknown (" + std::to_string(object) + ")";
    std::string streamName = stream == 4 ? "Video (4)" : stream == 5 ? "Audio (5)" : "Unknown (" + std::to_string(stream) + ")";
    out += line(indent + 1, "Object type: " + objName);
    out += line(indent + 1, "Stream type: " + streamName);
    if (byteAt(1) & 2){out += line(indent + 1, "Upstream");}
    out += line(indent + 1, "Buffer size: " + std::to_string(fieldAt(2, 3)));
    out += line(indent + 1, "Max bps: " + std::to_string(fieldAt(5, 4)));
    out += line(indent + 1, "Avg bps: " + std::to_string(fieldAt(9, 4)));
    BaseDescriptor subs = viewFrom(13);
    out += subDumps(subs, subs.length, indent + 1, [](const BaseDescriptor &d, uint32_t in){
      return d.getTag() == 5 ? DSDescriptor(d).toPrettyString(in) : d.toPrettyString(in);
    });
    return out;
  }

  std::string DSDescriptor::toString() const{
    if (!data){return "";}
    // Built with an explicit length, as the configuration bytes may contain zeros.
    return std::string((const char *)payloadStart(), payloadAvail());
  }

  std::string DSDescriptor::toPrettyString(uint32_t indent) const{
    static const char hex[] = "0123456789abcdef";
    std::string bytes;
    for (uint64_t i = 0; i < payloadAvail(); ++i){
      bytes += hex[payloadStart()[i] >> 4];
      bytes += hex[payloadStart()[i] & 15];
    }
    return line(indent, "[" + std::to_string(getTag()) + "] Decoder Specific Info (" + std::to_string(getDataSize()) + ")") +
           line(indent + 1, "Data: " + bytes);
  }

  ESDS::ESDS(){setType("esds");}

  // Assembles from the inside out, since each descriptor's header needs the finished size of its
  // content. An empty init selects object type 0x69 and leaves out the specific info. With a
  // 2-byte init the configuration is 17 bytes, the ES content 3 + 19 + 3 = 25 and the whole
  // payload 4 + 27 = 31.
  ESDS::ESDS(const std::string &init, uint32_t maxBps, uint32_t avgBps){
    setType("esds");
    std::string config;
    config += (char)(init.size() ? 0x40 : 0x69);
    config += (char)0x15; // audio stream, reserved bit set
    config += be(0, 3) + be(maxBps, 4) + be(avgBps, 4);
    if (init.size()){config += descriptor(5, init);}
    std::string es = be(2, 2) + std::string(1, '\0') + descriptor(4, config) + descriptor(6, std::string(1, '\002'));
    std::string payload = be(0, 4) + descriptor(3, es);
    // Goes from the last byte to the first, so the first write already reaches the payload's full
    // extent.
    for (size_t i = payload.size(); i > 0; --i){setInt8(payload[i - 1], i - 1);}
  }

  // Skips the four version and flags bytes. The result is a view into the box, to be used before
  // the box is changed or destroyed; a payload of four bytes or fewer gives an empty one.
  ESDescriptor ESDS::getESDescriptor(){
    uint64_t extent = payloadExtent();
    if (extent <= 4){return ESDescriptor(nullptr, 0, false);}
    return ESDescriptor((uint8_t *)payloadStart() + 4, extent - 4, false);
  }

  bool ESDS::isAAC(){return getESDescriptor().getDecoderConfig().isAAC();}
  std::string ESDS::getCodec(){return getESDescriptor().getDecoderConfig().getCodec();}
  // The temporaries in this chain are views and the bytes stay in the box, so each step can
  // outlast the one before it; toString then makes the copy that is returned.
  std::string ESDS::getInitData(){return getESDescriptor().getDecoderConfig().getDecoderSpecificInfo().toString();}

  std::string ESDS::toPrettyString(uint32_t indent){
    return dumpHeader(*this, indent, "[esds] ES Descriptor Box (") + getESDescriptor().toPrettyString(indent + 1);
  }
}// namespace MP4
