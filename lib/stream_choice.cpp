/*
 * Decides which tracks of a stream a consumer receives. Manual selections are collected first,
 * then the tracks the consumer can take are read and selections outside that set are dropped. If
 * the capabilities hold codec combinations, the one that best covers the manual selection is
 * filled slot by slot in sort order; otherwise all acceptable tracks are added. One Choice object
 * carries the state through these steps, and its readValid has to run before scoring or filling,
 * which look up their facts and combinations there.
 */
#include "lib/defines.h"
#include "lib/http_parser.h"
#include "lib/stream.h"
#include <algorithm>

namespace Util{
  // chooseTracks reads this order afresh on each call that gets as far as the combinations;
  // sortTracks treats 0 as 7.
  std::atomic<int> trackSortOrder(0);
}

namespace{
  typedef std::set<size_t> Tracks;

  /// What the automatic stage reads of each compatible track, read once.
  struct Facts{
    Util::TrackNames names;
    int bframes = -1; ///< not read yet
  };

  /// A codec entry with its exception verdict for the identity text, read once.
  struct Entry{
    Util::CodecEntry e;
    bool refused;
  };
  typedef std::vector<Entry> Slot;

  /// The state of one automatic choice.
  struct Choice{
    Choice(const QVSC::Meta &meta, const JSON::Value &capabilities, const std::string &ident)
        : M(meta), capa(capabilities), identity(ident){}
    // These are references, not copies, so the constructor's arguments have to outlive the object.
    const QVSC::Meta &M;
    const JSON::Value &capa;
    const std::string &identity;
    Tracks result;
    Tracks valid; ///< V: the tracks the consumer can take
    std::map<size_t, Facts> facts;
    // Indexed by combination, slot and entry. Index k has to stay in line with codecs[k], because
    // bestCombination reads both with the same index.
    std::vector<std::vector<Slot>> combos;
    // Set by a non-empty parameter even when it selects nothing; the automatic stage then adds no
    // track of that type.
    bool manualAudio = false, manualVideo = false, manualSubtitle = false, manualMeta = false;
    bool noBFrames = false;

    /// V, with the names of its tracks, and the combinations with their
    /// exception verdicts.
    void readValid(){
      std::vector<Util::CodecCombination> parsed = Util::readCodecCombinations(capa["codecs"]);
      std::map<size_t, Util::TrackNames> names;
      if (capa){
        // An empty identity here: exception rules decide per entry below,
        // not for the whole stream.
        valid = Util::compatibleTracks(M, capa, parsed, "", "", names);
      }else{
        // Without capabilities nothing fills names, so type and codec are read from the metadata
        // here.
        valid = M.getValidTracks(true);
        for (size_t t : valid){names[t] = Util::TrackNames{M.getType(t), M.getCodec(t)};}
      }
      // After this loop facts has exactly the keys of valid. A later facts[t] with another track
      // would silently insert an entry with empty names.
      for (size_t t : valid){facts[t].names = std::move(names[t]);}
      for (const Util::CodecCombination &combo : parsed){
        combos.emplace_back();
        for (const std::vector<Util::CodecEntry> &slot : combo){
          combos.back().emplace_back();
          for (const Util::CodecEntry &e : slot){
            combos.back().back().push_back(Entry{e, Util::codecEntryRefused(capa, e.name, identity)});
          }
        }
      }
    }
    // The first call for a track stores 0 or 1 in place of -1, so the metadata is asked at most
    // once per track.
    bool bframes(size_t t){
      Facts &f = facts[t];
      if (f.bframes < 0){f.bframes = M.hasBFrames(t);}
      return f.bframes;
    }
    // The type is tested before the codec: a track of type "meta" follows manualMeta even if its
    // codec is "subtitle". The codec test catches subtitle tracks that carry some other type.
    bool excluded(size_t t){
      const Util::TrackNames &f = facts[t].names;
      if (f.type == "audio"){return manualAudio;}
      if (f.type == "video"){return manualVideo;}
      if (f.type == "meta"){return manualMeta;}
      return manualSubtitle && (f.type == "subtitle" || f.codec == "subtitle");
    }
    bool matches(const Entry &entry, size_t t){
      const Util::TrackNames &f = facts[t].names;
      return entry.e.matches(f.type, f.codec);
    }

    /// Matches of one entry among tracks, as the combination score counts
    /// them: one, or every match with the multi prefix; none when refused.
    uint64_t count(const Entry &entry, const Tracks &among){
      if (entry.refused){return 0;}
      uint64_t n = 0;
      for (size_t t : among){
        if (!matches(entry, t)){continue;}
        ++n;
        // With three matching tracks a plain entry counts 1 and a multi entry counts 3.
        if (!entry.e.multi){break;}
      }
      return n;
    }
    size_t bestCombination(const JSON::Value &codecs);
    void fillSlot(const Slot &slot, const std::vector<size_t> &order);
    void addAllAccepted();
  };

  // Scores each combination by x, the matches among the manual selection, and y, which adds the
  // matches among all valid tracks. Returns 0 when nothing wins, so the caller has to check the
  // index against the number of combinations.
  size_t Choice::bestCombination(const JSON::Value &codecs){
    size_t best = 0;
    uint64_t bestX = 0, bestY = 0;
    for (size_t k = 0; k < combos.size(); ++k){
      // Empty combinations neither compete nor show in the log.
      if (!codecs[k].isArray() || !codecs[k].size()){continue;}
      uint64_t x = 0, y = 0;
      for (const Slot &slot : combos[k]){
        for (const Entry &entry : slot){
          uint64_t manual = count(entry, result);
          x += manual;
          y += manual + count(entry, valid);
        }
      }
      // The matches have to add up to the whole manual selection: with tracks 1 and 2 selected, a
      // combination that matches only track 1 has x = 1 and is skipped.
      if (x != result.size()){
        VERYHIGH_MSG("Not a match for currently selected tracks: %s", Util::logSafe(codecs[k].toString()).c_str());
        continue;
      }
      // Survivors all have the same x, so y decides between them. With nothing selected, a
      // combination matching one video and one audio track (y = 2) beats one matching only the
      // video track (y = 1). Both tests are strict, so the earlier combination wins a tie.
      if (x > bestX || (x == bestX && y > bestY)){
        best = k;
        bestX = x;
        bestY = y;
        HIGH_MSG("Matched %u: %s", (unsigned)x, Util::logSafe(codecs[k].toString()).c_str());
      }
    }
    return best;
  }

  // Manual selections fill the slot first; valid tracks are then tried in the given order, so the
  // front of that order wins a slot that takes a single track.
  void Choice::fillSlot(const Slot &slot, const std::vector<size_t> &order){
    bool found = false, multi = false;
    for (const Entry &entry : slot){
      if (entry.e.multi){multi = true;}
      if (entry.refused){continue;}
      for (size_t t : result){
        if (!matches(entry, t)){continue;}
        found = true;
        VERYHIGH_MSG("Selected manually: %s", Util::logSafe(M.getTrackIdentifier(t, true)).c_str());
        break;
      }
    }
    // A manually filled slot is complete unless one of its entries takes several tracks.
    if (found && !multi){return;}
    for (size_t t : order){
      for (const Entry &entry : slot){
        // Once the slot holds a track only multi entries take more.
        if (!matches(entry, t) || (found && !entry.e.multi)){continue;}
        // Leaves the entry loop, not only this entry: a track that meets a refused entry, or has
        // unwanted B-frames, is not offered to the later entries of the slot.
        if (entry.refused || (noBFrames && bframes(t))){break;}
        if (excluded(t)){continue;}
        result.insert(t);
        found = true;
        if (!entry.e.multi){break;}
      }
    }
  }

  // Used when there are no combinations. With no entries to carry a verdict, the exception rules
  // are asked about each track's own codec.
  void Choice::addAllAccepted(){
    for (size_t t : valid){
      if (Util::codecEntryRefused(capa, facts[t].names.codec, identity)){continue;}
      if ((noBFrames && bframes(t)) || excluded(t)){continue;}
      result.insert(t);
    }
  }

  // A single method that sets the flag is enough to keep B-frame tracks out of the automatic
  // choice for the whole consumer.
  bool anyNoBFrames(const JSON::Value &capa){
    const JSON::Value &methods = capa["methods"];
    if (!methods.isArray()){return false;}
    for (JSON::ConstIter m(methods); m; ++m){
      if (m->isObject() && m->isMember("nobframes") && (*m)["nobframes"]){return true;}
    }
    return false;
  }

  std::string joined(const Tracks &tracks){
    std::string out;
    for (size_t t : tracks){out += (out.size() ? ", " : "") + std::to_string(t);}
    return out;
  }

  /// The value a track is ordered by, read once per track.
  struct SortKey{
    size_t idx;
    uint64_t a; ///< quality, bitrate or pixel count
    uint64_t b; ///< rate (orders 5 and 6)
  };

  // Orders without a case get zero keys, since sortTracks places them by index alone. For orders 5
  // and 6 a 1920x1080 track gets a = 2073600.
  SortKey sortKey(const QVSC::Meta &M, size_t t, int order){
    switch (order){
    case 7: return SortKey{t, M.getQuality(t), 0};
    case 1:
    case 2: return SortKey{t, M.getBps(t), 0};
    case 5:
    case 6: return SortKey{t, (uint32_t)(M.getWidth(t) * M.getHeight(t)), M.getRate(t)};
    default: return SortKey{t, 0, 0};
    }
  }

  /// Whether the new track t goes before the listed track r.
  bool goesBefore(const SortKey &t, const SortKey &r, int order){
    // Where >= or <= is used, a new track with an equal key goes ahead of the listed one. Orders 5
    // and 6 need only one of the two values to win. The default keeps tracks in ascending index
    // order.
    switch (order){
    case 7: return t.a >= r.a;
    case 1: return t.a <= r.a;
    case 2: return t.a >= r.a;
    case 5: return t.a < r.a || t.b < r.b;
    case 6: return t.a > r.a || t.b > r.b;
    default: return false;
    }
  }
}// namespace

namespace Util{
  std::set<size_t> selectTracks(const QVSC::Meta &M, const JSON::Value &capa, const std::string &type,
                                const std::string &selector, const std::string &identity){
    Tracks candidates = capa ? compatibleTracks(M, capa, "", identity) : M.getValidTracks(true);
    // A selector that starts with an exclusion gets a base set to work on: "!x" becomes "all,!x".
    std::string sel = selector.size() && selector[0] == '!' ? "all," + selector : selector;
    return applySelector(M, candidates, type, sel);
  }

  void sortTracks(const std::set<size_t> &tracks, const QVSC::Meta &M, int order, std::vector<size_t> &out){
    out.clear();
    if (!order){order = 7;}
    std::vector<SortKey> list;
    list.reserve(tracks.size());
    for (size_t t : tracks){
      SortKey k = sortKey(M, t, order);
      // Putting each track in front reverses the ascending set: 1, 2, 3 becomes 3, 2, 1.
      if (order == 4){
        list.insert(list.begin(), k);
        continue;
      }
      // Insertion by scan, because goesBefore is no strict weak ordering and std::sort requires
      // one. Under order 7, tracks 1, 2, 3 with qualities 5, 9, 5 come out as 2, 3, 1.
      auto at = std::find_if(list.begin(), list.end(), [&](const SortKey &r){return goesBefore(k, r, order);});
      list.insert(at, k);
    }
    for (const SortKey &k : list){out.push_back(k.idx);}
  }

  std::set<size_t> chooseTracks(const QVSC::Meta &M, const std::map<std::string, std::string> &targetParams,
                                const JSON::Value &capa, const std::string &identity){
    Choice c(M, capa, identity);
    // Both arrays share the index i, and audio and video have to stay first because the loop tests
    // i < 2 for them.
    bool *manual[] = {&c.manualAudio, &c.manualVideo, &c.manualSubtitle, &c.manualMeta};
    const char *types[] = {"audio", "video", "subtitle", "meta"};
    for (size_t i = 0; i < 4; ++i){
      auto p = targetParams.find(types[i]);
      if (p == targetParams.end() || p->second.empty()){continue;}
      *manual[i] = true;
      // For audio and video these values mean no track at all: the manual flag stays set while the
      // result gets nothing.
      if (i < 2 && (p->second == "-1" || p->second == "none")){continue;}
      Tracks sel = selectTracks(M, capa, types[i], p->second, identity);
      c.result.insert(sel.begin(), sel.end());
    }
    c.readValid();
    // Runs after readValid, as it needs the valid set. It also ensures that scoring looks up only
    // tracks that have facts.
    for (auto it = c.result.begin(); it != c.result.end();){
      it = c.valid.count(*it) ? std::next(it) : c.result.erase(it);
    }
    c.noBFrames = anyNoBFrames(capa);
    if (!capa.isMember("codecs")){
      c.addAllAccepted();
      return c.result;
    }
    const JSON::Value &codecs = capa["codecs"];
    size_t best = c.bestCombination(codecs);
    // Gives the reference below something lasting to bind to when there are no combinations.
    static const JSON::Value noCombination;
    const JSON::Value &combo = best < c.combos.size() ? codecs[best] : noCombination;
    HIGH_MSG("Trying to fill: %s", Util::logSafe(combo.toString()).c_str());
    std::vector<size_t> order;
    sortTracks(c.valid, M, trackSortOrder, order);
    if (c.valid.size() && best < c.combos.size()){
      for (const Slot &slot : c.combos[best]){
        if (slot.size()){c.fillSlot(slot, order);}
      }
    }
    MEDIUM_MSG("Would select %zu out of %zu valid tracks: %s", c.result.size(), c.valid.size(),
               joined(c.result).c_str());
    if (c.result.empty() && c.valid.size() && combo.isArray() && combo.size()){
      bool anyCodec = false;
      // Stays quiet when no valid track has a codec name, since no codec entry could then be
      // expected to match by name.
      for (const auto &f : c.facts){anyCodec |= !f.second.names.codec.empty();}
      if (anyCodec){WARN_MSG("Would select no tracks (%zu total) for stream!", c.valid.size());}
    }
    return c.result;
  }

  // Of the parsed parameters only audio, video, subtitle and meta affect the choice; chooseTracks
  // looks up no others.
  std::set<size_t> selectTracksFromQuery(const QVSC::Meta &M, const std::string &query, const JSON::Value &capa,
                                         const std::string &identity){
    std::map<std::string, std::string> params;
    HTTP::splitKeyValuePairs(query, params, "&", true);
    return chooseTracks(M, params, capa, identity);
  }
}// namespace Util
