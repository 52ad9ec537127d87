// Socket construction, opening, accepting, closing and the reader thread.
#include "net/socket.h"

#include <algorithm>
#include <new>

namespace scriptsock {
namespace {

constexpr int BACKOFF_STEP_MS = 10;
constexpr int BACKOFF_LIMIT_MS = 200;

}  // namespace

Socket::Socket() : peerText{} { platform::startSocketServices(); }

Socket::Socket(std::uint32_t acceptedFlags, platform::Descriptor accepted) : Socket() {
  descriptor = accepted;
  flags = acceptedFlags;
}

Socket::~Socket() { close(); }

bool Socket::open(std::uint32_t openFlags, std::uint16_t port, const char* host) {
  if (descriptor != platform::NO_DESCRIPTOR) return false;
  flags = openFlags;
  inbound.clear();
  bool opened = has(SF_UDP)      ? openDatagram(port, host)
                : has(SF_LISTEN) ? openListener(port)
                                 : openClient(port, host);
  if (opened && isThreaded() && !isListening()) startReader();
  return opened;
}

bool Socket::openDatagram(std::uint16_t port, const char* host) {
  descriptor = platform::openSocket(platform::SocketKind::DATAGRAM);
  if (descriptor == platform::NO_DESCRIPTOR || !platform::bindTo(descriptor, resolveAddress(nullptr, port)))
    return false;
  platform::ignoreUnreachableReports(descriptor);
  if (has(SF_MULTICAST)) {
    parseDottedOnly(host, membership.group);  // a group is dotted text, never a name
    return platform::joinGroup(descriptor, membership);
  }
  return platform::setMulticastLoop(descriptor, true);
}

bool Socket::openListener(std::uint16_t port) {
  descriptor = platform::openSocket(platform::SocketKind::STREAM);
  if (descriptor == platform::NO_DESCRIPTOR) return false;
  platform::setWaiting(descriptor, false);  // accepting never waits
  return platform::bindTo(descriptor, resolveAddress(nullptr, port)) &&
         platform::listenOn(descriptor, LISTEN_BACKLOG);
}

bool Socket::openClient(std::uint16_t port, const char* host) {
  descriptor = platform::openSocket(platform::SocketKind::STREAM);
  platform::Address remote = resolveAddress(host, port);
  return descriptor != platform::NO_DESCRIPTOR && platform::connectTo(descriptor, remote);
}

std::unique_ptr<Socket> Socket::accept() {
  if (descriptor == platform::NO_DESCRIPTOR || !isListening()) return nullptr;
  platform::Descriptor connection = platform::acceptConnection(descriptor);
  if (connection == platform::NO_DESCRIPTOR) return nullptr;
  // The listener's non-waiting mode may come along; reads and the reader
  // thread need a connection that waits.
  platform::setWaiting(connection, true);
  auto accepted = std::make_unique<Socket>(flags & (SF_THREADED | SF_BLOCKING), connection);
  if (accepted->isThreaded()) accepted->startReader();
  return accepted;
}

void Socket::close() {
  if (descriptor == platform::NO_DESCRIPTOR) return;
  if (readerThread.state == nullptr) {
    releaseDescriptor();
    return;
  }
  stopping_ = true;
  if (platform::CLOSING_ENDS_RECEIVES) {
    releaseDescriptor();
    platform::joinThread(readerThread);
  } else {
    platform::shutdownSocket(descriptor);
    platform::joinThread(readerThread);
    releaseDescriptor();
  }
}

void Socket::releaseDescriptor() {
  if (has(SF_MULTICAST)) platform::dropGroup(descriptor, membership);
  platform::closeSocket(descriptor);
  descriptor = platform::NO_DESCRIPTOR;
}

void Socket::deliver(const std::uint8_t* bytes, std::size_t count, const platform::Address* sender) {
  platform::LockGuard guard(lock);
  inbound.append(bytes, count);
  if (sender != nullptr && has(SF_UDP)) formatDotted(sender->ip, peerText);
  arrival.notifyAll();
}

void Socket::setInput(InputState state) {
  if (input.load() == state) return;
  platform::LockGuard guard(lock);
  input = state;
  arrival.notifyAll();
}

// ---- the reader thread ------------------------------------------------------

void Socket::startReader() {
  if (!platform::startThread(readerThread, &Socket::readerEntry, this)) setInput(InputState::ENDED);
}

void Socket::readerEntry(void* socket) { static_cast<Socket*>(socket)->readerLoop(); }

void Socket::readerLoop() {
  int failures = 0;
  while (!stopping_) {
    switch (receiveStep()) {
      case Step::DELIVERED:
      case Step::DROPPED:
        failures = 0;
        break;
      case Step::FAILED:
        backOff(++failures);
        break;
      case Step::ENDED:
      case Step::STOPPED:
        return;
    }
  }
}

Socket::Step Socket::receiveStep() {
  std::uint8_t area[RECEIVE_CHUNK];
  platform::Received received = platform::receiveFrom(descriptor, area, sizeof area);
  if (stopping_) return Step::STOPPED;
  switch (received.status) {
    case platform::ReceiveStatus::OVERSIZED:
      return Step::DROPPED;
    case platform::ReceiveStatus::FAILED:
      setInput(isStream() ? InputState::ENDED : InputState::FAILING);
      return isStream() ? Step::ENDED : Step::FAILED;
    case platform::ReceiveStatus::DELIVERED:
      break;
  }
  if (isStream() && received.count == 0) {  // the peer closed: nothing more will come
    setInput(InputState::ENDED);
    return Step::ENDED;
  }
  setInput(InputState::OPEN);
  try {
    deliver(area, received.count, &received.sender);
  } catch (const std::bad_alloc&) {
    // Nothing may escape a thread of ours into the host. A datagram that
    // cannot be queued is lost like any dropped one; a stream with a gap
    // would lie, so it ends here with what it queued so far.
    if (!isStream()) return Step::DROPPED;
    setInput(InputState::ENDED);
    return Step::ENDED;
  }
  return Step::DELIVERED;
}

// Waits longer after each failure in a row, in short slices so that a close
// is never kept waiting.
void Socket::backOff(int failures) {
  int pause = std::min(failures * BACKOFF_STEP_MS, BACKOFF_LIMIT_MS);
  for (int waited = 0; waited < pause && !stopping_; waited += BACKOFF_STEP_MS)
    platform::sleepMilliseconds(BACKOFF_STEP_MS);
}

}  // namespace scriptsock
