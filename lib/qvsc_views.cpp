// Index views over a track's tables (keys or frames, parts, fragments) and
// the time limiter that cuts a view, or a whole stream, to a window.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include "lib/stream.h"

namespace QVSC{
  // The result never exceeds the end it read, so an empty or inconsistent table yields an empty
  // range. The valid counts of Parts and Fragments subtract without a test because of this.
  uint64_t firstPresentRecord(const Util::RelAccX &table){
    uint64_t first = Util::firstRecordToWalk(table), end = table.getEndPos();
    return first < end ? first : end;
  }

  // Keeps a raw address, stride and width so that get() need not go through the table. It does not
  // follow a table that is re-laid or moved, so a new one has to be built then.
  RingInt::RingInt(const Util::RelAccX &table, const Util::RelAccXFieldData &field) : RingInt(){
    uint64_t slots = table.getRCount(), rsize = table.getRSize();
    uint8_t kind = field.type & 0xF0;
    bool width = field.size == 1 || field.size == 2 || field.size == 3 || field.size == 4 || field.size == 8;
    // Delegating to the default constructor first means that each early return leaves an empty
    // reader. Only unsigned (0x10) and signed (0x20) numbers of these widths are accepted.
    if (!slots || (kind != 0x10 && kind != 0x20) || !width){return;}
    const char *lo = table.getPointer(field, 0), *hi = table.getPointer(field, slots - 1);
    // Both ends were checked against the area; the header must not have
    // moved between the two looks.
    if (!lo || !hi || (uint64_t)(hi - lo) != (slots - 1) * rsize || table.getRCount() != slots ||
        table.getRSize() != rsize){
      return;
    }
    // Set only once all checks have passed. For 60 keys of 40 bytes, the two ends had to lie 59 *
    // 40 = 2360 bytes apart.
    first = lo;
    count = slots;
    step = rsize;
    size = field.size;
    sign = kind == 0x20;
  }

  // The view points at the caller's table and does not own it, so the table has to outlive the
  // view and its copies.
  Keys::Keys(Util::RelAccX &keyTable) : isConst(false), keys(&keyTable), cKeys(&keyTable){
    clearLimits();
    bindByName();
  }

  // A read-only view still needs a valid keys pointer, so it gets the view's own empty table;
  // setSize refuses to write through it in any case.
  Keys::Keys(const Util::RelAccX &keyTable) : isConst(true), keys(&emptyKeys), cKeys(&keyTable){
    clearLimits();
    bindByName();
  }

  Keys::Keys(Track &trk) : isConst(false){
    clearLimits();
    bindFromTrack(trk);
    // Chosen only after bindFromTrack has set isFrames; cKeys then points at the same table.
    keys = isFrames ? &trk.frames : &trk.keys;
  }

  Keys::Keys(const Track &trk) : isConst(true), keys(&emptyKeys){
    clearLimits();
    bindFromTrack(trk);
  }

  Keys::Keys(const Keys &rhs) : emptyKeys(rhs.emptyKeys){*this = rhs;}

  // The plain members can be copied as they are, but a pointer to the source's own empty table has
  // to be redirected to this object's. The copied rings read the same memory as the source's.
  Keys &Keys::operator=(const Keys &rhs){
    if (this == &rhs){return *this;}
    isConst = rhs.isConst;
    isLimited = rhs.isLimited;
    isFrames = rhs.isFrames;
    limMin = rhs.limMin;
    limMax = rhs.limMax;
    limMaxParts = rhs.limMaxParts;
    limMaxDuration = rhs.limMaxDuration;
    limMaxSize = rhs.limMaxSize;
    limMinParts = rhs.limMinParts;
    limMinFirstPart = rhs.limMinFirstPart;
    limMinDuration = rhs.limMinDuration;
    limMinTime = rhs.limMinTime;
    limMinSize = rhs.limMinSize;
    emptyKeys = rhs.emptyKeys;
    // Pointing at the source's emptyKeys would dangle once it is gone.
    keys = rhs.keys == &rhs.emptyKeys ? &emptyKeys : rhs.keys;
    cKeys = rhs.cKeys == &rhs.emptyKeys ? &emptyKeys : rhs.cKeys;
    keyFirstPartField = rhs.keyFirstPartField;
    keyBposField = rhs.keyBposField;
    keyDurationField = rhs.keyDurationField;
    keyNumberField = rhs.keyNumberField;
    keyPartsField = rhs.keyPartsField;
    keyTimeField = rhs.keyTimeField;
    keySizeField = rhs.keySizeField;
    for (int i = 0; i < FIELDS; ++i){rings[i] = rhs.rings[i];}
    return *this;
  }

  // applyLimiter adds up several of these as running totals, so each new limit has to start from
  // zero.
  void Keys::clearLimits(){
    isLimited = false;
    limMin = limMax = limMaxParts = limMaxDuration = limMaxSize = 0;
    limMinParts = limMinFirstPart = limMinDuration = limMinTime = limMinSize = 0;
  }

  void Keys::takeRings(){
    // The order must match FIRSTPART, BPOS and the other indexes the getters use on rings. A field
    // the table lacks gets an empty reader.
    const Util::RelAccXFieldData *fields[FIELDS] = {&keyFirstPartField, &keyBposField, &keyDurationField,
                                                    &keyNumberField,    &keyPartsField, &keyTimeField,
                                                    &keySizeField};
    for (int i = 0; i < FIELDS; ++i){rings[i] = *fields[i] ? RingInt(*cKeys, *fields[i]) : RingInt();}
  }

  void Keys::bindByName(){
    // A table without "firstpart" is taken as a frames table, where the "data" field stands in for
    // the size.
    isFrames = !cKeys->hasField("firstpart");
    if (isFrames){
      keyTimeField = cKeys->getFieldData("time");
      keySizeField = cKeys->getFieldData("data");
      takeRings();
      return;
    }
    keyFirstPartField = cKeys->getFieldData("firstpart");
    keyBposField = cKeys->getFieldData("bpos");
    keyDurationField = cKeys->getFieldData("duration");
    keyNumberField = cKeys->getFieldData("number");
    keyPartsField = cKeys->getFieldData("parts");
    keyTimeField = cKeys->getFieldData("time");
    keySizeField = cKeys->getFieldData("size");
    takeRings();
  }

  // Does the same as bindByName, but with the handles the track has already bound, so nothing is
  // looked up by name.
  void Keys::bindFromTrack(const Track &trk){
    isFrames = trk.frames.isReady();
    if (isFrames){
      cKeys = &trk.frames;
      keyTimeField = trk.framesTimeField;
      keySizeField = trk.framesDataField;
      takeRings();
      return;
    }
    cKeys = &trk.keys;
    keyFirstPartField = trk.keyFirstPartField;
    keyBposField = trk.keyBposField;
    keyDurationField = trk.keyDurationField;
    keyNumberField = trk.keyNumberField;
    keyPartsField = trk.keyPartsField;
    keyTimeField = trk.keyTimeField;
    keySizeField = trk.keySizeField;
    takeRings();
  }

  // Without a limit the bounds are read from the table on each call and may move while a writer
  // works; with one they stay as applyLimiter set them.
  uint64_t Keys::getFirstValid() const{return isLimited ? limMin : firstPresentRecord(*cKeys);}
  uint64_t Keys::getEndValid() const{return isLimited ? limMax : cKeys->getEndPos();}

  uint64_t Keys::getValidCount() const{
    uint64_t first = getFirstValid(), end = getEndValid();
    return end > first ? end - first : 0;
  }

  uint64_t Keys::getFirstPart(uint64_t n) const{
    if (isFrames){return n;}
    // Only the first key of a limited view can lose parts at its front, so only its first part and
    // time are replaced.
    if (isLimited && n == limMin){return limMinFirstPart;}
    return rings[FIRSTPART].get(n);
  }

  uint64_t Keys::getBpos(uint64_t n) const{return isFrames ? 0 : rings[BPOS].get(n);}

  uint64_t Keys::getDuration(uint64_t n) const{
    if (isFrames){return 0;}
    // In a view of one key this line and the next both match; applyLimiter stores the same totals
    // for both ends then, so the order does not matter.
    if (isLimited && n + 1 == limMax){return limMaxDuration;}
    if (isLimited && n == limMin){return limMinDuration;}
    return rings[DURATION].get(n);
  }

  uint64_t Keys::getNumber(uint64_t n) const{return isFrames ? n : rings[NUMBER].get(n);}

  uint64_t Keys::getParts(uint64_t n) const{
    if (isFrames){return 1;}
    if (isLimited && n + 1 == limMax){return limMaxParts;}
    if (isLimited && n == limMin){return limMinParts;}
    return rings[PARTS].get(n);
  }

  uint64_t Keys::getTime(uint64_t n) const{
    if (!isFrames && isLimited && n == limMin){return limMinTime;}
    return rings[TIME].get(n);
  }

  uint64_t Keys::getSize(uint64_t n) const{
    // Each frame reports the fixed width of its data field.
    if (isFrames){return keySizeField.size;}
    if (isLimited && n + 1 == limMax){return limMaxSize;}
    if (isLimited && n == limMin){return limMinSize;}
    return rings[SIZE].get(n);
  }

  void Keys::setSize(uint64_t n, uint64_t size){
    // Frames have no size number to write, and a const view has no table to write to; both ignore
    // the call.
    if (isFrames || isConst){return;}
    keys->setInt(keySizeField, size, n);
  }

  uint64_t Keys::getTotalPartCount() const{
    if (isFrames){return getValidCount();}
    if (!getValidCount()){return 0;}
    uint64_t last = getEndValid() - 1;
    // If the first key starts at part 100 and the last at 160 with 20 parts, the view holds 20 +
    // 160 - 100 = 80. This relies on parts being numbered without gaps across keys.
    return getParts(last) + getFirstPart(last) - getFirstPart(getFirstValid());
  }

  // Finds the key that covers t, or else the first one that starts at or after it. With keys at 0,
  // 2000 and 4000 of 2000 ms each, 2500 gives the second key. A time past the end gives the last
  // key and an empty view gives 0. Frames have duration 0, so for them the start time alone
  // decides.
  uint32_t Keys::getIndexForTime(uint64_t t) const{
    uint64_t first = getFirstValid(), end = getEndValid();
    for (uint64_t i = first; i < end; ++i){
      uint64_t start = getTime(i);
      if (start >= t || start + getDuration(i) > t){return (uint32_t)i;}
    }
    return end > first ? (uint32_t)(end - 1) : 0;
  }

  void Keys::limitKeyRange(uint64_t min, uint64_t max){
    // Old limits have to go first, or the bounds below would come from the previous window and not
    // from the table.
    clearLimits();
    uint64_t first = getFirstValid(), end = getEndValid();
    limMin = first;
    limMax = end;
    for (uint64_t i = first; i < end; ++i){
      uint64_t t = getTime(i);
      // The window runs from the last key at or before min up to, but not including, the first key
      // at or after max. Keys at 0, 2000, 4000 and 6000 with a window of 2500 to 5000 give limMin
      // 1 and limMax 3 when counted from record 0.
      if (t <= min){limMin = i;}
      if (t >= max){
        limMax = i;
        break;
      }
    }
    // An empty table stays empty: its one key would be a record nobody wrote.
    if (limMin >= limMax && end > first){limMax = limMin + 1;}
  }

  // Cuts at whole records and leaves the part totals at zero. That suits frames, whose getters do
  // not read them; a view of keys needs the form that takes Parts.
  void Keys::applyLimiter(uint64_t min, uint64_t max){
    limitKeyRange(min, max);
    isLimited = true;
    if (!getValidCount()){return;}
    HIGH_MSG("Frame limiter applied from %llu to %llu, key times %llu to %llu, %lld parts, %lld parts",
             (unsigned long long)min, (unsigned long long)max, (unsigned long long)getTime(limMin),
             (unsigned long long)getTime(limMax - 1), 0LL, 0LL);
  }

  void Keys::applyLimiter(uint64_t min, uint64_t max, const Parts &p){
    limitKeyRange(min, max);
    if (limMin >= limMax){
      isLimited = true;
      return;
    }
    uint64_t from, to;
    // The key's part range is cut to the parts still present, so a key whose oldest parts were
    // removed starts at the first one left.
    p.clip(rings[FIRSTPART].get(limMin), rings[PARTS].get(limMin), from, to);
    limMinFirstPart = from;
    limMinTime = rings[TIME].get(limMin);
    // When one key spans the window, both ends are cut in a single walk. With a key at 1000, 40 ms
    // parts and a window of 1100 to 1200, three parts are skipped and limMinTime becomes 1120; the
    // parts at 1120 and 1160 count, and the one at 1200 ends the loop.
    if (limMin + 1 == limMax){
      for (uint64_t n = from; n < to; ++n){
        uint64_t d = p.getDuration(n);
        if (limMinTime < min){
          ++limMinFirstPart;
          limMinTime += d;
          continue;
        }
        if (limMinTime + limMinDuration >= max){break;}
        ++limMinParts;
        limMinDuration += d;
        limMinSize += p.getSize(n);
      }
      limMaxParts = limMinParts;
      limMaxDuration = limMinDuration;
      limMaxSize = limMinSize;
    }else{
      // Counts from the page are cut to the parts present before they bound anything.
      limMinParts = to - from;
      // Here the first key starts as a whole and the parts before min are taken off, with the
      // duration and size stopping at 0 because the key's totals need not equal the sum of its
      // parts.
      limMinDuration = rings[DURATION].get(limMin);
      limMinSize = rings[SIZE].get(limMin);
      for (uint64_t n = from; n < to && limMinTime < min; ++n){
        uint64_t d = p.getDuration(n), s = p.getSize(n);
        --limMinParts;
        limMinDuration = limMinDuration > d ? limMinDuration - d : 0;
        limMinSize = limMinSize > s ? limMinSize - s : 0;
        ++limMinFirstPart;
        limMinTime += d;
      }
      // The last key is instead built up from zero with the parts that start before max. At 4000
      // with 40 ms parts and a max of 4100, the parts at 4000, 4040 and 4080 count, giving 3 parts
      // and 120 ms.
      uint64_t last = limMax - 1, lastTime = rings[TIME].get(last);
      p.clip(rings[FIRSTPART].get(last), rings[PARTS].get(last), from, to);
      for (uint64_t n = from; n < to && lastTime + limMaxDuration < max; ++n){
        ++limMaxParts;
        limMaxDuration += p.getDuration(n);
        limMaxSize += p.getSize(n);
      }
    }
    // The times come straight from the table, and the part counts are logged as changes: -3 means
    // that three parts were cut.
    HIGH_MSG("Key limiter applied from %llu to %llu, key times %llu to %llu, %lld parts, %lld parts",
             (unsigned long long)min, (unsigned long long)max,
             (unsigned long long)rings[TIME].get(limMin),
             (unsigned long long)rings[TIME].get(limMax - 1),
             (long long)(limMinParts - rings[PARTS].get(limMin)),
             (long long)(limMaxParts - rings[PARTS].get(limMax - 1)));
    isLimited = true;
  }

  // The readers are built from the field handles, and C++ initialises members in declaration
  // order, so the handles have to be declared before the readers in the class.
  Parts::Parts(const Util::RelAccX &partTable)
      : cParts(&partTable), sizeField(partTable.getFieldData("size")),
        durationField(partTable.getFieldData("duration")), offsetField(partTable.getFieldData("offset")),
        sizes(partTable, sizeField), durations(partTable, durationField), offsets(partTable, offsetField){}

  Parts::Parts(const Track &trk)
      : cParts(&trk.parts), sizeField(trk.partSizeField), durationField(trk.partDurationField),
        offsetField(trk.partOffsetField), sizes(trk.parts, sizeField), durations(trk.parts, durationField),
        offsets(trk.parts, offsetField){}

  uint64_t Parts::getFirstValid() const{return firstPresentRecord(*cParts);}
  uint64_t Parts::getEndValid() const{return cParts->getEndPos();}
  uint64_t Parts::getValidCount() const{return getEndValid() - getFirstValid();}
  uint64_t Parts::getSize(uint64_t n) const{return sizes.get(n);}
  uint64_t Parts::getDuration(uint64_t n) const{return durations.get(n);}
  // Offsets are stored in a signed field, and the cast turns the reader's unsigned result back
  // into a value that may be negative.
  int64_t Parts::getOffset(uint64_t n) const{return (int64_t)offsets.get(n);}

  // Turns a key's first part and count into a half-open range of present parts. With parts 100 to
  // 199 present, first 90 and count 30 give 100 to 120, first 190 and count 50 give 190 to 200,
  // and first 250 gives an empty range at 200.
  void Parts::clip(uint64_t first, uint64_t count, uint64_t &from, uint64_t &to) const{
    uint64_t lo = getFirstValid(), hi = getEndValid();
    from = first > lo ? first : lo;
    // Comparing count with hi - first avoids the sum first + count, which could wrap for a bad
    // count.
    to = first >= hi ? hi : first + (count < hi - first ? count : hi - first);
    if (from > to){from = to;}
  }

  // The field handles can be temporaries because RingInt copies what it needs out of them. The
  // view holds on to the table, which has to outlive it.
  Fragments::Fragments(const Util::RelAccX &fragmentTable)
      : fragments(fragmentTable), durations(fragmentTable, fragmentTable.getFieldData("duration")),
        keyCounts(fragmentTable, fragmentTable.getFieldData("keys")),
        firstKeys(fragmentTable, fragmentTable.getFieldData("firstkey")),
        sizes(fragmentTable, fragmentTable.getFieldData("size")){}

  uint64_t Fragments::getFirstValid() const{return firstPresentRecord(fragments);}
  uint64_t Fragments::getEndValid() const{return fragments.getEndPos();}
  uint64_t Fragments::getValidCount() const{return getEndValid() - getFirstValid();}
  uint64_t Fragments::getDuration(uint64_t n) const{return durations.get(n);}
  uint64_t Fragments::getKeycount(uint64_t n) const{return keyCounts.get(n);}
  uint64_t Fragments::getFirstKey(uint64_t n) const{return firstKeys.get(n);}
  uint64_t Fragments::getSize(uint64_t n) const{return sizes.get(n);}
}// namespace QVSC

namespace QVSC{
  Keys Meta::getKeys(uint64_t trackIdx, bool applyLimiter) const{
    // A track that is not loaded gives a view of the shared empty track, so the result is an empty
    // view and not an error.
    const Track &trk = trackOrDetached(trackIdx);
    Keys view(trk);
    if (applyLimiter && limiterActive){
      if (view.isFrames){
        view.applyLimiter(limiterMin, limiterMax);
      }else{
        // The Parts object is needed only during the call; the view keeps the resulting numbers.
        view.applyLimiter(limiterMin, limiterMax, Parts(trk));
      }
    }
    return view;
  }

  // For a track that is not loaded this is the spare's table, which the next failed lookup resets.
  Util::RelAccX &Meta::keys(uint64_t trackIdx){return trackOrDetached(trackIdx).keys;}
  const Util::RelAccX &Meta::keys(uint64_t trackIdx) const{return trackOrDetached(trackIdx).keys;}
  const Util::RelAccX &Meta::parts(uint64_t trackIdx) const{return trackOrDetached(trackIdx).parts;}
  const Util::RelAccX &Meta::fragments(uint64_t trackIdx) const{return trackOrDetached(trackIdx).fragments;}
  const Util::RelAccX &Meta::pages(uint64_t trackIdx) const{return trackOrDetached(trackIdx).pages;}

  void Meta::applyLimiter(uint64_t min, uint64_t max){
    // Set before the loop below, because getKeys cuts its views only while the limiter is active.
    limiterActive = true;
    limiterMin = min;
    limiterMax = max;
    uint64_t slots = listEnd();
    // limitedEnds holds one 8-byte end time per list slot and is only ever extended here. If it
    // cannot grow, the tracks that already have an entry are still updated.
    uint64_t have = limitedEnds.size() / sizeof(uint64_t);
    if (slots > have && !limitedEnds.appendZeros((slots - have) * sizeof(uint64_t))){
      FAIL_MSG("Could not keep the limited ends of %llu tracks", (unsigned long long)slots);
      slots = have;
    }
    for (uint64_t i = 0; i < slots; ++i){
      // Tracks that are not loaded, that end by max or whose limited view is empty keep max as
      // their end.
      uint64_t end = max;
      auto it = loadedTracks.find(i);
      // The last part of the limited view ends the track early.
      if (it != loadedTracks.end() && getLastms(i) > max){
        Keys view = getKeys(i);
        if (view.getValidCount()){
          // The last part's number is the last key's first part plus its part count minus one,
          // both already cut to the window.
          uint64_t last = view.getEndValid() - 1;
          // A frames track has no parts table: its last frame is its last part.
          end = view.isFrames ? view.getTime(last) : partTimeIn(view, Parts(it->second), view.getFirstPart(last) + view.getParts(last) - 1);
        }
      }
      // The buffer is addressed in bytes, so the 8-byte value is copied in at its slot's offset.
      memcpy((char *)limitedEnds + i * sizeof(uint64_t), &end, sizeof end);
    }
    INFO_MSG("Applied limiter from %llu to %llu", (unsigned long long)min, (unsigned long long)max);
  }
}// namespace QVSC
