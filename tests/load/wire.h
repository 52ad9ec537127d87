// The test's own little-endian encoder and a checksum over bytes, so that
// what a plain peer sends and what the library reads can be compared without
// trusting the library's encoding.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace testhost {

inline void putLittleEndian(std::string& out, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

inline void putInt32(std::string& out, std::int32_t value) {
  putLittleEndian(out, static_cast<std::uint32_t>(value), 4);
}

inline void putInt16(std::string& out, std::int16_t value) {
  putLittleEndian(out, static_cast<std::uint16_t>(value), 2);
}

inline void putDouble(std::string& out, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, 8);
  putLittleEndian(out, bits, 8);
}

// FNV-1a, 64 bits: order-sensitive, so a reordering or a lost byte shows.
class Checksum {
 public:
  void add(const std::string& bytes) {
    for (unsigned char c : bytes) {
      value_ ^= c;
      value_ *= 0x100000001B3ull;
    }
    count_ += bytes.size();
  }
  std::uint64_t value() const { return value_; }
  std::uint64_t bytes() const { return count_; }

 private:
  std::uint64_t value_ = 0xCBF29CE484222325ull;
  std::uint64_t count_ = 0;
};

}  // namespace testhost
