// A fuzz input read from the front, so that seeds can be written by hand and
// mutations stay local. Past the end every read gives zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace fuzzing {

class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool done() const { return at_ >= size_; }

  std::uint8_t byte() { return done() ? 0 : data_[at_++]; }

  std::uint64_t word(std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value |= std::uint64_t{byte()} << (8 * i);
    return value;
  }

  // Any double, NaN payloads and subnormals included.
  double real() {
    std::uint64_t bits = word(8);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  // Up to `count` bytes, fewer at the end of the input.
  std::string bytes(std::size_t count) {
    std::size_t available = size_ - (done() ? size_ : at_);
    std::size_t taken = count < available ? count : available;
    std::string out(reinterpret_cast<const char*>(data_ + at_), taken);
    at_ += taken;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace fuzzing
