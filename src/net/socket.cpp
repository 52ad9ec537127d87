// A socket's life: construction, opening, accepting, the reader thread's
// start and stop, and destruction.
#include "net/socket.h"

namespace scriptsock {

Socket::Socket() : lastSender_{} { platform::startSocketServices(); }

Socket::Socket(std::uint32_t flags, platform::Descriptor accepted) : Socket() {
  flags_ = flags;
  descriptor_.reset(accepted);
}

Socket::~Socket() {
  stopReader();
  if (descriptor_.valid() && has(SF_MULTICAST)) platform::dropGroup(descriptor(), membership_);
  // descriptor_ closes as it ends.
}

bool Socket::open(std::uint32_t flags, std::uint16_t port, const char* host) {
  if (descriptor_.valid()) return false;
  flags_ = flags;
  bool opened = has(SF_UDP)      ? openDatagram(port, host)
                : has(SF_LISTEN) ? openListener(port)
                                 : openClient(port, host);
  if (opened && has(SF_THREADED) && !isListening()) startReader();
  return opened;
}

bool Socket::openDatagram(std::uint16_t port, const char* host) {
  descriptor_.reset(platform::openSocket(platform::SocketKind::DATAGRAM));
  if (!descriptor_.valid() || !platform::bindTo(descriptor(), resolveAddress(nullptr, port))) return false;
  platform::ignoreUnreachableReports(descriptor());
  if (has(SF_MULTICAST)) {
    parseDottedOnly(host, membership_.group);  // a group is dotted text, never a name
    return platform::joinGroup(descriptor(), membership_);
  }
  return platform::setMulticastLoop(descriptor(), true);
}

bool Socket::openListener(std::uint16_t port) {
  descriptor_.reset(platform::openSocket(platform::SocketKind::STREAM));
  if (!descriptor_.valid()) return false;
  platform::setBlocking(descriptor(), false);  // accepting never waits
  return platform::bindTo(descriptor(), resolveAddress(nullptr, port)) &&
         platform::listenOn(descriptor(), LISTEN_BACKLOG);
}

bool Socket::openClient(std::uint16_t port, const char* host) {
  descriptor_.reset(platform::openSocket(platform::SocketKind::STREAM));
  platform::Address remote = resolveAddress(host, port);
  return descriptor_.valid() && platform::connectTo(descriptor(), remote);
}

std::unique_ptr<Socket> Socket::accept() {
  if (!descriptor_.valid() || !isListening()) return nullptr;
  OwnedDescriptor connection(platform::acceptConnection(descriptor()));
  if (!connection.valid()) return nullptr;
  // The listener's non-blocking mode may come along; reads and the reader
  // thread need a connection that blocks.
  platform::setBlocking(connection.get(), true);
  auto accepted = std::make_unique<Socket>(flags_ & (SF_THREADED | SF_BLOCKING), platform::NO_DESCRIPTOR);
  accepted->descriptor_.reset(connection.release());
  if (accepted->has(SF_THREADED)) accepted->startReader();
  return accepted;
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
