/*
 * Turns a selector text into a set of track numbers. applySelector splits the text at commas and
 * combines the pieces from left to right, while evalItem tests each piece against a ladder of
 * rules. The first rule that recognises a piece decides it, so the order of the rules is part of
 * the behaviour. Helpers that read a piece return false or 0 to pass it on to the next rule, and
 * what no rule claims is compared with languages, codecs and resolutions.
 */
#include "lib/defines.h"
#include "lib/h264.h"
#include "lib/iso639.h"
#include "lib/mp4_avcc.h"
#include "lib/stream.h"
#include <cstdio>
#include <cstdlib>

namespace{
  typedef std::set<size_t> Tracks;

  /// One item evaluated against one set of candidates.
  struct Item{
    // References only: an Item must not outlive the arguments of the evalItem call that built it.
    const QVSC::Meta &M;
    const Tracks &cand;
    const std::string &type;

    /// A track matches the type when the type is empty or names its type or codec.
    bool ofType(size_t t) const{return type.empty() || M.getType(t) == type || M.getCodec(t) == type;}
    // A type that is a codec name, such as "H264", switches off both the audio and the video
    // rules, so words like "stereo" then fall through to byName.
    bool audioRules() const{return type.empty() || type == "audio";}
    bool videoRules() const{return type.empty() || type == "video";}
    /// Pixel counts wrap in 32 bits, as bounds and targets do.
    uint32_t pixels(size_t t) const{return M.getWidth(t) * M.getHeight(t);}

    template <typename F> Tracks every(F keep) const{
      Tracks out;
      for (size_t t : cand){
        if (ofType(t) && keep(t)){out.insert(t);}
      }
      return out;
    }
    /// The track whose value beats every earlier one (strictly, so ties keep
    /// the lowest index); better(value, best) decides, start is the initial best.
    template <typename V, typename B> Tracks extreme(V value, B better, uint32_t start) const{
      Tracks out;
      // Because the comparison is strict, a track equal to the start value cannot win: with start
      // 0 and greater, tracks that all report 0 give an empty set.
      uint32_t best = start;
      for (size_t t : cand){
        if (!ofType(t)){continue;}
        uint32_t v = value(t);
        if (better(v, best)){
          best = v;
          out = {t};
        }
      }
      return out;
    }
    template <typename V> Tracks nearest(V value, uint32_t target) const{
      Tracks out;
      // Distances fit 32 bits, so the 64-bit start value lets the first matching track win
      // whatever its distance. On a tie the lower index stays: for target 1000, values 900 and
      // 1100 keep the first one met.
      uint64_t best = UINT64_MAX;
      for (size_t t : cand){
        if (!ofType(t)){continue;}
        uint32_t v = value(t);
        uint64_t d = v > target ? v - target : target - v;
        if (d < best){
          best = d;
          out = {t};
        }
      }
      return out;
    }
  };

  bool greater(uint32_t a, uint32_t b){return a > b;}
  bool smaller(uint32_t a, uint32_t b){return a < b;}

  /// prefix + "%u" + unit for each of "bps", "kbps", "mbps" the item
  /// contains, times 1, 1,024 or 1,048,576 (wrapping in 32 bits); the last
  /// that reads its number wins. 0 when none does.
  uint32_t readBitrate(const std::string &item, const std::string &prefix){
    static const struct{
      const char *unit;
      uint32_t multiple;
    }units[] = {{"bps", 1}, {"kbps", 1024}, {"mbps", 1048576}};
    uint32_t out = 0;
    // The order of the units matters. In "500kbps" the "bps" pass also succeeds, because sscanf
    // counts the number before it fails on the 'k', and gives 500; the later "kbps" pass
    // overwrites that with 512000.
    for (const auto &u : units){
      if (item.find(u.unit) == std::string::npos){continue;}
      unsigned int n = 0;
      // A product that wraps to zero, such as 4096mbps, reads as no bitrate at all.
      if (sscanf(item.c_str(), (prefix + "%u" + u.unit).c_str(), &n) >= 1){out = n * u.multiple;}
    }
    return out;
  }

  /// A track number: the text as strtoll reads it (saturating) prints back the same.
  bool trackNumber(const std::string &item, uint64_t &idx){
    if (item.empty()){return false;}
    long long v = strtoll(item.c_str(), nullptr, 10);
    // Printing the number back rejects "007", "+5" and "5x", which go on to the other rules. A
    // text like "-3" does pass and becomes a huge index, left to trackValid in byNumber.
    if (std::to_string(v) != item){return false;}
    idx = (uint64_t)v;
    return true;
  }

  // The candidate set is not consulted, so a plain number can name a track outside it, even after
  // '|'. The type still has to match.
  Tracks byNumber(const QVSC::Meta &M, uint64_t idx, const std::string &type){
    if (!M.trackValid(idx)){
      WARN_MSG("Track %zu does not exist in stream, cannot select", (size_t)idx);
      return Tracks();
    }
    std::string tType = M.getType(idx), codec = M.getCodec(idx);
    if (type.size() && tType != type && codec != type){
      WARN_MSG("Track %zu is not %s (%s/%s), cannot select", (size_t)idx, Util::logSafe(type).c_str(),
               Util::logSafe(tType).c_str(), Util::logSafe(codec).c_str());
      return Tracks();
    }
    return Tracks{idx};
  }

  /// '<' or '>' followed by a bitrate, else by a resolution. False when
  /// neither bound is read (the item goes on to the next rules).
  bool bounds(const Item &it, const std::string &item, Tracks &out){
    bool above = item[0] == '>';
    std::string sign(1, item[0]);
    uint32_t bound = readBitrate(item, sign);
    if (bound){
      // Selectors count bits while getBps is compared in bytes: ">1mbps" reads 1048576 and keeps
      // tracks above 131072.
      bound /= 8;
      out = it.every([&](size_t t){
        uint32_t b = it.M.getBps(t);
        return above ? b > bound : b < bound;
      });
      return true;
    }
    unsigned int w = 0, h = 0;
    if (sscanf(item.c_str(), (sign + "%ux%u").c_str(), &w, &h) != 2){return false;}
    // Only the pixel count matters, so "<1280x720" keeps whatever has fewer than 921600 pixels, in
    // any shape. A product of 0 is not treated as a bound.
    uint32_t px = w * h;
    if (!px){return false;}
    out = it.every([&](size_t t){return above ? it.pixels(t) > px : it.pixels(t) < px;});
    return true;
  }

  /// The highest bitrate at or below the cap, else the lowest above it.
  Tracks underCap(const Item &it, uint32_t cap){
    Tracks out;
    uint32_t bestDist = 0;
    bool under = false;
    for (size_t t : it.cand){
      if (!it.ofType(t)){continue;}
      uint32_t b = it.M.getBps(t);
      if (b > cap){
        if (under || (out.size() && bestDist <= b - cap)){continue;}
        bestDist = b - cap;
      }else{
        // The old value of under is read before it is set, so the first track within the cap
        // replaces one above it even when it lies further away. With cap 100, a track at 105 gives
        // way to one at 60; a later 95 then replaces 60, and tracks above the cap are skipped from
        // there on.
        bool ignore = under && bestDist <= cap - b;
        under = true;
        if (ignore){continue;}
        bestDist = cap - b;
      }
      out = {t};
    }
    return out;
  }

  // Reads the first sequence parameter set of the AVCC init data, where chroma_format_idc 0 means
  // luma only. The caller tests for H264 first, as other codecs' init data has a different layout.
  bool monochrome(const std::string &init){
    MP4::AVCC avcc;
    avcc.replacePayload(init);
    h264::spsUnit sps(avcc.getSPSData(0), avcc.getSPSLength(0));
    return sps.chroma_format_idc == 0;
  }

  /// Rules 12 and 13: false when the item names no channel layout.
  bool channels(const Item &it, const std::string &lc, Tracks &out){
    if (lc == "surround"){
      out = it.every([&](size_t t){return it.M.getChannels(t) > 2;});
      return true;
    }
    uint32_t count = 0;
    if (lc == "mono"){count = 1;}
    if (lc == "stereo"){count = 2;}
    unsigned int n = 0;
    // Reads a leading number, so "6ch" asks for exactly six channels. A count of 0 names no layout
    // and lets the item go on.
    if (lc.find("ch") != std::string::npos && sscanf(lc.c_str(), "%uch", &n) >= 1){count = n;}
    if (!count){return false;}
    out = it.every([&](size_t t){return it.M.getChannels(t) == count;});
    return true;
  }

  /// Rules 14 to 18: false when the item names no video property.
  bool video(const Item &it, const std::string &lc, Tracks &out){
    auto px = [&](size_t t){return it.pixels(t);};
    if (lc == "bframes"){
      out = it.every([&](size_t t){return it.M.hasBFrames(t);});
    }else if (lc == "mono"){
      // Reached only when the type is "video": with an empty type, channels has already taken
      // "mono" as one audio channel.
      out = it.every([&](size_t t){return it.M.getCodec(t) == "H264" && monochrome(it.M.getInit(t));});
    }else if (lc == "highres" || lc == "bestres" || lc == "maxres"){
      out = it.extreme(px, greater, 0);
    }else if (lc == "lowres" || lc == "worstres" || lc == "minres"){
      out = it.extreme(px, smaller, UINT32_MAX);
    }else{
      unsigned int w = 0, h = 0;
      if (sscanf(lc.c_str(), "~%ux%u", &w, &h) != 2){return false;}
      // Nearness is measured in pixels, not in shape: "~1280x720" looks for the count closest to
      // 921600.
      out = it.nearest(px, w * h);
    }
    return true;
  }

  /// Rule 19. Two-character items are language codes; the resolution test
  /// reads the item before that conversion, so "4k" still names 3840x2160.
  Tracks byName(const Item &it, const std::string &lc){
    std::string name = lc.size() == 2 ? ISO639::twoToThree(lc) : lc;
    uint32_t w = 0, h = 0;
    bool res = it.videoRules() && Util::parseResolution(lc, w, h);
    return it.every([&](size_t t){
      std::string codec = it.M.getCodec(t);
      // The item was lower-cased in evalItem, so the codec has to be as well before the two can be
      // equal.
      Util::lowerCase(codec);
      if (it.M.getLang(t) == name || codec == name){return true;}
      return res && it.M.getWidth(t) == w && it.M.getHeight(t) == h;
    });
  }

  Tracks evalItem(const QVSC::Meta &M, const Tracks &cand, const std::string &type, const std::string &item){
    // An empty piece selects nothing: in "a,,b" it adds no tracks, after '!' it removes none, and
    // after '|' it empties the result.
    if (item.empty()){return Tracks();}
    uint64_t idx = 0;
    if (trackNumber(item, idx)){return byNumber(M, idx, type);}
    std::string lc = item;
    Util::lowerCase(lc);
    Item it{M, cand, type};
    auto bps = [&](size_t t){return M.getBps(t);};
    // An 'i' followed by a digit selects by getID instead of by index, and the track type is not
    // checked here.
    if (lc.size() >= 2 && lc[0] == 'i' && lc[1] >= '0' && lc[1] <= '9'){
      long long id = strtoll(lc.c_str() + 1, nullptr, 10);
      Tracks out;
      for (size_t t : cand){
        if ((long long)M.getID(t) == id){out.insert(t);}
      }
      return out;
    }
    if (lc == "all" || lc == "*"){return it.every([](size_t){return true;});}
    if (lc == "first" || lc == "last"){
      Tracks all = it.every([](size_t){return true;});
      if (all.empty()){return all;}
      // The set is ordered, so its ends are the lowest and highest matching index.
      return Tracks{lc == "first" ? *all.begin() : *all.rbegin()};
    }
    if (lc == "source"){return it.every([&](size_t t){return M.getSourceTrack(t) == QVSC::INVALID_TRACK_ID;});}
    if (lc == "highbps" || lc == "bestbps" || lc == "maxbps"){return it.extreme(bps, greater, 0);}
    if (lc == "lowbps" || lc == "worstbps" || lc == "minbps"){return it.extreme(bps, smaller, UINT32_MAX);}
    Tracks out;
    if ((lc[0] == '<' || lc[0] == '>') && bounds(it, lc, out)){return out;}
    // "max<1bps", the shortest text of this form, has 8 characters.
    if (lc.size() > 7 && !lc.compare(0, 4, "max<")){
      uint32_t cap = readBitrate(lc, "max<");
      if (cap){return underCap(it, cap / 8);}
    }
    uint32_t target = readBitrate(lc, "");
    if (target){return it.nearest(bps, target / 8);}
    // Audio rules come before video rules, which settles words both know when the type is empty.
    if (it.audioRules() && channels(it, lc, out)){return out;}
    if (it.videoRules() && video(it, lc, out)){return out;}
    return byName(it, lc);
  }
}// namespace

namespace Util{
  std::set<size_t> applySelector(const QVSC::Meta &M, std::set<size_t> candidates, const std::string &trackType,
                                 const std::string &selector){
    if (selector.empty() || selector == "-1" || selector == "none"){return Tracks();}
    // Without a comma the text goes to evalItem whole, so a leading '!' or '|' acts as an operator
    // only inside a list.
    if (selector.find(',') == std::string::npos){return evalItem(M, candidates, trackType, selector);}
    Tracks result;
    size_t start = 0;
    // With tracks 1, 2 and 3 of any type, "all,!3,|maxbps" goes from {1,2,3} to {1,2} and then to
    // whichever of those two has the higher bitrate. Both operators work on what has been
    // collected so far, while plain pieces draw on the original candidates.
    while (true){
      size_t comma = selector.find(',', start);
      std::string piece = selector.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (piece.size() && piece[0] == '!'){
        // evalItem returns a set of its own, so erasing from result does not disturb this loop.
        for (size_t t : evalItem(M, result, trackType, piece.substr(1))){result.erase(t);}
      }else if (piece.size() && piece[0] == '|'){
        result = evalItem(M, result, trackType, piece.substr(1));
      }else{
        Tracks add = evalItem(M, candidates, trackType, piece);
        result.insert(add.begin(), add.end());
      }
      if (comma == std::string::npos){break;}
      start = comma + 1;
    }
    return result;
  }
}// namespace Util
