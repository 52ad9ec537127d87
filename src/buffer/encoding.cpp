// The typed-value encoding, written once for buffers and socket reads.
#include "buffer/encoding.h"

#include "buffer/byte_store.h"
#include "util/real.h"

namespace scriptsock {
namespace {

// The two places values are appended to, each in one step: a value joins
// whole or, when memory runs out (which throws), not at all.
void appendBytes(Buffer& buffer, const std::uint8_t* bytes, std::size_t count) {
  buffer.insert(buffer.end(), bytes, bytes + count);
}
void appendBytes(ByteStore& store, const std::uint8_t* bytes, std::size_t count) {
  store.append(bytes, count);
}

template <typename Bytes>
void appendLittleEndian(Bytes& buffer, std::uint64_t value, std::size_t size) {
  std::uint8_t encoded[MAX_VALUE_SIZE];
  for (std::size_t i = 0; i < size; ++i) encoded[i] = static_cast<std::uint8_t>(value >> (8 * i));
  appendBytes(buffer, encoded, size);
}

// A fixed size, so that the compiler makes it one load on a little-endian CPU.
template <std::size_t SIZE>
std::uint64_t loadLittleEndian(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < SIZE; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

// Whether the first `count` bytes of `text` lie within it, terminator included,
// found without looking past the terminator.
bool withinText(const char* text, std::uint32_t count) {
  std::uint32_t length = 0;
  while (length < count && text[length] != '\0') ++length;
  return length == count || length + 1 == count;
}

template <typename Bytes>
bool appendString(Bytes& buffer, const char* text, double value) {
  if (text == nullptr) return false;
  auto count = static_cast<std::uint32_t>(truncateToInt32(value));
  if (!withinText(text, count)) return false;
  appendBytes(buffer, reinterpret_cast<const std::uint8_t*>(text), count);
  return true;
}

}  // namespace

std::size_t valueSize(std::uint32_t type) noexcept {
  switch (type) {
    case VT_BYTE:
      return 1;
    case VT_SHORT:
      return 2;
    case VT_INT:
    case VT_FLOAT:
      return 4;
    case VT_DOUBLE:
      return 8;
    default:
      return 0;
  }
}

template <typename Bytes>
bool appendValue(Bytes& buffer, std::uint32_t type, double value, const char* text) {
  std::size_t size = valueSize(type);
  switch (type) {
    case VT_STRING:
      return appendString(buffer, text, value);
    case VT_BYTE:
    case VT_INT:
      appendLittleEndian(buffer, static_cast<std::uint32_t>(truncateToInt32(value)), size);
      return true;
    case VT_SHORT:
      appendLittleEndian(buffer, static_cast<std::uint16_t>(truncateToInt16(value)), size);
      return true;
    case VT_FLOAT:
      appendLittleEndian(buffer, roundToSingleBits(value), size);
      return true;
    case VT_DOUBLE:
      appendLittleEndian(buffer, doubleBits(value), size);
      return true;
    default:
      return true;
  }
}

template bool appendValue(Buffer&, std::uint32_t, double, const char*);
template bool appendValue(ByteStore&, std::uint32_t, double, const char*);

double decodeValue(std::uint32_t type, const std::uint8_t* bytes) noexcept {
  switch (type) {
    case VT_BYTE:
      return static_cast<double>(bytes[0]);
    case VT_SHORT:
      return static_cast<double>(static_cast<std::int16_t>(loadLittleEndian<2>(bytes)));
    case VT_INT:
      return static_cast<double>(static_cast<std::int32_t>(loadLittleEndian<4>(bytes)));
    // A signaling NaN is handed back quiet: a 32-bit host takes the result
    // in an x87 unit, where loading a signaling NaN raises invalid.
    case VT_FLOAT:
      return widenSingleBits(quietSingle(static_cast<std::uint32_t>(loadLittleEndian<4>(bytes))));
    case VT_DOUBLE:
      return doubleFromBits(quietDouble(loadLittleEndian<8>(bytes)));
    default:
      return 0;
  }
}

}  // namespace scriptsock
