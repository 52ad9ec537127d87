// The records of queued datagrams (see datagram_boundaries.h).
#include "net/datagram_boundaries.h"

#include <cstring>
#include <new>

#include "net/address.h"

namespace scriptsock {

// Capacity doubles until the request fits: with 16 slots, 10 queued and 30 more wanted, 32 leaves
// only 22 free, so it grows to 64. Both rings are allocated before a member changes, so a failure
// leaves the queued records intact.
bool DatagramBoundaries::reserve(std::size_t more) noexcept {
  if (capacity_ - count_ >= more) return true;
  std::size_t grown = capacity_ == 0 ? FIRST_CAPACITY : capacity_ * 2;
  while (grown - count_ < more) grown *= 2;
  std::unique_ptr<Record[]> larger(new (std::nothrow) Record[grown]);
  if (!larger) return false;
  std::unique_ptr<Ipv6Bytes[]> largerIpv6;
  if (ipv6Senders_) {
    largerIpv6.reset(new (std::nothrow) Ipv6Bytes[grown]);
    if (!largerIpv6) return false;
    for (std::size_t i = 0; i < count_; ++i) largerIpv6[i] = ipv6_[slot(i)];
  }
  // Copying through at() unwraps the ring: the front record lands at index 0, hence the reset of
  // head_ below.
  for (std::size_t i = 0; i < count_; ++i) larger[i] = at(i);
  records_ = std::move(larger);
  ipv6_ = std::move(largerIpv6);
  capacity_ = grown;
  head_ = 0;
  return true;
}

// Does nothing once records are queued, since their ip bytes hold IPv4 addresses that would then
// be read as scopes.
void DatagramBoundaries::holdIpv6Senders() noexcept {
  if (ipv6Senders_ || count_ > 0) return;
  ipv6Senders_ = true;
  // The next reserve makes both rings.
  records_.reset();
  // With capacity left over, reserve() would return early and add() would write into a null ring.
  capacity_ = 0;
  head_ = 0;
}

void DatagramBoundaries::add(std::size_t size, const platform::Address& sender) noexcept {
  // In a full ring slot(count_) wraps onto the front record; with no capacity it would divide by
  // zero.
  if (size == 0 || count_ == capacity_) return;
  const std::size_t back = slot(count_);
  Record& record = records_[back];
  if (ipv6Senders_) {
    // An IPv4 sender is kept as the mapped address it reads as.
    const platform::Address kept = sender.family == platform::Family::IPV6 ? sender : mappedIpv6(sender);
    std::memcpy(ipv6_[back].ip, kept.ip, 16);
    std::memcpy(record.ip, &sender.scope, 4);
  } else {
    std::memcpy(record.ip, sender.ip, 4);
  }
  record.port = sender.port;
  record.size = static_cast<std::uint16_t>(size);
  ++count_;
}

// With datagrams of 5 and 7 bytes, taking 8 drops the first and leaves frontTaken_ at 3. An exact
// fit drops the datagram too, so a queued front one has unread bytes.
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
  const Record& front = at(0);
  if (ipv6Senders_) {
    // Holds for an IPv4 sender too, which comes back in its mapped form.
    sender.family = platform::Family::IPV6;
    std::memcpy(sender.ip, ipv6_[slot(0)].ip, 16);
    std::memcpy(&sender.scope, front.ip, 4);
  } else {
    std::memcpy(sender.ip, front.ip, 4);
  }
  sender.port = front.port;
  return sender;
}

}  // namespace scriptsock
