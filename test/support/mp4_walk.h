#pragma once
/// Walking the boxes of a file and expanding a track's sample table, for the
/// walk tool, the tests and the moov benchmark (header only: the benchmark
/// links the library alone).
#include "lib/mp4_generic.h"
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace TestSupport{
  struct WalkedBox{
    uint32_t depth;
    std::string type;
    uint64_t offset;
    uint64_t size;
  };

  /// Where the children of a box start in its payload; false for a leaf.
  /// Sample entries and the boxes of the metadata list carry children too.
  inline bool childStart(const MP4::Box &box, uint64_t &start){
    static const char *plain[] = {"moov", "moof", "traf", "trak", "mdia", "minf", "dinf", "stbl", "mvex", "mfra",
                                  "edts", "udta", "tref", "gmhd", "wave", "ilst", "sinf", "schi"};
    for (const char *t : plain){
      if (box.isType(t)){return (start = 0), true;}
    }
    struct{
      const char *type;
      uint64_t at;
    } offsets[] = {{"meta", 4}, {"stsd", 8}, {"dref", 8}, {"avc1", 78}, {"hvc1", 78}, {"hev1", 78},
                   {"encv", 78}, {"mp4a", 28}, {"enca", 28}};
    for (auto &o : offsets){
      if (box.isType(o.type)){return (start = o.at), true;}
    }
    return false;
  }

  /// Children of box (at file offset base) appended to out, depth first.
  inline void walkChildren(MP4::Box &box, uint64_t base, uint32_t depth, bool inList, std::vector<WalkedBox> &out){
    uint64_t start;
    bool listItem = inList && !box.isType("data");
    if (depth > 64 || (!childStart(box, start) && !listItem)){return;}
    if (listItem){start = 0;}
    MP4::ChildWalk walk(box, start);
    uint64_t at, extent = box.payloadExtent();
    uint64_t header = box.payloadStart() - box.rawData();
    while (walk.next(at)){
      MP4::Box child(box.payloadStart() + at, false, extent - at);
      uint64_t offset = base + header + at;
      out.push_back({depth, child.getType(), offset, box.getBoxLen(at)});
      walkChildren(child, offset, depth + 1, box.isType("ilst"), out);
    }
  }

  /// Every box of the file: the top level through readFromFile, media data
  /// skipped, the rest through the child walks.
  inline std::vector<WalkedBox> walkFile(const std::string &path){
    std::vector<WalkedBox> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f){return out;}
    while (true){
      off_t pos = ftello(f);
      std::string type = MP4::Box::peekTypeInFile(f);
      if (type == "erro"){break;}
      if (type == "mdat" || type == "free" || type == "skip"){
        char hdr[16];
        if (fread(hdr, 1, 16, f) < 8){break;}
        fseeko(f, pos, SEEK_SET);
        uint64_t size = MP4::calcBoxSize(hdr);
        if (!MP4::Box::skipInFile(f)){break;}
        out.push_back({0, type, (uint64_t)pos, size ? size : (uint64_t)(ftello(f) - pos)});
        continue;
      }
      MP4::Box box;
      if (!box.readFromFile(f)){break;}
      out.push_back({0, type, (uint64_t)pos, box.boxedSize()});
      walkChildren(box, pos, 1, false, out);
    }
    fclose(f);
    return out;
  }

  struct Sample{
    uint64_t dts;
    int64_t cts; ///< composition offset
    uint32_t size;
    uint32_t duration;
    uint64_t offset;
    bool sync;
  };

  /// The per-sample records of one "trak", from its stts, ctts, stsc,
  /// stco/co64, stsz and stss.
  inline std::vector<Sample> expandTrack(MP4::Box &trakBox){
    std::vector<Sample> out;
    MP4::Box mdia = static_cast<MP4::parentBox &>(trakBox).firstChildOfType("mdia");
    MP4::Box minf = static_cast<MP4::parentBox &>(mdia).firstChildOfType("minf");
    MP4::parentBox &stbl = static_cast<MP4::parentBox &>(minf);
    MP4::Box stblBox = stbl.firstChildOfType("stbl");
    MP4::parentBox &tables = static_cast<MP4::parentBox &>(stblBox);
    MP4::Box sttsB = tables.firstChildOfType("stts"), cttsB = tables.firstChildOfType("ctts");
    MP4::Box stscB = tables.firstChildOfType("stsc"), stcoB = tables.firstChildOfType("stco");
    MP4::Box co64B = tables.firstChildOfType("co64"), stszB = tables.firstChildOfType("stsz");
    MP4::Box stssB = tables.firstChildOfType("stss");
    MP4::STTS &stts = static_cast<MP4::STTS &>(sttsB);
    MP4::CTTS &ctts = static_cast<MP4::CTTS &>(cttsB);
    MP4::STSC &stsc = static_cast<MP4::STSC &>(stscB);
    MP4::STSZ &stsz = static_cast<MP4::STSZ &>(stszB);
    MP4::STSS &stss = static_cast<MP4::STSS &>(stssB);
    bool wide = co64B.isType("co64");
    MP4::STCO &stco = static_cast<MP4::STCO &>(stcoB);
    MP4::CO64 &co64 = static_cast<MP4::CO64 &>(co64B);

    uint32_t count = stsz.getSampleCount();
    out.resize(count);
    // Sizes, then decoding times, composition offsets and sync flags.
    for (uint32_t i = 0; i < count; ++i){out[i] = {0, 0, stsz.getEntrySize(i), 0, 0, !stssB.isType("stss")};}
    uint64_t dts = 0, n = 0;
    for (uint32_t e = 0, c = stts.getEntryCount(); e < c && n < count; ++e){
      MP4::STTSEntry run = stts.getSTTSEntry(e);
      for (uint32_t k = 0; k < run.sampleCount && n < count; ++k, ++n){
        out[n].dts = dts;
        out[n].duration = run.sampleDelta;
        dts += run.sampleDelta;
      }
    }
    n = 0;
    if (cttsB.isType("ctts")){
      for (uint32_t e = 0, c = ctts.getEntryCount(); e < c && n < count; ++e){
        MP4::CTTSEntry run = ctts.getCTTSEntry(e);
        for (uint32_t k = 0; k < run.sampleCount && n < count; ++k){out[n++].cts = (int32_t)run.sampleOffset;}
      }
    }
    if (stssB.isType("stss")){
      for (uint32_t e = 0, c = stss.getEntryCount(); e < c; ++e){
        uint32_t s = stss.getSampleNumber(e);
        if (s && s <= count){out[s - 1].sync = true;}
      }
    }
    // Chunks: each stsc run covers its chunks up to the next run's first.
    uint32_t chunks = wide ? co64.getEntryCount() : stco.getEntryCount();
    uint32_t runs = stsc.getEntryCount();
    n = 0;
    for (uint32_t r = 0; r < runs && n < count; ++r){
      MP4::ChunkRunRecord run = stsc.getSTSCEntry(r);
      uint32_t last = r + 1 < runs ? stsc.getSTSCEntry(r + 1).firstChunk : chunks + 1;
      for (uint32_t chunk = run.firstChunk; chunk < last && chunk <= chunks && n < count; ++chunk){
        uint64_t pos = wide ? co64.getChunkOffset(chunk - 1) : stco.getChunkOffset(chunk - 1);
        for (uint32_t k = 0; k < run.samplesPerChunk && n < count; ++k, ++n){
          out[n].offset = pos;
          pos += out[n].size;
        }
      }
    }
    return out;
  }
}// namespace TestSupport
