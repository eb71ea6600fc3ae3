// Sample entries: the base, visual and audio entries and the boxes inside
// visual entries.
#include "adts.h"
#include "defines.h"
#include "mp4_generic.h"
#include "mp4_sample_entry.h"
#include <cinttypes>
#include <cmath>
#include <sstream>

namespace MP4{
  namespace{
    // Reads and writes sample entries in place: the fields live only in the box's bytes, and each
    // accessor maps to a fixed payload offset. Visual and audio entries keep child boxes behind
    // those fields, from payload 78 here and from a version-dependent offset for audio, and share
    // the helpers that walk, count, view and store them. The base constructors fill in defaults
    // under the type erro, then the codec-named classes put their own type over it. Dumps print
    // the fields through the getters and hand each child to its own dump.
    const uint64_t VISUAL_CHILDREN = 78;

    /// The length of the child at pos when it is a whole box inside the
    /// entry; 0 ends a walk.
    uint64_t childLen(const Box &box, uint64_t pos){
      uint64_t extent = box.payloadExtent();
      if (pos + 8 > extent){return 0;}
      uint64_t len = box.getBoxLen(pos);
      // Subtracting is sound because pos + 8 already fits, while pos + len could wrap for a huge
      // 64-bit length. With an extent of 100 and pos 78, a length of 22 is accepted and 23 gives
      // 0.
      return len < 8 || len > extent - pos ? 0 : len;
    }

    uint64_t countChildren(const Box &box, uint64_t start){
      uint64_t n = 0;
      // An accepted length is at least 8, so pos moves forward each round and the walk ends. A
      // broken child also hides the children behind it from the count.
      for (uint64_t pos = start, len; (len = childLen(box, pos)); pos += len){++n;}
      return n;
    }

    /// The payload index of child n (which the caller counted).
    uint64_t childPos(const Box &box, uint64_t start, uint64_t n){
      // Past the last whole child childLen gives 0 and pos stops moving, so too large an index
      // would yield a position, not an error.
      uint64_t pos = start;
      for (uint64_t i = 0; i < n; ++i){pos += childLen(box, pos);}
      return pos;
    }

    /// A view of the whole child at pos, or of the error box.
    Box childView(Box &box, uint64_t pos){
      if (!childLen(box, pos)){return errorBox();}
      return Box(box.payloadStart() + pos, false, box.payloadExtent() - pos);
    }

    // Replaces child n, or appends when n equals count, which must be the number of whole children
    // from start. Nothing is stored when the entry ends before start: a version 2 audio entry with
    // 28 payload bytes has no place for a child at 64, so only the last message appears.
    void putEntry(Box &box, uint64_t start, uint64_t count, uint64_t n, Box &child){
      if (n > count){
        n = count;
        WARN_MSG("This function can not leave empty spaces, appending at index %zu nstead!", (size_t)n);
      }
      uint64_t pos = start, index = 0, extent = box.payloadExtent();
      while (pos < extent && index < n){
        uint64_t len = childLen(box, pos);
        if (!len){break;}
        pos += len;
        ++index;
      }
      // pos equal to the extent is the append case, as in a new visual entry with 78 payload bytes
      // and no child.
      if (index == n && pos <= extent){
        box.setBox(child, pos);
        return;
      }
      INFO_MSG("Should not be here! Index is %zu, count is %zu, offset is %zu, payloadSize is %llu", (size_t)n,
               (size_t)index, (size_t)pos, (unsigned long long)box.payloadSize());
    }

    std::string childDump(Box &child, uint32_t indent){
      if (child.isType("erro")){return "";}
      // child can be a thread's view, which a nested dump calling the same operation would
      // replace; the local Box stays apart from it.
      Box local(child);
      return local.toPrettyString(indent);
    }

    // Taking the value as uint64_t makes the 8-bit getters print as numbers, not characters.
    std::string field(uint32_t indent, const char *name, uint64_t value){return dumpLine(indent, name + std::to_string(value));}
  }// namespace

  SampleEntry::SampleEntry(){setType("erro");}

  // A null pointer leaves four zero bytes. The array given to setType has no terminator of its
  // own.
  void SampleEntry::setCodec(const char *newCodec){
    char code[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < 4 && newCodec && newCodec[i]; ++i){code[i] = newCodec[i];}
    setType(code);
  }

  void SampleEntry::setDataReferenceIndex(uint16_t newDataReferenceIndex){setInt16(newDataReferenceIndex, 6);}
  uint16_t SampleEntry::getDataReferenceIndex(){return getInt16(6);}

  std::string SampleEntry::toPrettySampleString(uint32_t indent){
    return field(indent + 1, "DataReferenceIndex: ", getDataReferenceIndex());
  }

  VisualSampleEntry::VisualSampleEntry(){initialize();}

  // Leaves width, height and data reference index alone and sets the type to erro, so the codec
  // has to be named after this call.
  void VisualSampleEntry::initialize(){
    setType("erro");
    setHorizResolution(72);
    setVertResolution(72);
    setFrameCount(1);
    setCompressorName("");
    setDepth(24);
    // Stores 0xFFFF in the last two fixed bytes. This write also takes the payload to 78 bytes,
    // where the first child is appended.
    setInt16(-1, 76);
  }

  std::string VisualSampleEntry::getCodec(){return getType();}
  void VisualSampleEntry::setWidth(uint16_t newWidth){setInt16(newWidth, 24);}
  uint16_t VisualSampleEntry::getWidth(){return getInt16(24);}
  void VisualSampleEntry::setHeight(uint16_t newHeight){setInt16(newHeight, 26);}
  uint16_t VisualSampleEntry::getHeight(){return getInt16(26);}

  // 72 becomes 72 * 65536 = 4718592, or 0x00480000. Going through int64_t gives negative values a
  // defined conversion, so -1 is stored as 0xFFFF0000. NaN fails the comparison and is stored as
  // 0.
  void VisualSampleEntry::setResolution(double value, size_t index){
    double fixed = std::trunc(value * 65536);
    // Out of range for the conversion: no meaningful resolution either.
    int64_t raw = std::fabs(fixed) < 9.0e18 ? (int64_t)fixed : 0;
    setInt32((uint32_t)raw, index);
  }

  void VisualSampleEntry::setHorizResolution(double newHorizResolution){setResolution(newHorizResolution, 28);}
  double VisualSampleEntry::getHorizResolution(){return getInt32(28) / 65536.0;}
  void VisualSampleEntry::setVertResolution(double newVertResolution){setResolution(newVertResolution, 32);}
  double VisualSampleEntry::getVertResolution(){return getInt32(32) / 65536.0;}
  void VisualSampleEntry::setFrameCount(uint16_t newFrameCount){setInt16(newFrameCount, 40);}
  uint16_t VisualSampleEntry::getFrameCount(){return getInt16(40);}

  // The name AVC becomes the byte 3, three letters and 28 zeros. All 32 bytes are rewritten, so
  // nothing of a longer earlier name remains.
  void VisualSampleEntry::setCompressorName(std::string newCompressorName){
    if (newCompressorName.size() > 32){newCompressorName.resize(32);}
    std::string field(32, '\0');
    // A full 32 bytes leave no room for a length byte. Names that were cut land here as well.
    if (newCompressorName.size() == 32){
      field = newCompressorName;
    }else if (newCompressorName.size()){
      field[0] = (char)newCompressorName.size();
      field.replace(1, newCompressorName.size(), newCompressorName);
    }
    for (size_t i = 0; i < 32; ++i){setInt8(field[i], 42 + i);}
  }

  std::string VisualSampleEntry::getCompressorName(){
    std::string name;
    for (size_t i = 0; i < 32; ++i){
      char c = (char)getInt8(42 + i);
      if (!c){break;}
      name += c;
    }
    // The first byte is dropped only when it equals the number of bytes behind it: 3, A, V, C
    // gives AVC. A raw 32-byte name would have to begin with the control character 31 to lose its
    // first byte.
    if (name.size() && (uint8_t)name[0] == name.size() - 1){name.erase(0, 1);}
    return name;
  }

  void VisualSampleEntry::setDepth(uint16_t newDepth){setInt16(newDepth, 74);}
  uint16_t VisualSampleEntry::getDepth(){return getInt16(74);}

  void VisualSampleEntry::setCodecBox(Box &newBox){setBox(newBox, VISUAL_CHILDREN);}

  // The view belongs to this method, so a call here leaves those handed out by getSecondBox and
  // getBoxEntry untouched.
  Box &VisualSampleEntry::getCodecBox(){
    thread_local Box view(errorBox());
    return view = payloadExtent() >= VISUAL_CHILDREN + 6 ? getBox(VISUAL_CHILDREN) : errorBox();
  }

  // Behind a first child of 50 bytes the new box goes to 78 + 50 = 128. Without a whole first
  // child it goes to 78 and becomes the first itself, so setCodecBox has to come before this.
  void VisualSampleEntry::setSecondBox(Box &newBox){
    bool first = !getBox(VISUAL_CHILDREN).isType("erro");
    uint64_t len = childLen(*this, VISUAL_CHILDREN);
    setBox(newBox, first && len ? VISUAL_CHILDREN + len : VISUAL_CHILDREN);
  }

  Box &VisualSampleEntry::getSecondBox(){
    thread_local Box view(errorBox());
    uint64_t len = childLen(*this, VISUAL_CHILDREN);
    return view = len ? childView(*this, VISUAL_CHILDREN + len) : errorBox();
  }

  uint64_t VisualSampleEntry::getBoxEntryCount(){
    return payloadExtent() < VISUAL_CHILDREN + 6 ? 0 : countChildren(*this, VISUAL_CHILDREN);
  }

  // childPos relies on this check of the index. Each call walks from the first child, to count and
  // again to find the place, so a loop over all entries takes quadratic time.
  Box &VisualSampleEntry::getBoxEntry(uint64_t index){
    thread_local Box view(errorBox());
    if (index >= getBoxEntryCount()){return view = errorBox();}
    return view = childView(*this, childPos(*this, VISUAL_CHILDREN, index));
  }

  void VisualSampleEntry::setBoxEntry(uint64_t index, Box &box){
    putEntry(*this, VISUAL_CHILDREN, getBoxEntryCount(), index, box);
  }

  std::string VisualSampleEntry::toPrettyVisualString(uint32_t indent, std::string label){
    std::stringstream r;
    r << std::string(indent, ' ') << label << " (" << boxedSize() << ")\n";
    r << toPrettySampleString(indent);
    std::string pad(indent + 1, ' ');
    r << pad << "Width: " << getWidth() << "\n";
    r << pad << "Height: " << getHeight() << "\n";
    r << pad << "HorizResolution: " << getHorizResolution() << " DPI\n";
    r << pad << "VertResolution: " << getVertResolution() << " DPI\n";
    r << pad << "FrameCount: " << getFrameCount() << "\n";
    r << pad << "CompressorName: " << getCompressorName() << "\n";
    r << pad << "Depth: " << getDepth() << "\n";
    uint64_t count = getBoxEntryCount();
    r << pad << "Box Count: " << count << "\n";
    // The first two children come from their own getters, hence the loop from index 2. A missing
    // one is the error box and prints nothing.
    r << childDump(getCodecBox(), indent + 1);
    r << childDump(getSecondBox(), indent + 1);
    for (uint64_t i = 2; i < count; ++i){r << childDump(getBoxEntry(i), indent + 1);}
    return r.str();
  }

// The constructor body runs after the base constructor, so TYPE replaces erro and the defaults
// stay. BASE is pasted into the dump method's name and must be Visual or Audio, matching the base
// class.
#define NAMED_ENTRY(CLASS, BASE, TYPE, LABEL)                                                                          \
  CLASS::CLASS(){setType(TYPE);}                                                                                       \
  std::string CLASS::toPrettyString(uint32_t indent){return toPretty##BASE##String(indent, LABEL);}

  NAMED_ENTRY(AVC1, Visual, "avc1", "[avc1] Advanced Video Codec 1")
  NAMED_ENTRY(H264, Visual, "h264", "[h264] H.264/MPEG-4 AVC")
  NAMED_ENTRY(HEV1, Visual, "hev1", "[hev1] High Efficiency Video Codec 1")
  NAMED_ENTRY(AV01, Visual, "av01", "[av01] AV1 Video")
  NAMED_ENTRY(VP08, Visual, "vp08", "[vp08] VP8 Video")
  NAMED_ENTRY(VP09, Visual, "vp09", "[vp09] VP9 Video")
  NAMED_ENTRY(MP4A, Audio, "mp4a", "[mp4a] MPEG-4 Audio")
  NAMED_ENTRY(AAC, Audio, "aac ", "[aac ] Advanced Audio Codec")
  NAMED_ENTRY(OPUS, Audio, "Opus", "[Opus] Opus Audio")
#undef NAMED_ENTRY

  AudioSampleEntry::AudioSampleEntry(){initialize();}

  // The sample rate ends at payload 27, so a new entry stops exactly where the children of a
  // version 0 entry begin.
  void AudioSampleEntry::initialize(){
    setType("erro");
    setChannelCount(2);
    setSampleSize(16);
    setSampleRate(44100);
  }

  uint16_t AudioSampleEntry::getVersion() const{return (uint16_t)Box::getInt16(8);}

  // Read from the entry on each call, so writing another version changes where children are looked
  // for without moving them. Versions other than 1 and 2 are treated like 0.
  uint32_t AudioSampleEntry::getBoxOffset() const{
    switch (getVersion()){
    case 1: return 44;
    case 2: return 64;
    default: return 28;
    }
  }

  void AudioSampleEntry::setChannelCount(uint16_t newChannelCount){setInt16(newChannelCount, 16);}
  uint16_t AudioSampleEntry::getChannelCount(){return getInt16(16);}
  void AudioSampleEntry::setSampleSize(uint16_t newSampleSize){setInt16(newSampleSize, 18);}
  uint16_t AudioSampleEntry::getSampleSize(){return getInt16(18);}
  void AudioSampleEntry::setPreDefined(uint16_t newPreDefined){setInt16(newPreDefined, 20);}
  uint16_t AudioSampleEntry::getPreDefined(){return getInt16(20);}
  // 44100 is stored as 0xAC440000, while 96000 loses its upper bits and reads back as 96000 -
  // 65536 = 30464.
  void AudioSampleEntry::setSampleRate(uint32_t newSampleRate){setInt32(newSampleRate << 16, 24);}
  uint32_t AudioSampleEntry::getSampleRate(){return getInt32(24) >> 16;}

  void AudioSampleEntry::setCodecBox(Box &newBox){setBox(newBox, getBoxOffset());}

  Box &AudioSampleEntry::getCodecBox(){
    thread_local Box view(errorBox());
    return view = getBox(getBoxOffset());
  }

  Box &AudioSampleEntry::getSecondBox(){
    thread_local Box view(errorBox());
    uint64_t len = childLen(*this, getBoxOffset());
    return view = len ? childView(*this, getBoxOffset() + len) : errorBox();
  }

  // 36 is 28 + 8, room for one child header in version 0. For versions 1 and 2 the walk's own
  // check against the extent decides.
  uint64_t AudioSampleEntry::getBoxEntryCount(){
    return payloadExtent() < 36 ? 0 : countChildren(*this, getBoxOffset());
  }

  Box &AudioSampleEntry::getBoxEntry(uint64_t index){
    thread_local Box view(errorBox());
    if (index >= getBoxEntryCount()){return view = errorBox();}
    return view = childView(*this, childPos(*this, getBoxOffset(), index));
  }

  void AudioSampleEntry::setBoxEntry(uint64_t index, Box &box){
    putEntry(*this, getBoxOffset(), getBoxEntryCount(), index, box);
  }

  // 0x1000 is object type 2 in the top 5 bits; 4 bits of rate index and 4 bits of channels follow,
  // then 3 zero bits. 44100 Hz has index 4, so with 2 channels the result is 0x1000 | 0x0200 |
  // 0x0010 = 0x1210.
  uint16_t AudioSampleEntry::toAACInit(){
    uint16_t index = aac::AudSpecConf::rateIndex(getSampleRate());
    return (uint16_t)(0x1000 | ((getChannelCount() & 0x0F) << 3) | (index << 7));
  }

  std::string AudioSampleEntry::toPrettyAudioString(uint32_t indent, std::string label){
    std::string out = dumpLine(indent, label + " (" + std::to_string(boxedSize()) + ")");
    out += toPrettySampleString(indent);
    out += field(indent + 1, "ChannelCount: ", getChannelCount());
    out += field(indent + 1, "SampleSize: ", getSampleSize());
    out += field(indent + 1, "PreDefined: ", getPreDefined());
    out += field(indent + 1, "SampleRate: ", getSampleRate());
    uint64_t count = getBoxEntryCount();
    for (uint64_t i = 0; i < count; ++i){out += childDump(getBoxEntry(i), indent + 1);}
    return out;
  }

  // Only the last four fields are written. The write at 16 makes the box reach past the first
  // four, and the one at 28 completes the 32 bytes.
  CLAP::CLAP(){
    setType("clap");
    for (size_t at : {16, 20, 24, 28}){setInt32(0, at);}
  }

  void CLAP::setCleanApertureWidthN(uint32_t newVal){setInt32(newVal, 0);}
  uint32_t CLAP::getCleanApertureWidthN(){return getInt32(0);}
  void CLAP::setCleanApertureWidthD(uint32_t newVal){setInt32(newVal, 4);}
  uint32_t CLAP::getCleanApertureWidthD(){return getInt32(4);}
  void CLAP::setCleanApertureHeightN(uint32_t newVal){setInt32(newVal, 8);}
  uint32_t CLAP::getCleanApertureHeightN(){return getInt32(8);}
  void CLAP::setCleanApertureHeightD(uint32_t newVal){setInt32(newVal, 12);}
  uint32_t CLAP::getCleanApertureHeightD(){return getInt32(12);}
  void CLAP::setHorizOffN(uint32_t newVal){setInt32(newVal, 16);}
  uint32_t CLAP::getHorizOffN(){return getInt32(16);}
  void CLAP::setHorizOffD(uint32_t newVal){setInt32(newVal, 20);}
  uint32_t CLAP::getHorizOffD(){return getInt32(20);}
  void CLAP::setVertOffN(uint32_t newVal){setInt32(newVal, 24);}
  uint32_t CLAP::getVertOffN(){return getInt32(24);}
  void CLAP::setVertOffD(uint32_t newVal){setInt32(newVal, 28);}
  uint32_t CLAP::getVertOffD(){return getInt32(28);}

  std::string CLAP::toPrettyString(uint32_t indent){
    std::string out = dumpHeader(*this, indent, "[clap] Clean Aperture Box (");
    out += field(indent + 1, "CleanApertureWidthN: ", getCleanApertureWidthN());
    out += field(indent + 1, "CleanApertureWidthD: ", getCleanApertureWidthD());
    out += field(indent + 1, "CleanApertureHeightN: ", getCleanApertureHeightN());
    out += field(indent + 1, "CleanApertureHeightD: ", getCleanApertureHeightD());
    out += field(indent + 1, "HorizOffN: ", getHorizOffN());
    out += field(indent + 1, "HorizOffD: ", getHorizOffD());
    out += field(indent + 1, "VertOffN: ", getVertOffN());
    out += field(indent + 1, "VertOffD: ", getVertOffD());
    return out;
  }

  // Only the ratio matters: 1 and 1 mean square pixels.
  PASP::PASP(uint32_t hSpacing, uint32_t vSpacing){
    setType("pasp");
    setHSpacing(hSpacing);
    setVSpacing(vSpacing);
  }

  void PASP::setHSpacing(uint32_t newVal){setInt32(newVal, 0);}
  uint32_t PASP::getHSpacing(){return getInt32(0);}
  void PASP::setVSpacing(uint32_t newVal){setInt32(newVal, 4);}
  uint32_t PASP::getVSpacing(){return getInt32(4);}

  std::string PASP::toPrettyString(uint32_t indent){
    return dumpHeader(*this, indent, "[pasp] Pixel Aspect Ratio Box (") + field(indent + 1, "HSpacing: ", getHSpacing()) +
           field(indent + 1, "VSpacing: ", getVSpacing());
  }

  FIEL::FIEL(){setType("fiel");}
  void FIEL::setTotal(char newTotal){setInt8(newTotal, 0);}
  uint8_t FIEL::getTotal(){return getInt8(0);}
  void FIEL::setOrder(char newOrder){setInt8(newOrder, 1);}
  uint8_t FIEL::getOrder(){return getInt8(1);}

  std::string FIEL::toPrettyString(uint32_t indent){
    return dumpHeader(*this, indent, "[fiel] Video Field Order Box (") + field(indent + 1, "Total: ", getTotal()) +
           field(indent + 1, "Order: ", getOrder());
  }

  // Sets the type alone; the three 32-bit fields at payload 0, 4 and 8 come with the setters.
  BTRT::BTRT(){setType("btrt");}
  void BTRT::setDecodingBufferSize(uint32_t newSize){setInt32(newSize, 0);}
  uint32_t BTRT::getDecodingBufferSize(){return getInt32(0);}
  void BTRT::setMaxBitrate(uint32_t newRate){setInt32(newRate, 4);}
  uint32_t BTRT::getMaxBitrate(){return getInt32(4);}
  void BTRT::setAverageBitrate(uint32_t newRate){setInt32(newRate, 8);}
  uint32_t BTRT::getAverageBitrate(){return getInt32(8);}

  std::string BTRT::toPrettyString(uint32_t indent){
    return dumpHeader(*this, indent, "[btrt] Bitrate Box (") + field(indent + 2, "DecodingBufferSize: ", getDecodingBufferSize()) +
           field(indent + 2, "Maximum Bitrate: ", getMaxBitrate()) + field(indent + 2, "Average Bitrate: ", getAverageBitrate());
  }
}// namespace MP4
