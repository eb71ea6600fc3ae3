// Track records: the track page layout, binding the handles of a loaded
// track, and the one checked lookup of a loaded track.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include <atomic>

namespace QVSC{
  uint8_t trackValidFilter = 0xFF;
  uint8_t newTrackValidValue = 0xFF;

  namespace{
    // The scalar fields in page order; `init` is the only one whose size
    // depends on the mode.
    void defineRecordFields(Util::RelAccX &t, uint32_t initSize){
      // Per the record sizes used below, the low digit of a 0x1_ or 0x2_ type is the number's
      // width in bytes minus one, so 0x13 takes 4 bytes and 0x17 takes 8.
      t.defineFields({{"id", 0x13, 0},
                      {"type", 0x30, 8},
                      {"codec", 0x30, 8},
                      {"firstms", 0x17, 0},
                      {"lastms", 0x17, 0},
                      {"nowms", 0x17, 0},
                      {"bps", 0x13, 0},
                      {"maxbps", 0x13, 0},
                      {"lang", 0x30, 4},
                      {"init", 0x40, initSize},
                      {"rate", 0x11, 0},
                      {"size", 0x11, 0},
                      {"channels", 0x11, 0},
                      {"width", 0x13, 0},
                      {"height", 0x13, 0},
                      {"fpks", 0x11, 0},
                      {"efpks", 0x11, 0},
                      {"missedFrags", 0x13, 0}});
    }

    // A nested table over its field of record 0: the field's own size bounds it.
    Util::RelAccX nestedTable(const Util::RelAccX &parent, const char *name, bool waitReady){
      // An absent field, or one whose type has a high digit, gives an empty accessor; nested
      // tables are defined with type 0x01, which passes. Callers must test isReady() on the
      // result.
      Util::RelAccXFieldData f = parent.getFieldData(name);
      if (!f || (f.type & 0xF0)){return Util::RelAccX();}
      char *p = parent.getPointer(f, 0);
      return p ? Util::RelAccX(p, waitReady, f.size) : Util::RelAccX();
    }

    // Lays out a fresh nested table of count records over its field.
    Util::RelAccX layoutNested(const Util::RelAccX &parent, const char *name,
                               std::initializer_list<Util::RelAccXFieldDef> fields, uint64_t count){
      // setReady() comes last, so a process that finds the table ready also finds its fields and
      // record count in place.
      Util::RelAccX t = nestedTable(parent, name, false);
      t.defineFields(fields);
      t.setRCount((uint32_t)count);
      t.setReady();
      return t;
    }

    // Nested sizes are 32-bit numbers in the page format.
    uint32_t nestedSize(uint64_t count, uint64_t recordSize, uint64_t head){
      // With 1800 parts of 8 bytes and a head of 60 this gives 14460. A size past 32 bits is
      // pinned to the maximum, since a plain cast would wrap it to a small field.
      uint64_t size = count * recordSize + head;
      return size > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)size;
    }
  }// namespace

  uint64_t trackPageSize(uint64_t fragCount, uint64_t keyCount, uint64_t partCount, uint64_t pageCount,
                         uint64_t frameSize){
    // The constant covers the 8-byte times of the 90 frames (720 bytes) and the 772-byte head that
    // layoutTrackRecord reserves, with the rest left for the record table.
    if (frameSize){return 90 * frameSize + 1049997;}
    // The factors are the record sizes of the nested tables, and must change together with the
    // fields and nestedSize() calls in layoutTrackRecord. The constant holds 1048576 bytes of
    // init, the four heads (60 + 90 + 68 + 100 = 318) and 701 bytes for the record table and its
    // other fields.
    return 14 * fragCount + 40 * keyCount + 8 * partCount + 36 * pageCount + 1049595;
  }

  void ringRecords(const Util::RelAccX &table, uint64_t &first, uint64_t &end){
    end = table.getEndPos();
    uint64_t deleted = table.getDeleted();
    uint64_t count = table.getRCount();
    // The fence keeps the record reads a caller does next from moving ahead of these counter
    // reads.
    std::atomic_thread_fence(std::memory_order_acquire);
    // The first readable record is the later of the deleted count and the oldest one the ring can
    // still hold. With end 100 and 60 slots, 30 deleted gives 40, while 50 deleted gives 50.
    first = end > count && end - count > deleted ? end - count : deleted;
    // A header that claims more deletions than writes yields an empty range.
    if (deleted > end){first = end;}
  }

  Track::Track() : clampWarned(0){}

  namespace{
    // Pairs a field name in the page with the Track member that holds its handle, so a table's
    // bindings are plain data.
    struct Binding{
      const char *name;
      Util::RelAccXFieldData Track::*handle;
    };

    void bind(Track &t, const Util::RelAccX &table, std::initializer_list<Binding> list){
      // Handles are copies of the field data, so they have to be bound again whenever a table is
      // attached or laid out anew.
      for (const Binding &b : list){t.*(b.handle) = table.getFieldData(b.name);}
    }
  }// namespace

  void Track::bindRecordFields(){
    bind(*this, track,
         {{"id", &Track::trackIdField},           {"type", &Track::trackTypeField},
          {"codec", &Track::trackCodecField},     {"firstms", &Track::trackFirstmsField},
          {"lastms", &Track::trackLastmsField},   {"nowms", &Track::trackNowmsField},
          {"bps", &Track::trackBpsField},         {"maxbps", &Track::trackMaxbpsField},
          {"lang", &Track::trackLangField},       {"init", &Track::trackInitField},
          {"rate", &Track::trackRateField},       {"size", &Track::trackSizeField},
          {"channels", &Track::trackChannelsField}, {"width", &Track::trackWidthField},
          {"height", &Track::trackHeightField},   {"fpks", &Track::trackFpksField},
          {"efpks", &Track::trackEfpksField},     {"missedFrags", &Track::trackMissedFragsField}});
    // On a page without a nowms field both handles name lastms, so reads and writes of nowms then
    // act on lastms.
    if (!track.hasField("nowms")){trackNowmsField = trackLastmsField;}
  }

  void Track::bindPartsFields(){
    bind(*this, parts,
         {{"size", &Track::partSizeField}, {"duration", &Track::partDurationField}, {"offset", &Track::partOffsetField}});
  }

  void Track::bindKeysFields(){
    bind(*this, keys,
         {{"firstpart", &Track::keyFirstPartField}, {"bpos", &Track::keyBposField},
          {"duration", &Track::keyDurationField},   {"number", &Track::keyNumberField},
          {"parts", &Track::keyPartsField},         {"time", &Track::keyTimeField},
          {"size", &Track::keySizeField}});
  }

  void Track::bindFragmentsFields(){
    bind(*this, fragments,
         {{"duration", &Track::fragmentDurationField}, {"keys", &Track::fragmentKeysField},
          {"firstkey", &Track::fragmentFirstKeyField}, {"size", &Track::fragmentSizeField}});
  }

  void Track::bindPagesFields(){
    // Only these three fields get handles; dropFirstPage looks up "keycount" and "parts" by name.
    bind(*this, pages,
         {{"avail", &Track::pageAvailField}, {"firstkey", &Track::pageFirstKeyField},
          {"firsttime", &Track::pageFirstTimeField}});
  }

  void Track::bindFramesFields(){
    bind(*this, frames, {{"time", &Track::framesTimeField}, {"data", &Track::framesDataField}});
  }

  void Track::attach(char *area, uint64_t areaLen, bool waitReady){
    *this = Track();
    track = Util::RelAccX(area, waitReady, areaLen);
    // On failure the track is left as a default one, with no table attached and no handle bound.
    if (!track.isReady()){
      track = Util::RelAccX();
      return;
    }
    bindRecordFields();
    // Writers make the nested tables ready before the record table, so one
    // that is not ready now never will be: no waiting for it.
    if (isFramesMode()){
      // parts, keys, fragments and pages stay unattached in this mode, which is why the packet
      // form of Meta::update refuses such a track.
      frames = nestedTable(track, "frames", false);
      bindFramesFields();
      return;
    }
    parts = nestedTable(track, "parts", false);
    keys = nestedTable(track, "keys", false);
    fragments = nestedTable(track, "fragments", false);
    pages = nestedTable(track, "pages", false);
    bindPartsFields();
    bindKeysFields();
    bindFragmentsFields();
    bindPagesFields();
  }

  // A non-zero frameSize selects the frames layout with its fixed 90 slots, and the four counts
  // are then not used. Otherwise the track gets parts, keys, fragments and pages.
  void Meta::layoutTrackRecord(Track &t, uint64_t fragCount, uint64_t keyCount, uint64_t partCount, uint64_t pageCount,
                               uint64_t frameSize){
    Util::RelAccX &r = t.track;
    defineRecordFields(r, frameSize ? 1 : 1048576);
    if (frameSize){
      // One record is an 8-byte time plus the frame data: a frameSize of 1000 gives 90 * 1008 +
      // 772 = 91492 bytes.
      r.defineField("frames", 0x01, nestedSize(90, 8 + frameSize, 772));
    }else{
      r.defineField("parts", 0x01, nestedSize(partCount, 8, 60));
      r.defineField("keys", 0x01, nestedSize(keyCount, 40, 90));
      r.defineField("fragments", 0x01, nestedSize(fragCount, 14, 68));
      r.defineField("pages", 0x01, nestedSize(pageCount, 36, 100));
    }
    // The nested tables live inside record 0, so all fields are defined and the record is appended
    // before layoutNested runs. The record table is not marked ready here, which keeps the order
    // that attach relies on.
    r.setRCount(1);
    r.appendRecords(1);
    t.bindRecordFields();
    if (frameSize){
      t.frames = layoutNested(r, "frames", {{"time", 0x17, 0}, {"data", 0x40, (uint32_t)frameSize}}, 90);
      t.bindFramesFields();
      return;
    }
    t.parts = layoutNested(r, "parts", {{"size", 0x13, 0}, {"duration", 0x11, 0}, {"offset", 0x21, 0}}, partCount);
    t.keys = layoutNested(r, "keys",
                          {{"firstpart", 0x17, 0},
                           {"bpos", 0x17, 0},
                           {"duration", 0x13, 0},
                           {"number", 0x13, 0},
                           {"parts", 0x13, 0},
                           {"time", 0x17, 0},
                           {"size", 0x13, 0}},
                          keyCount);
    t.fragments = layoutNested(r, "fragments",
                               {{"duration", 0x13, 0}, {"keys", 0x11, 0}, {"firstkey", 0x13, 0}, {"size", 0x13, 0}},
                               fragCount);
    t.pages = layoutNested(r, "pages",
                           {{"firstkey", 0x13, 0},
                            {"keycount", 0x13, 0},
                            {"parts", 0x13, 0},
                            {"size", 0x13, 0},
                            {"avail", 0x13, 0},
                            {"firsttime", 0x17, 0},
                            {"lastkeytime", 0x17, 0}},
                           pageCount);
    t.bindPartsFields();
    t.bindKeysFields();
    t.bindFragmentsFields();
    t.bindPagesFields();
  }

  Track *Meta::loadedTrack(size_t idx){
    // The cast only takes off the const added on this line; the object itself is not const in this
    // overload.
    return const_cast<Track *>(static_cast<const Meta *>(this)->loadedTrack(idx));
  }

  const Track *Meta::loadedTrack(size_t idx) const{
    auto it = loadedTracks.find(idx);
    // The pointer leads into the map entry itself, so it must not be used after that entry is
    // removed.
    if (it != loadedTracks.end()){return &it->second;}
    ERROR_MSG("Track %zu is not loaded", idx);
    return 0;
  }

  // Lets callers use a reference without a null test. All misses on one Meta share the same spare,
  // so a later miss resets what an earlier reference shows.
  Track &Meta::trackOrDetached(size_t idx){
    Track *t = loadedTrack(idx);
    if (t){return *t;}
    // Fresh each time: a caller may have re-attached the spare's tables.
    detachedTrack = Track();
    return detachedTrack;
  }

  const Track &Meta::trackOrDetached(size_t idx) const{
    // One static object can serve all callers here because they only get const access. It outlives
    // any view built on it, which getKeys depends on.
    static const Track none;
    const Track *t = loadedTrack(idx);
    return t ? *t : none;
  }

  bool Meta::inTrackList(size_t idx) const{
    uint64_t end = trackList.getEndPos();
    uint64_t count = trackList.getRCount();
    // A slot has to be both written and inside the table: with 3 records written, indexes 0 to 2
    // pass.
    return idx < end && idx < count;
  }
}// namespace QVSC
