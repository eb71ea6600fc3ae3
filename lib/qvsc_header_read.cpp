// The binary stream header, reading side: building a metadata object from a
// header or a header file, track by track. Nothing in the bytes is trusted:
// counts come from the bytes present and the tables are checked before use.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include "lib/timing.h"
#include <cstdio>
#include <vector>

namespace QVSC{
  namespace{
    // Each track costs a list slot and a page of at least 1 MiB.
    const size_t MAX_TRACKS = 1024;
    // The fields read in loadTables fill these sizes exactly: 4+1+4+4 = 13 bytes for a fragment,
    // 8+3+4+2+8 = 25 for a key, 3+3+3 = 9 for a part. A changed field width needs new offsets in
    // the readers below as well.
    const uint64_t FRAGMENT_BYTES = 13, KEY_BYTES = 25, PART_BYTES = 9, KEY_SIZE_BYTES = 4;
    const uint64_t DEFAULT_FRAGMENTS = 60, DEFAULT_KEYS = 60, DEFAULT_PARTS = 1800, DEFAULT_PAGES = 10;
    // Header files are read whole; their packet length field has 32 bits.
    const uint64_t MAX_FILE = 0xFFFFFFFFull;

    /// One table's bytes, in place inside the header.
    struct Bytes{
      char *data = 0;
      size_t len = 0;
      // Rounds down, so a cut-off last record is left out: 30 bytes of 13-byte fragments count as
      // 2.
      uint64_t count(uint64_t recordSize) const{return len / recordSize;}
    };

    Bytes bytesOf(const Scan &track, const char *name){
      Bytes b;
      track.getMember(name).getString(b.data, b.len);
      return b;
    }

    struct Tables{
      bool present = false; ///< all four members are there
      Bytes frags, keys, keySizes, parts;
      uint64_t fragCount() const{return frags.count(FRAGMENT_BYTES);}
      uint64_t keyCount() const{return keys.count(KEY_BYTES);}
      uint64_t partCount() const{return parts.count(PART_BYTES);}
      // Key sizes are left out because loadTables copes with a short table of them. tableFault
      // reads key 0 without asking, so this test has to come first.
      bool empty() const{return !fragCount() || !keyCount() || !partCount();}
    };

    Tables tablesOf(const Scan &track){
      Tables t;
      t.present = track.hasMember("fragments") && track.hasMember("keys") && track.hasMember("parts") &&
                  track.hasMember("keysizes");
      if (!t.present){return t;}
      t.frags = bytesOf(track, "fragments");
      t.keys = bytesOf(track, "keys");
      t.keySizes = bytesOf(track, "keysizes");
      t.parts = bytesOf(track, "parts");
      return t;
    }

    uint64_t orDefault(uint64_t n, uint64_t dflt){return n ? n : dflt;}

    // The header stores one more than the key number, so a stored 8 means key 7. A stored 0 wraps
    // to 4294967295 instead of going negative, and tableFault holds that against the keys present.
    uint64_t fragFirstKey(const Tables &t, uint64_t i){
      return (uint32_t)(Bit::btohl(t.frags.data + i * FRAGMENT_BYTES + 5) - 1);
    }
    uint64_t keyNumber(const Tables &t, uint64_t i){return Bit::btohl(t.keys.data + i * KEY_BYTES + 11);}
    uint64_t keyParts(const Tables &t, uint64_t i){return Bit::btohs(t.keys.data + i * KEY_BYTES + 15);}

    /// What every sound writer's tables satisfy, live ones with shifted key
    /// numbers included; the part walks and key removal rely on it.
    const char *tableFault(const Tables &t){
      // Needs at least one key. The sums are 64 bits wide, so first + i does not wrap where a
      // 32-bit number would.
      uint64_t keys = t.keyCount(), first = keyNumber(t, 0), parts = 0;
      for (uint64_t i = 0; i < keys; ++i){
        if (keyNumber(t, i) != first + i){return "key numbers do not run on by one";}
        parts += keyParts(t, i);
      }
      // loadTables adds these counts up to get first part positions, so a larger sum would point
      // keys at parts that are not there.
      if (parts != t.partCount()){return "the keys' parts do not add up to the parts present";}
      for (uint64_t i = 0; i < t.fragCount(); ++i){
        uint64_t k = fragFirstKey(t, i), n = (uint8_t)t.frags.data[i * FRAGMENT_BYTES + 4];
        // With keys 7, 8 and 9, a fragment of 2 keys from 8 ends at 10 = 7 + 3 and passes; one of
        // 3 keys ends at 11 and is refused.
        if (k < first || k + n > first + keys){return "a fragment's keys lie outside the keys present";}
      }
      return 0;
    }

    /// Decodes one field of every record into col and stores it in one call.
    template <typename Get>
    void storeColumn(Util::RelAccX &table, const char *field, std::vector<uint64_t> &col, Get get){
      for (uint64_t i = 0; i < col.size(); ++i){col[i] = get(i);}
      table.setInts(field, col.data(), col.size());
    }

    void loadTables(Track &trk, const Tables &t){
      // One scratch column serves the three tables. Its length sets how many records are decoded,
      // stored and appended, so it is resized before the next table starts. The append follows the
      // columns of its table; a new column belongs above it.
      std::vector<uint64_t> col(t.fragCount());
      const char *f = t.frags.data;
      storeColumn(trk.fragments, "duration", col, [&](uint64_t i){return Bit::btohl(f + i * FRAGMENT_BYTES);});
      storeColumn(trk.fragments, "keys", col, [&](uint64_t i){return (uint8_t)f[i * FRAGMENT_BYTES + 4];});
      storeColumn(trk.fragments, "firstkey", col, [&](uint64_t i){return fragFirstKey(t, i);});
      storeColumn(trk.fragments, "size", col, [&](uint64_t i){return Bit::btohl(f + i * FRAGMENT_BYTES + 9);});
      trk.fragments.appendRecords((uint32_t)col.size());

      col.assign(t.keyCount(), 0);
      const char *k = t.keys.data;
      storeColumn(trk.keys, "bpos", col, [&](uint64_t i){return Bit::btohll(k + i * KEY_BYTES);});
      storeColumn(trk.keys, "duration", col, [&](uint64_t i){return Bit::btoh24(k + i * KEY_BYTES + 8);});
      storeColumn(trk.keys, "number", col, [&](uint64_t i){return keyNumber(t, i);});
      storeColumn(trk.keys, "parts", col, [&](uint64_t i){return keyParts(t, i);});
      storeColumn(trk.keys, "time", col, [&](uint64_t i){return Bit::btohll(k + i * KEY_BYTES + 17);});
      // A short key sizes table leaves the sizes it lacks at 0.
      uint64_t sized = t.keySizes.count(KEY_SIZE_BYTES);
      storeColumn(trk.keys, "size", col, [&](uint64_t i){
        return i < sized ? Bit::btohl(t.keySizes.data + i * KEY_SIZE_BYTES) : 0;
      });
      // A running total kept across the calls, which storeColumn makes in ascending order: keys
      // with 3, 2 and 4 parts start at parts 0, 3 and 5.
      uint64_t firstPart = 0;
      storeColumn(trk.keys, "firstpart", col, [&](uint64_t i){
        uint64_t at = firstPart;
        firstPart += keyParts(t, i);
        return at;
      });
      trk.keys.appendRecords((uint32_t)col.size());

      col.assign(t.partCount(), 0);
      const char *p = t.parts.data;
      storeColumn(trk.parts, "size", col, [&](uint64_t i){return Bit::btoh24(p + i * PART_BYTES);});
      storeColumn(trk.parts, "duration", col, [&](uint64_t i){return Bit::btoh24(p + i * PART_BYTES + 3);});
      storeColumn(trk.parts, "offset", col, [&](uint64_t i){return Bit::btoh24(p + i * PART_BYTES + 6);});
      trk.parts.appendRecords((uint32_t)col.size());
    }

    bool isRawVideo(const std::string &codec){return codec == "UYVY" || codec == "YUYV" || codec == "NV12";}

    // Beyond a 4K raw frame; the whole ring of 90 must stay far below 4 GiB.
    const uint64_t MAX_RAW_FRAME = 20 << 20;
    // The pages one header may ask for, all tracks together.
    const uint64_t MAX_HEADER_PAGES = 4ull << 30;

    /// The page a track of the header needs: frames mode for raw video with
    /// a frame size, else the table capacities (0 = the default).
    struct Shape{
      Tables tables;
      std::string codec;
      uint64_t frameSize = 0;
      uint64_t frags = 0, keys = 0, parts = 0;
      // Has to use the same capacities that addTrackFromScan hands to addTrack, or the total
      // checked in loadFromScan no longer matches the pages made.
      uint64_t pageBytes() const{
        if (frameSize){return trackPageSize(0, 0, 0, 0, frameSize);}
        return trackPageSize(orDefault(frags, DEFAULT_FRAGMENTS), orDefault(keys, DEFAULT_KEYS),
                             orDefault(parts, DEFAULT_PARTS), DEFAULT_PAGES, 0);
      }
    };

    // Stores nothing in the metadata: loadFromScan calls it to add up pages before a track exists,
    // and addTrackFromScan calls it again to make the track.
    Shape shapeOf(const Scan &track){
      Shape s;
      s.tables = tablesOf(track);
      s.codec = track.getMember("codec").asString();
      if (isRawVideo(s.codec)){
        s.frameSize = Util::rawFrameSize(s.codec, (uint32_t)track.getMember("width").asInt(),
                                         (uint32_t)track.getMember("height").asInt());
      }
      s.frags = s.tables.fragCount();
      s.keys = s.tables.keyCount();
      s.parts = s.tables.partCount();
      return s;
    }
  }// namespace

  // Opens nothing. The loading constructors go through it because their loaders begin with reset,
  // which reads isMemory and isMaster to decide what to clean up.
  Meta::Meta(Blank)
      : version(4), excludedPid(0), isMaster(true), limiterMin(0), limiterMax(0), limiterActive(false),
        streamMemory(0), isMemory(false){}

  Meta::Meta(const std::string &name, const Scan &header) : Meta(Blank()){loadFromScan(name, header);}

  Meta::Meta(const std::string &name, const std::string &file) : Meta(Blank()){loadFromFile(name, file);}

  // A file that cannot be read leaves the object empty: reset drops the earlier content before the
  // file is opened, and loadFromScan runs only once the bytes have been read whole.
  void Meta::loadFromFile(const std::string &name, const std::string &file){
    reset();
    FILE *f = fopen(file.c_str(), "rb");
    if (!f){return;}
    std::vector<char> data;
    // Stays -1 if the seek fails, and ftell gives -1 on failure too, so both end in the size test
    // below.
    long len = -1;
    if (fseek(f, 0, SEEK_END) == 0){len = ftell(f);}
    if (len < 8 || (uint64_t)len >= MAX_FILE + 1){
      ERROR_MSG("Not loading %s: %ld bytes is no stream header file", Util::logSafe(file).c_str(), len);
    }else if (fseek(f, 0, SEEK_SET) != 0){
      ERROR_MSG("Cannot rewind %s: %s", Util::logSafe(file).c_str(), strerror(errno));
    }else{
      data.resize((size_t)len);
      if (fread(data.data(), 1, data.size(), f) != data.size()){
        ERROR_MSG("Cannot read %s whole", Util::logSafe(file).c_str());
        data.clear();
      }
    }
    fclose(f);
    if (data.empty()){return;}
    // The scans read these bytes in place, so data and header must both outlive the load.
    Packet header(data.data(), data.size(), true);
    loadFromScan(name, header.getScan());
  }

  // Works in two passes. The first counts the tracks and adds up their pages, so that an oversized
  // header is refused before memory is taken for it; the second opens the stream record and fills
  // it track by track.
  void Meta::loadFromScan(const std::string &name, const Scan &header){
    reset();
    std::vector<Scan> tracks;
    header.getMember("tracks").forEachMember([&](const Scan &t){
      // Keeps up to 1025 entries, one over the limit: enough to tell a full header from an
      // excessive one without letting the list grow further.
      if (tracks.size() <= MAX_TRACKS){tracks.push_back(t);}
    });
    if (tracks.size() > MAX_TRACKS){
      FAIL_MSG("Refusing a stream header with more than %zu tracks", MAX_TRACKS);
      return;
    }
    uint64_t pages = 0;
    for (const Scan &t : tracks){
      Shape s = shapeOf(t);
      // addTrackFromScan skips tracks with larger frames, so they cost no page here either.
      if (s.frameSize <= MAX_RAW_FRAME){pages += s.pageBytes();}
    }
    if (pages > MAX_HEADER_PAGES){
      FAIL_MSG("Refusing a stream header whose tracks need %llu bytes of pages", (unsigned long long)pages);
      return;
    }
    if (name.empty()){
      openStreamMemory(tracks.size());
    }else{
      // As master this tries to take the track semaphore; once taken, it is held until
      // unlockTracks below.
      openStreamPage(name, tracks.size(), true, true);
    }
    if (!(isMemory ? streamMemory : streamPage.mapped)){
      FAIL_MSG("No stream metadata to load the header into");
      reset();
      return;
    }
    layoutStreamRecord(tracks.size());
    setVod(header.getMember("vod").asInt());
    setLive(header.getMember("live").asInt());
    setUUID(header.getMember("uuid").asString());
    version = (uint8_t)header.getMember("version").asInt();
    Scan vars = header.getMember("inputLocalVars");
    if (vars){
      char *text;
      size_t len;
      vars.getString(text, len);
      inputLocalVars = JSON::Value(text, len);
    }
    for (const Scan &t : tracks){addTrackFromScan(t);}
    // Needs the tracks in place, since without unixzero it takes the newest track time as its
    // base.
    setTimeBase(header);
    // Ready has to be set before the lock goes: a master that holds the lock and finds a page not
    // ready takes it for a dead master's remains and replaces it.
    setStreamReady();
    unlockTracks();
  }

  void Meta::setTimeBase(const Scan &header){
    // Offsets wrap like the 64-bit fields that hold them: a header may say anything.
    uint64_t mono = Util::monotonicMs();
    Scan zero = header.getMember("unixzero");
    if (zero){
      // Media time plus the boot offset gives monotonic time. With unixzero 990000, Unix time
      // 1000000 and the monotonic clock at 5000, the offset is 5000 - 10000 = -5000: media time 0
      // lies before the clock's zero.
      uint64_t unixZero = (uint64_t)zero.asInt();
      setBootMsOffset((int64_t)(mono + (unixZero - Util::currentUnixMs())));
      setUTCOffset((int64_t)unixZero, 0);
      return;
    }
    MEDIUM_MSG("No member 'unixzero' found in QVSC::Scan. Calculating locally.");
    // Treats the newest media time as happening now: newest 20000 at monotonic 50000 gives an
    // offset of 30000. With no tracks loaded, media time 0 is now. No UTC offset is stored on this
    // path.
    uint64_t newest = 0;
    for (auto &it : loadedTracks){
      uint64_t now = it.second.track.getInt(it.second.trackNowmsField);
      if (now > newest){newest = now;}
    }
    setBootMsOffset((int64_t)(mono - newest));
  }

  void Meta::setBootMsOffset(int64_t ms){
    DONTEVEN_MSG("Setting streamBootMsOffsetField to %lld", (long long)ms);
    stream.setInt(streamBootMsOffsetField, (uint64_t)ms);
  }

  void Meta::setUTCOffset(int64_t ms, uint8_t source){
    stream.setInt(streamUTCOffsetField, (uint64_t)ms);
    stream.setInt(streamUTCSourceField, source);
  }

  size_t Meta::addTrackFromScan(const Scan &trk){
    Shape s = shapeOf(trk);
    if (s.frameSize > MAX_RAW_FRAME){
      WARN_MSG("Not adding a %s track of %llu byte frames from the stream header", Util::logSafe(s.codec).c_str(),
               (unsigned long long)s.frameSize);
      return INVALID_TRACK_ID;
    }
    size_t idx = s.frameSize ? addTrack(0, 0, 0, 0, true, s.frameSize)
                             : addTrack(orDefault(s.frags, DEFAULT_FRAGMENTS), orDefault(s.keys, DEFAULT_KEYS),
                                        orDefault(s.parts, DEFAULT_PARTS), DEFAULT_PAGES, true, 0);
    if (idx == INVALID_TRACK_ID){return idx;}
    setTrackProps(idx, trk, s.codec);
    const Tables &t = s.tables;
    // Frames-mode pages were made with table capacities of 0, so tables are not loaded into them.
    if (!t.present || t.empty() || s.frameSize){return idx;}
    const char *fault = tableFault(t);
    if (fault){
      // The track stays, with its properties but without index records.
      WARN_MSG("Track %zu of the stream header loses its tables: %s", idx, fault);
      return idx;
    }
    loadTables(trackOrDetached(idx), t);
    return idx;
  }

  void Meta::setTrackProps(size_t idx, const Scan &trk, const std::string &codec){
    std::string type = trk.getMember("type").asString();
    setType(idx, type);
    // Codec before init data: setInit derives properties by looking up the codec in the track
    // record. For audio, the header's own rate, channels and size are set further down and so
    // replace the derived values.
    setCodec(idx, codec);
    setInit(idx, trk.getMember("init").asString());
    setLang(idx, trk.getMember("lang").asString());
    setID(idx, trk.getMember("trackid").asInt());
    setFirstms(idx, trk.getMember("firstms").asInt());
    setLastms(idx, trk.getMember("lastms").asInt());
    if (trk.hasMember("nowms")){storeNowms(idx, trk.getMember("nowms").asInt());}
    setBps(idx, trk.getMember("bps").asInt());
    setMaxBps(idx, trk.getMember("maxbps").asInt());
    Scan source = trk.getMember("source");
    // The header stores one more than the source track's index, so 1 means track 0; a missing
    // member means no source track.
    setSourceTrack(idx, source ? (uint32_t)(source.asInt() - 1) : INVALID_TRACK_ID);
    if (type == "video"){
      setWidth(idx, trk.getMember("width").asInt());
      setHeight(idx, trk.getMember("height").asInt());
      setFpks(idx, trk.getMember("fpks").asInt());
      setEfpks(idx, trk.getMember("efpks").asInt());
    }
    if (type == "audio"){
      setRate(idx, trk.getMember("rate").asInt());
      setChannels(idx, trk.getMember("channels").asInt());
      setSize(idx, trk.getMember("size").asInt());
    }
  }
}// namespace QVSC
