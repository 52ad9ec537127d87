// The inbound byte queue (see inbound_queue.h).
#include "net/inbound_queue.h"

#include <cstring>
#include <new>

namespace scriptsock {

std::uint8_t* InboundQueue::reserve(std::size_t wanted) noexcept {
  if (head_ == tail_) head_ = tail_ = 0;  // nothing to move
  if (capacity_ - tail_ >= wanted) return storage_.get() + tail_;
  std::size_t live = size();
  // Moving the live bytes pays for itself once as many have been taken, or
  // once the storage is as large as it may get; otherwise it grows.
  bool moveSuffices = capacity_ - live >= wanted;
  if (moveSuffices && (head_ >= live || capacity_ >= maxCapacity_)) {
    compact();
  } else if (!grow(live + wanted)) {
    if (capacity_ - live < wanted) return nullptr;
    compact();
  }
  return storage_.get() + tail_;
}

bool InboundQueue::append(const std::uint8_t* bytes, std::size_t count) noexcept {
  if (count == 0) return true;
  std::uint8_t* area = reserve(count);
  if (area == nullptr) return false;
  std::memcpy(area, bytes, count);
  commit(count);
  return true;
}

void InboundQueue::compact() noexcept {
  std::size_t live = size();
  std::memmove(storage_.get(), storage_.get() + head_, live);
  head_ = 0;
  tail_ = live;
}

bool InboundQueue::grow(std::size_t needed) noexcept {
  std::size_t capacity = capacity_ < FIRST_CAPACITY ? FIRST_CAPACITY : capacity_;
  while (capacity < needed) capacity *= 2;
  if (capacity > maxCapacity_) capacity = needed > maxCapacity_ ? needed : maxCapacity_;
  std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[capacity]);
  if (!grown) return false;
  std::size_t live = size();
  if (live > 0) std::memcpy(grown.get(), front(), live);
  storage_ = std::move(grown);
  capacity_ = capacity;
  head_ = 0;
  tail_ = live;
  return true;
}

}  // namespace scriptsock
