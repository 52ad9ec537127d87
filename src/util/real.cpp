// Bit-level conversions of doubles (see real.h for why).
#include "util/real.h"

#include <cstring>

namespace scriptsock {
namespace {

constexpr int DOUBLE_FRACTION_BITS = 52;
constexpr int DOUBLE_EXPONENT_BIAS = 1023;
constexpr std::uint64_t DOUBLE_FRACTION_MASK = (std::uint64_t{1} << DOUBLE_FRACTION_BITS) - 1;
constexpr int SINGLE_FRACTION_BITS = 23;
constexpr int SINGLE_EXPONENT_BIAS = 127;
constexpr std::uint32_t SINGLE_INFINITY = 0x7F800000u;

struct Decoded {
  bool negative;
  int exponent;  // biased, 0..2047
  std::uint64_t fraction;
};

Decoded decode(double value) {
  std::uint64_t bits = doubleBits(value);
  return {(bits >> 63) != 0, static_cast<int>((bits >> DOUBLE_FRACTION_BITS) & 0x7FF),
          bits & DOUBLE_FRACTION_MASK};
}

// Magnitude of the truncated value when it is below 2^limitBits, else false.
bool truncatedMagnitude(const Decoded& d, int limitBits, std::uint64_t& magnitude) {
  if (d.exponent == 0x7FF) return false;  // NaN or infinity
  int power = d.exponent - DOUBLE_EXPONENT_BIAS;
  if (power < 0) {
    magnitude = 0;
    return true;
  }
  if (power >= limitBits) return false;
  std::uint64_t significand = d.fraction | (std::uint64_t{1} << DOUBLE_FRACTION_BITS);
  magnitude = power >= DOUBLE_FRACTION_BITS ? significand << (power - DOUBLE_FRACTION_BITS)
                                            : significand >> (DOUBLE_FRACTION_BITS - power);
  return true;
}

// Truncation into [-2^(bits-1), 2^(bits-1) - 1], or the fallback.
std::int64_t truncateSigned(double value, int bits, std::int64_t fallback) {
  Decoded d = decode(value);
  std::uint64_t magnitude;
  if (!truncatedMagnitude(d, bits, magnitude)) return fallback;
  std::uint64_t limit = std::uint64_t{1} << (bits - 1);
  if (d.negative) return magnitude <= limit ? -static_cast<std::int64_t>(magnitude) : fallback;
  return magnitude < limit ? static_cast<std::int64_t>(magnitude) : fallback;
}

// Shifts right by `shift` bits, rounding to nearest with ties to even.
std::uint64_t shiftRightRoundingToEven(std::uint64_t value, int shift) {
  if (shift <= 0) return value;
  if (shift > 63) return 0;
  std::uint64_t kept = value >> shift;
  std::uint64_t rest = value & ((std::uint64_t{1} << shift) - 1);
  std::uint64_t half = std::uint64_t{1} << (shift - 1);
  if (rest > half || (rest == half && (kept & 1))) ++kept;
  return kept;
}

}  // namespace

std::uint64_t doubleBits(double value) noexcept {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

double doubleFromBits(std::uint64_t bits) noexcept {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::int32_t truncateToInt32Rest(double value) noexcept {
  return static_cast<std::int32_t>(truncateSigned(value, 32, INT32_MIN));
}

std::int16_t truncateToInt16(double value) noexcept {
  return static_cast<std::int16_t>(truncateSigned(value, 16, INT16_MIN));
}

std::uint32_t roundToSingleBits(double value) noexcept {
  Decoded d = decode(value);
  std::uint32_t sign = d.negative ? 0x80000000u : 0;
  if (d.exponent == 0x7FF) {
    if (d.fraction == 0) return sign | SINGLE_INFINITY;
    // Keep the payload's top bits and make the NaN quiet.
    return sign | SINGLE_INFINITY | 0x00400000u |
           static_cast<std::uint32_t>(d.fraction >> (DOUBLE_FRACTION_BITS - SINGLE_FRACTION_BITS));
  }
  if (d.exponent == 0 && d.fraction == 0) return sign;
  // Double subnormals are far below the single range; treat them as normal
  // numbers with the smallest exponent, which rounds them to zero below.
  std::uint64_t significand =
      d.exponent == 0 ? d.fraction : d.fraction | (std::uint64_t{1} << DOUBLE_FRACTION_BITS);
  int exponent = (d.exponent == 0 ? 1 : d.exponent) - DOUBLE_EXPONENT_BIAS + SINGLE_EXPONENT_BIAS;
  int shift = DOUBLE_FRACTION_BITS - SINGLE_FRACTION_BITS;
  if (exponent <= 0) {
    // Subnormal single: the exponent field becomes 0 and the significand shifts further.
    shift += 1 - exponent;
    exponent = 0;
    std::uint64_t rounded = shiftRightRoundingToEven(significand, shift);
    // Rounding may carry into the smallest normal, which the bit layout absorbs.
    return sign | static_cast<std::uint32_t>(rounded);
  }
  std::uint64_t rounded = shiftRightRoundingToEven(significand, shift);
  if (rounded >> (SINGLE_FRACTION_BITS + 1)) {  // carried to the next power of two
    rounded >>= 1;
    ++exponent;
  }
  if (exponent >= 0xFF) return sign | SINGLE_INFINITY;
  return sign | (static_cast<std::uint32_t>(exponent) << SINGLE_FRACTION_BITS) |
         (static_cast<std::uint32_t>(rounded) & 0x007FFFFFu);
}

std::uint32_t quietSingle(std::uint32_t bits) noexcept {
  bool nan = (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0;
  return nan ? bits | 0x00400000u : bits;
}

std::uint64_t quietDouble(std::uint64_t bits) noexcept {
  bool nan = (bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (bits & 0x000FFFFFFFFFFFFFull) != 0;
  return nan ? bits | 0x0008000000000000ull : bits;
}

bool toMilliseconds(double seconds, std::uint32_t most, std::uint32_t& milliseconds) noexcept {
  Decoded d = decode(seconds);
  if (d.exponent == 0x7FF || (d.negative && !isZero(seconds))) return false;  // NaN, infinities, negatives
  std::uint64_t whole = millisecondsFrom(seconds);
  if (whole > most) return false;
  milliseconds = static_cast<std::uint32_t>(whole);
  return true;
}

bool isZero(double value) noexcept { return (doubleBits(value) << 1) == 0; }

bool truncateToCount(double value, std::uint64_t& count) noexcept {
  Decoded d = decode(value);
  if (d.negative && (d.exponent != 0 || d.fraction != 0)) return false;
  return truncatedMagnitude(d, 64, count);
}

bool reaches(std::uint64_t count, double limit) noexcept {
  Decoded d = decode(limit);
  if (d.exponent == 0x7FF) return d.negative && d.fraction == 0;  // -infinity; +infinity and NaN never
  if (d.negative || (d.exponent == 0 && d.fraction == 0)) return true;
  std::uint64_t whole;
  if (!truncatedMagnitude(d, 64, whole)) return false;  // beyond every count
  // A limit with a fraction needs the next whole number.
  int power = d.exponent - DOUBLE_EXPONENT_BIAS;
  bool fraction =
      power < 0 || (power < DOUBLE_FRACTION_BITS && (d.fraction & (DOUBLE_FRACTION_MASK >> power)) != 0);
  return fraction ? count > whole : count >= whole;
}

std::uint64_t millisecondsFrom(double seconds) noexcept {
  constexpr std::uint64_t NO_FIT = ~std::uint64_t{0};
  Decoded d = decode(seconds);
  if (d.exponent == 0x7FF) return d.negative || d.fraction != 0 ? 0 : NO_FIT;  // -infinity, NaN; +infinity
  if (d.negative || (d.exponent == 0 && d.fraction == 0)) return 0;
  if (d.exponent == 0) return 1;  // subnormal: far below a millisecond
  // seconds = whole * 2^power exactly; whole * 1000 stays below 2^63.
  std::uint64_t thousandfold = ((std::uint64_t{1} << DOUBLE_FRACTION_BITS) | d.fraction) * 1000;
  int power = d.exponent - DOUBLE_EXPONENT_BIAS - DOUBLE_FRACTION_BITS;
  if (power >= 0) return power >= 64 || thousandfold > (NO_FIT >> power) ? NO_FIT : thousandfold << power;
  if (power <= -64) return 1;
  std::uint64_t nearest = (thousandfold >> -power) + ((thousandfold >> (-power - 1)) & 1);
  return nearest == 0 ? 1 : nearest;
}

double widenSingleBits(std::uint32_t bits) noexcept {
  std::uint64_t sign = static_cast<std::uint64_t>(bits >> 31) << 63;
  std::uint32_t exponent = (bits >> SINGLE_FRACTION_BITS) & 0xFF;
  std::uint64_t fraction = bits & 0x007FFFFFu;
  int shift = DOUBLE_FRACTION_BITS - SINGLE_FRACTION_BITS;
  if (exponent == 0xFF)
    return doubleFromBits(sign | (std::uint64_t{0x7FF} << DOUBLE_FRACTION_BITS) | (fraction << shift));
  if (exponent == 0) {
    if (fraction == 0) return doubleFromBits(sign);
    // Normalise the subnormal single; every one of them is normal as a double.
    int power = 1 - SINGLE_EXPONENT_BIAS;
    while (!(fraction & 0x00800000u)) {
      fraction <<= 1;
      --power;
    }
    fraction &= 0x007FFFFFu;
    return doubleFromBits(sign |
                          (static_cast<std::uint64_t>(power + DOUBLE_EXPONENT_BIAS) << DOUBLE_FRACTION_BITS) |
                          (fraction << shift));
  }
  std::uint64_t doubleExponent = exponent - SINGLE_EXPONENT_BIAS + DOUBLE_EXPONENT_BIAS;
  return doubleFromBits(sign | (doubleExponent << DOUBLE_FRACTION_BITS) | (fraction << shift));
}

}  // namespace scriptsock
