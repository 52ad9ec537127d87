// What a script may ask and set beyond reading and sending: whether a socket
// still receives, why it last failed, its port, and its options.
#include <new>

#include "net/socket.h"

namespace scriptsock {

SocketOptions& Socket::defaults() {
  static SocketOptions forNewSockets;
  return forNewSockets;
}

platform::Failure& Socket::lastOpenFailure() {
  static platform::Failure lastFailed = platform::Failure::NONE;
  return lastFailed;
}

bool Socket::stillReceives() {
  if (!isStream() || isListening()) return true;  // a datagram socket's failures pass
  if (sendsFailed()) return false;
  if (isPumped() && inbound_.state() == InputState::OPEN) {
    pump(false);
    learnOfEnd();
  }
  return inbound_.state() != InputState::ENDED;
}

// Readable with nothing pending is an end or a failure waiting to be read;
// receiving it cannot wait. A stream at its limit receives nothing, and
// learns of an end once it is read down.
void Socket::learnOfEnd() {
  if (inbound_.state() == InputState::OPEN && platform::waitReadable(descriptor(), 0) &&
      platform::pendingBytes(descriptor(), kind()) == 0)
    receiveStep(descriptor(), STREAM_RECEIVE_AREA);
}

std::uint16_t Socket::localPort() const {
  platform::Address local{};
  return descriptor_.valid() && platform::localAddress(descriptor(), local) ? local.port : 0;
}

bool Socket::fits(const OptionRow& option) const {
  // A datagram socket made with the listen flag is a datagram socket still.
  std::uint8_t kind = !isStream() ? FITS_DATAGRAM : isListening() ? FITS_LISTENER : FITS_STREAM;
  if (pending_ != nullptr) kind |= FITS_CONNECTING;
  if ((option.fits & ONLY_IPV6) != 0 && family() != platform::Family::IPV6) return false;
  return (option.fits & kind) != 0;
}

bool Socket::setOption(const OptionRow& option, std::uint32_t value) {
  if (!fits(option)) return false;
  // A listener keeps options for the connections it accepts, which take
  // them then; not every platform takes them on a listening socket. A
  // connect under way has no descriptor yet: it takes them once connected.
  const bool appliedNow = option.applied == Applied::AT_BIND ||
                          (!isListening() && (!isConnecting() || option.applied != Applied::PLATFORM));
  if (appliedNow && !applyOption(option, value)) return false;
  options_.set(option.code, value);
  return true;
}

bool Socket::applyOption(const OptionRow& option, std::uint32_t value) {
  switch (option.applied) {
    case Applied::PLATFORM:
      return option.platformCall(descriptor(), family(), value);
    case Applied::INBOUND_LIMIT:
      setQueueLimit(value);
      return true;
    case Applied::OUTBOUND_LIMIT:
      return setSendQueueLimit(value);
    case Applied::AT_CONNECT:
      if (pending_ == nullptr) return false;
      pending_->setTimeout(value);
      return true;
    case Applied::AT_BIND:
      // Neither Linux nor Windows changes it once bound: only the value the bind took holds.
      return value == options_.value(option.code);
    case Applied::DATAGRAM_LIMIT:
      return setLongestDatagram(value);
  }
  return false;
}

// The options a new socket took from the defaults, or an accepted one from
// its listener: those chosen that the platform keeps, and the queue limit.
// One the platform refuses leaves the socket working as it was made.
void Socket::applyOptions() {
  if (isListening()) return;
  for (const OptionRow& option : optionRows()) {
    bool platformDefault = option.applied == Applied::PLATFORM && !options_.chosen(option.code);
    if (fits(option) && !platformDefault) applyOption(option, options_.value(option.code));
  }
}

void Socket::setQueueLimit(std::size_t limit) {
  platform::LockGuard guard(lock_);
  inbound_.setLimit(limit);
  wakeReaderIfRoom();
}

bool Socket::setSendQueueLimit(std::size_t limit) {
  platform::LockGuard guard(lock_);
  // Sends that wait again must not overtake what is still queued.
  if (limit == 0 && !outbound_.empty()) return false;
  outbound_.setLimit(limit);
  return true;
}

// A limit above the default needs the system to hold such datagrams too:
// room for several of the longest, so that a burst of them is not cut short
// there. The default path asks nothing of the system.
bool Socket::setLongestDatagram(std::size_t longest) {
  constexpr std::size_t LONGEST_HELD_BY_SYSTEM = 8;
  std::unique_ptr<std::uint8_t[]> made;
  if (longest > DEFAULT_DATAGRAM_SIZE && !dropArea_) {
    made.reset(new (std::nothrow) std::uint8_t[LARGEST_DATAGRAM]);
    if (!made) {
      noteFailure(platform::Failure::OUT_OF_MEMORY);
      return false;
    }
  }
  if (longest > DEFAULT_DATAGRAM_SIZE) platform::holdReceived(descriptor(), longest * LONGEST_HELD_BY_SYSTEM);
  platform::LockGuard guard(lock_);
  if (made) dropArea_ = std::move(made);
  inbound_.setLongestReceive(longest);
  wakeReaderIfRoom();
  return true;
}

bool Socket::sendsFailed() {
  platform::LockGuard guard(lock_);
  return outbound_.failed();
}

}  // namespace scriptsock
