#include "lib/util.h"
#include "test/support/util_fixtures.h"
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <typeinfo>

using VornTest::captureStderr;
using VornTest::LevelGuard;

namespace{
  std::string contents(const Util::ResizeablePointer &b){
    return b.size() ? std::string((const char *)b, b.size()) : std::string();
  }
  const char *readOnlyMsg = "Attempt to resize read-only pointer, ignored";
  const char *corruptMsg = "Pointer write went beyond allocated size! Memory corruption likely.";
}// namespace

TEST(ResizeablePointer, EmptyBufferAndExactGrowth){
  Util::ResizeablePointer b;
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ((void *)b, nullptr);
  EXPECT_TRUE(b.append(nullptr, 0));
  EXPECT_EQ(b.capacity(), 0u);

  ASSERT_TRUE(b.append("0123456789", 10));
  EXPECT_EQ(b.capacity(), 10u);
  ASSERT_TRUE(b.append("x"));
  EXPECT_EQ(b.capacity(), 11u);
  EXPECT_EQ(contents(b), "0123456789x");

  ASSERT_TRUE(b.allocate(200));
  EXPECT_TRUE(b.allocate(100));
  EXPECT_EQ(b.capacity(), 200u);
  EXPECT_EQ(b.size(), 11u);
  EXPECT_TRUE(b.appendZeros(3));
  EXPECT_EQ(contents(b), std::string("0123456789x\0\0\0", 14));
  EXPECT_TRUE(b.append(std::string_view("yz")));
  EXPECT_TRUE(b.append(std::string("!")));
  EXPECT_EQ(contents(b).substr(14), "yz!");
}

TEST(ResizeablePointer, ExternalMemoryIsNeverGrownOrFreed){
  LevelGuard g(DLVL_FAIL);
  char mem[16];
  memset(mem, '.', sizeof(mem));
  {
    Util::ResizeablePointer ext(mem, sizeof(mem));
    EXPECT_EQ(ext.size(), 16u);
    EXPECT_EQ(ext.capacity(), 16u);
    ASSERT_TRUE(ext.assign("abcdefgh", 8));
    EXPECT_EQ(std::string(mem, 8), "abcdefgh");
    std::string log = captureStderr([&]{EXPECT_FALSE(ext.append("123456789", 9));});
    EXPECT_NE(log.find(readOnlyMsg), std::string::npos) << log;
    EXPECT_EQ(ext.size(), 8u);
    EXPECT_EQ((char *)ext, mem);
    // Assign that does not fit changes nothing.
    captureStderr([&]{EXPECT_FALSE(ext.assign(std::string(17, 'z')));});
    EXPECT_EQ(contents(ext), "abcdefgh");

    // A copy of an external buffer is owned and may grow.
    Util::ResizeablePointer copy(ext);
    EXPECT_NE((char *)copy, mem);
    EXPECT_TRUE(copy.append(std::string(100, 'q')));
    EXPECT_EQ(copy.size(), 108u);
  }
  EXPECT_EQ(std::string(mem, 8), "abcdefgh"); // still ours, untouched by the destructor
}

TEST(ResizeablePointer, CommitOfWrittenBytes){
  LevelGuard g(DLVL_FAIL);
  Util::ResizeablePointer b;
  ASSERT_TRUE(b.allocate(64));
  memset((char *)b, 'w', 20);
  ASSERT_TRUE(b.append(nullptr, 20));
  EXPECT_EQ(b.size(), 20u);
  std::string log = captureStderr([&]{EXPECT_FALSE(b.append(nullptr, 50));});
  EXPECT_EQ(b.size(), 20u);
  EXPECT_NE(log.find(std::string("FAIL|")), std::string::npos);
  EXPECT_NE(log.find(corruptMsg), std::string::npos) << log;
  EXPECT_NE(log.find("Backtrace[1]: "), std::string::npos) << log; // the backtrace follows
  EXPECT_LT(log.find(corruptMsg), log.find("Backtrace[1]: "));
  EXPECT_TRUE(b.append(nullptr, 44)); // exactly up to the allocation
  EXPECT_EQ(b.size(), 64u);
}

// The source lies in the block that the append reallocates: the bytes must be
// copied from where they are after the move (ASan reports a read of the
// freed block otherwise).
TEST(ResizeablePointer, AppendFromOwnBytesSurvivesMove){
  Util::ResizeablePointer b;
  ASSERT_TRUE(b.append("abcdef", 6));
  std::string expect = "abcdef";
  for (int i = 0; i < 16; ++i){ // grows to 384 KiB, through mmap-sized blocks
    ASSERT_TRUE(b.append((const char *)b, b.size()));
    expect += expect;
  }
  EXPECT_EQ(contents(b), expect);

  Util::ResizeablePointer c;
  ASSERT_TRUE(c.append("0123456789", 10));
  ASSERT_TRUE(c.append((const char *)c + 3, 4)); // a middle piece, block full
  EXPECT_EQ(contents(c), "01234567893456");
  ASSERT_TRUE(c.assign((const char *)c + 10, 4)); // overlapping, from own bytes
  EXPECT_EQ(contents(c), "3456");

  // Copy-assigning into an external buffer that wraps the source's own memory.
  char mem[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
  Util::ResizeablePointer wrap(mem, 8), alias(mem + 2, 4);
  wrap = alias;
  EXPECT_EQ(contents(wrap), "CDEF");
}

// Sizes are 64-bit: a request of 4 GiB + 8 must not be read as 8 bytes, and a
// total that overflows fails with the buffer as it was.
TEST(ResizeablePointer, HugeRequestsFailWithoutChange){
  LevelGuard g(DLVL_FAIL);
  char mem[16] = {0};
  Util::ResizeablePointer ext(mem, sizeof(mem));
  std::string log = captureStderr([&]{EXPECT_FALSE(ext.allocate((size_t(1) << 32) + 8));});
  EXPECT_NE(log.find(readOnlyMsg), std::string::npos);
  captureStderr([&]{EXPECT_FALSE(ext.append(mem, SIZE_MAX - 4));});
  EXPECT_EQ(ext.size(), 16u);

  Util::ResizeablePointer b;
  ASSERT_TRUE(b.append("0123456789", 10));
  log = captureStderr([&]{
    EXPECT_FALSE(b.append("x", SIZE_MAX));
    EXPECT_FALSE(b.appendZeros(SIZE_MAX - 5));
    EXPECT_FALSE(b.allocate(SIZE_MAX));
  });
  EXPECT_EQ(VornTest::countOf(log, "Could not allocate 18446744073709551615 bytes of memory"), 3u) << log;
  EXPECT_EQ(contents(b), "0123456789");
  EXPECT_EQ(b.capacity(), 10u);
}

TEST(ResizeablePointer, ShiftAndTruncateKeepMemory){
  struct Case{
    size_t shift, truncate;
    std::string left;
  } cases[] = {{0, 99, "\1\2\3\4\5"}, {3, 99, "\4\5"}, {5, 99, ""}, {9, 99, ""}, {0, 2, "\1\2"}, {1, 2, "\2"}};
  for (const Case &c : cases){
    Util::ResizeablePointer b;
    ASSERT_TRUE(b.append("\1\2\3\4\5", 5));
    b.truncate(c.truncate);
    b.shift(c.shift);
    EXPECT_EQ(contents(b), c.left) << c.shift << "/" << c.truncate;
    EXPECT_EQ(b.capacity(), 5u);
  }
}

TEST(ResizeablePointer, Comparison){
  auto make = [](const std::string &s){
    Util::ResizeablePointer b;
    b.append(s);
    return b;
  };
  Util::ResizeablePointer a = make("\x01\x02"), b = make("\x01\x03"), c = make(std::string("\0\0\0", 3));
  Util::ResizeablePointer hi = make("\x01\xff");
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_TRUE(a < c); // shorter first
  EXPECT_FALSE(c < a);
  EXPECT_TRUE(b < hi); // bytes compare unsigned
  EXPECT_TRUE(a == make("\x01\x02"));
  EXPECT_FALSE(a == b);

  Util::ResizeablePointer empty1, empty2;
  ASSERT_TRUE(empty2.allocate(8));
  EXPECT_TRUE(empty1 == empty2);
  EXPECT_FALSE(empty1 < empty2);
  EXPECT_FALSE(empty2 < empty1);
}

TEST(ResizeablePointer, CopyAssignSwap){
  Util::ResizeablePointer a, b;
  a.append("hello");
  b.append("world!");
  char *before = (char *)a;
  a = *&a; // self-assignment
  EXPECT_EQ(contents(a), "hello");
  EXPECT_EQ((char *)a, before);

  a = b;
  EXPECT_EQ(contents(a), "world!");
  EXPECT_NE((char *)a, (char *)b);

  a.assign("x");
  a.swap(b);
  EXPECT_EQ(contents(a), "world!");
  EXPECT_EQ(contents(b), "x");

  char mem[4];
  Util::ResizeablePointer ext(mem, 4);
  a.swap(ext); // the external flag travels with the memory
  LevelGuard g(DLVL_FAIL);
  captureStderr([&]{EXPECT_FALSE(a.append("12345"));});
  EXPECT_TRUE(ext.append("12345"));
}

namespace{
  struct CountingSink : Util::DataCallback{
    size_t taken = 0;
    bool *destroyed;
    explicit CountingSink(bool *flag) : destroyed(flag){}
    ~CountingSink() override{*destroyed = true;}
    void onData(const char *, size_t len) override{taken += len;}
    size_t getDataCallbackPos() const override{return taken;}
  };
}// namespace

TEST(DataCallback, BaseLogsAndDrops){
  LevelGuard g(DLVL_INFO);
  std::string log = captureStderr([]{Util::defaultDataCallback.onData(nullptr, 0);});
  EXPECT_NE(log.find("INFO|"), std::string::npos);
  EXPECT_NE(log.find("|default callback, size: 0\n"), std::string::npos) << log;
  log = captureStderr([]{Util::defaultDataCallback.onData("abc", 3);});
  EXPECT_NE(log.find("|default callback, size: 3\n"), std::string::npos) << log;
  EXPECT_EQ(Util::defaultDataCallback.getDataCallbackPos(), 0u);
  EXPECT_TRUE(typeid(Util::defaultDataCallback) == typeid(Util::DataCallback));
}

TEST(DataCallback, SubclassThroughBasePointer){
  bool destroyed = false;
  Util::DataCallback *sink = new CountingSink(&destroyed);
  EXPECT_EQ(captureStderr([&]{
              sink->onData("abcd", 4);
              sink->onData("ef", 2);
            }),
            "");
  EXPECT_EQ(sink->getDataCallbackPos(), 6u);
  EXPECT_NE(sink, &Util::defaultDataCallback);
  delete sink;
  EXPECT_TRUE(destroyed);
}
