// Byte buffers and the one wire encoding of typed values: raw little-endian
// bytes, no tag, no length, no alignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace scriptsock {

using Buffer = std::vector<std::uint8_t>;

// The value codes of the public header, checked against it where both are seen.
enum ValueType : std::uint32_t {
  VT_STRING = 0,
  VT_BYTE = 1,
  VT_SHORT = 2,
  VT_INT = 3,
  VT_FLOAT = 4,
  VT_DOUBLE = 5,
};

constexpr std::size_t MAX_VALUE_SIZE = 8;

// Bytes a typed value of this code occupies; 0 for VT_STRING and unknown codes.
std::size_t valueSize(std::uint32_t type) noexcept;

// Appends one encoded value, whole or (out of memory, which throws) not at
// all, to a Buffer or a ByteStore. For VT_STRING, `value` carries the byte
// count, which may reach the terminator but not go past it; a null text or a
// count beyond the terminator appends nothing and answers false. Unknown
// codes append nothing and answer true.
template <typename Bytes>
bool appendValue(Bytes& buffer, std::uint32_t type, double value, const char* text);

// Decodes valueSize(type) bytes; 0 for codes that carry no number. A
// signaling NaN comes back quiet.
double decodeValue(std::uint32_t type, const std::uint8_t* bytes) noexcept;

}  // namespace scriptsock
