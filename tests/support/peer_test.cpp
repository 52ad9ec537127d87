// The plain-socket peer against itself, so that socket tests can trust their far end.
// Needs 127.0.0.2 and a multicast route on loopback: run in the test network namespace.
#include "support/peer.h"
#include "support/timing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace testhost {
namespace {

// Steps of 7 run through all 256 byte values, and i / 251 shifts the sequence so that it does not
// simply repeat every 256 bytes: s[0] is 0, s[1] is 7, but s[256] is (1792 + 1) & 0xff = 1. A
// block lost or put in the wrong place by a multiple of 256 therefore shows up in a comparison.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// Each member owns its descriptor, so the struct can be moved but not copied, and leaving scope
// closes server, client and listener in that order.
struct Pair {
  PlainSocket listener, client, server;
};

// One thread is enough because the system completes the connection from the listener's backlog
// before accept takes it. Failures are not reported here: they leave invalid sockets, which the
// callers must check for.
Pair connectedPair() {
  Pair p;
  p.listener = PlainSocket::listenTcp();
  p.client = PlainSocket::connectTcp(p.listener.port());
  p.server = p.listener.accept();
  return p;
}

TEST(PeerTcp, ConnectedPairCarriesBytesBothWays) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.listener.valid());
  EXPECT_NE(p.listener.port(), 0);
  ASSERT_TRUE(p.client.valid());
  ASSERT_TRUE(p.server.valid());

  ASSERT_TRUE(p.client.sendAll("hello"));
  EXPECT_EQ(p.server.receive(5), "hello");
  // The explicit length keeps the zero byte; built from the literal alone, the string would end
  // after "a".
  ASSERT_TRUE(p.server.sendAll(std::string("a\0b", 3)));
  EXPECT_EQ(p.client.receive(3), std::string("a\0b", 3));

  // More than one recv's worth, with every byte value.
  const std::string big = pattern(64 * 1024);
  // Nothing reads until sendAll returns, so the sockets' buffers must hold all 65536 bytes;
  // otherwise it gives up after its 5000 ms stall.
  ASSERT_TRUE(p.client.sendAll(big));
  EXPECT_EQ(p.server.receive(big.size()), big);
}

TEST(PeerTcp, ReceiveReturnsWhatArrivedWhenTimeRunsOut) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.server.valid());
  ASSERT_TRUE(p.client.sendAll("abc"));
  auto start = Clock::now();
  // Three of ten bytes arrive, so only the deadline ends the wait. The bounds below allow for
  // coarse timers, yet stay under the default 5000 ms.
  EXPECT_EQ(p.server.receive(10, 300), "abc");
  EXPECT_GE(msSince(start), 250);
  EXPECT_LT(msSince(start), 3000);
}

TEST(PeerTcp, WaitsGiveUpInsteadOfHanging) {
  PlainSocket listener = PlainSocket::listenTcp();
  ASSERT_TRUE(listener.valid());
  auto start = Clock::now();
  EXPECT_FALSE(listener.accept(200).valid());
  EXPECT_GE(msSince(start), 150);
  EXPECT_LT(msSince(start), 3000);

  // Nobody listens on a port that was just free.
  EXPECT_FALSE(PlainSocket::connectTcp(freePort()).valid());
  // The text fails to parse as IPv4, so this returns before a socket is made.
  EXPECT_FALSE(PlainSocket::connectTcp(listener.port(), "not an address").valid());
}

TEST(PeerTcp, PeerClosedSeesTheOtherSideClose) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.server.valid());
  // Comes before any data is sent because peerClosed reads and discards whatever it finds.
  EXPECT_FALSE(p.server.peerClosed(200));
  EXPECT_TRUE(p.server.silentFor(200));

  ASSERT_TRUE(p.client.sendAll("left over"));
  // silentFor only peeks, so "left over" stays queued for peerClosed to read past.
  EXPECT_FALSE(p.server.silentFor(1000));
  p.client.close();
  EXPECT_FALSE(p.client.valid());
  EXPECT_TRUE(p.server.peerClosed());  // reading past the left-over bytes
  // A closed stream carries no more data.
  EXPECT_TRUE(p.server.silentFor(200));
}

TEST(PeerTcp, ReceiveStopsEarlyWhenThePeerCloses) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.server.valid());
  ASSERT_TRUE(p.client.sendAll("bye"));
  p.client.close();
  auto start = Clock::now();
  // Returning well before the 4000 ms timeout shows that the close ended the wait, not the
  // deadline.
  EXPECT_EQ(p.server.receive(100, 4000), "bye");
  EXPECT_LT(msSince(start), 2000);
}

TEST(PeerUdp, DatagramsKeepBoundariesAndReportTheSender) {
  PlainSocket a = PlainSocket::bindUdp();
  PlainSocket b = PlainSocket::bindUdp();
  ASSERT_TRUE(a.valid());
  ASSERT_TRUE(b.valid());
  // Both sockets are open on the same address, so the system cannot have given them one port.
  EXPECT_NE(a.port(), b.port());

  ASSERT_TRUE(b.sendTo("one", a.port()));
  ASSERT_TRUE(b.sendTo("two", a.port()));
  std::string bytes, sender;
  ASSERT_TRUE(a.receiveDatagram(bytes, 5000, &sender));
  EXPECT_EQ(bytes, "one");
  EXPECT_EQ(sender, "127.0.0.1");
  ASSERT_TRUE(a.receiveDatagram(bytes));
  EXPECT_EQ(bytes, "two");

  auto start = Clock::now();
  EXPECT_FALSE(a.receiveDatagram(bytes, 200));
  EXPECT_GE(msSince(start), 150);
  EXPECT_TRUE(a.silentFor(100));
}

TEST(PeerUdp, SenderBoundToTheSecondAddressIsReportedAsSuch) {
  PlainSocket a = PlainSocket::bindUdp();
  PlainSocket other = PlainSocket::bindUdp("127.0.0.2");
  ASSERT_TRUE(a.valid());
  ASSERT_TRUE(other.valid());
  ASSERT_TRUE(other.sendTo("three", a.port()));
  std::string bytes, sender;
  ASSERT_TRUE(a.receiveDatagram(bytes, 5000, &sender));
  EXPECT_EQ(bytes, "three");
  // Skips only when the wrong sender was really seen; the payload has been checked by then.
  if (underWine() && sender == "127.0.0.1") {
    GTEST_SKIP() << "Wine binds this UDP socket to the wildcard address, so it sends from 127.0.0.1";
  }
  EXPECT_EQ(sender, "127.0.0.2");
}

TEST(PeerUdp, EmptyAndLargeDatagramsArrive) {
  PlainSocket a = PlainSocket::bindUdp();
  PlainSocket b = PlainSocket::bindUdp();
  ASSERT_TRUE(a.valid());
  ASSERT_TRUE(b.valid());

  // An empty datagram is still a datagram, not silence.
  ASSERT_TRUE(b.sendTo("", a.port()));
  // Returns false from the socket type alone, without reading, so the empty datagram is still
  // there for receiveDatagram.
  EXPECT_FALSE(a.silentFor(2000));
  std::string bytes = "stale";
  ASSERT_TRUE(a.receiveDatagram(bytes));
  EXPECT_EQ(bytes, "");

  // Fits in one IPv4 UDP datagram, whose payload ends at 65507 bytes, and in the 65536-byte
  // receive area.
  const std::string big = pattern(60000);
  ASSERT_TRUE(b.sendTo(big, a.port()));
  ASSERT_TRUE(a.receiveDatagram(bytes));
  EXPECT_EQ(bytes, big);
}

TEST(PeerUdp, SendingToAClosedPortDoesNotSpoilTheNextReceive) {
  PlainSocket a = PlainSocket::bindUdp();
  PlainSocket b = PlainSocket::bindUdp();
  ASSERT_TRUE(a.valid());
  ASSERT_TRUE(b.valid());
  ASSERT_TRUE(a.sendTo("nobody", freePort()));
  // Leaves time for the port-unreachable reply to come back before the good datagram is sent.
  sleepMilliseconds(100);
  ASSERT_TRUE(b.sendTo("somebody", a.port()));
  std::string bytes;
  ASSERT_TRUE(a.receiveDatagram(bytes));
  EXPECT_EQ(bytes, "somebody");
}

TEST(PeerUdp, MulticastReachesAMemberOnLoopback) {
  PlainSocket member = PlainSocket::bindUdp("0.0.0.0");
  ASSERT_TRUE(member.valid());
  ASSERT_TRUE(member.joinGroup("239.255.42.1"));
  // This address parses but is not multicast, so the system refuses it; "nonsense" already fails
  // at parsing.
  EXPECT_FALSE(member.joinGroup("127.0.0.1"));
  EXPECT_FALSE(member.joinGroup("nonsense"));

  PlainSocket sender = PlainSocket::bindUdp();
  ASSERT_TRUE(sender.sendTo("to the group", member.port(), "239.255.42.1"));
  std::string bytes, from;
  ASSERT_TRUE(member.receiveDatagram(bytes, 5000, &from));
  EXPECT_EQ(bytes, "to the group");
  EXPECT_EQ(from, "127.0.0.1");
}

TEST(PeerProcess, DescriptorCountFollowsOpenSockets) {
  (void)freePort();  // the first socket starts the platform's socket layer
  const int before = openDescriptorCount();
  ASSERT_GT(before, 0);

  {
    std::vector<PlainSocket> open;
    for (int i = 0; i < 50; ++i) {
      // Alternates 25 listeners with 25 UDP sockets. Growth of the vector moves them, so a
      // moved-from socket that still closed its descriptor would break the count.
      open.push_back(i % 2 ? PlainSocket::bindUdp() : PlainSocket::listenTcp());
      ASSERT_TRUE(open.back().valid());
    }
    EXPECT_GE(openDescriptorCount(), before + 50);
  }
  EXPECT_EQ(openDescriptorCount(), before);

  // Moving hands the socket over; assigning over one closes the old one.
  PlainSocket a = PlainSocket::bindUdp();
  const std::uint16_t port = a.port();
  PlainSocket b = std::move(a);
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.port(), port);
  EXPECT_EQ(openDescriptorCount(), before + 1);
  // The new socket is opened before the assignment closes the old one, so two exist for a moment
  // and the count ends at before + 1 again.
  b = PlainSocket::bindUdp();
  EXPECT_EQ(openDescriptorCount(), before + 1);
  b = PlainSocket();
  EXPECT_FALSE(b.valid());
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST(PeerProcess, FreePortCanBeListenedOn) {
  // freePort has closed its own probes on return, so the port is free but not reserved.
  const std::uint16_t port = freePort();
  ASSERT_NE(port, 0);
  PlainSocket listener = PlainSocket::listenTcp("127.0.0.1", port);
  ASSERT_TRUE(listener.valid());
  EXPECT_EQ(listener.port(), port);
}

TEST(PeerProcess, ThreadsSleepAndCpuTime) {
  EXPECT_GE(threadCount(), 1);

  auto start = Clock::now();
  sleepMilliseconds(100);
  EXPECT_GE(msSince(start), 90);

  // Spinning shows up as CPU time.
  const double cpuBefore = processCpuMilliseconds();
  start = Clock::now();
  volatile unsigned sink = 0;
  // The wall-clock limit ends the loop even if the CPU clock never advances, and the check below
  // then fails instead of the test hanging.
  while (processCpuMilliseconds() - cpuBefore < 50 && msSince(start) < 5000) {
    for (int i = 0; i < 100000; ++i) sink = sink + static_cast<unsigned>(i);
  }
  EXPECT_GE(processCpuMilliseconds() - cpuBefore, 50);
}

}  // namespace
}  // namespace testhost
