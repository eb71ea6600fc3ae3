/// \file cache_watcher.h
/// Follows the cache directory through inotify: a thread records the changed
/// relative paths and wakes the event loop through a pipe; the change handler
/// on the main thread re-reads them into the accounting. Watches are added
/// on folders opened without following links; the directory is followed by
/// its path: moved away, deleted or replaced by a link or a file, nothing is
/// accounted until a directory is there again (looked for once a second).
#pragma once
#include <mutex>
#include <set>
#include <string>

/// Real path of the cache directory, ending in "/".
extern std::string fsRoot;
/// Wake-up pipe: [0] watched by the event loop, [1] written by the watcher.
extern int fsPipe[2];
/// Guards fsChanges and fsRescan.
extern std::mutex fsMutex;
/// Changed paths relative to fsRoot: "ab/c/file" (a cached file), "ab" or
/// "ab/c" (a folder that appeared or moved).
extern std::set<std::string> fsChanges;
/// Events were lost, or more than 65,536 paths were waiting (they are
/// dropped), or the tree changed as a whole: rebuild everything.
extern bool fsRescan;

bool startWatcher(const std::string &directory);
void stopWatcher();
void notifyEventLoop();
bool watcherError(const std::string &message);

/// The change handler: drains fsPipe[0], refreshes every recorded path under
/// the configured cache directory and enforces the limits. When the
/// directory went, it logs one ERROR and empties the accounting; when it is
/// back, it rebuilds the accounting and logs one INFO.
void handleCacheChanges(const std::string &cacheDir);
void refreshFile(const std::string &path);
bool rescanDir(const std::string &path, int level);
