/// \file cache_tree.h
/// A cache directory laid out from outside for tests: a fresh folder under
/// /tmp, files of chosen sizes with chosen extended attributes, removed
/// again (links not followed) when the object goes.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

struct FileAttrs{
  std::string stream;
  uint64_t frequency = 0;
  uint64_t gentime = 0;
  uint64_t lastdecay = 0;
  uint64_t expiry = 0;
};

class CacheTree{
public:
  CacheTree();
  ~CacheTree();
  CacheTree(const CacheTree &) = delete;
  CacheTree &operator=(const CacheTree &) = delete;
  /// The cache directory, ending in "/".
  const std::string &dir() const{return root;}
  /// Creates the file rel (folders included) of size bytes (sparse) with
  /// the attributes that are set; returns its full path.
  std::string add(const std::string &rel, uint64_t size, const FileAttrs &a = FileAttrs());
  /// Creates the folder rel and its parents.
  std::string mkdirs(const std::string &rel);
  bool exists(const std::string &rel) const;

private:
  std::string root;
};

/// A second folder under /tmp, removed again, for things outside the cache.
class TempDir{
public:
  TempDir();
  ~TempDir();
  const std::string &dir() const{return root;}

private:
  std::string root;
};

/// Removes a tree without following links.
void removeTree(const std::string &path);
/// Runs fn in a child process without root rights (uid/gid 65534 when the
/// tests run as root, so that folder permissions apply); true when fn
/// returned true there.
bool runUnprivileged(const std::function<bool()> &fn);
