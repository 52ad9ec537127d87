// Sending on streams and datagram sockets: waiting sends within the socket's
// time limit for the whole send, and the send queue with its two drains, the
// host thread's flush for a polled socket and a sender thread for a threaded one.
#include "net/sending.h"

#include <cstring>
#include <new>

#include "net/wait_signal.h"

namespace scriptsock {
namespace {

constexpr std::size_t SEND_CHUNK = 64 * 1024;  // what the sender thread copies out for one send
constexpr int SENDER_CHECK_MS = 1000;  // an idle sender looks again this often, should a wake go astray

// A datagram's destination: a name not found goes to 127.0.0.1, as it always
// has; text that is no address, or an IPv6 one for an IPv4 socket, goes
// nowhere. An IPv6 socket sends to IPv4 as the mapped address: Windows
// refuses a plain IPv4 destination there. One longer than the socket's
// datagram size goes nowhere either.
bool sendDatagram(Socket& socket, const std::uint8_t* bytes, std::size_t count, std::uint16_t port,
                  const char* host) {
  if (count > socket.longestDatagramSent()) {
    socket.noteFailure(platform::Failure::MESSAGE_TOO_LONG);
    return false;
  }
  platform::Address remote;
  if (resolveAddress(host, port, remote) == Resolved::BAD_ADDRESS ||
      (remote.family == platform::Family::IPV6 && socket.family() == platform::Family::IPV4)) {
    socket.noteFailure(platform::Failure::BAD_ADDRESS);
    return false;
  }
  if (remote.family != socket.family()) remote = mappedIpv6(remote);
  if (platform::sendTo(socket.descriptor(), bytes, count, remote) >= 0) return true;
  socket.noteFailure(platform::lastFailure());
  return false;
}

}  // namespace

// Every byte, in as many calls as the platform needs. With a time limit it
// covers the whole send: the first call runs under the limit the socket
// holds, each later one only for the time left.
platform::Failure sendWhole(platform::Descriptor descriptor, const std::uint8_t* bytes, std::size_t count,
                            std::uint32_t limitMs) {
  // The clock only with a limit: its first reading on Windows makes a
  // static guard whose handle would outlive an unload.
  const std::uint64_t deadline =
      limitMs == 0 ? 0 : platform::monotonicMicroseconds() + std::uint64_t{limitMs} * 1000;
  // An empty send still makes one call, so that its failure is seen.
  long n = platform::sendSome(descriptor, bytes, count);
  if (n < 0) return platform::lastFailure();
  for (std::size_t sent = static_cast<std::size_t>(n); sent < count; sent += static_cast<std::size_t>(n)) {
    if (limitMs == 0) {
      n = platform::sendSome(descriptor, bytes + sent, count - sent);
      if (n <= 0) return platform::lastFailure();
      continue;
    }
    const std::uint64_t now = platform::monotonicMicroseconds();
    if (now >= deadline) return platform::Failure::TIMED_OUT;
    n = platform::sendWithin(descriptor, bytes + sent, count - sent,
                             static_cast<int>((deadline - now + 999) / 1000));
    if (n < 0) return platform::lastFailure();
  }
  return platform::Failure::NONE;
}

bool sendBytes(Socket& socket, const std::uint8_t* bytes, std::size_t count, std::uint16_t port,
               const char* host) {
  if (socket.isConnecting()) {
    // A send queue holds what is sent meanwhile; it goes once connected,
    // unless TLS was asked for: nothing goes in the clear then.
    if (socket.queuesSends() && socket.tlsStatus() == TlsStatus::PLAIN) return socket.queueSend(bytes, count);
    socket.noteFailure(platform::Failure::NOT_CONNECTED);
    return false;
  }
  if (socket.descriptor() == platform::NO_DESCRIPTOR || socket.isListening()) return false;
  if (!socket.isStream()) return sendDatagram(socket, bytes, count, port, host);
  if (socket.tlsStatus() != TlsStatus::PLAIN) return socket.sendEncrypted(bytes, count);
  if (socket.queuesSends()) return socket.queueSend(bytes, count);
  if (socket.sendsShutDown()) {
    socket.noteFailure(platform::Failure::SHUT_DOWN);
    return false;
  }
  platform::Failure failure = sendWhole(socket.descriptor(), bytes, count, socket.sendTimeLimitMs());
  if (failure != platform::Failure::NONE) socket.noteFailure(failure);
  return failure == platform::Failure::NONE;
}

// ---- the send queue ------------------------------------------------------------

bool Socket::queueSend(const std::uint8_t* bytes, std::size_t count) {
  if (hasReader()) return queueForSender(bytes, count);
  // The export's lookup flushed the queue just now (see findSocket); bytes
  // still queued keep the new ones behind them, below.
  platform::LockGuard guard(lock_);
  if (!admitToQueue(count)) return false;
  std::size_t sent = 0;
  if (outbound_.empty() && count > 0 && descriptor_.valid()) {  // no descriptor yet while connecting
    long n = platform::sendNow(descriptor(), bytes, count);
    if (n < 0) {
      failSends(platform::lastFailure());
      return false;
    }
    sent = static_cast<std::size_t>(n);
  }
  const bool wasEmpty = outbound_.empty();
  outbound_.append(bytes + sent, count - sent);
  if (wasEmpty && !outbound_.empty()) notice();  // the wait watches it for room from now on
  return true;
}

// A threaded socket's sends never make a send call on the host's thread:
// the sender thread may be in one, and on Windows a send that must not wait
// would switch the mode under the reader thread's receive.
bool Socket::queueForSender(const std::uint8_t* bytes, std::size_t count) {
  platform::LockGuard guard(lock_);
  if (!admitToQueue(count)) return false;
  if (!startSender()) {
    noteFailure(platform::Failure::OUT_OF_MEMORY);
    return false;
  }
  outbound_.append(bytes, count);
  sendWork_.notifyAll();
  return true;
}

// Under the lock: whether a send of `count` bytes may join the queue, with
// memory for all of it found before any byte leaves (never part of a send);
// the reason noted when not.
bool Socket::admitToQueue(std::size_t count) {
  if (refuseSend()) return false;
  if (!outbound_.admit(count)) {
    noteFailure(platform::Failure::SEND_QUEUE_FULL);
    sendRoomReturned_.store(false);  // news of room not yet told is stale now
    return false;
  }
  if (outbound_.reserve(count)) return true;
  noteFailure(platform::Failure::OUT_OF_MEMORY);
  return false;
}

// Under the lock: a send after the sends were shut down or the connection
// failed notes why, and is refused.
bool Socket::refuseSend() {
  if (outbound_.closedForSends()) {
    noteFailure(platform::Failure::SHUT_DOWN);
    return true;
  }
  if (!outbound_.failed()) return false;
  noteFailure(outbound_.failure());
  return true;
}

// Under the lock: nothing more will go; the wait learns of it as of an end.
void Socket::failSends(platform::Failure failure) {
  outbound_.fail(failure);
  noteFailure(outbound_.failure());
  notice();
  waitSignal.give();
}

// Under the lock, from either drain: a wait reports the socket once.
void Socket::tellRoomReturned() {
  outbound_.takeRoomReturned();
  sendRoomReturned_.store(true);
  notice();
  waitSignal.give();
}

void Socket::flushQueue() {
  if (hasReader() || !descriptor_.valid()) return;
  platform::LockGuard guard(lock_);
  if (!outbound_.empty()) {
    long n = platform::sendNow(descriptor(), outbound_.front(), outbound_.size());
    if (n < 0) {
      failSends(platform::lastFailure());
      return;
    }
    if (outbound_.taken(static_cast<std::size_t>(n)))
      tellRoomReturned();  // partial: the system is full for now
  }
  if (outbound_.takeShutdownDue() && !platform::shutdownSending(descriptor()))
    noteFailure(platform::lastFailure());
}

bool Socket::shutDownSending() {
  if (!isStream() || isListening() || !descriptor_.valid()) {
    noteFailure(platform::Failure::NOT_A_STREAM);
    return false;
  }
  if (!sendsShutDown()) closeTls();  // the peer learns the end was meant
  platform::LockGuard guard(lock_);
  if (outbound_.failed()) {
    noteFailure(outbound_.failure());
    return false;
  }
  outbound_.closeForSends();
  if (!outbound_.takeShutdownDue()) {
    sendWork_.notifyAll();  // bytes still queued: the drain closes it once they went
    return true;
  }
  if (platform::shutdownSending(descriptor())) return true;
  noteFailure(platform::lastFailure());
  return false;
}

bool Socket::sendsShutDown() {
  platform::LockGuard guard(lock_);
  return outbound_.closedForSends();
}

void Socket::startSenderForQueued() {
  if (!hasReader()) return;  // a polled socket's next call flushes
  platform::LockGuard guard(lock_);
  if (outbound_.empty()) return;
  if (startSender())
    sendWork_.notifyAll();
  else
    failSends(platform::Failure::OUT_OF_MEMORY);
}

void Socket::dropQueuedSends(platform::Failure failure) {
  platform::LockGuard guard(lock_);
  if (!outbound_.empty()) failSends(failure);
}

// Under the lock; once per socket, on the first queued send.
bool Socket::startSender() {
  if (senderThread_.state != nullptr) return true;
  senderChunk_.reset(new (std::nothrow) std::uint8_t[SEND_CHUNK]);
  return senderChunk_ && platform::startThread(senderThread_, &Socket::senderEntry, this);
}

void Socket::senderEntry(void* socket) { static_cast<Socket*>(socket)->senderLoop(); }

// Sends what is queued, a copy of up to one chunk at a time, and closes the
// sending half once all went after a shutdown. Its sends may wait: it is
// not the host's thread.
void Socket::senderLoop() {
  lock_.lock();
  while (!stopping_) {
    if (outbound_.takeShutdownDue()) {
      lock_.unlock();
      platform::shutdownSending(descriptor());
      lock_.lock();
    } else if (outbound_.empty() || outbound_.failed()) {
      sendWork_.waitFor(lock_, SENDER_CHECK_MS);
    } else {
      std::size_t count = outbound_.size() < SEND_CHUNK ? outbound_.size() : SEND_CHUNK;
      std::memcpy(senderChunk_.get(), outbound_.front(), count);
      lock_.unlock();
      bool sent = sendChunk(count);
      lock_.lock();
      if (!sent && !stopping_) failSends(lastFailure());
      if (!sent || stopping_) continue;
      if (outbound_.taken(count)) tellRoomReturned();
    }
  }
  lock_.unlock();
}

// Without the lock; false with the reason noted when the connection failed.
bool Socket::sendChunk(std::size_t count) {
  platform::Failure failure = sendWhole(descriptor(), senderChunk_.get(), count, 0);
  if (failure == platform::Failure::NONE) return true;
  noteFailure(failure);
  return false;
}

}  // namespace scriptsock
