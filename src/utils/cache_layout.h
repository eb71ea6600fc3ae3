/// \file cache_layout.h
/// The cache directory's own layout (root/xx/y/file) and the only way the
/// utility reaches folders and files in it: through a descriptor of the cache
/// directory, one folder level at a time, never following a link. A path
/// that does not have the layout's shape is never opened at all.
#pragma once
#include <string>
#include <sys/stat.h>

class cacheAttribute;

/// A path under the cache directory, split into the layout's components.
struct LayoutPath{
  int level = -1;    ///< 0 cache directory, 1 and 2 folders, 3 a file; -1 not in the layout
  std::string l1;    ///< two letters a-z
  std::string l2;    ///< one letter a-z
  std::string name;  ///< file name at level 3
};

/// Opens the cache directory (its text ends in "/"; the directory itself may
/// be reached through a link) and makes it the root of every access below.
/// On failure the root stays closed and errno tells why.
bool openCacheRoot(const std::string &dir);
/// From now on openCacheRoot opens the directory at realDir (the cache
/// directory's resolved path, without a trailing "/") and never through a
/// link there, whatever text it is given; the text stays the key prefix.
void pinCacheRoot(const std::string &realDir);
void closeCacheRoot();
/// The cache directory text as opened, ending in "/"; the prefix of every key.
const std::string &cacheRootPath();

bool isLevel1Name(const char *name);
bool isLevel2Name(const char *name);

/// Splits a path of the cache directory: root[/], root + "xx"[/],
/// root + "xx/y"[/] or root + "xx/y/name". Anything else gives level -1.
LayoutPath splitLayoutPath(const std::string &path);
/// The layout level of a path (see LayoutPath::level).
int layoutLevel(const std::string &path);

/// Opens a layout folder (levels 0 to 2) for reading with O_DIRECTORY and
/// O_NOFOLLOW at every level below the root. -1 with errno set on failure.
int openLayoutDir(const LayoutPath &lp);

/// Status of a layout path itself (links not followed): 0 or an error number.
/// A path outside the layout gives ENOENT: it is never a cached file.
int statInLayout(const std::string &path, struct stat &st);

/// Files of the layout reached through their level-2 folder, which stays
/// open while consecutive calls (say, over an ordered set of paths) share it.
class LayoutFolders{
public:
  LayoutFolders() = default;
  LayoutFolders(const LayoutFolders &) = delete;
  LayoutFolders &operator=(const LayoutFolders &) = delete;
  ~LayoutFolders();
  /// Deletes the file (unlinkat in its folder; a link is removed, never its
  /// target). 0, or an error number: ENOENT when it or its folder is gone,
  /// EINVAL for a path outside the layout.
  int remove(const std::string &path);
  /// Opens the file with flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC and
  /// returns the descriptor when it is a regular file; -1 with errno set.
  /// The descriptor's status goes into st when given.
  int open(const std::string &path, int flags, struct stat *st = 0);

private:
  int folder(const LayoutPath &lp);
  void reset();
  int fd = -1;
  std::string current;
};

/// LayoutFolders().remove(path): for a single file (the wipe).
int removeLayoutFile(const std::string &path);
/// LayoutFolders().open(path, flags): for a single file (the hit flush opens
/// with O_RDWR to set attributes).
int openLayoutFile(const std::string &path, int flags);

/// Outcome of reading one file's record through its folder's descriptor.
enum class RecordRead{
  ok,          ///< a regular file; record filled
  unopenable,  ///< a regular file that could not be opened; record left default
  notRegular,  ///< a link, folder, socket, FIFO or device: never a cached file
  vanished,    ///< gone (ENOENT / ENOTDIR)
  statFailed   ///< its status could not be read; err holds why
};
/// Reads the record of dirFd/name without following links.
RecordRead readRecordAt(int dirFd, const char *name, cacheAttribute &rec, int &err);
