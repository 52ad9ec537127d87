// The wire layout of typed values: every example of the format, an
// independent encoder (memcpy of the hardware's value), strings at their
// limits, and decoding back.
#include "buffer/encoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>

#include "support/fp_environment.h"
#include "util/real.h"

namespace scriptsock {
namespace {

// Used only as an input; results are compared as bytes, because NaN compares unequal even to
// itself.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Starts from an empty buffer and drops appendValue's answer, so a type that appends nothing shows
// up as an empty result.
Buffer encoded(std::uint32_t type, double value, const char* text = nullptr) {
  Buffer b;
  appendValue(b, type, value, text);
  return b;
}

// Copies the value as it lies in memory, so the expected bytes follow the CPU's order and match
// the wire only on a little-endian machine.
template <typename T>
Buffer memoryOf(T value) {
  Buffer b(sizeof value);
  std::memcpy(b.data(), &value, sizeof value);
  return b;
}

// Empty bytes mean that the call must append nothing.
struct LayoutCase {
  std::uint32_t type;
  double value;
  Buffer bytes;
};

// A byte keeps the low eight bits of the integer part: 300 is 0x12C and gives 2C. A short does not
// wrap: 40000 is 0x9C40, yet it must give 0x8000, as NaN does. An int out of range likewise gives
// 0x80000000.
TEST(Encoding, LayoutExamples) {
  const LayoutCase cases[] = {
      {VT_DOUBLE, 1.0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}},
      {VT_FLOAT, 1.0, {0x00, 0x00, 0x80, 0x3F}},
      {VT_FLOAT, 0.1, {0xCD, 0xCC, 0xCC, 0x3D}},
      {VT_FLOAT, 1e300, {0x00, 0x00, 0x80, 0x7F}},
      {VT_FLOAT, -1e300, {0x00, 0x00, 0x80, 0xFF}},
      {VT_INT, -2.7, {0xFE, 0xFF, 0xFF, 0xFF}},
      {VT_INT, 100000, {0xA0, 0x86, 0x01, 0x00}},
      {VT_INT, 3e9, {0x00, 0x00, 0x00, 0x80}},
      {VT_INT, NaN, {0x00, 0x00, 0x00, 0x80}},
      {VT_SHORT, 1000, {0xE8, 0x03}},
      {VT_SHORT, 40000, {0x00, 0x80}},
      {VT_SHORT, -32768, {0x00, 0x80}},
      {VT_SHORT, -1, {0xFF, 0xFF}},
      {VT_SHORT, NaN, {0x00, 0x80}},
      {VT_BYTE, 300, {0x2C}},
      {VT_BYTE, -1, {0xFF}},
      {VT_BYTE, 255.9, {0xFF}},
      {VT_BYTE, 3e9, {0x00}},
      {VT_BYTE, NaN, {0x00}},
      {9, 1, {}},
      {0xFFFFFFFFu, 1, {}},
  };
  for (const LayoutCase& c : cases) EXPECT_EQ(encoded(c.type, c.value), c.bytes) << c.type << " " << c.value;
}

TEST(Encoding, MatchesTheMachinesOwnLittleEndianValues) {
  std::mt19937_64 random(4);
  // The range stays well inside 32 bits, because casting an out-of-range double to int32_t below
  // would be undefined.
  std::uniform_real_distribution<double> wide(-1e6, 1e6);
  for (int i = 0; i < 10000; ++i) {
    double v = wide(random);
    ASSERT_EQ(encoded(VT_DOUBLE, v), memoryOf(v));
    ASSERT_EQ(encoded(VT_FLOAT, v), memoryOf(static_cast<float>(v)));
    ASSERT_EQ(encoded(VT_INT, v), memoryOf(static_cast<std::int32_t>(v)));
  }
}

TEST(Encoding, AppendsAccumulate) {
  Buffer b;
  EXPECT_TRUE(appendValue(b, VT_SHORT, 1, nullptr));
  EXPECT_TRUE(appendValue(b, VT_BYTE, 2, nullptr));
  // Three bytes in all: the values are packed with no padding between them.
  EXPECT_EQ(b, (Buffer{0x01, 0x00, 0x02}));
}

// "hello" has five characters and a terminator, so six bytes is the most that may be taken. 6.9 is
// cut to 6, while 7 would reach past the literal and is refused with the buffer untouched.
TEST(Encoding, StringCountsUpToTheTerminator) {
  const char* hello = "hello";
  struct Case {
    double count;
    bool appended;
    Buffer bytes;
  } cases[] = {
      {0, true, {}},
      {3, true, {'h', 'e', 'l'}},
      {5, true, {'h', 'e', 'l', 'l', 'o'}},
      {6, true, {'h', 'e', 'l', 'l', 'o', 0}},
      {6.9, true, {'h', 'e', 'l', 'l', 'o', 0}},
      {7, false, {}},
      {1e6, false, {}},
      {-1, false, {}},
      {NaN, false, {}},
  };
  for (const Case& c : cases) {
    Buffer b;
    EXPECT_EQ(appendValue(b, VT_STRING, c.count, hello), c.appended) << c.count;
    EXPECT_EQ(b, c.bytes) << c.count;
  }
}

TEST(Encoding, NullTextIsRefusedOnlyForStrings) {
  Buffer b;
  // A count of 0 reads no text, yet the null pointer is still refused.
  EXPECT_FALSE(appendValue(b, VT_STRING, 0, nullptr));
  EXPECT_TRUE(appendValue(b, VT_INT, 5, nullptr));
  EXPECT_EQ(b.size(), 4u);
}

// The answer scripts have always had: 1, though nothing joins the buffer.
TEST(Encoding, AnUnknownTypeAppendsNothing) {
  // The byte already present would reveal a call that cleared the buffer as well as one that
  // appended.
  Buffer b{0x2A};
  for (std::uint32_t type : {6u, 9u, 255u, 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_TRUE(appendValue(b, type, 1, "text")) << type;
    EXPECT_TRUE(appendValue(b, type, 0, nullptr)) << type;
  }
  EXPECT_EQ(b, (Buffer{0x2A}));
}

TEST(Encoding, DecodesWhatTheFormatSays) {
  const std::uint8_t ff[] = {0xFF, 0xFF, 0xFF, 0xFF};
  const std::uint8_t minusTwo[] = {0xFE, 0xFF, 0xFF, 0xFF};
  const std::uint8_t floatOne[] = {0x00, 0x00, 0x80, 0x3F};
  const std::uint8_t doubleOne[] = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
  // The same FF bytes give 255 as a byte and -1 as a short: bytes are unsigned, shorts signed.
  EXPECT_EQ(decodeValue(VT_BYTE, ff), 255);
  EXPECT_EQ(decodeValue(VT_SHORT, ff), -1);
  EXPECT_EQ(decodeValue(VT_INT, minusTwo), -2);
  EXPECT_EQ(decodeValue(VT_FLOAT, floatOne), 1);
  EXPECT_EQ(decodeValue(VT_DOUBLE, doubleOne), 1);
  EXPECT_EQ(decodeValue(VT_STRING, ff), 0);
  EXPECT_EQ(valueSize(VT_STRING), 0u);
  EXPECT_EQ(valueSize(6), 0u);
}

// Bytes are compared, not numbers, since many values do not fit their type. 127.5 as a byte
// becomes 7F, decodes to 127 and must encode to 7F again.
TEST(Encoding, RoundTripsEveryType) {
  const double values[] = {0, 1, -1, 127.5, -32768, 65535, 1e-3, -2.5e10};
  for (std::uint32_t type = VT_BYTE; type <= VT_DOUBLE; ++type)
    for (double v : values) {
      Buffer b = encoded(type, v);
      // Checked before decoding, because decodeValue gets a bare pointer and no length.
      ASSERT_EQ(b.size(), valueSize(type));
      Buffer again = encoded(type, decodeValue(type, b.data()));
      EXPECT_EQ(again, b) << type << " " << v;
    }
}

TEST(Encoding, FloatsRoundToNearestWhateverTheHostsRoundingMode) {
  using namespace testhost;
  const FpEnvironment base = readFpEnvironment();
  enterHostileFpMode(base);
  Buffer tenth = encoded(VT_FLOAT, 0.1);
  Buffer huge = encoded(VT_FLOAT, 1e300);
  Buffer nan = encoded(VT_INT, NaN);
  // Read before the base control words are loaded back, so it shows what the encoder left behind.
  // The expectations wait until after that, so that they run in the normal mode.
  const FpEnvironment after = readFpEnvironment();
  loadFpControl(base.x87Control, base.mxcsr);
  EXPECT_EQ(tenth, (Buffer{0xCD, 0xCC, 0xCC, 0x3D}));  // upward would give CE
  EXPECT_EQ(huge, (Buffer{0x00, 0x00, 0x80, 0x7F}));
  EXPECT_EQ(nan, (Buffer{0x00, 0x00, 0x00, 0x80}));
  // Inexact, overflowing and invalid conversions would ordinarily raise flags; none may remain set
  // for the host.
  EXPECT_EQ(after.x87Status & X87_EXCEPTION_FLAGS, 0);
  EXPECT_EQ(after.mxcsr & SSE_EXCEPTION_FLAGS, 0u);
}

}  // namespace
}  // namespace scriptsock
