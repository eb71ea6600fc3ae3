/// \file cache_program.h
/// The cache utility's program: start-up, wipe mode and the resident loop
/// with its hit socket, hit flush, configuration poll and expiry timer.
#pragma once
#include "cache_scorelist.h"
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

/// Delay between hit flushes in ms. The executable never changes it; a test
/// program built around cacheUtilityMain shortens it to watch flushes happen.
extern uint64_t hitFlushIntervalMs;

/// The whole program; returns the exit status.
int cacheUtilityMain(int argc, char **argv);

/// Pending hit counts, path -> hits since the last flush.
typedef std::map<std::string, uint64_t> HitCounts;
/// Counts one hit datagram ({"hit": <path>}) for a path that is accounted,
/// so hits hold at most one counter per accounted file; a hit for any other
/// path is only counted in dropped.
void countHitDatagram(const char *data, size_t len, const AttributeMap &accounted, HitCounts &hits, size_t &dropped);
/// Writes the counted hits into the accounted files' attributes (decayed
/// frequency plus 1024 per hit, last decay now) and empties hits. Only
/// regular files with a single link are written.
void flushHitCounts(HitCounts &hits, uint64_t now);
/// Removes every accounted file of the stream; returns how many were removed.
size_t wipeStreamFiles(const std::string &stream);
