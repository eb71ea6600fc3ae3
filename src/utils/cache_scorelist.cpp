#include "cache_scorelist.h"
#include <algorithm>
#include <cmath>
#include <queue>

static const size_t minChunk = 1024;
static const double halfLifeMs = 259200000.0;
static const double keyCap = 9223372036854775808.0;

uint64_t scoreKey(double score){
  double k = score * 1000000.0;
  if (k > keyCap){k = keyCap;}
  return (uint64_t)k;
}

bool ScoreList::earlier(const Entry &a, const Entry &b){
  if (a.key != b.key){return a.key < b.key;}
  return a.node->first < b.node->first;
}

void ScoreList::rebuild(const AttributeMap &map, uint64_t now){
  clear();
  entries.reserve(map.size());
  for (const auto &it : map){entries.push_back(Entry{scoreKey(it.second.score(now)), &it});}
}

bool ScoreList::empty() const{return next == entries.size();}

size_t ScoreList::size() const{return entries.size() - next;}

void ScoreList::expect(size_t count){chunk = count;}

void ScoreList::sortNextChunk(){
  auto from = entries.begin() + sortedEnd;
  size_t rest = entries.size() - sortedEnd;
  size_t k = std::max(chunk, minChunk);
  if (k >= rest / 2){
    std::sort(from, entries.end(), earlier);
    sortedEnd = entries.size();
    return;
  }
  // The k lowest to the front, then only those sorted; whatever follows is
  // no lower than any of them.
  std::nth_element(from, from + k, entries.end(), earlier);
  std::sort(from, from + k, earlier);
  sortedEnd += k;
  chunk = k * 2;
}

const AttributeNode &ScoreList::pop(){
  if (next == sortedEnd){sortNextChunk();}
  return *entries[next++].node;
}

void ScoreList::clear(){
  entries.clear();
  entries.shrink_to_fit();
  next = sortedEnd = chunk = 0;
}

bool ScoreIndex::RankLess::operator()(const Ordered &a, const Ordered &b) const{
  if (a.rank != b.rank){return a.rank < b.rank;}
  return a.node->first < b.node->first;
}

// Scores of these are 0 at every time.
static bool alwaysZero(const cacheAttribute &rec){return !rec.lastdecay || !rec.size || !rec.frequency;}

ScoreIndex::Kind ScoreIndex::kindOf(const cacheAttribute &rec, uint64_t now){
  if (alwaysZero(rec)){return Kind::zero;}
  return rec.lastdecay > now ? Kind::ahead : Kind::decaying;
}

// The power of two below w = (gentime + 1) * 1,000,000 / size, the most a
// key can lose to the truncation of the decayed frequency.
int ScoreIndex::bucketOf(const cacheAttribute &rec){
  double w = ((double)rec.gentime + 1.0) * 1000000.0 / (double)rec.size;
  int b = std::ilogb(w) + bucketCount / 2;
  return std::min(std::max(b, 0), bucketCount - 1);
}

// log2 of frequency * (gentime + 1) / size * 2^(lastdecay / half-life): the
// untruncated score at any time t after lastdecay is 2^(rank - t / half-life).
double ScoreIndex::rankOf(const cacheAttribute &rec){
  return std::log2((double)rec.frequency) + std::log2((double)rec.gentime + 1.0) - std::log2((double)rec.size) +
         (double)rec.lastdecay / halfLifeMs;
}

void ScoreIndex::addDecaying(const AttributeNode &node){
  buckets[bucketOf(node.second)].insert(Ordered{rankOf(node.second), &node});
  notBefore = std::max(notBefore, node.second.lastdecay);
}

void ScoreIndex::add(const AttributeNode &node, uint64_t now){
  if (!isValid){return;}
  if (node.second.expiry){expiries.insert(Expiring{node.second.expiry, &node});}
  switch (kindOf(node.second, now)){
  case Kind::zero: zero.insert(&node); break;
  case Kind::ahead: ahead.insert(&node); break;
  case Kind::decaying: addDecaying(node); break;
  }
  ++count;
}

void ScoreIndex::remove(const AttributeNode &node){
  if (!isValid){return;}
  const cacheAttribute &rec = node.second;
  bool found;
  if (alwaysZero(rec)){
    found = zero.erase(&node);
  }else{
    // Ahead, decaying, or moved to zero by a walk once its key reached 0.
    found = ahead.erase(&node) || buckets[bucketOf(rec)].erase(Ordered{rankOf(rec), &node}) || zero.erase(&node);
  }
  if (rec.expiry){found = expiries.erase(Expiring{rec.expiry, &node}) && found;}
  if (!found){
    // Not what was added: start afresh rather than walk a wrong order.
    invalidate();
    return;
  }
  --count;
}

void ScoreIndex::invalidate(){
  expiries.clear();
  zero.clear();
  ahead.clear();
  for (auto &b : buckets){b.clear();}
  count = 0;
  notBefore = 0;
  isValid = false;
}

void ScoreIndex::build(const AttributeMap &map, uint64_t now){
  invalidate();
  std::vector<const AttributeNode *> zeros;
  std::vector<std::vector<Ordered>> ranked(bucketCount);
  std::vector<Expiring> expiring;
  for (const auto &node : map){
    if (node.second.expiry){expiring.push_back(Expiring{node.second.expiry, &node});}
    switch (kindOf(node.second, now)){
    case Kind::zero: zeros.push_back(&node); break;
    case Kind::ahead: ahead.insert(&node); break;
    case Kind::decaying:
      ranked[bucketOf(node.second)].push_back(Ordered{rankOf(node.second), &node});
      notBefore = std::max(notBefore, node.second.lastdecay);
      break;
    }
  }
  std::sort(expiring.begin(), expiring.end());
  expiries.assign(expiring);
  std::sort(zeros.begin(), zeros.end(), PathLess());
  zero.assign(zeros);
  for (int b = 0; b < bucketCount; ++b){
    std::sort(ranked[b].begin(), ranked[b].end(), RankLess());
    buckets[b].assign(ranked[b]);
  }
  count = map.size();
  isValid = true;
  ++stats.builds;
}

// A key that no file of a bucket from the one of this rank on falls below
// at atHalfLives (the time in half-lives).
// The margins cover the rounding of the rank, of the clock's share and of
// the score's own arithmetic (a few parts in 10^16 each, growing with the
// magnitudes, which walk() keeps below 10^6 half-lives).
static uint64_t lowestKey(double rank, int bucket, double atHalfLives){
  double x = rank - atHalfLives;
  if (x > 80){return (uint64_t)keyCap;}
  double u = std::exp2(x) * 1000000.0 * (1 - 4e-9);
  double loss = std::ldexp(1.0000001, bucket - 80 + 1);
  double lb = (u - loss) * (1 - 4e-9) - 2;
  if (!(lb > 0)){return 0;}
  if (lb >= keyCap){return (uint64_t)keyCap;}
  return (uint64_t)lb;
}

namespace{
  struct Candidate{
    uint64_t key;
    const AttributeNode *node;
    bool operator>(const Candidate &o) const{
      if (key != o.key){return key > o.key;}
      return node->first > o.node->first;
    }
  };
  template <class Cursor> struct Head{
    uint64_t bound;
    int bucket;
    Cursor cur;
    bool operator>(const Head &o) const{return bound > o.bound;}
  };
}// namespace

void ScoreIndex::walkIndex(uint64_t at, const std::function<bool(const AttributeNode &)> &take){
  typedef BlockIndex<Ordered, RankLess>::Cursor Cursor;
  double s = (double)at / halfLifeMs;
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> cands;
  for (const AttributeNode *n : ahead){cands.push(Candidate{scoreKey(n->second.score(at)), n});}
  stats.scored += ahead.size();
  std::priority_queue<Head<Cursor>, std::vector<Head<Cursor>>, std::greater<Head<Cursor>>> heads;
  for (int b = 0; b < bucketCount; ++b){
    if (buckets[b].empty()){continue;}
    Cursor c = buckets[b].begin();
    heads.push(Head<Cursor>{lowestKey(buckets[b].at(c).rank, b, s), b, c});
  }
  std::vector<std::pair<int, Ordered>> reachedZero;
  auto zc = zero.begin();
  while (true){
    // The lowest known key: the next zero-score file or the best candidate.
    const AttributeNode *best = 0;
    uint64_t bestKey = 0;
    bool fromZero = false;
    if (!zero.atEnd(zc)){
      best = zero.at(zc);
      fromZero = true;
    }
    if (!cands.empty() && (!best || Candidate{bestKey, best} > cands.top())){
      best = cands.top().node;
      bestKey = cands.top().key;
      fromZero = false;
    }
    if (best && (heads.empty() || bestKey < heads.top().bound)){
      if (fromZero){
        zero.advance(zc);
      }else{
        cands.pop();
      }
      if (!take(*best)){break;}
      continue;
    }
    if (heads.empty()){break;}
    Head<Cursor> h = heads.top();
    heads.pop();
    const Ordered &e = buckets[h.bucket].at(h.cur);
    uint64_t key = scoreKey(e.node->second.score(at));
    ++stats.scored;
    cands.push(Candidate{key, e.node});
    if (!key){reachedZero.emplace_back(h.bucket, e);}
    buckets[h.bucket].advance(h.cur);
    if (buckets[h.bucket].atEnd(h.cur)){continue;}
    h.bound = lowestKey(buckets[h.bucket].at(h.cur).rank, h.bucket, s);
    heads.push(h);
  }
  // Keys never rise once the decay started: a key of 0 stays 0.
  for (auto &z : reachedZero){
    buckets[z.first].erase(z.second);
    zero.insert(z.second.node);
  }
  if (!reachedZero.empty()){notBefore = std::max(notBefore, at);}
  for (auto it = ahead.begin(); it != ahead.end();){
    if ((*it)->second.lastdecay > at){
      ++it;
      continue;
    }
    addDecaying(**it);
    it = ahead.erase(it);
  }
}

void ScoreIndex::fallback(const AttributeMap &map, uint64_t at, size_t expected,
                          const std::function<bool(const AttributeNode &)> &take){
  ++stats.fallbacks;
  stats.scored += map.size();
  ScoreList list;
  list.rebuild(map, at);
  list.expect(expected);
  while (!list.empty() && take(list.pop())){}
}

void ScoreIndex::ensureBuilt(const AttributeMap &map, uint64_t now){
  if (!isValid || count != map.size()){build(map, now);}
}

uint64_t ScoreIndex::expired(const AttributeMap &map, uint64_t now,
                             const std::function<void(const AttributeNode &)> &take){
  ensureBuilt(map, now);
  for (auto c = expiries.begin(); !expiries.atEnd(c); expiries.advance(c)){
    const Expiring &e = expiries.at(c);
    if (e.expiry > now){return e.expiry;}
    take(*e.node);
  }
  return 0;
}

void ScoreIndex::walk(const AttributeMap &map, uint64_t at, size_t expected,
                      const std::function<bool(const AttributeNode &)> &take){
  ensureBuilt(map, at);
  // The index holds its order only from its latest decay time on, and its
  // bounds only while times stay below 10^6 half-lives (about the year
  // 10,000): otherwise every file is scored.
  if (at < notBefore || (double)at / halfLifeMs > 1e6){
    fallback(map, at, expected, take);
    return;
  }
  ++stats.walks;
  walkIndex(at, take);
}

size_t ScoreIndex::bytes() const{
  size_t b = expiries.bytes() + zero.bytes() + ahead.size() * 48 + buckets.capacity() * sizeof(buckets[0]);
  for (const auto &bk : buckets){b += bk.bytes();}
  return b;
}

std::deque<std::pair<uint64_t, std::string>> sortedScoreList(const AttributeMap &map, uint64_t now){
  std::deque<std::pair<uint64_t, std::string>> list;
  for (const auto &it : map){list.emplace_back(scoreKey(it.second.score(now)), it.first);}
  std::sort(list.begin(), list.end());
  return list;
}
