// A socket's life: construction, opening, accepting, the reader thread's
// start and stop, and destruction.
#include "net/socket.h"

namespace scriptsock {

Socket::Socket() : options_(defaults()), inbound_(options_.value(Option::QUEUE_LIMIT_BYTES)) {
  platform::startSocketServices();
}

Socket::Socket(std::uint32_t flags, platform::Descriptor accepted) : Socket() {
  takeFlags(flags);
  descriptor_.reset(accepted);
}

Socket::~Socket() {
  stopReader();
  // Only a datagram socket joins a group; SF_MULTICAST means nothing to a stream.
  if (descriptor_.valid() && !isStream() && has(SF_MULTICAST)) platform::dropGroup(descriptor(), membership_);
  // descriptor_ closes as it ends.
}

bool Socket::open(std::uint32_t flags, std::uint16_t port, const char* host) {
  if (descriptor_.valid()) return false;
  takeFlags(flags);
  bool opened = has(SF_UDP)      ? openDatagram(port, host)
                : has(SF_LISTEN) ? openListener(port)
                                 : openClient(port, host);
  if (!opened) {
    lastOpenFailure() = lastFailure();
    return false;
  }
  applyOptions();
  if (has(SF_THREADED) && !isListening()) startReader();
  return true;
}

void Socket::takeFlags(std::uint32_t flags) {
  flags_ = flags;
  inbound_.setLongestReceive(isStream() ? 1 : RECEIVE_CHUNK);
}

// Each step that fails notes why, read straight after the failing call.
bool Socket::failed() {
  noteFailure(platform::lastFailure());
  return false;
}

bool Socket::openDatagram(std::uint16_t port, const char* host) {
  descriptor_.reset(platform::openSocket(platform::SocketKind::DATAGRAM));
  if (!descriptor_.valid()) return failed();
  // Multicast members conventionally share their port with other programs.
  if (has(SF_MULTICAST)) platform::sharePort(descriptor());
  if (!platform::bindTo(descriptor(), resolveAddress(nullptr, port))) return failed();
  platform::ignoreUnreachableReports(descriptor());
  if (has(SF_MULTICAST)) {
    parseDottedOnly(host, membership_.group);  // a group is dotted text, never a name
    platform::Failure failure = platform::Failure::OTHER;
    if (platform::joinGroup(descriptor(), membership_, failure)) return true;
    noteFailure(failure);
    return false;
  }
  return platform::setMulticastLoop(descriptor(), true) || failed();
}

bool Socket::openListener(std::uint16_t port) {
  descriptor_.reset(platform::openSocket(platform::SocketKind::STREAM));
  if (!descriptor_.valid()) return failed();
  platform::setBlocking(descriptor(), false);  // accepting never waits
  platform::allowRestartOnPort(descriptor());
  if (!platform::bindTo(descriptor(), resolveAddress(nullptr, port)) ||
      !platform::listenOn(descriptor(), LISTEN_BACKLOG))
    return failed();
  spare_.reset(platform::openSpare());
  return true;
}

bool Socket::openClient(std::uint16_t port, const char* host) {
  descriptor_.reset(platform::openSocket(platform::SocketKind::STREAM));
  if (!descriptor_.valid()) return failed();
  bool nameFound = true;
  platform::Address remote = resolveAddress(host, port, &nameFound);
  platform::Failure failure = platform::Failure::OTHER;
  bool connected;
  const std::uint32_t timeoutMs = options_.value(Option::CONNECT_TIMEOUT);
  if (timeoutMs > 0) {
    connected = platform::connectWithin(descriptor(), remote, static_cast<int>(timeoutMs), failure);
  } else {
    connected = platform::connectTo(descriptor(), remote);
    if (!connected) failure = platform::lastFailure();
  }
  // An unknown name falls back to loopback; when that fails too, the name was the fault.
  if (!connected) noteFailure(nameFound ? failure : platform::Failure::NAME_NOT_FOUND);
  return connected;
}

std::unique_ptr<Socket> Socket::accept() {
  if (!descriptor_.valid() || !isListening()) return nullptr;
  OwnedDescriptor connection(platform::acceptConnection(descriptor()));
  if (!connection.valid()) {
    if (platform::lastFailure() == platform::Failure::TOO_MANY_OPEN_FILES) dropWaitingConnection();
    return nullptr;
  }
  auto accepted = std::make_unique<Socket>(flags_ & (SF_THREADED | SF_BLOCKING), platform::NO_DESCRIPTOR);
  accepted->descriptor_.reset(connection.release());
  // A connection takes the options its listener passes on, not the defaults of today.
  accepted->options_.inheritFrom(options_);
  accepted->applyOptions();
  if (accepted->has(SF_THREADED)) accepted->startReader();
  return accepted;
}

// With no descriptor left, the connection that waits would go on waiting, and
// the listener stay ready, until one is freed: a wait on it would return at
// once, again and again. The spare is given up for a moment to take that
// connection and close it, so its peer learns at once and the listener is
// ready only for the next one.
void Socket::dropWaitingConnection() {
  noteFailure(platform::Failure::TOO_MANY_OPEN_FILES);
  spare_.reset(platform::NO_DESCRIPTOR);
  OwnedDescriptor dropped(platform::acceptConnection(descriptor()));
  dropped.reset(platform::NO_DESCRIPTOR);
  spare_.reset(platform::openSpare());
}

// A reader that cannot start leaves the socket to the pump, which fills it on
// each read instead: it works all the same.
void Socket::startReader() { platform::startThread(readerThread_, &Socket::readerEntry, this); }

void Socket::stopReader() {
  if (!hasReader()) return;
  {
    platform::LockGuard guard(lock_);
    stopping_ = true;
    room_.notifyAll();
  }
  platform::wakeReceiver(descriptor(), kind());
  platform::joinThread(readerThread_);
}

void Socket::readerEntry(void* socket) { static_cast<Socket*>(socket)->readerLoop(); }

}  // namespace scriptsock
