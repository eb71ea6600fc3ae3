/*
 * Answers questions about streams (configuration, tags, keys, state, busy inputs) by opening named
 * shared memory for each call and copying out what is needed; nothing is kept between calls. Names
 * that contain a stream name are built by controllerPageName, whose empty result means there is
 * nothing to open. Tables with many records are walked from firstRecordToWalk up to getEndPos,
 * with an availability test per record. A page that cannot be opened yields an empty, zero or
 * false answer instead of an error.
 */
#include "lib/defines.h"
#include "lib/json.h"
#include "lib/stream.h"
#include "lib/timing.h"
#include <fcntl.h>

namespace{
  // Cuts at the first '+' or space, so "live+room" gives "live"; with neither present,
  // find_first_of returns npos and the whole name is kept.
  std::string baseName(const std::string &streamName){
    return streamName.substr(0, streamName.find_first_of("+ "));
  }

  // Compares without stopping at the first difference, so the time taken
  // tells nothing about how much of a key was right.
  bool sameKey(const std::string &a, const std::string &b){
    // A length difference sets a bit that the OR below cannot clear, so a key that is only the
    // beginning of the other is still rejected. The loop stops at the shorter length to keep both
    // indexes in range.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i){diff |= (unsigned char)(a[i] ^ b[i]);}
    return !diff;
  }

  // The two state bytes of a stream; missing ones read 0.
  void readStateBytes(const std::string &streamName, uint8_t out[2]){
    out[0] = out[1] = 0;
    std::string name = Util::controllerPageName("/VrnSTATE", streamName);
    if (name.empty()){return;}
    IPC::sharedPage page(name, 2, false, false, false);
    if (!page){return;}
    if (page.len > 0){out[0] = (uint8_t)page.mapped[0];}
    if (page.len > 1){out[1] = (uint8_t)page.mapped[1];}
  }
}// namespace

namespace Util{
  // Returns "" when the name does not fit 299 characters plus terminator, or when the text holds a
  // NUL, which would cut the name short and point at another page. With the 9 characters of
  // "/VrnSTATE", 290 characters of text fit and 291 are refused.
  std::string controllerPageName(const char *prefix, const std::string &text){
    char name[300];
    int n = snprintf(name, sizeof(name), "%s%s", prefix, text.c_str());
    if (n < 0 || (size_t)n >= sizeof(name) || text.find('\0') != std::string::npos){return "";}
    return name;
  }

  // Picks the later of the deleted mark and the oldest record the ring can still hold. With end
  // 1000 and count 100, a mark of 850 gives 900, while 950 stays 950. Testing end > count first
  // keeps the subtraction from wrapping.
  uint64_t firstRecordToWalk(const RelAccX &table){
    uint64_t end = table.getEndPos(), count = table.getRCount();
    uint64_t first = table.getDeleted();
    if (end > count && end - count > first){first = end - count;}
    return first;
  }

  ScanPageReader::ScanPageReader(const std::string &pageName){
    if (pageName.empty()){return;}
    // Tries five times with 10 ms between tries, so a missing page costs about 40 ms before the
    // reader is left empty.
    for (int attempt = 0; attempt < 5; ++attempt){
      if (attempt){Util::napMs(10);}
      page.init(pageName, 0, false, false, false);
      if (page){break;}
    }
    if (page){table = RelAccX(page.mapped, true, page.len);}
  }

  // The scan is built on a pointer into the mapped page, so keep the reader in scope while using
  // it; readStreamConfig converts to JSON inside the reader's block for that reason.
  QVSC::Scan ScanPageReader::getScan() const{
    if (!page || !table.hasField("qvsc_data")){return QVSC::Scan();}
    return QVSC::Scan(table.getPointer("qvsc_data", 0), table.getSize("qvsc_data", 0));
  }

  QVSC::Scan ScanPageReader::getMember(const std::string &name) const{return getScan().getMember(name);}

  JSON::Value readStreamConfig(const std::string &streamName){
    if (streamName.size() > 100){
      FAIL_MSG("Stream opening denied: %s is longer than 100 characters (%zu).", Util::logSafe(streamName).c_str(),
               streamName.size());
      return JSON::Value();
    }
    std::string base = baseName(streamName);
    {
      ScanPageReader reader(controllerPageName("/VrnSCnf", base));
      QVSC::Scan config = reader.getScan();
      if (config){return config.asJSON();}
    }
    // The fallback option only decides how loudly the failure is logged; the result is null either
    // way.
    JSON::Value fallback = readGlobalOption("defaultStream");
    bool isSet = fallback.isString() ? !fallback.asStringRef().empty() : (fallback.isInt() && fallback.asInt());
    if (isSet){
      INFO_MSG("Could not get stream '%s' config, not emitting WARN message because fallback is configured",
               Util::logSafe(base).c_str());
    }else{
      WARN_MSG("Could not get stream '%s' config!", Util::logSafe(base).c_str());
    }
    return JSON::Value();
  }

  std::set<std::string> readStreamTags(const std::string &streamName){
    std::set<std::string> tags;
    IPC::sharedPage page("/VrnStateStreams", 0, false, false, false);
    if (!page){return tags;}
    RelAccX streams(page.mapped, true, page.len);
    // A missing or unready table ends the search with no tags. The configuration is consulted only
    // when a usable table does not list the stream.
    if (!streams.isReady() || !streams.hasField("stream") || !streams.hasField("tags")){return tags;}
    FieldAccX nameField = streams.fieldAccessor("stream");
    FieldAccX tagsField = streams.fieldAccessor("tags");
    for (uint64_t i = firstRecordToWalk(streams); i < streams.getEndPos(); ++i){
      if (!streams.isRecordAvailable(i) || nameField.string(i) != streamName){continue;}
      std::string text = tagsField.string(i);
      size_t p = 0;
      // Runs of spaces give no empty tags: in "news  hd" the second pass finds e == p at 5,
      // inserts nothing and moves on to 6.
      while (p < text.size()){
        size_t e = text.find(' ', p);
        if (e == std::string::npos){e = text.size();}
        if (e > p){tags.insert(text.substr(p, e - p));}
        p = e + 1;
      }
      return tags;
    }
    page.close();
    JSON::Value config = readStreamConfig(streamName);
    if (!config.isNull() && config.isMember("tags")){
      const JSON::Value &list = config["tags"];
      for (uint32_t i = 0; i < list.size(); ++i){tags.insert(list[i].isString() ? list[i].asString() : "");}
    }
    return tags;
  }

  // Tries equality, then a trailing '+' as a prefix ("live+" matches "live+a" but not "live"),
  // then '#' as a tag, then the first '*' as a wildcard. A further '*' is compared literally as
  // part of the suffix.
  bool streamMatches(const std::string &streamName, const std::string &pattern){
    if (streamName == pattern){return true;}
    if (pattern.size() && pattern.back() == '+' && streamName.compare(0, pattern.size(), pattern) == 0){return true;}
    if (pattern.size() && pattern[0] == '#'){return readStreamTags(streamName).count(pattern.substr(1));}
    size_t star = pattern.find('*');
    if (star == std::string::npos){return false;}
    std::string prefix = pattern.substr(0, star), suffix = pattern.substr(star + 1);
    // Keeps prefix and suffix from sharing characters, so "aba" does not match "ab*ba", and keeps
    // the subtraction below from wrapping.
    if (streamName.size() < prefix.size() + suffix.size()){return false;}
    return streamName.compare(0, prefix.size(), prefix) == 0 &&
           streamName.compare(streamName.size() - suffix.size(), suffix.size(), suffix) == 0;
  }

  // Writes streamName only on a match, and the first matching record wins.
  bool lookupStreamKey(const std::string &key, std::string &streamName){
    IPC::sharedPage page("/VrnStrmKeys", 0, false, false, false);
    if (!page){return false;}
    RelAccX keys(page.mapped, true, page.len);
    if (!keys.isReady() || !keys.hasField("key") || !keys.hasField("stream")){return false;}
    FieldAccX keyField = keys.fieldAccessor("key");
    FieldAccX streamField = keys.fieldAccessor("stream");
    for (uint64_t i = firstRecordToWalk(keys); i < keys.getEndPos(); ++i){
      if (!keys.isRecordAvailable(i) || !sameKey(keyField.string(i), key)){continue;}
      streamName = streamField.string(i);
      return true;
    }
    return false;
  }

  uint8_t readStreamState(const std::string &streamName){
    uint8_t bytes[2];
    readStateBytes(streamName, bytes);
    return bytes[0];
  }

  uint8_t readSecondStateByte(const std::string &streamName){
    uint8_t bytes[2];
    readStateBytes(streamName, bytes);
    return bytes[1];
  }

  // A value of zero means busy. A name that cannot be built or a semaphore that cannot be opened
  // counts as not busy.
  bool inputSemaphoreBusy(const std::string &streamName){
    std::string name = controllerPageName("/VrnSemInpt", streamName);
    if (name.empty()){return false;}
    IPC::semaphore sem(name.c_str(), O_RDWR, 0777, 0, true);
    if (!sem){return false;}
    return sem.getVal() == 0;
  }
}// namespace Util
