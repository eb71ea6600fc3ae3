// Movie fragment boxes: fragment and track fragment headers, decode times,
// track runs.
#include "mp4_fragments.h"
#include "defines.h"

namespace MP4{
  // Builds, edits and prints the boxes of a movie fragment, with the box payload as the only
  // storage: setters write big fields straight into it and getters read them back. In the track
  // fragment header and the track run, the flags word decides which optional fields exist and
  // where they lie, so flags have to be set before the fields they announce. The same holds for
  // the version of the decode time box. Reading a sample starts at the run and falls back field by
  // field to the fragment header and then to the track extends box. The printing methods go
  // through the same getters.
  MOOF::MOOF(){setType("moof");}
  TRAF::TRAF(){setType("traf");}

  // Each bit is tested on its own, so the two bits of a pair can both print. For example 0x1010000
  // gives "noKeySample noIPicture", and 0x2000000 gives "isKeySample isIPicture". Bits not tested
  // here leave no trace in the text.
  std::string prettySampleFlags(uint32_t flags){
    std::string r = (flags & 0x10000) ? "noKeySample" : "isKeySample";
    if (flags & 0x1000000){r += " noIPicture";}
    if (flags & 0x2000000){r += " isIPicture";}
    if (flags & 0x400000){r += " noDisposable";}
    if (flags & 0x800000){r += " isDisposable";}
    if (flags & 0x100000){r += " isRedundant";}
    if (flags & 0x200000){r += " noRedundant";}
    return r;
  }

  MFHD::MFHD(uint32_t sequenceNumber){
    setType("mfhd");
    // This box derives from Box, not fullBox, so the version and flags word is zeroed by hand; the
    // sequence number follows it at payload 4.
    setInt32(0, 0);
    setSequenceNumber(sequenceNumber);
  }

  void MFHD::setSequenceNumber(uint32_t newSequenceNumber){setInt32(newSequenceNumber, 4);}
  uint32_t MFHD::getSequenceNumber(){return getInt32(4);}

  std::string MFHD::toPrettyString(uint32_t indent){
    return dumpHeader(*this, indent, "[mfhd] Movie Fragment Header (") +
           dumpLine(indent + 1, "SequenceNumber " + std::to_string(getSequenceNumber()));
  }

  TFDT::TFDT(){
    setType("tfdt");
    // The version has to be set before the time, because the setter picks the field width from it.
    // Version 1 makes the initial zero take eight bytes.
    setVersion(1);
    setFlags(0);
    setBaseMediaDecodeTime(0);
  }

  // Under any version but 1 the high 32 bits are dropped: 4294967301 (2^32 + 5) is stored as 5.
  // Changing the version afterwards does not convert a time already written, so set the version
  // first.
  void TFDT::setBaseMediaDecodeTime(uint64_t newBaseMediaDecodeTime){
    if (getVersion() == 1){
      setInt64(newBaseMediaDecodeTime, 4);
    }else{
      setInt32((uint32_t)newBaseMediaDecodeTime, 4);
    }
  }

  uint64_t TFDT::getBaseMediaDecodeTime(){return getVersion() == 1 ? getInt64(4) : getInt32(4);}

  std::string TFDT::toPrettyString(uint32_t indent){
    return dumpHeader(*this, indent, "[tfdt] Track Fragment Base Media Decode Time Box (") +
           fullBox::toPrettyString(indent) +
           dumpLine(indent + 1, "BaseMediaDecodeTime " + std::to_string(getBaseMediaDecodeTime()));
  }

  namespace{
    // The first five flags each announce an optional field; TFHD_NO_DURATION and TFHD_MOOF carry
    // their meaning in the bit alone and take no space.
    constexpr uint32_t TFHD_BASE = 0x000001, TFHD_DESC = 0x000002, TFHD_DURATION = 0x000008,
                       TFHD_SIZE = 0x000010, TFHD_FLAGS = 0x000020, TFHD_NO_DURATION = 0x010000,
                       TFHD_MOOF = 0x020000;
    // TRUN_OFFSET and TRUN_FIRST announce fields stored once ahead of the entries; the other four
    // announce fields repeated in every entry.
    constexpr uint32_t TRUN_OFFSET = 0x000001, TRUN_FIRST = 0x000004, TRUN_DURATION = 0x000100,
                       TRUN_SIZE = 0x000200, TRUN_FLAGS = 0x000400, TRUN_COMPOSITION = 0x000800;

    // Pairs a flag with its printed word. The table in TFHD::fieldAt uses only the order of the
    // flags and leaves the names null, so that table must not be passed to flagLine.
    struct FlagName{
      uint32_t flag;
      const char *name;
    };

    // The names bring their own leading space, so the words can be appended directly. Set bits
    // that are not in the table are not shown.
    std::string flagLine(uint32_t flags, const FlagName *names, size_t count){
      std::string r = "Flags";
      for (size_t i = 0; i < count; ++i){
        if (flags & names[i].flag){r += names[i].name;}
      }
      return r;
    }
  }// namespace

  TFHD::TFHD(){setType("tfhd");}

  // Writes the three bytes after the version byte, which keeps its value. Fields already written
  // are not moved, so changing the flags later makes the getters look in other places.
  void TFHD::setFlags(uint32_t newFlags){setInt24(newFlags, 1);}
  uint32_t TFHD::getFlags(){return getInt24(1);}
  void TFHD::setTrackID(uint32_t newID){setInt32(newID, 4);}
  uint32_t TFHD::getTrackID(){return getInt32(4);}

  // Starts after the version, flags and track ID (8 bytes) and adds the width of each present
  // field that comes before the wanted one. With flags 0x19 (base offset, duration, size) the size
  // lies at 8 + 8 + 4 = 20. It does not check that the wanted flag itself is set; the callers do
  // that.
  size_t TFHD::fieldAt(uint32_t flag){
    static const FlagName order[] = {{TFHD_BASE, nullptr}, {TFHD_DESC, nullptr}, {TFHD_DURATION, nullptr},
                                     {TFHD_SIZE, nullptr}, {TFHD_FLAGS, nullptr}};
    uint32_t flags = getFlags();
    size_t at = 8;
    // The table must keep the order in which the fields are stored, since the walk stops at the
    // wanted flag. Only the base offset is 64-bit.
    for (const FlagName &f : order){
      if (f.flag == flag){break;}
      if (flags & f.flag){at += f.flag == TFHD_BASE ? 8 : 4;}
    }
    return at;
  }

  // The base offset is the first optional field, so its place is fixed at 8 and needs no walk.
  void TFHD::setBaseDataOffset(uint64_t newOffset){
    if (getFlags() & TFHD_BASE){setInt64(newOffset, 8);}
  }
  uint64_t TFHD::getBaseDataOffset(){return (getFlags() & TFHD_BASE) ? getInt64(8) : 0;}

// Generates a setter and getter pair for a 32-bit optional field. Both test the flag before asking
// fieldAt for the place: without that test, an absent field would share its position with the next
// one present, and a write would overwrite it.
#define VORN_TFHD_FIELD(SET, GET, FLAG)                                                            \
  void TFHD::SET(uint32_t value){                                                                  \
    if (getFlags() & FLAG){setInt32(value, fieldAt(FLAG));}                                        \
  }                                                                                                \
  uint32_t TFHD::GET(){return (getFlags() & FLAG) ? getInt32(fieldAt(FLAG)) : 0;}
  VORN_TFHD_FIELD(setSampleDescriptionIndex, getSampleDescriptionIndex, TFHD_DESC)
  VORN_TFHD_FIELD(setDefaultSampleDuration, getDefaultSampleDuration, TFHD_DURATION)
  VORN_TFHD_FIELD(setDefaultSampleSize, getDefaultSampleSize, TFHD_SIZE)
  VORN_TFHD_FIELD(setDefaultSampleFlags, getDefaultSampleFlags, TFHD_FLAGS)
#undef VORN_TFHD_FIELD

  bool TFHD::getDefaultBaseIsMoof(){return getFlags() & TFHD_MOOF;}

  std::string TFHD::toPrettyString(uint32_t indent){
    static const FlagName names[] = {{TFHD_BASE, " BaseOffset"},       {TFHD_DESC, " SampleDesc"},
                                     {TFHD_DURATION, " SampleDura"},   {TFHD_SIZE, " SampleSize"},
                                     {TFHD_FLAGS, " SampleFlag"},      {TFHD_NO_DURATION, " NoDuration"},
                                     {TFHD_MOOF, " BaseIsMoof"}};
    uint32_t flags = getFlags();
    std::string out = dumpHeader(*this, indent, "[tfhd] Track Fragment Header (");
    out += dumpLine(indent + 1, "Version " + std::to_string(getInt8(0)));
    out += dumpLine(indent + 1, flagLine(flags, names, sizeof(names) / sizeof(names[0])));
    out += dumpLine(indent + 1, "TrackID " + std::to_string(getTrackID()));
    // Optional fields are printed only when their flag is set, which keeps an absent field apart
    // from one that is present and holds 0.
    if (flags & TFHD_BASE){out += dumpLine(indent + 1, "Base Offset " + std::to_string(getBaseDataOffset()));}
    if (flags & TFHD_DESC){
      out += dumpLine(indent + 1, "Sample Description Index " + std::to_string(getSampleDescriptionIndex()));
    }
    if (flags & TFHD_DURATION){
      out += dumpLine(indent + 1, "Default Sample Duration " + std::to_string(getDefaultSampleDuration()));
    }
    if (flags & TFHD_SIZE){out += dumpLine(indent + 1, "Default Sample Size " + std::to_string(getDefaultSampleSize()));}
    if (flags & TFHD_FLAGS){
      out += dumpLine(indent + 1, "Default Sample Flags " + prettySampleFlags(getDefaultSampleFlags()));
    }
    return out;
  }

  TRUN::TRUN(){setType("trun");}

  void TRUN::setFlags(uint32_t newFlags){setInt24(newFlags, 1);}
  uint32_t TRUN::getFlags() const{return getInt24(1);}

  void TRUN::setDataOffset(uint32_t newOffset){
    if (getFlags() & TRUN_OFFSET){setInt32(newOffset, 8);}
  }
  uint32_t TRUN::getDataOffset() const{return (getFlags() & TRUN_OFFSET) ? getInt32(8) : 0;}

  // The field moves from 8 to 12 when a data offset is present, so both flags should be settled
  // before either value is written.
  void TRUN::setFirstSampleFlags(uint32_t newSampleFlags){
    uint32_t flags = getFlags();
    if (flags & TRUN_FIRST){setInt32(newSampleFlags, (flags & TRUN_OFFSET) ? 12 : 8);}
  }
  uint32_t TRUN::getFirstSampleFlags() const{
    uint32_t flags = getFlags();
    return (flags & TRUN_FIRST) ? getInt32((flags & TRUN_OFFSET) ? 12 : 8) : 0;
  }

  uint32_t TRUN::getSampleInformationCount() const{return getInt32(4);}

  // The data offset and first sample flags do not count here, as they are stored once per run.
  // Flags 0x301 give 8 bytes: duration and size.
  uint32_t TRUN::entrySize() const{
    uint32_t flags = getFlags(), size = 0;
    for (uint32_t f : {TRUN_DURATION, TRUN_SIZE, TRUN_FLAGS, TRUN_COMPOSITION}){
      if (flags & f){size += 4;}
    }
    return size;
  }

  // With flags 0x301, entry 2 starts at 8 + 4 + 2 * 8 = 28. The cast comes before the
  // multiplication because a 32-bit product would wrap: entry 2^30 with 4-byte entries would land
  // back on entry 0.
  uint64_t TRUN::entryAt(uint32_t no) const{
    uint32_t flags = getFlags();
    return 8 + ((flags & TRUN_OFFSET) ? 4 : 0) + ((flags & TRUN_FIRST) ? 4 : 0) + (uint64_t)no * entrySize();
  }

  // Values whose flag is clear are dropped without notice, though the count still rises. The count
  // is only raised: writing sample 5 of an empty run makes it 6, and rewriting sample 2 afterwards
  // leaves it at 6.
  void TRUN::setSampleInformation(FragmentSampleInfo newSample, uint32_t no){
    uint32_t flags = getFlags();
    uint64_t at = entryAt(no);
    const uint32_t values[] = {newSample.sampleDuration, newSample.sampleSize, newSample.sampleFlags,
                               newSample.sampleOffset};
    // Must stay in step with values and with the stored field order, because the position advances
    // only past fields that are present.
    const uint32_t order[] = {TRUN_DURATION, TRUN_SIZE, TRUN_FLAGS, TRUN_COMPOSITION};
    for (size_t i = 0; i < 4; ++i){
      if (!(flags & order[i])){continue;}
      setInt32(values[i], at);
      at += 4;
    }
    // Sample 2^32 - 1 cannot be counted: the count stays as it is.
    if (no != 0xFFFFFFFFu && getSampleInformationCount() < no + 1){setInt32(no + 1, 4);}
  }

  // Each field is resolved separately, so one sample can take its size from the run and its
  // duration from a default. When no source has a field, it stays 0 and a warning is logged.
  FragmentSampleInfo TRUN::getSampleInformation(uint32_t no, TFHD *tfhd, TREX *trex) const{
    FragmentSampleInfo r = {0, 0, 0, 0};
    if (no >= getSampleInformationCount()){return r;}
    uint32_t flags = getFlags();
    // Stays 0 without a fragment header, so the branches that test it cannot dereference a null
    // tfhd.
    uint32_t defaults = tfhd ? tfhd->getFlags() : 0;
    uint64_t at = entryAt(no);
    if (flags & TRUN_DURATION){
      r.sampleDuration = getInt32(at);
      at += 4;
    }else if (defaults & TFHD_DURATION){
      r.sampleDuration = tfhd->getDefaultSampleDuration();
    }else if (trex){
      r.sampleDuration = trex->getDefaultSampleDuration();
    }else{
      WARN_MSG("Could not get sample duration from TRUN, TFHD or TREX box(es)!");
    }
    if (flags & TRUN_SIZE){
      r.sampleSize = getInt32(at);
      at += 4;
    }else if (defaults & TFHD_SIZE){
      r.sampleSize = tfhd->getDefaultSampleSize();
    }else if (trex){
      r.sampleSize = trex->getDefaultSampleSize();
    }else{
      WARN_MSG("Could not get sample size from TRUN, TFHD or TREX box(es)!");
    }
    if (flags & TRUN_FLAGS){
      r.sampleFlags = getInt32(at);
      // The first sample flags apply to sample 0 alone, and only when the run has no per-sample
      // flags. With flags 0x205, sample 0 reads them at payload 12, while sample 1 goes on to the
      // defaults.
      at += 4;
    }else if (no == 0 && (flags & TRUN_FIRST)){
      r.sampleFlags = getFirstSampleFlags();
    }else if (defaults & TFHD_FLAGS){
      r.sampleFlags = tfhd->getDefaultSampleFlags();
    }else if (trex){
      r.sampleFlags = trex->getDefaultSampleFlags();
    }else{
      WARN_MSG("Could not get sample flags from TRUN, TFHD or TREX box(es)!");
    }
    // The composition offset has no default in the other boxes, so it silently stays 0 when
    // absent. It is the last field, so the position needs no further step.
    if (flags & TRUN_COMPOSITION){r.sampleOffset = getInt32(at);}
    return r;
  }

  std::string TRUN::toPrettyString(uint32_t indent){
    static const FlagName names[] = {{TRUN_OFFSET, " dataOffset"},     {TRUN_FIRST, " firstSampleFlags"},
                                     {TRUN_DURATION, " sampleDuration"}, {TRUN_SIZE, " sampleSize"},
                                     {TRUN_FLAGS, " sampleFlags"},     {TRUN_COMPOSITION, " sampleOffsets"}};
    // Reading the version through a const reference selects a const accessor even though this
    // method is not const, in line with the run's getters, which do not grow the box.
    const TRUN &self = *this;
    uint32_t flags = getFlags(), count = getSampleInformationCount();
    std::string out = dumpHeader(*this, indent, "[trun] Track Fragment Run (");
    out += dumpLine(indent + 1, "Version " + std::to_string(self.getInt8(0)));
    out += dumpLine(indent + 1, flagLine(flags, names, sizeof(names) / sizeof(names[0])));
    if (flags & TRUN_OFFSET){out += dumpLine(indent + 1, "Data Offset " + std::to_string(getDataOffset()));}
    if (flags & TRUN_FIRST){out += dumpLine(indent + 1, "Sample Flags" + prettySampleFlags(getFirstSampleFlags()));}
    out += dumpLine(indent + 1, "SampleInformation (" + std::to_string(count) + "):");
    uint32_t width = entrySize();
    // A run without per-sample fields lists nothing: its lines would be empty
    // and could number 2^32 - 1.
    if (!width){return out;}
    // The stored count is only a claim of the box, so the loop runs to listed instead; both
    // numbers go to the closing line.
    uint32_t listed = entriesInside(*this, entryAt(0), width, count);
    for (uint32_t i = 0; i < listed; ++i){
      FragmentSampleInfo s = getSampleInformation(i);
      std::string line = "[" + std::to_string(i) + "] ";
      // Only fields stored in the run itself are printed, since no fragment header or track
      // extends box is passed in to supply defaults.
      if (flags & TRUN_DURATION){line += "Duration=" + std::to_string(s.sampleDuration) + " ";}
      if (flags & TRUN_SIZE){line += "Size=" + std::to_string(s.sampleSize) + " ";}
      if (flags & TRUN_FLAGS){line += "Flags=" + prettySampleFlags(s.sampleFlags) + " ";}
      if (flags & TRUN_COMPOSITION){line += "Offset=" + std::to_string(s.sampleOffset) + " ";}
      out += dumpLine(indent + 2, line);
    }
    return out + entriesPastEnd(indent + 2, count, listed);
  }
}// namespace MP4
