// Address and connectivity queries.
#include "util/address_queries.h"

#include <cstring>

namespace scriptsock {

bool localHostAddress(char text[DOTTED_TEXT_SIZE]) {
  // Room for any host name: Windows documents 256 bytes as always enough, and
  // Linux names have at most 64 characters. A 16-byte area would make every
  // longer name, common on Linux, look like a host without an address.
  char name[256];
  std::uint8_t ip[4];
  if (!platform::localHostName(name, sizeof name) || !platform::lookUpName(name, ip)) return false;
  formatDotted(ip, text);
  return true;
}

bool socketPeerAddress(Socket& socket, char text[DOTTED_TEXT_SIZE]) {
  if (!socket.isStream()) {
    socket.copyLastSender(text);
    return true;
  }
  platform::Address peer;
  if (socket.descriptor() == platform::NO_DESCRIPTOR || !platform::peerAddress(socket.descriptor(), peer))
    return false;
  formatDotted(peer.ip, text);
  return true;
}

bool connectedToInternet() { return platform::internetConnected(); }

}  // namespace scriptsock
