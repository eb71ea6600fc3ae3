/// \file cache_scorelist.h
/// The eviction order: every accounted file keyed by its score, lowest
/// first, equal keys by path. The list holds pointers to the accounting's
/// own keys and sorts only the front it is asked for: each time the sorted
/// part runs out, the next chunk of lowest entries is selected in linear
/// time and sorted, so a clearing that evicts a few files does not pay for
/// sorting all of them.
#pragma once
#include "lib/cache.h"
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

typedef std::unordered_map<std::string, cacheAttribute> AttributeMap;

/// score * 1,000,000, capped at 2^63, truncated.
uint64_t scoreKey(double score);

class ScoreList{
public:
  /// Scores every record of map at now. The list points into map's keys: the
  /// map may gain or lose records only through retire() until the next
  /// rebuild() or clear().
  void rebuild(const AttributeMap &map, uint64_t now);
  bool empty() const;
  size_t size() const;
  /// About this many entries will be taken next (sizes the next sorted chunk).
  void expect(size_t count);
  /// Takes the lowest entry off the list and returns its path.
  const std::string &pop();
  /// Keeps a record erased from the map alive while the list may still point
  /// to its key; freed by the next rebuild() or clear().
  void retire(AttributeMap::node_type &&node);
  void clear();

private:
  struct Entry{
    uint64_t key;
    const std::string *path;
  };
  static bool earlier(const Entry &a, const Entry &b);
  void sortNextChunk();
  std::vector<Entry> entries;
  size_t next = 0;      ///< first entry not taken yet
  size_t sortedEnd = 0; ///< entries [next, sortedEnd) are sorted and the lowest
  size_t chunk = 0;
  std::vector<AttributeMap::node_type> retired;
};

/// The same order built the plain way: a double-ended queue of (key, path)
/// copies, fully sorted. Kept as the reference for the faster list.
std::deque<std::pair<uint64_t, std::string>> sortedScoreList(const AttributeMap &map, uint64_t now);
