// Address and connectivity queries.
#include "net/address_queries.h"

#include <cstring>

namespace scriptsock {

// The whole name, however long the platform lets it be; its lookup goes
// through the failures remembered for sends, so a dead resolver stalls once.
bool localHostAddress(char text[ADDRESS_TEXT_SIZE]) {
  char name[platform::HOST_NAME_ROOM];
  std::uint8_t ip[4];
  if (!platform::localHostName(name, sizeof name) || !lookUpName(name, ip)) return false;
  formatDotted(ip, text);
  return true;
}

bool socketPeerAddress(Socket& socket, char text[ADDRESS_TEXT_SIZE]) {
  if (!socket.isStream()) {
    socket.copyLastSender(text);
    return true;
  }
  platform::Address peer;
  if (socket.descriptor() == platform::NO_DESCRIPTOR || !platform::peerAddress(socket.descriptor(), peer))
    return false;
  formatAddress(peer, text);
  return true;
}

int socketAddressFamily(Socket& socket) {
  if (socket.descriptor() == platform::NO_DESCRIPTOR) return 0;
  platform::Address address{};
  const bool known = (socket.isStream() && platform::peerAddress(socket.descriptor(), address)) ||
                     platform::localAddress(socket.descriptor(), address);
  if (!known) return 0;
  if (address.family == platform::Family::IPV4 || isMappedIpv4(address.ip)) return 4;
  return 6;
}

bool connectedToInternet() { return platform::internetConnected(); }

}  // namespace scriptsock
