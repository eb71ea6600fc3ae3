/// \file mp4_esds.h
/// The "esds" box and the MPEG-4 descriptors inside it (ISO/IEC 14496-1):
/// ES descriptor, decoder config, decoder specific info.
#pragma once
#include "lib/mp4_generic.h"
#include <cstdint>
#include <string>

namespace QVSC{class Meta;}

namespace MP4{
  /// One descriptor: tag byte, 1-4 size bytes (7 bits each, top bit set on
  /// all but the last), payload. Every read stays inside the bytes held and
  /// inside the size the descriptor declares; missing fields read 0.
  class BaseDescriptor{
  public:
    /// Owned 00 00 (tag 0, size 0).
    BaseDescriptor();
    /// A view over length bytes when managed is false; an owned copy otherwise.
    BaseDescriptor(uint8_t *data, uint64_t length, bool managed);
    /// Copies of an owned descriptor own their copy; copies of a view are views.
    BaseDescriptor(const BaseDescriptor &rs);
    BaseDescriptor &operator=(const BaseDescriptor &rs);
    ~BaseDescriptor();
    uint8_t getTag() const;
    void setTag(uint8_t t);
    uint64_t getDataSize() const;
    uint8_t *payloadStart() const;
    /// Tag, the size bytes present and the declared payload.
    uint64_t getFullSize() const;
    void resize(uint64_t payloadSize);
    std::string toPrettyString(uint32_t indent = 0) const;

    uint64_t length;
    uint8_t *data;
    bool managed;

  protected:
    uint64_t headerSize() const;
    /// The payload bytes that are there: the declared size, cut at the bytes held.
    uint64_t payloadAvail() const;
    uint8_t byteAt(uint64_t offset) const;
    uint64_t fieldAt(uint64_t offset, uint32_t width) const;
    /// The descriptor view from payload offset on (empty past the end).
    BaseDescriptor viewFrom(uint64_t offset) const;
  };

  class DSDescriptor : public BaseDescriptor{
  public:
    using BaseDescriptor::BaseDescriptor;
    DSDescriptor(const BaseDescriptor &rs) : BaseDescriptor(rs){}
    std::string toString() const;
    std::string toPrettyString(uint32_t indent = 0) const;
  };

  class DecoderConfigDescriptor : public BaseDescriptor{
  public:
    using BaseDescriptor::BaseDescriptor;
    DecoderConfigDescriptor(const BaseDescriptor &rs) : BaseDescriptor(rs){}
    /// The first sub-descriptor when its tag is 5; else empty, with a FAIL line.
    DSDescriptor getDecoderSpecificInfo() const;
    bool isAAC() const;
    /// "AAC", "MP3" or "UNKNOWN".
    std::string getCodec() const;
    std::string toPrettyString(uint32_t indent = 0) const;
  };

  class ESDescriptor : public BaseDescriptor{
  public:
    using BaseDescriptor::BaseDescriptor;
    ESDescriptor(const BaseDescriptor &rs) : BaseDescriptor(rs){}
    /// The first sub-descriptor after the optional fields, whatever its tag.
    DecoderConfigDescriptor getDecoderConfig() const;
    std::string toPrettyString(uint32_t indent = 0) const;

  private:
    uint64_t subStart() const;
  };

  class ESDS : public fullBox{
  public:
    ESDS();
    /// ES_ID 2, an audio decoder config (AAC with init data, else MP3) with
    /// the rates, the init data as decoder specific info, SL config 2.
    /// Sizes of 128 or more take the shortest multi-byte coding.
    ESDS(const std::string &init, uint32_t maxBps, uint32_t avgBps);
    /// The same from the track's init data and rates (their low 32 bits).
    ESDS(const QVSC::Meta &meta, size_t track);
    /// The descriptor after the version and flags (8-byte headers).
    ESDescriptor getESDescriptor();
    bool isAAC();
    std::string getCodec();
    std::string getInitData();
    std::string toPrettyString(uint32_t indent = 0);
  };
}// namespace MP4
