// What a wait on many sockets asks of one: why it is ready, what to watch
// its descriptor for, and the notices that send the wait back to it.
#include "net/socket.h"
#include "net/wait_signal.h"

namespace scriptsock {

void Socket::takeHandle(std::uint32_t handle) {
  waitNotices.open();
  handle_.store(handle);
  // A reader that delivered before the handle was known listed nothing.
  noticed_.store(true);
  waitNotices.add(handle);
}

void Socket::notice() noexcept {
  if (noticed_.exchange(true)) return;
  std::uint32_t handle = handle_.load();
  if (handle != 0) waitNotices.add(handle);  // before it, takeHandle lists it
}

// Level-triggered for queued bytes, except after a read that found too few:
// asking again could only give the same answer until something arrives.
std::uint8_t Socket::readySources(bool connectionWaiting) const {
  if (isListening()) return connectionWaiting ? READY_CONNECTION : 0;
  std::uint8_t sources = 0;
  if (connectFinished_) sources |= READY_CONNECT_ENDED;
  if (sendRoomReturned_.load()) sources |= READY_SEND_ROOM;
  if (tlsEnded_.load()) sources |= READY_TLS_ENDED;
  if (inbound_.state() == InputState::ENDED) sources |= READY_INPUT_ENDED;
  if (inbound_.publishedSize() > 0 && (!spent_ || arrivals_.load() != spentAt_)) sources |= READY_NEW_BYTES;
  return sources;
}

std::uint8_t Socket::waitInterest() const {
  if (!pollsForInput()) return platform::NO_INTEREST;
  if (isListening()) return platform::READABLE;
  // A full queue takes nothing from the system, and an ended stream nothing
  // more: watching them would only report again what is known.
  bool takes = !inbound_.full() && !(isStream() && inbound_.state() == InputState::ENDED);
  std::uint8_t interest = takes ? platform::READABLE : platform::NO_INTEREST;
  // A polled socket's send queue drains as the system takes bytes again.
  if (hasQueuedSends()) interest |= platform::WRITABLE;
  return interest;
}

void Socket::collectReadable() {
  if (!isPumped()) return;
  const std::uint32_t before = arrivals_.load();
  pump(false);
  // Readable with nothing taken: a stream's end or failure waits there.
  if (isStream() && arrivals_.load() == before) learnOfEnd();
}

void Socket::noteUnusualRead(bool progressed, std::uint32_t arrivalsSeen) {
  if (progressed && tlsHeld_.load(std::memory_order_relaxed)) takeHeldPlaintext();
  if (!progressed) {
    spent_ = true;
    spentAt_ = arrivalsSeen;
    return;
  }
  if (!spent_) return;
  spent_ = false;
  notice();  // what is still queued is ready again
}

std::size_t Socket::available() {
  if (isPumped()) pump(false);
  return inbound_.publishedSize();
}

}  // namespace scriptsock
