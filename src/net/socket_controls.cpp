// What a script may ask and set beyond reading and sending: whether a socket
// still receives, why it last failed, its port, and its options.
#include "net/socket.h"

namespace scriptsock {

void SocketOptions::set(Option option, std::uint32_t value) {
  auto flag = static_cast<std::int32_t>(value);
  switch (option) {
    case Option::NODELAY:
      noDelay = flag;
      break;
    case Option::KEEPALIVE:
      keepAlive = flag;
      break;
    case Option::MULTICAST_TTL:
      multicastTtl = flag;
      break;
    case Option::MULTICAST_LOOP:
      multicastLoop = flag;
      break;
    case Option::BROADCAST:
      broadcast = flag;
      break;
    case Option::QUEUE_LIMIT_BYTES:
      queueLimit = value;
      break;
    case Option::SEND_TIMEOUT:
      sendTimeoutMs = value;
      break;
    case Option::CONNECT_TIMEOUT:
      connectTimeoutMs = value;
      break;
  }
}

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
  if (isPumped() && inbound_.state() == InputState::OPEN) {
    pump(false);
    // Readable with nothing pending is an end or a failure waiting to be
    // read; receiving it cannot wait. A stream at its limit receives
    // nothing, and learns of an end once it is read down.
    if (inbound_.state() == InputState::OPEN && platform::waitReadable(descriptor(), 0) &&
        platform::pendingBytes(descriptor(), kind()) == 0)
      receiveStep(descriptor(), STREAM_RECEIVE_AREA);
  }
  return inbound_.state() != InputState::ENDED;
}

std::uint16_t Socket::localPort() const {
  platform::Address local{};
  return descriptor_.valid() && platform::localAddress(descriptor(), local) ? local.port : 0;
}

bool Socket::fits(Option option) const {
  switch (option) {
    case Option::NODELAY:
    case Option::KEEPALIVE:
      return isStream();  // a listener's pass to its connections
    case Option::MULTICAST_TTL:
    case Option::MULTICAST_LOOP:
    case Option::BROADCAST:
      return !isStream();
    case Option::QUEUE_LIMIT_BYTES:
    case Option::SEND_TIMEOUT:
      return true;
    case Option::CONNECT_TIMEOUT:
      return false;  // a connect is over once a socket exists
  }
  return false;
}

bool Socket::setOption(Option option, std::uint32_t value) {
  if (!fits(option)) return false;
  // A listener keeps options for the connections it accepts, which take
  // them then; not every platform takes them on a listening socket.
  if (!isListening() && !applyOption(option, value)) return false;
  options_.set(option, value);
  return true;
}

bool Socket::applyOption(Option option, std::uint32_t value) {
  const platform::Descriptor d = descriptor();
  switch (option) {
    case Option::NODELAY:
      return platform::setNoDelay(d, value != 0);
    case Option::KEEPALIVE:
      return platform::setKeepAlive(d, value != 0);
    case Option::MULTICAST_TTL:
      return platform::setMulticastTtl(d, static_cast<int>(value));
    case Option::MULTICAST_LOOP:
      return platform::setMulticastLoop(d, value != 0);
    case Option::BROADCAST:
      return platform::setBroadcast(d, value != 0);
    case Option::SEND_TIMEOUT:
      return platform::setSendTimeout(d, value);
    case Option::QUEUE_LIMIT_BYTES: {
      platform::LockGuard guard(lock_);
      inbound_.setLimit(value);
      wakeReaderIfRoom();  // a raised limit may free a reader that waits for room
      return true;
    }
    case Option::CONNECT_TIMEOUT:
      return false;
  }
  return false;
}

// The options a new socket took from the defaults, or an accepted one from
// its listener, that differ from what the platform gives. One the platform
// refuses leaves the socket working as it was made.
void Socket::applyOptions() {
  if (isListening()) return;
  const SocketOptions wanted = options_;
  auto apply = [&](Option option, std::int32_t value) {
    if (value != SocketOptions::UNSET && fits(option)) applyOption(option, static_cast<std::uint32_t>(value));
  };
  apply(Option::NODELAY, wanted.noDelay);
  apply(Option::KEEPALIVE, wanted.keepAlive);
  apply(Option::MULTICAST_TTL, wanted.multicastTtl);
  apply(Option::MULTICAST_LOOP, wanted.multicastLoop);
  apply(Option::BROADCAST, wanted.broadcast);
  if (wanted.sendTimeoutMs != 0) applyOption(Option::SEND_TIMEOUT, wanted.sendTimeoutMs);
}

}  // namespace scriptsock
