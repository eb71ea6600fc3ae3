// The bootstrap information box (abst): a fixed head, then strings, string
// lists and the nested run tables, each found by walking from the movie
// identifier.
#include "mp4_bootstrap.h"
#include "defines.h"
#include <algorithm>
#include <cinttypes>

namespace MP4{
  namespace{
    // The last fixed field, the 64-bit SMPTE offset, starts at 21, so the first variable byte is
    // 21 + 8 = 29.
    const uint64_t MOVIE_ID_AT = 29;
    // Bits of payload byte 8, just below the two profile bits (0xC0) that share it.
    const uint8_t LIVE = 0x20, UPDATE = 0x10;
  }// namespace

  ABST::ABST(){
    setType("abst");
    setVersion(0);
    setFlags(0);
    setBootstrapinfoVersion(0);
    setProfile(0);
    setLive(true);
    setUpdate(false);
    setTimeScale(1000);
    setCurrentMediaTime(0);
    setSmpteTimeCodeOffset(0);
    setMovieIdentifier("");
    // Fixed positions work here only because the identifier is still empty: its lone NUL takes
    // byte 29, which puts the server count at 30 and the quality count at 31.
    setInt8(0, 30);
    setInt8(0, 31);
    setDrmData("");
    setMetaData("");
  }

  void ABST::setVersion(uint8_t newVersion){setInt8((char)newVersion, 0);}
  uint8_t ABST::getVersion(){return getInt8(0);}
  void ABST::setFlags(uint32_t newFlags){setInt24(newFlags, 1);}
  uint32_t ABST::getFlags(){return getInt24(1);}
  void ABST::setBootstrapinfoVersion(uint32_t newVersion){setInt32(newVersion, 4);}
  uint32_t ABST::getBootstrapinfoVersion(){return getInt32(4);}

  // Replaces only the top two bits of byte 8 and keeps the six below: profile 2 over a byte of
  // 0x20 gives 0xA0. Values above 3 lose their higher bits.
  void ABST::setProfile(uint8_t newProfile){setInt8((char)((getInt8(8) & 0x3F) | ((newProfile & 3) << 6)), 8);}
  uint8_t ABST::getProfile(){return getInt8(8) >> 6;}

  // Reads the byte, sets or clears the mask and writes it back, so the profile and the other flag
  // survive.
  void ABST::setProfileBit(uint8_t mask, bool on){
    uint8_t byte = getInt8(8);
    setInt8((char)(on ? byte | mask : byte & ~mask), 8);
  }

  void ABST::setLive(bool newLive){setProfileBit(LIVE, newLive);}
  bool ABST::getLive(){return getInt8(8) & LIVE;}
  void ABST::setUpdate(bool newUpdate){setProfileBit(UPDATE, newUpdate);}
  bool ABST::getUpdate(){return getInt8(8) & UPDATE;}
  void ABST::setTimeScale(uint32_t newScale){setInt32(newScale, 9);}
  uint32_t ABST::getTimeScale(){return getInt32(9);}
  void ABST::setCurrentMediaTime(uint64_t newTime){setInt64(newTime, 13);}
  uint64_t ABST::getCurrentMediaTime(){return getInt64(13);}
  void ABST::setSmpteTimeCodeOffset(uint64_t newOffset){setInt64(newOffset, 21);}
  uint64_t ABST::getSmpteTimeCodeOffset(){return getInt64(21);}

  // Starts again from byte 29 on each call, because setting a string or table can move what lies
  // behind it. The Field values must stay in payload order. In a new box the DRM string is reached
  // by way of 29, 30, 31 and 32. Even a getter can grow the box here, since a field missing at the
  // end is created on the way.
  BootstrapWalk ABST::walkTo(Field field){
    BootstrapWalk walk(*this, MOVIE_ID_AT);
    for (int f = MOVIE_ID; f < field && walk.ok(); ++f){
      switch (f){
      case SERVERS: case QUALITIES: walk.skipStrings(walk.countByte()); break;
      case SEGMENT_TABLES: walk.skipBoxes(walk.countByte()); break;
      // The identifier, DRM data and metadata are single strings. FRAGMENT_TABLES needs no case,
      // as the loop stops before the field asked for.
      default: walk.skipStrings(1); break;
      }
    }
    return walk;
  }

  char *ABST::stringField(Field field){return stringAt(walkTo(field));}
  void ABST::setStringField(Field field, const std::string &text){setStringAt(walkTo(field), text);}

  void ABST::setMovieIdentifier(const std::string &newIdentifier){setStringField(MOVIE_ID, newIdentifier);}
  char *ABST::getMovieIdentifier(){return stringField(MOVIE_ID);}
  uint8_t ABST::getServerEntryCount(){return walkTo(SERVERS).countByte();}
  void ABST::setServerEntry(const std::string &entry, uint32_t n){setListEntry(walkTo(SERVERS), n, entry);}
  char *ABST::getServerEntry(uint32_t n){return listEntry(walkTo(SERVERS), n);}
  uint8_t ABST::getQualityEntryCount(){return walkTo(QUALITIES).countByte();}
  void ABST::setQualityEntry(const std::string &entry, uint32_t n){setListEntry(walkTo(QUALITIES), n, entry);}
  char *ABST::getQualityEntry(uint32_t n){return listEntry(walkTo(QUALITIES), n);}
  void ABST::setDrmData(const std::string &newDrm){setStringField(DRM, newDrm);}
  char *ABST::getDrmData(){return stringField(DRM);}
  void ABST::setMetaData(const std::string &newMetaData){setStringField(METADATA, newMetaData);}
  char *ABST::getMetaData(){return stringField(METADATA);}
  uint8_t ABST::getSegmentRunTableCount(){return walkTo(SEGMENT_TABLES).countByte();}
  uint8_t ABST::getFragmentRunTableCount(){return walkTo(FRAGMENT_TABLES).countByte();}

  // Reading the count also moves the walk onto table 0, so that test has to come before the skip.
  // The value in at counts only when the result is true.
  bool ABST::tableAt(Field field, uint32_t n, uint64_t &at){
    BootstrapWalk walk = walkTo(field);
    if (n >= walk.countByte() || !walk.skipBoxes(n)){return false;}
    // Table n itself must be whole too.
    at = walk.at();
    return walk.skipBoxes(1);
  }

  Box &ABST::tableOr(Field field, uint32_t n, Box &none){
    uint64_t at;
    if (tableAt(field, n, at)){return getBox(at);}
    // The fallback is shared by later calls on the thread, so whatever an earlier caller wrote
    // into it is dropped first.
    none.resetToEmpty();
    return none;
  }

  ASRT &ABST::getSegmentRunTable(uint32_t n){
    thread_local ASRT none;
    return static_cast<ASRT &>(tableOr(SEGMENT_TABLES, n, none));
  }

  AFRT &ABST::getFragmentRunTable(uint32_t n){
    thread_local AFRT none;
    return static_cast<AFRT &>(tableOr(FRAGMENT_TABLES, n, none));
  }

  // Replaces table n, or appends it behind placeholders for the gap. With one table stored and n =
  // 3, the walk passes that table, three placeholders go in, the count becomes 4 and the position
  // moves on 2 * 8 = 16 bytes to the last placeholder, which the table then replaces.
  void ABST::setTable(Field field, Box &table, uint32_t n){
    if (n > 254){
      WARN_MSG("Cannot set run table %" PRIu32 ": a count byte holds at most 255 tables", n);
      return;
    }
    BootstrapWalk walk = walkTo(field);
    uint64_t countAt = walk.at();
    uint8_t count = walk.countByte();
    if (!walk.skipBoxes(std::min<uint32_t>(count, n))){return;}
    uint64_t at = walk.at();
    if (n >= count){
      // Done before the count is raised, so a failed insertion leaves the count matching the
      // tables stored. The count byte lies in front of the insertion and does not move.
      if (!insertPlaceholders(*this, at, n + 1 - count, true)){return;}
      setInt8((char)(n + 1), countAt);
      at += 8 * (uint64_t)(n - count);
    }
    setBox(table, at);
  }

  void ABST::setSegmentRunTable(ASRT &table, uint32_t n){setTable(SEGMENT_TABLES, table, n);}
  void ABST::setFragmentRunTable(AFRT &table, uint32_t n){setTable(FRAGMENT_TABLES, table, n);}

  std::string ABST::toPrettyString(uint32_t indent){
    // Taken before the reads below, which can grow the box: in a new one the table walks append
    // the two counts at payload 34 and 35.
    std::string out = dumpHeader(*this, indent, "[abst] Bootstrap Info (");
    out += dumpLine(indent + 1, "Version " + std::to_string(getVersion()));
    out += dumpLine(indent + 1, "BootstrapinfoVersion " + std::to_string(getBootstrapinfoVersion()));
    out += dumpLine(indent + 1, "Profile " + std::to_string(getProfile()));
    out += dumpLine(indent + 1, getLive() ? "Live" : "Recorded");
    out += dumpLine(indent + 1, getUpdate() ? "Update" : "Replacement or new table");
    out += dumpLine(indent + 1, "Timescale " + std::to_string(getTimeScale()));
    out += dumpLine(indent + 1, "CurrMediaTime " + std::to_string(getCurrentMediaTime()));
    out += dumpLine(indent + 1, "SmpteTimeCodeOffset " + std::to_string(getSmpteTimeCodeOffset()));
    out += dumpLine(indent + 1, std::string("MovieIdentifier ") + getMovieIdentifier());
    out += listDump(walkTo(SERVERS), indent, "ServerEntryTable (");
    out += listDump(walkTo(QUALITIES), indent, "QualityEntryTable (");
    out += dumpLine(indent + 1, std::string("DrmData ") + getDrmData());
    out += dumpLine(indent + 1, std::string("MetaData ") + getMetaData());
    // Indexed by the distance from SEGMENT_TABLES, so the two table fields must stay adjacent in
    // the enum, segments first.
    const char *labels[] = {"SegmentRunTableEntries (", "FragmentRunTableEntries ("};
    for (Field f : {SEGMENT_TABLES, FRAGMENT_TABLES}){
      BootstrapWalk walk = walkTo(f);
      uint8_t count = walk.countByte();
      out += dumpLine(indent + 1, labels[f - SEGMENT_TABLES] + std::to_string(count) + ")");
      // A walk that cannot reach the tables lists none of them.
      if (walk.ok()){out += boxDumps(*this, walk.at(), count, indent + 2);}
    }
    return out;
  }
}// namespace MP4
