/// \file cache_scorelist.h
/// The eviction order: every accounted file keyed by its score at a given
/// time, lowest first, equal keys by path.
///
/// ScoreIndex keeps that order without scoring every file. A file's key is
/// scoreKey(F * (gentime + 1) / size) with F its decayed frequency truncated
/// to an integer. All frequencies halve at the same rate, so the untruncated
/// score f * c (c = (gentime + 1) / size) of every file whose last decay
/// lies behind the clock keeps its rank among the others: the index orders
/// those files by its logarithm at time zero. The truncation of F takes at
/// most one decayed hit, so a key lies in [U - w, U] where U = f * c *
/// 1,000,000 and w = c * 1,000,000. Files are kept in buckets of w within a
/// power of two; a bucket's next file bounds the keys of all its later
/// ones from below. A walk pulls files from the bucket with the lowest bound,
/// computes their exact keys, and hands out a pulled file as soon as its
/// key is below every bound. Files whose score is 0 at any time (no decay
/// time, no size, no frequency) or whose key reached 0 are kept by path
/// alone; files whose last decay lies ahead of the clock do not decay until
/// then and are scored exactly on every walk.
///
/// The index also keeps the files that have an expiry in the order of it,
/// so a clearing finds the expired ones and the next expiry without
/// looking at every file.
///
/// ScoreList is the full rebuild: every file scored, the front sorted in
/// chunks. The index falls back to it for a walk it cannot bound.
#pragma once
#include "lib/cache.h"
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

typedef std::unordered_map<std::string, cacheAttribute> AttributeMap;
typedef AttributeMap::value_type AttributeNode;

/// score * 1,000,000, capped at 2^63, truncated.
uint64_t scoreKey(double score);

class ScoreList{
public:
  /// Scores every record of map at now. The list points into map's nodes:
  /// they must stay until the next rebuild() or clear().
  void rebuild(const AttributeMap &map, uint64_t now);
  bool empty() const;
  size_t size() const;
  /// About this many entries will be taken next (sizes the next sorted chunk).
  void expect(size_t count);
  /// Takes the lowest entry off the list.
  const AttributeNode &pop();
  void clear();

private:
  struct Entry{
    uint64_t key;
    const AttributeNode *node;
  };
  static bool earlier(const Entry &a, const Entry &b);
  void sortNextChunk();
  std::vector<Entry> entries;
  size_t next = 0;      ///< first entry not taken yet
  size_t sortedEnd = 0; ///< entries [next, sortedEnd) are sorted and the lowest
  size_t chunk = 0;
};

/// A sorted sequence in blocks of at most 512 entries: searches, inserts and
/// erasures in O(log n) plus one block's move, at little more than the
/// entries' own size.
template <class T, class Less> class BlockIndex{
public:
  struct Cursor{
    size_t block = 0, pos = 0;
  };
  void insert(const T &v);
  /// Erases the entry equal to v; false when there is none.
  bool erase(const T &v);
  /// Replaces the contents by entries already in ascending order.
  void assign(const std::vector<T> &sorted);
  void clear();
  size_t size() const{return count;}
  bool empty() const{return !count;}
  Cursor begin() const{return Cursor();}
  bool atEnd(const Cursor &c) const{return c.block >= blocks.size();}
  const T &at(const Cursor &c) const{return blocks[c.block][c.pos];}
  void advance(Cursor &c) const;
  /// Bytes held, for the memory figures.
  size_t bytes() const;

private:
  static const size_t maxBlock = 512;
  size_t blockFor(const T &v) const;
  std::vector<std::vector<T>> blocks;
  size_t count = 0;
};

template <class T, class Less> inline size_t BlockIndex<T, Less>::blockFor(const T &v) const{
  size_t lo = 0, hi = blocks.size();
  while (lo < hi){
    size_t mid = (lo + hi) / 2;
    if (Less()(blocks[mid].back(), v)){
      lo = mid + 1;
    }else{
      hi = mid;
    }
  }
  return lo == blocks.size() ? lo - 1 : lo;
}

template <class T, class Less> inline void BlockIndex<T, Less>::insert(const T &v){
  if (blocks.empty()){
    blocks.emplace_back();
    blocks.back().reserve(maxBlock);
    blocks.back().push_back(v);
    count = 1;
    return;
  }
  size_t b = blockFor(v);
  if (blocks[b].size() == maxBlock){
    // Split in halves; each keeps room for the block's full size, so a
    // block never reallocates.
    std::vector<T> upper;
    upper.reserve(maxBlock);
    upper.assign(blocks[b].begin() + maxBlock / 2, blocks[b].end());
    blocks[b].resize(maxBlock / 2);
    blocks.insert(blocks.begin() + (long)b + 1, std::move(upper));
    if (Less()(blocks[b].back(), v)){++b;}
  }
  std::vector<T> &blk = blocks[b];
  blk.insert(std::lower_bound(blk.begin(), blk.end(), v, Less()), v);
  ++count;
}

template <class T, class Less> inline bool BlockIndex<T, Less>::erase(const T &v){
  if (blocks.empty()){return false;}
  size_t b = blockFor(v);
  std::vector<T> &blk = blocks[b];
  auto it = std::lower_bound(blk.begin(), blk.end(), v, Less());
  if (it == blk.end() || Less()(v, *it)){return false;}
  blk.erase(it);
  --count;
  if (blk.empty()){
    blocks.erase(blocks.begin() + (long)b);
  }else if (b + 1 < blocks.size() && blk.size() + blocks[b + 1].size() <= maxBlock / 2){
    blk.insert(blk.end(), blocks[b + 1].begin(), blocks[b + 1].end());
    blocks.erase(blocks.begin() + (long)b + 1);
  }
  return true;
}

template <class T, class Less> inline void BlockIndex<T, Less>::assign(const std::vector<T> &sorted){
  clear();
  // Three quarters full: room to insert before the first split.
  const size_t fill = maxBlock * 3 / 4;
  for (size_t i = 0; i < sorted.size(); i += fill){
    blocks.emplace_back();
    blocks.back().reserve(maxBlock);
    blocks.back().assign(sorted.begin() + (long)i, sorted.begin() + (long)std::min(sorted.size(), i + fill));
  }
  count = sorted.size();
}

template <class T, class Less> inline void BlockIndex<T, Less>::clear(){
  blocks.clear();
  blocks.shrink_to_fit();
  count = 0;
}

template <class T, class Less> inline void BlockIndex<T, Less>::advance(Cursor &c) const{
  if (++c.pos < blocks[c.block].size()){return;}
  ++c.block;
  c.pos = 0;
}

template <class T, class Less> inline size_t BlockIndex<T, Less>::bytes() const{
  size_t b = blocks.capacity() * sizeof(std::vector<T>);
  for (const std::vector<T> &blk : blocks){b += blk.capacity() * sizeof(T);}
  return b;
}

class ScoreIndex{
public:
  /// Keeps node in the order; node is the accounting's own entry and stays
  /// put until remove(). now decides whether its decay lies ahead.
  void add(const AttributeNode &node, uint64_t now);
  /// Forgets node; its record must be the one it was added with.
  void remove(const AttributeNode &node);
  /// Forgets everything; the next walk builds the index from the map.
  void invalidate();
  bool valid() const{return isValid;}
  size_t size() const{return count;}
  /// Hands the accounted files to take in the order of their keys at time
  /// at, lowest first, until take returns false or all were handed out.
  /// take must not change the accounting. Builds the index first when it is
  /// not valid or does not hold every record of map. expected: about how
  /// many files will be taken (sizes the sorted chunks of a fallback).
  void walk(const AttributeMap &map, uint64_t at, size_t expected,
            const std::function<bool(const AttributeNode &)> &take);
  /// Hands take every file of map whose expiry is not 0 and not after now,
  /// and returns the earliest expiry after now (0 = none). take must not
  /// change the accounting. Builds the index like walk().
  uint64_t expired(const AttributeMap &map, uint64_t now, const std::function<void(const AttributeNode &)> &take);
  /// Bytes the index holds, for the memory figures.
  size_t bytes() const;

  /// What the walks did, for tests and benchmarks.
  struct Stats{
    uint64_t walks = 0;     ///< walks through the index
    uint64_t fallbacks = 0; ///< walks that scored every file instead
    uint64_t builds = 0;    ///< times the index was built from the map
    uint64_t scored = 0;    ///< exact keys computed by the walks
  };
  Stats stats;

private:
  struct Ordered{
    double rank; ///< log2 of the untruncated score at time zero
    const AttributeNode *node;
  };
  struct RankLess{
    bool operator()(const Ordered &a, const Ordered &b) const;
  };
  struct Expiring{
    uint64_t expiry;
    const AttributeNode *node;
    bool operator<(const Expiring &o) const{return expiry != o.expiry ? expiry < o.expiry : node < o.node;}
  };
  struct PathLess{
    bool operator()(const AttributeNode *a, const AttributeNode *b) const{return a->first < b->first;}
  };
  enum class Kind{zero, ahead, decaying};
  static const int bucketCount = 160;
  static Kind kindOf(const cacheAttribute &rec, uint64_t now);
  static int bucketOf(const cacheAttribute &rec);
  static double rankOf(const cacheAttribute &rec);
  void build(const AttributeMap &map, uint64_t now);
  void fallback(const AttributeMap &map, uint64_t at, size_t expected,
                const std::function<bool(const AttributeNode &)> &take);
  void walkIndex(uint64_t at, const std::function<bool(const AttributeNode &)> &take);
  void addDecaying(const AttributeNode &node);

  void ensureBuilt(const AttributeMap &map, uint64_t now);
  BlockIndex<Expiring, std::less<Expiring>> expiries;
  BlockIndex<const AttributeNode *, PathLess> zero;
  std::set<const AttributeNode *, PathLess> ahead;
  std::vector<BlockIndex<Ordered, RankLess>> buckets = std::vector<BlockIndex<Ordered, RankLess>>(bucketCount);
  size_t count = 0;
  bool isValid = false;
  /// No walk may look at a time before this: the latest decay time of a
  /// decaying file and the latest walk that moved files to zero.
  uint64_t notBefore = 0;
};

/// The same order built the plain way: a double-ended queue of (key, path)
/// copies, fully sorted. The reference for the faster orders.
std::deque<std::pair<uint64_t, std::string>> sortedScoreList(const AttributeMap &map, uint64_t now);
