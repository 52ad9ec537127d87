// The inbound byte queue (see inbound_queue.h).
#include "net/inbound_queue.h"

#include <cstring>
#include <new>

namespace scriptsock {

std::uint8_t* InboundQueue::reserve(std::size_t wanted) noexcept {
  if (head_ == tail_) {
    head_ = tail_ = 0;  // nothing to move
    if (capacity_ > maxCapacity_) {
      storage_.reset();  // a lowered limit: what it no longer needs goes back
      capacity_ = 0;
    }
  }
  if (capacity_ - tail_ >= wanted) return storage_.get() + tail_;
  const std::size_t live = size();
  const std::size_t grown = grownCapacity(live + wanted);
  // Moving the live bytes pays for itself once as many have been taken, or
  // once the storage is as large as it may get; otherwise it grows.
  const bool moveSuffices = capacity_ - live >= wanted;
  if (moveSuffices && (head_ >= live || grown <= capacity_)) {
    compact();
  } else if (!grow(grown)) {
    if (!moveSuffices) return nullptr;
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

// Doubling while the result stays within a GROWTH_JUMP-th of the largest
// size; past that, the largest at once (or what one reservation needs, if
// more), from storage no larger than that fraction.
std::size_t InboundQueue::grownCapacity(std::size_t needed) const {
  const std::size_t doublingEnds = maxCapacity_ / GROWTH_JUMP;
  std::size_t capacity = capacity_ == 0 ? FIRST_CAPACITY : capacity_ * 2;
  while (capacity < needed && capacity <= doublingEnds) capacity *= 2;
  if (capacity <= doublingEnds) return capacity;
  return needed > maxCapacity_ ? needed : maxCapacity_;
}

bool InboundQueue::grow(std::size_t capacity) noexcept {
  std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[capacity]);
  if (!grown) return false;
  if (capacity_ + capacity > peakStorage_) peakStorage_ = capacity_ + capacity;
  const std::size_t live = size();
  if (live > 0) std::memcpy(grown.get(), front(), live);
  storage_ = std::move(grown);
  capacity_ = capacity;
  head_ = 0;
  tail_ = live;
  return true;
}

}  // namespace scriptsock
