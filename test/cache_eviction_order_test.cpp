// The eviction order kept in step with the accounting against the plain one:
// every file scored at the clearing's time, sorted by key and path. Random
// caches go through random accounting changes, clock steps and clearings;
// every clearing must mark the same files in the same order as a model of
// the score list that rebuilds and sorts.
#include "lib/defines.h"
#include "lib/timing.h"
#include "src/utils/cache_accounting.h"
#include "src/utils/cache_eviction.h"
#include "src/utils/cache_layout.h"
#include "src/utils/cache_limits.h"
#include "test/support/cache_tree.h"
#include <algorithm>
#include <cmath>
#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>

namespace{
  uint64_t fakeNow = 0;
  uint64_t fakeClock(){return fakeNow;}

  const uint64_t day = 86400000;
  const uint64_t keyCap = 9223372036854775808ull;

  // Records that reach the edges of the key: scores of 0 (no decay time,
  // no size, no frequency), small frequencies that decay across integers,
  // decay times ahead of the clock, keys at the 2^63 cap.
  class RecordMaker{
  public:
    explicit RecordMaker(uint64_t seed) : rng(seed){}
    uint64_t below(uint64_t n){return n ? rng() % n : 0;}
    bool chance(int percent){return (int)below(100) < percent;}
    // A number of milliseconds from seconds to days, spread on a log scale.
    uint64_t span(){return (uint64_t)std::exp2(10 + (double)below(1800) / 100.0);}

    cacheAttribute record(uint64_t now){
      cacheAttribute r;
      // Shared sizes and generation costs with small frequencies give
      // untruncated scores that differ and keys that tie.
      static const uint64_t sizes[] = {1000, 4096, 1 << 20};
      switch (below(10)){
      case 0: r.size = 0; break;
      case 1: r.size = 1 + below(16); break;
      case 2:
      case 3: r.size = 1000 + below(4000000); break;
      default: r.size = sizes[below(3)]; break;
      }
      switch (below(8)){
      case 0: r.frequency = 0; break;
      case 1: r.frequency = UINT64_MAX - below(2); break;
      case 2: r.frequency = 1ull << (40 + below(20)); break;
      case 3: r.frequency = 1024 * (1 + below(30)); break;
      default: r.frequency = 1 + below(40); break;
      }
      r.gentime = chance(10) ? UINT32_MAX : (uint32_t)below(chance(70) ? 2 : 2000);
      switch (below(10)){
      case 0: r.lastdecay = 0; break;
      case 1: r.lastdecay = now + span(); break;
      case 2: r.lastdecay = now; break;
      default: r.lastdecay = now - span(); break;
      }
      if (chance(10)){r.expiry = chance(50) ? now - span() : now + span();}
      return r;
    }
    std::string name(){
      // Few letters: many paths share their beginnings.
      std::string n;
      for (int i = 0, len = 1 + (int)below(6); i < len; ++i){n += (char)('a' + below(3));}
      return n;
    }

  private:
    std::mt19937_64 rng;
  };

  // The order built the plain way at time at, as paths.
  std::vector<std::string> plainOrder(const AttributeMap &map, uint64_t at){
    std::vector<std::string> order;
    for (auto &e : sortedScoreList(map, at)){order.push_back(e.second);}
    return order;
  }

  std::vector<std::string> indexOrder(ScoreIndex &index, const AttributeMap &map, uint64_t at, size_t take){
    std::vector<std::string> order;
    index.walk(map, at, take, [&](const AttributeNode &n){
      order.push_back(n.first);
      return order.size() < take;
    });
    return order;
  }
}// namespace

// The index alone, kept in step by add and remove over random changes and
// walked at random later times, gives the prefix of the sorted order.
TEST(EvictionOrder, IndexWalkMatchesTheSortedList){
  for (uint64_t seed = 1; seed <= 12; ++seed){
    RecordMaker mk(seed);
    uint64_t now = 1700000000000ull;
    AttributeMap map;
    ScoreIndex index;
    std::vector<std::string> paths;
    auto account = [&](const std::string &path, const cacheAttribute &r){
      auto it = map.find(path);
      if (it != map.end()){
        index.remove(*it);
        it->second = r;
      }else{
        it = map.emplace(path, r).first;
        paths.push_back(path);
      }
      index.add(*it, now);
    };
    // The last seeds fill buckets past one block of the index.
    int initial = seed > 10 ? 5000 : 300;
    for (int i = 0; i < initial; ++i){account("/c/" + mk.name() + std::to_string(i), mk.record(now));}
    // Equal records under several names: equal keys, ordered by path.
    for (int i = 0; i < 40; ++i){account("/c/" + mk.name() + "=" + std::to_string(i % 5), map.begin()->second);}
    for (int step = 0; step < 400; ++step){
      switch (mk.below(6)){
      case 0: account("/c/" + mk.name() + "+" + std::to_string(step), mk.record(now)); break;
      case 1:
        if (!paths.empty()){
          size_t i = mk.below(paths.size());
          auto it = map.find(paths[i]);
          if (it != map.end()){
            index.remove(*it);
            map.erase(it);
          }
          paths[i] = paths.back();
          paths.pop_back();
        }
        break;
      case 2:
        if (!paths.empty()){
          // A hit flush: the decayed frequency plus some hits, decayed from now.
          cacheAttribute r = map[paths[mk.below(paths.size())]];
          r.frequency = r.freq(now) + 1024 * mk.below(4);
          r.lastdecay = now;
          account(paths[mk.below(paths.size())], r);
        }
        break;
      default: now += mk.span(); break;
      }
      if (step % 4){continue;}
      size_t take = mk.chance(20) ? map.size() : 1 + mk.below(30);
      std::vector<std::string> want = plainOrder(map, now);
      want.resize(std::min(take, want.size()));
      ASSERT_EQ(indexOrder(index, map, now, take), want) << "seed " << seed << " step " << step;
    }
    EXPECT_EQ(index.stats.fallbacks, 0u);
    EXPECT_EQ(index.stats.builds, 1u);
    // Walking the prefix scores far fewer files than rebuilding the list.
    EXPECT_LT(index.stats.scored, index.stats.walks * map.size() / 2);
  }
}

// A clock stepped back behind what the index was kept at: that walk scores
// every file and still gives the sorted order.
TEST(EvictionOrder, ClockStepBackScoresEveryFile){
  RecordMaker mk(99);
  uint64_t now = 1700000000000ull;
  AttributeMap map;
  for (int i = 0; i < 200; ++i){map.emplace("/c/" + mk.name() + std::to_string(i), mk.record(now));}
  ScoreIndex index;
  std::vector<std::string> front = plainOrder(map, now);
  front.resize(50);
  ASSERT_EQ(indexOrder(index, map, now, 50), front);
  EXPECT_EQ(index.stats.fallbacks, 0u);
  uint64_t back = now - 3 * day;
  std::vector<std::string> want = plainOrder(map, back);
  EXPECT_EQ(indexOrder(index, map, back, map.size()), want);
  EXPECT_EQ(index.stats.fallbacks, 1u);
}

namespace{
  // The utility's clearCache over records of files that are not there (each
  // deletion finds ENOENT and counts), with the clock in the test's hands.
  class ClearingOrder : public ::testing::Test{
  protected:
    void SetUp() override{
      resetAccounting();
      maxBytes = 0;
      maxPercent = 0;
      fsSize = 1;
      maxPercentBytes = 0;
      fakeNow = 1700000000000ull;
      cacheNow = fakeClock;
      ASSERT_TRUE(openCacheRoot(t.dir()));
    }
    void TearDown() override{
      cacheNow = Util::currentUnixMs;
      resetAccounting();
      closeCacheRoot();
      Util::debugLevel = DLVL_INFO;
    }

    struct Marks{
      bool result = false;
      std::set<std::string> expired;
      std::vector<std::string> scored;
      bool operator==(const Marks &o) const{return result == o.result && expired == o.expired && scored == o.scored;}
    };

    // What the utility marks, read from its marking lines.
    Marks clearLogged(uint64_t bytes){
      Marks m;
      Util::debugLevel = DLVL_INSANE;
      testing::internal::CaptureStderr();
      m.result = clearCache(bytes);
      std::string out = testing::internal::GetCapturedStderr();
      Util::debugLevel = DLVL_WARN;
      const std::string mark = "Marking ";
      for (size_t p = out.find(mark); p != std::string::npos; p = out.find(mark, p + 1)){
        std::string line = out.substr(p + mark.size(), out.find('\n', p) - p - mark.size());
        size_t sz = line.find(" (size=");
        if (sz != std::string::npos){
          m.scored.push_back(line.substr(0, sz));
        }else{
          m.expired.insert(line.substr(0, line.find(" for deletion because it expired")));
        }
      }
      return m;
    }

    // The plain score list: (key, path) copies, rebuilt and sorted when the
    // accounting changed or an hour passed, consumed from the front.
    struct Model{
      AttributeMap files;
      uint64_t size = 0;
      uint64_t built = 0;
      uint64_t nextExpiry = 0;
      std::deque<std::pair<uint64_t, std::string>> list;

      void account(const std::string &path, const cacheAttribute &r){
        auto it = files.find(path);
        if (it != files.end()){size -= it->second.size;}
        files[path] = r;
        size += r.size;
        built = 0;
        if (r.expiry && r.expiry < nextExpiry){nextExpiry = r.expiry;}
      }
      void unaccount(const std::string &path){
        auto it = files.find(path);
        if (it == files.end()){return;}
        size -= it->second.size;
        files.erase(it);
        built = 0;
      }
      Marks clear(uint64_t bytes, uint64_t now){
        Marks m;
        if (size < bytes){return m;}
        nextExpiry = now + 3600000;
        if (files.empty()){return m;}
        uint64_t marked = 0;
        std::set<std::string> set;
        for (auto &f : files){
          if (f.second.expiry && f.second.expiry <= now){
            m.expired.insert(f.first);
            set.insert(f.first);
            marked += f.second.size;
          }else if (f.second.expiry && f.second.expiry < nextExpiry){
            nextExpiry = f.second.expiry;
          }
        }
        if (bytes){
          if (list.empty() || !built || now - built >= 3600000){
            list = sortedScoreList(files, now);
            built = now;
          }
          while (!list.empty() && marked < bytes){
            std::string path = list.front().second;
            list.pop_front();
            auto it = files.find(path);
            if (it == files.end()){continue;}
            if (set.insert(path).second){
              m.scored.push_back(path);
              marked += it->second.size;
            }
          }
        }
        uint64_t removed = 0;
        for (const std::string &p : set){
          removed += files[p].size;
          files.erase(p);
        }
        size -= removed;
        m.result = removed >= bytes;
        return m;
      }
    };

    CacheTree t;
  };
}// namespace

TEST_F(ClearingOrder, RandomCachesClearLikeTheSortedList){
  size_t clearings = 0, equalKeys = 0, capped = 0, zeros = 0, crossed = 0;
  for (uint64_t seed = 1; seed <= 24; ++seed){
    resetAccounting();
    fakeNow = 1700000000000ull;
    RecordMaker mk(seed * 1000);
    Model model;
    model.nextExpiry = nextExpiry;
    std::vector<std::string> paths;
    auto account = [&](const std::string &path, const cacheAttribute &r){
      if (!model.files.count(path)){paths.push_back(path);}
      model.account(path, r);
      accountFile(path, &r);
    };
    auto newPath = [&](){
      std::string l1 = std::string(1, (char)('a' + mk.below(2))) + "b";
      return t.dir() + l1 + "/c/" + mk.name() + std::to_string(paths.size());
    };
    for (int i = 0, n = 50 + (int)mk.below(400); i < n; ++i){account(newPath(), mk.record(fakeNow));}
    for (int i = 0; i < 20; ++i){account(newPath(), model.files.begin()->second);}
      // Decayed frequencies at the last clearing, to tell when a small one
    // crossed an integer since.
    std::map<std::string, uint64_t> lastFreq;
    for (int step = 0; step < 250; ++step){
      switch (mk.below(8)){
      case 0: account(newPath(), mk.record(fakeNow)); break;
      case 1:
        if (!paths.empty()){
          std::string p = paths[mk.below(paths.size())];
          model.unaccount(p);
          unaccountFile(p);
        }
        break;
      case 2:
        if (!paths.empty()){
          std::string p = paths[mk.below(paths.size())];
          auto it = model.files.find(p);
          if (it == model.files.end()){break;}
          cacheAttribute r = it->second;
          r.frequency = r.freq(fakeNow) + 1024 * mk.below(4);
          r.lastdecay = fakeNow;
          account(p, r);
        }
        break;
      case 3:
      case 4: fakeNow += mk.span(); break;
      default: {
        uint64_t bytes = 0;
        if (!mk.chance(15)){
          bytes = mk.chance(5) ? model.size + 1 : mk.below(model.size / (mk.chance(70) ? 50 : 3) + 1);
        }
        Marks want = model.clear(bytes, fakeNow);
        Marks got = clearLogged(bytes);
        ASSERT_TRUE(got == want) << "seed " << seed << " step " << step << ": " << got.scored.size() << " marked, "
                                 << want.scored.size() << " expected";
        ASSERT_EQ(currentSize, model.size);
        ASSERT_EQ(nextExpiry, model.nextExpiry);
        ASSERT_EQ(attributeMap.size(), model.files.size());
        ++clearings;
        auto keys = sortedScoreList(model.files, fakeNow);
        for (size_t i = 0; i + 1 < keys.size(); ++i){
          if (keys[i].first && keys[i].first == keys[i + 1].first){++equalKeys;}
          if (keys[i].first == keyCap){++capped;}
          if (!keys[i].first){++zeros;}
        }
        for (auto &f : model.files){
          uint64_t fr = f.second.freq(fakeNow);
          auto l = lastFreq.find(f.first);
          if (l != lastFreq.end() && l->second != fr && fr < 4){++crossed;}
          lastFreq[f.first] = fr;
        }
      }
      }
    }
  }
  EXPECT_GT(clearings, 300u);
  EXPECT_GT(equalKeys, 0u);
  EXPECT_GT(zeros, 0u);
  EXPECT_GT(crossed, 0u);
  EXPECT_GT(capped, 0u);
  EXPECT_GT(scoreList.stats.walks, 0u);
}

// Files at the 2^63 cap tie and go by path; a file whose decayed frequency
// falls from 1 to 0 joins the scores of 0 in path order.
TEST_F(ClearingOrder, CappedKeysAndFrequencyFallingToZero){
  uint64_t now = fakeNow;
  cacheAttribute capped, falling, none;
  capped.size = 1;
  capped.frequency = UINT64_MAX;
  capped.gentime = UINT32_MAX;
  capped.lastdecay = now;
  falling.size = 1000;
  falling.frequency = 2;
  falling.lastdecay = now;
  none.size = 1000;
  accountFile(t.dir() + "ab/c/z-cap", &capped);
  accountFile(t.dir() + "ab/c/a-cap", &capped);
  accountFile(t.dir() + "ab/c/m-falling", &falling);
  accountFile(t.dir() + "ab/c/n-none", &none);
  accountFile(t.dir() + "ab/c/b-none", &none);
  Marks m = clearLogged(1);
  EXPECT_EQ(m.scored, std::vector<std::string>({t.dir() + "ab/c/b-none"}));
  // Two half-lives: frequency 2 decays to 0.5, truncated to 0.
  fakeNow += 6 * day + 1;
  accountFile(t.dir() + "ab/c/b-none", &none);
  m = clearLogged(2001);
  EXPECT_EQ(m.scored, std::vector<std::string>({t.dir() + "ab/c/b-none", t.dir() + "ab/c/m-falling",
                                                t.dir() + "ab/c/n-none"}));
  m = clearLogged(2);
  EXPECT_EQ(m.scored, std::vector<std::string>({t.dir() + "ab/c/a-cap", t.dir() + "ab/c/z-cap"}));
  EXPECT_EQ(scoreList.stats.fallbacks, 0u);
}

// Without a change the order of the last rebuild holds for an hour, even
// when the keys moved since: at t0 z and m tie (1000 decayed hits each)
// and m goes first by path; 150 s later m keeps 1000 and z is down to 999,
// yet m is taken before z.
TEST_F(ClearingOrder, WithoutChangesTheLastOrderHolds){
  uint64_t t0 = fakeNow, d = 149608;
  cacheAttribute a, m, z;
  a.size = m.size = z.size = 1000;
  a.frequency = 1;
  a.lastdecay = t0;
  z.frequency = 1000;
  z.lastdecay = t0;
  m.frequency = 1001;
  m.lastdecay = t0 - d;
  ASSERT_EQ(m.freq(t0), 1000u);
  ASSERT_EQ(z.freq(t0), 1000u);
  ASSERT_EQ(m.freq(t0 + d), 1000u);
  ASSERT_EQ(z.freq(t0 + d), 999u);
  accountFile(t.dir() + "ab/c/a", &a);
  accountFile(t.dir() + "ab/c/m", &m);
  accountFile(t.dir() + "ab/c/z", &z);
  EXPECT_EQ(clearLogged(1).scored, std::vector<std::string>({t.dir() + "ab/c/a"}));
  fakeNow = t0 + d;
  EXPECT_EQ(clearLogged(1).scored, std::vector<std::string>({t.dir() + "ab/c/m"}));
  // A change: the order is taken afresh.
  accountFile(t.dir() + "ab/c/m", &m);
  EXPECT_EQ(clearLogged(1).scored, std::vector<std::string>({t.dir() + "ab/c/z"}));
}

// An expiry equal to now has passed; the next one sets nextExpiry.
TEST_F(ClearingOrder, ExpiryAtNowHasPassed){
  cacheAttribute now, later;
  now.size = later.size = 10;
  now.expiry = fakeNow;
  later.expiry = fakeNow + 1;
  accountFile(t.dir() + "ab/c/now", &now);
  accountFile(t.dir() + "ab/c/later", &later);
  EXPECT_EQ(clearLogged(0).expired, std::set<std::string>({t.dir() + "ab/c/now"}));
  EXPECT_EQ(nextExpiry, fakeNow + 1);
  EXPECT_EQ(attributeMap.size(), 1u);
}

// The blocked sorted sequence under many inserts and erasures (blocks split,
// empty and merge) walks like an ordered set.
TEST(EvictionOrder, BlockIndexWalksLikeASet){
  std::mt19937_64 rng(5);
  BlockIndex<uint64_t, std::less<uint64_t>> index;
  std::set<uint64_t> model;
  for (int round = 0; round < 6; ++round){
    for (int i = 0; i < 6000; ++i){
      uint64_t v = rng() % 20000;
      if (model.insert(v).second){index.insert(v);}
    }
    for (int i = 0; i < (round % 2 ? 9000 : 3000); ++i){
      uint64_t v = rng() % 20000;
      EXPECT_EQ(index.erase(v), model.erase(v) == 1);
    }
    ASSERT_EQ(index.size(), model.size());
    auto c = index.begin();
    for (uint64_t v : model){
      ASSERT_FALSE(index.atEnd(c));
      ASSERT_EQ(index.at(c), v);
      index.advance(c);
    }
    EXPECT_TRUE(index.atEnd(c));
  }
  std::vector<uint64_t> sorted(model.begin(), model.end());
  index.assign(sorted);
  for (uint64_t v : sorted){EXPECT_TRUE(index.erase(v));}
  EXPECT_TRUE(index.empty());
  EXPECT_TRUE(index.atEnd(index.begin()));
}
