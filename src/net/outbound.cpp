// The send queue (see outbound.h).
#include "net/outbound.h"

namespace scriptsock {

bool Outbound::admit(std::size_t count) {
  // Testing count first keeps the subtraction from wrapping. With limit 100 and 60 queued, 40 fits
  // (60 <= 60) and 50 is refused (60 > 50).
  if (count <= limit_ && bytes_.size() <= limit_ - count) return true;
  refused_ = true;
  roomReturned_ = false;
  return false;
}

bool Outbound::taken(std::size_t count) {
  bytes_.discard(count);
  return noteRoom();
}

bool Outbound::takeShutdownDue() {
  if (!closed_ || shutDown_ || !bytes_.empty() || failed()) return false;
  shutDown_ = true;
  return true;
}

void Outbound::fail(platform::Failure failure) {
  // NONE becomes OTHER, since failed() would otherwise stay false after the queue was dropped.
  failure_ = failure == platform::Failure::NONE ? platform::Failure::OTHER : failure;
  bytes_.clear();
  noteRoom();
}

bool Outbound::takeRoomReturned() {
  bool returned = roomReturned_;
  roomReturned_ = false;
  return returned;
}

}  // namespace scriptsock
