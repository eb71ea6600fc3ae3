/// \file index_invariants.h
/// What must hold of a track's index after every packet its writer indexes
/// and every key it removes; header-only, so the fuzzers use it too.
#pragma once
#include "lib/qvsc.h"
#include <cstdint>
#include <string>

namespace TestSupport{
  /// The first broken rule of track idx, "" when all hold. With live set the
  /// newest fragment keeps duration 0; otherwise it runs to lastms.
  inline std::string brokenIndexRule(const QVSC::Meta &m, size_t idx, bool live){
    // Nothing below reads keys, parts or fragments unless the track is loaded.
    const QVSC::Track *t = m.loadedTrack(idx);
    if (!t){return "track not loaded";}
    QVSC::Keys keys(*t);
    QVSC::Parts parts(*t);
    QVSC::Fragments frags(t->fragments);
    uint64_t lastms = t->track.getInt(t->trackLastmsField);
    if (t->track.getInt(t->trackNowmsField) < lastms){return "nowms below lastms";}
    uint64_t kFirst = keys.getFirstValid(), kEnd = keys.getEndValid();
    // The end numbers are exclusive, so equal bounds mean no keys. Leaving here also keeps kEnd -
    // 1 below from naming a key that does not exist.
    if (kFirst == kEnd){return parts.getValidCount() ? "parts without keys" : "";}
    if (keys.getFirstPart(kFirst) != parts.getFirstValid()){return "first key does not start at the first part";}
    if (keys.getFirstPart(kEnd - 1) + keys.getParts(kEnd - 1) != parts.getEndValid()){
      return "last key does not end at the last part";
    }
    if (t->track.getInt(t->trackFirstmsField) != keys.getTime(kFirst)){return "firstms is not the first key's time";}
    if (lastms < keys.getTime(kEnd - 1)){return "lastms before the newest key";}
    for (uint64_t k = kFirst; k < kEnd; ++k){
      if (keys.getNumber(k) != k){return "key number is not its record number";}
      uint64_t sum = 0, fp = keys.getFirstPart(k), n = keys.getParts(k);
      bool closed = k + 1 < kEnd;
      // A closed key adds up all its parts, the newest key all but its last, because its span
      // stops at lastms, where the last part starts. With fp 10 and n 3, a closed key sums parts
      // 10, 11 and 12, the newest one 10 and 11.
      for (uint64_t p = fp; p + (closed ? 0 : 1) < fp + n; ++p){sum += parts.getDuration(p);}
      uint64_t span = closed ? keys.getTime(k + 1) - keys.getTime(k) : lastms - keys.getTime(k);
      if (keys.getDuration(k) != (uint32_t)span){return "key duration is not the time to the next key";}
      // Compared modulo 65536: a span of 70000 matches any sum that also leaves 4464.
      if ((uint16_t)sum != (uint16_t)span){return "part durations do not add up to the key's";}
      if (closed && keys.getFirstPart(k + 1) != fp + n){return "key does not start where the one before ends";}
    }
    uint64_t fFirst = frags.getFirstValid(), fEnd = frags.getEndValid();
    for (uint64_t f = fFirst; f < fEnd; ++f){
      uint64_t first = frags.getFirstKey(f), count = frags.getKeycount(f);
      // Has to come before the time and part lookups below, which use first as a key number.
      if (first < kFirst || first >= kEnd){return "fragment starts at a key that is not present";}
      bool closed = f + 1 < fEnd;
      uint64_t next = closed ? frags.getFirstKey(f + 1) : kEnd;
      // next is exclusive, so keys 4 and 5 with next at 6 must give a count of 2, compared in 16
      // bits.
      if ((uint16_t)(next - first) != (uint16_t)count){return "fragment key count is not the keys up to the next";}
      uint64_t span = closed ? keys.getTime(next) - keys.getTime(first) : (live ? 0 : lastms - keys.getTime(first));
      if (frags.getDuration(f) != (uint32_t)span){return "fragment duration is not its span";}
      uint64_t size = 0;
      // Runs from the first part of the first key to the end of the last key's parts. If key next
      // - 1 starts at part 20 and has 3 parts, part 22 is the last one added.
      for (uint64_t p = keys.getFirstPart(first); p < keys.getFirstPart(next - 1) + keys.getParts(next - 1); ++p){
        size += parts.getSize(p);
      }
      if (frags.getSize(f) != (uint32_t)size){return "fragment size is not the sum of its payloads";}
    }
    return "";
  }
}// namespace TestSupport
