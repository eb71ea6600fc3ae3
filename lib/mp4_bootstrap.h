/// \file mp4_bootstrap.h
/// The bootstrap boxes of HTTP Dynamic Streaming in the F4V layout: the
/// bootstrap information box (abst) with its segment run (asrt) and fragment
/// run (afrt) tables nested inside, and the fragment random access box
/// (afra). Typed views, as in mp4_generic.h: no member data.
#pragma once
#include "lib/mp4_generic.h"
#include <cstdint>
#include <string>

namespace MP4{
  /// A walk over the variable fields of a bootstrap box from a payload index.
  /// A field at the end of the box comes into being as one zero byte (an
  /// empty string or a count of 0) when the box can grow; a string is
  /// stepped over by its length plus one and a nested box by the child walk
  /// rule of ChildWalk. A string without its NUL, a box that does not fit, or
  /// a field a view cannot hold ends the walk: ok() is false from then on.
  class BootstrapWalk{
  public:
    BootstrapWalk(Box &box, uint64_t start) : box(&box), pos(start), good(true){}
    bool ok() const{return good;}
    uint64_t at() const{return pos;}
    Box &target() const{return *box;}
    void stop(){good = false;}
    /// Reads the count byte at the position and steps over it (0 when not ok).
    uint8_t countByte();
    bool skipStrings(uint64_t n);
    bool skipBoxes(uint64_t n);
    /// Whether a whole string (with its NUL) starts at the position; its
    /// length in len. Grows nothing.
    bool wholeString(uint64_t &len) const;

  private:
    /// Makes the byte at the position exist; false (and not ok) when it cannot.
    bool exists();
    Box *box;
    uint64_t pos;
    bool good;
  };

  /// Grows the box zero-filled so that its payload reaches payload index end;
  /// false (box unchanged) when it cannot: a view, or past 4 GiB.
  bool reachPayload(Box &box, uint64_t end);

  /// The string where the walk stands (grown as one NUL at the end of a
  /// box that can grow); an empty string outside the box when not ok.
  char *stringAt(BootstrapWalk walk);
  /// Replaces the string where the walk stands (nothing when not ok); the
  /// text ends at its first NUL.
  void setStringAt(BootstrapWalk walk, const std::string &text);
  /// A list of strings after its count byte, the walk standing at the count:
  /// entry n (an empty string outside the box when n is at or past the count).
  char *listEntry(BootstrapWalk count, uint32_t n);
  /// Sets entry n, after empty strings for every missing one before it; n
  /// above 254 is refused (the count byte holds n + 1). Text ends at a NUL.
  void setListEntry(BootstrapWalk count, uint32_t n, const std::string &entry);
  /// The payload index just past the list (false when the list ends the walk).
  bool pastList(BootstrapWalk count, uint64_t &at);
  /// The line label, the count and ")" at indent + 1, the entry lines
  /// "i: text" at indent + 2, then the line for entries not whole in the box.
  std::string listDump(BootstrapWalk count, uint32_t indent, const char *label);

  struct SegmentRunEntry{
    uint32_t firstSegment;
    uint32_t fragmentsPerSegment;
  };

  struct FragmentRunEntry{
    uint32_t firstFragment;
    uint64_t firstTimestamp;
    uint32_t duration;
    uint32_t discontinuity; ///< stored (low 8 bits) only when duration is 0
  };

  /// Segment run table. The flags field is the update flag.
  class ASRT : public Box{
  public:
    ASRT();
    void setVersion(uint8_t newVersion);
    uint8_t getVersion();
    void setUpdate(uint32_t newUpdate);
    uint32_t getUpdate();
    uint8_t getQualityEntryCount();
    void setQualityEntry(const std::string &newEntry, uint32_t n);
    char *getQualityEntry(uint32_t n);
    uint32_t getSegmentRunEntryCount();
    void setSegmentRun(uint32_t firstSegment, uint32_t fragmentsPerSegment, uint32_t n);
    SegmentRunEntry getSegmentRun(uint32_t n);
    std::string toPrettyString(uint32_t indent = 0);

  private:
    /// Payload index of the entry count; false when the modifiers end the walk.
    bool countAt(uint64_t &at);
  };

  /// Fragment run table. An entry takes 16 bytes, 17 when its duration is 0
  /// (the discontinuity byte follows it).
  class AFRT : public Box{
  public:
    AFRT();
    void setVersion(uint8_t newVersion);
    uint8_t getVersion();
    void setUpdate(uint32_t newUpdate);
    uint32_t getUpdate();
    void setTimeScale(uint32_t newScale);
    uint32_t getTimeScale();
    uint8_t getQualityEntryCount();
    void setQualityEntry(const std::string &newEntry, uint32_t n);
    char *getQualityEntry(uint32_t n);
    uint32_t getFragmentRunCount();
    /// Entries between the count and n become {0, 0, 1}. An entry replaced
    /// by one of the other size takes its new size; later entries move.
    void setFragmentRun(uint32_t n, FragmentRunEntry newRun);
    FragmentRunEntry getFragmentRun(uint32_t n);
    std::string toPrettyString(uint32_t indent = 0);

  private:
    bool countAt(uint64_t &at);
    /// Payload index of entry n, walking from the first entry at first.
    uint64_t entryAt(uint64_t first, uint32_t n) const;
  };

  /// Bootstrap information box.
  class ABST : public Box{
  public:
    /// 42 bytes: live set, time scale 1000, empty strings and lists; the two
    /// run table counts come into being when first read or set.
    ABST();
    void setVersion(uint8_t newVersion);
    uint8_t getVersion();
    void setFlags(uint32_t newFlags);
    uint32_t getFlags();
    void setBootstrapinfoVersion(uint32_t newVersion);
    uint32_t getBootstrapinfoVersion();
    void setProfile(uint8_t newProfile);
    uint8_t getProfile();
    void setLive(bool newLive);
    bool getLive();
    void setUpdate(bool newUpdate);
    bool getUpdate();
    void setTimeScale(uint32_t newScale);
    uint32_t getTimeScale();
    void setCurrentMediaTime(uint64_t newTime);
    uint64_t getCurrentMediaTime();
    void setSmpteTimeCodeOffset(uint64_t newOffset);
    uint64_t getSmpteTimeCodeOffset();
    void setMovieIdentifier(const std::string &newIdentifier);
    char *getMovieIdentifier();
    uint8_t getServerEntryCount();
    void setServerEntry(const std::string &entry, uint32_t n);
    char *getServerEntry(uint32_t n);
    uint8_t getQualityEntryCount();
    void setQualityEntry(const std::string &entry, uint32_t n);
    char *getQualityEntry(uint32_t n);
    void setDrmData(const std::string &newDrm);
    char *getDrmData();
    void setMetaData(const std::string &newMetaData);
    char *getMetaData();
    uint8_t getSegmentRunTableCount();
    /// n above 254 is refused. Missing tables before n become 8-byte "erro"
    /// placeholders.
    void setSegmentRunTable(ASRT &table, uint32_t n);
    /// Table n as this thread's shared child view (see Box::getBox); past the
    /// count, or when the walk cannot reach it, this thread's empty box.
    ASRT &getSegmentRunTable(uint32_t n);
    uint8_t getFragmentRunTableCount();
    void setFragmentRunTable(AFRT &table, uint32_t n);
    AFRT &getFragmentRunTable(uint32_t n);
    std::string toPrettyString(uint32_t indent = 0);

  private:
    enum Field{MOVIE_ID, SERVERS, QUALITIES, DRM, METADATA, SEGMENT_TABLES, FRAGMENT_TABLES};
    /// A walk that stands at the field (for the lists and tables: at the
    /// count byte).
    BootstrapWalk walkTo(Field field);
    char *stringField(Field field);
    void setStringField(Field field, const std::string &text);
    uint8_t countOf(Field field);
    bool tableAt(Field field, uint32_t n, uint64_t &at);
    /// Table n as the shared child view, or none reset to the empty box.
    Box &tableOr(Field field, uint32_t n, Box &none);
    void setTable(Field field, Box &table, uint32_t n);
    void setProfileBit(uint8_t mask, bool on);
  };

  struct AfraEntry{
    uint64_t time;
    uint64_t offset;
  };

  struct GlobalAfraEntry{
    uint64_t time;
    uint32_t segment;
    uint32_t fragment;
    uint64_t afraOffset;
    uint64_t offsetFromAfra;
  };

  /// Fragment random access box. Entry and global entry widths follow the
  /// long IDs and long offsets bits; changing either bit rewrites what is
  /// stored in the new widths, and an entry appended after global entries
  /// moves them on, so every value stays readable.
  class AFRA : public Box{
  public:
    /// 21 bytes, all fields 0, no global part.
    AFRA();
    void setVersion(uint8_t newVersion);
    uint8_t getVersion();
    void setFlags(uint32_t newFlags);
    uint32_t getFlags();
    void setLongIDs(bool newLongIDs);
    bool getLongIDs();
    void setLongOffsets(bool newLongOffsets);
    bool getLongOffsets();
    void setGlobalEntries(bool newGlobalEntries);
    bool getGlobalEntries();
    void setTimeScale(uint32_t newScale);
    uint32_t getTimeScale();
    uint32_t getEntryCount();
    void setEntry(uint64_t time, uint64_t offset, uint32_t n);
    AfraEntry getEntry(uint32_t n);
    /// 0 while the global entries bit is clear.
    uint32_t getGlobalEntryCount();
    /// Stored whatever the global entries bit says; the caller sets the bit.
    void setGlobalEntry(uint32_t n, GlobalAfraEntry entry);
    GlobalAfraEntry getGlobalEntry(uint32_t n);
    std::string toPrettyString(uint32_t indent = 0);

  private:
    struct Widths{
      uint64_t entry;  ///< E: 12, or 16 with long offsets
      uint64_t global; ///< G: 20, plus 4 with long IDs, plus 8 with long offsets
      uint64_t id;     ///< 2 or 4
      uint64_t offset; ///< 4 or 8
    };
    static Widths widthsOf(uint8_t bits);
    Widths widths();
    uint64_t globalCountAt();
    uint32_t storedGlobalCount();
    void writeEntry(uint64_t at, const Widths &w, AfraEntry e);
    AfraEntry readEntry(uint64_t at, const Widths &w) const;
    void writeGlobal(uint64_t at, const Widths &w, const GlobalAfraEntry &e);
    GlobalAfraEntry readGlobal(uint64_t at, const Widths &w) const;
    /// Rewrites every entry and global entry for new flag bits.
    void rewriteFor(uint8_t newBits);
    void setBit(uint8_t mask, bool on);
  };
}// namespace MP4
