// socOption and socLocalPort, each option seen in effect; and the two
// changes to opening: listeners restart at once, multicast members share.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ext/extension_fixture.h"

namespace testhost {
namespace {

using OptionTest = ExtensionTest;
using LocalPortTest = ExtensionTest;
using PortSharingTest = ExtensionTest;

struct PlatformCase {
  const char* what;
  bool datagram;
  double option;
  double value;
  Probe probe;
  long expected;   // as getsockopt reads it
  long slack = 0;  // Linux keeps time limits in clock ticks of up to 10 ms
};

TEST_F(OptionTest, EachOptionReachesThePlatformSocket) {
  const PlatformCase cases[] = {
      {"no-delay on", false, OPT_NODELAY, 1, Probe::NODELAY, 1},
      {"no-delay off", false, OPT_NODELAY, 0, Probe::NODELAY, 0},
      {"keep-alive on", false, OPT_KEEPALIVE, 1, Probe::KEEPALIVE, 1},
      {"multicast TTL", true, OPT_MULTICAST_TTL, 7, Probe::MULTICAST_TTL, 7},
      {"multicast TTL 0", true, OPT_MULTICAST_TTL, 0, Probe::MULTICAST_TTL, 0},
      {"multicast loop off", true, OPT_MULTICAST_LOOP, 0, Probe::MULTICAST_LOOP, 0},
      {"broadcast on", true, OPT_BROADCAST, 1, Probe::BROADCAST, 1},
      {"send limit", false, OPT_SEND_TIMEOUT, 1.5, Probe::SEND_TIMEOUT_MS, 1500, 10},
      {"send limit, rounded up", true, OPT_SEND_TIMEOUT, 0.0001, Probe::SEND_TIMEOUT_MS, 1, 10},
  };
  PlainSocket listener = PlainSocket::listenTcp();
  for (const PlatformCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Once on a socket, once as the default of the next one made.
    for (bool asDefault : {false, true}) {
      SCOPED_TRACE(asDefault ? "default" : "socket");
      if (asDefault) {
        ASSERT_EQ(e.socOption(0, c.option, c.value), 1);
      }
      double h = c.datagram ? x.socCreate(SF_UDP, freePort(), text(""))
                            : x.socCreate(0, listener.port(), text("127.0.0.1"));
      ASSERT_GT(h, 0);
      PlainSocket accepted = c.datagram ? PlainSocket() : listener.accept();
      if (!asDefault) {
        ASSERT_EQ(e.socOption(h, c.option, c.value), 1);
      }
      long seen = optionOf(h, c.probe, c.datagram);
      EXPECT_GE(seen, c.expected);
      EXPECT_LE(seen, c.expected + c.slack);
      EXPECT_EQ(x.socDestroy(h), 1);
    }
  }
}

TEST_F(OptionTest, AcceptedConnectionsTakeTheirListenersOptions) {
  std::uint16_t port = 0;
  double listener = listenOnSomeFreePort(SF_LISTEN, port);
  ASSERT_EQ(e.socOption(listener, OPT_NODELAY, 1), 1);
  ASSERT_EQ(e.socOption(listener, OPT_SEND_TIMEOUT, 2), 1);
  PlainSocket client = PlainSocket::connectTcp(port);
  double accepted = acceptWithin(listener, 2000);
  ASSERT_GT(accepted, 0);
  EXPECT_EQ(optionOf(accepted, Probe::NODELAY, false), 1);
  EXPECT_EQ(optionOf(accepted, Probe::SEND_TIMEOUT_MS, false), 2000);
}

TEST_F(OptionTest, RefusalsChangeNothing) {
  PlainSocket peer;
  double tcp = connectClient(0, peer);
  double udp = x.socCreate(SF_UDP, freePort(), text(""));
  double udpListening = x.socCreate(SF_UDP + SF_LISTEN, freePort(), text(""));  // a datagram socket still
  ASSERT_GT(tcp, 0);
  ASSERT_GT(udp, 0);
  ASSERT_GT(udpListening, 0);
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  const double INF = std::numeric_limits<double>::infinity();
  struct Refused {
    double handle, option, value;
  } cases[] = {
      {tcp, OPT_MULTICAST_TTL, 4},
      {tcp, OPT_BROADCAST, 1},
      {tcp, OPT_MULTICAST_LOOP, 0},
      {udp, OPT_NODELAY, 1},
      {udp, OPT_KEEPALIVE, 1},
      {udpListening, OPT_NODELAY, 1},
      {udpListening, OPT_KEEPALIVE, 1},
      {tcp, OPT_CONNECT_TIMEOUT, 1},
      {tcp, OPT_NODELAY, 2},
      {tcp, OPT_NODELAY, -1},
      {udp, OPT_MULTICAST_TTL, 256},
      {udp, OPT_MULTICAST_TTL, -1},
      {tcp, OPT_QUEUE_LIMIT, 1023},
      {tcp, OPT_QUEUE_LIMIT, 1e12},
      {tcp, OPT_SEND_TIMEOUT, -1},
      {tcp, OPT_SEND_TIMEOUT, NaN},
      {tcp, OPT_SEND_TIMEOUT, INF},
      {0, OPT_CONNECT_TIMEOUT, -2},
      {0, OPT_CONNECT_TIMEOUT, 1e9},
      {tcp, 0, 1},
      {tcp, 10, 1},
      {0, -1, 1},
      {udp, NaN, 1},
  };
  for (const Refused& c : cases)
    EXPECT_EQ(e.socOption(c.handle, c.option, c.value), 0) << c.handle << " " << c.option << " " << c.value;
  EXPECT_EQ(optionOf(tcp, Probe::NODELAY, false), 0);
  for (double h : {99.0, -1.0, 0.5, NaN}) EXPECT_EQ(e.socOption(h, OPT_NODELAY, 1), -1) << h;
  // A refused default reaches no later socket either.
  PlainSocket listener = PlainSocket::listenTcp();
  double later = x.socCreate(0, listener.port(), text("127.0.0.1"));
  EXPECT_EQ(optionOf(later, Probe::NODELAY, false), 0);
}

// The largest queue limit is one the process can hold beside its host: half a
// GiB, but a quarter of one in a 32-bit process, whose address space has no
// block of the storage half a GiB needs. On sockets and as the default alike.
TEST_F(OptionTest, TheLargestQueueLimitIsOneThisTargetCanHold) {
  const double largest = sizeof(void*) == 4 ? 268435456 : 536870912;
  PlainSocket peer;
  double tcp = connectClient(0, peer);
  double udp = x.socCreate(SF_UDP, freePort(), text(""));
  ASSERT_GT(tcp, 0);
  ASSERT_GT(udp, 0);
  for (double h : {tcp, udp, 0.0}) {
    EXPECT_EQ(e.socOption(h, OPT_QUEUE_LIMIT, largest + 1), 0) << h;
    EXPECT_EQ(e.socOption(h, OPT_QUEUE_LIMIT, largest), 1) << h;
  }
  EXPECT_EQ(e.socOption(0, OPT_QUEUE_LIMIT, 8 << 20), 1);
}

// Options are looked up by code: no code between or beyond them may reach a
// socket's set of values or the defaults, whatever kind the socket is.
TEST_F(OptionTest, CodesThatNameNoOptionAreRefusedEverywhere) {
  PlainSocket peer;
  double tcp = connectClient(0, peer);
  double udp = x.socCreate(SF_UDP, freePort(), text(""));
  std::uint16_t port = 0;
  double listener = listenOnSomeFreePort(SF_LISTEN, port);
  ASSERT_GT(tcp, 0);
  ASSERT_GT(udp, 0);
  ASSERT_GT(listener, 0);
  const double codes[] = {0, 12, 13, 255, 256, 4096, 65536, 2147483647.0, 4294967295.0, -2, -2147483648.0};
  for (double handle : {0.0, tcp, udp, listener}) {
    for (double code : codes) {
      EXPECT_EQ(e.socOption(handle, code, 1), 0) << handle << " " << code;
      EXPECT_EQ(e.socOption(handle, code, 0), 0) << handle << " " << code;
    }
  }
  // The known options still answer as they did.
  EXPECT_EQ(e.socOption(0, OPT_NODELAY, 0), 1);
  EXPECT_EQ(e.socOption(tcp, OPT_NODELAY, 1), 1);
  EXPECT_EQ(e.socOption(udp, OPT_BROADCAST, 1), 1);
  EXPECT_EQ(e.socOption(listener, OPT_KEEPALIVE, 1), 1);
  EXPECT_EQ(optionOf(tcp, Probe::NODELAY, false), 1);
}

TEST_F(OptionTest, AnAcceptedConnectionTakesItsListenersQueueLimit) {
  constexpr double LIMIT = 4096;
  for (double flags : {SF_LISTEN, SF_LISTEN + SF_THREADED}) {
    SCOPED_TRACE(flags);
    std::uint16_t port = 0;
    double listener = listenOnSomeFreePort(flags, port);
    ASSERT_GT(listener, 0);
    ASSERT_EQ(e.socOption(listener, OPT_QUEUE_LIMIT, LIMIT), 1);
    // The listener's, not the defaults of the time of the accept.
    ASSERT_EQ(e.socOption(0, OPT_QUEUE_LIMIT, 2048), 1);
    PlainSocket client = PlainSocket::connectTcp(port);
    double accepted = acceptWithin(listener, 2000);
    ASSERT_GT(accepted, 0);
    ASSERT_TRUE(client.sendAll(std::string(20000, 'q')));
    EXPECT_TRUE(waitQueued(accepted, LIMIT));
    sleepMilliseconds(100);
    EXPECT_EQ(x.socPeek(accepted, VT_STRING, LIMIT + 1), 0);
    EXPECT_EQ(receiveString(accepted, 1000).size(), 1000u);
    EXPECT_EQ(x.socDestroy(accepted), 1);
    EXPECT_EQ(x.socDestroy(listener), 1);
    ASSERT_EQ(e.socOption(0, OPT_QUEUE_LIMIT, 8 << 20), 1);
  }
}

// Requests sent in two pieces, each answered once both have arrived: the
// time of each round trip, in milliseconds, or nothing when one failed. With
// Nagle's algorithm the second piece waits for the acknowledgement of the
// first, which the peer delays (at least 40 ms on Linux) while it holds its
// answer. The first rounds warm the connection up and are not counted: a new
// connection acknowledges at once for a while.
std::vector<double> splitRoundTripsMs(Exports& x, double h, PlainSocket& server, int count) {
  constexpr int WARM_UP = 8;
  Background echo([&] {
    for (int i = 0; i < WARM_UP + count; ++i) {
      if (server.receive(4, 10000).size() != 4 || !server.sendAll("k")) return;
    }
  });
  std::vector<double> rounds;
  for (int i = 0; i < WARM_UP + count; ++i) {
    auto start = Clock::now();
    x.socSendToken(h, text("ab"), 0, nullptr);
    x.socSendToken(h, text("cd"), 0, nullptr);
    if (std::string(x.socReceiveString(h, 0, 1)) != "k") return {};
    if (i >= WARM_UP) rounds.push_back(exactMsSince(start));
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds;
}

TEST_F(OptionTest, NoDelaySendsTheSecondPieceAtOnce) {
  constexpr int ROUND_TRIPS = 24;
  PlainSocket nagleServer, quickServer;
  double nagle = connectClient(SF_BLOCKING, nagleServer);
  double quick = connectClient(SF_BLOCKING, quickServer);
  ASSERT_EQ(e.socOption(quick, OPT_NODELAY, 1), 1);
  std::vector<double> slow = splitRoundTripsMs(x, nagle, nagleServer, ROUND_TRIPS);
  std::vector<double> fast = splitRoundTripsMs(x, quick, quickServer, ROUND_TRIPS);
  ASSERT_EQ(slow.size(), static_cast<std::size_t>(ROUND_TRIPS));
  ASSERT_EQ(fast.size(), static_cast<std::size_t>(ROUND_TRIPS));
  // A busy machine only adds to a round trip. Nagle's rounds cannot beat the
  // peer's delayed acknowledgement, so their median stays at tens of
  // milliseconds; without Nagle nothing waits for a timer, and on a machine
  // however loaded some round trips come through without a wait of that size.
  const double slowMedian = slow[slow.size() / 2];
  const double fastest = fast.front();
  std::printf("Nagle: median %.1f ms; no-delay: fastest %.1f ms, median %.1f ms\n", slowMedian, fastest,
              fast[fast.size() / 2]);
  EXPECT_LT(fastest * 2, slowMedian) << "no-delay fastest " << fastest << " ms, Nagle median " << slowMedian
                                     << " ms";
}

TEST_F(OptionTest, ASendLimitEndsASendToAPeerThatNeverReads) {
  PlainSocket peer;
  double h = connectClient(0, peer);
  ASSERT_EQ(e.socOption(h, OPT_SEND_TIMEOUT, 0.5), 1);
  double b = x.bufferCreate();
  std::string mebibyte(1 << 20, 'z');
  // More than any loopback connection buffers: the send must block.
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(x.bufferAdd(b, VT_STRING, mebibyte.size(), text(mebibyte.c_str())), 1);
  auto start = Clock::now();
  EXPECT_EQ(x.socSendBuffer(h, b, 0, nullptr), 0);
  double spentMs = exactMsSince(start);
  EXPECT_STREQ(e.socError(h), "timed out");
  EXPECT_GE(spentMs, 400);
  EXPECT_LT(spentMs, 30000);
  EXPECT_EQ(x.socDestroy(h), 1);
}

TEST_F(OptionTest, TheQueueLimitIsPerSocket) {
  constexpr double LIMIT = 4096;
  // A polled and a threaded stream stop taking bytes at their limit and take
  // more once read down to half of it.
  // A reader thread may already wait in a receive with room for more when
  // the socket is made: its limit is set as the default beforehand.
  for (double flags : {0.0, SF_THREADED}) {
    SCOPED_TRACE(flags);
    PlainSocket peer;
    if (flags == SF_THREADED) {
      ASSERT_EQ(e.socOption(0, OPT_QUEUE_LIMIT, LIMIT), 1);
    }
    double h = connectClient(flags, peer);
    ASSERT_EQ(e.socOption(0, OPT_QUEUE_LIMIT, 8 << 20), 1);
    if (flags != SF_THREADED) {
      ASSERT_EQ(e.socOption(h, OPT_QUEUE_LIMIT, LIMIT), 1);
    }
    ASSERT_TRUE(peer.sendAll(std::string(20000, 'q')));
    ASSERT_TRUE(waitQueued(h, LIMIT));
    sleepMilliseconds(100);
    EXPECT_EQ(x.socPeek(h, VT_STRING, LIMIT + 1), 0);
    EXPECT_EQ(receiveString(h, 1000).size(), 1000u);
    EXPECT_EQ(x.socPeek(h, VT_STRING, LIMIT + 1), 0);  // above the low mark: still stopped
    EXPECT_EQ(receiveString(h, 1000).size(), 1000u);
    EXPECT_EQ(receiveString(h, 100).size(), 100u);  // 1996 left, under 2048
    EXPECT_TRUE(waitQueued(h, LIMIT));
    EXPECT_EQ(x.socDestroy(h), 1);
  }
  // A datagram socket drops what does not fit; the default limit holds the rest.
  ASSERT_EQ(e.socOption(0, OPT_QUEUE_LIMIT, 2048), 1);
  std::uint16_t port = freePort();
  double u = x.socCreate(SF_UDP, port, text(""));
  ASSERT_EQ(e.socOption(0, OPT_QUEUE_LIMIT, 8 << 20), 1);
  double roomy = x.socCreate(SF_UDP, freePort(), text(""));
  PlainSocket sender = PlainSocket::bindUdp();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender.sendTo(std::string(1000, 'a' + i), port));
  ASSERT_TRUE(waitQueued(u, 2000));
  sleepMilliseconds(50);
  EXPECT_EQ(x.socPeek(u, VT_STRING, 2001), 0);
  EXPECT_EQ(receiveString(u, 1000), std::string(1000, 'a'));
  EXPECT_EQ(receiveString(u, 1000), std::string(1000, 'b'));
  auto roomyPort = static_cast<std::uint16_t>(e.socLocalPort(roomy));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender.sendTo(std::string(1000, 'a' + i), roomyPort));
  EXPECT_TRUE(waitQueued(roomy, 3000));
}

TEST_F(LocalPortTest, GivesThePortEachSocketIsBoundTo) {
  double udp = x.socCreate(SF_UDP, 0, text(""));
  auto udpPort = static_cast<std::uint16_t>(e.socLocalPort(udp));
  ASSERT_GT(udpPort, 0);
  PlainSocket sender = PlainSocket::bindUdp();
  ASSERT_TRUE(sender.sendTo("here", udpPort));
  EXPECT_TRUE(waitQueued(udp, 4));

  std::uint16_t fixed = freePort();
  double named = x.socCreate(SF_UDP + SF_THREADED, fixed, text(""));
  EXPECT_EQ(e.socLocalPort(named), fixed);

  double listener = x.socCreate(SF_LISTEN, 0, text(""));
  auto listenerPort = static_cast<std::uint16_t>(e.socLocalPort(listener));
  ASSERT_GT(listenerPort, 0);
  PlainSocket client = PlainSocket::connectTcp(listenerPort);
  ASSERT_TRUE(client.valid());
  double accepted = acceptWithin(listener, 2000);
  EXPECT_EQ(e.socLocalPort(accepted), listenerPort);

  PlainSocket peer;
  double outgoing = connectClient(0, peer);
  EXPECT_GT(e.socLocalPort(outgoing), 0);
  EXPECT_NE(e.socLocalPort(outgoing), peer.port());

  const double NaN = std::numeric_limits<double>::quiet_NaN();
  for (double h : {0.0, 99.0, NaN}) EXPECT_EQ(e.socLocalPort(h), -1) << h;
}

#if !defined(_WIN32)
// POSIX listeners only: on Windows the same option would let another socket
// take a live port, and a listener there keeps today's behaviour.
TEST_F(PortSharingTest, AListenerRestartsAtOnceOnItsPort) {
  std::uint16_t port = 0;
  double listener = listenOnSomeFreePort(SF_LISTEN, port);
  ASSERT_GT(listener, 0);
  PlainSocket client = PlainSocket::connectTcp(port);
  double accepted = acceptWithin(listener, 2000);
  ASSERT_GT(accepted, 0);
  // The library's end closes first, so its port holds the TIME_WAIT.
  EXPECT_EQ(x.socDestroy(accepted), 1);
  EXPECT_TRUE(client.peerClosed());
  client.close();
  EXPECT_EQ(x.socDestroy(listener), 1);
  double again = x.socCreate(SF_LISTEN, port, text(""));
  EXPECT_GT(again, 0) << e.socError(0);
  EXPECT_EQ(x.socCreate(SF_LISTEN, port, text("")), -1);  // a live listener still owns it
}
#endif

TEST_F(PortSharingTest, TwoMulticastMembersOnOnePortBothReceive) {
  std::uint16_t port = freePort();
  double first = x.socCreate(SF_UDP + SF_MULTICAST, port, text("239.1.2.4"));
  double second = x.socCreate(SF_UDP + SF_MULTICAST + SF_THREADED, port, text("239.1.2.4"));
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0) << e.socError(0);
  PlainSocket sender = PlainSocket::bindUdp();
  ASSERT_TRUE(sender.sendTo("to both", port, "239.1.2.4"));
  EXPECT_TRUE(waitQueued(first, 7));
  EXPECT_TRUE(waitQueued(second, 7));
  EXPECT_EQ(receiveString(first, 7), "to both");
  EXPECT_EQ(receiveString(second, 7), "to both");
  // A plain datagram socket on a port still may not share it.
  double plain = x.socCreate(SF_UDP, freePort(), text(""));
  auto plainPort = e.socLocalPort(plain);
  EXPECT_EQ(x.socCreate(SF_UDP, plainPort, text("")), -1);
}

}  // namespace
}  // namespace testhost
