#pragma once
/// Test streams laid out through the media model's own interface, in memory
/// mode (an empty stream name) or in shared pages, for the track choice
/// tests, the fuzzer and the benchmark (header only: those two link the
/// library alone).
#include "lib/qvsc.h"
#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport{
  /// One track as its writer describes it.
  struct FixtureTrack{
    std::string type;
    std::string codec;
    std::string lang;
    std::string init;
    std::string encryption;
    uint32_t id = 0;
    uint32_t bps = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fpks = 0;
    uint32_t rate = 0;
    uint16_t size = 0;
    uint16_t channels = 0;
    uint64_t lastms = 0;
    /// One part per entry with this presentation offset (ms), 40 ms apart,
    /// the first a key; differing offsets are what B-frames look like.
    std::vector<int16_t> offsets = {0};
  };

  inline FixtureTrack fixtureTrack(const std::string &type, const std::string &codec, const std::string &lang,
                                   uint32_t bps){
    FixtureTrack t;
    t.type = type;
    t.codec = codec;
    t.lang = lang;
    t.bps = bps;
    return t;
  }

  inline FixtureTrack audioTrack(const std::string &codec, const std::string &lang, uint32_t bps, uint16_t channels){
    FixtureTrack t = fixtureTrack("audio", codec, lang, bps);
    t.channels = channels;
    t.rate = 48000;
    t.size = 16;
    return t;
  }

  inline FixtureTrack videoTrack(const std::string &codec, uint32_t width, uint32_t height, uint32_t bps,
                                 const std::string &lang = "und"){
    FixtureTrack t = fixtureTrack("video", codec, lang, bps);
    t.width = width;
    t.height = height;
    t.fpks = 25000;
    return t;
  }

  /// Parts whose offsets differ, as a stream with B-frames has them.
  inline std::vector<int16_t> bframeOffsets(){return {80, 200, 40, 0, 120, 80, 200, 40};}

  /// Adds the track to M as its writer would; its index (INVALID_TRACK_ID
  /// when the track could not be added).
  inline size_t addFixtureTrack(QVSC::Meta &M, const FixtureTrack &t){
    size_t idx = M.addTrack();
    if (idx == QVSC::INVALID_TRACK_ID){return idx;}
    M.setType(idx, t.type);
    M.setCodec(idx, t.codec);
    M.setID(idx, t.id ? t.id : idx + 1);
    M.setLang(idx, t.lang);
    M.setWidth(idx, t.width);
    M.setHeight(idx, t.height);
    M.setFpks(idx, t.fpks);
    M.setRate(idx, t.rate);
    M.setSize(idx, t.size);
    M.setChannels(idx, t.channels);
    if (t.init.size()){M.setInit(idx, t.init);}
    uint64_t time = 0;
    for (size_t i = 0; i < t.offsets.size(); ++i, time += 40){M.update(time, t.offsets[i], idx, 100, 0, i == 0);}
    // Set after the parts, which move them.
    M.setBps(idx, t.bps);
    if (t.lastms){M.setLastms(idx, t.lastms);}
    if (t.encryption.size()){M.setEncryption(idx, t.encryption);}
    return idx;
  }

  inline void addFixtureTracks(QVSC::Meta &M, const std::vector<FixtureTrack> &tracks){
    for (const FixtureTrack &t : tracks){addFixtureTrack(M, t);}
  }
}// namespace TestSupport
