/*
 * Pins down the packed binary form of JSON values byte by byte, then checks that reading undoes
 * writing. Values go out through toPacked, through a socket pair with sendTo, or as a cached
 * network frame, and come back through readPacked or readPackedPacket, which advance a 32-bit
 * position. The reading tests feed truncated, oversized and deeply nested bytes and check both the
 * value and where the position stops. Round trips compare with packedReadBack, because the format
 * does not keep everything a value holds.
 */
#include "lib/json.h"
#include "lib/socket.h"
#include "test/support/children.h"
#include "test/support/log_capture.h"
#include "test/support/packed_values.h"
#include "test/support/shm_testing.h"
#include "test/support/util_fixtures.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace{
  using JSON::Value;
  using VornTest::unhex;

  // Counts nested containers recursively: a scalar is 0, an empty array 1 and [[1]] is 2. The
  // iterator is invalid on a scalar, so the recursion ends there.
  size_t levelsOf(const Value &v){
    size_t most = 0;
    for (JSON::ConstIter it(v); it; ++it){most = std::max(most, levelsOf(*it));}
    return (v.isArray() || v.isObject()) ? most + 1 : 0;
  }

  // Undoes chunked framing; counts the chunks.
  std::string dechunk(const std::string &in, size_t &chunks){
    std::string out;
    chunks = 0;
    size_t p = 0;
    // Takes a hexadecimal size, its line end, that many bytes and another line end. For "3", CRLF,
    // "abc", CRLF the line end is at 1, so p moves to 1 + 2 + 3 + 2 = 8. A size of zero or a
    // missing line end stops the loop.
    while (p < in.size()){
      size_t eol = in.find("\r\n", p);
      if (eol == std::string::npos){break;}
      size_t n = strtoul(in.substr(p, eol - p).c_str(), nullptr, 16);
      if (!n){break;}
      out += in.substr(eol + 2, n);
      p = eol + 2 + n + 2;
      ++chunks;
    }
    return out;
  }

  std::string sent(const Value &v, bool chunked, size_t *chunks = nullptr){
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::string got;
    {
      // The whole value is written before the other end is read, so it has to fit in what the
      // connection and the socket can buffer. The close comes first so that the reader reaches the
      // end of the data.
      Socket::Connection c(fds[0]);
      c.setChunkedMode(chunked);
      v.sendTo(c);
      if (chunked){c.SendNow("", 0);}
      c.close();
      got = TestSupport::readAllAndClose(fds[1]);
    }
    if (!chunked){return got;}
    size_t n;
    std::string plain = dechunk(got, n);
    if (chunks){*chunks = n;}
    return plain;
  }
}// namespace

TEST(JsonPacked, WritesTheFormat){
  Value obj = JSON::parseText("{\"a\":1,\"b\":\"hi\"}");
  // An object is E0, then members as a two-byte key length, the key and a typed value, then 00 00
  // EE. Integers are 01 with eight big-endian bytes, strings 02 with a four-byte length: 1 + 12 +
  // 10 + 3 = 26 bytes.
  std::string want = unhex("E0 00 01 61 01 00 00 00 00 00 00 00 01 00 01 62 02 00 00 00 02 68 69 00 00 EE");
  EXPECT_EQ(obj.toPacked(), want);
  EXPECT_EQ(obj.packedSize(), 26u);

  // Booleans have no type of their own here. True is written as the integer 1, which is why the
  // array reads back with 1 in its last place.
  Value arr = JSON::parseText("[\"x\",null,2.5,true]");
  std::string arrBytes =
      unhex("0A 02 00 00 00 01 78 03 04 40 04 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 EE");
  EXPECT_EQ(arr.toPacked(), arrBytes);
  EXPECT_EQ(arr.packedSize(), 29u);
  EXPECT_EQ(JSON::readPacked(arrBytes).toString(), "[\"x\",null,2.5,1]");

  // An empty key would be written as 00 00, which is how the end marker begins, so the member is
  // left out.
  Value emptyKey;
  emptyKey[""] = 5;
  EXPECT_EQ(emptyKey.toPacked(), unhex("E0 00 00 EE"));
  EXPECT_EQ(emptyKey.packedSize(), 4u);
  EXPECT_EQ(Value().toPacked(), unhex("03"));
  EXPECT_EQ(Value(false).toPacked(), unhex("01 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(Value(-2).toPacked(), unhex("01 FF FF FF FF FF FF FF FE"));
  // The binary mark is not part of the packed form: the bytes are those of a plain string, and
  // that is what comes back.
  Value bin("\x01z");
  bin.markBinaryString();
  EXPECT_EQ(bin.toPacked(), unhex("02 00 00 00 02 01 7A"));
  EXPECT_EQ(JSON::readPacked(bin.toPacked()).kind(), JSON::KIND_STRING);
  // This overload appends to its argument and does not clear it.
  std::string appended = "keep";
  obj.toPacked(appended);
  EXPECT_EQ(appended, "keep" + want);
}

TEST(JsonPacked, OverlongKeysAreLeftOutByEveryWriter){
  Value v;
  v["ok"] = 1;
  // A key length has two bytes, so 65535 is the longest key that fits and 65536 is one too many.
  v[std::string(65536, 'k')] = 2;
  v[std::string(65535, 'm')] = 3;
  TestSupport::LogCapture log(4);
  std::string bytes = v.toPacked();
  // The size must leave out the same member as the bytes do, or a frame length computed from it
  // would be wrong.
  uint64_t size = v.packedSize();
  std::string wire = sent(v, false);
  std::string text = log.finish();
  Value back = JSON::readPacked(bytes);
  EXPECT_EQ(back.size(), 2u);
  EXPECT_TRUE(back.isMember(std::string(65535, 'm')));
  EXPECT_EQ(size, bytes.size());
  EXPECT_EQ(wire, bytes);
  // One line from each of toPacked, packedSize and sendTo, which all ran inside the capture.
  EXPECT_EQ(VornTest::countOf(text, "key of 65536 bytes"), 3u);
}

TEST(JsonPacked, SendToFramesTheTopLevel){
  // The track id and time move into the frame head and are not repeated in the payload. The length
  // field counts what follows it: 4 + 8 + 17 payload bytes = 29, or 1D.
  Value pkt = JSON::parseText("{\"trackid\":1,\"time\":1000,\"data\":\"hi\"}");
  std::string want = unhex("51 56 50 32 00 00 00 1D 00 00 00 01 00 00 00 00 00 00 03 E8 E0 00 04 64 61 74 61 02 00 00 "
                           "00 02 68 69 00 00 EE");
  EXPECT_EQ(sent(pkt, false), want);
  size_t chunks = 0;
  EXPECT_EQ(sent(pkt, true, &chunks), want);
  EXPECT_GE(chunks, 8u); // streamed field by field, not built first

  // "datatype" is framing too; a low 32 bits of the track id.
  Value typed = JSON::parseText("{\"trackid\":4294967298,\"time\":7,\"datatype\":\"video\",\"k\":[1]}");
  std::string typedWire = sent(typed, false);
  Value rest = JSON::parseText("{\"k\":[1]}");
  // Twenty bytes of head: the four-letter mark, the length, a four-byte track id and an eight-byte
  // time.
  ASSERT_EQ(typedWire.size(), 20 + rest.packedSize());
  EXPECT_EQ(typedWire.substr(8, 4), unhex("00 00 00 02"));
  EXPECT_EQ(typedWire.substr(20), rest.toPacked());
  // Reading starts after the mark and the length, at the track id. 4294967298 is 2^32 + 2, so the
  // id comes back as 2, and the datatype is gone.
  uint32_t pos = 8;
  Value read = JSON::readPackedPacket(typedWire.data(), typedWire.size(), pos);
  EXPECT_EQ(read.toString(), "{\"k\":[1],\"time\":7,\"trackid\":2}");
  EXPECT_EQ(pos, typedWire.size());

  // An object with "tracks" gets the other mark and just a length in front of its complete packed
  // form, here 40 bytes, or 28 in hexadecimal.
  Value header = JSON::parseText("{\"tracks\":{\"a\":1},\"v\":2}");
  std::string hdr = sent(header, false);
  EXPECT_EQ(hdr.substr(0, 4), "QVSC");
  EXPECT_EQ(hdr.substr(4, 4), unhex("00 00 00 28"));
  EXPECT_EQ(hdr.substr(8), header.toPacked());

  // Values that are neither packets nor headers go out as bare packed bytes with no frame.
  for (const char *text : {"{\"x\":1}", "[1,\"a\",[2]]", "\"s\"", "3.5", "null"}){
    Value v = JSON::parseText(text);
    EXPECT_EQ(sent(v, false), v.toPacked()) << text;
  }
}

TEST(JsonPacked, NetpackedFrames){
  Value v = JSON::parseText("{\"datatype\":\"audio\",\"time\":5,\"data\":\"x\"}");
  // Building the frame also changes the value: "audio" selects track 2, and that id is stored in
  // the object, as the text below shows.
  const std::string &f = v.netpackedBytes();
  Value data = JSON::parseText("{\"data\":\"x\"}");
  EXPECT_EQ(f, "QVP2" + unhex("00 00 00 1C 00 00 00 02 00 00 00 00 00 00 00 05") + data.toPacked());
  EXPECT_EQ(v.toString(), "{\"data\":\"x\",\"datatype\":\"audio\",\"time\":5,\"trackid\":2}");
  // Built once: later changes do not show, copies carry no frame.
  v["data"] = "changed";
  // The same string object must be returned, so the reference f stays valid and still shows the
  // old data.
  EXPECT_EQ(&v.netpackedBytes(), &f);
  EXPECT_EQ(v.netpackedBytes().substr(20), data.toPacked());
  Value copy = v;
  EXPECT_NE(copy.netpackedBytes(), f);

  // An unknown datatype stays in the payload with track 0.
  Value odd = JSON::parseText("{\"datatype\":\"odd\",\"time\":1}");
  EXPECT_EQ(odd.netpackedBytes().substr(8, 4), unhex("00 00 00 00"));
  EXPECT_EQ(JSON::readPacked(odd.netpackedBytes().substr(20)).toString(), "{\"datatype\":\"odd\"}");

  Value hdr = JSON::parseText("{\"tracks\":1}");
  std::string plain = hdr.toPacked();
  EXPECT_EQ(hdr.netpackedBytes(), "QVSC" + unhex("00 00 00 15") + plain);
  EXPECT_EQ(hdr.toString(), "{\"time\":null,\"tracks\":1}"); // gains an empty "time"

  TestSupport::LogCapture log(4);
  // A value that is not an object yields an empty frame and a log line, both when the bytes are
  // asked for and when a build is requested directly.
  Value arr = JSON::parseText("[1]");
  EXPECT_EQ(arr.netpackedBytes(), "");
  arr.buildNetpacked();
  std::string text = log.finish();
  EXPECT_NE(text.find("Ignored attempt to netpack a non-object."), std::string::npos);
  EXPECT_NE(text.find("Only objects may be netpacked!"), std::string::npos);
}

TEST(JsonPacked, ReadsTruncatedAndOddData){
  for (const char *empty : {"E0 00 00 EE", "0A 00 00 EE", "FF 00 00 EE"}){
    std::string d = unhex(empty);
    uint32_t pos = 0;
    // The target starts with a value to show that it is cleared. Containers without members read
    // as empty values, not as empty arrays or objects.
    Value v = 7;
    JSON::readPacked(d.data(), d.size(), pos, v);
    EXPECT_TRUE(v.isEmpty()) << empty;
    EXPECT_EQ(pos, 4u);
  }
  // Pairs input bytes with the value and the position expected after the read. Elements read
  // before the damage are kept, and the position stays at the start of the part that could not be
  // read. In "E0 00 01 61 03 00 05 62" the key head at offset 5 promises five bytes and one is
  // there, so the position is 5.
  struct Case{
    const char *bytes;
    const char *text; // compact text, "" for empty
    uint32_t pos;
  } cases[] = {
      {"02 00 00 00 05 61 62", "", 0},                 // string runs past the end
      {"02 FF FF FF FF 61", "", 0},                    // no 32-bit wrap of the length check
      {"01 00 00 00 00 00 00 00", "", 0},              // integer one byte short
      {"03", "null", 1},
      {"0A 01 00 00 00 00 00 00 00 01", "[1]", 10},    // no end marker: stops at the end
      {"0A 01 00 00 00 00 00 00 00 01 00", "[1]", 11}, // one byte left
      {"0A 01 00 00 00 00 00 00 00 01 00 00", "[1]", 12},
      {"0A 01 00 00 00 00 00 00 00 01 01 00", "[1]", 10}, // truncated element: position at it
      {"0A 02 00 00 00 09", "", 1},
      {"E0 00 01 61 03 00 02 62 63", "{\"a\":null,\"bc\":null}", 9}, // member value missing
      {"E0 00 01 61 03 00 05 62", "{\"a\":null}", 5},                // key runs past the end
      {"E0 00 01 61 03 00 05", "{\"a\":null}", 5},                   // key head alone
      {"E0 00 01 61 01 00 00 00 00 00 00", "{\"a\":null}", 4},        // truncated member value
      {"FF 00 01 61 03 00 01 61 04 40 04 00 00 00 00 00 00 00 00 EE", "{\"a\":2.5}", 20}, // repeated key
  };
  for (const Case &c : cases){
    std::string d = unhex(c.bytes);
    uint32_t pos = 0;
    Value v = JSON::readPacked(d.data(), d.size(), pos);
    EXPECT_EQ(v.isEmpty() ? std::string() : v.toString(), c.text) << c.bytes;
    EXPECT_EQ(pos, c.pos) << c.bytes;
  }
  // The missing member value of the tenth case is empty, not null.
  std::string d = unhex("E0 00 01 61 03 00 02 62 63");
  EXPECT_TRUE(JSON::readPacked(d)["bc"].isEmpty());

  TestSupport::LogCapture log(1);
  std::string seven = unhex("07 03");
  uint32_t pos = 0;
  // An unknown type byte is stepped over, giving position 1, and yields an empty value with a log
  // line.
  Value v = JSON::readPacked(seven.data(), seven.size(), pos);
  std::string text = log.finish();
  EXPECT_TRUE(v.isEmpty());
  EXPECT_EQ(pos, 1u);
  EXPECT_NE(text.find("Unimplemented QVMI type 7, @ 0 / 2 - returning."), std::string::npos) << text;

  // A position already past the data is left where it is.
  pos = 5;
  JSON::readPacked(seven.data(), seven.size(), pos, v);
  EXPECT_EQ(pos, 5u);
}

TEST(JsonPacked, EveryTruncationStaysInside){
  Value v = JSON::parseText("{\"a\":[1,\"two\",{\"b\":null,\"c\":2.5}],\"d\":\"eee\",\"f\":{\"g\":[[]]}}");
  std::string full = v.toPacked();
  for (size_t n = 0; n <= full.size(); ++n){
    // An exact-size heap copy, so the sanitizer sees any read past the end.
    char *d = (char *)malloc(n ? n : 1);
    memcpy(d, full.data(), n);
    uint32_t pos = 0;
    Value out = JSON::readPacked(d, n, pos);
    EXPECT_LE(pos, n);
    if (n == full.size()){
      EXPECT_EQ(pos, n);
      // The format loses details, such as empty containers, so the original itself is not the
      // right thing to compare with.
      EXPECT_EQ(out, VornTest::packedReadBack(v));
    }
    free(d);
  }
}

TEST(JsonPacked, DeepNestingIsBounded){
  const size_t levels = 100000;
  for (char type : {(char)0x0A, (char)0xE0}){
    std::string d;
    // Each round opens one more container; objects also need a key, here the one-byte "k". Nothing
    // is closed, so the reader sees pure nesting and has to stop at its depth limit.
    for (size_t i = 0; i < levels; ++i){
      d += type;
      if (type != 0x0A){d += unhex("00 01 6B");}
    }
    uint32_t pos = 0;
    Value v = JSON::readPacked(d.data(), d.size(), pos);
    EXPECT_LE(pos, d.size());
    size_t depth = levelsOf(v);
    EXPECT_LE(depth, 1000u);
    EXPECT_GE(depth, 999u);
  }
  // 1,000 levels read whole, 1,001 do not.
  auto nested = [](size_t n){
    Value v = 1;
    for (size_t i = 0; i < n; ++i){
      Value outer;
      outer.pushBack(v);
      v = outer;
    }
    return v;
  };
  Value ok = nested(1000);
  EXPECT_EQ(JSON::readPacked(ok.toPacked()), ok);
  Value deep = nested(1001);
  EXPECT_NE(JSON::readPacked(deep.toPacked()), deep);
}

TEST(JsonPacked, DataPastFourGibibytesIsNotRead){
  const uint64_t len = (1ull << 32) + 4096;
  // Without reserved swap space the huge mapping costs memory just for the pages that are touched.
  char *d = (char *)mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(d, MAP_FAILED);
  // A string ending at offset 2^32 - 2 reads; one a byte later does not.
  uint32_t at = 0xFFFFFFFFu - 8;
  // The string takes 1 + 4 + 3 = 8 bytes, so the position ends at FFFFFFFF, the largest it can
  // hold. One byte later it would have to be 2^32, which wraps to 0. The literal is split because
  // "abc" would otherwise be taken as part of the hexadecimal escape.
  memcpy(d + at, "\x02\x00\x00\x00\x03" "abc", 8);
  uint32_t pos = at;
  EXPECT_EQ(JSON::readPacked(d, len, pos), Value("abc"));
  EXPECT_EQ(pos, 0xFFFFFFFFu);
  memcpy(d + at + 1, "\x02\x00\x00\x00\x03" "abc", 8);
  pos = at + 1;
  EXPECT_TRUE(JSON::readPacked(d, len, pos).isEmpty());
  EXPECT_EQ(pos, at + 1);
  munmap(d, len);
}

TEST(JsonPacked, ReadsPacketPayloads){
  Value payload = JSON::parseText("{\"x\":\"y\"}");
  std::string body = unhex("00 00 00 09 00 00 00 00 00 00 00 2A") + payload.toPacked();
  EXPECT_EQ(JSON::readPackedPacket(body).toString(), "{\"time\":42,\"trackid\":9,\"x\":\"y\"}");
  // The length field is zero here and plays no part, since reading starts at offset 8.
  std::string framed = "QVP2" + unhex("00 00 00 00") + body;
  uint32_t pos = 8;
  Value v;
  JSON::readPackedPacket(framed.data(), framed.size(), pos, v);
  EXPECT_EQ(v.toString(), "{\"time\":42,\"trackid\":9,\"x\":\"y\"}");
  EXPECT_EQ(pos, framed.size());

  // A payload that is no object becomes one.
  std::string scalar = unhex("00 00 00 01 00 00 00 00 00 00 00 01 01 00 00 00 00 00 00 00 05");
  EXPECT_EQ(JSON::readPackedPacket(scalar).toString(), "{\"time\":1,\"trackid\":1}");

  Value keep = "untouched";
  // Input that is too short leaves the target as it was, unlike readPacked, which clears it. In
  // the second case the 12-byte head from offset 10 would end at 22, past the 20 bytes.
  JSON::readPackedPacket(body.substr(0, 19), keep);
  EXPECT_EQ(keep, Value("untouched"));
  pos = 10; // the head would end past the data
  std::string twenty(20, '\0');
  JSON::readPackedPacket(twenty.data(), twenty.size(), pos, keep);
  EXPECT_EQ(keep, Value("untouched"));
  EXPECT_EQ(pos, 10u);
}

TEST(JsonPacked, RandomValuesRoundTrip){
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  for (int i = 0; i < 500; ++i){
    Value v = VornTest::randomValue(rng);
    std::string bytes = v.toPacked();
    ASSERT_EQ(v.packedSize(), bytes.size());
    uint32_t pos = 0;
    Value back = JSON::readPacked(bytes.data(), bytes.size(), pos);
    // Ending exactly at the last byte shows that the reader consumed the end markers too.
    ASSERT_EQ(pos, bytes.size());
    ASSERT_EQ(back, VornTest::packedReadBack(v)) << v.toString();
  }
}
