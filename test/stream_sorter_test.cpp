/*
 * Checks packetSorter in its two modes: sync mode, which orders entries by time and then by track,
 * and arrival order, which keeps them as inserted. Tests build entries with entry(), change the
 * sorter and compare the outcome through contents(). Several run the same steps in both modes,
 * because duplicates, moves and erasing give different results in each.
 */
#include "lib/stream.h"
#include <gtest/gtest.h>
#include <vector>

using Util::packetSorter;
using Util::sortedPageInfo;

namespace{
  // The offset takes no part in the sync order, so tests use it to tell apart entries with equal
  // track and time.
  sortedPageInfo entry(uint64_t track, uint64_t time, uint64_t offset = 0, bool ghost = false){
    sortedPageInfo e;
    e.trackId = track;
    e.time = time;
    e.offset = offset;
    e.ghost = ghost;
    return e;
  }

  // (track, time, movedBack) of every entry, first to last, emptying a copy.
  std::vector<std::tuple<uint64_t, uint64_t, bool>> contents(packetSorter s){
    std::vector<std::tuple<uint64_t, uint64_t, bool>> out;
    while (s.size()){
      // Values are copied out before the erase, because begin() points to an entry of the sorter.
      out.emplace_back(s.begin()->trackId, s.begin()->time, s.begin()->movedBack);
      s.erase(s.begin()->trackId);
    }
    return out;
  }
  using T = std::vector<std::tuple<uint64_t, uint64_t, bool>>;
}// namespace

TEST(PacketSorter, NewSorter){
  packetSorter s;
  EXPECT_TRUE(s.getSyncMode());
  EXPECT_EQ(s.size(), 0u);
  EXPECT_FALSE(s.hasEntry(0));
  EXPECT_FALSE(s.hasEntry(1));
  EXPECT_EQ(s.nonGhost(), 0u);
  // Empty sorter: no first entry, replaceFirst inserts, moveFirstToBack is a no-op.
  EXPECT_EQ(s.begin(), nullptr);
  s.moveFirstToBack();
  s.erase(3);
  // The containers start with an entry so that the checks prove getTrackList replaces old contents
  // instead of adding to them.
  std::set<uint64_t> ids = {9};
  std::map<uint64_t, uint64_t> times = {{9, 9}};
  s.getTrackList(ids);
  s.getTrackList(times);
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(times.empty());
  s.replaceFirst(entry(4, 40));
  EXPECT_EQ(contents(s), (T{{4, 40, false}}));
  // The same empty-sorter calls follow in arrival order, which must accept them too.
  s.setSyncMode(false);
  s.clear();
  EXPECT_EQ(s.begin(), nullptr);
  s.moveFirstToBack();
  s.replaceFirst(entry(5, 50));
  EXPECT_EQ(contents(s), (T{{5, 50, false}}));
}

TEST(PacketSorter, InsertOrderPerMode){
  for (bool sync : {true, false}){
    packetSorter s;
    s.setSyncMode(sync);
    s.insert(entry(2, 100));
    s.insert(entry(1, 100));
    s.insert(entry(1, 50));
    // Same track and time as the second insert, with another offset. Sync mode drops it and holds
    // three entries; arrival order holds all four.
    s.insert(entry(1, 100, 77)); // equal under the order: kept once in sync mode
    if (sync){
      EXPECT_EQ(s.size(), 3u);
      EXPECT_EQ(contents(s), (T{{1, 50, false}, {1, 100, false}, {2, 100, false}}));
    }else{
      EXPECT_EQ(s.size(), 4u);
      EXPECT_EQ(contents(s), (T{{2, 100, false}, {1, 100, false}, {1, 50, false}, {1, 100, false}}));
    }
  }
}

TEST(PacketSorter, SwitchingModes){
  packetSorter s;
  s.setSyncMode(false);
  s.insert(entry(1, 100, 1));
  s.insert(entry(3, 10));
  s.insert(entry(1, 100, 2));
  // Entering sync mode merges the two entries of track 1 at time 100, so three entries become two.
  s.setSyncMode(true);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s.begin()->trackId, 3u);
  s.erase(3);
  EXPECT_EQ(s.begin()->offset, 1u); // the one inserted first survives
  s.insert(entry(2, 5));
  s.setSyncMode(false); // ascending order appended
  EXPECT_FALSE(s.getSyncMode());
  EXPECT_EQ(contents(s), (T{{2, 5, false}, {1, 100, false}}));
}

TEST(PacketSorter, GhostsAndMoves){
  for (bool sync : {true, false}){
    packetSorter s;
    s.setSyncMode(sync);
    s.insert(entry(1, 10, 0, true));
    s.insert(entry(2, 20, 0, true));
    EXPECT_EQ(s.nonGhost(), 0u);
    s.insert(entry(3, 30));
    // nonGhost gives the time of the first entry that is neither a ghost nor moved back, and 0
    // when there is none. Here it skips 10 and 20.
    EXPECT_EQ(s.nonGhost(), 30u);
  }
  packetSorter a;
  a.setSyncMode(false);
  a.insert(entry(1, 10));
  a.insert(entry(2, 20));
  a.moveFirstToBack();
  EXPECT_EQ(contents(a), (T{{2, 20, false}, {1, 10, true}}));
  EXPECT_EQ(a.nonGhost(), 20u);
  a.moveFirstToBack();
  EXPECT_EQ(a.nonGhost(), 0u); // both moved back
  packetSorter s;
  s.insert(entry(1, 10));
  s.insert(entry(2, 20));
  // In sync mode the position follows from the time, so the move changes nothing and sets no mark.
  s.moveFirstToBack();
  EXPECT_EQ(contents(s), (T{{1, 10, false}, {2, 20, false}}));
}

TEST(PacketSorter, ReplaceEraseAndTrackLists){
  packetSorter a;
  a.setSyncMode(false);
  a.insert(entry(1, 10));
  a.insert(entry(2, 20));
  // In arrival order the replacement goes to the end, even though its time of 5 is the lowest.
  a.replaceFirst(entry(3, 5));
  EXPECT_EQ(contents(a), (T{{2, 20, false}, {3, 5, false}}));
  packetSorter s;
  s.insert(entry(1, 10));
  s.insert(entry(2, 20));
  // In sync mode the replacement is sorted in: time 30 puts track 1 behind track 2 at 20.
  s.replaceFirst(entry(1, 30));
  EXPECT_EQ(contents(s), (T{{2, 20, false}, {1, 30, false}}));

  for (bool sync : {true, false}){
    packetSorter t;
    t.setSyncMode(sync);
    t.insert(entry(7, 300));
    // The later insert has the smaller time, so "largest time" and "latest entry" give different
    // answers for track 7. It also decides which one erase removes: 100 in sync mode, 300 in
    // arrival order.
    t.insert(entry(7, 100));
    t.insert(entry(8, 200));
    EXPECT_TRUE(t.hasEntry(8));
    EXPECT_FALSE(t.hasEntry(9));
    std::set<uint64_t> ids;
    t.getTrackList(ids);
    EXPECT_EQ(ids, (std::set<uint64_t>{7, 8}));
    std::map<uint64_t, uint64_t> times;
    t.getTrackList(times);
    // Sync mode: each track's largest time; arrival order: its latest entry.
    EXPECT_EQ(times[7], sync ? 300u : 100u);
    EXPECT_EQ(times[8], 200u);
    t.erase(7); // only the first of track 7 in the mode's order
    EXPECT_EQ(contents(t), sync ? (T{{8, 200, false}, {7, 300, false}}) : (T{{7, 100, false}, {8, 200, false}}));
  }
}
