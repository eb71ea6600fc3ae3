/// \file cache_accounting.h
/// The utility's in-memory accounting of the cache directory: one record per
/// cached file and the sum of their sizes.
#pragma once
#include "cache_scorelist.h"
#include "lib/ev.h"
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

/// Full path (cache directory + "xx/y/name") -> record.
extern AttributeMap &attributeMap;
/// Sum of the sizes in attributeMap; never below 0.
extern uint64_t currentSize;
/// Guards attributeMap, currentSize, scoreList, lastScoreComputation, unreadableDirs.
extern std::mutex attributeMutex;
/// Earliest known pending expiry (ms since the epoch); main thread only.
extern uint64_t nextExpiry;
/// Id of the expiry timer, -1 while there is none; main thread only.
extern int32_t expiryInterval;
/// The time the eviction order is taken at; 0 = at the next clearing.
extern uint64_t lastScoreComputation;
/// The eviction order, kept in step with attributeMap.
extern ScoreIndex scoreList;
/// The clock of the accounting and the eviction (Util::currentUnixMs);
/// tests set their own.
extern uint64_t (*cacheNow)();
/// Folders (ending in "/") a scan could not read since the last rebuild.
extern std::set<std::string> unreadableDirs;
/// The utility's event loop; the accounting and the eviction only move the
/// expiry timer (expiryInterval) on it.
extern Event::Loop evLp;

/// Adds or replaces the record of one cached file; with a null record it is
/// read from the file. Paths outside the layout are never accounted.
void accountFile(const std::string &path, const cacheAttribute *rec);
/// Forgets one file.
void unaccountFile(const std::string &path);
/// Accounts every entry of a scanned map; the map is emptied (its records
/// are moved into the accounting, not copied).
void mergeScan(AttributeMap &map);
/// mergeScan without moving the expiry timer, for the restore's workers:
/// returns the earliest expiry among the records (0 = none), for the main
/// thread to hand to lowerNextExpiry.
uint64_t mergeRecords(AttributeMap &map);

/// Lowers nextExpiry to expiry when that is earlier and moves the timer.
void lowerNextExpiry(uint64_t expiry);
/// Reschedules the expiry timer (when there is one) to nextExpiry.
void rescheduleExpiryTimer();
/// a - b, or 0 when b is larger.
uint64_t subtractFloor(uint64_t a, uint64_t b);
/// a + b, or the largest value when the sum does not fit (sparse files may
/// claim sizes that add up past 64 bits).
uint64_t addSaturated(uint64_t a, uint64_t b);

/// Empties the accounting (records, score index, size); the expiry timer's
/// state stays.
void forgetRecords();
/// Back to the start state: empty accounting, nextExpiry one hour from now,
/// expiryInterval -1 (a timer on evLp is left alone). For tests.
void resetAccounting();
