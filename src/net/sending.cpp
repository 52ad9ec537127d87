// Sending on streams and datagram sockets.
#include "net/sending.h"

namespace scriptsock {
namespace {

bool sendWhole(platform::Descriptor descriptor, const std::uint8_t* bytes, std::size_t count) {
  // An empty send still makes one call, so that its failure is seen.
  std::size_t sent = 0;
  do {
    long n = platform::sendSome(descriptor, bytes + sent, count - sent);
    if (n < 0 || (n == 0 && sent < count)) return false;
    sent += static_cast<std::size_t>(n);
  } while (sent < count);
  return true;
}

// A datagram's destination: a name not found goes to 127.0.0.1, as it always
// has; text that is no address goes nowhere.
bool sendDatagram(Socket& socket, const std::uint8_t* bytes, std::size_t count, std::uint16_t port,
                  const char* host) {
  platform::Address remote;
  if (resolveAddress(host, port, remote) == Resolved::BAD_ADDRESS) {
    socket.noteFailure(platform::Failure::BAD_ADDRESS);
    return false;
  }
  if (platform::sendTo(socket.descriptor(), bytes, count, remote) >= 0) return true;
  socket.noteFailure(platform::lastFailure());
  return false;
}

}  // namespace

bool sendBytes(Socket& socket, const std::uint8_t* bytes, std::size_t count, std::uint16_t port,
               const char* host) {
  if (socket.isConnecting()) {
    socket.noteFailure(platform::Failure::NOT_CONNECTED);
    return false;
  }
  if (socket.descriptor() == platform::NO_DESCRIPTOR || socket.isListening()) return false;
  if (!socket.isStream()) return sendDatagram(socket, bytes, count, port, host);
  if (sendWhole(socket.descriptor(), bytes, count)) return true;
  socket.noteFailure(platform::lastFailure());
  return false;
}

}  // namespace scriptsock
