// IPv6 over ::1: clients given IPv6 text connect over IPv6, read their peer
// as RFC 5952 text, and IPv6 text that is malformed, or aimed at a socket
// that is IPv4, is refused as a bad address with nothing left open. Names
// connect over either family, racing their addresses.
#include <cstdio>
#include <string>
#include <vector>

#include "ext/extension_fixture.h"

namespace testhost {
namespace {

const double CONNECTING = 2;

using Ipv6Test = ExtensionTest;

TEST_F(Ipv6Test, ClientsGivenIpv6TextConnectOverIpv6) {
  PlainSocket listener = PlainSocket::listenTcp("::1");
  ASSERT_TRUE(listener.valid());
  struct Case {
    const char* host;
    double flags;
  } cases[] = {
      {"::1", 0},
      {"[::1]", 0},
      {"0:0:0:0:0:0:0:1", SF_THREADED},
      {"::1", SF_NOWAIT},  // the connect's own thread takes the same path
      {"[::1]", SF_NOWAIT + SF_THREADED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " flags " + std::to_string(static_cast<int>(c.flags)));
    double h = x.socCreate(c.flags, listener.port(), text(c.host));
    ASSERT_GT(h, 0) << e.socError(0);
    double status = CONNECTING;
    eventually([&] { return (status = e.socStatus(h)) != CONNECTING; }, 5000);
    ASSERT_EQ(status, 1) << e.socError(h);
    PlainSocket peer = listener.accept(2000);
    ASSERT_TRUE(peer.valid());
    EXPECT_STREQ(x.socIpAddress(h), "::1");
    EXPECT_EQ(x.socSendToken(h, text("ping\n"), 0, text("")), 1);
    EXPECT_EQ(peer.receive(5), "ping\n");
    ASSERT_TRUE(peer.sendAll("pong\n"));
    EXPECT_TRUE(waitQueued(h, 5));
    EXPECT_STREQ(x.socReceiveToken(h, text("\n")), "pong");
    EXPECT_EQ(x.socDestroy(h), 1);
  }
}

TEST_F(Ipv6Test, ARefusedIpv6ConnectSaysSo) {
  const std::uint16_t closed = freePort();
  EXPECT_EQ(x.socCreate(0, closed, text("::1")), -1);
  EXPECT_STREQ(e.socError(0), "connection refused");
  double h = x.socCreate(SF_NOWAIT, closed, text("::1"));
  ASSERT_GT(h, 0);
  eventually([&] { return e.socStatus(h) != CONNECTING; }, 5000);
  EXPECT_EQ(e.socStatus(h), 0);
  EXPECT_STREQ(e.socError(h), "connection refused");
}

// Malformed text is refused before anything is opened, by every kind of
// socket; well-formed IPv6 text is refused by the sockets that are IPv4.
TEST_F(Ipv6Test, Ipv6TextNoSocketCanTakeIsABadAddress) {
  PlainSocket listener = PlainSocket::listenTcp("::1");
  double udp = x.socCreate(SF_UDP, 0, text(""));
  ASSERT_GT(udp, 0);
  const int before = openDescriptorCount();
  const char* const malformed[] = {
      "1::2::3",           "::1::", "[::1", "::1]", "::g", "fe80::1%", "fe80::1%no-such-interface9",
      "::ffff:127.0.0.256"};
  for (const char* address : malformed) {
    SCOPED_TRACE(address);
    for (double flags : {0.0, SF_NOWAIT}) {
      EXPECT_EQ(x.socCreate(flags, listener.port(), text(address)), -1);
      EXPECT_STREQ(e.socError(0), "bad address");
    }
  }
  const char* const wellFormed[] = {"::1", "[::1]", "ff02::1", "::ffff:127.0.0.1"};
  for (const char* address : wellFormed) {
    SCOPED_TRACE(address);
    for (double kind : {SF_LISTEN + SF_BIND, SF_UDP + SF_BIND, SF_UDP + SF_MULTICAST}) {
      EXPECT_EQ(x.socCreate(kind, freePort(), text(address)), -1) << kind;
      EXPECT_STREQ(e.socError(0), "bad address") << kind;
    }
    EXPECT_EQ(x.socSendToken(udp, text("x"), listener.port(), text(address)), 0);
    EXPECT_STREQ(e.socError(udp), "bad address");
  }
  EXPECT_LE(openDescriptorCount(), before + (ON_WINDOWS ? WINDOWS_HANDLE_SLACK : 0));
}

// The sandbox's hosts file gives these names. A name is looked up for both
// families: each connects over a family it has where something listens,
// the one that refuses given up at once for the other, whichever comes first.
TEST_F(Ipv6Test, NamesConnectOverTheFamiliesTheyHave) {
  struct Case {
    const char* host;
    bool listen4, listen6;  // on 127.0.0.1 and on the names' IPv6 address, fd5c::6
    const char* peer;
  } cases[] = {
      {"four.sandbox.test", true, true, "127.0.0.1"},
      {"six.sandbox.test", true, true, "fd5c::6"},
      {"both.sandbox.test", true, false, "127.0.0.1"},
      {"both.sandbox.test", false, true, "fd5c::6"},
  };
  for (const Case& c : cases)
    for (double flags : {0.0, SF_NOWAIT}) {
      SCOPED_TRACE(std::string(c.host) + (c.listen4 ? " with IPv4" : "") + (c.listen6 ? " with IPv6" : "") +
                   (flags != 0 ? ", not waiting" : ""));
      const std::uint16_t port = freePort();
      PlainSocket listener4 = c.listen4 ? PlainSocket::listenTcp("127.0.0.1", port) : PlainSocket();
      PlainSocket listener6 = c.listen6 ? PlainSocket::listenTcp("fd5c::6", port) : PlainSocket();
      ASSERT_EQ(listener4.valid(), c.listen4);
      ASSERT_EQ(listener6.valid(), c.listen6);
      double h = x.socCreate(flags, port, text(c.host));
      ASSERT_GT(h, 0) << e.socError(0);
      eventually([&] { return e.socStatus(h) != CONNECTING; }, 5000);
      EXPECT_EQ(e.socStatus(h), 1) << e.socError(h);
      EXPECT_STREQ(e.socError(h), "");
      EXPECT_STREQ(x.socIpAddress(h), c.peer);
      PlainSocket& used = std::string(c.peer) == "127.0.0.1" ? listener4 : listener6;
      PlainSocket& unused = &used == &listener4 ? listener6 : listener4;
      EXPECT_TRUE(used.accept(2000).valid());
      if (unused.valid()) {
        EXPECT_FALSE(unused.accept(100).valid()) << "the other family was tried too";
      }
      EXPECT_EQ(x.socDestroy(h), 1);
    }
}

// Datagram sockets are IPv4: a send to a name takes its first IPv4 address,
// though the lookup lists an IPv6 one first, and a name with none goes to
// 127.0.0.1 as any name not found does.
TEST_F(Ipv6Test, SendsToNamesStayIpv4) {
  PlainSocket receiver = PlainSocket::bindUdp("127.0.0.1");
  ASSERT_TRUE(receiver.valid());
  double udp = x.socCreate(SF_UDP, 0, text(""));
  ASSERT_GT(udp, 0);
  for (const char* name :
       {"four.sandbox.test", "both.sandbox.test", "late6.sandbox.test", "six.sandbox.test"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(x.socSendToken(udp, text(name), receiver.port(), text(name)), 1) << e.socError(udp);
    std::string got;
    EXPECT_TRUE(receiver.receiveDatagram(got, 2000));
    EXPECT_EQ(got, name);
  }
}

// late6.sandbox.test lists first an IPv6 address whose packets the sandbox
// drops, then 127.0.0.1: the IPv4 attempt starts 250 ms into the first.
const char LATE6[] = "late6.sandbox.test";
// The IPv4 connect ends a few milliseconds after its start, 250 ms in
// (251-291 ms measured on every target, two loaded cores included). Without
// the race it would wait for the IPv6 attempt's whole limit, seconds: a
// bound of one second tells the two apart and never fails on a slow machine.
const long long LATE_FAMILY_MS = 1000;

class LateIpv6Test : public Ipv6Test {
 protected:
  void SetUp() override {
    Ipv6Test::SetUp();
    const std::vector<std::string> expected = {"2001:db8::7", "127.0.0.1"};
    ASSERT_EQ(addressesOf(LATE6), expected) << "the sandbox must list " << LATE6
                                            << "'s black-holed IPv6 address first, or nothing here is tested";
  }

  // The status once the connect of `h` ended, and after how long from `start`.
  double endOf(double h, Clock::time_point start, long long& tookMs, int timeoutMs = 10000) {
    eventually([&] { return e.socStatus(h) != CONNECTING; }, timeoutMs);
    tookMs = msSince(start);
    return e.socStatus(h);
  }
};

TEST_F(LateIpv6Test, ABlackHoledIpv6AddressGivesWayToIpv4) {
  PlainSocket listener = PlainSocket::listenTcp("127.0.0.1");
  ASSERT_TRUE(listener.valid());
  for (double flags : {0.0, SF_NOWAIT, SF_NOWAIT + SF_THREADED}) {
    SCOPED_TRACE("flags " + std::to_string(static_cast<int>(flags)));
    const auto start = Clock::now();
    double h = x.socCreate(flags, listener.port(), text(LATE6));
    ASSERT_GT(h, 0) << e.socError(0);
    long long tookMs = 0;
    EXPECT_EQ(endOf(h, start, tookMs), 1) << e.socError(h);
    std::printf("%s connected over IPv4 in %lld ms\n", LATE6, tookMs);
    EXPECT_LT(tookMs, LATE_FAMILY_MS);
    EXPECT_GE(tookMs, 200) << "the IPv6 attempt was not given its head start";
    EXPECT_STREQ(x.socIpAddress(h), "127.0.0.1");
    PlainSocket peer = listener.accept(2000);
    ASSERT_TRUE(peer.valid());
    EXPECT_EQ(x.socSendToken(h, text("ping\n"), 0, text("")), 1);
    EXPECT_EQ(peer.receive(5), "ping\n");
    EXPECT_EQ(x.socDestroy(h), 1);
  }
}

// With IPv4 refused, the IPv6 attempt is all that is left: the connect's
// limit covers the whole race, and without one a connect that does not wait
// still goes at once when destroyed, leaving nothing open. Every address
// refused, the reason is the last attempt's.
TEST_F(LateIpv6Test, ALimitOrADestroyEndsTheWholeRace) {
  const std::uint16_t closed = freePort();
  const int threads = settledThreadCount();
  const int descriptors = openDescriptorCount();
  ASSERT_EQ(e.socOption(0, OPT_CONNECT_TIMEOUT, 1), 1);
  for (double flags : {0.0, SF_NOWAIT}) {
    SCOPED_TRACE("flags " + std::to_string(static_cast<int>(flags)));
    const auto start = Clock::now();
    double h = x.socCreate(flags, closed, text(LATE6));
    long long tookMs = 0;
    if (flags == 0) {
      EXPECT_EQ(h, -1);
      tookMs = msSince(start);
      EXPECT_STREQ(e.socError(0), "timed out");
    } else {
      ASSERT_GT(h, 0);
      EXPECT_EQ(endOf(h, start, tookMs), 0);
      EXPECT_STREQ(e.socError(h), "timed out");
      x.socDestroy(h);
    }
    EXPECT_GE(tookMs, 900) << "it ended before its limit";
    EXPECT_LT(tookMs, 8000) << "the limit did not hold";
  }
  ASSERT_EQ(e.socOption(0, OPT_CONNECT_TIMEOUT, 0), 1);

  double doomed = x.socCreate(SF_NOWAIT, closed, text(LATE6));
  ASSERT_GT(doomed, 0);
  sleepMilliseconds(400);  // past the start of the IPv4 attempt
  EXPECT_EQ(e.socStatus(doomed), CONNECTING);
  const auto destroying = Clock::now();
  EXPECT_EQ(x.socDestroy(doomed), 1);
  EXPECT_LT(msSince(destroying), 500) << "socDestroy waited for the connect";
  ProcessCounts seen = settledCounts(threads, descriptorsAllowed(descriptors), 3000);
  EXPECT_EQ(seen.threads, threads);
  EXPECT_LE(seen.descriptors, descriptorsAllowed(descriptors));

  EXPECT_EQ(x.socCreate(0, closed, text("both.sandbox.test")), -1);
  EXPECT_STREQ(e.socError(0), "connection refused");
}

TEST_F(Ipv6Test, AddressFamilyNamesThePeersOrTheSocketsOwn) {
  const auto socAddressFamily = reinterpret_cast<RealOf1>(host.find("socAddressFamily"));
  ASSERT_NE(socAddressFamily, nullptr);
  PlainSocket listener6 = PlainSocket::listenTcp("::1");
  PlainSocket peer4;
  double client4 = connectClient(0, peer4);
  double client6 = x.socCreate(0, listener6.port(), text("::1"));
  std::uint16_t listenPort = 0;
  double listener = listenOnSomeFreePort(SF_LISTEN, listenPort);
  PlainSocket peer;
  double accepted = acceptClient(SF_LISTEN, peer);
  double udp = x.socCreate(SF_UDP, 0, text(""));
  double refused = x.socCreate(SF_NOWAIT, freePort(), text("::1"));
  eventually([&] { return e.socStatus(refused) != CONNECTING; }, 5000);
  const struct {
    const char* what;
    double handle;
    double family;
  } cases[] = {
      {"an IPv4 client", client4, 4}, {"an IPv6 client", client6, 6},
      {"a listener", listener, 4},    {"an accepted socket", accepted, 4},
      {"a datagram socket", udp, 4},  {"a connect that failed", refused, 0},
      {"no socket", 99, -1},          {"handle 0", 0, -1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.handle > 0 || c.family == -1) << c.what;
    EXPECT_EQ(socAddressFamily(c.handle), c.family) << c.what;
  }
  // A peer that went away leaves the socket's own family.
  peer4.reset();
  EXPECT_TRUE(eventually([&] { return e.socStatus(client4) == 0; }, 3000));
  EXPECT_EQ(socAddressFamily(client4), 4);
}

}  // namespace
}  // namespace testhost
