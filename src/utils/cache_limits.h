/// \file cache_limits.h
/// The byte limit and the file-system-percentage limit of the cache.
#pragma once
#include <cstdint>
#include <string>

/// Byte limit; 0 = none.
extern uint64_t maxBytes;
/// Percentage of the file system; 0 = none.
extern double maxPercent;
/// Size of the file system holding the cache directory; 0 until read.
extern uint64_t fsSize;
/// maxPercent of fsSize; 0 = none.
extern uint64_t maxPercentBytes;

/// percent of bytes, truncated: 0 for a percentage not above 0, the
/// largest value when it does not fit in 64 bits.
uint64_t percentOfBytes(double percent, uint64_t bytes);
/// Refreshes fsSize and maxPercentBytes from the file system of dir.
void updateFsSize(const std::string &dir);
/// Asks clearCache for whatever exceeds each limit.
void enforceLimits();
