/*
 * Decides which tracks a consumer can take, from a JSON description of its capabilities. Codec
 * lists are parsed once into plain structures and each track is tested against those, so the lists
 * are not reread per track. Tracks pass filters for type, codec and encryption; the delay filter
 * runs last because it needs the highest end time, known only after the whole walk. Exception
 * rules act inside the codec step, where they can refuse an entry depending on the consumer's
 * identity text.
 */
#include "lib/defines.h"
#include "lib/stream.h"

namespace{
  enum class RuleKind{whitelist, whitelistExcept, blacklist, blacklistExcept};

  // A misspelt word counts as a plain blacklist rule, just like a value that is no string.
  RuleKind ruleKind(const JSON::Value &kind){
    if (!kind.isString()){return RuleKind::blacklist;}
    const std::string &k = kind.asStringRef();
    if (k == "whitelist"){return RuleKind::whitelist;}
    if (k == "whitelist_except"){return RuleKind::whitelistExcept;}
    if (k == "blacklist_except"){return RuleKind::blacklistExcept;}
    return RuleKind::blacklist;
  }

  bool accepts(RuleKind k){return k == RuleKind::whitelist || k == RuleKind::whitelistExcept;}

  // Patterns that are no strings match nothing: one malformed rule must
  // neither refuse nor accept every client.
  bool containsAny(const JSON::Value &patterns, const std::string &identity){
    for (JSON::ConstIter p(patterns); p; ++p){
      // The search is a case-sensitive substring match: "Chrome" is found in "Chrome/1", "chrome"
      // is not.
      if (p->isString() && identity.find(p->asStringRef()) != std::string::npos){return true;}
    }
    return false;
  }

  /// Whether one rule with patterns applies to the identity text.
  bool ruleApplies(RuleKind k, const JSON::Value &patterns, const std::string &identity){
    // Without this test an _except rule with malformed patterns would apply to everyone, since it
    // applies when nothing is found. An empty array does pass, and then such a rule applies to
    // every identity.
    if (!patterns.isArray()){return false;}
    bool found = containsAny(patterns, identity);
    return (k == RuleKind::whitelist || k == RuleKind::blacklist) ? found : !found;
  }

  /// The scheme of an encryption text: up to its first '/'.
  std::string encryptionScheme(const std::string &text){return text.substr(0, text.find('/'));}

  bool schemeKnown(const JSON::Value &capa, const std::string &scheme){
    const JSON::Value &known = capa["encryption"];
    if (!known.isArray()){return false;}
    for (JSON::ConstIter e(known); e; ++e){
      if (e->isString() && e->asStringRef() == scheme){return true;}
    }
    return false;
  }

  /// The walk over combinations, slots and entries: true at the first entry
  /// that matches the track and is not refused; a refused entry abandons
  /// the rest of its slot.
  bool codecsAccept(const std::vector<Util::CodecCombination> &combos, const std::string &type,
                    const std::string &codec, const JSON::Value &capa, const std::string &identity){
    for (const Util::CodecCombination &combo : combos){
      for (const std::vector<Util::CodecEntry> &slot : combo){
        for (const Util::CodecEntry &e : slot){
          if (!e.matches(type, codec)){continue;}
          // Leaves this slot only, so a later slot or combination may still accept the track. In a
          // slot holding H264 and then *, a refused H264 is not rescued by the *.
          if (Util::codecEntryRefused(capa, e.name, identity)){break;}
          return true;
        }
      }
    }
    return false;
  }
}// namespace

namespace Util{
  bool readCodecEntry(const JSON::Value &entry, CodecEntry &parsed){
    // Callers reuse one object for many entries, so flags of the previous entry must not survive.
    parsed = CodecEntry();
    if (!entry.isString()){return false;}
    const std::string &text = entry.asStringRef();
    // Counts the prefix characters to cut off. "@+video" gives type video with multi set and
    // "+AAC" gives codec AAC with multi set, but "+@video" has no valid prefix and stays whole as
    // a codec name.
    size_t at = 0;
    if (text.size() && text[0] == '@'){
      parsed.byType = true;
      at = 1;
      if (text.size() > 1 && text[1] == '+'){
        parsed.multi = true;
        at = 2;
      }
    }else if (text.size() && text[0] == '+' && (text.size() < 2 || text[1] != '@')){
      parsed.multi = true;
      at = 1;
    }
    parsed.name = text.substr(at);
    parsed.any = parsed.name == "*";
    return true;
  }

  bool codecEntryMatches(const JSON::Value &entry, const std::string &type, const std::string &codec,
                         CodecEntry &parsed){
    return readCodecEntry(entry, parsed) && parsed.matches(type, codec);
  }

  std::vector<CodecCombination> readCodecCombinations(const JSON::Value &codecs){
    std::vector<CodecCombination> out;
    if (!codecs.isArray()){return out;}
    for (JSON::ConstIter combo(codecs); combo; ++combo){
      // Added before the array test so that a malformed combination keeps its place and indexes
      // match the JSON. Inside a slot, entries that are no strings are dropped, so positions there
      // can shift.
      out.emplace_back();
      if (!combo->isArray()){continue;}
      for (JSON::ConstIter slot(*combo); slot; ++slot){
        out.back().emplace_back();
        if (!slot->isArray()){continue;}
        CodecEntry e;
        for (JSON::ConstIter entry(*slot); entry; ++entry){
          if (readCodecEntry(*entry, e)){out.back().back().push_back(e);}
        }
      }
    }
    return out;
  }

  bool matchesExceptionRules(const JSON::Value &rules, const std::string &identity){
    if (identity.empty() || !rules.isArray() || !rules.size()){return true;}
    // Stands when no rule applies. With [["blacklist"], ["whitelist", ["Chrome"]]] the first rule,
    // having no patterns, sets false for every identity, and the second sets true again for those
    // containing Chrome.
    bool verdict = true;
    for (JSON::ConstIter rule(rules); rule; ++rule){
      if (!rule->isArray() || !rule->size()){continue;}
      RuleKind k = ruleKind((*rule)[0u]);
      if (rule->size() == 1 || ruleApplies(k, (*rule)[1u], identity)){verdict = accepts(k);}
    }
    return verdict;
  }

  bool codecEntryRefused(const JSON::Value &capa, const std::string &name, const std::string &identity){
    if (!capa.isObject() || !capa.isMember("exceptions")){return false;}
    const JSON::Value &exc = capa["exceptions"];
    if (!exc.isObject() || !exc.size()){return false;}
    // The name comes without its prefix, so the entries "H264" and "+H264" share the member
    // "codec:H264".
    std::string member = "codec:" + name;
    if (!exc.isMember(member)){return false;}
    return !matchesExceptionRules(exc[member], identity);
  }

  std::set<size_t> compatibleTracks(const QVSC::Meta &M, const JSON::Value &capa, const std::string &type,
                                    const std::string &identity){
    std::map<size_t, TrackNames> names;
    return compatibleTracks(M, capa, readCodecCombinations(capa["codecs"]), type, identity, names);
  }

  std::set<size_t> compatibleTracks(const QVSC::Meta &M, const JSON::Value &capa,
                                    const std::vector<CodecCombination> &combos, const std::string &type,
                                    const std::string &identity, std::map<size_t, TrackNames> &names){
    std::set<size_t> result = M.getValidTracks(true);
    // Collected aside, because erasing from result inside the range loop would invalidate the
    // iterator in use.
    std::set<size_t> removed;
    bool hasCodecs = capa.isObject() && capa.isMember("codecs");
    bool hasDelay = capa.isObject() && capa.isMember("maxdelay");
    uint64_t highest = 0;
    for (size_t t : result){
      // Filled before the filters run, so the names of refused tracks are handed out too.
      TrackNames &n = names[t];
      n.type = M.getType(t);
      n.codec = M.getCodec(t);
      const std::string &tType = n.type, &codec = n.codec;
      if (type.size() && type != tType){
        removed.insert(t);
        continue;
      }
      if (hasCodecs && !codecsAccept(combos, tType, codec, capa, identity)){
        HIGH_MSG("Track %zu with codec %s not supported!", t, Util::logSafe(codec).c_str());
        removed.insert(t);
        continue;
      }
      std::string crypt = M.getEncryption(t);
      if (crypt.size()){
        std::string scheme = encryptionScheme(crypt);
        if (!schemeKnown(capa, scheme)){
          INFO_MSG("Track %zu with encryption type %s not supported!", t, Util::logSafe(scheme).c_str());
          removed.insert(t);
        }
      }
      if (hasDelay){
        uint64_t last = M.getLastms(t);
        if (last > highest){highest = last;}
      }
    }
    for (size_t t : removed){result.erase(t);}
    if (!hasDelay){return result;}
    uint64_t delay = (uint64_t)capa["maxdelay"].asInt();
    // Keeps highest - delay from wrapping below zero. With highest 3000, a maxdelay of 1000 drops
    // tracks ending before 2000, while 5000 is cut to 3000 and drops none.
    if (delay > highest){delay = highest;}
    for (auto it = result.begin(); it != result.end();){
      if (M.getLastms(*it) < highest - delay){
        it = result.erase(it);
      }else{
        ++it;
      }
    }
    return result;
  }
}// namespace Util
