// Filling a socket's queue, by the pump on the host's thread or by the reader
// thread, through one receive step; and the reads that empty it.
#include "net/receiving.h"

#include <cstring>

#include "buffer/encoding.h"
#include "net/wait_signal.h"
#include "util/real.h"

namespace scriptsock {
namespace {

constexpr int BACKOFF_STEP_MS = 10;
constexpr int BACKOFF_LIMIT_MS = 200;
constexpr int ROOM_CHECK_MS = 1000;  // a paused reader looks again this often, should a wake go astray
// A datagram pump stops after this many: about what a system's default
// receive buffer holds of small datagrams when the pump begins.
constexpr std::size_t DATAGRAMS_PER_PUMP = 256;
std::size_t smallest(std::size_t a, std::size_t b) { return a < b ? a : b; }

// A receive's area holds no more than the default's full batch: large
// datagrams come fewer to a call. At least one, even where the queue's limit
// is below the longest datagram; the queue then keeps only those that fit.
constexpr std::size_t BATCH_AREA = platform::MOST_DATAGRAMS_PER_CALL * DEFAULT_DATAGRAM_SIZE;
std::size_t datagramBatch(std::size_t room, std::size_t longest) {
  const std::size_t batch = smallest(smallest(room, BATCH_AREA) / longest, platform::datagramsPerCall());
  return batch > 0 ? batch : 1;
}

// A read that must wait first looks for its input for a moment: a quick
// peer's answer often comes sooner than a sleeping thread is woken, and a
// look that ends empty costs about what the sleep and the wake would have.
// True when the socket became readable during the look.
bool readableSoon(platform::Descriptor descriptor) {
  const std::uint64_t window = platform::lookBeforeSleepMicroseconds();
  if (window == 0) return false;
  const std::uint64_t until = platform::monotonicMicroseconds() + window;
  do {
    if (platform::waitReadable(descriptor, 0)) return true;
  } while (platform::monotonicMicroseconds() < until);
  return false;
}

}  // namespace

// ---- the receive step -------------------------------------------------------

Socket::Outcome Socket::receiveStep(platform::Descriptor descriptor, std::size_t budget) {
  if (!isStream()) return receiveDatagrams(descriptor, Receive::WAITING);
  return tlsBegun() ? receiveTlsBytes(descriptor, budget) : receiveStreamBytes(descriptor, budget);
}

Socket::Outcome Socket::receiveStreamBytes(platform::Descriptor descriptor, std::size_t budget) {
  std::uint8_t* area;
  std::size_t wanted;
  {
    platform::LockGuard guard(lock_);
    wanted = smallest(inbound_.room(), budget);
    if (wanted == 0) return {Step::FULL, 0};
    area = inbound_.reserve(wanted);
  }
  if (area == nullptr) {
    // Out of memory: nothing has left the system; the stream ends with what it queued.
    noteFailure(platform::Failure::OUT_OF_MEMORY);
    endInput(InputState::ENDED);
    return {Step::ENDED, 0};
  }
  platform::Received received = platform::receiveFrom(descriptor, area, wanted);
  // TLS began while this receive waited: what it brought is the session's.
  if (received.status == platform::ReceiveStatus::DELIVERED && tlsBegun())
    return takeCiphertext(area, received.count);
  Outcome outcome = settle(received);
  if (outcome.step != Step::DELIVERED) return outcome;
  platform::LockGuard guard(lock_);
  inbound_.commit(received.count);
  announceArrival();
  return outcome;
}

// Several datagrams in one call where the platform allows, each given room
// for the longest the socket keeps (less would cut it) and a record, both
// reserved before the datagrams leave the system; no more of them than the
// limit has room for. A full queue leaves them to the system, which drops
// what its own buffer cannot hold.
Socket::Outcome Socket::receiveDatagrams(platform::Descriptor descriptor, Receive how) {
  std::uint8_t* area;
  std::size_t batch;
  std::size_t longest;  // fixed for this receive, should the script change it meanwhile
  std::uint8_t* dropArea;
  {
    platform::LockGuard guard(lock_);
    const std::size_t room = inbound_.room();
    if (room == 0) return {Step::FULL, 0};
    longest = inbound_.longestReceive();
    batch = datagramBatch(room, longest);
    area = inbound_.reserve(batch * longest, batch);
    dropArea = dropArea_.get();
  }
  std::uint8_t scratch[DEFAULT_DATAGRAM_SIZE];  // out of memory: one datagram is received and dropped
  bool reserved = area != nullptr;
  if (!reserved) {
    area = longest > sizeof scratch ? dropArea : scratch;
    batch = 1;
  }
  platform::Received results[platform::MOST_DATAGRAMS_PER_CALL];
  std::size_t count =
      platform::receiveDatagrams(descriptor, area, longest, results, batch, how == Receive::WAITING);
  if (count == 0) return settle(results[0]);
  Outcome outcome = queueDatagrams(area, longest, results, count, reserved);
  outcome.drained = count < batch;
  return outcome;
}

// Classifies what a receive that brought no datagram did, once for both fill
// paths; DELIVERED means bytes of a stream the caller is to commit.
Socket::Outcome Socket::settle(const platform::Received& received) {
  switch (received.status) {
    case platform::ReceiveStatus::OVERSIZED:
      noteFailure(platform::Failure::MESSAGE_TOO_LONG);
      return {Step::DROPPED, 0};
    case platform::ReceiveStatus::FAILED:
      if (!stopping_) noteFailure(received.failure);  // a stop's own wake is no failure
      if (isStream()) {
        endInput(InputState::ENDED);
        return {Step::ENDED, 0};
      }
      endInput(InputState::FAILING);
      return {Step::FAILED, 0};
    case platform::ReceiveStatus::NOTHING:
      return {Step::NOTHING, 0};
    case platform::ReceiveStatus::DELIVERED:
      break;
  }
  if (received.count == 0) {  // the peer closed: nothing more will come
    if (!stopping_) noteFailure(platform::Failure::CLOSED_BY_PEER);
    endInput(InputState::ENDED);
    return {Step::ENDED, 0};
  }
  return {Step::DELIVERED, received.count};
}

// Queues, in order, the datagrams a receive put one to each `stride` bytes of `area`.
Socket::Outcome Socket::queueDatagrams(std::uint8_t* area, std::size_t stride,
                                       const platform::Received* results, std::size_t count, bool reserved) {
  std::size_t packed = 0;
  std::size_t delivered = 0;
  platform::LockGuard guard(lock_);
  for (std::size_t i = 0; i < count; ++i) {
    const platform::Received& datagram = results[i];
    if (datagram.status == platform::ReceiveStatus::OVERSIZED) {
      noteFailure(platform::Failure::MESSAGE_TOO_LONG);
      continue;
    }
    if (!reserved || !inbound_.commitDatagram(area + i * stride, datagram.count, datagram.sender))
      continue;  // no room: dropped whole
    packed += datagram.count;
    ++delivered;
  }
  if (delivered == 0) return {Step::DROPPED, 0, count};
  announceArrival();
  return {Step::DELIVERED, packed, count};
}

// Under the lock, after bytes joined the queue or its input changed.
void Socket::announceArrival() {
  arrivals_.fetch_add(1);
  arrival_.notifyAll();
  notice();
  waitSignal.give();
}

void Socket::endInput(InputState state) {
  if (inbound_.state() == state) return;
  platform::LockGuard guard(lock_);
  inbound_.end(state);
  announceArrival();
}

// ---- the host thread's driver ----------------------------------------------

void Socket::pump(bool wait) {
  // A stream that ended (its peer closed, it failed, or memory ran out) stays
  // ended: what came after a gap must never be read.
  if (!isPumped() || (isStream() && inbound_.state() == InputState::ENDED)) return;
  if (tlsBegun()) {
    pumpTls(wait);
    return;
  }
  const platform::Descriptor descriptor = this->descriptor();
  if (wait) {
    readableSoon(descriptor);  // the receive below sleeps when nothing came
    Outcome first = receiveStep(descriptor, STREAM_RECEIVE_AREA);
    if (first.step != Step::DELIVERED && first.step != Step::DROPPED) return;
    // A stream receive that did not fill its area took all the system held:
    // asking for the count now would cost a call (a round trip under Wine)
    // to learn of nothing, or of bytes the next read collects anyway.
    if (isStream() && first.count < STREAM_RECEIVE_AREA) return;
  }
  if (isStream()) {
    // Those bytes are all there already: receive them, and no more, in one
    // call when they fit, since under Wine each call is a round trip.
    long pending = platform::pendingBytes(descriptor, kind());
    for (std::size_t left = pending > 0 ? static_cast<std::size_t>(pending) : 0; left > 0;) {
      Outcome outcome = receiveStep(descriptor, left);
      if (outcome.step != Step::DELIVERED) return;
      left -= smallest(outcome.count, left);
    }
    return;
  }
  // Datagrams are asked for without waiting until none is there: one call
  // for several where the platform allows, where counting first would add one.
  // A call that brought fewer than it had room for took all the system held:
  // a script that keeps pace then pays one call a read, not two.
  for (std::size_t datagrams = 0; datagrams < DATAGRAMS_PER_PUMP;) {
    Outcome outcome = receiveDatagrams(descriptor, Receive::IF_READY);
    if (outcome.step == Step::NOTHING || outcome.step == Step::FAILED || outcome.step == Step::FULL) return;
    if (outcome.drained) return;
    datagrams += outcome.datagrams;
  }
}

// ---- the reader thread's driver --------------------------------------------

void Socket::readerLoop() {
  const platform::Descriptor descriptor = this->descriptor();  // fixed while the reader runs
  int failures = 0;
  while (!stopping_) {
    switch (receiveStep(descriptor, STREAM_RECEIVE_AREA).step) {
      case Step::DELIVERED:
      case Step::DROPPED:
        failures = 0;
        break;
      case Step::FULL:
        awaitRoom();
        break;
      case Step::FAILED:
      case Step::NOTHING:  // not from a receive that waits; should it come, no spinning on it
        backOff(++failures);
        break;
      case Step::ENDED:
        return;
    }
  }
}

// Waits, without the lock and without spinning, until the script has read
// the queue down to its low mark or the socket stops. A token read that
// waits for its delimiter learns first that none can join now.
void Socket::awaitRoom() {
  platform::LockGuard guard(lock_);
  arrival_.notifyAll();
  readerAwaitsRoom_ = true;
  while (inbound_.full() && !stopping_) room_.waitFor(lock_, ROOM_CHECK_MS);
  readerAwaitsRoom_ = false;
}

// Waits longer after each failure in a row, in short slices so that a stop
// is never kept waiting.
void Socket::backOff(int failures) {
  int pause = failures * BACKOFF_STEP_MS < BACKOFF_LIMIT_MS ? failures * BACKOFF_STEP_MS : BACKOFF_LIMIT_MS;
  for (int waited = 0; waited < pause && !stopping_; waited += BACKOFF_STEP_MS)
    platform::sleepMilliseconds(BACKOFF_STEP_MS);
}

// ---- reads --------------------------------------------------------------------

// Under the lock, after bytes were taken: a queue read down to its low mark
// takes bytes from the system again.
void Socket::wakeReaderIfRoom() {
  if (readerAwaitsRoom_ && !inbound_.full()) room_.notifyAll();
}

template <typename Dest>
bool Socket::readInto(Dest& dest, std::uint32_t count) {
  collectForRead(count);
  const std::uint32_t seen = arrivals();
  bool taken = takeBytes(dest, count);
  noteRead(taken, seen);
  return taken;
}

void Socket::collectForRead(std::uint32_t count) {
  // A stream's bytes can wait in the system while the queue has enough; a
  // datagram socket pumps every time, so that its last sender is current.
  bool enoughQueued = isStream() && count != 0 && count <= inbound_.publishedSize();
  if (isPumped() && !enoughQueued) pump(waitsOnReads() && inbound_.publishedSize() == 0);
}

namespace {

// The two places a read puts its bytes: an area (null discards) or a buffer's end.
bool takeFrom(Inbound& inbound, std::uint8_t* dest, std::size_t count) { return inbound.take(dest, count); }
bool takeFrom(Inbound& inbound, ByteStore& dest, std::size_t count) { return inbound.takeInto(dest, count); }

}  // namespace

template <typename Dest>
bool Socket::takeBytes(Dest& dest, std::uint32_t count) {
  // Too few already, without the lock: the count can only be behind an
  // append under way, and failing then is what the read would do a moment
  // earlier. Spares the reader thread a contended lock while a script polls.
  if (count > inbound_.publishedSize()) return false;
  // Without a reader thread only the host's thread touches the queue: a
  // typed read then costs no lock, about half of what it costs otherwise.
  if (!hasReader()) return takeFrom(inbound_, dest, count == 0 ? inbound_.size() : count);
  platform::LockGuard guard(lock_);
  if (!takeFrom(inbound_, dest, count == 0 ? inbound_.size() : count)) return false;
  wakeReaderIfRoom();
  return true;
}

// The two kinds of read: into an area, and onto a buffer's end.
template bool Socket::readInto(std::uint8_t*&, std::uint32_t);
template bool Socket::readInto(ByteStore&, std::uint32_t);

bool Socket::readUntil(char* dest, std::size_t capacity, const char* delimiter) {
  // Refused at once, neither receiving nor waiting: no wait could end with it.
  if (!inbound_.fitsDelimiter(delimiter)) {
    noteFailure(platform::Failure::DELIMITER_TOO_LONG);
    dest[0] = '\0';
    return false;
  }
  // A stream whose queue already holds the delimiter need not pump; a
  // datagram socket pumps first, so that its last sender is current.
  bool pumped = !isStream() && isPumped();
  if (pumped) pump(false);
  for (;;) {
    const std::uint32_t seen = arrivals();
    switch (takeQueuedToken(dest, capacity, delimiter)) {
      case Search::TAKEN:
        noteRead(true, seen);
        return true;
      case Search::AWAITED_READER:
        continue;
      case Search::NOT_QUEUED:
        if (fetchInputForToken(pumped)) continue;
        noteRead(false, seen);
        return false;
    }
  }
}

// The token, or a full queue's first piece; without them, a read that waits
// on a socket with a reader thread waits for its next arrival, under the
// lock it delivers under, so that none slips past.
Socket::Search Socket::takeQueuedToken(char* dest, std::size_t capacity, const char* delimiter) {
  platform::LockGuard guard(lock_);
  if (inbound_.takeToken(dest, capacity, delimiter)) {
    wakeReaderIfRoom();
    return Search::TAKEN;
  }
  if (!waitsOnReads() || !readerMayDeliver()) return Search::NOT_QUEUED;
  arrival_.waitFor(lock_, TOKEN_RETRY_MS);
  return Search::AWAITED_READER;
}

// Brings the system's bytes into the queue for a token read that did not
// find its delimiter: one pump that does not wait, then, for a read that
// waits, a wait for more. False when the read is to give up.
bool Socket::fetchInputForToken(bool& pumped) {
  if (!pumped && isPumped()) {
    pump(false);
    pumped = true;
    return true;
  }
  pumped = false;
  return waitsOnReads() && awaitPumpedInput();
}

// Input reaches a socket with a reader thread only through it, which a
// listener never has.
bool Socket::readerMayDeliver() const { return hasReader() && inbound_.state() == InputState::OPEN; }

// For a waiting token read: waits up to one retry pause for input; false
// when none can come any more.
bool Socket::awaitPumpedInput() {
  if (!isPumped() || inbound_.state() != InputState::OPEN) return false;
  if (!readableSoon(descriptor()) && !platform::waitReadable(descriptor(), TOKEN_RETRY_MS)) return true;
  if (platform::pendingBytes(descriptor(), kind()) > 0) return true;
  // Readable with nothing pending: a stream's end or an error, or an empty
  // datagram. Receiving it, which cannot wait now, tells which.
  pump(true);
  return inbound_.state() == InputState::OPEN;
}

void Socket::copyLastSender(char text[ADDRESS_TEXT_SIZE]) {
  platform::Address sender;
  bool known;
  {
    platform::LockGuard guard(lock_);  // the reader thread may rewrite it at any moment
    known = inbound_.lastSender(sender);
  }
  if (known)
    formatAddress(sender, text);
  else
    text[0] = '\0';
}

Socket::FrontDatagram Socket::frontDatagram() {
  if (isStream()) return {0, {}};
  // Without the lock: only this thread takes records away, so one seen stays.
  if (isPumped() && inbound_.publishedSize() == 0) pump(false);
  platform::LockGuard guard(lock_);
  return {inbound_.frontDatagramUnread(), inbound_.frontDatagramSender()};
}

// ---- what the exports ask --------------------------------------------------

double receiveValue(Socket& socket, std::uint32_t type) {
  std::uint8_t bytes[MAX_VALUE_SIZE];
  std::size_t size = valueSize(type);
  if (size == 0 || !socket.readBytes(bytes, static_cast<std::uint32_t>(size))) return 0.0;
  return decodeValue(type, bytes);
}

void receiveText(Socket& socket, std::int32_t count, char* text) {
  text[0] = '\0';
  if (count == 0) {
    socket.readBytes(nullptr, 0);  // empties the queue
    return;
  }
  // A negative count, as unsigned, asks for more than any queue holds: the
  // read pumps (and may wait) like any other, then takes nothing.
  auto length = count < 0
                    ? static_cast<std::uint32_t>(count)
                    : static_cast<std::uint32_t>(smallest(static_cast<std::size_t>(count), RECEIVE_CHUNK));
  if (socket.readBytes(reinterpret_cast<std::uint8_t*>(text), length)) text[length] = '\0';
}

std::int64_t receiveIntoBuffer(Socket& socket, std::int32_t count, ByteStore& buffer) {
  if (count < 0) {
    socket.noteFailure(platform::Failure::BAD_COUNT);
    return -1;
  }
  const std::size_t before = buffer.size();
  if (!socket.readBytes(buffer, static_cast<std::uint32_t>(count))) return 0;
  return static_cast<std::int64_t>(buffer.size() - before);
}

void receiveToken(Socket& socket, const char* delimiter, char* text) {
  socket.readUntil(text, RECEIVE_CHUNK, delimiter);
}

bool enoughQueued(Socket& socket, std::uint32_t type, double count) {
  socket.pump(false);
  const std::uint32_t seen = socket.arrivals();
  std::size_t queued = socket.queuedBytes();
  if (type != VT_STRING && valueSize(type) == 0) return false;  // no type: nothing was asked
  // Compared on the bits: a NaN count is never met and raises nothing.
  bool enough = type == VT_STRING ? reaches(queued, count) : queued >= valueSize(type);
  socket.noteRead(enough, seen);
  return enough;
}

}  // namespace scriptsock
