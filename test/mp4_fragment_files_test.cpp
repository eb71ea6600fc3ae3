// Fragmented files from ffmpeg's muxers read with the fragment, segment index
// and random access boxes and checked against ffprobe's packet list; the same
// samples written back as fragments and read by ffprobe and ffmpeg.
#include "lib/mp4_dash.h"
#include "lib/mp4_fragments.h"
#include "lib/mp4_uuid.h"
#include "test/support/mp4_media.h"
#include "test/support/util_fixtures.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <deque>
#include <map>
#include <sstream>

namespace{
  const std::string &dir(){return TestSupport::mp4Fixtures("fragments");}

  /// Box copies are views: boxes kept for later are kept as their bytes.
  struct Top{
    std::string type;
    uint64_t offset;
    std::string raw;
    MP4::Box view(){return MP4::Box(&raw[0], false, raw.size());}
  };

  std::vector<Top> readTop(const std::string &path){
    std::vector<Top> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f){return out;}
    while (true){
      long at = ftell(f);
      MP4::Box b;
      if (!b.readFromFile(f)){break;}
      out.push_back({b.getType(), (uint64_t)at, std::string(b.rawData(), b.boxedSize())});
    }
    fclose(f);
    return out;
  }

  struct Sample{
    uint32_t track;
    uint64_t dts;
    uint32_t duration, size, flags;
    int64_t cto;
    uint64_t pos;
    uint64_t moof; ///< offset of the moof that lists it
  };

  /// Whole boxes of type code among the children of a container.
  std::deque<MP4::Box> children(MP4::Box &parent, const char *type){
    return static_cast<MP4::parentBox &>(parent).childrenOfType(type);
  }

  struct FileView{
    std::vector<Top> top;
    std::vector<uint32_t> trackOrder;       ///< track IDs in trak order
    std::map<uint32_t, std::string> trex;   ///< by track ID
    std::vector<Sample> samples;            ///< in file order
    std::map<uint64_t, std::map<uint32_t, uint64_t>> fragmentTimes; ///< moof -> track -> tfdt or tfxd time
    std::vector<std::pair<uint32_t, std::string>> tfrf; ///< track and tfrf box, in file order
  };

  FileView readFragments(const std::string &path, bool tfxdTimes){
    FileView v;
    v.top = readTop(path);
    for (Top &t : v.top){
      MP4::Box top = t.view();
      if (t.type == "moov"){
        for (MP4::Box &trak : children(top, "trak")){
          MP4::Box tkhd = static_cast<MP4::parentBox &>(trak).firstChildOfType("tkhd");
          v.trackOrder.push_back(static_cast<MP4::TKHD &>(tkhd).getTrackID());
        }
        for (MP4::Box &mvex : children(top, "mvex")){
          for (MP4::Box &x : children(mvex, "trex")){
            v.trex[static_cast<MP4::TREX &>(x).getTrackID()] = std::string(x.rawData(), x.boxedSize());
          }
        }
      }
      if (t.type != "moof"){continue;}
      for (MP4::Box &traf : children(top, "traf")){
        MP4::Box tfhdBox = static_cast<MP4::parentBox &>(traf).firstChildOfType("tfhd");
        MP4::TFHD &tfhd = static_cast<MP4::TFHD &>(tfhdBox);
        uint32_t track = tfhd.getTrackID();
        uint64_t base = (tfhd.getFlags() & 1) ? tfhd.getBaseDataOffset() : t.offset;
        uint64_t time = 0;
        std::deque<MP4::Box> tfdt = children(traf, "tfdt");
        if (!tfdt.empty()){time = static_cast<MP4::TFDT &>(tfdt[0]).getBaseMediaDecodeTime();}
        for (MP4::Box &u : children(traf, "uuid")){
          std::string id = static_cast<MP4::UUID &>(u).getUUID();
          if (id == "6d1d9b05-42d5-44e6-80e2-141daff757b2" && tfxdTimes){time = static_cast<MP4::UUID_TFXD &>(u).getTime();}
          if (id == "d4807ef2-ca39-4695-8e54-26cb9e46a79f"){
            v.tfrf.push_back({track, std::string(u.rawData(), u.boxedSize())});
          }
        }
        v.fragmentTimes[t.offset][track] = time;
        MP4::Box trexBox = v.trex.count(track) ? MP4::Box(&v.trex[track][0], false) : MP4::errorBox();
        MP4::TREX *trex = v.trex.count(track) ? &static_cast<MP4::TREX &>(trexBox) : nullptr;
        for (MP4::Box &r : children(traf, "trun")){
          MP4::TRUN &trun = static_cast<MP4::TRUN &>(r);
          uint64_t pos = base + trun.getDataOffset();
          for (uint32_t i = 0; i < trun.getSampleInformationCount(); ++i){
            MP4::FragmentSampleInfo s = trun.getSampleInformation(i, &tfhd, trex);
            int64_t cto = trun.getInt8(0) ? (int64_t)(int32_t)s.sampleOffset : (int64_t)s.sampleOffset;
            v.samples.push_back({track, time, s.sampleDuration, s.sampleSize, s.sampleFlags, cto, pos, t.offset});
            pos += s.sampleSize;
            time += s.sampleDuration;
          }
        }
      }
    }
    return v;
  }

  struct Packet{
    uint32_t stream;
    int64_t pts, dts, duration;
    uint64_t size, pos;
    bool key;
  };

  std::vector<Packet> probePackets(const std::string &path){
    std::vector<Packet> out;
    std::istringstream lines(TestSupport::programOutput(
        "ffprobe", {"-v", "error", "-show_entries", "packet=stream_index,pts,dts,duration,size,pos,flags", "-of",
                    "csv=p=0", path}));
    std::string line;
    while (std::getline(lines, line)){
      Packet p;
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string one; std::getline(fields, one, ',');){f.push_back(one);}
      if (f.size() != 7){
        ADD_FAILURE() << line;
        continue;
      }
      // ffprobe writes N/A for a duration it does not know.
      auto num = [](const std::string &t){return t == "N/A" ? -1 : std::stoll(t);};
      p.stream = (uint32_t)num(f[0]), p.pts = num(f[1]), p.dts = num(f[2]), p.duration = num(f[3]);
      p.size = (uint64_t)num(f[4]), p.pos = (uint64_t)num(f[5]), p.key = f[6][0] == 'K';
      out.push_back(p);
    }
    return out;
  }

  /// Our samples of each stream against ffprobe's packets of it, in order.
  void expectSamplesMatch(const FileView &v, const std::vector<Packet> &packets, const std::string &name){
    std::map<uint32_t, std::vector<const Sample *>> ours;
    for (const Sample &s : v.samples){ours[s.track].push_back(&s);}
    std::map<uint32_t, std::vector<const Packet *>> theirs;
    for (const Packet &p : packets){theirs[p.stream].push_back(&p);}
    ASSERT_EQ(ours.size(), theirs.size()) << name;
    for (size_t stream = 0; stream < v.trackOrder.size(); ++stream){
      const std::vector<const Sample *> &s = ours[v.trackOrder[stream]];
      const std::vector<const Packet *> &p = theirs[stream];
      ASSERT_EQ(s.size(), p.size()) << name << " stream " << stream;
      ASSERT_FALSE(s.empty());
      // Edit lists, and negative composition offsets, shift the decode and
      // presentation times of a stream by one amount each.
      int64_t shift = (int64_t)s[0]->dts - p[0]->dts;
      int64_t ptsShift = (int64_t)s[0]->dts + s[0]->cto - p[0]->pts;
      for (size_t i = 0; i < s.size(); ++i){
        SCOPED_TRACE(name + " stream " + std::to_string(stream) + " sample " + std::to_string(i));
        EXPECT_EQ(s[i]->size, p[i]->size);
        EXPECT_EQ(s[i]->pos, p[i]->pos);
        // ffprobe gives audio packets the codec's frame duration: the real
        // one is the step to the next packet.
        if (i + 1 < s.size()){EXPECT_EQ((int64_t)s[i]->duration, p[i + 1]->dts - p[i]->dts);}
        EXPECT_EQ((int64_t)s[i]->dts - shift, p[i]->dts);
        EXPECT_EQ((int64_t)s[i]->dts + s[i]->cto - ptsShift, p[i]->pts);
        EXPECT_EQ(!(s[i]->flags & 0x10000), p[i]->key);
      }
    }
  }

  struct Fixture{
    const char *file;
    bool tfxd;
  };
  const Fixture FIXTURES[] = {{"fr_frag.mp4", false}, {"fr_sidx.mp4", false}, {"fr_dash0.mp4", false},
                              {"fr_dash1.mp4", false}, {"fr_smooth.mp4", true}};
}// namespace

TEST(Mp4FragmentFiles, SamplesMatchFfprobe){
  ASSERT_FALSE(dir().empty());
  for (const Fixture &f : FIXTURES){
    FileView v = readFragments(dir() + f.file, f.tfxd);
    ASSERT_FALSE(v.samples.empty()) << f.file;
    expectSamplesMatch(v, probePackets(dir() + f.file), f.file);
    // The decode time of each fragment is its first sample's.
    std::map<std::pair<uint64_t, uint32_t>, uint64_t> first;
    for (const Sample &s : v.samples){first.emplace(std::make_pair(s.moof, s.track), s.dts);}
    for (auto &m : v.fragmentTimes){
      for (auto &t : m.second){EXPECT_EQ(first[std::make_pair(m.first, t.first)], t.second) << f.file;}
    }
  }
}

namespace{
  /// The top-level box at a file offset; null when none starts there.
  const Top *topAt(const FileView &v, uint64_t offset){
    for (const Top &t : v.top){
      if (t.offset == offset){return &t;}
    }
    return nullptr;
  }

  /// Every sidx: its references cover whole moof + mdat spans from the end of
  /// the sidx plus the first offset, with the durations of its track's samples.
  size_t expectIndexes(FileView &v, const std::string &name){
    size_t refs = 0;
    for (Top &t : v.top){
      if (t.type != "sidx"){continue;}
      MP4::Box b = t.view();
      MP4::SIDX &sidx = static_cast<MP4::SIDX &>(b);
      uint64_t at = t.offset + t.raw.size() + sidx.getFirstOffset();
      for (uint16_t i = 0; i < sidx.getReferenceCount(); ++i, ++refs){
        MP4::SegmentReference r = sidx.getReference(i);
        EXPECT_FALSE(r.referenceType) << name;
        uint64_t end = at + r.referencedSize, duration = 0;
        const Top *box = topAt(v, at);
        if (!box || (box->type != "moof" && box->type != "styp")){
          ADD_FAILURE() << name << " reference " << i << " starts at no moof";
          return refs;
        }
        for (uint64_t p = at; p < end; p += box->raw.size()){
          box = topAt(v, p);
          if (!box){
            ADD_FAILURE() << name << " reference " << i << " ends inside a box";
            return refs;
          }
          for (const Sample &s : v.samples){
            if (s.moof == p && s.track == sidx.getReferenceID()){duration += s.duration;}
          }
        }
        EXPECT_EQ(box->type, "mdat") << name;
        EXPECT_EQ(duration, r.subSegmentDuration) << name << " reference " << i;
        at = end;
      }
    }
    return refs;
  }

  /// Every tfra entry names a moof holding a sample of its track at its time;
  /// the mfro at the end holds the size of the mfra.
  size_t expectRandomAccess(FileView &v, const std::string &path){
    size_t entries = 0;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f){return 0;}
    for (Top &t : v.top){
      if (t.type != "mfra"){continue;}
      MP4::Box mfra = t.view();
      for (MP4::Box &b : children(mfra, "tfra")){
        MP4::TFRA &tfra = static_cast<MP4::TFRA &>(b);
        for (uint32_t i = 0; i < tfra.getNumberOfEntry(); ++i, ++entries){
          MP4::TFRAEntry e = tfra.getTFRAEntry(i);
          EXPECT_EQ(fseeko(f, (off_t)e.moofOffset, SEEK_SET), 0);
          EXPECT_EQ(MP4::Box::peekTypeInFile(f), "moof") << e.moofOffset;
          bool found = false;
          for (const Sample &s : v.samples){
            found |= s.moof == e.moofOffset && s.track == tfra.getTrackID() && (s.dts == e.time || s.dts + s.cto == e.time);
          }
          EXPECT_TRUE(found) << "no sample at " << e.time << " in the moof at " << e.moofOffset;
        }
      }
      std::deque<MP4::Box> mfro = children(mfra, "mfro");
      EXPECT_EQ(mfro.size(), 1u);
      if (!mfro.empty()){EXPECT_EQ(static_cast<MP4::MFRO &>(mfro[0]).getSize(), t.raw.size());}
      EXPECT_EQ(t.offset + t.raw.size(), v.top.back().offset + v.top.back().raw.size()) << "mfra ends the file";
    }
    fclose(f);
    return entries;
  }
}// namespace

TEST(Mp4FragmentFiles, IndexesAndRandomAccess){
  ASSERT_FALSE(dir().empty());
  size_t refs = 0, entries = 0, announced = 0;
  for (const Fixture &f : FIXTURES){
    std::string path = dir() + f.file;
    FileView v = readFragments(path, f.tfxd);
    refs += expectIndexes(v, f.file);
    entries += expectRandomAccess(v, path);
    // Announced fragments are the following fragments of the track.
    for (auto &a : v.tfrf){
      MP4::Box b(&a.second[0], false);
      MP4::UUID_TrackFragmentReference &tfrf = static_cast<MP4::UUID_TrackFragmentReference &>(b);
      for (uint32_t i = 0; i < tfrf.getFragmentCount(); ++i, ++announced){
        bool found = false;
        for (auto &m : v.fragmentTimes){
          auto t = m.second.find(a.first);
          if (t == m.second.end() || t->second != tfrf.getTime(i)){continue;}
          uint64_t duration = 0;
          for (const Sample &s : v.samples){
            if (s.moof == m.first && s.track == a.first){duration += s.duration;}
          }
          found = duration == tfrf.getDuration(i);
        }
        EXPECT_TRUE(found) << f.file << " announces " << tfrf.getTime(i) << " for " << tfrf.getDuration(i);
      }
    }
  }
  EXPECT_GT(refs, 5u);
  EXPECT_GT(entries, 3u);
  EXPECT_GT(announced, 3u);
}

namespace{
  std::string raw(const MP4::Box &b){return std::string(b.rawData(), b.boxedSize());}
  std::string be32(uint64_t v){return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};}

  struct Track{
    uint32_t id;
    uint32_t timescale;
  };

  MP4::Box childOf(MP4::Box &parent, const char *type){return static_cast<MP4::parentBox &>(parent).firstChildOfType(type);}

  /// One track of the init segment: its headers from the source trak's values,
  /// the source's sample entry, and empty sample tables (the samples are all
  /// in the fragments).
  void writeTrak(MP4::Box &source, Track &track, MP4::TRAK &trak){
    MP4::Box tkhdB = childOf(source, "tkhd"), mdia = childOf(source, "mdia");
    MP4::Box mdhdB = childOf(mdia, "mdhd"), hdlrB = childOf(mdia, "hdlr"), minfB = childOf(mdia, "minf");
    MP4::Box stblB = childOf(minfB, "stbl"), stsdB = childOf(stblB, "stsd");
    MP4::TKHD &srcTkhd = static_cast<MP4::TKHD &>(tkhdB);
    MP4::MDHD &srcMdhd = static_cast<MP4::MDHD &>(mdhdB);
    bool video = static_cast<MP4::HDLR &>(hdlrB).getHandlerType() == "vide";
    track = {srcTkhd.getTrackID(), srcMdhd.getTimeScale()};

    MP4::TKHD tkhd(track.id, 0, (uint32_t)srcTkhd.getWidth(), (uint32_t)srcTkhd.getHeight());
    tkhd.setVolume(video ? 0 : 0x0100);
    MP4::MDHD mdhd(0, srcMdhd.getLanguage());
    mdhd.setTimeScale(track.timescale);
    MP4::Box entry;
    entry.cloneFrom(static_cast<MP4::STSD &>(stsdB).getEntry(0));
    std::deque<MP4::Box> tables(4);
    tables[0].cloneFrom(MP4::STTS());
    tables[1].cloneFrom(MP4::STSC());
    tables[2].cloneFrom(MP4::STSZ());
    tables[3].cloneFrom(MP4::STCO());
    TestSupport::buildTrak(tkhd, nullptr, mdhd, video ? "video" : "audio", entry, tables, trak);
  }

  /// ftyp and an empty moov (mvhd, the traks, an mvex with a trex per track)
  /// made with our constructors from the source moov's values.
  std::string writeInit(MP4::Box &sourceMoov, std::vector<Track> &tracks){
    MP4::MOOV moov;
    MP4::MVHD mvhd(0);
    moov.putChild(mvhd, 0);
    MP4::MVEX mvex;
    uint32_t n = 1, nextID = 1;
    for (MP4::Box &source : children(sourceMoov, "trak")){
      tracks.emplace_back();
      MP4::TRAK trak;
      writeTrak(source, tracks.back(), trak);
      moov.putChild(trak, n);
      MP4::TREX trex(tracks.back().id);
      mvex.putChild(trex, n - 1);
      nextID = std::max(nextID, tracks.back().id + 1);
      ++n;
    }
    static_cast<MP4::MVHD &>(moov.childAt(0)).setNextTrackID(nextID);
    moov.putChild(mvex, n);
    return raw(MP4::FTYP()) + raw(moov);
  }

  /// One fragment of the given samples (all of one source moof): the moof,
  /// whose runs point into the mdat that follows it.
  std::string writeFragment(const std::vector<const Sample *> &samples, const std::vector<Track> &tracks, uint32_t seq,
                            const std::string &media){
    std::string mdat, moofBytes;
    std::vector<uint32_t> at(tracks.size());
    for (size_t k = 0; k < tracks.size(); ++k){
      at[k] = (uint32_t)mdat.size();
      for (const Sample *s : samples){
        if (s->track == tracks[k].id){mdat += media.substr(s->pos, s->size);}
      }
    }
    // The runs' data offsets count from the moof, whose size they do not change.
    for (int pass = 0; pass < 2; ++pass){
      MP4::MOOF moof;
      MP4::MFHD mfhd(seq);
      moof.putChild(mfhd, 0);
      uint32_t n = 1;
      for (size_t k = 0; k < tracks.size(); ++k){
        MP4::TRAF traf;
        MP4::TFHD tfhd;
        tfhd.setFlags(0x020000);
        tfhd.setTrackID(tracks[k].id);
        MP4::TFDT tfdt;
        MP4::TRUN trun;
        trun.setFlags(0x000F01);
        trun.setDataOffset(pass ? (uint32_t)moofBytes.size() + 8 + at[k] : 0);
        uint32_t i = 0;
        for (const Sample *s : samples){
          if (s->track != tracks[k].id){continue;}
          if (!i){tfdt.setBaseMediaDecodeTime(s->dts);}
          trun.setSampleInformation({s->duration, s->size, s->flags, (uint32_t)s->cto}, i++);
        }
        if (!i){continue;}
        traf.putChild(tfhd, 0);
        traf.putChild(tfdt, 1);
        traf.putChild(trun, 2);
        moof.putChild(traf, n++);
      }
      moofBytes = raw(moof);
    }
    return moofBytes + be32(8 + mdat.size()) + "mdat" + mdat;
  }
}// namespace

TEST(Mp4FragmentFiles, WrittenFragmentsPlay){
  ASSERT_FALSE(dir().empty());
  std::string source = dir() + "fr_frag.mp4";
  FileView v = readFragments(source, false);
  std::string media = VornTest::readFile(source), head;
  std::vector<Track> tracks;
  for (Top &t : v.top){
    if (t.type != "moov"){continue;}
    MP4::Box moov = t.view();
    head = writeInit(moov, tracks);
  }
  ASSERT_EQ(tracks.size(), 2u);
  // Nothing of the source's init bytes but its sample entries.
  EXPECT_EQ(head.find("udta"), std::string::npos);
  // The source's fragments, rewritten one for one.
  std::vector<std::vector<const Sample *>> groups;
  for (const Sample &s : v.samples){
    if (groups.empty() || groups.back()[0]->moof != s.moof){groups.emplace_back();}
    groups.back().push_back(&s);
  }
  std::vector<std::string> fragments;
  for (size_t g = 0; g < groups.size(); ++g){fragments.push_back(writeFragment(groups[g], tracks, (uint32_t)g + 1, media));}

  // A segment index of the first track in front of the fragments.
  MP4::SIDX sidx;
  sidx.setVersion(1);
  sidx.setReferenceID(tracks[0].id);
  sidx.setTimescale(tracks[0].timescale);
  sidx.setEarliestPresentationTime(0);
  sidx.setFirstOffset(0);
  for (size_t g = 0; g < groups.size(); ++g){
    uint32_t duration = 0;
    for (const Sample *s : groups[g]){duration += s->track == tracks[0].id ? s->duration : 0;}
    MP4::SegmentReference r = {false, (uint32_t)fragments[g].size(), duration, true, 0x10, 0};
    sidx.setReference(r, g);
  }
  std::string out = head + raw(sidx);
  // Random access to each fragment's first sample of each track.
  MP4::MFRA mfra;
  std::vector<MP4::TFRA> tfras(tracks.size());
  for (size_t k = 0; k < tracks.size(); ++k){
    tfras[k].setVersion(1);
    tfras[k].setFlags(0);
    tfras[k].setTrackID(tracks[k].id);
    tfras[k].setLengthSizeOfTrafNum(0);
    tfras[k].setNumberOfEntry(0);
  }
  for (size_t g = 0; g < groups.size(); ++g){
    for (size_t k = 0; k < tracks.size(); ++k){
      for (const Sample *s : groups[g]){
        if (s->track != tracks[k].id){continue;}
        tfras[k].setTFRAEntry(tfras[k].getNumberOfEntry(), {s->dts + s->cto, out.size(), (uint32_t)k + 1, 1, 1});
        break;
      }
    }
    out += fragments[g];
  }
  for (size_t k = 0; k < tracks.size(); ++k){mfra.putChild(tfras[k], (uint32_t)k);}
  MP4::MFRO mfro;
  mfro.setFlags(0);
  mfro.setSize((uint32_t)mfra.boxedSize() + 16);
  mfra.putChild(mfro, (uint32_t)tracks.size());
  out += raw(mfra);
  std::string written = dir() + "fr_written.mp4";
  ASSERT_TRUE(VornTest::writeFile(written, out));

  EXPECT_EQ(TestSupport::programErrors("ffprobe", {"-v", "error", "-show_format", "-show_streams", written}), "");
  // ffmpeg's fragmented files carry brands AtomicParsley refuses; ours it reads.
  EXPECT_EQ(TestSupport::walkTree(written), TestSupport::atomicParsleyTree(written));
  std::vector<Packet> before = probePackets(source), after = probePackets(written);
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i){
    SCOPED_TRACE("packet " + std::to_string(i));
    EXPECT_EQ(before[i].stream, after[i].stream);
    EXPECT_EQ(before[i].pts, after[i].pts);
    EXPECT_EQ(before[i].dts, after[i].dts);
    EXPECT_EQ(before[i].duration, after[i].duration);
    EXPECT_EQ(before[i].size, after[i].size);
    EXPECT_EQ(before[i].key, after[i].key);
  }
  EXPECT_EQ(TestSupport::programErrors("ffmpeg", {"-nostdin", "-v", "error", "-i", written, "-f", "null", "-"}), "");
  FileView back = readFragments(written, false);
  expectSamplesMatch(back, after, "fr_written.mp4");
  EXPECT_EQ(expectIndexes(back, "fr_written.mp4"), groups.size());
  EXPECT_EQ(expectRandomAccess(back, written), 2 * groups.size());
}
