/// \file qvsc.h
/// The media data model of the suite. Sections, each with its own source
/// file: the packed-value scanner (qvsc_scan.cpp), media packets
/// (qvsc_packet.cpp), the metadata object and its stream page
/// (qvsc_meta.cpp) with the stream record and track list
/// (qvsc_stream_record.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include "lib/bitfields.h"
#include "lib/json.h"
#include "lib/qvsc_estimators.h"
#include "lib/shared_memory.h"
#include "lib/util.h"

namespace QVSC{
  // ---- Packed-value scanner (qvsc_scan.cpp) ----

  /// The address just past the packed value at p, or null when it cannot be
  /// stepped over. The result may lie beyond end: a container that runs to the
  /// end without its end marker is skipped as if the marker followed, and a
  /// string's stated length is trusted. Nesting past 1,000 levels gives null.
  const char *skipPacked(const char *p, const char *end);
  /// A string quoted and escaped for the pretty printer.
  std::string quoteForDump(const std::string &text);

  /// A read-only view over one packed value ("QVMI") that reads in place.
  /// Two words, passed by value; owns nothing, and the bytes must outlive it.
  /// No read goes past pointer + length: malformed or truncated bytes give
  /// the empty view, 0, false or "" (a number's 8 bytes or a string's stated
  /// length running past the view count as malformed).
  class Scan{
  public:
    Scan() : p(nullptr), len(0){}
    Scan(char *pointer, size_t length) : p(length ? pointer : nullptr), len(pointer ? length : 0){}
    explicit operator bool() const{return p && len;}

    /// The type byte; 0 for the empty view.
    uint8_t getType() const{return len ? (uint8_t)*p : 0;}
    bool isInt() const{return getType() == 0x01;}
    bool isString() const{return getType() == 0x02;}
    bool isNull() const{return getType() == 0x03;}
    bool isDouble() const{return getType() == 0x04;}
    bool isArray() const{return getType() == 0x0A;}
    /// True for 0xE0 only; 0xFF containers are walked alike but are no objects.
    bool isObject() const{return getType() == 0xE0;}

    /// The value of the first member with this key, or the empty view.
    Scan getMember(const char *name, size_t nameLen) const;
    Scan getMember(const char *name) const;
    Scan getMember(const std::string &name) const;
    bool hasMember(const char *name, size_t nameLen) const;
    bool hasMember(const std::string &name) const;
    /// Elements of an array, members of an object; 0 for other types, and 0
    /// when the last member's key head does not fit.
    size_t getSize() const;
    /// The n-th element or member value (walked from the start each time).
    Scan getIndice(size_t n) const;
    /// The n-th member's key; "" for arrays and past the end.
    std::string getIndiceName(size_t n) const;
    /// Once per member (value, key) or per element (value, "").
    void forEachMember(const std::function<void(const Scan &, const std::string &)> &cb) const;
    void forEachMember(const std::function<void(const Scan &)> &cb) const;
    /// A string's bytes in place; null and 0 for anything else.
    void getString(char *&data, size_t &length) const{
      data = nullptr;
      length = 0;
      if (!isString() || len < 5){return;}
      uint64_t n = Bit::btohl(p + 1);
      if (n > len - 5){return;}
      data = p + 5;
      length = (size_t)n;
    }

    /// Integers are read here (inline, the hot path of packet readers);
    /// strings and doubles are converted.
    int64_t asInt() const{return len >= 9 && (uint8_t)*p == 0x01 ? (int64_t)Bit::btohll(p + 1) : convertInt();}
    double asDouble() const;
    bool asBool() const;
    std::string asString() const;
    JSON::Value asJSON() const;
    /// Indented, JSON-like text; strings of 251 bytes or more by their size.
    std::string toPrettyString(size_t indent = 0) const;

    /// Zeroes the key bytes of the first member with this key, so it no longer
    /// matches; the bytes must be writable.
    void blankMember(const char *name, size_t nameLen);

  private:
    char *p;
    size_t len;
    void pretty(std::string &out, size_t indent, uint32_t depth) const;
    int64_t convertInt() const;
  };

  // ---- Media packets (qvsc_packet.cpp) ----

  /// One packet of the packetised media format: a stream header ("QVSC"),
  /// a media packet ("QVPD" or "QVP2") or a command ("QVCM"), over a byte
  /// buffer that it owns only as the master copy; a view never owns.
  /// Versions: 0 invalid, 1 QVSC, 2 QVPD, 3 QVP2, 4 QVCM.
  class Packet{
  public:
    Packet();
    Packet(const char *data, uint64_t len, bool noCopy = false);
    /// A master copy; with trackId other than all ones in 32 bits, written
    /// into the copy's "QVP2" track id field (copies of 12 bytes and more).
    Packet(const Packet &rhs, size_t trackId = 0xFFFFFFFFu);
    Packet &operator=(const Packet &rhs);
    virtual ~Packet();
    /// In the header of "QVP2" packets (0 when shorter than 20 bytes), else
    /// the "time" member.
    virtual uint64_t getTime() const{
      if (version == 3){return dataLen >= 20 ? Bit::btohll(data + 12) : 0;}
      return data ? getInt("time") : 0;
    }

    /// Takes the bytes (a view with noCopy, else a master copy); a length
    /// of 0 takes the packet's own stated length + 8.
    void reInit(const char *data, uint64_t len, bool noCopy = false);
    /// Has data of at least 8 bytes, a known magic and its stated length.
    explicit operator bool() const;
    int getVersion() const{return version;}
    char *getData() const{return data;}
    uint32_t getDataLen() const{return dataLen;}
    uint32_t getPayloadLen() const{
      uint32_t head = version == 3 ? 20 : 8;
      return dataLen > head ? dataLen - head : 0;
    }
    /// The packed object; the empty view when the packet is not valid.
    Scan getScan() const{
      uint32_t payload = getPayloadLen();
      if (!valid() || !payload){return Scan();}
      return Scan(data + (version == 3 ? 20 : 8), payload);
    }
    /// In the header of "QVP2" packets (0 when shorter than 12 bytes), else
    /// the "trackid" member.
    size_t getTrackId() const{
      if (version == 3){return dataLen >= 12 ? Bit::btohl(data + 8) : 0;}
      return getInt("trackid");
    }

    // Inline, so that the lengths of literal names are known while compiling.
    bool hasMember(const char *name) const{return getScan().getMember(name, strlen(name)).getType();}
    void getString(const char *name, char *&out, size_t &len) const{
      getScan().getMember(name, strlen(name)).getString(out, len);
    }
    void getString(const char *name, std::string &out) const;
    void getInt(const char *name, uint64_t &out) const{out = (uint64_t)getScan().getMember(name, strlen(name)).asInt();}
    uint64_t getInt(const char *name) const{
      uint64_t v;
      getInt(name, v);
      return v;
    }
    void getFlag(const char *name, bool &out) const;
    bool getFlag(const char *name) const;
    JSON::Value toJSON() const;
    /// "<track>@<time>: <data length> bytes", plus " (keyframe)".
    std::string toSummary() const;

    /// Builds a "QVP2" media packet (a master copy).
    void fillMedia(uint64_t time, int64_t offset, uint32_t trackId, const char *payload, size_t len,
                   uint64_t bytePos, bool keyframe);
    /// Turns the keyframe member into a counted (true) or hidden (false) one.
    void markKeyframe(bool keyframe);
    void extendPayload(const char *bytes, size_t count);
    /// Appends one unit with a 32-bit length prefix to the "data" member.
    void addNalUnit(const char *bytes, size_t count);
    /// Appends bytes to the unit added last.
    void growNalUnit(const char *bytes, size_t count);
    /// Offset of the "data" member's 32-bit length; all ones when not found.
    size_t payloadLengthOffset() const;
    uint32_t payloadLength() const;
    void rewriteTime(uint64_t time);
    void blankMember(const char *name);
    void growBuffer(uint32_t size);

  private:
    /// operator bool without its log lines.
    bool valid() const{
      return data && dataLen >= 8 && version &&
             ((uint64_t)(uint8_t)data[4] << 24 | (uint64_t)(uint8_t)data[5] << 16 | (uint64_t)(uint8_t)data[6] << 8 |
              (uint8_t)data[7]) + 8 <= dataLen;
    }
    void release();
    /// Grows a master buffer to at least size; false (FAIL) when it cannot.
    bool ensure(uint64_t size);
    /// Adds n to the stated length and the "data" member's length.
    void addLengths(uint32_t n, size_t lengthAt);
    bool master;
    int32_t version;
    char *data;
    uint32_t bufferSize;
    uint32_t dataLen;
    uint64_t prevNalSize;
  };

  // ---- Metadata object (qvsc_meta.cpp, qvsc_stream_record.cpp) ----

  /// The index that stands for no track.
  const uint64_t INVALID_TRACK_ID = 0xFFFFFFFFull;

  // ---- Track record (one per loaded track) ----

  /// Process-wide valid marks: a track counts as valid for a reader when its
  /// list `valid` byte shares a bit with trackValidFilter (or the reader owns
  /// it); addTrack marks new tracks with newTrackValidValue. Both start 0xFF.
  extern uint8_t trackValidFilter;
  extern uint8_t newTrackValidValue;

  /// Track page bytes for these capacities (normal mode) or frame size
  /// (frames mode, any frameSize but 0).
  uint64_t trackPageSize(uint64_t fragCount, uint64_t keyCount, uint64_t partCount, uint64_t pageCount,
                         uint64_t frameSize);
  /// The records a ring from a page holds, [first, end): at most its record
  /// count, none when its deleted count lies past its end (a hostile end
  /// cannot make a reader walk for ever).
  void ringRecords(const Util::RelAccX &table, uint64_t &first, uint64_t &end);
  /// "/VrnTrak%s@%u-%zu": the page name of track idx, made by process pid.
  std::string trackPageName(const std::string &stream, uint64_t pid, size_t idx);

  /// What one process holds of one track: the record table spanning the
  /// track page, its nested tables (the four index tables, or frames in
  /// frames mode), the frame-rate estimator and the field handles, bound once
  /// per attachment. Owns no memory: the page or block belongs to the Meta.
  class Track{
  public:
    Track();
    /// Attaches an area another process laid out (waiting for the record
    /// table's ready flag, as a reader does) and binds every handle; a page
    /// with a `frames` field is taken in frames mode. The tables stay
    /// detached when the record table does not become ready or does not fit
    /// the area, a nested table when it is not ready with it.
    void attach(char *area, uint64_t areaLen, bool waitReady = true);
    /// Binds the 18 record handles (`nowms` falls back to `lastms`).
    void bindRecordFields();
    void bindPartsFields();
    void bindKeysFields();
    void bindFragmentsFields();
    void bindPagesFields();
    void bindFramesFields();
    /// Frames mode: the page's record has a `frames` field.
    bool isFramesMode() const{return track.hasField("frames");}

    Util::RelAccX track;
    Util::RelAccX parts;
    Util::RelAccX keys;
    Util::RelAccX fragments;
    Util::RelAccX pages;
    Util::RelAccX frames;
    frameRateEstimator fpsEstimator;

    Util::RelAccXFieldData trackIdField;
    Util::RelAccXFieldData trackTypeField;
    Util::RelAccXFieldData trackCodecField;
    Util::RelAccXFieldData trackFirstmsField;
    Util::RelAccXFieldData trackLastmsField;
    Util::RelAccXFieldData trackNowmsField;
    Util::RelAccXFieldData trackBpsField;
    Util::RelAccXFieldData trackMaxbpsField;
    Util::RelAccXFieldData trackLangField;
    Util::RelAccXFieldData trackInitField;
    Util::RelAccXFieldData trackRateField;
    Util::RelAccXFieldData trackSizeField;
    Util::RelAccXFieldData trackChannelsField;
    Util::RelAccXFieldData trackWidthField;
    Util::RelAccXFieldData trackHeightField;
    Util::RelAccXFieldData trackFpksField;
    Util::RelAccXFieldData trackEfpksField;
    Util::RelAccXFieldData trackMissedFragsField;

    Util::RelAccXFieldData partSizeField;
    Util::RelAccXFieldData partDurationField;
    Util::RelAccXFieldData partOffsetField;

    Util::RelAccXFieldData keyFirstPartField;
    Util::RelAccXFieldData keyBposField;
    Util::RelAccXFieldData keyDurationField;
    Util::RelAccXFieldData keyNumberField;
    Util::RelAccXFieldData keyPartsField;
    Util::RelAccXFieldData keyTimeField;
    Util::RelAccXFieldData keySizeField;

    Util::RelAccXFieldData fragmentDurationField;
    Util::RelAccXFieldData fragmentKeysField;
    Util::RelAccXFieldData fragmentFirstKeyField;
    Util::RelAccXFieldData fragmentSizeField;

    Util::RelAccXFieldData pageAvailField;
    Util::RelAccXFieldData pageFirstKeyField;
    Util::RelAccXFieldData pageFirstTimeField;

    Util::RelAccXFieldData framesTimeField;
    Util::RelAccXFieldData framesDataField;

    /// Bits of the 16-bit fields (rate, fpks, efpks) already warned about.
    uint8_t clampWarned;
  };


  // ---- Free declarations: ownership and track properties ----
  /// Audio properties that a codec's init data tells.
  struct AudioInit{
    uint32_t rate = 0;
    uint16_t size = 0;
    uint16_t channels = 0;
  };
  /// An Opus identification header: 48 kHz, 16 bits, the channel count of
  /// byte 9; 2 channels when it is shorter than 10 bytes.
  AudioInit opusInitProperties(const char *data, size_t len);
  /// A FLAC STREAMINFO body: its 20-bit rate, 3-bit channels - 1 and 5-bit
  /// sample size - 1; false (nothing derived) below 14 bytes.
  bool flacInitProperties(const char *data, size_t len, AudioInit &out);

  /// The track a writer wants; the resume operations look for a track that
  /// matches it. An id or fpks of 0 is not given.
  struct TrackSpec{
    std::string type;
    std::string codec;
    std::string lang;
    std::string init; ///< compared byte for byte with the stored init data
    uint64_t id = 0;
    uint64_t rate = 0;
    uint64_t size = 0;
    uint64_t channels = 0;
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t fpks = 0;
  };


  // ---- Free declarations: index views and lookups ----
  class Parts;

  /// One integer field of a ring table, read without going through the
  /// table's header: the ring's geometry is taken once, and only when the
  /// field's first and last slot both lie inside the table's area, so a
  /// header that changes later cannot move a read outside it. Reads 0 when
  /// it could not be taken (detached table, no slots, not an integer).
  class RingInt{
  public:
    RingInt() : first(0), count(0), step(0), size(0), sign(false){}
    RingInt(const Util::RelAccX &table, const Util::RelAccXFieldData &field);
    uint64_t get(uint64_t n) const{
      if (!count){return 0;}
      const char *p = first + (n % count) * step;
      switch (size){
      case 1: return sign ? (uint64_t)(int64_t)(int8_t)*p : (uint8_t)*p;
      case 2: return load<uint16_t, int16_t>(p);
      case 3: return Bit::btoh24(p);
      case 4: return load<uint32_t, int32_t>(p);
      default: return load<uint64_t, int64_t>(p);
      }
    }

  private:
    template <typename U, typename S> uint64_t load(const char *p) const{
      U v;
      memcpy(&v, p, sizeof v);
      return sign ? (uint64_t)(int64_t)(S)v : (uint64_t)v;
    }
    const char *first;
    uint64_t count;
    uint64_t step;
    uint32_t size;
    bool sign;
  };

  /// A view of a track's keys table, or of its frames table, where every
  /// frame counts as one key of one part. Built, optionally limited once to a
  /// window of media time, read, dropped: it points into the track's tables,
  /// so it must not outlive the Track, and a writer must not keep one across
  /// Meta::update (growing a table re-creates the page and unmaps the old).
  /// Reads take the end position and deleted count afresh unless limited;
  /// walks cover at most the ring's record count.
  class Keys{
  public:
    explicit Keys(Util::RelAccX &keyTable);
    explicit Keys(const Util::RelAccX &keyTable);
    explicit Keys(Track &trk);
    explicit Keys(const Track &trk);
    /// A copy writes through its own emptyKeys where the source wrote
    /// through the source's.
    Keys(const Keys &rhs);
    Keys &operator=(const Keys &rhs);

    uint64_t getFirstValid() const;
    uint64_t getEndValid() const;
    uint64_t getValidCount() const;
    uint64_t getFirstPart(uint64_t n) const;
    uint64_t getBpos(uint64_t n) const;
    uint64_t getDuration(uint64_t n) const;
    uint64_t getNumber(uint64_t n) const;
    uint64_t getParts(uint64_t n) const;
    uint64_t getTime(uint64_t n) const;
    uint64_t getSize(uint64_t n) const;
    /// Nothing on read-only or frames views.
    void setSize(uint64_t n, uint64_t size);
    uint64_t getTotalPartCount() const;
    /// The first key at or after t or lasting past it; else the last key (0
    /// when empty).
    uint32_t getIndexForTime(uint64_t t) const;
    /// Cuts the view to [min, max): whole keys, and the first and last key to
    /// the parts that lie inside.
    void applyLimiter(uint64_t min, uint64_t max, const Parts &p);
    /// The frames form: whole frames only.
    void applyLimiter(uint64_t min, uint64_t max);

    bool isConst;
    bool isLimited;
    bool isFrames;
    uint64_t limMin;
    uint64_t limMax;
    uint64_t limMaxParts;
    uint64_t limMaxDuration;
    uint64_t limMaxSize;
    uint64_t limMinParts;
    uint64_t limMinFirstPart;
    uint64_t limMinDuration;
    uint64_t limMinTime;
    uint64_t limMinSize;
    Util::RelAccX emptyKeys;
    Util::RelAccX *keys;
    const Util::RelAccX *cKeys;
    Util::RelAccXFieldData keyFirstPartField;
    Util::RelAccXFieldData keyBposField;
    Util::RelAccXFieldData keyDurationField;
    Util::RelAccXFieldData keyNumberField;
    Util::RelAccXFieldData keyPartsField;
    Util::RelAccXFieldData keyTimeField;
    Util::RelAccXFieldData keySizeField;

  private:
    enum{FIRSTPART, BPOS, DURATION, NUMBER, PARTS, TIME, SIZE, FIELDS};
    /// Fast readers of the seven handles, taken when the view is bound.
    RingInt rings[FIELDS];
    void takeRings();
    void clearLimits();
    void bindByName();
    void bindFromTrack(const Track &trk);
    /// The key range of both limiters.
    void limitKeyRange(uint64_t min, uint64_t max);
  };

  /// A read-only view of a track's parts table.
  class Parts{
  public:
    explicit Parts(const Util::RelAccX &partTable);
    explicit Parts(const Track &trk);
    uint64_t getFirstValid() const;
    uint64_t getEndValid() const;
    uint64_t getValidCount() const;
    uint64_t getSize(uint64_t n) const;
    uint64_t getDuration(uint64_t n) const;
    int64_t getOffset(uint64_t n) const;
    /// The present part numbers among [first, first + count).
    void clip(uint64_t first, uint64_t count, uint64_t &from, uint64_t &to) const;

    const Util::RelAccX *cParts;
    Util::RelAccXFieldData sizeField;
    Util::RelAccXFieldData durationField;
    Util::RelAccXFieldData offsetField;

  private:
    RingInt sizes, durations, offsets;
  };

  /// A read-only view of a track's fragments table; never limited. The
  /// field handles are bound once, when the view is built.
  class Fragments{
  public:
    explicit Fragments(const Util::RelAccX &fragmentTable);
    uint64_t getFirstValid() const;
    uint64_t getEndValid() const;
    uint64_t getValidCount() const;
    uint64_t getDuration(uint64_t n) const;
    uint64_t getKeycount(uint64_t n) const;
    uint64_t getFirstKey(uint64_t n) const;
    uint64_t getSize(uint64_t n) const;

  private:
    const Util::RelAccX &fragments;
    RingInt durations, keyCounts, firstKeys, sizes;
  };

  /// The first record of a ring table a walk visits: the deleted count, but
  /// never more than the ring holds before the end position, nor past it.
  uint64_t firstPresentRecord(const Util::RelAccX &table);

  /// Running payload sums of a track's closed fragments, kept by its writer
  /// for the average byte rate. Valid while the fragments table still has
  /// the deleted count and end position noted here (and lies at the same
  /// address); anything else makes the writer sum the table again.
  struct FragmentSums{
    uint64_t size = 0;
    uint64_t duration = 0;
    uint64_t deleted = 0;
    uint64_t end = 0;
    const char *at = 0;
  };


  // ---- Free declarations: stream header and exports ----

  /// The 2, 3, 4 or 8 big-endian bytes of v in this thread's buffer of that
  /// width, which the next call of the same function overwrites.
  const char *c16(uint64_t v);
  const char *c24(uint64_t v);
  const char *c32(uint64_t v);
  const char *c64(uint64_t v);

  /// Gathers the many small writes of a stream header and hands them to the
  /// connection 64 KiB at a time (the bytes are the same as written one by one).
  class HeaderWriter{
  public:
    static const size_t BUFFER = 65536;
    explicit HeaderWriter(Socket::Connection &conn);
    /// Flushes what is left.
    ~HeaderWriter();
    HeaderWriter(const HeaderWriter &) = delete;
    HeaderWriter &operator=(const HeaderWriter &) = delete;
    void put(const char *data, size_t len);
    void put(const std::string &data){put(data.data(), data.size());}
    /// Room for n bytes at the end of the buffer, filled by the caller; they
    /// count as written. Null when n is above BUFFER.
    char *reserve(size_t n);
    void flush();
    /// Calls of SendNow so far.
    uint64_t sends() const{return sendCount;}

  private:
    Socket::Connection &conn;
    size_t used;
    uint64_t sendCount;
    char buffer[BUFFER];
  };

  /// What video init data tells (0 = not told).
  struct VideoInit{
    bool valid = false; ///< the data could be read as its codec's record
    uint32_t width = 0;
    uint32_t height = 0;
    double fps = 0;
  };
  /// An avcC record: valid with at least one SPS and one PPS; the largest
  /// picture and the highest frame rate of its parameter sets.
  VideoInit h264InitProperties(const char *data, size_t len);
  /// An hvcC record: the first SPS's picture size and frame rate (zeros
  /// without an SPS); always valid.
  VideoInit hevcInitProperties(const char *data, size_t len);
  /// An AudioSpecificConfig: its sample rate and channel count (no size).
  AudioInit aacInitProperties(const char *data, size_t len);
  /// Frames per 1000 s of a frame rate, held to the 16-bit field.
  uint16_t fpksFromRate(double fps);


  // ---- Free declarations: track choice ----



  /// Bytes of a stream page (and of a memory-mode block) with n track slots;
  /// 0 when the stream record would not fit 32 bits.
  uint64_t streamPageSize(uint64_t slots);
  /// A stream name that can be part of our page and semaphore names: no
  /// '/' after its first byte, no "..", no NUL, and short enough for the
  /// 300-byte name buffer. Refusals log FAIL.
  bool acceptStreamName(const std::string &name);

  /// The metadata of one stream as this process sees it: the stream record
  /// and the track list in the shared stream page (or in a heap block of its
  /// own in memory mode, for an empty stream name), and one track record per
  /// track. The master creates and removes the pages; clients follow it.
  /// Owns pages and blocks, so it is not copyable.
  class Meta{
  public:
    /// A master (never for an empty name, which is memory mode) or a client
    /// of the stream's pages.
    Meta(const std::string &name, bool master, bool autoBackOff);
    ~Meta();
    Meta(const Meta &) = delete;
    Meta &operator=(const Meta &) = delete;

    // Attaching and resetting.
    void attach(const std::string &name, bool master, bool autoBackOff);
    void reset();
    void openStreamPage(const std::string &name, uint64_t slots, bool master, bool autoBackOff);
    void openStreamMemory(uint64_t slots);
    bool getMaster() const{return isMaster;}
    void setMaster(bool master){isMaster = master;}
    /// Shared pages that are mapped and whose master has not let go.
    explicit operator bool() const;
    /// The files behind the open pages still exist (always in memory mode).
    bool exists() const;

    // Stream record and track list.
    void layoutStreamRecord(uint64_t slots);
    void bindStreamFields();
    void bindTrackListFields();
    /// Re-attaches the track list and takes the stream's instance identifier.
    void refresh();

    void setVod(bool vod);
    bool getVod() const;
    void setLive(bool live);
    bool getLive() const;
    void setSource(const std::string &source);
    std::string getSource() const;
    void setUUID(const std::string &uuid);
    std::string getUUID() const;
    void setMaxKeepAway(uint64_t ms);
    uint64_t getMaxKeepAway() const;
    void setBufferWindow(uint64_t ms);
    uint64_t getBufferWindow() const;
    int64_t getBootMsOffset() const;
    int64_t getUTCOffset() const;
    uint8_t getUTCSource() const;
    void setMinimumFragmentDuration(uint64_t ms);
    uint64_t getMinimumFragmentDuration() const;
    uint64_t getLastUpdated(uint64_t trackIdx) const;

    // ---- Track records, adding, growing and following tracks ----
    /// Lays a fresh track record out over the zero-filled, not yet ready area
    /// its `track` table is attached to, and binds every handle. frameSize 0
    /// is normal mode (the four capacities), any other value frames mode.
    /// The caller sets the track table ready.
    void layoutTrackRecord(Track &t, uint64_t fragCount, uint64_t keyCount, uint64_t partCount, uint64_t pageCount,
                           uint64_t frameSize);
    /// The one checked lookup of a loaded track: null, with ERROR "Track %zu
    /// is not loaded", for an index this process has not loaded.
    Track *loadedTrack(size_t idx);
    const Track *loadedTrack(size_t idx) const;
    /// The same lookup as a reference: a detached track (every table over no
    /// memory: reads 0, writes nothing) for an index without one.
    Track &trackOrDetached(size_t idx);
    const Track &trackOrDetached(size_t idx) const;
    /// Whether idx is a record of the track list (no message).
    bool inTrackList(size_t idx) const;
    /// Opens this stream's track semaphore, creating it when missing.
    bool openTrackLock(IPC::semaphore &sem) const;

    /// Adds a track (under the track semaphore outside memory mode) and makes
    /// this process its owner; the new index, or INVALID_TRACK_ID with FAIL
    /// and nothing changed. A capacity of 0 in normal mode takes its default.
    size_t addTrack(size_t fragCount = 60, size_t keyCount = 60, size_t partCount = 1800, size_t pageCount = 10,
                    bool markValid = true, size_t frameSize = 0);
    /// Follows the stream page and the track pages of other processes; true
    /// when anything was (re)loaded.
    bool reloadIfChanged();
    /// Re-creates the stream page (or block) with n track slots, content
    /// kept; false when that failed (the tables are then detached).
    bool resizeTrackList(size_t newCount);
    /// Re-creates track idx with these capacities (or frame size), records
    /// kept at their numbers; false when that failed (its tables detached).
    bool resizeTrack(size_t idx, size_t fragCount, size_t keyCount, size_t partCount, size_t pageCount,
                     const char *reason, size_t frameSize = 0);
    /// Removes a valid track: its data pages that hold data, its page, its
    /// `valid` mark.
    void dropTrack(size_t idx);
    /// "/VrnData%s@%zu_%u": the data page of track idx that starts at firstKey.
    std::string dataPageName(size_t idx, uint32_t firstKey) const;
    void removeEmptyTracks();
    /// Becomes a memory-mode copy of other (tracks it has not loaded stay empty slots).
    void makeMemoryCopy(const Meta &other);
    /// Re-creates this metadata as master over new pages (name "" keeps the current one).
    void republish(const std::string &name);

    void setLastUpdated(size_t idx);
    void setValid(size_t idx, uint8_t value);
    /// The tracks that count as valid for this process, ascending.
    std::set<size_t> getValidTracks(bool skipEmpty = false) const;
    /// The newest `lastupdate` over getValidTracks(); 0 when there is none.
    uint64_t getLastUpdated() const;

    // Track list fields (the track need not be loaded).
    uint32_t getID(size_t idx) const;
    std::string getType(size_t idx) const;
    std::string getCodec(size_t idx) const;
    size_t getSourceTrack(size_t idx) const;
    void setSourceTrack(size_t idx, size_t source);
    uint64_t getMinKeepAway(size_t idx) const;
    void setMinKeepAway(size_t idx, uint64_t ms);
    std::string getEncryption(size_t idx) const;
    void setEncryption(size_t idx, const std::string &text);
    std::string getWidevine(size_t idx) const;
    void setWidevine(size_t idx, const std::string &text);
    std::string getPlayReady(size_t idx) const;
    void setPlayReady(size_t idx, const std::string &text);
    uint64_t getIvec(size_t idx) const;
    void setIvec(size_t idx, uint64_t ivec);

    // Track record fields (loaded tracks; setters of list and record fields
    // write the list first).
    void setType(size_t idx, const std::string &type);
    void setCodec(size_t idx, const std::string &codec);
    void setID(size_t idx, uint64_t id);
    std::string getLang(size_t idx) const;
    void setLang(size_t idx, const std::string &lang);
    void setFirstms(size_t idx, uint64_t ms);
    /// Also raises `nowms` to ms when it lies below.
    void setLastms(size_t idx, uint64_t ms);
    /// `nowms` as given, also when lower than before.
    void storeNowms(size_t idx, uint64_t ms);
    uint32_t getBps(size_t idx) const;
    void setBps(size_t idx, uint64_t bps);
    uint32_t getMaxBps(size_t idx) const;
    void setMaxBps(size_t idx, uint64_t bps);
    uint32_t getWidth(size_t idx) const;
    void setWidth(size_t idx, uint32_t width);
    uint32_t getHeight(size_t idx) const;
    void setHeight(size_t idx, uint32_t height);
    /// rate, fpks and efpks are 16 bits in the page: larger values are stored
    /// as 65,535 (one WARN per track and field), never wrapped.
    uint32_t getRate(size_t idx) const;
    void setRate(size_t idx, uint32_t rate);
    uint32_t getFpks(size_t idx) const;
    void setFpks(size_t idx, uint64_t fpks);
    uint32_t getEfpks(size_t idx) const;
    void setEfpks(size_t idx, uint64_t efpks);
    uint16_t getSize(size_t idx) const;
    void setSize(size_t idx, uint16_t size);
    uint16_t getChannels(size_t idx) const;
    void setChannels(size_t idx, uint16_t channels);
    uint32_t getMissedFragments(size_t idx) const;
    void setMissedFragments(size_t idx, uint32_t count);

  private:
    /// The tracks that failed to load: not tried again before this monotonic ms.
    std::map<size_t, uint64_t> trackRetryAt;
    /// Spare returned by trackOrDetached for unloaded indices (reset each time).
    Track detachedTrack;
    uint64_t recordInt(size_t idx, Util::RelAccXFieldData Track::*field) const;
    void setRecordInt(size_t idx, Util::RelAccXFieldData Track::*field, uint64_t value);
    void setRecordString(size_t idx, Util::RelAccXFieldData Track::*field, const std::string &value);
    /// The 16-bit fields: stored clamped, warned about once per track and field.
    void setRecordInt16(size_t idx, Util::RelAccXFieldData Track::*field, uint64_t value, unsigned bit,
                        const char *what);
    uint64_t listInt(size_t idx, const Util::RelAccXFieldData &field) const;
    std::string listString(size_t idx, const Util::RelAccXFieldData &field) const;
    void setListInt(size_t idx, const Util::RelAccXFieldData &field, uint64_t value);
    void setListString(size_t idx, const Util::RelAccXFieldData &field, const std::string &value);
    /// The memory block or page for a new track under idx; null (FAIL, nothing kept) when none.
    char *createTrackArea(size_t idx, const std::string &name, uint64_t size);
    void forgetTrackArea(size_t idx);
    /// A full track list grown to take index idx (twice idx, at least 4 slots).
    bool listHasRoomFor(size_t idx);
    /// Lists the new track page of idx (made by this process, copied from
    /// source or not) as the next record of the track list.
    void appendListRecord(size_t idx, const std::string &page, uint64_t source);
    /// Records of the track list a walk covers: [0, min(end position, record
    /// count)), none when records are empty.
    uint64_t listEnd() const;
    /// "/VrnMeta" and the stream name.
    std::string streamPageName() const;
    /// Loads every valid listed track not loaded yet (refresh's last step).
    void loadListedTracks();
    /// Opens the listed page of track idx as a client and binds it; on
    /// failure the track is forgotten (WARN) and, when its page did not
    /// become ready or its name is not one of this stream's, not tried again
    /// for 30 s.
    void loadTrack(size_t idx, bool reloading);
    /// Drops what this process holds of track idx (the files stay); with
    /// retryMs, loading it is not tried again before that time has passed.
    void forgetTrack(size_t idx, uint64_t retryMs);
    bool retryDue(size_t idx) const;
    /// The page named by the list may be opened (and removed) by us: one of
    /// this stream's track page names.
    bool acceptTrackPageName(const std::string &name) const;
    /// A zero-filled stream page (or block) of newLen bytes in place of the
    /// current one, the stream table attached over it; false with FAIL.
    bool replaceStreamArea(uint64_t newLen);
    /// The track area of idx replaced by a zero-filled one of newLen bytes;
    /// null with FAIL (memory mode: nothing changed; pages: tables detached).
    char *replaceTrackArea(size_t idx, Track &t, uint64_t newLen);
    /// Copies a laid-out track record's content (scalars, and the rings at
    /// their record numbers) from another record table into t.
    void copyTrackRecord(Track &t, const Util::RelAccX &from);
    /// Copies the stream record fields and the track list records of
    /// another stream table into this laid-out one.
    void copyStreamContent(const Util::RelAccX &from);
    /// A track laid out under idx with the capacities (or frame size) of
    /// source, at least the defaults, holding its content; null with FAIL.
    Track *copyTrackFrom(size_t idx, const Track &source, const std::string &name);
    /// Removes track idx whether or not it counts as valid: its data pages
    /// that hold data, its page or block, its `valid` mark.
    void removeTrack(size_t idx);
    /// The stream page was replaced or let go of: reopen it by name, load every track again.
    void reloadStreamPage();

  public:


    // ---- Track ownership, init data, frames, cloning and absorbing ----
    /// Makes this process the track's owner, under the track semaphore;
    /// false when anybody (this process too) owns it already.
    bool claimTrack(size_t idx, bool logRefusal = true);
    /// Gives up our own claim; someone else's stays (FAIL).
    void abandonTrack(size_t idx);
    /// Clears the claim, whoever holds it.
    void unclaimTrack(size_t idx);
    bool isClaimed(size_t idx) const;
    uint64_t isClaimedBy(size_t idx) const;
    /// A valid, claimable track that matches spec (claimed, retried for
    /// about 5 s while matches are claimed by others), or a new one with the
    /// spec's properties; INVALID_TRACK_ID when none could be added.
    size_t resumeOrCreateTrack(const TrackSpec &spec);
    /// The same for a writer that marks its track valid itself: unclaimed
    /// matches only, no waiting, a new track is not marked valid.
    size_t resumeOrCreateDelayedTrack(const TrackSpec &spec);
    /// addTrack in normal mode without marking the track valid.
    size_t addDelayedTrack(size_t fragCount, size_t keyCount, size_t partCount, size_t pageCount);

    /// The stored init data (its length held to the field); "" for a field
    /// without room for the length (frames mode).
    std::string getInit(size_t idx) const;
    /// Derives what the codec's init data tells, then stores the data, cut
    /// (FAIL) to the field's room.
    void setInit(size_t idx, const char *data, size_t len);
    void setInit(size_t idx, const std::string &init);
    /// The stored times, held to the time limiter's window while it is active.
    uint64_t getFirstms(size_t idx) const;
    uint64_t getLastms(size_t idx) const;
    /// The first list record with this id (and, when pid is not 0, this
    /// owner), valid or not; INVALID_TRACK_ID when none.
    size_t trackIDToIndex(size_t trackID, size_t pid = 0) const;

    /// The track keeps raw frames (frames mode).
    bool hasEmbeddedFrames(size_t idx) const;
    /// Frame num (all ones: the newest) while it is one of the newest 67:
    /// data points into the page, and holds only while the frame stays in
    /// that window (the owner overwrites older ones).
    bool getEmbeddedData(size_t idx, size_t num, char *&data, size_t &len) const;
    bool getEmbeddedTime(size_t idx, size_t num, uint64_t &time) const;

    /// A new track of ours whose page is a byte copy of track source's, with
    /// source as its `sourcetid`; INVALID_TRACK_ID when it could not be made.
    size_t cloneTrack(size_t source);
    /// Adds the valid tracks of other that we do not own by id, with their
    /// properties (and, with copyData, their tables); with dropOld, drops our
    /// valid tracks whose id other lacks.
    void absorbTracks(const Meta &other, bool dropOld = false, bool copyData = false);

  private:
    void deriveFromInit(size_t idx, const char *data, size_t len);
    void deriveOpusInit(size_t idx, const char *data, size_t len);
    void deriveFlacInit(size_t idx, const char *data, size_t len);
    /// Whether track idx has what spec asks for, compared as it is stored.
    bool matchesSpec(size_t idx, const TrackSpec &spec, bool verbose) const;
    /// One pass over the candidates; sets tried once a claim was attempted.
    size_t resumeOnePass(const std::set<size_t> &candidates, const TrackSpec &spec, bool &tried);
    /// The properties of a new track from spec.
    void applySpec(size_t idx, const TrackSpec &spec, bool initFirst);
    /// Takes the track semaphore, as additions and claims do; false (FAIL
    /// with the given text) when it cannot be had or the stream shuts down.
    bool lockTrackList(IPC::semaphore &lock, const char *noLock, const char *shuttingDown);
    size_t absorbTrack(const Meta &other, size_t i, bool &copyData);
    void copyProperties(const Meta &other, size_t i, size_t n, bool withTimes);
    /// Page idx as a copy of from, loaded; false (nothing kept) when it
    /// cannot be had.
    bool copyTrackPage(size_t idx, const std::string &name, const IPC::sharedPage &from);
    /// Frame n of track t is in the readable window.
    static bool frameReadable(const Track &t, uint64_t n);

  public:


    // ---- Per-packet index update, index views, time limiter, lookups ----
    /// Indexes one packet of an owned track, in packet order per track. A
    /// packet size of 0 is estimated as the packet built from these values.
    void update(uint64_t packTime, int64_t packOffset, uint32_t packTrack, uint64_t packDataSize,
                uint64_t packBytePos, bool isKeyframe, uint64_t packSendSize = 0);
    void update(const Packet &pack, uint64_t packBytePos);
    void update(const Packet &pack);
    /// Frames mode: keeps the frame in the ring of the newest frames.
    void update(uint64_t trackIdx, uint64_t packTime, const char *data, uint64_t dataLen);
    /// Removes the oldest key, its parts, a fragment left without its first
    /// key and the page bookkeeping; false when put off or nothing to remove.
    bool deleteFirstKey(uint64_t trackIdx);
    /// Raises nowms; never lowers it.
    void setNowms(uint64_t trackIdx, uint64_t nowms);

    /// Views of a track; see Keys about keeping them.
    Keys getKeys(uint64_t trackIdx, bool applyLimiter = true) const;
    Util::RelAccX &keys(uint64_t trackIdx);
    const Util::RelAccX &keys(uint64_t trackIdx) const;
    const Util::RelAccX &parts(uint64_t trackIdx) const;
    const Util::RelAccX &fragments(uint64_t trackIdx) const;
    const Util::RelAccX &pages(uint64_t trackIdx) const;
    /// Cuts the stream to [min, max) of media time until it is attached anew.
    void applyLimiter(uint64_t min, uint64_t max);

    uint64_t getNowms(uint64_t trackIdx) const;
    /// The smallest non-zero nowms of the loaded tracks among them; 0 when
    /// there is none.
    uint64_t getNowms(const std::set<size_t> &tracks) const;
    uint64_t getDuration(uint64_t trackIdx) const;
    uint64_t getTimeForFragmentIndex(uint32_t idx, uint32_t fragmentIdx) const;
    uint32_t getFragmentIndexForTime(uint32_t idx, uint64_t timestamp) const;
    uint64_t getTimeForKeyIndex(uint32_t idx, uint32_t keyIdx) const;
    uint32_t getKeyIndexForTime(uint32_t idx, uint64_t timestamp) const;
    uint32_t getPartIndex(uint64_t timestamp, size_t idx) const;
    uint64_t getPartTime(uint32_t partIndex, size_t idx) const;
    /// Unfiltered by the limiter; 0 for a track that is not loaded.
    uint64_t getKeyNumForTime(uint32_t idx, uint64_t time) const;
    bool nextPageAvailable(uint32_t idx, size_t currentPage) const;
    uint64_t getPageNumberForKey(uint32_t idx, uint64_t keyNum) const;
    uint64_t getPageIndexForKey(uint32_t idx, uint64_t keyNum) const;
    uint64_t getPageIndexForKeyExact(uint32_t idx, uint64_t keyNum) const;
    void getPageNumbersForTime(uint32_t idx, uint64_t time, size_t &page, size_t &nextPage) const;
    uint32_t biggestFragment(uint32_t idx = INVALID_TRACK_ID) const;
    /// Media time to Unix time in ms and back; boot 0 looks the boot time up.
    uint64_t packetTimeToUnixMs(uint64_t pktTime, uint64_t systemBoot = 0) const;
    uint64_t unixMsToPacketTime(uint64_t unixTime, uint64_t systemBoot = 0) const;

  private:
    std::map<uint64_t, FragmentSums> fragmentSums;
    /// The part's time within a limited view, 0 outside it.
    uint64_t partTimeIn(const Keys &view, const Parts &parts, uint64_t part) const;
    uint32_t keyIndexIn(const Keys &view, uint64_t timestamp) const;
    /// Step 7 onwards of update; false when a growth failed.
    /// These take the track by pointer and re-point it after a growth.
    bool indexPacket(uint64_t idx, Track *trk, uint64_t packTime, int64_t packOffset, uint64_t packDataSize,
                     uint64_t packBytePos, bool isKeyframe, uint64_t packSendSize);
    bool appendPart(uint64_t idx, Track *&trk, uint64_t packTime, int64_t packOffset, uint64_t packDataSize);
    bool openKey(uint64_t idx, Track *&trk, uint64_t packTime, uint64_t packBytePos);
    bool openFragment(uint64_t idx, Track *&trk, uint64_t packTime);
    /// Doubles the full table (0 becomes its default); false when it failed.
    bool growTrack(uint64_t idx, Track *&trk, const char *table);
    FragmentSums &sumsOf(uint64_t idx, const Track &trk);
    void noteSums(FragmentSums &sums, const Track &trk);
    void dropFirstPage(uint64_t idx, Track &trk, uint64_t key, uint64_t parts);

  public:


    // ---- Binary stream header and metadata exports ----
    /// Loads a stream header: into new pages as their master for a name, into
    /// process memory for an empty name.
    Meta(const std::string &name, const Scan &header);
    /// The same from a stream header file.
    Meta(const std::string &name, const std::string &file);
    /// Files shorter than 8 bytes or of 4 GiB and more are refused (ERROR).
    void loadFromFile(const std::string &name, const std::string &file);
    /// A header of more than 1,024 tracks is refused (FAIL); the object stays reset.
    void loadFromScan(const std::string &name, const Scan &header);
    /// One member of "tracks"; the new track's index, or INVALID_TRACK_ID.
    size_t addTrackFromScan(const Scan &track);
    /// The bytes send writes, without its "inputLocalVars" member.
    uint64_t getSendLen(bool skipDynamic, const std::set<size_t> &selected, bool renumber);
    /// The header of the selected tracks that have parts (all such tracks
    /// for an empty set); each table's extent is read once.
    void send(Socket::Connection &conn, bool skipDynamic, const std::set<size_t> &selected, bool renumber);
    /// The same through a writer of the caller's (which flushes it).
    void send(HeaderWriter &out, bool skipDynamic, const std::set<size_t> &selected, bool renumber);
    /// The header of the valid tracks through the external writer (not atomic).
    void toFile(const std::string &target);
    void setBootMsOffset(int64_t ms);
    void setUTCOffset(int64_t ms, uint8_t source);

    void toJSON(JSON::Value &out, bool skipDynamic = true, bool tracksOnly = false, bool detailed = false);
    void getHealthJSON(JSON::Value &out);
    std::string toPrettyString();

    /// Properties from the init data of a track of these codecs: the picture
    /// size when width or height is 0, fpks when it is 0; rate and channels.
    void deriveH264Init(size_t idx, const char *data, size_t len);
    void deriveHEVCInit(size_t idx, const char *data, size_t len);
    void deriveAACInit(size_t idx, const char *data, size_t len);

  private:
    struct Blank{};
    /// Members at their initial values, nothing attached.
    explicit Meta(Blank);
    void setTrackProps(size_t idx, const Scan &track, const std::string &codec);
    void setTimeBase(const Scan &header);
    void setVideoInit(size_t idx, const VideoInit &props);

  public:


    // ---- Track choice and description queries ----
    /// The track list's `valid` byte; 0 when the list is not ready or idx is past it.
    uint8_t trackValid(size_t idx) const;
    /// Valid and loaded in this process (INFO when valid but not loaded).
    bool trackLoaded(size_t idx) const;
    size_t trackCount() const;
    /// The first valid video track, else the first audio track, else the
    /// first valid track; INVALID_TRACK_ID when none is valid.
    size_t mainTrack() const;
    /// The valid tracks that process pid writes; empty unless pages are mapped.
    std::set<size_t> getMySourceTracks(size_t pid) const;
    /// Whether the first 100 parts of a valid video track (any, for
    /// INVALID_TRACK_ID) differ in presentation offset.
    bool hasBFrames(size_t idx = INVALID_TRACK_ID) const;
    /// A score comparing tracks of one type (picture or sample rate times a
    /// codec factor); 0 for other types and for tracks not loaded here.
    uint64_t getQuality(size_t idx) const;
    /// "video_H264_1920x1080_25fps_eng_1", "audio_AAC_2ch_48000hz", "metadata_3".
    std::string getTrackIdentifier(size_t idx, bool withIndex = false) const;
    /// Whether the two tracks' fragments start at the same times.
    bool tracksAlign(size_t a, size_t b) const;
    /// Whether the two tracks' keys lie at the same times where both have data.
    bool keyTimingsMatch(size_t a, size_t b) const;
    /// The tracks that process pid owns are left out of getValidTracks (0: none).
    void setExcludedPid(uint64_t pid);
  private:
    /// A page or memory block of the track is held by this object.
    bool hasTrackArea(size_t idx) const;

  public:



    JSON::Value inputLocalVars;
    uint8_t version;
    uint64_t excludedPid;
    std::function<void(uint64_t)> trackRemovedCallback;
    std::string streamName;
    IPC::sharedPage streamPage;
    Util::RelAccX stream;
    Util::RelAccX trackList;
    std::map<uint64_t, Track> loadedTracks;
    std::map<uint64_t, IPC::sharedPage> trackPages;
    bool isMaster;
    uint64_t limiterMin;
    uint64_t limiterMax;
    Util::ResizeablePointer limitedEnds;
    bool limiterActive;
    char *streamMemory;
    bool isMemory;
    std::map<uint64_t, char *> trackMemory;
    std::map<uint64_t, uint64_t> trackMemorySizes;
    std::map<uint64_t, jitterTimer> jitterTimers;

    Util::RelAccXFieldData streamVodField;
    Util::RelAccXFieldData streamLiveField;
    Util::RelAccXFieldData streamSourceField;
    Util::RelAccXFieldData streamTracksField;
    Util::RelAccXFieldData streamMaxKeepAwayField;
    Util::RelAccXFieldData streamBufferWindowField;
    Util::RelAccXFieldData streamBootMsOffsetField;
    Util::RelAccXFieldData streamUTCOffsetField;
    Util::RelAccXFieldData streamUTCSourceField;
    Util::RelAccXFieldData streamMinFragDurationField;

    Util::RelAccXFieldData trackListValidField;
    Util::RelAccXFieldData trackListIdField;
    Util::RelAccXFieldData trackListTypeField;
    Util::RelAccXFieldData trackListCodecField;
    Util::RelAccXFieldData trackListPageField;
    Util::RelAccXFieldData trackListLastUpdateField;
    Util::RelAccXFieldData trackListPidField;
    Util::RelAccXFieldData trackListMinKeepAwayField;
    Util::RelAccXFieldData trackListSourceTidField;
    Util::RelAccXFieldData trackListEncryptionField;
    Util::RelAccXFieldData trackListIvecField;
    Util::RelAccXFieldData trackListWidevineField;
    Util::RelAccXFieldData trackListPlayReadyField;

  private:
    /// The track semaphore, held by a master from its look at an existing
    /// page until both tables are ready, so only one process lays a page out.
    IPC::semaphore layoutLock;
    void lockTracks(uint64_t waitMs);
    void unlockTracks();
    /// Resets, then opens the stream page (or block) for slots track slots
    /// and lays it out; a master's new page is left not ready, with the
    /// semaphore still held.
    void openLaidOut(const std::string &name, uint64_t slots, bool master, bool autoBackOff);
    /// Readers attach once the stream table is ready, so a new page is set
    /// ready only with its content in place.
    void setStreamReady();
    /// Sets the exit flag on the page now under our name (it replaced ours).
    void raiseExitOnCurrentPage();
  };
}// namespace QVSC
