// The binary stream header, writing side: the byte helpers, the gathering
// writer, the length and the header itself, and storing it in a file.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include "lib/socket.h"
#include "lib/timing.h"
#include <vector>

namespace QVSC{
  namespace{
    // One buffer per width and thread: a result lives until the next call.
    template <unsigned N> const char *bigEndian(uint64_t v){
      // Callers must use or copy the bytes before the next call of the same width; the put calls
      // below copy them at once.
      thread_local char b[N];
      Bit::putBE(b, v, N);
      return b;
    }
  }// namespace

  const char *c16(uint64_t v){return bigEndian<2>(v);}
  const char *c24(uint64_t v){return bigEndian<3>(v);}
  const char *c32(uint64_t v){return bigEndian<4>(v);}
  const char *c64(uint64_t v){return bigEndian<8>(v);}

  HeaderWriter::HeaderWriter(Socket::Connection &c) : conn(c), used(0), sendCount(0){}

  // Sends what is still buffered, so the connection must outlive the writer.
  HeaderWriter::~HeaderWriter(){flush();}

  // An empty buffer causes no send and leaves sendCount alone, so flushing twice is harmless.
  void HeaderWriter::flush(){
    if (!used){return;}
    conn.SendNow(buffer, used);
    ++sendCount;
    used = 0;
  }

  void HeaderWriter::put(const char *data, size_t len){
    while (len){
      // Flushing only when more bytes are waiting means that data which exactly fills the buffer
      // stays there until the next write or flush. Data longer than the buffer goes out in several
      // pieces.
      if (used == BUFFER){flush();}
      size_t n = BUFFER - used < len ? BUFFER - used : len;
      memcpy(buffer + used, data, n);
      used += n;
      data += n;
      len -= n;
    }
  }

  // Hands out n bytes in one piece, flushing first if the rest of the buffer is too short. They
  // already count as used, so the caller must fill them all before touching the writer again, as a
  // later flush sends them and reuses the space.
  char *HeaderWriter::reserve(size_t n){
    if (n > BUFFER){return 0;}
    if (BUFFER - used < n){flush();}
    char *at = buffer + used;
    used += n;
    return at;
  }

  namespace{
    const uint64_t NO_SOURCE = 0xFFFFFFFFull;

    /// The records of one table as they stood when the header was planned.
    struct Span{
      uint64_t start = 0;
      uint64_t count = 0;
    };

    Span spanOf(const Util::RelAccX &table){
      Span s;
      s.start = table.getStartPos();
      s.count = table.getPresent();
      return s;
    }

    /// One selected track, read once: the length and the bytes come from
    /// this, so a writer in another process cannot make them disagree.
    struct TrackPlan{
      size_t idx = 0;
      std::string name, init, codec, lang, type;
      uint64_t trackId = 0;
      bool withSource = false;
      uint64_t source = 0;
      uint64_t missed = 0;
      Span frags, keys, parts;
    };

    struct HeaderPlan{
      bool skipDynamic = false;
      bool vod = false, live = false, unixZero = false;
      uint64_t unixZeroMs = 0;
      std::string uuid;
      std::vector<TrackPlan> tracks;
    };

    bool isAudio(const TrackPlan &t){return t.type == "audio";}
    bool isVideo(const TrackPlan &t){return t.type == "video";}

    // Integer members are a key, the type byte 01 and 8 bytes: 11 + key.
    uint64_t intLen(size_t key){return 11 + key;}
    // String members are a key, the type byte 02, 4 length bytes and the text.
    uint64_t strLen(size_t key, size_t n){return 7 + key + n;}

    uint64_t trackLen(const TrackPlan &t, bool skipDynamic){
      // The 124 covers the members every track has: 3 for the name's length and the opening byte,
      // 84 for trackid, firstms, lastms, bps and maxbps, 34 for the fixed part of init, codec and
      // type, and 3 for the end mark. A change to putTrack must be matched here.
      uint64_t n = 124 + t.init.size() + t.codec.size() + t.type.size() + t.name.size();
      if (!skipDynamic){
        // Each table is a string head of 7 bytes plus its key, then its records: 16 + 13 per
        // fragment, 11 + 25 and 15 + 4 per key, 12 + 9 per part. The record sizes are the column
        // sums in putTables.
        n += 16 + 13 * t.frags.count + 11 + 25 * t.keys.count + 15 + 4 * t.keys.count + 12 + 9 * t.parts.count;
        if (t.missed){n += intLen(12);}
      }
      if (t.withSource){n += intLen(6);}
      if (t.lang.size()){n += strLen(4, t.lang.size());}
      // Audio adds rate, size and channels, 15 + 15 + 19. Video adds width, height, fpks and
      // efpks, 16 + 17 + 15 + 16.
      if (isAudio(t)){n += 49;}
      if (isVideo(t)){n += 64;}
      return n;
    }

    uint64_t headerLen(const HeaderPlan &h){
      // The 42 is the magic and length field (8), the opening byte (1), version (18), the "tracks"
      // key and its opening byte (9) and the two end marks (6).
      uint64_t n = 42;
      if (h.vod){n += intLen(3);}
      if (h.live){n += intLen(4);}
      if (h.unixZero){n += intLen(8);}
      if (h.uuid.size()){n += strLen(4, h.uuid.size());}
      for (const TrackPlan &t : h.tracks){n += trackLen(t, h.skipDynamic);}
      return n;
    }

    void putKey(HeaderWriter &w, const char *key, size_t len){
      w.put(c16(len), 2);
      w.put(key, len);
    }

    void putInt(HeaderWriter &w, const char *key, size_t len, uint64_t v){
      putKey(w, key, len);
      w.put("\001", 1);
      w.put(c64(v), 8);
    }

    void putStr(HeaderWriter &w, const char *key, size_t len, const std::string &v){
      putKey(w, key, len);
      w.put("\002", 1);
      w.put(c32(v.size()), 4);
      w.put(v);
    }

    // Announces a string whose bytes follow separately; the caller must then write exactly that
    // many.
    void putStrHead(HeaderWriter &w, const char *key, size_t len, uint64_t bytes){
      putKey(w, key, len);
      w.put("\002", 1);
      w.put(c32(bytes), 4);
    }

    /// One field of a binary table record: big-endian, cut to its bytes.
    struct Column{
      // A pointer to member, so that one column list works for each track's own field descriptors.
      Util::RelAccXFieldData Track::*field;
      unsigned bytes;
      uint64_t plus; ///< added before writing ("firstkey" travels + 1)
    };

    /// A string member holding one record per table record of the span.
    void putTable(HeaderWriter &w, const char *key, size_t keyLen, const Util::RelAccX &table, const Track &t,
                  const Span &s, std::initializer_list<Column> cols){
      unsigned size = 0;
      for (const Column &c : cols){size += c.bytes;}
      // The size is announced before any record is written, so the loop must run over the planned
      // span and not over the table's current end, which may have moved.
      putStrHead(w, key, keyLen, size * s.count);
      for (uint64_t i = s.start; i < s.start + s.count; ++i){
        char *r = w.reserve(size);
        for (const Column &c : cols){
          Bit::putBE(r, table.getInt(t.*c.field, i) + c.plus, c.bytes);
          r += c.bytes;
        }
      }
    }

    void putTables(HeaderWriter &w, const Track &t, const TrackPlan &p){
      // The order of columns is the byte order on the wire. Changing a width here also means
      // changing the record size in trackLen.
      putTable(w, "fragments", 9, t.fragments, t, p.frags,
               {{&Track::fragmentDurationField, 4, 0}, {&Track::fragmentKeysField, 1, 0},
                {&Track::fragmentFirstKeyField, 4, 1}, {&Track::fragmentSizeField, 4, 0}});
      putTable(w, "keys", 4, t.keys, t, p.keys,
               {{&Track::keyBposField, 8, 0}, {&Track::keyDurationField, 3, 0}, {&Track::keyNumberField, 4, 0},
                {&Track::keyPartsField, 2, 0}, {&Track::keyTimeField, 8, 0}});
      putTable(w, "keysizes", 8, t.keys, t, p.keys, {{&Track::keySizeField, 4, 0}});
      putTable(w, "parts", 5, t.parts, t, p.parts,
               {{&Track::partSizeField, 3, 0}, {&Track::partDurationField, 3, 0}, {&Track::partOffsetField, 3, 0}});
    }

    void putTrack(HeaderWriter &w, Track &t, const TrackPlan &p, bool skipDynamic){
      putKey(w, p.name.data(), p.name.size());
      w.put("\340", 1);
      if (!skipDynamic){putTables(w, t, p);}
      putInt(w, "trackid", 7, p.trackId);
      if (p.withSource){putInt(w, "source", 6, p.source);}
      if (!skipDynamic && p.missed){putInt(w, "missed_frags", 12, p.missed);}
      Util::RelAccX &r = t.track;
      // These values are read now and not at planning time. That cannot upset the announced
      // length, since an integer takes 8 bytes whatever its value.
      putInt(w, "firstms", 7, r.getInt(t.trackFirstmsField));
      putInt(w, "lastms", 6, r.getInt(t.trackLastmsField));
      putInt(w, "bps", 3, r.getInt(t.trackBpsField));
      putInt(w, "maxbps", 6, r.getInt(t.trackMaxbpsField));
      putStr(w, "init", 4, p.init);
      putStr(w, "codec", 5, p.codec);
      if (p.lang.size()){putStr(w, "lang", 4, p.lang);}
      putStr(w, "type", 4, p.type);
      if (isAudio(p)){
        putInt(w, "rate", 4, r.getInt(t.trackRateField));
        putInt(w, "size", 4, r.getInt(t.trackSizeField));
        putInt(w, "channels", 8, r.getInt(t.trackChannelsField));
      }
      if (isVideo(p)){
        putInt(w, "width", 5, r.getInt(t.trackWidthField));
        putInt(w, "height", 6, r.getInt(t.trackHeightField));
        putInt(w, "fpks", 4, r.getInt(t.trackFpksField));
        putInt(w, "efpks", 5, r.getInt(t.trackEfpksField));
      }
      w.put("\000\000\356", 3);
    }
  }// namespace

  // Reads everything the length depends on once; see TrackPlan.
  static HeaderPlan planHeader(Meta &m, bool skipDynamic, const std::set<size_t> &selected, bool renumber){
    HeaderPlan h;
    h.skipDynamic = skipDynamic;
    h.vod = m.getVod();
    h.live = m.getLive();
    // A live stream always carries this member, any other only when its UTC offset is not zero.
    h.unixZero = h.live || m.getUTCOffset();
    // Wrapping like the fields: the boot offset may come from any header.
    h.unixZeroMs = h.live ? Util::currentUnixMs() - Util::monotonicMs() + (uint64_t)m.getBootMsOffset()
                          : (uint64_t)m.getUTCOffset();
    h.uuid = m.getUUID();
    for (auto &it : m.loadedTracks){
      Track &t = it.second;
      TrackPlan p;
      p.idx = it.first;
      p.parts = spanOf(t.parts);
      // Tracks without parts are dropped, even when selected. An empty selection means every
      // loaded track.
      if (!p.parts.count || (selected.size() && !selected.count(p.idx))){continue;}
      p.frags = spanOf(t.fragments);
      p.keys = spanOf(t.keys);
      p.name = m.getTrackIdentifier(p.idx, true);
      p.init = m.getInit(p.idx);
      p.codec = m.getCodec(p.idx);
      p.type = m.getType(p.idx);
      p.lang = m.getLang(p.idx);
      // Cleared once here, so that trackLen and putTrack both leave the member out.
      if (p.lang == "und"){p.lang.clear();}
      // Renumbering uses the index plus one, so index 0 becomes id 1. The source index is shifted
      // by the same one and thus names the id its track gets here; without renumbering it is left
      // out.
      p.trackId = renumber ? p.idx + 1 : t.track.getInt(t.trackIdField);
      uint64_t source = m.getSourceTrack(p.idx);
      p.withSource = renumber && source != NO_SOURCE;
      p.source = source + 1;
      p.missed = t.track.getInt(t.trackMissedFragsField);
      h.tracks.push_back(p);
    }
    return h;
  }

  // Makes a plan of its own, so records added before a later send are not in this count.
  uint64_t Meta::getSendLen(bool skipDynamic, const std::set<size_t> &selected, bool renumber){
    return headerLen(planHeader(*this, skipDynamic, selected, renumber));
  }

  void Meta::send(Socket::Connection &conn, bool skipDynamic, const std::set<size_t> &selected, bool renumber){
    HeaderWriter w(conn);
    send(w, skipDynamic, selected, renumber);
  }

  void Meta::send(HeaderWriter &w, bool skipDynamic, const std::set<size_t> &selected, bool renumber){
    HeaderPlan h = planHeader(*this, skipDynamic, selected, renumber);
    std::string localVars;
    if (inputLocalVars.size()){localVars = inputLocalVars.toString();}
    // The local variables are not part of the plan, so their member is added to the length here,
    // under the same condition that writes it below.
    uint64_t total = headerLen(h) + (localVars.size() ? strLen(14, localVars.size()) : 0);
    w.put("QVSC", 4);
    // The length field counts neither the magic nor itself, hence 8 less than the total.
    w.put(c32(total - 8), 4);
    w.put("\340", 1);
    if (h.vod){putInt(w, "vod", 3, 1);}
    if (h.live){putInt(w, "live", 4, 1);}
    putInt(w, "version", 7, 4);
    if (h.unixZero){putInt(w, "unixzero", 8, h.unixZeroMs);}
    if (localVars.size()){putStr(w, "inputLocalVars", 14, localVars);}
    if (h.uuid.size()){putStr(w, "uuid", 4, h.uuid);}
    putKey(w, "tracks", 6);
    w.put("\340", 1);
    // Tracks are looked up again by index, so those in the plan must stay loaded until this loop
    // is done.
    for (const TrackPlan &p : h.tracks){putTrack(w, loadedTracks.at(p.idx), p, skipDynamic);}
    // Two end marks: the first closes the tracks, the second the header itself.
    w.put("\000\000\356\000\000\356", 6);
    w.flush();
  }

  void Meta::toFile(const std::string &target){
    Socket::Connection out;
    // If the target cannot be opened the call returns without telling the caller.
    if (!Util::externalWriter(target, out) || !out){return;}
    // Dynamic tables are included and the tracks keep their own ids.
    send(out, false, getValidTracks(false), false);
    out.close();
  }
}// namespace QVSC
