// A script buffer's bytes, in one block that grows by realloc: a large
// block grows in place or has its pages moved (mremap on Linux) instead of
// being copied into fresh memory beside the old one, so a buffer that grows
// to hundreds of MiB touches each page about once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace scriptsock {

class ByteStore {
 public:
  ByteStore() = default;
  ByteStore(const ByteStore&) = delete;
  ByteStore& operator=(const ByteStore&) = delete;
  ByteStore(ByteStore&& other) noexcept
      : bytes_(other.bytes_), size_(other.size_), capacity_(other.capacity_) {
    other.bytes_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  ByteStore& operator=(ByteStore&& other) noexcept {
    if (this != &other) {
      std::free(bytes_);
      bytes_ = other.bytes_;
      size_ = other.size_;
      capacity_ = other.capacity_;
      other.bytes_ = nullptr;
      other.size_ = other.capacity_ = 0;
    }
    return *this;
  }
  ~ByteStore() { std::free(bytes_); }

  const std::uint8_t* data() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return size_; }

  // Room for `count` bytes at the end, which join only with commit(); throws
  // std::bad_alloc, the bytes as they were, when memory runs out.
  std::uint8_t* reserveAtEnd(std::size_t count) {
    if (count > capacity_ - size_) grow(count);
    return bytes_ + size_;
  }
  // The first `count` bytes of the reserved room join the end.
  void commit(std::size_t count) noexcept { size_ += count; }
  void append(const std::uint8_t* bytes, std::size_t count) {
    if (count == 0) return;
    std::memcpy(reserveAtEnd(count), bytes, count);
    commit(count);
  }

 private:
  // Doubles, or takes what is wanted when that is more.
  void grow(std::size_t count) {
    if (count > SIZE_MAX - size_) throw std::bad_alloc();
    std::size_t wanted = size_ + count;
    std::size_t doubled = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2;
    std::size_t capacity = doubled > wanted ? doubled : wanted;
    void* grown = std::realloc(bytes_, capacity);
    if (grown == nullptr && capacity > wanted) {
      capacity = wanted;  // the doubling may not fit where the bytes themselves do
      grown = std::realloc(bytes_, capacity);
    }
    if (grown == nullptr) throw std::bad_alloc();
    bytes_ = static_cast<std::uint8_t*>(grown);
    capacity_ = capacity;
  }

  std::uint8_t* bytes_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace scriptsock
