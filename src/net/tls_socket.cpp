// A socket's TLS: the handshake's start, the receive step that hands the
// session what the system holds and moves the plaintext into the queue, and
// the sends that encrypt. Every session call is made under tlsLock_, which no
// one holds across a receive; records reach the peer in the order the
// session gave them, from whichever thread drives it.
#include <new>

#include "net/sending.h"
#include "net/socket.h"
#include "net/wait_signal.h"

namespace scriptsock {
namespace {

// A record of the largest size with its header, so that a receive rarely
// leaves a part of one behind.
constexpr std::size_t TLS_RECEIVE_AREA = 18 * 1024;
// Plaintext encrypted at a time: the records of a huge send are never all held at once.
constexpr std::size_t TLS_SEND_PIECE = 64 * 1024;
constexpr int WRITER_CHECK_MS = 1000;  // a send waiting for its turn looks again this often

std::size_t smallest(std::size_t a, std::size_t b) { return a < b ? a : b; }

// The time left until deadlineUs for a send, in milliseconds; 0 for no
// deadline. False when it has passed.
bool timeLeft(std::uint64_t deadlineUs, std::uint32_t& leftMs) {
  leftMs = 0;
  if (deadlineUs == 0) return true;
  const std::uint64_t now = platform::monotonicMicroseconds();
  if (now >= deadlineUs) return false;
  leftMs = static_cast<std::uint32_t>((deadlineUs - now + 999) / 1000);
  return true;
}

}  // namespace

// ---- the start ------------------------------------------------------------------

bool Socket::startTls(tls::ClientSettings settings) {
  if (!isStream() || isListening()) {
    noteFailure(platform::Failure::NOT_A_STREAM);
    return false;
  }
  if (tlsStatus() != TlsStatus::PLAIN) {
    noteFailure(platform::Failure::TLS_STARTED);
    return false;
  }
  if (!isConnecting() && !descriptor_.valid()) {
    // A connect that failed keeps its own reason.
    if (lastFailure() == platform::Failure::NONE) noteFailure(platform::Failure::NOT_CONNECTED);
    return false;
  }
  if (settings.serverName.empty()) settings.serverName = defaultServerName();
  tlsDue_.reset(new tls::ClientSettings(std::move(settings)));
  tlsStatus_.store(TlsStatus::HANDSHAKING);
  // Else once the connect is adopted. A reader thread may end the handshake
  // before this returns, even with a failure: it had begun.
  return isConnecting() || beginTls();
}

// The host text a client was made with; for an accepted socket (or a client
// made with none) its peer's address.
std::string Socket::defaultServerName() {
  if (!hostText_.empty()) return hostText_;
  platform::Address peer{};
  if (!platform::peerAddress(descriptor(), peer)) return std::string();
  char text[ADDRESS_TEXT_SIZE];
  formatAddress(peer, text);
  return text;
}

bool Socket::beginTls() {
  std::unique_ptr<tls::ClientSettings> settings = std::move(tlsDue_);
  platform::Failure failure = platform::Failure::OUT_OF_MEMORY;
  tlsArea_.reset(new (std::nothrow) std::uint8_t[TLS_RECEIVE_AREA]);
  std::unique_ptr<tls::Session> session = tlsArea_ ? tls::startClient(*settings, failure) : nullptr;
  if (!session) {
    failTls(failure == platform::Failure::NONE ? platform::Failure::HANDSHAKE_FAILED : failure);
    return false;
  }
  {
    platform::LockGuard guard(tlsLock_);
    tls_ = std::move(session);
  }
  // From here every byte a receive brings is the session's, also one that a
  // reader thread was waiting in before: the peer answers the hello only.
  tlsBegun_.store(true);
  passRecordsOn();  // the hello
  settleTls();
  return true;
}

// Any thread. The first failure is the one told, and ends the input. A
// handshake that fails makes the status FAILED; a secure stream that fails
// later stays SECURE, as a plain one that fails stays plain.
void Socket::failTls(platform::Failure failure) {
  if (tlsFailure_.exchange(failure) != platform::Failure::NONE) return;
  if (!stopping_) noteFailure(failure);
  TlsStatus handshaking = TlsStatus::HANDSHAKING;
  if (tlsStatus_.compare_exchange_strong(handshaking, TlsStatus::FAILED)) tellTlsEnded();
  endInput(InputState::ENDED);
}

void Socket::tellTlsEnded() {
  tlsEnded_.store(true);
  notice();
  waitSignal.give();
}

// After every session call that can move the handshake on.
void Socket::settleTls() {
  tls::State state;
  platform::Failure why;
  {
    platform::LockGuard guard(tlsLock_);
    state = tls_->state();
    why = tls_->failure();
  }
  if (state == tls::State::HANDSHAKING) return;
  if (state == tls::State::FAILED) {
    failTls(why);
    return;
  }
  TlsStatus expected = TlsStatus::HANDSHAKING;
  if (tlsStatus_.compare_exchange_strong(expected, TlsStatus::SECURE)) tellTlsEnded();
}

std::string Socket::tlsInfo() {
  if (tlsStatus() != TlsStatus::SECURE) return std::string();
  platform::LockGuard guard(tlsLock_);
  return tls_->info();
}

void Socket::addTrust(const tls::Certificates& anchors) {
  trust_.insert(trust_.end(), anchors.begin(), anchors.end());
}

// ---- receiving --------------------------------------------------------------------

// What the session holds goes first; then whether a receive may follow: not
// while the queue is full, nor once the input is over.
bool Socket::readyToReceiveTls(Outcome& outcome) {
  if (!moveTlsPlaintext()) {
    outcome = {Step::FULL, 0};
    return false;
  }
  if (endTlsInputIfOver()) {
    outcome = {Step::ENDED, 0};
    return false;
  }
  return true;
}

Socket::Outcome Socket::receiveTlsBytes(platform::Descriptor descriptor, std::size_t budget) {
  Outcome outcome{Step::NOTHING, 0};
  if (!readyToReceiveTls(outcome)) return outcome;
  platform::Received received =
      platform::receiveFrom(descriptor, tlsArea_.get(), smallest(budget, TLS_RECEIVE_AREA));
  if (received.status != platform::ReceiveStatus::DELIVERED) {
    outcome = settle(received);  // a failed receive ends the input with its own reason
    if (outcome.step == Step::ENDED && tlsStatus() == TlsStatus::HANDSHAKING) failTls(received.failure);
    return outcome;
  }
  return takeCiphertext(tlsArea_.get(), received.count);
}

// What a receive brought (0 bytes: the peer's stream ended) goes to the
// session; what it answers goes to the peer, what it decrypted to the queue.
// DELIVERED with the ciphertext's count, or ENDED.
Socket::Outcome Socket::takeCiphertext(const std::uint8_t* data, std::size_t count) {
  {
    platform::LockGuard guard(tlsLock_);
    if (count == 0)
      tls_->receiveEnd();
    else
      tls_->receive(data, count);
  }
  passRecordsOn();
  settleTls();
  Outcome outcome{Step::DELIVERED, count};
  if (!readyToReceiveTls(outcome) && outcome.step == Step::ENDED) return outcome;
  return {Step::DELIVERED, count};
}

// Moves decrypted bytes into the queue, as far as its limit allows; room is
// reserved before the session gives them up, so none is lost for want of
// memory. True when the session holds none any more.
bool Socket::moveTlsPlaintext() {
  bool drained = moveDecrypted();
  passRecordsOn();  // a read may answer the peer: a key update it asked for
  return drained;
}

bool Socket::moveDecrypted() {
  for (;;) {
    std::uint8_t* area;
    std::size_t wanted;
    {
      platform::LockGuard guard(lock_);
      wanted = smallest(inbound_.room(), STREAM_RECEIVE_AREA);
      tlsHeld_.store(wanted == 0);
      if (wanted == 0) return false;
      area = inbound_.reserve(wanted);
    }
    if (area == nullptr) {
      noteFailure(platform::Failure::OUT_OF_MEMORY);
      endInput(InputState::ENDED);
      return true;
    }
    std::size_t moved;
    {
      platform::LockGuard guard(tlsLock_);
      moved = tls_->read(area, wanted);
    }
    if (moved == 0) return true;
    platform::LockGuard guard(lock_);
    inbound_.commit(moved);
    announceArrival();
  }
}

// Once the session's plaintext is all queued: a close_notify ends the input
// as a plain close does, a failure with its reason.
bool Socket::endTlsInputIfOver() {
  if (inbound_.state() == InputState::ENDED) return true;
  tls::State state;
  {
    platform::LockGuard guard(tlsLock_);
    state = tls_->state();
  }
  if (state == tls::State::CLOSED) {
    if (!stopping_) noteFailure(platform::Failure::CLOSED_BY_PEER);
    endInput(InputState::ENDED);
    return true;
  }
  if (state != tls::State::FAILED) return false;
  settleTls();
  return true;
}

// A polled socket's read made room: plaintext the session kept for want of
// it is moved now. The system may hold nothing more, so no wait would see it.
void Socket::takeHeldPlaintext() {
  if (tlsHeld_.load() && isPumped() && !inbound_.full()) moveTlsPlaintext();
}

void Socket::pumpTls(bool wait) {
  Outcome outcome{Step::NOTHING, 0};
  if (!readyToReceiveTls(outcome)) return;
  const platform::Descriptor descriptor = this->descriptor();
  // A read that waits waits for plaintext: a record may come in pieces. Not
  // during the handshake, which a read takes nothing from.
  if (wait && tlsStatus() == TlsStatus::SECURE) {
    const std::uint32_t before = arrivals();
    while (arrivals() == before)
      if (receiveTlsBytes(descriptor, TLS_RECEIVE_AREA).step != Step::DELIVERED) return;
  }
  long pending = platform::pendingBytes(descriptor, kind());
  // Nothing else asks during the handshake whether the peer has gone.
  if (pending <= 0 && tlsStatus() == TlsStatus::HANDSHAKING) learnOfEnd();
  for (std::size_t left = pending > 0 ? static_cast<std::size_t>(pending) : 0; left > 0;) {
    outcome = receiveTlsBytes(descriptor, left);
    if (outcome.step != Step::DELIVERED) return;
    left -= smallest(outcome.count, left);
  }
}

// ---- sending ----------------------------------------------------------------------

bool Socket::sendEncrypted(const std::uint8_t* bytes, std::size_t count) {
  if (queuesSends()) return queueTlsSend(bytes, count);
  platform::Failure failure = sendTls(bytes, count);
  if (failure != platform::Failure::NONE) noteFailure(failure);
  return failure == platform::Failure::NONE;
}

// Under tlsLock_: why a send cannot be encrypted now; NONE when it can.
platform::Failure Socket::refusedTlsSend() const {
  switch (tlsStatus()) {
    case TlsStatus::PLAIN:
    case TlsStatus::HANDSHAKING:
      return platform::Failure::NOT_CONNECTED;
    case TlsStatus::FAILED:
      return tlsFailure_.load() == platform::Failure::NONE ? platform::Failure::HANDSHAKE_FAILED
                                                           : tlsFailure_.load();
    case TlsStatus::SECURE:
      break;
  }
  return tls_->state() == tls::State::FAILED ? tls_->failure() : platform::Failure::NONE;
}

// Under tlsLock_: a thread that is writing records goes first, so that ours
// follow theirs.
void Socket::awaitWriterTurn() {
  while (tlsWriting_) tlsWritten_.waitFor(tlsLock_, WRITER_CHECK_MS);
}

// A whole send: encrypted a piece at a time, each piece's records written
// before the next is encrypted, within the socket's time limit for all.
platform::Failure Socket::sendTls(const std::uint8_t* bytes, std::size_t count) {
  if (sendsShutDown()) return platform::Failure::SHUT_DOWN;
  const std::uint32_t limitMs = sendTimeLimitMs();
  const std::uint64_t deadline =
      limitMs == 0 ? 0 : platform::monotonicMicroseconds() + std::uint64_t{limitMs} * 1000;
  platform::LockGuard guard(tlsLock_);
  awaitWriterTurn();
  platform::Failure failure = refusedTlsSend();
  if (failure != platform::Failure::NONE) return failure;
  tlsWriting_ = true;
  for (std::size_t done = 0; done < count && failure == platform::Failure::NONE;) {
    const std::size_t piece = smallest(count - done, TLS_SEND_PIECE);
    if (!tls_->write(bytes + done, piece)) {
      failure = tls_->failure() == platform::Failure::NONE ? platform::Failure::OTHER : tls_->failure();
      break;
    }
    done += piece;
    failure = writeRecords(deadline);
  }
  tlsWriting_ = false;
  tlsWritten_.notifyAll();
  return failure;
}

// Under tlsLock_, by the writing thread (tlsWriting_): writes what the
// session has for the peer until it has nothing, also what other threads
// added meanwhile. The lock is let go while a write waits for the peer: the
// reader must go on receiving, or two peers that both send would stall.
platform::Failure Socket::writeRecords(std::uint64_t deadlineUs) {
  for (;;) {
    tls::Bytes out = tls_->outgoing();
    if (out.size == 0) return platform::Failure::NONE;
    try {
      tlsRecords_.assign(out.data, out.data + out.size);
    } catch (const std::bad_alloc&) {
      return platform::Failure::OUT_OF_MEMORY;
    }
    tls_->consumeOutgoing(out.size);
    std::uint32_t leftMs = 0;
    if (!timeLeft(deadlineUs, leftMs)) return platform::Failure::TIMED_OUT;
    tlsLock_.unlock();
    platform::Failure failure = sendWhole(descriptor(), tlsRecords_.data(), tlsRecords_.size(), leftMs);
    tlsLock_.lock();
    if (failure != platform::Failure::NONE) return failure;
  }
}

// What the session has for the peer after a receive or the start: behind
// the send queue's bytes where sends are queued, else written now, unless
// another thread is writing, which then writes them too.
void Socket::passRecordsOn() {
  if (queueRecords()) return;
  platform::LockGuard guard(tlsLock_);
  if (tlsWriting_) return;
  tlsWriting_ = true;
  platform::Failure failure = writeRecords(0);
  tlsWriting_ = false;
  tlsWritten_.notifyAll();
  // The receive that follows meets the broken connection too, and ends the input.
  if (failure != platform::Failure::NONE && !stopping_) noteFailure(failure);
}

// False for a socket that does not queue sends. A polled one hands the
// system what it takes now.
bool Socket::queueRecords() {
  {
    platform::LockGuard guard(tlsLock_);
    bool queues;
    {
      platform::LockGuard queueGuard(lock_);  // the limit may change on the host's thread
      queues = isStream() && !isListening() && outbound_.queues();
    }
    if (!queues) return false;
    // A thread still writing from before the queue was chosen writes them.
    if (!tlsWriting_) appendRecordsToQueue();
  }
  flushQueue();
  return true;
}

// Under tlsLock_: the session's records join the send queue, which its
// drain sends. They take no room from the limit: the handshake must go on.
// False when memory ran out, which fails the sends.
bool Socket::appendRecordsToQueue() {
  tls::Bytes out = tls_->outgoing();
  if (out.size == 0) return true;
  platform::LockGuard guard(lock_);
  if (outbound_.failed()) {
    tls_->consumeOutgoing(out.size);  // nothing more goes
    return false;
  }
  if (!outbound_.reserve(out.size)) {
    failSends(platform::Failure::OUT_OF_MEMORY);
    return false;
  }
  const bool wasEmpty = outbound_.empty();
  outbound_.append(out.data, out.size);
  tls_->consumeOutgoing(out.size);
  if (hasReader()) {
    if (startSender())
      sendWork_.notifyAll();
    else
      failSends(platform::Failure::OUT_OF_MEMORY);
  } else if (wasEmpty) {
    notice();  // the wait watches it for room from now on
  }
  return true;
}

// A send through the queue: admitted for its plaintext, then its records
// join the queue, whole.
bool Socket::queueTlsSend(const std::uint8_t* bytes, std::size_t count) {
  {
    platform::LockGuard guard(tlsLock_);
    awaitWriterTurn();
    platform::Failure refused = refusedTlsSend();
    if (refused != platform::Failure::NONE) {
      noteFailure(refused);
      return false;
    }
    {
      platform::LockGuard queueGuard(lock_);
      if (!admitToQueue(count)) return false;
    }
    for (std::size_t done = 0; done < count;) {
      const std::size_t piece = smallest(count - done, TLS_SEND_PIECE);
      if (!tls_->write(bytes + done, piece) || !appendRecordsToQueue()) {
        noteFailure(tls_->failure() == platform::Failure::NONE ? lastFailure() : tls_->failure());
        return false;
      }
      done += piece;
    }
  }
  flushQueue();
  return true;
}

// A close_notify before the sending half closes, when the session is secure.
void Socket::closeTls() {
  if (!tlsBegun() || tlsStatus() != TlsStatus::SECURE) return;
  {
    platform::LockGuard guard(tlsLock_);
    awaitWriterTurn();
    tls_->close();
  }
  passRecordsOn();
}

}  // namespace scriptsock
