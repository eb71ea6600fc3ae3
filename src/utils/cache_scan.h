/// \file cache_scan.h
/// Reading the cache directory into the accounting: the two-level folder
/// walk, the multi-threaded restore and the rebuild after lost events.
#pragma once
#include "cache_accounting.h"
#include <string>
#include <vector>

/// Remembers folder as unreadable unless err is ENOENT or ENOTDIR (gone).
void noteUnreadableDir(const std::string &folder, int err);
/// The same with the current errno, taken before anything else runs.
void noteUnreadableDir(const std::string &folder);
/// Sub-folders of a layout folder that have the layout's names, each as
/// folder + name + "/". Links are never taken.
std::vector<std::string> listSubdirs(const std::string &folder);
/// Adds the record of every cached file directly in a level-2 folder.
void scanFiles(const std::string &folder, AttributeMap &map);
/// Walks the layout from a folder at the given level (0, 1 or 2) into map;
/// a folder whose depth under the cache directory is not level reads nothing.
void scanLevel(const std::string &folder, int level, AttributeMap &map);
/// scanLevel into a fresh map, then mergeScan.
void scanTree(const std::string &folder, int level);
/// Full scan of the cache directory into the accounting with worker threads.
void restoreCache(const std::string &dir);
/// The same with at most maxWorkers threads (1 = a single worker thread).
void restoreCacheWith(const std::string &dir, unsigned maxWorkers);
/// The number of worker threads restoreCache uses for a count of folders.
unsigned restoreWorkerCount(size_t folders);
/// False, with one WARN line, when the file system of dir keeps no user
/// extended attributes (every copy then scores 0 and never expires). The
/// first restore of a process runs it.
bool checkAttributeSupport(const std::string &dir);
/// Replaces the accounting by a fresh restore; records under folders that
/// could not be read are kept.
void rebuildAccounting(const std::string &dir);
