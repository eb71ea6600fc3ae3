// Real streams indexed packet by packet: ffprobe's packet lists of H.264
// at 25 fps with a key every 50 frames (with B-frames and without) plus AAC,
// fed to the update in ffprobe's order with offset = pts - dts.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include "test/support/index_invariants.h"
#include "test/support/media_harness.h"
#include "test/support/packet_lists.h"

using TestSupport::ListedPacket;

namespace{
  class StreamIndexTest : public VornTest::MediaTest{
  protected:
    struct Indexed{
      size_t video, audio;
    };

    Indexed index(QVSC::Meta &m, const std::vector<ListedPacket> &list){
      Indexed x;
      x.video = m.addTrack(60, 60, 1800, 10);
      m.setType(x.video, "video");
      m.setCodec(x.video, "H264");
      x.audio = m.addTrack(60, 60, 1800, 10);
      m.setType(x.audio, "audio");
      m.setCodec(x.audio, "AAC");
      for (const ListedPacket &p : list){
        if (p.video){
          m.update(p.dts, (int64_t)p.pts - (int64_t)p.dts, (uint32_t)x.video, p.size, 0, p.key);
        }else{
          m.update(p.dts, 0, (uint32_t)x.audio, p.size, 0, false);
        }
      }
      return x;
    }

    // The average rate from ffprobe's own sizes: the packets of the closed
    // fragments (before the newest fragment's first key) over their span.
    static uint64_t ownRate(const std::vector<ListedPacket> &list, bool video, uint64_t from, uint64_t to){
      uint64_t bytes = 0;
      for (const ListedPacket &p : list){
        if (p.video == video && p.dts >= from && p.dts < to){bytes += p.size;}
      }
      return bytes * 1000 / (to - from);
    }
  };
}// namespace

TEST_F(StreamIndexTest, FfprobePacketLists){
  for (const char *name : {"bframes", "no_bframes"}){
    SCOPED_TRACE(name);
    std::vector<ListedPacket> list = TestSupport::packetList(name);
    ASSERT_EQ(list.size(), 864u);
    QVSC::Meta m("", true, false);
    Indexed x = index(m, list);
    EXPECT_EQ(TestSupport::brokenIndexRule(m, x.video, false), "");
    EXPECT_EQ(TestSupport::brokenIndexRule(m, x.audio, false), "");

    // Keys are ffprobe's key packets, with their times and part counts.
    std::vector<std::pair<uint64_t, uint64_t>> wantKeys;
    std::vector<int64_t> offsets;
    for (const ListedPacket &p : list){
      if (!p.video){continue;}
      if (p.key){wantKeys.push_back({p.dts, 0});}
      ASSERT_FALSE(wantKeys.empty());
      ++wantKeys.back().second;
      offsets.push_back((int64_t)p.pts - (int64_t)p.dts);
    }
    QVSC::Keys keys = m.getKeys(x.video);
    ASSERT_EQ(keys.getValidCount(), wantKeys.size());
    for (uint64_t k = 0; k < wantKeys.size(); ++k){
      EXPECT_EQ(keys.getTime(k), wantKeys[k].first);
      EXPECT_EQ(keys.getParts(k), wantKeys[k].second);
    }
    QVSC::Parts parts(m.parts(x.video));
    ASSERT_EQ(parts.getValidCount(), offsets.size());
    bool reordered = false;
    for (uint64_t n = 0; n < offsets.size(); ++n){
      EXPECT_EQ(parts.getOffset(n), offsets[n]);
      reordered |= parts.getOffset(n) != parts.getOffset(0);
    }
    EXPECT_EQ(reordered, !strcmp(name, "bframes"));
    EXPECT_EQ(m.getEfpks(x.video), 25000u);

    // Audio keys at least 2047 ms apart; fragments at least 1900 ms; the
    // rates are the sums of ffprobe's sizes over the closed fragments.
    QVSC::Keys audioKeys = m.getKeys(x.audio);
    ASSERT_GE(audioKeys.getValidCount(), 5u);
    for (uint64_t k = 1; k < audioKeys.getEndValid(); ++k){
      EXPECT_GE(audioKeys.getTime(k) - audioKeys.getTime(k - 1), 2047u);
    }
    for (size_t track : {x.video, x.audio}){
      QVSC::Fragments frags(m.fragments(track));
      QVSC::Keys k = m.getKeys(track);
      ASSERT_GE(frags.getValidCount(), 5u);
      for (uint64_t f = 0; f + 1 < frags.getEndValid(); ++f){EXPECT_GE(frags.getDuration(f), 1900u);}
      uint64_t from = k.getTime(frags.getFirstKey(0));
      uint64_t to = k.getTime(frags.getFirstKey(frags.getEndValid() - 1));
      EXPECT_EQ(m.getBps(track), ownRate(list, track == x.video, from, to));
      EXPECT_GE(m.getMaxBps(track), m.getBps(track));
    }
  }
}
