/// \file cache.h
/// Cached copies of files: the per-file record kept in extended attributes,
/// the placement of a copy under the cache directory, and the client calls
/// other programs use to read and write copies.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

/// The bookkeeping of one cached file, read from its extended attributes.
class cacheAttribute{
public:
  int fd;               ///< open descriptor while the record is being read; -1 otherwise
  std::string stream;   ///< "user.vorn.stream"
  uint64_t frequency;   ///< "user.vorn.frequency"; 1024 counts as one hit
  uint64_t size;        ///< file size when the record was read
  uint32_t gentime;     ///< "user.vorn.gentime", low 32 bits
  uint64_t lastdecay;   ///< "user.vorn.lastdecay", ms since the epoch
  uint64_t expiry;      ///< "user.vorn.expiry", ms since the epoch, 0 = never

  cacheAttribute();
  /// Reads the record of the file at path. Links are not followed; a file
  /// that cannot be opened gives the default record.
  cacheAttribute(const std::string &path);
  cacheAttribute(const cacheAttribute &o);
  cacheAttribute &operator=(const cacheAttribute &o);
  /// Moves take the descriptor along; the source is left with fd -1.
  cacheAttribute(cacheAttribute &&o) noexcept;
  cacheAttribute &operator=(cacheAttribute &&o) noexcept;
  ~cacheAttribute();

  /// Fills size and the five attributes from an open descriptor (which stays
  /// open and is not stored). False, and nothing changed, when the descriptor
  /// is not a regular file or its status cannot be read.
  bool readFrom(int fileFd);
  /// Sets size and reads the five attributes of an open regular file.
  void readAttributes(int fileFd, uint64_t fileSize);

  /// Frequency decayed to now: it halves every 3 days.
  uint64_t freq(uint64_t now) const;
  /// Eviction score: higher is more worth keeping.
  double score(uint64_t now) const;
};

namespace Cache{
  extern const char *const attrStream;
  extern const char *const attrFrequency;
  extern const char *const attrGentime;
  extern const char *const attrLastDecay;
  extern const char *const attrExpiry;

  /// The attribute's value, "" when absent, empty, over 300 bytes or unreadable.
  std::string getXattr(int fd, const char *name);
  /// The attribute's value read like atoll: leading blanks, sign, digits.
  int64_t getXattrInt(int fd, const char *name);
  /// The number at the start of an attribute text, read like atoll
  /// (saturating at the signed 64-bit range).
  int64_t attrTextToInt(const std::string &text);
  /// Sets the attribute; nothing happens for an empty value.
  void setXattr(int fd, const char *name, const std::string &value);
  /// Sets the attribute to the decimal text; nothing happens for 0.
  void setXattrInt(int fd, const char *name, uint64_t value);


  /// Replaces file by the path of its cached copy under the loaded cache
  /// directory. createDirs makes both folder levels; hashOnly names the copy
  /// by its hash letters instead of its base name.
  void mapPath(std::string &file, bool createDirs, bool hashOnly);

  /// A "cachePath" text as the client and the utility both spell it: a
  /// relative one resolved against the working directory, an absolute one
  /// kept as given; ending in "/". "" for "".
  std::string absoluteCachePath(const std::string &text);
  /// (Re)loads the cache directory from the global option "cachePath".
  bool loadCachePath();
  std::string getCachePath();
  bool hasCachePath();
  /// Sets the cache directory directly (an absolute path; "/" is appended
  /// when missing). For programs that know their directory already.
  void setCachePath(const std::string &dir);

  /// Read-only descriptor of a copy's path when it is a regular file reached
  /// without following a link in its last component; -1 otherwise.
  int openCopy(const std::string &copyPath);
  /// Read-only descriptor of the cached copy of file, or -1 when there is
  /// none (not a regular file, a link, no cache directory). With hit set an
  /// opened copy is reported to the cache utility.
  int cacheRead(const std::string &file, bool hit);
  /// Sends one hit datagram for a cached copy's path to "cacheSocket".
  void sendHit(const std::string &cachePath);
  /// The payload of a hit datagram for a cached copy's path: {"hit":<path>}.
  std::string hitDatagram(const std::string &cachePath);

  /// Stores data as the cached copy of file, atomically, with its five
  /// attributes. False for empty data, no cache directory or a failed write.
  bool cacheWrite(const std::string &file, const std::string &data, uint32_t gentime, const std::string &stream,
                  uint64_t expiry);
  /// The same with the content written by writer onto the descriptor it gets.
  bool cacheWrite(const std::string &file, const std::function<void(int)> &writer, uint32_t gentime,
                  const std::string &stream, uint64_t expiry);
  /// Gives a new copy its attributes: frequency 1024 (one hit), gentime,
  /// last decay now, expiry, stream (zeros and an empty stream not written).
  void setAttributes(int fd, uint32_t gentime, const std::string &stream, uint64_t expiry);

  /// Starts the utility beside this program ("VornUtilCache -s <stream>",
  /// standard error shared) to remove the stream's copies; does not wait.
  /// Nothing happens for an empty stream or with skip set.
  void wipeStream(const std::string &stream, bool suffixOnly, bool skip);
}// namespace Cache
