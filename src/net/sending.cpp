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

}  // namespace

bool sendBytes(Socket& socket, const std::uint8_t* bytes, std::size_t count, std::uint16_t port,
               const char* host) {
  if (socket.descriptor() == platform::NO_DESCRIPTOR || socket.isListening()) return false;
  bool sent = socket.isStream()
                  ? sendWhole(socket.descriptor(), bytes, count)
                  : platform::sendTo(socket.descriptor(), bytes, count, resolveAddress(host, port)) >= 0;
  if (!sent) socket.noteFailure(platform::lastFailure());
  return sent;
}

}  // namespace scriptsock
