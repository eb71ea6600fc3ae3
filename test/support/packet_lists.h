/// \file packet_lists.h
/// The ffprobe packet lists of test/fixtures/packet_lists (made by its
/// make.sh), and a small model of what the per-packet index update keeps.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace QVSC{
  class Meta;
}

namespace TestSupport{
  /// A new track of this type (capacities 60/60/1800/10) holding keys keys
  /// of perKey parts each, the first key at start, each part partMs long;
  /// part n (from 0) has payload 10 + n. Its index.
  size_t evenTrack(QVSC::Meta &m, const char *type, uint64_t keys, uint64_t perKey, uint64_t start, uint64_t partMs);

  /// One line of a list: times in ms as ffprobe gives them.
  struct ListedPacket{
    bool video = false;
    uint64_t dts = 0;
    uint64_t pts = 0;
    uint64_t size = 0;
    bool key = false;
  };

  /// The packets of a list file in file order; empty when it cannot be read.
  std::vector<ListedPacket> readPacketList(const std::string &path);

#ifdef VORN_SOURCE_DIR
  /// test/fixtures/packet_lists/NAME.txt.
  inline std::vector<ListedPacket> packetList(const std::string &name){
    return readPacketList(VORN_SOURCE_DIR "/test/fixtures/packet_lists/" + name + ".txt");
  }
#endif

  /// The index a track's writer keeps, written the plain way: every record
  /// in a vector, removal by counts. Same rules as the update: a part per
  /// packet, a key on a key flag, on the first packet, when no key is
  /// present or, off video, 2047 ms after the last key; a fragment when none
  /// is present or the minimum duration has passed since its first key.
  struct IndexModel{
    struct Part{
      uint64_t size, duration;
      int64_t offset;
    };
    struct Key{
      uint64_t firstpart, bpos, duration, number, parts, time, size;
    };
    struct Fragment{
      uint64_t duration, keys, firstkey, size;
    };
    bool live = false;
    bool video = false;
    uint64_t minFragment = 1900;
    std::vector<Part> parts;
    std::vector<Key> keys;
    std::vector<Fragment> fragments;
    uint64_t partsDeleted = 0, keysDeleted = 0, fragmentsDeleted = 0;
    uint64_t firstms = 0, lastms = 0, bps = 0, maxbps = 0, missedFragments = 0;
    bool vod = false;

    /// False when the packet is older than the last one (ignored).
    bool packet(uint64_t t, int64_t offset, uint64_t size, uint64_t bpos, bool keyframe, uint64_t sendSize = 0);
    /// False when no key is present.
    bool deleteFirstKey();
  };
}// namespace TestSupport
