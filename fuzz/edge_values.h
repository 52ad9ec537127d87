// Reals that sit on the edges the library converts at: NaNs, infinities,
// signed zeros, halves, the 32-bit, 16-bit and 8-bit limits and their
// neighbours, port wrap-arounds, the 1024-byte text limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace fuzzing {

inline double fromBits(std::uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

inline const double EDGE_REALS[] = {
    std::numeric_limits<double>::quiet_NaN(),
    -std::numeric_limits<double>::quiet_NaN(),
    fromBits(0x7FF0000000000001ull),  // a signalling NaN
    std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(),
    -0.0,
    0.0,
    0.5,
    -0.5,
    0.1,
    1,
    1.9,
    2,
    3,
    4,
    -1,
    -2.7,
    255.9,
    256,
    300,
    1023,
    1024,
    1025,
    32767,
    32767.5,
    32768,
    -32768.5,
    -32769,
    40000,
    65535,
    65536,
    70000,
    2147483647,
    2147483647.5,
    2147483648,
    2147483649,
    -2147483648,
    -2147483648.5,
    -2147483649,
    3e9,
    4294967295,
    4294967296,
    1e300,
    -1e300,
    5e-324,
    3.4028235677973366e38,  // the least double that rounds to an infinite single
    1.401298464324817e-45,  // the least single
};
constexpr std::size_t EDGE_REAL_COUNT = sizeof EDGE_REALS / sizeof EDGE_REALS[0];

}  // namespace fuzzing
