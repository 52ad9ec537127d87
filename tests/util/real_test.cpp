// Conversions of doubles against the hardware's own (in the default mode) and
// against the cases that hosts hit, in a hostile floating-point environment too.
#include "util/real.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "support/fp_environment.h"

namespace scriptsock {
namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

struct TruncationCase {
  double value;
  std::int32_t expected;
};

const TruncationCase TRUNCATIONS[] = {
    {2.9, 2},
    {-2.9, -2},
    {0.5, 0},
    {-0.5, 0},
    {-0.0, 0},
    {1.9, 1},
    {2147483647.0, 2147483647},
    {2147483647.9, 2147483647},
    {2147483648.0, INT32_MIN},
    {-2147483648.0, INT32_MIN},
    {-2147483648.9, INT32_MIN},
    {-2147483649.0, INT32_MIN},
    {3e9, INT32_MIN},
    {-3e9, INT32_MIN},
    {1e300, INT32_MIN},
    {5e-324, 0},
    {NaN, INT32_MIN},
    {INF, INT32_MIN},
    {-INF, INT32_MIN},
    {65536.0, 65536},
    {8080.7, 8080},
};

TEST(TruncateToInt32, Table) {
  for (const TruncationCase& c : TRUNCATIONS)
    EXPECT_EQ(truncateToInt32(c.value), c.expected) << "value " << c.value;
}

TEST(TruncateToInt16, SaturatesToTheLowestValueOutsideItsRange) {
  EXPECT_EQ(truncateToInt16(1000.0), 1000);
  EXPECT_EQ(truncateToInt16(32767.9), 32767);
  EXPECT_EQ(truncateToInt16(-32768.9), -32768);
  EXPECT_EQ(truncateToInt16(40000.0), INT16_MIN);
  EXPECT_EQ(truncateToInt16(-32769.0), INT16_MIN);
  EXPECT_EQ(truncateToInt16(NaN), INT16_MIN);
  EXPECT_EQ(truncateToInt16(-INF), INT16_MIN);
}

TEST(TruncateToInt32, AgreesWithTheHardwareInsideTheRange) {
  std::mt19937_64 random(1);
  std::uniform_real_distribution<double> wide(-2147483648.0, 2147483647.0);
  std::uniform_real_distribution<double> narrow(-100.0, 100.0);
  for (int i = 0; i < 100000; ++i) {
    double v = (i & 1) ? wide(random) : narrow(random);
    ASSERT_EQ(truncateToInt32(v), static_cast<std::int32_t>(std::trunc(v))) << v;
  }
}

TEST(RoundToSingle, AgreesWithTheHardwareForEveryKindOfDouble) {
  std::mt19937_64 random(2);
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t bits = random();
    // Bias the exponent towards the single range, its edges and subnormals.
    if (i % 2) bits = (bits & 0x800FFFFFFFFFFFFFull) | (std::uint64_t(0x380 + random() % 0x100) << 52);
    if (i % 7 == 0) bits &= ~std::uint64_t(0x1FFFFFFF) | (random() % 3 ? 0 : 0x10000000);
    double v = doubleFromBits(bits);
    float hardware = static_cast<float>(v);
    std::uint32_t expected;
    std::memcpy(&expected, &hardware, 4);
    std::uint32_t actual = roundToSingleBits(v);
    if (std::isnan(v)) {
      ASSERT_EQ(actual & 0x7FC00000u, 0x7FC00000u) << std::hex << bits;
    } else {
      ASSERT_EQ(actual, expected) << std::hex << bits;
    }
  }
}

TEST(RoundToSingle, TiesGoToEven) {
  // 1 + 2^-24 lies halfway between 1 and the next single: even is 1.
  EXPECT_EQ(roundToSingleBits(1.0 + std::ldexp(1.0, -24)), 0x3F800000u);
  // 1 + 3 * 2^-24 lies halfway between two singles whose even one is above.
  EXPECT_EQ(roundToSingleBits(1.0 + 3 * std::ldexp(1.0, -24)), 0x3F800002u);
  EXPECT_EQ(roundToSingleBits(0.1), 0x3DCCCCCDu);
  EXPECT_EQ(roundToSingleBits(1e300), 0x7F800000u);
  EXPECT_EQ(roundToSingleBits(-1e300), 0xFF800000u);
}

TEST(WidenSingle, AgreesWithTheHardwareForEveryPattern) {
  std::mt19937 random(3);
  for (int i = 0; i < 200000; ++i) {
    std::uint32_t bits = random();
    if (i % 3 == 0) bits &= 0x807FFFFFu;  // subnormals and zeros
    float f;
    std::memcpy(&f, &bits, 4);
    double actual = widenSingleBits(bits);
    if (std::isnan(f)) {
      ASSERT_TRUE(std::isnan(actual));
    } else {
      ASSERT_EQ(doubleBits(actual), doubleBits(static_cast<double>(f))) << std::hex << bits;
    }
  }
}

TEST(RealConversions, LeaveAHostileFloatingPointEnvironmentAsTheyFoundIt) {
  using namespace testhost;
  const FpEnvironment base = readFpEnvironment();
  enterHostileFpMode(base);
  const FpEnvironment hostile = readFpEnvironment();
  std::int32_t results[6] = {truncateToInt32(NaN), truncateToInt32(INF),  truncateToInt32(-INF),
                             truncateToInt32(3e9), truncateToInt32(-0.5), truncateToInt16(40000.0)};
  std::uint32_t single = roundToSingleBits(0.1) ^ roundToSingleBits(1e300) ^ roundToSingleBits(NaN);
  const FpEnvironment after = readFpEnvironment();
  loadFpControl(base.x87Control, base.mxcsr);

  EXPECT_EQ(after.x87Control, hostile.x87Control);
  EXPECT_EQ(after.mxcsr, hostile.mxcsr);
  EXPECT_EQ(after.x87Status & X87_EXCEPTION_FLAGS, 0);
  EXPECT_EQ(after.mxcsr & SSE_EXCEPTION_FLAGS, 0u);
  EXPECT_EQ(results[0], INT32_MIN);
  EXPECT_EQ(results[1], INT32_MIN);
  EXPECT_EQ(results[2], INT32_MIN);
  EXPECT_EQ(results[3], INT32_MIN);
  EXPECT_EQ(results[4], 0);
  EXPECT_EQ(results[5], INT16_MIN);
  EXPECT_EQ(single, 0x3DCCCCCDu ^ 0x7F800000u ^ 0x7FC00000u);
}

// Only a signalling NaN changes, and only by its quiet bit: the infinities,
// the largest finite values and quiet NaNs sit right beside it in bits.
TEST(RealQuieting, SetsTheQuietBitOfSignallingNaNsAlone) {
  const struct {
    std::uint32_t bits, expected;
  } singles[] = {
      {0x7F800001u, 0x7FC00001u},  // the least signalling payload
      {0xFFBFFFFFu, 0xFFFFFFFFu},  // the greatest, negative
      {0x7FC00000u, 0x7FC00000u},  // quiet already
      {0x7F800000u, 0x7F800000u},  // +infinity
      {0xFF800000u, 0xFF800000u},  // -infinity
      {0x7F7FFFFFu, 0x7F7FFFFFu},  // the largest finite single
      {0x00000001u, 0x00000001u},  // the least subnormal
  };
  for (const auto& c : singles) EXPECT_EQ(quietSingle(c.bits), c.expected) << std::hex << c.bits;
  const struct {
    std::uint64_t bits, expected;
  } doubles[] = {
      {0x7FF0000000000001ull, 0x7FF8000000000001ull}, {0xFFF7FFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull},
      {0x7FF8000000000000ull, 0x7FF8000000000000ull}, {0x7FF0000000000000ull, 0x7FF0000000000000ull},
      {0xFFF0000000000000ull, 0xFFF0000000000000ull}, {0x7FEFFFFFFFFFFFFFull, 0x7FEFFFFFFFFFFFFFull},
      {0x0000000000000001ull, 0x0000000000000001ull},
  };
  for (const auto& c : doubles) EXPECT_EQ(quietDouble(c.bits), c.expected) << std::hex << c.bits;
}

// The exports compare reals on their bits, so that a signalling NaN, which
// a comparison of doubles flags, raises nothing.
TEST(RealComparisons, ZeroAndReachedLimitsRaiseNoFlag) {
  using namespace testhost;
  const double sNaN = signallingNaN();
  struct ReachCase {
    std::uint64_t count;
    double limit;
    bool reached;
  } reachCases[] = {
      {0, 0, true},
      {0, -0.0, true},
      {0, -1, true},
      {0, -INF, true},
      {5, 5, true},
      {4, 5, false},
      {3, 2.5, true},
      {2, 2.5, false},
      {1, 0.5, true},
      {0, 0.5, false},
      {1, 5e-324, true},
      {0, 5e-324, false},
      {1000, NaN, false},
      {1000, sNaN, false},
      {UINT64_MAX, INF, false},
      {UINT64_MAX, 18446744073709551616.0, false},
      {1ull << 63, 9223372036854775808.0, true},
      {(1ull << 63) - 1, 9223372036854775808.0, false},
      {(1ull << 51) + 1, 2251799813685248.5, true},
      {1ull << 51, 2251799813685248.5, false},
  };
  struct ZeroCase {
    double value;
    bool zero;
  } zeroCases[] = {{0.0, true},  {-0.0, true},  {5e-324, false}, {-5e-324, false},
                   {NaN, false}, {sNaN, false}, {INF, false}};
  bool reachedResults[sizeof reachCases / sizeof reachCases[0]];
  bool zeroResults[sizeof zeroCases / sizeof zeroCases[0]];
  clearFpFlags();
  for (std::size_t i = 0; i < sizeof reachCases / sizeof reachCases[0]; ++i)
    reachedResults[i] = reaches(reachCases[i].count, reachCases[i].limit);
  for (std::size_t i = 0; i < sizeof zeroCases / sizeof zeroCases[0]; ++i)
    zeroResults[i] = isZero(zeroCases[i].value);
  EXPECT_EQ(raisedFpFlags(), 0u);
  for (std::size_t i = 0; i < sizeof reachCases / sizeof reachCases[0]; ++i)
    EXPECT_EQ(reachedResults[i], reachCases[i].reached)
        << reachCases[i].count << " >= " << reachCases[i].limit;
  for (std::size_t i = 0; i < sizeof zeroCases / sizeof zeroCases[0]; ++i)
    EXPECT_EQ(zeroResults[i], zeroCases[i].zero) << zeroCases[i].value;
}

// A buffer position is cut toward zero on its bits: a fraction raises no
// inexact flag, as a conversion instruction would.
TEST(RealComparisons, CountsTruncateRaisingNoFlag) {
  using namespace testhost;
  struct Case {
    double value;
    bool taken;
    std::uint64_t count;
  } cases[] = {
      {0, true, 0},
      {-0.0, true, 0},
      {0.5, true, 0},
      {1.9, true, 1},
      {5e-324, true, 0},
      {-5e-324, false, 0},
      {-0.5, false, 0},
      {-1, false, 0},
      {NaN, false, 0},
      {signallingNaN(), false, 0},
      {INF, false, 0},
      {-INF, false, 0},
      {4294967296.75, true, 4294967296ull},
      {18446744073709549568.0, true, 18446744073709549568ull},
      {18446744073709551616.0, false, 0},
  };
  bool taken[sizeof cases / sizeof cases[0]];
  std::uint64_t counts[sizeof cases / sizeof cases[0]] = {};
  clearFpFlags();
  for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    taken[i] = truncateToCount(cases[i].value, counts[i]);
  EXPECT_EQ(raisedFpFlags(), 0u);
  for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    EXPECT_EQ(taken[i], cases[i].taken) << cases[i].value;
    if (cases[i].taken) {
      EXPECT_EQ(counts[i], cases[i].count) << cases[i].value;
    }
  }
}

// A wait's seconds become milliseconds on their bits, nothing raised for
// any value; a positive time, however short, is a wait.
TEST(RealComparisons, SecondsBecomeMillisecondsRaisingNoFlag) {
  using namespace testhost;
  const std::uint64_t NO_FIT = UINT64_MAX;
  struct Case {
    double seconds;
    std::uint64_t milliseconds;
  } cases[] = {
      {0, 0},
      {-0.0, 0},
      {-1, 0},
      {-INF, 0},
      {NaN, 0},
      {signallingNaN(), 0},
      {5e-324, 1},
      {1e-300, 1},
      {0.0001, 1},
      {0.001, 1},
      {0.0625, 63},  // 62.5: halves up
      {0.25, 250},
      {1.5, 1500},
      {86400, 86400000},
      {9007199254740992.0, 9007199254740992000ull},
      {1.8446744073709552e16, NO_FIT},
      {1e300, NO_FIT},
      {INF, NO_FIT},
  };
  std::uint64_t results[sizeof cases / sizeof cases[0]];
  clearFpFlags();
  for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    results[i] = millisecondsFrom(cases[i].seconds);
  EXPECT_EQ(raisedFpFlags(), 0u);
  for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    EXPECT_EQ(results[i], cases[i].milliseconds) << cases[i].seconds;
}

// Time limits arrive as seconds: the nearest whole milliseconds, except that a
// tiny positive time never becomes 0 (which means no limit); and no flag.
TEST(RealMilliseconds, RoundUpAndRefuseWhatIsNoTime) {
  using namespace testhost;
  struct Case {
    double seconds;
    bool taken;
    std::uint32_t milliseconds;
  } cases[] = {
      {0.0, true, 0},
      {-0.0, true, 0},
      {1.0, true, 1000},
      {1.5, true, 1500},
      {0.001, true, 1},
      {0.0011, true, 1},
      {0.0001, true, 1},
      {5e-324, true, 1},
      {2e6, true, 2000000000u},
      {2000000.001, false, 0},
      {1e300, false, 0},
      {-1.0, false, 0},
      {-5e-324, false, 0},
      {NaN, false, 0},
      {signallingNaN(), false, 0},
      {INF, false, 0},
      {-INF, false, 0},
      {0.1, true, 100},
      {0.0015, true, 2},
      {0.0004, true, 1},
      {0.2994, true, 299},
      {4503599627370496.0, false, 0},
  };
  constexpr std::size_t COUNT = sizeof cases / sizeof cases[0];
  bool taken[COUNT];
  std::uint32_t milliseconds[COUNT] = {};
  clearFpFlags();
  for (std::size_t i = 0; i < COUNT; ++i)
    taken[i] = toMilliseconds(cases[i].seconds, 2000000000u, milliseconds[i]);
  EXPECT_EQ(raisedFpFlags(), 0u);
  for (std::size_t i = 0; i < COUNT; ++i) {
    EXPECT_EQ(taken[i], cases[i].taken) << cases[i].seconds;
    if (cases[i].taken) {
      EXPECT_EQ(milliseconds[i], cases[i].milliseconds) << cases[i].seconds;
    }
  }
}

}  // namespace
}  // namespace scriptsock
