// IPv6 over ::1: clients given IPv6 text connect over IPv6, read their peer
// as RFC 5952 text, and IPv6 text that is malformed, or aimed at a socket
// that is IPv4, is refused as a bad address with nothing left open.
#include <string>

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

// The sandbox's hosts file gives these names. A name is looked up for its
// IPv4 addresses alone, as before: one with only an IPv6 address is a name
// not found, one with both connects over IPv4.
TEST_F(Ipv6Test, NamesAreLookedUpForIpv4AsBefore) {
  PlainSocket listener4 = PlainSocket::listenTcp("127.0.0.1");
  PlainSocket listener6 = PlainSocket::listenTcp("fd5c::6", listener4.port());  // the names' IPv6 address
  ASSERT_TRUE(listener4.valid() && listener6.valid());
  struct Case {
    const char* host;
    double status;  // once the connect that did not wait ended
    const char* reason;
  } cases[] = {
      {"four.sandbox.test", 1, ""},
      {"both.sandbox.test", 1, ""},
      {"six.sandbox.test", 0, "name not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    double h = x.socCreate(SF_NOWAIT, listener4.port(), text(c.host));
    ASSERT_GT(h, 0);
    eventually([&] { return e.socStatus(h) != CONNECTING; }, 5000);
    EXPECT_EQ(e.socStatus(h), c.status);
    EXPECT_STREQ(e.socError(h), c.reason);
    if (c.status == 1) {
      EXPECT_TRUE(listener4.accept(2000).valid());
      EXPECT_STREQ(x.socIpAddress(h), "127.0.0.1");
    }
    EXPECT_EQ(x.socDestroy(h), 1);
  }
  EXPECT_FALSE(listener6.accept(100).valid());  // nothing came over IPv6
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
