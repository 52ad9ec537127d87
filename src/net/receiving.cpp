// The receive pump and the reads.
#include "net/receiving.h"

#include <cstring>

namespace scriptsock {
namespace {

bool pumps(const Socket& socket) {
  return socket.descriptor != platform::NO_DESCRIPTOR && !socket.isListening() && !socket.isThreaded();
}

long pendingBytes(const Socket& socket) {
  return platform::pendingBytes(
      socket.descriptor, socket.isStream() ? platform::SocketKind::STREAM : platform::SocketKind::DATAGRAM);
}

enum class Outcome { DELIVERED, DROPPED, FAILED };

// One receive on the host's thread, queued. An oversized datagram is dropped
// whole and the socket goes on; any other failure ends the pump. `count`
// gets the bytes delivered.
Outcome receiveOnce(Socket& socket, std::size_t length, platform::Address& sender, std::size_t& count) {
  std::uint8_t area[RECEIVE_CHUNK];
  platform::Received received = platform::receiveFrom(socket.descriptor, area, length);
  count = received.count;
  if (received.status == platform::ReceiveStatus::OVERSIZED) return Outcome::DROPPED;
  if (received.status == platform::ReceiveStatus::FAILED) {
    socket.setInput(socket.isStream() ? InputState::ENDED : InputState::FAILING);
    return Outcome::FAILED;
  }
  if (socket.isStream() && received.count == 0) socket.setInput(InputState::ENDED);
  if (!socket.isStream()) socket.setInput(InputState::OPEN);
  socket.deliver(area, received.count, nullptr);
  sender = received.sender;
  return Outcome::DELIVERED;
}

Outcome receiveOnce(Socket& socket, std::size_t length, platform::Address& sender) {
  std::size_t count = 0;
  return receiveOnce(socket, length, sender, count);
}

// Receives the `pending` bytes a stream reported, a chunk at a time. They are
// all there already, so asking again after each chunk, as for datagrams,
// would only double the calls. False when a receive failed or the stream ended.
bool receivePendingStream(Socket& socket, std::size_t pending, platform::Address& sender) {
  while (pending > 0) {
    std::size_t count = 0;
    std::size_t length = pending < RECEIVE_CHUNK ? pending : RECEIVE_CHUNK;
    if (receiveOnce(socket, length, sender, count) == Outcome::FAILED || count == 0) return false;
    pending -= count < pending ? count : pending;
  }
  return true;
}

// For a waiting token read: waits up to one retry pause for input; false
// when none can come any more.
bool awaitUnthreadedInput(Socket& socket) {
  if (!pumps(socket) || socket.input != InputState::OPEN) return false;
  if (!platform::waitReadable(socket.descriptor, TOKEN_RETRY_MS)) return true;
  if (pendingBytes(socket) > 0) return true;
  // Readable with nothing pending: a stream's end or an error, or an empty
  // datagram. Receiving it, which cannot wait now, tells which.
  pumpInbound(socket, true);
  return socket.input == InputState::OPEN;
}

// Input reaches a threaded socket only through its reader thread, which a
// listener never has.
bool readerMayDeliver(const Socket& socket) {
  return socket.isThreaded() && !socket.isListening() && socket.input == InputState::OPEN &&
         socket.descriptor != platform::NO_DESCRIPTOR;
}

void copyToken(Socket& socket, char* dest, std::size_t capacity, std::size_t found,
               std::size_t delimiterLength) {
  std::size_t length = found <= capacity ? found : capacity;
  socket.inbound.take(reinterpret_cast<std::uint8_t*>(dest), length);
  dest[length] = '\0';
  // A token longer than the area is handed out in pieces: the delimiter stays
  // until the last piece.
  if (length == found) socket.inbound.discard(delimiterLength);
}

}  // namespace

void pumpInbound(Socket& socket, bool wait) {
  if (!pumps(socket)) return;
  platform::Address sender{};
  bool received = false;
  Outcome outcome = Outcome::DELIVERED;
  if (wait) {
    outcome = receiveOnce(socket, RECEIVE_CHUNK, sender);
    received = outcome == Outcome::DELIVERED;
  }
  for (long pending = outcome == Outcome::FAILED ? 0 : pendingBytes(socket); pending > 0;
       pending = pendingBytes(socket)) {
    if (socket.isStream()) {
      if (!receivePendingStream(socket, static_cast<std::size_t>(pending), sender)) break;
      continue;
    }
    // One datagram per count, always into the whole area: a shorter length
    // would cut it, and the count may stand in for an empty datagram, or a
    // longer one may have come since it was taken.
    outcome = receiveOnce(socket, RECEIVE_CHUNK, sender);
    if (outcome == Outcome::FAILED) break;
    received = received || outcome == Outcome::DELIVERED;
  }
  // The sender of the last datagram delivered, also when a failure ended the pump.
  if (received && socket.has(SF_UDP)) formatDotted(sender.ip, socket.peerText);
}

void pumpForRead(Socket& socket) {
  bool wait = socket.has(SF_BLOCKING) && pumps(socket) && socket.inbound.empty();
  pumpInbound(socket, wait);
}

bool readBytes(Socket& socket, std::uint8_t* dest, std::uint32_t count) {
  pumpForRead(socket);
  // Too few already, without the lock: the count can only be behind an
  // append under way, and failing then is what the read would do a moment
  // earlier. Spares the reader thread a contended lock while a script polls.
  if (count > socket.inbound.publishedSize()) return false;
  platform::LockGuard guard(socket.lock);
  std::size_t wanted = count == 0 ? socket.inbound.size() : count;
  if (socket.inbound.size() < wanted) return false;
  if (dest == nullptr)
    socket.inbound.discard(wanted);
  else
    socket.inbound.take(dest, wanted);
  return true;
}

bool readUntil(Socket& socket, char* dest, std::size_t capacity, const char* delimiter) {
  const auto* pattern = reinterpret_cast<const std::uint8_t*>(delimiter);
  const std::size_t length = std::strlen(delimiter);
  const bool waits = socket.has(SF_BLOCKING);
  std::size_t from = 0;  // positions before it hold no match
  for (;;) {
    pumpInbound(socket, false);
    {
      platform::LockGuard guard(socket.lock);
      std::size_t found = socket.inbound.find(pattern, length, from);
      if (found != InboundQueue::NOT_FOUND) {
        copyToken(socket, dest, capacity, found, length);
        return true;
      }
      std::size_t queued = socket.inbound.size();
      from = queued >= length ? queued - length + 1 : 0;
      if (waits && readerMayDeliver(socket)) {
        // The reader appends under this lock, so no arrival slips past.
        socket.arrival.waitFor(socket.lock, TOKEN_RETRY_MS);
        continue;
      }
    }
    if (!waits || socket.isThreaded() || !awaitUnthreadedInput(socket)) break;
  }
  dest[0] = '\0';
  return false;
}

std::size_t queuedBytes(Socket& socket) { return socket.inbound.publishedSize(); }

}  // namespace scriptsock
