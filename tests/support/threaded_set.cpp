// Opens a ThreadedSet step by step, each step named for the failure report.
#include "support/threaded_set.h"

#include "support/flags.h"
#include "support/timing.h"

namespace testhost {

const char* openThreadedSet(LibraryHost& host, ThreadedSet& s) {
  Exports& x = host.x;
  s.udpPort = freePort();
  s.udp = x.socCreate(SF_UDP + SF_THREADED, s.udpPort, text(""));
  if (s.udp <= 0) return "threaded UDP socket opens";

  s.listener = listenOnSomeFreePort(host, SF_LISTEN + SF_THREADED, s.listenPort);
  if (s.listener <= 0) return "threaded listener opens";
  s.client = x.socCreate(SF_THREADED, s.listenPort, text("127.0.0.1"));
  if (s.client <= 0) return "threaded client connects to the library's listener";
  s.accepted = acceptWithin(x, s.listener, 2000);
  if (s.accepted <= 0) return "the listener accepts the client within 2 s";

  s.peerListener = PlainSocket::listenTcp();
  if (!s.peerListener.valid()) return "plain listener opens";
  s.peerClient = x.socCreate(SF_THREADED, s.peerListener.port(), text("127.0.0.1"));
  if (s.peerClient <= 0) return "threaded client connects to a plain listener";
  s.peerConnection = s.peerListener.accept(2000);
  if (!s.peerConnection.valid()) return "plain listener accepts";
  s.udpSender = PlainSocket::bindUdp();

  // Each reader thread delivers once, so each is known to be running.
  if (!s.peerConnection.sendAll("abc")) return "plain peer sends";
  if (!s.udpSender.sendTo("u", s.udpPort)) return "plain UDP sends";
  if (x.socSendToken(s.client, text("c"), 0, text("")) != 1) return "client sends to the accepted connection";
  if (x.socSendToken(s.accepted, text("a"), 0, text("")) != 1)
    return "accepted connection sends to the client";
  bool delivered = eventually(
      [&] {
        return x.socPeek(s.peerClient, 0, 3) == 1 && x.socPeek(s.udp, 0, 1) == 1 &&
               x.socPeek(s.accepted, 0, 1) == 1 && x.socPeek(s.client, 0, 1) == 1;
      },
      2000);
  return delivered ? nullptr : "every reader thread delivers within 2 s";
}

}  // namespace testhost
