/*
 * Holds page entries either in a sorted set or in an arrival queue, with arrivalMode telling which
 * one is in use. setSyncMode moves the entries across and empties the other container, so an entry
 * lives in one place at a time. Lookups go through forEach and so follow the current mode.
 */
#include "lib/stream.h"

namespace Util{
  // Visits the entries in the order of the current mode until f returns false.
  template <typename F> void packetSorter::forEach(F f) const{
    if (arrivalMode){
      for (const sortedPageInfo &e : arrival){
        if (!f(e)){return;}
      }
    }else{
      for (const sortedPageInfo &e : sorted){
        if (!f(e)){return;}
      }
    }
  }

  void packetSorter::setSyncMode(bool synced){
    if (synced == !arrivalMode){return;}
    arrivalMode = !synced;
    if (arrivalMode){
      arrival.assign(sorted.begin(), sorted.end());
      sorted.clear();
    }else{
      // Entries the set's ordering treats as equal collapse into one here.
      sorted.insert(arrival.begin(), arrival.end());
      arrival.clear();
    }
  }

  void packetSorter::insert(const sortedPageInfo &entry){
    if (arrivalMode){
      arrival.push_back(entry);
    }else{
      sorted.insert(entry);
    }
  }

  void packetSorter::clear(){
    arrival.clear();
    sorted.clear();
  }

  // Gives the time of the first entry that is neither a ghost nor moved back, or 0 when there is
  // none. In these callbacks, returning true means carry on.
  uint64_t packetSorter::nonGhost() const{
    uint64_t time = 0;
    forEach([&](const sortedPageInfo &e){
      if (e.ghost || e.movedBack){return true;}
      time = e.time;
      return false;
    });
    return time;
  }

  // Removes only the first entry of the track, and returns at once because the erased iterator is
  // no longer usable.
  void packetSorter::erase(uint64_t trackId){
    if (arrivalMode){
      for (auto it = arrival.begin(); it != arrival.end(); ++it){
        if (it->trackId == trackId){
          arrival.erase(it);
          return;
        }
      }
      return;
    }
    for (auto it = sorted.begin(); it != sorted.end(); ++it){
      if (it->trackId == trackId){
        sorted.erase(it);
        return;
      }
    }
  }

  void packetSorter::replaceFirst(const sortedPageInfo &entry){
    if (arrivalMode){
      // In arrival mode the replacement joins the end of the queue, so tracks take turns.
      if (!arrival.empty()){arrival.pop_front();}
      arrival.push_back(entry);
      return;
    }
    if (sorted.empty()){
      sorted.insert(entry);
      return;
    }
    // Reuse the first entry's node: no free and allocation per cycle. An
    // entry equal to one still in the set is dropped with the node.
    auto node = sorted.extract(sorted.begin());
    // The value may be changed only while the node is outside the set; inserting it again finds
    // its new place.
    node.value() = entry;
    sorted.insert(std::move(node));
  }

  void packetSorter::moveFirstToBack(){
    if (!arrivalMode || arrival.empty()){return;}
    // Copied before pop_front destroys the original. The mark makes nonGhost pass over the entry.
    sortedPageInfo first = arrival.front();
    first.movedBack = true;
    arrival.pop_front();
    arrival.push_back(first);
  }

  bool packetSorter::hasEntry(uint64_t trackId) const{
    bool found = false;
    forEach([&](const sortedPageInfo &e){
      found = (e.trackId == trackId);
      return !found;
    });
    return found;
  }

  void packetSorter::getTrackList(std::set<uint64_t> &tracks) const{
    tracks.clear();
    forEach([&](const sortedPageInfo &e){
      tracks.insert(e.trackId);
      return true;
    });
  }

  void packetSorter::getTrackList(std::map<uint64_t, uint64_t> &tracks) const{
    tracks.clear();
    forEach([&](const sortedPageInfo &e){
      // If a track has several entries, the time of the last one visited stays.
      tracks[e.trackId] = e.time;
      return true;
    });
  }
}// namespace Util
