// Library sockets of every threaded kind, each with its reader thread shown
// to be receiving, for the programs that end the library or the process while
// readers wait in their receives.
#pragma once

#include <cstdint>

#include "support/library_host.h"
#include "support/peer.h"

namespace testhost {

// A threaded UDP socket; a threaded listener, a library client of it and the
// connection it accepted; a library client of a plain listener. The plain
// ends are the caller's to keep.
struct ThreadedSet {
  double udp = -1, listener = -1, client = -1, accepted = 0, peerClient = -1;
  std::uint16_t udpPort = 0, listenPort = 0;
  PlainSocket peerListener, peerConnection, udpSender;
};

// Opens the set and has each reader deliver once, waiting up to 2 s for it:
// nullptr when every reader has delivered, else what failed first.
const char* openThreadedSet(LibraryHost& host, ThreadedSet& s);

}  // namespace testhost
