/// \file mp4_sample_entry.h
/// Sample entries of the sample description box (ISO/IEC 14496-12): the
/// base, the visual and audio entries with their codec-named forms, and the
/// small boxes that live inside visual entries (clap, pasp, fiel, btrt).
#pragma once
#include "lib/mp4.h"
#include <cstdint>
#include <string>

namespace QVSC{class Meta;}

namespace MP4{
  /// Six reserved bytes, then the data reference index.
  class SampleEntry : public Box{
  public:
    /// An owned 8-byte "erro" box; the caller or a subclass sets the type.
    SampleEntry();
    /// The four type bytes: at most 4 bytes of the text, zero-padded.
    void setCodec(const char *newCodec);
    void setDataReferenceIndex(uint16_t newDataReferenceIndex);
    uint16_t getDataReferenceIndex();
    std::string toPrettySampleString(uint32_t indent);
  };

  // Child boxes of an entry lie end to end from a fixed payload offset; a
  // walk stops at a child shorter than its header or one that runs past the
  // bytes the entry holds. The views handed out are this thread's, one per
  // operation, replaced by the next call of the same operation.

  /// Fields at payload 8-77, children from 78 (the codec configuration first).
  class VisualSampleEntry : public SampleEntry{
  public:
    VisualSampleEntry();
    /// The track's size and codec (avc1, hvc1, av01 with the init data as
    /// configuration; vp08, vp09 with a default vpcC; otherwise "erro"), then
    /// a square-pixel pasp.
    VisualSampleEntry(const QVSC::Meta &meta, size_t track);
    void initialize();
    std::string getCodec();
    void setWidth(uint16_t newWidth);
    uint16_t getWidth();
    void setHeight(uint16_t newHeight);
    uint16_t getHeight();
    /// 16.16 fixed point: dots per inch times 65536, truncated.
    void setHorizResolution(double newHorizResolution);
    double getHorizResolution();
    void setVertResolution(double newVertResolution);
    double getVertResolution();
    void setFrameCount(uint16_t newFrameCount);
    uint16_t getFrameCount();
    /// The 32-byte field at payload 42: a length byte and up to 31 bytes,
    /// zero-padded; a name of exactly 32 bytes fills it raw. Longer names are
    /// cut to 32 bytes.
    void setCompressorName(std::string newCompressorName);
    /// The text in the 32-byte field, without a leading length byte.
    std::string getCompressorName();
    void setDepth(uint16_t newDepth);
    uint16_t getDepth();
    void setCodecBox(Box &newBox);
    Box &getCodecBox();
    void setSecondBox(Box &newBox);
    Box &getSecondBox();
    uint64_t getBoxEntryCount();
    Box &getBoxEntry(uint64_t index);
    void setBoxEntry(uint64_t index, Box &box);
    std::string toPrettyVisualString(uint32_t indent, std::string label);

  private:
    void setResolution(double value, size_t index);
  };

  class AVC1 : public VisualSampleEntry{public: AVC1(); std::string toPrettyString(uint32_t indent = 0);};
  class H264 : public VisualSampleEntry{public: H264(); std::string toPrettyString(uint32_t indent = 0);};
  class HEV1 : public VisualSampleEntry{public: HEV1(); std::string toPrettyString(uint32_t indent = 0);};
  class AV01 : public VisualSampleEntry{public: AV01(); std::string toPrettyString(uint32_t indent = 0);};
  class VP08 : public VisualSampleEntry{public: VP08(); std::string toPrettyString(uint32_t indent = 0);};
  class VP09 : public VisualSampleEntry{public: VP09(); std::string toPrettyString(uint32_t indent = 0);};

  /// Fields at payload 8-27; children at 28, or at 44 and 64 behind the
  /// extra fields of entry versions 1 and 2.
  class AudioSampleEntry : public SampleEntry{
  public:
    AudioSampleEntry();
    /// The track's rate, channels and sample size; ac-3 with its dac3, Opus
    /// with a dOps from the init data, anything else mp4a with an esds.
    AudioSampleEntry(const QVSC::Meta &meta, size_t track);
    void initialize();
    /// Read without growing the entry.
    uint16_t getVersion() const;
    uint32_t getBoxOffset() const;
    void setChannelCount(uint16_t newChannelCount);
    uint16_t getChannelCount();
    void setSampleSize(uint16_t newSampleSize);
    uint16_t getSampleSize();
    void setPreDefined(uint16_t newPreDefined);
    uint16_t getPreDefined();
    /// The integer part of a 16.16 field: only the low 16 bits of the rate.
    void setSampleRate(uint32_t newSampleRate);
    uint32_t getSampleRate();
    void setCodecBox(Box &newBox);
    Box &getCodecBox();
    Box &getSecondBox();
    uint64_t getBoxEntryCount();
    Box &getBoxEntry(uint64_t index);
    void setBoxEntry(uint64_t index, Box &box);
    /// An AAC LC AudioSpecificConfig of the rate and channel count; a rate
    /// outside the frequency table takes its nearest entry.
    uint16_t toAACInit();
    std::string toPrettyAudioString(uint32_t indent, std::string label);
  };

  class MP4A : public AudioSampleEntry{public: MP4A(); std::string toPrettyString(uint32_t indent = 0);};
  class AAC : public AudioSampleEntry{public: AAC(); std::string toPrettyString(uint32_t indent = 0);};
  class OPUS : public AudioSampleEntry{public: OPUS(); std::string toPrettyString(uint32_t indent = 0);};

  class CLAP : public Box{
  public:
    /// 32 zero bytes.
    CLAP();
    void setCleanApertureWidthN(uint32_t newVal);
    uint32_t getCleanApertureWidthN();
    void setCleanApertureWidthD(uint32_t newVal);
    uint32_t getCleanApertureWidthD();
    void setCleanApertureHeightN(uint32_t newVal);
    uint32_t getCleanApertureHeightN();
    void setCleanApertureHeightD(uint32_t newVal);
    uint32_t getCleanApertureHeightD();
    void setHorizOffN(uint32_t newVal);
    uint32_t getHorizOffN();
    void setHorizOffD(uint32_t newVal);
    uint32_t getHorizOffD();
    void setVertOffN(uint32_t newVal);
    uint32_t getVertOffN();
    void setVertOffD(uint32_t newVal);
    uint32_t getVertOffD();
    std::string toPrettyString(uint32_t indent = 0);
  };

  class PASP : public Box{
  public:
    PASP(uint32_t hSpacing, uint32_t vSpacing);
    void setHSpacing(uint32_t newVal);
    uint32_t getHSpacing();
    void setVSpacing(uint32_t newVal);
    uint32_t getVSpacing();
    std::string toPrettyString(uint32_t indent = 0);
  };

  class FIEL : public Box{
  public:
    FIEL();
    void setTotal(char newTotal);
    uint8_t getTotal();
    void setOrder(char newOrder);
    uint8_t getOrder();
    std::string toPrettyString(uint32_t indent = 0);
  };

  class BTRT : public Box{
  public:
    BTRT();
    void setDecodingBufferSize(uint32_t newSize);
    uint32_t getDecodingBufferSize();
    void setMaxBitrate(uint32_t newRate);
    uint32_t getMaxBitrate();
    void setAverageBitrate(uint32_t newRate);
    uint32_t getAverageBitrate();
    std::string toPrettyString(uint32_t indent = 0);
  };
}// namespace MP4
