// Index views and the time limiter: the limited key view's cases as one
// table, frames views, copies of views, and the stream-wide limiter with
// its per-track ends.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include "test/support/log_capture.h"
#include "test/support/media_harness.h"
#include "test/support/packet_lists.h"
#include <functional>

using TestSupport::evenTrack;

namespace{
  // Keys at 1000, 2000, 3000 and 4000 ms, four parts of 250 ms each
  // (payloads 10 to 25); lastms 4750.
  size_t fourKeys(QVSC::Meta &m){return evenTrack(m, "video", 4, 4, 1000, 250);}

  // "first-end: time/firstpart/parts/duration/size" of every key of a view.
  std::string describe(const QVSC::Keys &k){
    std::string out = std::to_string(k.getFirstValid()) + "-" + std::to_string(k.getEndValid()) + ":";
    for (uint64_t n = k.getFirstValid(); n < k.getEndValid(); ++n){
      out += " " + std::to_string(k.getTime(n)) + "/" + std::to_string(k.getFirstPart(n)) + "/" +
             std::to_string(k.getParts(n)) + "/" + std::to_string(k.getDuration(n)) + "/" +
             std::to_string(k.getSize(n));
    }
    return out;
  }

  class ViewsTest : public VornTest::MediaTest{};
}// namespace

TEST_F(ViewsTest, LimitedKeyViews){
  struct Case{
    const char *name;
    uint64_t min, max;
    const char *view;
  } cases[] = {
      // The first key starts at the first part at or after min; the last
      // counts the parts that start before max, by their payloads.
      {"starts inside a key", 1300, 10000, "0-4: 1500/2/2/500/184 2000/4/4/1000/221 3000/8/4/1000/237 4000/12/4/1000/94"},
      {"before the first key", 0, 500, "0-1: 1000/0/0/0/0"},
      {"max on a key time", 1000, 3000, "0-2: 1000/0/4/1000/205 2000/4/4/1000/62"},
      {"after the last key", 4600, 5000, "3-4: 4750/15/1/250/25"},
      {"inside one key", 2100, 2600, "1-2: 2250/5/2/500/31"},
      {"the whole track", 0, 0xFFFFFFFFFFFFFFFFull,
       "0-4: 1000/0/4/1000/205 2000/4/4/1000/221 3000/8/4/1000/237 4000/12/4/1000/94"},
  };
  for (const Case &c : cases){
    SCOPED_TRACE(c.name);
    QVSC::Meta m("", true, false);
    size_t idx = fourKeys(m);
    EXPECT_EQ(describe(m.getKeys(idx, true)), "0-4: 1000/0/4/1000/205 2000/4/4/1000/221 3000/8/4/1000/237 4000/12/4/750/253")
        << "no limiter yet";
    m.applyLimiter(c.min, c.max);
    TestSupport::LogCapture log(DLVL_HIGH);
    QVSC::Keys limited = m.getKeys(idx, true);
    std::string text = log.finish();
    EXPECT_NE(text.find("Key limiter applied from " + std::to_string(c.min)), std::string::npos) << text;
    EXPECT_EQ(describe(limited), c.view);
    // Numbers and byte positions stay the whole key's.
    EXPECT_EQ(limited.getNumber(limited.getFirstValid()), limited.getFirstValid());
    EXPECT_EQ(describe(m.getKeys(idx, false)),
              "0-4: 1000/0/4/1000/205 2000/4/4/1000/221 3000/8/4/1000/237 4000/12/4/750/253");
  }
}

TEST_F(ViewsTest, FramesViews){
  std::string name = newStream();
  QVSC::Meta m(name, true, false);
  size_t idx = m.addTrack(0, 0, 0, 0, true, 8);
  char frame[8] = {};
  for (uint64_t n = 0; n < 6; ++n){m.update(idx, 100 * n, frame, sizeof frame);}
  for (bool limit : {false, true}){
    SCOPED_TRACE(limit);
    if (limit){m.applyLimiter(150, 450);}
    QVSC::Keys k = m.getKeys(idx, true);
    EXPECT_TRUE(k.isFrames);
    EXPECT_EQ(k.getFirstValid(), limit ? 1u : 0u);
    EXPECT_EQ(k.getEndValid(), limit ? 5u : 6u);
    for (uint64_t n = k.getFirstValid(); n < k.getEndValid(); ++n){
      EXPECT_EQ(k.getTime(n), 100 * n);
      EXPECT_EQ(k.getParts(n), 1u);
      EXPECT_EQ(k.getDuration(n), 0u);
      EXPECT_EQ(k.getBpos(n), 0u);
      EXPECT_EQ(k.getFirstPart(n), n);
      EXPECT_EQ(k.getNumber(n), n);
      EXPECT_EQ(k.getSize(n), 8u);
    }
    EXPECT_EQ(k.getTotalPartCount(), k.getValidCount());
  }
}

// Copies of a read-only view write through their own empty table, so
// neither the copy nor the source points into the other.
TEST_F(ViewsTest, CopiesKeepTheirOwnEmptyTable){
  QVSC::Meta m("", true, false);
  size_t idx = fourKeys(m);
  QVSC::Keys *source = new QVSC::Keys(m.getKeys(idx, false));
  QVSC::Keys copy(*source);
  QVSC::Keys assigned(m.keys(idx));
  assigned = *source;
  delete source;
  for (QVSC::Keys *k : {&copy, &assigned}){
    EXPECT_EQ(k->keys, &k->emptyKeys);
    EXPECT_TRUE(k->isConst);
    k->setSize(0, 1);
    EXPECT_EQ(k->getSize(0), 205u) << "a read-only view never writes";
    EXPECT_EQ(describe(*k), "0-4: 1000/0/4/1000/205 2000/4/4/1000/221 3000/8/4/1000/237 4000/12/4/750/253");
  }
  QVSC::Keys writable(m.keys(idx));
  QVSC::Keys writableCopy(writable);
  EXPECT_EQ(writableCopy.keys, &m.keys(idx));
  writableCopy.setSize(0, 1);
  EXPECT_EQ(m.getKeys(idx, false).getSize(0), 1u);
}

TEST_F(ViewsTest, ViewQueries){
  QVSC::Meta m("", true, false);
  size_t idx = fourKeys(m);
  QVSC::Keys k = m.getKeys(idx, false);
  EXPECT_EQ(k.getTotalPartCount(), 16u);
  struct{
    uint64_t t;
    uint32_t key;
  } times[] = {{0, 0}, {1000, 0}, {1999, 0}, {2000, 1}, {3500, 2}, {4749, 3}, {4750, 3}, {99999, 3}};
  for (auto &c : times){EXPECT_EQ(k.getIndexForTime(c.t), c.key) << c.t;}
  size_t empty = m.addTrack(60, 60, 1800, 10);
  EXPECT_EQ(m.getKeys(empty, false).getIndexForTime(500), 0u);
  EXPECT_EQ(m.getKeys(empty, false).getTotalPartCount(), 0u);
  m.applyLimiter(100, 200);
  EXPECT_EQ(m.getKeys(empty, true).getValidCount(), 0u) << "an empty track stays empty when limited";
  QVSC::Parts parts(m.parts(idx));
  EXPECT_EQ(parts.getValidCount(), 16u);
  EXPECT_EQ(parts.getSize(3), 13u);
  EXPECT_EQ(parts.getDuration(3), 250u);
  QVSC::Fragments frags(m.fragments(idx));
  EXPECT_EQ(frags.getValidCount(), 2u);
  EXPECT_EQ(frags.getFirstKey(1), 2u);
  EXPECT_EQ(frags.getKeycount(0), 2u);
  EXPECT_EQ(frags.getDuration(0), 2000u);
}

// The first limiter sets every slot's end to max (the slot's entry still
// holds 0 when its last time is read); a later one computes the end from
// the limited key view for slots whose end and stored last time lie above
// its max. A slot without a loaded track gets max.
TEST_F(ViewsTest, StreamLimiterEnds){
  QVSC::Meta m("", true, false);
  size_t a = fourKeys(m);
  size_t b = evenTrack(m, "audio", 2, 4, 1000, 250);
  size_t c = m.addTrack(60, 60, 1800, 10);
  m.dropTrack(c);
  TestSupport::LogCapture log(DLVL_INFO);
  m.applyLimiter(0, 3500);
  EXPECT_NE(log.finish().find("Applied limiter from 0 to 3500"), std::string::npos);
  EXPECT_EQ(m.getLastms(a), 3500u);
  EXPECT_EQ(m.getLastms(b), 2750u);
  m.applyLimiter(0, 3200);
  EXPECT_EQ(m.getLastms(a), 3000u) << "the last part starting before 3200";
  EXPECT_EQ(m.getLastms(b), 2750u);
  uint64_t end;
  memcpy(&end, (char *)m.limitedEnds + c * sizeof end, sizeof end);
  EXPECT_EQ(end, 3200u);
  EXPECT_FALSE(m.getLive());
  EXPECT_TRUE(m.getVod());
  EXPECT_EQ(m.getDuration(a), 2000u);
}
