// Where each datagram in a socket's queue begins and who sent it, kept beside
// the byte queue: one small record per datagram with bytes, in arrival order.
// Reads take bytes from the front of the queue without regard to boundaries;
// each take advances the records by the bytes it took. Like the byte queue,
// room for a record is reserved before its datagram leaves the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/platform.h"

namespace scriptsock {

class DatagramBoundaries {
 public:
  static constexpr std::size_t LONGEST_RECORDED = 65535;  // a record's size field

  // Room for `more` records, so that as many add() calls cannot fail; false
  // when memory runs out.
  bool reserve(std::size_t more) noexcept;
  // Records a datagram of `size` bytes (1 to LONGEST_RECORDED; an empty one is never
  // recorded: no read can take it) at the back. Needs room that reserve() made.
  void add(std::size_t size, const platform::Address& sender) noexcept;
  // `count` bytes were taken from the front of the queue: as many datagrams
  // as they cover are forgotten, and the front one is read into.
  void consumed(std::size_t count) noexcept {
    if (count_ > 0) forget(count);  // a stream's reads never leave here
  }

  bool empty() const { return count_ == 0; }
  // The unread bytes of the front datagram; 0 when none is queued.
  std::size_t frontUnread() const { return empty() ? 0 : at(0).size - frontTaken_; }
  // The front datagram's sender; all zeros when none is queued.
  platform::Address frontSender() const;
  // From now on senders are IPv6 (an IPv4 one kept as mapped): for an IPv6
  // socket, before its first record.
  void holdIpv6Senders() noexcept;

 private:
  // Eight bytes: a queue of small datagrams does not cost much more than its
  // bytes. An IPv6 sender's sixteen bytes go beside it, in ipv6_.
  struct Record {
    std::uint8_t ip[4];  // an IPv4 sender's address, or an IPv6 one's scope
    std::uint16_t port;
    std::uint16_t size;
  };
  struct Ipv6Bytes {
    std::uint8_t ip[16];
  };
  static constexpr std::size_t FIRST_CAPACITY = 16;

  std::size_t slot(std::size_t index) const { return (head_ + index) % capacity_; }
  Record& at(std::size_t index) const { return records_[slot(index)]; }
  void forget(std::size_t count) noexcept;

  std::unique_ptr<Record[]> records_;  // a ring of capacity_ records
  std::unique_ptr<Ipv6Bytes[]> ipv6_;  // with ipv6Senders_: the addresses of the same ring
  bool ipv6Senders_ = false;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t frontTaken_ = 0;  // bytes of the front datagram already read
};

}  // namespace scriptsock
