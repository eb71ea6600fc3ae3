// The per-packet index update of a track's writer: one part per packet,
// keys and fragments opened by their rules, byte rates from running sums,
// and the removal of the oldest key at the other end of the rings.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include <atomic>

namespace QVSC{
  namespace{
    // Process-wide: the first packet out of order logs at ERROR, later ones at HIGH.
    std::atomic<bool> packetOrderWarned(false);
    // Kept apart from the packet flag, so a late packet does not lower the level of the first late
    // frame's message.
    std::atomic<bool> frameOrderWarned(false);

    // Audio and other tracks without key flags get a key every 2047 ms.
    const uint64_t TIMED_KEY_MS = 2047;
    // growTrack uses these three counts only for a table that has no slots yet; a table with slots
    // is doubled.
    const uint64_t DEFAULT_FRAGMENTS = 60;
    const uint64_t DEFAULT_KEYS = 60;
    const uint64_t DEFAULT_PARTS = 1800;
    // Nested tables carry their byte size in 32 bits.
    const uint64_t NESTED_LIMIT = 0xFFFFFFFFull;

    void logWrongOrder(std::atomic<bool> &warned, uint64_t idx, uint64_t t, uint64_t last){
      // exchange() hands back the old value, so even with several threads exactly one caller per
      // flag sees false and logs at ERROR.
      if (!warned.exchange(true)){
        ERROR_MSG("Received packets for track %zu in wrong order (%llu < %llu) - ignoring! Further messages on HIGH "
                  "level.",
                  (size_t)idx, (unsigned long long)t, (unsigned long long)last);
        return;
      }
      HIGH_MSG("Received packets for track %zu in wrong order (%llu < %llu) - ignoring!", (size_t)idx,
               (unsigned long long)t, (unsigned long long)last);
    }

    // Records between the deleted count and the end; 0 when the header says
    // more were deleted than ever written.
    uint64_t inRing(const Util::RelAccX &table){
      uint64_t end = table.getEndPos(), del = table.getDeleted();
      return end > del ? end - del : 0;
    }

    // Guards reads of the newest record, whose slot may belong to a record that has already been
    // deleted.
    bool isPresent(const Util::RelAccX &table, uint64_t n){return n >= table.getDeleted() && n < table.getEndPos();}

    // The record's 8-byte copy of the list's type.
    bool isVideo(const Track &trk){
      const char *type = trk.track.getPointer(trk.trackTypeField);
      // The six bytes include the terminating zero, so only exactly "video" matches. The size test
      // keeps memcmp inside the field.
      return type && trk.trackTypeField.size >= 6 && !memcmp(type, "video", 6);
    }

    // Multiplying first keeps the precision: 3000000 bytes in 12000 ms give 250000 bytes per
    // second. A span of zero gives 0 and no division.
    uint64_t perSecond(uint64_t bytes, uint64_t ms){return ms ? bytes * 1000 / ms : 0;}
  }// namespace

  void Meta::update(const Packet &pack, uint64_t packBytePos){
    char *data = 0;
    size_t dataLen = 0;
    pack.getString("data", data, dataLen);
    // Two sizes are handed on: the payload length ends up in the part and fragment sizes, the
    // length of the whole packet in the key size.
    update(pack.getTime(), (int64_t)pack.getInt("offset"), (uint32_t)pack.getTrackId(), dataLen, packBytePos,
           pack.getFlag("keyframe"), pack.getDataLen());
  }

  void Meta::update(const Packet &pack){update(pack, pack.getInt("bpos"));}

  void Meta::update(uint64_t packTime, int64_t packOffset, uint32_t packTrack, uint64_t packDataSize,
                    uint64_t packBytePos, bool isKeyframe, uint64_t packSendSize){
    // Jitter is noted before any check, ignored packets included; only for
    // slots of the list, so packet bytes cannot grow the map without bound.
    if (getLive() && inTrackList(packTrack)){
      setMinKeepAway(packTrack, jitterTimers[packTrack].notePacket(packTime));
    }
    DONTEVEN_MSG("Updating meta with: t=%llu, o=%lld, s=%llu, t=%u, p=%llu", (unsigned long long)packTime,
                 (long long)packOffset, (unsigned long long)packDataSize, packTrack, (unsigned long long)packBytePos);
    // Without a send size, one is estimated from the payload and the fields the packet would
    // carry. A keyframe of 1000 bytes with an offset and no byte position counts 1000 + 35 + 17 +
    // 19 = 1071.
    if (!packSendSize){
      packSendSize = packDataSize + 35 + (packOffset ? 17 : 0) + (packBytePos ? 15 : 0) + (isKeyframe ? 19 : 0);
    }
    // A byte position implies a stored source. This runs before the track lookup, so even a packet
    // that is then refused sets the flag.
    if (packBytePos && !getVod()){setVod(true);}
    auto it = loadedTracks.find(packTrack);
    if (it == loadedTracks.end()){
      ERROR_MSG("Could not buffer packet for track %zu: track not found", (size_t)packTrack);
      return;
    }
    Track &trk = it->second;
    // Frames tracks stop here as well, since attach leaves these tables empty for them.
    if (!trk.parts.isReady() || !trk.keys.isReady() || !trk.fragments.isReady()){
      ERROR_MSG("Could not buffer packet for track %zu: it has no index tables", (size_t)packTrack);
      return;
    }
    uint64_t last = trk.track.getInt(trk.trackLastmsField);
    // Equal times pass, so several packets may share a timestamp; only a step back is refused.
    if (packTime < last){
      logWrongOrder(packetOrderWarned, packTrack, packTime, last);
      return;
    }
    // Indexing may re-lay the track through growTrack, so trk is not used after this call, only
    // the track number.
    if (!indexPacket(packTrack, &trk, packTime, packOffset, packDataSize, packBytePos, isKeyframe, packSendSize)){
      return;
    }
    setLastUpdated(packTrack);
  }

  // Adds one packet in a fixed order: the part, then if needed a key and a fragment, then the
  // totals, and lastms at the very end. Returns false when a table could not grow; trk may be null
  // by then.
  bool Meta::indexPacket(uint64_t idx, Track *trk, uint64_t packTime, int64_t packOffset, uint64_t packDataSize,
                         uint64_t packBytePos, bool isKeyframe, uint64_t packSendSize){
    uint64_t last = trk->track.getInt(trk->trackLastmsField);
    // The part goes in first because openKey takes the newest part as the start of a key that has
    // no present predecessor.
    if (!appendPart(idx, trk, packTime, packOffset, packDataSize)){return false;}
    bool video = isVideo(*trk);
    if (video && trk->fpsEstimator.addTimestamp(packTime)){setEfpks(idx, trk->fpsEstimator.fpks);}

    // Read through trk only after appendPart, which may have pointed it at a re-laid track.
    uint64_t K = trk->keys.getEndPos();
    bool newKey = isKeyframe || !inRing(trk->keys);
    if (!newKey && !video && packTime >= TIMED_KEY_MS){
      // With the newest key at 1000, a packet at 3046 stays in it and one at 3047 opens the next.
      newKey = packTime - trk->keys.getInt(trk->keyTimeField, K - 1) >= TIMED_KEY_MS;
    }
    if (newKey){
      if (!openKey(idx, trk, packTime, packBytePos)){return false;}
    }else{
      // The full difference: the part's own duration field keeps only 16 bits.
      uint64_t d = packTime - last;
      // The open key thus lasts from its own time to the newest packet. openKey sets the final
      // value when the next key starts.
      trk->keys.setInt(trk->keyDurationField, trk->keys.getInt(trk->keyDurationField, K - 1) + d, K - 1);
    }

    // The end is read again because openKey may have added a key. New keys and fragments start at
    // size 0 and new keys at zero parts, so this packet is counted here once in either case.
    uint64_t key = trk->keys.getEndPos() - 1;
    trk->keys.setInt(trk->keyPartsField, trk->keys.getInt(trk->keyPartsField, key) + 1, key);
    trk->keys.setInt(trk->keySizeField, trk->keys.getInt(trk->keySizeField, key) + packSendSize, key);
    uint64_t frag = trk->fragments.getEndPos() - 1;
    trk->fragments.setInt(trk->fragmentSizeField, trk->fragments.getInt(trk->fragmentSizeField, frag) + packDataSize,
                          frag);
    // A live track's newest fragment keeps duration 0 until openFragment closes it. Otherwise it
    // is brought up to date with each packet, since no later key may come to close it.
    if (!getLive()){
      uint64_t first = trk->fragments.getInt(trk->fragmentFirstKeyField, frag);
      trk->fragments.setInt(trk->fragmentDurationField, packTime - trk->keys.getInt(trk->keyTimeField, first), frag);
    }
    // Must stay behind appendPart, which works out part durations from the previous lastms.
    trk->track.setInt(trk->trackLastmsField, packTime);
    trk->track.setInt(trk->trackNowmsField, packTime);
    return true;
  }

  // trk is a reference to the pointer so that growth can repoint the caller's copy too.
  bool Meta::appendPart(uint64_t idx, Track *&trk, uint64_t packTime, int64_t packOffset, uint64_t packDataSize){
    // A full ring grows before the write, because slot P would otherwise be that of the oldest
    // part still present.
    if (inRing(trk->parts) >= trk->parts.getRCount() && !growTrack(idx, trk, "parts")){return false;}
    Util::RelAccX &parts = trk->parts;
    uint64_t P = parts.getEndPos();
    parts.setInt(trk->partSizeField, packDataSize, P);
    parts.setInt(trk->partOffsetField, (uint64_t)packOffset, P);
    // A part's duration is known only when the next one arrives, so the previous part gets the
    // real difference and the new one repeats it as an estimate. For packets at 0, 40 and 100,
    // part 1 first holds 40 and then 60, and part 2 starts with 60.
    if (P){
      uint64_t d = packTime - trk->track.getInt(trk->trackLastmsField);
      parts.setInt(trk->partDurationField, d, P - 1);
      parts.setInt(trk->partDurationField, d, P);
    }else{
      // The very first part has no predecessor to measure from; it gets its duration from the
      // second packet.
      parts.setInt(trk->partDurationField, 0, P);
      trk->track.setInt(trk->trackFirstmsField, packTime);
    }
    // The count goes up only after the fields are written, so the part is not announced half
    // filled.
    parts.appendRecords(1);
    return true;
  }

  // A key also opens when none is present (the writer deleted them all):
  // parts without a present key would never be reached or removed.
  bool Meta::openKey(uint64_t idx, Track *&trk, uint64_t packTime, uint64_t packBytePos){
    if (inRing(trk->keys) >= trk->keys.getRCount() && !growTrack(idx, trk, "keys")){return false;}
    Util::RelAccX &keys = trk->keys;
    uint64_t K = keys.getEndPos();
    // The packet's own part was appended just before, so it is the newest one.
    uint64_t firstPart = trk->parts.getEndPos() - 1;
    if (K && isPresent(keys, K - 1)){
      // Parts of consecutive keys are contiguous: a key that starts at part 120 and counts 30 is
      // followed by one starting at 150.
      firstPart = keys.getInt(trk->keyFirstPartField, K - 1) + keys.getInt(trk->keyPartsField, K - 1);
      keys.setInt(trk->keyDurationField, packTime - keys.getInt(trk->keyTimeField, K - 1), K - 1);
    }
    keys.setInt(trk->keyBposField, packBytePos, K);
    keys.setInt(trk->keyTimeField, packTime, K);
    keys.setInt(trk->keyPartsField, 0, K);
    keys.setInt(trk->keyDurationField, 0, K);
    keys.setInt(trk->keySizeField, 0, K);
    // The number equals the record's position, which keeps counting up however often the ring
    // wraps.
    keys.setInt(trk->keyNumberField, K, K);
    keys.setInt(trk->keyFirstPartField, firstPart, K);
    keys.appendRecords(1);
    // The new key is already counted here, so a present key exists even if all earlier ones were
    // deleted.
    trk->track.setInt(trk->trackFirstmsField, keys.getInt(trk->keyTimeField, keys.getDeleted()));

    Util::RelAccX &frags = trk->fragments;
    uint64_t F = frags.getEndPos();
    uint64_t M = getMinimumFragmentDuration();
    bool newFragment = !inRing(frags);
    // A fragment closes at the first key that is at least M after the fragment's first key. With M
    // at 5000 and a first key at 12000, a key at 16000 joins and one at 17000 opens a new
    // fragment. Testing packTime against M first keeps the subtraction from wrapping.
    if (!newFragment && packTime >= M){
      uint64_t firstKey = frags.getInt(trk->fragmentFirstKeyField, F - 1);
      newFragment = packTime - M >= keys.getInt(trk->keyTimeField, firstKey);
    }
    if (newFragment){return openFragment(idx, trk, packTime);}
    frags.setInt(trk->fragmentKeysField, frags.getInt(trk->fragmentKeysField, F - 1) + 1, F - 1);
    return true;
  }

  bool Meta::openFragment(uint64_t idx, Track *&trk, uint64_t packTime){
    if (inRing(trk->fragments) >= trk->fragments.getRCount() && !growTrack(idx, trk, "frags")){return false;}
    Util::RelAccX &frags = trk->fragments;
    uint64_t F = frags.getEndPos();
    // Fetched before the append: a rebuild in sumsOf leaves out the newest fragment, which is F -
    // 1 at this point and is added below as it closes.
    FragmentSums &sums = sumsOf(idx, *trk);
    if (F && isPresent(frags, F - 1)){
      uint64_t firstKey = frags.getInt(trk->fragmentFirstKeyField, F - 1);
      uint64_t duration = packTime - trk->keys.getInt(trk->keyTimeField, firstKey);
      uint64_t size = frags.getInt(trk->fragmentSizeField, F - 1);
      frags.setInt(trk->fragmentDurationField, duration, F - 1);
      // The table keeps 32 bits of the duration; the sums keep what it holds.
      duration = frags.getInt(trk->fragmentDurationField, F - 1);
      sums.size += size;
      sums.duration += duration;
      // The average covers the closed fragments still present, while maxbps only rises, to the
      // highest rate of a single fragment.
      setBps(idx, perSecond(sums.size, sums.duration));
      uint64_t peak = perSecond(size, duration);
      if (peak > getMaxBps(idx)){setMaxBps(idx, peak);}
    }
    // openKey appends its key before it calls this, so the newest key is the one that starts the
    // fragment.
    frags.setInt(trk->fragmentFirstKeyField, trk->keys.getEndPos() - 1, F);
    frags.setInt(trk->fragmentDurationField, 0, F);
    frags.setInt(trk->fragmentSizeField, 0, F);
    frags.setInt(trk->fragmentKeysField, 1, F);
    frags.appendRecords(1);
    // Done after the append, so the next sumsOf finds matching counters and need not sum again.
    noteSums(sums, *trk);
    return true;
  }

  // Doubles one table and keeps the slot counts of the others; a name other than "parts" or "keys"
  // means the fragments. On true, trk points at the re-laid track and older table references must
  // be taken again. On false it may be null, so callers return at once.
  bool Meta::growTrack(uint64_t idx, Track *&trk, const char *table){
    uint64_t F = trk->fragments.getRCount(), K = trk->keys.getRCount();
    uint64_t P = trk->parts.getRCount(), G = trk->pages.getRCount();
    const char *reason = "not enough parts";
    uint64_t nested = 0;
    if (!strcmp(table, "parts")){
      P = P ? 2 * P : DEFAULT_PARTS;
      nested = 8 * P + 60;
    }else if (!strcmp(table, "keys")){
      K = K ? 2 * K : DEFAULT_KEYS;
      reason = "not enough keys";
      nested = 40 * K + 90;
    }else{
      F = F ? 2 * F : DEFAULT_FRAGMENTS;
      reason = "not enough frags";
      nested = 14 * F + 68;
    }
    // nestedSize would pin a larger table to the limit, leaving a field too small for its count,
    // so growth is refused first. Parts doubled from 1800 reach 471859200 slots (3774873660
    // bytes); the next doubling is refused.
    if (nested > NESTED_LIMIT){
      FAIL_MSG("Track %zu cannot grow its %s table any further", (size_t)idx, table);
      return false;
    }
    if (!resizeTrack(idx, F, K, P, G, reason, 0)){return false;}
    // The growth re-laid the track out; find it again rather than trust the old handle.
    auto it = loadedTracks.find(idx);
    trk = it == loadedTracks.end() ? 0 : &it->second;
    return trk && trk->parts.isReady();
  }

  FragmentSums &Meta::sumsOf(uint64_t idx, const Track &trk){
    FragmentSums &sums = fragmentSums[idx];
    const Util::RelAccX &frags = trk.fragments;
    const char *at = frags.getPointer(trk.fragmentSizeField, 0);
    // The sums count as current only if the table is at the same address with the same deleted and
    // end counts as at the last noteSums.
    if (sums.at == at && sums.deleted == frags.getDeleted() && sums.end == frags.getEndPos()){return sums;}
    // Loaded, resumed, grown or changed by another writer: sum the closed
    // fragments (all present ones but the newest) once.
    sums = FragmentSums();
    uint64_t end = frags.getEndPos();
    // With fragments 4 to 9 present and an end of 10, this adds 4 to 8. An empty table skips the
    // loop.
    for (uint64_t i = firstPresentRecord(frags); i + 1 < end; ++i){
      sums.size += frags.getInt(trk.fragmentSizeField, i);
      sums.duration += frags.getInt(trk.fragmentDurationField, i);
    }
    noteSums(sums, trk);
    return sums;
  }

  // Has to follow each append to or drop from the fragments made here; otherwise the next sumsOf
  // takes the change for another writer's and sums everything again.
  void Meta::noteSums(FragmentSums &sums, const Track &trk){
    sums.at = trk.fragments.getPointer(trk.fragmentSizeField, 0);
    sums.deleted = trk.fragments.getDeleted();
    sums.end = trk.fragments.getEndPos();
  }

  // Stores one frame on a track in frames mode. It has no keys or parts to keep up, and drops the
  // oldest frame where the packet form would grow its tables.
  void Meta::update(uint64_t trackIdx, uint64_t packTime, const char *data, uint64_t dataLen){
    Track *trk = loadedTrack(trackIdx);
    if (!trk){return;}
    Util::RelAccX &frames = trk->frames;
    if (!frames.isReady() || !frames.getRCount()){
      ERROR_MSG("Could not store frame for track %zu: it keeps no frames", (size_t)trackIdx);
      return;
    }
    uint64_t last = trk->track.getInt(trk->trackLastmsField);
    if (packTime < last){
      logWrongOrder(frameOrderWarned, trackIdx, packTime, last);
      return;
    }
    uint64_t E = frames.getEndPos();
    if (!E){trk->track.setInt(trk->trackFirstmsField, packTime);}
    // The oldest frame is dropped before its slot is reused: with 90 slots, frame 90 lands where
    // frame 0 was. firstms moves along to the frame that is now oldest.
    if (inRing(frames) >= frames.getRCount() && frames.getPresent()){
      frames.dropRecords(1);
      trk->track.setInt(trk->trackFirstmsField, frames.getInt(trk->framesTimeField, frames.getDeleted()));
    }
    frames.setInt(trk->framesTimeField, packTime, E);
    char *to = frames.getPointer(trk->framesDataField, E);
    uint64_t room = trk->framesDataField.size;
    // Data longer than the field is cut to the field's size.
    if (to && data){memcpy(to, data, dataLen < room ? dataLen : room);}
    frames.appendRecords(1);
    // Unlike with packets, a frame that was refused above does not reach the jitter timer.
    setMinKeepAway(trackIdx, jitterTimers[trackIdx].notePacket(packTime));
    trk->track.setInt(trk->trackLastmsField, packTime);
    trk->track.setInt(trk->trackNowmsField, packTime);
    if (trk->fpsEstimator.addTimestamp(packTime)){setEfpks(trackIdx, trk->fpsEstimator.fpks);}
    setLastUpdated(trackIdx);
  }

  void Meta::setNowms(uint64_t trackIdx, uint64_t nowms){
    Track *trk = loadedTrack(trackIdx);
    if (!trk){return;}
    // Only moves nowms forward; an equal or lower value is ignored.
    if (nowms > trk->track.getInt(trk->trackNowmsField)){trk->track.setInt(trk->trackNowmsField, nowms);}
  }

  // Removes the oldest key with its parts, then the fragment and page bookkeeping that depended on
  // it. False means that nothing was removed.
  bool Meta::deleteFirstKey(uint64_t trackIdx){
    // If the reload replaced the metadata, nothing is removed in this call, and a later call
    // starts from the new tables.
    if (!isMemory && reloadIfChanged()){
      MEDIUM_MSG("Metadata just got replaced, delaying deletion of key a bit");
      return false;
    }
    Track *trk = loadedTrack(trackIdx);
    if (!trk){return false;}
    Util::RelAccX &keys = trk->keys, &parts = trk->parts;
    // The record table ends the process when asked to drop what it lacks.
    if (!keys.isReady() || !inRing(keys) || !keys.getPresent()){
      WARN_MSG("Track %zu has no key to delete", (size_t)trackIdx);
      return false;
    }
    // The key's number and part count are read before the drops, since dropFirstPage needs both
    // afterwards.
    uint64_t k = keys.getDeleted();
    uint64_t n = keys.getInt(trk->keyPartsField, k);
    uint64_t have = parts.isReady() ? parts.getPresent() : 0;
    if (n > have){
      WARN_MSG("Key %llu of track %zu counts %llu parts, but only %llu are present", (unsigned long long)k,
               (size_t)trackIdx, (unsigned long long)n, (unsigned long long)have);
      // Lowered because dropping more parts than are present would end the process.
      n = have;
    }
    DONTEVEN_MSG("Deleting parts: %llu->%llu del'd, %zu pres", (unsigned long long)parts.getDeleted(),
                 (unsigned long long)(parts.getDeleted() + n), (size_t)parts.getPresent());
    parts.dropRecords((uint32_t)n);
    DONTEVEN_MSG("Deleting key: %llu->%llu del'd, %zu pres", (unsigned long long)k, (unsigned long long)(k + 1),
                 (size_t)keys.getPresent());
    keys.dropRecords(1);

    Util::RelAccX &frags = trk->fragments;
    if (frags.isReady() && inRing(frags) && frags.getPresent()){
      uint64_t f = frags.getDeleted();
      // A fragment goes as soon as it loses its first key: if it holds keys 10 to 12, deleting key
      // 10 drops it although 11 and 12 stay.
      if (frags.getInt(trk->fragmentFirstKeyField, f) < keys.getDeleted()){
        FragmentSums &sums = sumsOf(trackIdx, *trk);
        // The newest fragment was never added to the sums, so only an older one is taken out. The
        // subtractions stop at 0 so they cannot wrap.
        if (f + 1 < frags.getEndPos()){
          uint64_t s = frags.getInt(trk->fragmentSizeField, f), d = frags.getInt(trk->fragmentDurationField, f);
          sums.size = sums.size > s ? sums.size - s : 0;
          sums.duration = sums.duration > d ? sums.duration - d : 0;
        }
        frags.dropRecords(1);
        noteSums(sums, *trk);
        setMissedFragments(trackIdx, getMissedFragments(trackIdx) + 1);
      }
    }
    // When the last key is gone there is no new start time to read, so firstms keeps its value.
    if (inRing(keys)){trk->track.setInt(trk->trackFirstmsField, keys.getInt(trk->keyTimeField, keys.getDeleted()));}
    if (trk->pages.isReady() && inRing(trk->pages) && trk->pages.getPresent()){dropFirstPage(trackIdx, *trk, k, n);}
    return true;
  }

  // Takes the removed key off the oldest page entry, and drops the entry once it holds no later
  // key.
  void Meta::dropFirstPage(uint64_t idx, Track &trk, uint64_t key, uint64_t parts){
    Util::RelAccX &pages = trk.pages;
    uint64_t q = pages.getDeleted();
    uint64_t count = (uint32_t)pages.getInt("keycount", q);
    uint64_t first = (uint32_t)pages.getInt(trk.pageFirstKeyField, q);
    // A first page that starts after the removed key does not hold it.
    if (first > key){return;}
    // The page covers keys first to first + count - 1. With first 10 and count 5, removing key 10
    // leaves later keys (15 > 11), while removing key 14 does not (15 > 15 fails) and the entry is
    // dropped.
    if (first + count > key + 1){
      // An entry with avail set is left as it is until its last key goes; one without is moved on
      // by a key, so first 10 and count 5 become 11 and 4.
      if (pages.getInt(trk.pageAvailField, q)){return;}
      uint64_t held = pages.getInt("parts", q);
      pages.setInt("keycount", count - 1, q);
      pages.setInt("parts", held > parts ? held - parts : 0, q);
      pages.setInt(trk.pageFirstKeyField, key + 1, q);
      return;
    }
    // The shared page is named after the stream, the track and the entry's first key, so all this
    // has to happen before the entry is dropped. Only a page that was really opened is marked as
    // master.
    if (pages.getInt(trk.pageAvailField, q) && !isMemory && streamName.size()){
      char name[300];
      snprintf(name, sizeof name, "/VrnData%s@%zu_%u", streamName.c_str(), (size_t)idx, (unsigned)first);
      IPC::sharedPage data(name, 0, false, false);
      if (data.handle != -1){data.master = true;}
      data.close();
    }
    pages.dropRecords(1);
  }
}// namespace QVSC
