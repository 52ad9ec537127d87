// Unloading the library with sockets of every kind still open, polled and
// threaded, with bytes still queued and a connection still waiting to be
// accepted: each is closed (its ends end sees the close, its UDP port can be
// bound again), no thread or descriptor of it stays, and a fresh load starts
// from handle 1 again.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/flags.h"
#include "support/library_host.h"
#include "support/peer.h"
#include "support/timing.h"

namespace testhost {
namespace {

const int ROUNDS = 3;
const char* GROUP = "239.1.2.6";

struct FarEnds {
  std::vector<PlainSocket> streams;     // must see their connection closed
  std::vector<std::uint16_t> udpPorts;  // must be free again
  int sockets = 0;
};

// Every kind of socket, polled and threaded, each given bytes to hold.
void openEveryKind(LibraryHost& host, FarEnds& ends, PlainSocket& plainListener) {
  auto& x = host.x;
  PlainSocket sender = PlainSocket::bindUdp();
  for (double threaded : {0.0, SF_THREADED}) {
    double client = x.socCreate(threaded + SF_BLOCKING, plainListener.port(), text("127.0.0.1"));
    ASSERT_GT(client, 0);
    ++ends.sockets;
    ends.streams.push_back(plainListener.accept(2000));
    ASSERT_TRUE(ends.streams.back().sendAll("queued for the client"));

    std::uint16_t port = 0;
    double listener = listenOnSomeFreePort(host, SF_LISTEN + threaded, port);
    ASSERT_GT(listener, 0);
    ends.sockets += 2;  // with the connection it accepts
    ends.streams.push_back(PlainSocket::connectTcp(port));
    ASSERT_GT(acceptWithin(x, listener, 2000), 0);
    ASSERT_TRUE(ends.streams.back().sendAll("queued for the accepted one"));
    ends.streams.push_back(PlainSocket::connectTcp(port));  // never accepted
    ASSERT_TRUE(ends.streams.back().valid());

    for (double kind : {SF_UDP, SF_UDP + SF_MULTICAST}) {
      std::uint16_t udpPort = freePort();
      ASSERT_GT(x.socCreate(kind + threaded, udpPort, text(GROUP)), 0);
      ++ends.sockets;
      ends.udpPorts.push_back(udpPort);
      ASSERT_TRUE(sender.sendTo("queued datagram", udpPort, kind == SF_UDP ? "127.0.0.1" : GROUP));
    }
    double b = x.bufferCreate();
    ASSERT_EQ(x.bufferAdd(b, VT_DOUBLE, 1, nullptr), 1);
  }
  // Polled sockets take in what waits for them; threaded ones already have.
  sleepMilliseconds(50);
  for (double h = 1; h <= ends.sockets; ++h) x.socPeek(h, VT_STRING, 0);
}

TEST(UnloadWithOpenSockets, EveryKindIsClosedAndNothingStays) {
  PlainSocket plainListener = PlainSocket::listenTcp();
  ASSERT_TRUE(plainListener.valid());
  // Before counting: what the system keeps of the library's dependencies
  // and starts on the first thread (ThreadSanitizer's own, for one), and the
  // thread GoogleTest starts for a fatal-failure check on Windows.
  ASSERT_NO_FATAL_FAILURE({
    LibraryHost warm;
    ASSERT_EQ(warm.x.socCreate(SF_UDP + SF_THREADED, 0, text("")), 1);
  });
  sleepMilliseconds(50);
  const int threads = threadCount();
  const int descriptors = openDescriptorCount();
  for (int round = 1; round <= ROUNDS; ++round) {
    auto host = std::make_unique<LibraryHost>();
    ASSERT_TRUE(host->loaded());
    ASSERT_EQ(host->x.socCreate(SF_UDP, 0, text("")), 1);  // a fresh registry
    ASSERT_EQ(host->x.socDestroy(1), 1);
    FarEnds ends;
    ASSERT_NO_FATAL_FAILURE(openEveryKind(*host, ends, plainListener));
    auto start = Clock::now();
    host->unload();
    const double unloadMs = exactMsSince(start);
    host.reset();

    for (std::size_t i = 0; i < ends.streams.size(); ++i) EXPECT_TRUE(ends.streams[i].peerClosed(2000)) << i;
    for (std::uint16_t port : ends.udpPorts)
      EXPECT_TRUE(PlainSocket::bindUdp("127.0.0.1", port).valid()) << port;
    ends.streams.clear();
    const int descriptorLimit = descriptorsAllowed(descriptors, round);
    const ProcessCounts after = settledCounts(threads, descriptorLimit, 3000);
    const int threadsAfter = after.threads, descriptorsAfter = after.descriptors;
    std::printf(
        "round %d: unload with %d sockets open took %.2f ms; threads %d -> %d, descriptors %d -> %d\n", round,
        ends.sockets, unloadMs, threads, threadsAfter, descriptors, descriptorsAfter);
    EXPECT_EQ(threadsAfter, threads);
    EXPECT_LE(descriptorsAfter, descriptorLimit);
  }
}

}  // namespace
}  // namespace testhost
