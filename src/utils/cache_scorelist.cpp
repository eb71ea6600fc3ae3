#include "cache_scorelist.h"
#include <algorithm>

uint64_t scoreKey(double score){
  double k = score * 1000000.0;
  if (k > 9223372036854775808.0){k = 9223372036854775808.0;}
  return (uint64_t)k;
}

bool ScoreList::later(const Entry &a, const Entry &b){
  if (a.key != b.key){return a.key > b.key;}
  return *a.path > *b.path;
}

void ScoreList::rebuild(const AttributeMap &map, uint64_t now){
  clear();
  heap.reserve(map.size());
  for (const auto &it : map){heap.push_back(Entry{scoreKey(it.second.score(now)), &it.first});}
  std::make_heap(heap.begin(), heap.end(), later);
}

bool ScoreList::empty() const{return heap.empty();}

size_t ScoreList::size() const{return heap.size();}

const std::string &ScoreList::pop(){
  std::pop_heap(heap.begin(), heap.end(), later);
  const std::string *path = heap.back().path;
  heap.pop_back();
  return *path;
}

void ScoreList::retire(AttributeMap::node_type &&node){
  if (heap.empty()){return;}
  retired.push_back(std::move(node));
}

void ScoreList::clear(){
  heap.clear();
  heap.shrink_to_fit();
  retired.clear();
}

std::deque<std::pair<uint64_t, std::string>> sortedScoreList(const AttributeMap &map, uint64_t now){
  std::deque<std::pair<uint64_t, std::string>> list;
  for (const auto &it : map){list.emplace_back(scoreKey(it.second.score(now)), it.first);}
  std::sort(list.begin(), list.end());
  return list;
}
