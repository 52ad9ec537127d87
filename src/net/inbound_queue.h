// A socket's received bytes not yet read: appended at the back, taken from the
// front. Taking from the front only moves a read offset; the consumed space is
// reclaimed once it outweighs what is still queued, so each byte is moved at
// most a constant number of times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace scriptsock {

class InboundQueue {
 public:
  static constexpr std::size_t NOT_FOUND = ~std::size_t{0};

  std::size_t size() const { return bytes_.size() - head_; }
  bool empty() const { return size() == 0; }
  const std::uint8_t* front() const { return bytes_.data() + head_; }

  void append(const std::uint8_t* bytes, std::size_t count);
  // Copies the first `count` bytes (no more than size()) to dest and removes them.
  void take(std::uint8_t* dest, std::size_t count);
  void discard(std::size_t count);
  void clear();

  // Position of the first occurrence of the pattern that starts at or after
  // `from`, or NOT_FOUND. An empty pattern is found at `from`.
  std::size_t find(const std::uint8_t* pattern, std::size_t length, std::size_t from) const;

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t head_ = 0;  // bytes before it have been taken
};

}  // namespace scriptsock
