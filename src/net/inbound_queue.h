// A socket's received bytes not yet read: appended at the back, taken from the
// front. Taking from the front only moves a read offset; the consumed space is
// reclaimed once it outweighs what is still queued, so each byte is moved at
// most a constant number of times. Nothing is released when it empties: a
// steady stream of reads and arrivals allocates nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace scriptsock {

class InboundQueue {
 public:
  static constexpr std::size_t NOT_FOUND = ~std::size_t{0};

  std::size_t size() const { return bytes_.size() - head_; }
  bool empty() const { return size() == 0; }
  const std::uint8_t* front() const { return bytes_.data() + head_; }
  // The size as of the last change, readable without the socket's lock. A
  // change under way on another thread may not show yet; a reader thread only
  // appends, so for the thread that takes bytes it can only be too low.
  std::size_t publishedSize() const { return published_.load(std::memory_order_acquire); }

  void append(const std::uint8_t* bytes, std::size_t count);
  // Copies the first `count` bytes (no more than size()) to dest and removes
  // them. Inline, and a plain loop for a typed value's few bytes: a read of
  // one value costs little more than its lock.
  void take(std::uint8_t* dest, std::size_t count) {
    const std::uint8_t* from = front();
    if (count <= SMALL_COPY) {
      for (std::size_t i = 0; i < count; ++i) dest[i] = from[i];
    } else {
      std::memcpy(dest, from, count);
    }
    discard(count);
  }
  void discard(std::size_t count) {
    head_ += count;
    if (head_ == bytes_.size())
      clear();  // keeps the capacity
    else
      publish();
  }
  void clear();

  // Position of the first occurrence of the pattern that starts at or after
  // `from`, or NOT_FOUND. An empty pattern is found at `from`.
  std::size_t find(const std::uint8_t* pattern, std::size_t length, std::size_t from) const;

 private:
  static constexpr std::size_t SMALL_COPY = 8;

  void publish() { published_.store(size(), std::memory_order_release); }

  std::vector<std::uint8_t> bytes_;
  std::size_t head_ = 0;  // bytes before it have been taken
  std::atomic<std::size_t> published_{0};
};

}  // namespace scriptsock
