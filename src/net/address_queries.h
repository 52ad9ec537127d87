// The dotted address of a socket's peer, of the last datagram's sender, or of
// the local host; and whether the machine is on the Internet.
#pragma once

#include "net/socket.h"

namespace scriptsock {

// Writes the local host's first IPv4 address; false when the name or its
// address cannot be had.
bool localHostAddress(char text[ADDRESS_TEXT_SIZE]);

// Datagram sockets: the last sender (empty before the first datagram), copied
// under the socket's lock. Other sockets: the connected peer; false when there
// is none, as for a listener.
bool socketPeerAddress(Socket& socket, char text[ADDRESS_TEXT_SIZE]);

// 4 or 6: a stream's peer's family (an IPv4 peer mapped into IPv6 is 4),
// else, as for a listener or datagram socket, the socket's own; 0 while a
// socket has no system socket (a connect under way, or one that failed).
int socketAddressFamily(Socket& socket);

// From local interface and route state alone: nothing is sent, no name looked up.
bool connectedToInternet();

}  // namespace scriptsock
