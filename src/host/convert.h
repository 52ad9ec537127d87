// How the exports take handles, ports, codes and counts from the host's doubles.
#pragma once

#include <cstdint>

#include "registry/handle_table.h"
#include "util/real.h"

namespace scriptsock {

// Truncated toward zero; NaN, infinities and out-of-range values give INT32_MIN.
inline std::int32_t toInteger(double value) noexcept { return truncateToInt32(value); }

// The integer's bits as unsigned: a negative value names a handle never given out.
inline Handle toHandle(double value) noexcept { return static_cast<Handle>(toInteger(value)); }

// Type codes compare as unsigned, so negative codes are unknown codes.
inline std::uint32_t toTypeCode(double value) noexcept {
  return static_cast<std::uint32_t>(toInteger(value));
}

// The low 16 bits: 70000 gives 4464, -1 gives 65535.
inline std::uint16_t toPort(double value) noexcept { return static_cast<std::uint16_t>(toInteger(value)); }

inline double fromHandle(Handle handle) noexcept { return static_cast<double>(handle); }

}  // namespace scriptsock
