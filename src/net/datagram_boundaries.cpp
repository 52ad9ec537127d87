// The records of queued datagrams (see datagram_boundaries.h).
#include "net/datagram_boundaries.h"

#include <cstring>
#include <new>

namespace scriptsock {

bool DatagramBoundaries::reserve(std::size_t more) noexcept {
  if (capacity_ - count_ >= more) return true;
  std::size_t grown = capacity_ == 0 ? FIRST_CAPACITY : capacity_ * 2;
  while (grown - count_ < more) grown *= 2;
  std::unique_ptr<Record[]> larger(new (std::nothrow) Record[grown]);
  if (!larger) return false;
  for (std::size_t i = 0; i < count_; ++i) larger[i] = at(i);
  records_ = std::move(larger);
  capacity_ = grown;
  head_ = 0;
  return true;
}

void DatagramBoundaries::add(std::size_t size, const platform::Address& sender) noexcept {
  if (size == 0 || count_ == capacity_) return;
  Record& record = records_[(head_ + count_) % capacity_];
  std::memcpy(record.ip, sender.ip, 4);
  record.port = sender.port;
  record.size = static_cast<std::uint16_t>(size);
  ++count_;
}

void DatagramBoundaries::forget(std::size_t count) noexcept {
  while (count > 0 && count_ > 0) {
    std::size_t unread = frontUnread();
    if (count < unread) {
      frontTaken_ += count;
      return;
    }
    count -= unread;
    frontTaken_ = 0;
    head_ = (head_ + 1) % capacity_;
    --count_;
  }
}

platform::Address DatagramBoundaries::frontSender() const {
  platform::Address sender{};
  if (empty()) return sender;
  std::memcpy(sender.ip, at(0).ip, 4);
  sender.port = at(0).port;
  return sender;
}

}  // namespace scriptsock
