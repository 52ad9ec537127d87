// The buffer, digest and conversion rules, seen from a host that loads the library.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "support/fp_environment.h"
#include "support/library_host.h"

namespace {

using testhost::LibraryHost;
using testhost::text;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Each test starts with the library freshly loaded.
class Exports : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.loaded()) << testhost::defaultLibraryPath(); }
  LibraryHost host;
  // Bound to `host`, so `host` must stay declared first; once a test unloads `host`, calls go
  // through another LibraryHost's `x`.
  testhost::Exports& x = host.x;
};

// The lowest free handle is given out first: with 0 destroyed and 1 still live, the next create
// answers 0, not 2. Destroying the same handle twice answers 0 the second time.
TEST_F(Exports, BufferHandlesCountFromZeroAndAreReused) {
  EXPECT_EQ(x.bufferCreate(), 0);
  EXPECT_EQ(x.bufferCreate(), 1);
  EXPECT_EQ(x.bufferDestroy(0), 1);
  EXPECT_EQ(x.bufferCreate(), 0);
  EXPECT_EQ(x.bufferDestroy(1), 1);
  EXPECT_EQ(x.bufferDestroy(1), 0);
}

// Truncation is toward zero, so 1.9 names buffer 1 while -0.5 and 0.99 both name buffer 0. The
// value 2 is a valid number but only 0 and 1 were created, and -1, 3e9, NaN and the infinities
// name nothing.
TEST_F(Exports, ARealNamesTheHandleItTruncatesTo) {
  x.bufferCreate();  // 0
  x.bufferCreate();  // 1
  struct Case {
    double handle;
    double appended;
  } cases[] = {{1.9, 1}, {-0.5, 1}, {0.99, 1}, {-1, 0}, {3e9, 0}, {NaN, 0}, {INF, 0}, {-INF, 0}, {2, 0}};
  for (const Case& c : cases) EXPECT_EQ(x.bufferAdd(c.handle, 1, 1, nullptr), c.appended) << c.handle;
  EXPECT_EQ(x.bufferDestroy(1.9), 1);
  EXPECT_EQ(x.bufferDestroy(-0.5), 1);
  EXPECT_EQ(x.bufferDestroy(NaN), 0);
}

TEST_F(Exports, LookingAHandleUpNeverMakesABuffer) {
  EXPECT_EQ(x.bufferAdd(7, 3, 1, nullptr), 0);
  EXPECT_EQ(x.bufferDestroy(7), 0);
  EXPECT_EQ(x.bufferCreate(), 0);
}

TEST_F(Exports, BufferAddAnswers) {
  double b = x.bufferCreate();
  struct Case {
    double type, value;
    const char* text;
    double result;
  } cases[] = {
      {0, 3, "hello", 1},   {0, 6, "hello", 1},     {0, 0, "hello", 1},    {0, 7, "hello", 0},
      {0, -1, "hello", 0},  {0, 1, nullptr, 0},     {9, 1, nullptr, 1},    {-1, 1, nullptr, 1},
      {5, NaN, nullptr, 1}, {3, 1e300, nullptr, 1}, {4, -INF, nullptr, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(x.bufferAdd(b, c.type, c.value, text(c.text)), c.result) << c.type << " " << c.value;
}

TEST_F(Exports, Sha256ReturnsLowercaseHexInOneArea) {
  char* first = x.sha256(text("abc"));
  EXPECT_STREQ(first, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  char* second = x.sha256(text(""));
  // Both calls return the same address, so the first digest has to be compared before the second
  // call overwrites it.
  EXPECT_EQ(first, second);
  EXPECT_STREQ(second, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // These bytes are not valid UTF-8, so the digest matches only if they are hashed raw, without
  // conversion.
  EXPECT_STREQ(x.sha256(text("\xC3\xA9\xFF\x80\x7F")),
               "1b2462105c46519a624912e970ea1233e4805d648d958288c9e2d357f374db45");
  EXPECT_STREQ(x.sha256(nullptr), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(Exports, StateEndsWithTheLibrary) {
  x.bufferCreate();
  x.bufferCreate();
  host.unload();
  LibraryHost again;
  ASSERT_TRUE(again.loaded());
  // Two buffers were left open, so state that survived the unload would make this 2.
  EXPECT_EQ(again.x.bufferCreate(), 0);
}

// The host unmasks invalid and overflow and rounds upward; the library must
// neither trap nor leave a flag or a changed mode behind.
TEST_F(Exports, HostileFloatingPointEnvironmentIsLeftAsFound) {
  using namespace testhost;
  const double b = x.bufferCreate();
  const FpEnvironment base = readFpEnvironment();
  enterHostileFpMode(base);
  const FpEnvironment hostile = readFpEnvironment();
  // Results are only stored here and compared after the base mode is restored, so that the test
  // framework's own code does not run with exceptions unmasked.
  double results[] = {
      x.bufferAdd(b, 3, NaN, nullptr),
      x.bufferAdd(b, 3, INF, nullptr),
      x.bufferAdd(b, 2, -INF, nullptr),
      x.bufferAdd(b, 1, 3e9, nullptr),
      x.bufferAdd(b, 4, 1e300, nullptr),
      x.bufferAdd(b, 4, 0.1, nullptr),
      x.bufferAdd(b, 0, NaN, text("a")),
      x.bufferAdd(NaN, 3, 1, nullptr),
      x.bufferAdd(3e9, 3, 1, nullptr),
      x.bufferAdd(-0.5, 3, -0.5, nullptr),
      x.bufferDestroy(INF),
      x.bufferDestroy(-INF),
  };
  // Must be read before the next line restores the control words, or the library's effect would be
  // lost.
  const FpEnvironment after = readFpEnvironment();
  loadFpControl(base.x87Control, base.mxcsr);
  // In call order: the zeros are NaN as a text length, the handles NaN and 3e9, and the two
  // infinite handles; -0.5 answers 1 because it names buffer 0.
  const double expected[] = {1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0};
  for (std::size_t i = 0; i < sizeof results / sizeof *results; ++i) EXPECT_EQ(results[i], expected[i]) << i;
  EXPECT_EQ(after.x87Control, hostile.x87Control);
  // MXCSR holds control bits and sticky flags together, so the flags are masked out here and
  // checked on their own below.
  EXPECT_EQ(after.mxcsr & ~SSE_EXCEPTION_FLAGS, hostile.mxcsr & ~SSE_EXCEPTION_FLAGS);
  EXPECT_EQ(after.x87Status & X87_EXCEPTION_FLAGS, 0) << std::hex << after.x87Status;
  EXPECT_EQ(after.mxcsr & SSE_EXCEPTION_FLAGS, 0u) << std::hex << after.mxcsr;
}

}  // namespace
