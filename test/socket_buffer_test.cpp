/*
 * Checks how a buffer cuts appended bytes into parts and hands them back across part boundaries.
 * Appending ends a part at the splitter or at 4096 bytes, while get, remove, copy and skip consume
 * or read from the oldest end. Emptied parts may linger until a later call drops them, which is
 * why part counts and byte counts are checked separately.
 */
#include "lib/socket.h"
#include <gtest/gtest.h>
#include <vector>

namespace{
  /// Removes every part, oldest first, and returns their sizes.
  std::vector<size_t> partSizes(Socket::Buffer &b){
    std::vector<size_t> sizes;
    while (b.size()){
      std::string &p = b.get();
      sizes.push_back(p.size());
      // get returns a reference to the oldest part. Clearing it in place lets the next size() drop
      // it; without this the loop would not end.
      p.clear();
    }
    return sizes;
  }
}// namespace

TEST(SocketBuffer, SplitsAtSplitterAndSize){
  // Whichever comes first ends a part, the splitter or 4096 bytes: 10000 bytes give 4096 + 4096 +
  // 1808, and 4095 bytes plus "\n" fill one part exactly. With "\r\n", a lone "\r" or "\n" does
  // not split.
  struct{
    std::string splitter;
    std::string input;
    std::vector<size_t> parts;
  } cases[] = {
      {"\n", "a\nbc\n", {2, 3}},
      {"\n", std::string(10000, 'x'), {4096, 4096, 1808}},
      {"", std::string(5000, 'x'), {4096, 904}},
      {"\n", "abc", {3}},
      {"\n", "\n\n", {1, 1}},
      {"\r\n", "ab\r\ncd\rx\n\r\n", {4, 7}},
      {"\n", std::string(4095, 'x') + "\nyz", {4096, 2}},
  };
  for (auto &c : cases){
    Socket::Buffer b;
    b.splitter = c.splitter;
    b.append(c.input);
    EXPECT_EQ(b.bytes(), c.input.size());
    EXPECT_EQ(partSizes(b), c.parts) << "splitter '" << c.splitter << "', " << c.input.size() << " bytes";
  }
}

TEST(SocketBuffer, SplitterAcrossAppendsDoesNotSplit){
  Socket::Buffer b;
  b.splitter = "\r\n";
  b.append("ab\r");
  b.append("\ncd");
  // Neither part ends in the full splitter, so no split is reported although the joined bytes
  // contain one.
  EXPECT_EQ(b.bytesToSplit(), 0u);
  EXPECT_EQ(partSizes(b), (std::vector<size_t>{3, 3}));

  Socket::Buffer c;
  c.append("a\nbc\n");
  EXPECT_EQ(c.bytesToSplit(), 2u);
  EXPECT_EQ(c.get(), "a\n");
}

// The same bytes fed in any chunking come out whole and in order.
TEST(SocketBuffer, PiecewiseAppendKeepsOrder){
  std::string input;
  for (int i = 0; i < 3000; ++i){input += std::to_string(i) + ((i % 7) ? " " : "\n");}
  for (size_t chunk : {1, 3, 100, 4096, 9000}){
    Socket::Buffer b;
    for (size_t p = 0; p < input.size(); p += chunk){b.append(input.substr(p, chunk));}
    EXPECT_EQ(b.bytes(), input.size());
    EXPECT_EQ(b.remove(input.size()), input) << chunk;
    EXPECT_EQ(b.size(), 0u);
  }
}

TEST(SocketBuffer, RemoveCopySkip){
  Socket::Buffer b;
  b.splitter = "";
  b.append("ab");
  b.append("cdef");
  // Asking remove for more than is held takes nothing: all 6 bytes stay.
  EXPECT_EQ(b.remove(7), "");
  EXPECT_EQ(b.bytes(), 6u);
  EXPECT_EQ(b.copy(3), "abc");
  EXPECT_EQ(b.remove(5), "abcde");
  EXPECT_EQ(b.get(), "f");
  EXPECT_EQ(b.size(), 1u);// the emptied "ab" part is no longer counted

  Socket::Buffer c;
  c.append("hello\n");
  Util::ResizeablePointer rp;
  rp.append("x", 1);
  // copy clips to the 6 bytes present and appends to its target, whereas remove below leaves the
  // target empty when asked for too much.
  EXPECT_EQ(c.copy(rp, 100), 6u);
  EXPECT_EQ(std::string((const char *)rp, rp.size()), "xhello\n");
  Util::ResizeablePointer target;
  c.remove(target, 10);
  EXPECT_EQ(target.size(), 0u);
  c.remove(target, 3);
  EXPECT_EQ(std::string((const char *)target, target.size()), "hel");

  c.skip(1);
  EXPECT_EQ(c.copy(2), "o\n");
  c.skip(100);
  EXPECT_EQ(c.bytes(), 0u);
  EXPECT_EQ(c.get(), "");
}

TEST(SocketBuffer, PrependAndAvailable){
  Socket::Buffer b;
  EXPECT_FALSE(b.available(0));
  const Socket::Buffer &ro = b;
  b.append("old\n");
  b.prepend("first", 5);
  EXPECT_EQ(b.remove(5), "first");
  EXPECT_EQ(b.remove(4), "old\n");
  // Only emptied parts are left: the read-only test still sees them.
  EXPECT_TRUE(ro.available(0));
  EXPECT_FALSE(b.available(0));
  b.append("xy");
  EXPECT_TRUE(b.available(2));
  EXPECT_FALSE(b.available(3));
  EXPECT_EQ(b.bytes(1), 1u);
}

TEST(SocketBuffer, Compact){
  Socket::Buffer b;
  for (int i = 0; i < 6000; ++i){b.append(std::string(1, (char)('a' + i % 26)));}
  std::string all = b.copy(6000);
  ASSERT_EQ(all.size(), 6000u);
  EXPECT_TRUE(b.compact());
  // The copy is independent: draining it leaves the parts of b for the next check.
  Socket::Buffer again = b;
  EXPECT_EQ(again.remove(6000), all);
  EXPECT_EQ(partSizes(b), (std::vector<size_t>{4096, 1904}));

  Socket::Buffer one;
  one.append("single");
  EXPECT_FALSE(one.compact());

  // The level is global, so it is put back at the end for the tests that follow.
  uint32_t level = Util::debugLevel;
  Util::debugLevel = DLVL_FAIL;// the part-count warning repeats for every megabyte
  Socket::Buffer huge;
  huge.splitter = "";
  std::string chunk(1024 * 1024, 'z');
  for (int i = 0; i < 300; ++i){huge.append(chunk);}
  EXPECT_FALSE(huge.compact());
  EXPECT_EQ(huge.bytes(), 300ull * 1024 * 1024);
  Util::debugLevel = level;
}
