// A stream socket's send queue, the inbound side's mirror: the bytes that
// sends handed over and the system has not taken yet, in order. Sends join
// whole or not at all; the flush takes from the front. It also keeps what
// the script asked of the sending half (no more sends) and whether a send
// was refused for want of room, so that room returning can be told once.
// It knows nothing of descriptors, threads or waiting. The socket's lock
// guards it; only publishedSize() may be read without.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/inbound_queue.h"
#include "net/platform.h"

namespace scriptsock {

class Outbound {
 public:
  static constexpr std::size_t STORAGE_SLACK = 1u << 20;

  Outbound() = default;
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  // ---- the limit ----

  // 0: no queue, sends wait as the system makes them.
  std::size_t limit() const { return limit_; }
  // A lowered limit keeps what is queued; new sends join once it fits. The
  // storage stays within a quarter (at least STORAGE_SLACK) above the limit:
  // past that, room is made by moving the queued bytes, at most about four
  // moves a byte.
  void setLimit(std::size_t limit) {
    limit_ = limit;
    bytes_.limitCapacity(limit + (limit / 4 > STORAGE_SLACK ? limit / 4 : STORAGE_SLACK));
  }
  bool queues() const { return limit_ > 0; }

  // ---- the sends, on the host's thread ----

  // Whether `count` more bytes fit under the limit with what is queued; a
  // send longer than the limit never fits. A refusal is remembered until
  // room returns.
  bool admit(std::size_t count);
  // Memory for `count` more bytes; false when it runs out.
  bool reserve(std::size_t count) noexcept { return count == 0 || bytes_.reserve(count) != nullptr; }
  // Queues bytes that reserve() found memory for just now: it cannot fail then.
  void append(const std::uint8_t* bytes, std::size_t count) noexcept { bytes_.append(bytes, count); }
  // No more sends: what is queued still goes, then the sending half closes.
  void closeForSends() { closed_ = true; }
  bool closedForSends() const { return closed_; }

  // ---- the flush ----

  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const std::uint8_t* front() const { return bytes_.front(); }
  std::size_t publishedSize() const { return bytes_.publishedSize(); }
  // The system took `count` bytes (at most size()) from the front. True
  // when room returned with them (see takeRoomReturned).
  bool taken(std::size_t count);
  // Whether the sending half is to close now: closed for sends, all gone,
  // not closed yet. Marks it closed.
  bool takeShutdownDue();
  // The connection failed: nothing more will go. What is queued is dropped.
  void fail(platform::Failure failure);
  platform::Failure failure() const { return failure_; }
  bool failed() const { return failure_ != platform::Failure::NONE; }

  // The bytes of storage held. For tests.
  std::size_t storage() const { return bytes_.capacity(); }

  // True once after a send was refused for want of room, when the queue has
  // drained below half its limit; false until the next refusal.
  bool takeRoomReturned();

 private:
  bool noteRoom() {
    if (!refused_ || bytes_.size() * 2 >= limit_) return false;
    refused_ = false;
    roomReturned_ = true;
    return true;
  }

  InboundQueue bytes_;  // a plain byte queue, appended at the back and taken from the front
  std::size_t limit_ = 0;
  bool closed_ = false;        // no more sends
  bool shutDown_ = false;      // the sending half has closed
  bool refused_ = false;       // a send was refused since room last returned
  bool roomReturned_ = false;  // not yet told
  platform::Failure failure_ = platform::Failure::NONE;
};

}  // namespace scriptsock
