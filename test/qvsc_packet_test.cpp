/*
 * Checks packets by exact bytes, getter results and log lines. Many cases start from one 58-byte
 * example, filled anew for each use so that no change leaks into the next check. The raw buffer,
 * the getters, the one-line summary and the packed JSON reader, which starts behind the 8-byte
 * head, have to agree on it. Refused calls are caught by a log capture that must start before the
 * call, often followed by a comparison with the earlier bytes.
 */
#include "lib/bitfields.h"
#include "lib/defines.h"
#include "lib/json.h"
#include "lib/qvsc.h"
#include "test/support/log_capture.h"
#include <functional>
#include <gtest/gtest.h>
#include <string>

using QVSC::Packet;
using TestSupport::LogCapture;

namespace{
  // The length goes along because packets hold zero bytes, at which a plain C string would end.
  std::string bytesOf(const Packet &p){return std::string(p.getData(), p.getDataLen());}

  // The example packet: time 5000, track 1, 4-byte payload, keyframe.
  Packet example(){
    Packet p;
    // Offset and bpos are 0 and get no member: the object holds just keyframe and data.
    p.fillMedia(5000, 0, 1, "abcd", 4, 0, true);
    return p;
  }
}// namespace

TEST(QvscPacket, FillMediaLayout){
  Packet p = example();
  // Four letters, the big-endian length of what follows the first 8 bytes (0x32 = 50, so 58 in
  // all), track 1, time 0x1388 = 5000, and the object from byte 20 on. The literal is split before
  // "data" and "abcd", since a hex escape would swallow their first letters.
  std::string expected("QVP2\x00\x00\x00\x32\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x13\x88\xE0"
                       "\x00\x08keyframe\x01\x00\x00\x00\x00\x00\x00\x00\x01"
                       "\x00\x04" "data\x02\x00\x00\x00\x04" "abcd\x00\x00\xEE",
                       58);
  EXPECT_EQ(bytesOf(p), expected);
  EXPECT_TRUE((bool)p);
  EXPECT_EQ(p.getVersion(), 3);
  EXPECT_EQ(p.getTime(), 5000u);
  EXPECT_EQ(p.getTrackId(), 1u);
  EXPECT_EQ(p.toSummary(), "1@5000: 4 bytes (keyframe)");
  EXPECT_EQ(p.payloadLength(), 4u);

  // Every optional member, read back by the packed reader of the values.
  Packet all;
  all.fillMedia(7, -40, 3, "xyz", 3, 1234, true);
  // An empty packet has 35 bytes: 20 of head, 1 to open the object, 11 for the data key with type
  // and length, 3 to close it. Then come 3 payload bytes, and each extra member takes a 2-byte key
  // length, its name and 9 value bytes: 2 + 6 + 9 = 17 for offset, 15 for bpos, 19 for keyframe.
  EXPECT_EQ(all.getDataLen(), 35u + 3 + 17 + 15 + 19);
  uint32_t pos = 8;
  JSON::Value v = JSON::readPackedPacket(all.getData(), all.getDataLen(), pos);
  EXPECT_EQ(v["time"].asInt(), 7);
  EXPECT_EQ(v["trackid"].asInt(), 3);
  EXPECT_EQ(v["offset"].asInt(), -40);
  EXPECT_EQ(v["bpos"].asInt(), 1234);
  EXPECT_EQ(v["keyframe"].asInt(), 1);
  EXPECT_EQ(v["data"].asString(), "xyz");
  EXPECT_EQ(all.toJSON(), v);
  EXPECT_EQ(pos, all.getDataLen());
  // An empty payload; a payload pointer with no bytes is refused.
  Packet empty;
  empty.fillMedia(1, 0, 2, 0, 0, 0, false);
  EXPECT_EQ(empty.getDataLen(), 35u);
  EXPECT_EQ(empty.toSummary(), "2@1: 0 bytes");
  Packet refused;
  LogCapture log(DLVL_FAIL);
  refused.fillMedia(9, 0, 2, "x", 0, 0, false);
  EXPECT_NE(log.finish().find("Attempted to fill a packet with 0 bytes for timestamp 9, track 2!"), std::string::npos);
  EXPECT_EQ(refused.getDataLen(), 0u);
}

TEST(QvscPacket, MarkKeyframe){
  Packet p = example();
  p.markKeyframe(false);
  EXPECT_FALSE(p.hasMember("keyframe"));
  // Byte 23 is the first letter of the first key, behind 20 bytes of head, the object byte and a
  // 2-byte key length. Unmarking changes that letter, so the name no longer matches and the mark
  // can be put back later.
  EXPECT_EQ(p.getData()[23], 'K');
  EXPECT_EQ(p.toSummary(), "1@5000: 4 bytes");
  p.markKeyframe(true);
  EXPECT_TRUE(p.hasMember("keyframe"));
  EXPECT_EQ(p.getInt("keyframe"), 1u);
  Packet plain;
  plain.fillMedia(1, 0, 1, "a", 1, 0, false);
  LogCapture log(DLVL_ERROR);
  // A packet filled without the keyframe flag has no such member, and marking does not add one.
  plain.markKeyframe(true);
  EXPECT_NE(log.finish().find("Could not set keyframe - field not found!"), std::string::npos);
}

TEST(QvscPacket, GrowingThePayload){
  Packet p = example();
  p.extendPayload("ef", 2);
  EXPECT_EQ(p.payloadLength(), 6u);
  EXPECT_EQ(p.getDataLen(), 60u);
  EXPECT_TRUE((bool)p);
  p.addNalUnit("123", 3);
  p.growNalUnit("45", 2);
  // Nine bytes more: a 4-byte length, 3 bytes from addNalUnit and 2 from growNalUnit, which also
  // raises that length from 3 to 5.
  EXPECT_EQ(p.payloadLength(), 6u + 9u);
  std::string data;
  p.getString("data", data);
  EXPECT_EQ(data, std::string("abcdef\x00\x00\x00\x05" "12345", 15));
  EXPECT_EQ(Bit::btohl(p.getData() + 4) + 8, p.getDataLen());
  uint32_t pos = 8;
  EXPECT_EQ(JSON::readPackedPacket(p.getData(), p.getDataLen(), pos)["data"].asString(), data);
  // A fresh packet whose tail holds no unit of the remembered size.
  Packet fresh = example();
  LogCapture log(DLVL_FAIL);
  fresh.growNalUnit("zz", 2);
  EXPECT_NE(log.finish().find("PrevNalSize state not correct"), std::string::npos);
  EXPECT_EQ(bytesOf(fresh), bytesOf(example()));
}

TEST(QvscPacket, ReInitCases){
  std::string qvp2("QVP2\x00\x00\x00\x0c\x00\x00\x00\x07\x00\x00\x00\x00\x00\x00\x00\x09", 20);
  // With a length of 0 the packet takes its size from the head: 0x0c = 12, plus 8, gives 20. These
  // bytes hold track and time but no object, so the scan is false.
  Packet p(qvp2.data(), 0, true);
  EXPECT_EQ(p.getDataLen(), 20u);
  EXPECT_EQ(p.getVersion(), 3);
  EXPECT_TRUE((bool)p);
  EXPECT_FALSE((bool)p.getScan());
  EXPECT_EQ(p.getTime(), 9u);
  EXPECT_EQ(p.getTrackId(), 7u);

  // The first input is refused with a line that quotes 20 of its 40 bytes, the second, with a zero
  // byte after Q, without a ReInit line. Both must leave the packet empty.
  struct Case{
    std::string bytes;
    const char *message; // "" for silence
  } cases[] = {
      {std::string(40, 'x'), "didn't start with 'QV' but with \"xxxxxxxxxxxxxxxxxxxx\" (40)"},
      {std::string("Q\0VP2xyzxxxx", 12), ""},
  };
  for (const Case &c : cases){
    LogCapture log(DLVL_DONTEVEN);
    Packet q(c.bytes.data(), c.bytes.size(), false);
    std::string text = log.finish();
    EXPECT_EQ(q.getDataLen(), 0u);
    if (*c.message){
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }else{
      EXPECT_EQ(text.find("ReInit"), std::string::npos) << text;
    }
  }
  // The head states 0x5c = 92 more bytes, 100 in all, and the buffer has 50.
  std::string shortOne("QVPD\x00\x00\x00\x5c", 8);
  shortOne.resize(50, '\0');
  Packet mismatch(shortOne.data(), shortOne.size(), true);
  // Started after the construction, so the line found must come from the conversion to bool.
  LogCapture log(DLVL_VERYHIGH);
  EXPECT_FALSE((bool)mismatch);
  EXPECT_NE(log.finish().find("Length mismatch"), std::string::npos);
  std::string longer = bytesOf(example()) + "trailing";
  // 58 packet bytes and 8 extra: a surplus behind the stated length does not spoil the packet.
  EXPECT_TRUE((bool)Packet(longer.data(), longer.size(), true));
}

TEST(QvscPacket, CopiesViewsAndAssignment){
  Packet master = example();
  Packet copy(master, 42);
  EXPECT_EQ(copy.getTrackId(), 42u);
  EXPECT_EQ(master.getTrackId(), 1u);
  Packet view(master.getData(), master.getDataLen(), true);
  Packet other = example();
  other = view; // a master takes a view: no copy, same bytes
  // Equal pointers show that the bytes are shared, so master must outlive their use through view
  // and other.
  EXPECT_EQ(other.getData(), master.getData());
  other = other;
  EXPECT_EQ(other.getData(), master.getData());
  Packet owner;
  owner = master; // a master copy of a master
  EXPECT_NE(owner.getData(), master.getData());
  EXPECT_EQ(bytesOf(owner), bytesOf(master));
  // reInit from bytes inside its own buffer.
  owner.reInit(owner.getData(), owner.getDataLen(), false);
  EXPECT_EQ(bytesOf(owner), bytesOf(master));
  // The track id goes only into copies of at least 12 bytes.
  std::string tiny("QVCM\x00\x00\x00\x00", 8);
  Packet small(tiny.data(), tiny.size(), true);
  Packet smallCopy(small, 5);
  EXPECT_EQ(bytesOf(smallCopy), tiny);
  // Views cannot be changed.
  LogCapture log(DLVL_INFO);
  view.rewriteTime(1);
  view.blankMember("data");
  std::string text = log.finish();
  EXPECT_NE(text.find("Can't set the time for this packet, as it is not master."), std::string::npos);
  EXPECT_NE(text.find("Can't null 'data' for this packet, as it is not master."), std::string::npos);
  master.rewriteTime(77);
  EXPECT_EQ(master.getTime(), 77u);
  master.blankMember("keyframe");
  EXPECT_FALSE(master.hasMember("keyframe"));
}

// Sizes past 4 GiB - 1 are refused before anything changes; a member walk that
// meets an unknown letter leaves the payload alone.
TEST(QvscPacket, RefusalsLeaveThePacketUnchanged){
  const std::string before = bytesOf(example());
  // 4294967275 bytes: below 4294967295 by itself, but past it once the packet's own bytes are
  // added. The payload passed along is a single letter, so the refusal has to come before anything
  // is copied.
  const size_t huge = 0xFFFFFFFFu - 20;
  struct Case{
    const char *what;
    std::function<void(Packet &)> op;
    const char *message;
  } cases[] = {
      {"fillMedia", [&](Packet &p){ p.fillMedia(1, 0, 1, "x", huge, 0, false); }, "exceeds the 4 GiB packet limit"},
      {"extendPayload", [&](Packet &p){ p.extendPayload("x", huge); }, "exceeds the 4 GiB packet limit"},
      {"addNalUnit", [&](Packet &p){ p.addNalUnit("x", huge); }, "exceeds the 4 GiB packet limit"},
      {"reInit of a stated length past 4 GiB",
       [&](Packet &p){ p.reInit("QVP2\xFF\xFF\xFF\xFF", 0, false); }, "exceeds the 4 GiB packet limit"},
  };
  for (const Case &c : cases){
    SCOPED_TRACE(c.what);
    Packet p = example();
    LogCapture log(DLVL_FAIL);
    c.op(p);
    EXPECT_NE(log.finish().find(c.message), std::string::npos);
    EXPECT_EQ(bytesOf(p), before);
    EXPECT_EQ(p.getVersion(), 3);
  }
  Packet grown = example();
  // Without a unit to grow, growNalUnit would stop at its check of the remembered size and not get
  // to the size limit.
  grown.addNalUnit("abc", 3);
  const std::string withUnit = bytesOf(grown);
  LogCapture sizeLog(DLVL_FAIL);
  grown.growNalUnit("x", huge);
  EXPECT_NE(sizeLog.finish().find("exceeds the 4 GiB packet limit"), std::string::npos);
  EXPECT_EQ(bytesOf(grown), withUnit);

  Packet odd = example();
  // Turns the first key into zeyframe, so the walk stops there and does not reach data behind it.
  odd.getData()[23] = 'z';
  const std::string oddBytes = bytesOf(odd);
  LogCapture log(DLVL_FAIL);
  EXPECT_EQ(odd.payloadLength(), 0u);
  odd.extendPayload("ab", 2);
  odd.addNalUnit("ab", 2);
  odd.growNalUnit("ab", 2);
  odd.markKeyframe(false);
  EXPECT_NE(log.finish().find("Unknown field: z"), std::string::npos);
  EXPECT_EQ(bytesOf(odd), oddBytes);

  // A "QVP2" packet too short for its header fields passes as valid.
  Packet shortP2("QVP2\x00\x00\x00\x00", 8, true);
  EXPECT_TRUE((bool)shortP2);
  // Track and time would fill bytes 8 to 19, which this 8-byte packet does not have, so both read
  // 0.
  EXPECT_EQ(shortP2.getTime(), 0u);
  EXPECT_EQ(shortP2.getTrackId(), 0u);
}
