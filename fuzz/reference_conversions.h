// How a host's double becomes an integer, written independently of the
// library: range checks on the double and the hardware's own truncation.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace fuzzing {

// Truncated toward zero; INT32_MIN for NaN, infinities and whatever
// truncates outside the signed 32-bit range.
inline std::int32_t referenceInt32(double value) {
  if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

// As referenceInt32 for the signed 16-bit range, INT16_MIN outside it.
inline std::int16_t referenceInt16(double value) {
  if (!(value > -32769.0 && value < 32768.0)) return INT16_MIN;
  return static_cast<std::int16_t>(static_cast<std::int32_t>(value));
}

inline std::uint32_t referenceHandle(double value) {
  return static_cast<std::uint32_t>(referenceInt32(value));
}
inline std::uint16_t referencePort(double value) { return static_cast<std::uint16_t>(referenceInt32(value)); }

inline std::uint64_t bitsOf(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// A signalling NaN comes back with its quiet bit set; every other double as sent.
inline std::uint64_t quieted(std::uint64_t bits) {
  const std::uint64_t exponent = 0x7FF0000000000000ull, fraction = 0x000FFFFFFFFFFFFFull;
  bool nan = (bits & exponent) == exponent && (bits & fraction) != 0;
  return nan ? bits | 0x0008000000000000ull : bits;
}

}  // namespace fuzzing
