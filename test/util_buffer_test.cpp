#include "lib/util.h"
#include "test/support/util_fixtures.h"
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <typeinfo>
#include <unistd.h>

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

// A request of 4 GiB + 8 must not be read as 8 bytes: it is past the bound, on
// external memory too. A total that overflows fails with the buffer as it was.
TEST(ResizeablePointer, HugeRequestsFailWithoutChange){
  LevelGuard g(DLVL_FAIL);
  char mem[16] = {0};
  Util::ResizeablePointer ext(mem, sizeof(mem));
  std::string log = captureStderr([&]{EXPECT_FALSE(ext.allocate((size_t(1) << 32) + 8));});
  EXPECT_NE(log.find("Could not allocate 4294967304 bytes of memory"), std::string::npos) << log;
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

namespace{
  const size_t FOUR_GIB = size_t(1) << 32;
  // External memory never reaches the heap: this line there is the bound's.
  const char *boundMsg = "bytes of memory";

  /// The growth operations, each asked for a buffer of the given total size.
  /// The source is 16 bytes: a refused request reads none of it.
  struct Growth{
    const char *name;
    bool (*grow)(Util::ResizeablePointer &b, size_t total, const char *src);
  };
  const Growth growths[] = {
      {"allocate", [](Util::ResizeablePointer &b, size_t total, const char *){return b.allocate(total);}},
      {"append", [](Util::ResizeablePointer &b, size_t total, const char *src){return b.append(src, total - b.size());}},
      {"appendZeros", [](Util::ResizeablePointer &b, size_t total, const char *){return b.appendZeros(total - b.size());}},
      {"assign", [](Util::ResizeablePointer &b, size_t total, const char *src){return b.assign(src, total);}},
  };
}// namespace

// No buffer grows to 4 GiB: a request whose total reaches it fails before the
// heap is asked (the heap would hand out the address space) and leaves size,
// capacity and bytes as they were.
TEST(ResizeablePointer, GrowthToFourGiBRefused){
  LevelGuard g(DLVL_FAIL);
  const char src[16] = "abcdefghijklmno";
  char mem[16];
  for (const Growth &op : growths){
    for (size_t total : {FOUR_GIB, FOUR_GIB + 8}){ // + 8: not read as its low 32 bits
      SCOPED_TRACE(std::string(op.name) + " to " + std::to_string(total));
      Util::ResizeablePointer b;
      ASSERT_TRUE(b.append("0123456789", 10));
      const char *before = b;
      std::string log = captureStderr([&]{EXPECT_FALSE(op.grow(b, total, src));});
      EXPECT_EQ(VornTest::countOf(log, "Could not allocate " + std::to_string(total) + " " + boundMsg), 1u) << log;
      EXPECT_EQ(b.size(), 10u);
      EXPECT_EQ(b.capacity(), 10u);
      EXPECT_EQ((const char *)b, before);
      EXPECT_EQ(contents(b), "0123456789");

      // External memory: refused by the bound as well, the caller's bytes untouched.
      memset(mem, '.', sizeof(mem));
      Util::ResizeablePointer ext(mem, sizeof(mem));
      log = captureStderr([&]{EXPECT_FALSE(op.grow(ext, total, src));});
      EXPECT_EQ(VornTest::countOf(log, boundMsg), 1u) << log;
      EXPECT_EQ(log.find(readOnlyMsg), std::string::npos) << log;
      EXPECT_EQ(ext.size(), 16u);
      EXPECT_EQ(std::string(mem, 16), std::string(16, '.'));
    }
  }
}

// 4 GiB - 1 is the largest total the bound lets through. External memory shows
// it without the heap: the request gets past the bound and is refused only
// because the caller's memory cannot grow.
TEST(ResizeablePointer, FourGiBMinusOnePassesTheBound){
  LevelGuard g(DLVL_FAIL);
  const char src[16] = "abcdefghijklmno";
  char mem[16];
  for (const Growth &op : growths){
    SCOPED_TRACE(op.name);
    memset(mem, '.', sizeof(mem));
    Util::ResizeablePointer ext(mem, sizeof(mem));
    std::string log = captureStderr([&]{EXPECT_FALSE(op.grow(ext, FOUR_GIB - 1, src));});
    EXPECT_EQ(VornTest::countOf(log, readOnlyMsg), 1u) << log;
    EXPECT_EQ(log.find(boundMsg), std::string::npos) << log;
    EXPECT_EQ(std::string(mem, 16), std::string(16, '.'));
  }
}

// An owned buffer takes 4 GiB - 1 from the heap. Only address space is
// reserved (the bytes are never touched), in a child that ends without
// freeing it. A sanitizer marks the shadow of every block it maps: 512 MiB
// for this one.
TEST(ResizeablePointer, FourGiBMinusOneFromTheHeap){
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer would write the shadow of a 4 GiB block";
#endif
  void *probe = mmap(0, FOUR_GIB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED){GTEST_SKIP() << "cannot reserve 4 GiB of address space here";}
  ASSERT_EQ(munmap(probe, FOUR_GIB), 0);
  fflush(stderr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0) << strerror(errno);
  if (!pid){
    Util::ResizeablePointer b;
    bool ok = b.append("0123456789", 10) && b.allocate(FOUR_GIB - 1) && b.capacity() == FOUR_GIB - 1 &&
              b.size() == 10 && !memcmp((const char *)b, "0123456789", 10);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid) << strerror(errno);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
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
