// Conversions of doubles done on their bits alone: no floating-point
// instruction runs, so no exception can trap in the host, no flag is raised
// and the host's rounding mode neither matters nor changes.
#pragma once

#include <cstdint>
#include <cstring>

namespace scriptsock {

// truncateToInt32 for what its inline part leaves: magnitudes of 2^31 and
// more, NaN and the infinities.
std::int32_t truncateToInt32Rest(double value) noexcept;

// The double truncated toward zero; INT32_MIN for NaN, infinities and values
// whose truncation lies outside the signed 32-bit range. Inline for the
// usual small numbers (a handle, a type, a count), which every export takes.
inline std::int32_t truncateToInt32(double value) noexcept {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const int power = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
  if (power < 0) return 0;  // a magnitude below 1, zeros and subnormals included
  if (power >= 31) return truncateToInt32Rest(value);
  const std::uint64_t significand = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const auto magnitude = static_cast<std::int32_t>(significand >> (52 - power));
  return (bits >> 63) != 0 ? -magnitude : magnitude;
}

// As truncateToInt32, for the signed 16-bit range; INT16_MIN outside it.
std::int16_t truncateToInt16(double value) noexcept;

// The bits of the IEEE-754 single nearest to the value, ties to even.
// Beyond the single range: an infinity of the same sign. NaN stays NaN.
std::uint32_t roundToSingleBits(double value) noexcept;

// The double that holds the single with these bits exactly.
double widenSingleBits(std::uint32_t bits) noexcept;

// The bits of a signaling NaN with its quiet bit set, as an x87 unit would
// make it; any other bits as they are. Loading a signaling NaN into such a
// unit raises invalid, which traps in a host that unmasks it.
std::uint32_t quietSingle(std::uint32_t bits) noexcept;
std::uint64_t quietDouble(std::uint64_t bits) noexcept;

// Whether the value is 0 or -0.
bool isZero(double value) noexcept;

// The value truncated toward zero into `count` when it is 0 or more (-0
// too) and fits in 64 bits; false for NaN, infinities and negative values.
bool truncateToCount(double value, std::uint64_t& count) noexcept;

// Whether count >= limit: every limit of 0 or less is reached, +infinity and
// NaN never. Unlike a comparison of doubles, it raises no flag even for a
// signalling NaN.
bool reaches(std::uint64_t count, double limit) noexcept;

// Seconds as whole milliseconds, to the nearest (halves up) but at least 1
// for any time above 0: 0 for 0 or less and for NaN; UINT64_MAX for
// +infinity and for what does not fit.
std::uint64_t millisecondsFrom(double seconds) noexcept;

// millisecondsFrom for a time limit: false for NaN, infinities, a negative
// value or more than `most` milliseconds.
bool toMilliseconds(double seconds, std::uint32_t most, std::uint32_t& milliseconds) noexcept;

std::uint64_t doubleBits(double value) noexcept;
double doubleFromBits(std::uint64_t bits) noexcept;

}  // namespace scriptsock
