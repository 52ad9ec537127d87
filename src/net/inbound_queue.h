// A socket's received bytes not yet read: appended at the back, taken from the
// front. Room is reserved at the back before a receive writes into it, so a
// receive never has to allocate after its bytes left the system. Taking from
// the front only moves a read offset; the consumed space is reclaimed once it
// outweighs what is still queued, so each byte is moved a constant number of
// times. Emptying keeps the storage: a steady stream of reads and arrivals
// allocates nothing. Growth doubles only while the storage is small beside
// its largest size, then goes to the largest at once: the storage a growth
// replaces stays small, so the two together never hold much more than the
// largest size.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace scriptsock {

class InboundQueue {
 public:
  // The storage never grows past `maxCapacity` unless one reservation needs
  // more; at that size room is made by moving the queued bytes instead.
  // While it grows, the storage and the one it replaces together hold at most
  // maxCapacity + maxCapacity / GROWTH_JUMP bytes.
  explicit InboundQueue(std::size_t maxCapacity = ~std::size_t{0}) : maxCapacity_(maxCapacity) {}

  static constexpr std::size_t GROWTH_JUMP = 16;
  // The largest maxCapacity whose growth holds no more than `storage` bytes at once.
  static constexpr std::size_t largestWithin(std::size_t storage) {
    return storage / (GROWTH_JUMP + 1) * GROWTH_JUMP;
  }

  std::size_t size() const { return tail_ - head_; }
  bool empty() const { return tail_ == head_; }
  const std::uint8_t* front() const { return storage_.get() + head_; }
  // Where the next byte to join goes: the start of a reserved area.
  std::uint8_t* back() { return storage_.get() + tail_; }
  std::size_t capacity() const { return capacity_; }
  // Lowered below the storage held, the storage is handed back once the queue is empty.
  void limitCapacity(std::size_t maxCapacity) { maxCapacity_ = maxCapacity; }
  // The most storage held at one moment so far, a growth's old and new
  // storage together. For tests.
  std::size_t peakStorage() const { return peakStorage_; }
  // The size as of the last change, readable without the socket's lock. A
  // change under way on another thread may not show yet; a reader thread only
  // appends, so for the thread that takes bytes it can only be too low.
  std::size_t publishedSize() const { return published_.load(std::memory_order_acquire); }

  // An area of `wanted` bytes at the back for a receive to write into, or null
  // when memory runs out. The queued bytes may move now, never between this
  // and commit(): taking from the front meanwhile is safe.
  std::uint8_t* reserve(std::size_t wanted) noexcept;
  // Appends the first `count` bytes (at most what was reserved) of the area.
  void commit(std::size_t count) noexcept {
    tail_ += count;
    publish();
  }
  // reserve() and commit() in one; false when memory runs out.
  bool append(const std::uint8_t* bytes, std::size_t count) noexcept;

  // Copies the first `count` bytes to dest and removes them; never more than
  // size(). Inline, and a plain loop for a typed value's few bytes: a read
  // of one value costs little more than its lock.
  void take(std::uint8_t* dest, std::size_t count) {
    if (count > size()) count = size();
    const std::uint8_t* from = front();
    if (count <= SMALL_COPY) {
      for (std::size_t i = 0; i < count; ++i) dest[i] = from[i];
    } else {
      std::memcpy(dest, from, count);
    }
    head_ += count;
    publish();
  }
  // Removes the first `count` bytes; never more than size().
  void discard(std::size_t count) {
    head_ += count < size() ? count : size();
    publish();
  }
  void clear() {
    head_ = tail_ = 0;
    publish();
  }

 private:
  static constexpr std::size_t SMALL_COPY = 8;
  static constexpr std::size_t FIRST_CAPACITY = 4096;

  void publish() { published_.store(size(), std::memory_order_release); }
  void compact() noexcept;
  std::size_t grownCapacity(std::size_t needed) const;
  bool grow(std::size_t capacity) noexcept;

  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t maxCapacity_;
  std::size_t head_ = 0;  // bytes before it have been taken
  std::size_t tail_ = 0;  // bytes from it on are free
  std::size_t peakStorage_ = 0;
  std::atomic<std::size_t> published_{0};
};

}  // namespace scriptsock
