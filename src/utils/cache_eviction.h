/// \file cache_eviction.h
/// Removing cached files: expired ones first, then the lowest scores.
#pragma once
#include <cstdint>
#include <set>
#include <string>

/// Removes every expired file and, when bytes is not 0, at least that many
/// bytes of the lowest-scoring files. True when it did what was asked; a
/// request larger than the cache removes nothing and gives false.
bool clearCache(uint64_t bytes);
/// Deletes the accounted files among paths (unlinkat in their level-2
/// folder) and returns their accounted bytes. attributeMutex must be held.
uint64_t removeFiles(const std::set<std::string> &paths);
