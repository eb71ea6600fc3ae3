/// \file qvsc_streams.h
/// Streams for the header and export tests: tracks with index tables filled
/// record by record, the bytes a header send writes, and the independent
/// header script's bytes for a description.
#pragma once
#include "lib/json.h"
#include "lib/qvsc.h"
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace TestSupport{
  struct FragmentRec{
    uint64_t duration, keys, firstkey, size;
  };
  struct KeyRec{
    uint64_t bpos, duration, number, parts, time, size;
  };
  struct PartRec{
    uint64_t size, duration;
    int64_t offset;
  };

  /// A memory-mode or page track of default capacities, with id index + 1.
  size_t addTrackOf(QVSC::Meta &m, const std::string &type, const std::string &codec);

  /// Appends the records to the track's tables as they are given (first
  /// parts are numbered on from the key before).
  void appendFragments(QVSC::Meta &m, size_t idx, const std::vector<FragmentRec> &recs);
  void appendKeys(QVSC::Meta &m, size_t idx, const std::vector<KeyRec> &recs);
  void appendParts(QVSC::Meta &m, size_t idx, const std::vector<PartRec> &recs);

  /// A track with one fragment of one key of n parts of 100 bytes, 40 ms each.
  void giveParts(QVSC::Meta &m, size_t idx, uint64_t n = 1);

  /// A "QVSC" packet around the packed object.
  std::string packedHeader(const JSON::Value &object);

  /// The bytes send writes into a connection over a memory file.
  std::string sentHeader(QVSC::Meta &m, bool skipDynamic = false, const std::set<size_t> &tracks = {},
                         bool renumber = false);

  /// The header that the script (test/support/qvsc_header_bytes.py) builds
  /// for the description.
  std::string scriptHeaderBy(const std::string &script, const JSON::Value &description);
#ifdef VORN_SOURCE_DIR
  inline std::string scriptHeader(const JSON::Value &description){
    return scriptHeaderBy(VORN_SOURCE_DIR "/test/support/qvsc_header_bytes.py", description);
  }
#endif
}// namespace TestSupport
