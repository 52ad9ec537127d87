// How the bytes of a typed value read back, written independently of the
// library: shifts for the byte order and the hardware's own conversions.
// Shared by every harness that reads typed values.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "reference_conversions.h"
#include "require.h"

namespace fuzzing {

// The bytes a number of this type code takes: byte 1, short 2, int 4,
// float 4, double 8; 0 for text (code 0) and for codes that name nothing.
inline std::size_t referenceSize(std::uint32_t code) {
  static const std::size_t SIZES[] = {0, 1, 2, 4, 4, 8};
  return code < 6 ? SIZES[code] : 0;
}

inline std::uint64_t loadShifted(const std::uint8_t* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

inline float singleOf(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Checks a number decoded with the type code from its referenceSize(code)
// bytes: integers exactly, a single widened exactly (a NaN stays a NaN of the
// same sign), a double bit for bit but for a signalling NaN's quiet bit; a
// code of no number decodes to +0.
inline void checkDecoded(std::uint32_t code, const std::uint8_t* bytes, double decoded) {
  switch (code) {
    case 1:
      REQUIRE(decoded == bytes[0], "byte %02X gave %.17g", bytes[0], decoded);
      return;
    case 2:
      REQUIRE(decoded == static_cast<std::int16_t>(loadShifted(bytes, 2)), "short gave %.17g", decoded);
      return;
    case 3:
      REQUIRE(decoded == static_cast<std::int32_t>(loadShifted(bytes, 4)), "int gave %.17g", decoded);
      return;
    case 4: {
      float single = singleOf(static_cast<std::uint32_t>(loadShifted(bytes, 4)));
      if (std::isnan(single)) {
        REQUIRE(std::isnan(decoded) && std::signbit(decoded) == std::signbit(single), "NaN single gave %.17g",
                decoded);
      } else {
        REQUIRE(bitsOf(decoded) == bitsOf(static_cast<double>(single)), "single %.9g gave %.17g",
                static_cast<double>(single), decoded);
      }
      return;
    }
    case 5:
      REQUIRE(bitsOf(decoded) == quieted(loadShifted(bytes, 8)), "double bits changed");
      return;
    default:
      REQUIRE(bitsOf(decoded) == 0, "code %u decoded to %.17g", code, decoded);
  }
}

}  // namespace fuzzing
