// A socket's life: construction, opening, accepting, the reader thread's
// start and stop, and destruction.
#include "net/socket.h"

#include <cstring>

#include "net/connect_race.h"

namespace scriptsock {

Socket::Socket() : options_(defaults()), inbound_(options_.value(Option::QUEUE_LIMIT_BYTES)) {
  platform::startSocketServices();
}

Socket::Socket(std::uint32_t flags, platform::Descriptor accepted) : Socket() {
  takeFlags(flags);
  descriptor_.reset(accepted);
}

Socket::~Socket() {
  if (pending_ != nullptr) pending_->abandon();  // its thread ends by itself, soon
  stopThreads();                                 // what is still queued for sending is dropped
  // Only a datagram socket joins a group; SF_MULTICAST means nothing to a stream.
  if (descriptor_.valid() && !isStream() && has(SF_MULTICAST)) platform::dropGroup(descriptor(), membership_);
  // descriptor_ closes as it ends.
}

bool Socket::open(std::uint32_t flags, std::uint16_t port, const char* host) {
  if (descriptor_.valid() || pending_ != nullptr) return false;
  takeFlags(flags);
  // A TLS handshake's server name, unless the script gives one.
  if (isStream() && !isListening() && host != nullptr) hostText_ = host;
  bool opened = openKind(port, host);
  if (!opened) {
    lastOpenFailure() = lastFailure();
    return false;
  }
  if (pending_ == nullptr) becomeOpen();
  return true;
}

bool Socket::openKind(std::uint16_t port, const char* host) {
  if (!flagsFit()) {
    noteFailure(platform::Failure::BAD_FLAGS);
    return false;
  }
  return has(SF_UDP)      ? openDatagram(port, host)
         : has(SF_LISTEN) ? openListener(port, host)
         : has(SF_NOWAIT) ? startConnecting(port, host)
                          : openClient(port, host);
}

// What a descriptor that is there to stay gets: the options chosen, and the
// reader thread when asked for.
void Socket::becomeOpen() {
  applyOptions();
  if (has(SF_THREADED) && !isListening()) startReader();
}

// Not waiting is for a client's connect, and a local address for a listener
// or a datagram socket that is no multicast member (whose `host` is its group).
bool Socket::flagsFit() const {
  if (has(SF_UDP)) return !(has(SF_BIND) && has(SF_MULTICAST));
  if (has(SF_LISTEN)) return !has(SF_NOWAIT);
  return !has(SF_BIND);
}

// The address a listener or datagram socket binds: every local one of its
// family, or with SF_BIND the one `host` names (none: every one). A name not
// found fails here, and so does an address of the other family.
bool Socket::localAddressOf(const char* host, std::uint16_t port, platform::Address& local) {
  Resolved resolved = resolveAddress(has(SF_BIND) ? host : nullptr, port, local);
  if (resolved == Resolved::ADDRESS && local.family != family()) {
    if (!has(SF_BIND) || host == nullptr)
      local.family = family();  // every address: 0.0.0.0 or [::]
    else
      resolved = Resolved::BAD_ADDRESS;
  }
  if (resolved == Resolved::ADDRESS) return true;
  noteFailure(failureOf(resolved));
  return false;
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
  platform::Address local;
  if (!localAddressOf(host, port, local)) return false;
  if (has(SF_MULTICAST) && !takeGroup(host)) {
    noteFailure(platform::Failure::BAD_ADDRESS);
    return false;
  }
  if (!openOwnFamily(platform::SocketKind::DATAGRAM)) return false;
  if (family() == platform::Family::IPV6) {
    platform::LockGuard guard(lock_);
    inbound_.holdIpv6Senders();
  }
  // Multicast members conventionally share their port with other programs.
  if (has(SF_MULTICAST)) platform::sharePort(descriptor());
  if (!platform::bindTo(descriptor(), local)) return failed();
  platform::ignoreUnreachableReports(descriptor());
  if (has(SF_MULTICAST)) {
    platform::Failure failure = platform::Failure::OTHER;
    if (platform::joinGroup(descriptor(), membership_, failure)) return true;
    noteFailure(failure);
    return false;
  }
  return platform::setMulticastLoop(descriptor(), family(), true) || failed();
}

// A group is an address of the socket's own family, never a name. An IPv6
// group's scope, if given, names the interface to join on.
bool Socket::takeGroup(const char* host) {
  if (family() == platform::Family::IPV4) return parseDottedAddress(host, membership_.group);
  platform::Address group{};
  if (!isIpv6Text(host) || !parseIpv6Address(host, group)) return false;
  membership_.family = platform::Family::IPV6;
  std::memcpy(membership_.group, group.ip, sizeof group.ip);
  membership_.interfaceIndex = group.scope;
  return true;
}

// The descriptor, of the socket's own family; an IPv6 one is dual-stack
// unless OPT_V6ONLY says otherwise, which only a socket not yet bound takes.
bool Socket::openOwnFamily(platform::SocketKind kind) {
  descriptor_.reset(platform::openSocket(kind, family()));
  if (!descriptor_.valid()) return failed();
  if (family() == platform::Family::IPV4) return true;
  return platform::setIpv6Only(descriptor(), options_.value(Option::V6ONLY) != 0) || failed();
}

bool Socket::openListener(std::uint16_t port, const char* host) {
  platform::Address local;
  if (!localAddressOf(host, port, local)) return false;
  if (!openOwnFamily(platform::SocketKind::STREAM)) return false;
  platform::setBlocking(descriptor(), false);  // accepting never waits
  platform::allowRestartOnPort(descriptor());
  if (!platform::bindTo(descriptor(), local) || !platform::listenOn(descriptor(), LISTEN_BACKLOG))
    return failed();
  spare_.reset(platform::openSpare());
  return true;
}

// Text that is no address fails at once, as it does for a connect that waits.
bool Socket::startConnecting(std::uint16_t port, const char* host) {
  if (isBadAddress(host)) {
    noteFailure(platform::Failure::BAD_ADDRESS);
    return false;
  }
  platform::Failure failure = platform::Failure::NONE;
  // The registry gave the handle before the open: the end is noticed under it.
  pending_ =
      PendingConnect::start(host, port, options_.value(Option::CONNECT_TIMEOUT), handle_.load(), failure);
  if (pending_ == nullptr) noteFailure(failure);
  return pending_ != nullptr;
}

void Socket::adoptConnectOutcome() {
  ConnectOutcome outcome;
  if (!pending_->takeOutcome(outcome)) return;
  PendingConnect::finish(pending_);
  pending_ = nullptr;
  connectFinished_ = true;
  notice();  // the wait reports the end, and watches the descriptor from now on
  if (outcome.descriptor == platform::NO_DESCRIPTOR) {
    noteFailure(outcome.failure);
    endInput(InputState::ENDED);  // nothing will ever arrive: status 0, and a wait sees the end
    dropQueuedSends(outcome.failure);
    if (tlsDue_) {
      tlsDue_.reset();
      failTls(outcome.failure);
    }
    return;
  }
  descriptor_.reset(outcome.descriptor);
  becomeOpen();
  startSenderForQueued();
  if (tlsDue_) beginTls();  // asked for while connecting
}

bool Socket::openClient(std::uint16_t port, const char* host) {
  ConnectCandidates candidates;
  const Resolved resolved = resolveCandidates(host, port, candidates);
  if (resolved == Resolved::BAD_ADDRESS) {
    noteFailure(platform::Failure::BAD_ADDRESS);
    return false;
  }
  const bool nameFound = resolved == Resolved::ADDRESS;
  const std::atomic<std::uint32_t> timeoutMs{options_.value(Option::CONNECT_TIMEOUT)};
  platform::Descriptor connected = platform::NO_DESCRIPTOR;
  const platform::Failure failure =
      raceConnects(candidates, {platform::monotonicMicroseconds(), timeoutMs, nullptr}, connected);
  descriptor_.reset(connected);
  // An unknown name falls back to loopback; when that fails too, the name was
  // the fault. When it connects, the socket still tells why it went there.
  if (!descriptor_.valid() || !nameFound)
    noteFailure(nameFound ? failure : platform::Failure::NAME_NOT_FOUND);
  return descriptor_.valid();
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

void Socket::stopThreads() {
  if (!hasReader() && senderThread_.state == nullptr) return;
  {
    platform::LockGuard guard(lock_);
    stopping_ = true;
    room_.notifyAll();
    sendWork_.notifyAll();
  }
  // The shutdown also ends a send that waits for a peer that does not read.
  platform::wakeReceiver(descriptor(), kind());
  platform::joinThread(readerThread_);
  platform::joinThread(senderThread_);
}

void Socket::readerEntry(void* socket) { static_cast<Socket*>(socket)->readerLoop(); }

}  // namespace scriptsock
