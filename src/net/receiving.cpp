// The receive pump and the reads.
#include "net/receiving.h"

#include <cstring>

namespace scriptsock {
namespace {

bool pumps(const Socket& socket) {
  return socket.descriptor != platform::NO_DESCRIPTOR && !socket.isListening() && !socket.isThreaded();
}

enum class Outcome { DELIVERED, DROPPED, FAILED };

// One receive on the host's thread, queued. An oversized datagram is dropped
// whole and the socket goes on; any other failure ends the pump.
Outcome receiveOnce(Socket& socket, std::size_t length, platform::Address& sender) {
  std::uint8_t area[RECEIVE_CHUNK];
  platform::Received received = platform::receiveFrom(socket.descriptor, area, length);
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

// For a waiting token read: waits up to one retry pause for input; false
// when none can come any more.
bool awaitUnthreadedInput(Socket& socket) {
  if (!pumps(socket) || socket.input != InputState::OPEN) return false;
  if (!platform::waitReadable(socket.descriptor, TOKEN_RETRY_MS)) return true;
  if (platform::pendingBytes(socket.descriptor) > 0) return true;
  // Readable with nothing pending: a stream's end or an error, or an empty
  // datagram. Receiving it tells which.
  platform::Address sender;
  if (receiveOnce(socket, RECEIVE_CHUNK, sender) == Outcome::DELIVERED && socket.has(SF_UDP))
    formatDotted(sender.ip, socket.peerText);
  return socket.input == InputState::OPEN;
}

// Input reaches a threaded socket only through its reader thread, which a
// listener never has.
bool readerMayDeliver(const Socket& socket) {
  return socket.isThreaded() && !socket.isListening() && socket.input == InputState::OPEN &&
         socket.descriptor != platform::NO_DESCRIPTOR;
}

std::size_t copyToken(Socket& socket, char* dest, std::size_t capacity, std::size_t found,
                      std::size_t delimiterLength) {
  std::size_t length = found <= capacity ? found : capacity;
  socket.inbound.take(reinterpret_cast<std::uint8_t*>(dest), length);
  dest[length] = '\0';
  // A token longer than the area is handed out in pieces: the delimiter stays
  // until the last piece.
  if (length == found) socket.inbound.discard(delimiterLength);
  return length;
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
  for (long pending = outcome == Outcome::FAILED ? 0 : platform::pendingBytes(socket.descriptor); pending > 0;
       pending = platform::pendingBytes(socket.descriptor)) {
    std::size_t length = static_cast<std::size_t>(pending) < RECEIVE_CHUNK ? pending : RECEIVE_CHUNK;
    outcome = receiveOnce(socket, length, sender);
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

std::size_t queuedBytes(Socket& socket) {
  platform::LockGuard guard(socket.lock);
  return socket.inbound.size();
}

}  // namespace scriptsock
