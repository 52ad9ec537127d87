// The extension exports about queued datagrams: the size and sender of the
// one at the front of a socket's queue.
#include "host/guarded.h"
#include "host/results.h"
#include "net/address.h"
#include "scriptsock.h"

using namespace scriptsock;

namespace {
char datagramSenderText[ADDRESS_TEXT_SIZE];  // socDatagramAddress
}  // namespace

extern "C" {

double SCRIPTSOCK_CALL socDatagramSize(double handle) noexcept {
  return guarded(-1.0, [&] {
    Socket* socket = findSocket(handle);
    return socket == nullptr ? -1.0 : static_cast<double>(socket->frontDatagram().unread);
  });
}

const char* SCRIPTSOCK_CALL socDatagramAddress(double handle) noexcept {
  return guarded<const char*>(EMPTY_TEXT, [&]() -> const char* {
    Socket* socket = findSocket(handle);
    if (socket == nullptr) return EMPTY_TEXT;
    Socket::FrontDatagram front = socket->frontDatagram();
    if (front.unread == 0) return EMPTY_TEXT;
    formatAddress(front.sender, datagramSenderText);
    return datagramSenderText;
  });
}

double SCRIPTSOCK_CALL socDatagramPort(double handle) noexcept {
  return guarded(-1.0, [&] {
    Socket* socket = findSocket(handle);
    if (socket == nullptr) return -1.0;
    Socket::FrontDatagram front = socket->frontDatagram();
    return front.unread == 0 ? 0.0 : static_cast<double>(front.sender.port);
  });
}

}  // extern "C"
