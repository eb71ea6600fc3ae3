#include "cache_scorelist.h"
#include <algorithm>

static const size_t minChunk = 1024;

uint64_t scoreKey(double score){
  double k = score * 1000000.0;
  if (k > 9223372036854775808.0){k = 9223372036854775808.0;}
  return (uint64_t)k;
}

bool ScoreList::earlier(const Entry &a, const Entry &b){
  if (a.key != b.key){return a.key < b.key;}
  return *a.path < *b.path;
}

void ScoreList::rebuild(const AttributeMap &map, uint64_t now){
  clear();
  entries.reserve(map.size());
  for (const auto &it : map){entries.push_back(Entry{scoreKey(it.second.score(now)), &it.first});}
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

const std::string &ScoreList::pop(){
  if (next == sortedEnd){sortNextChunk();}
  return *entries[next++].path;
}

void ScoreList::retire(AttributeMap::node_type &&node){
  if (empty()){return;}
  retired.push_back(std::move(node));
}

void ScoreList::clear(){
  entries.clear();
  entries.shrink_to_fit();
  next = sortedEnd = chunk = 0;
  retired.clear();
}

std::deque<std::pair<uint64_t, std::string>> sortedScoreList(const AttributeMap &map, uint64_t now){
  std::deque<std::pair<uint64_t, std::string>> list;
  for (const auto &it : map){list.emplace_back(scoreKey(it.second.score(now)), it.first);}
  std::sort(list.begin(), list.end());
  return list;
}
