// IPv6 listeners and datagram sockets (SF_IPV6): dual-stack unless
// OPT_V6ONLY, IPv4 peers read as dotted quads and IPv6 ones as RFC 5952
// text, sends to either family, IPv6 multicast, and the input they refuse.
// Plain sockets of both families are the peers.
#include <string>

#include "ext/extension_fixture.h"

namespace testhost {
namespace {

constexpr double OPT_V6ONLY = 10;

class DualStackTest : public ExtensionTest {
 protected:
  void SetUp() override {
    ExtensionTest::SetUp();
    family = reinterpret_cast<RealOf1>(host.find("socAddressFamily"));
    datagramAddress = reinterpret_cast<TextOf1>(host.find("socDatagramAddress"));
    datagramPort = reinterpret_cast<RealOf1>(host.find("socDatagramPort"));
    datagramSize = reinterpret_cast<RealOf1>(host.find("socDatagramSize"));
    ASSERT_TRUE(family && datagramAddress && datagramPort && datagramSize);
  }
  // The defaults outlive a test's sockets.
  void TearDown() override { e.socOption(0, OPT_V6ONLY, 0); }

  // A datagram queued on `h`, read whole, as "BYTES from ADDRESS:PORT".
  std::string nextDatagram(double h) {
    if (!waitQueued(h, 1)) return "nothing";
    std::string from =
        std::string(datagramAddress(h)) + ":" + std::to_string(static_cast<long>(datagramPort(h)));
    return x.socReceiveString(h, 0, datagramSize(h)) + std::string(" from ") + from;
  }

  RealOf1 family = nullptr;
  TextOf1 datagramAddress = nullptr;
  RealOf1 datagramPort = nullptr;
  RealOf1 datagramSize = nullptr;
};

std::string from(const char* address, std::uint16_t port) {
  return std::string(address) + ":" + std::to_string(port);
}

TEST_F(DualStackTest, AListenerTakesClientsOfBothFamilies) {
  for (double flags : {SF_LISTEN + SF_IPV6, SF_LISTEN + SF_IPV6 + SF_THREADED}) {
    SCOPED_TRACE(flags);
    std::uint16_t port = 0;
    double listener = openOnFreePort(flags, "", port);
    ASSERT_GT(listener, 0) << e.socError(0);
    EXPECT_EQ(family(listener), 6);
    const struct {
      const char* client;
      const char* reads;
      double family;
    } cases[] = {{"127.0.0.1", "127.0.0.1", 4}, {"::1", "::1", 6}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.client);
      PlainSocket peer = PlainSocket::connectTcp(port, c.client);
      ASSERT_TRUE(peer.valid());
      double accepted = acceptWithin(listener, 3000);
      ASSERT_GT(accepted, 0);
      EXPECT_STREQ(x.socIpAddress(accepted), c.reads);
      EXPECT_EQ(family(accepted), c.family);
      EXPECT_EQ(x.socSendToken(accepted, text("hi\n"), 0, text("")), 1);
      EXPECT_EQ(peer.receive(3), "hi\n");
      ASSERT_TRUE(peer.sendAll("yo\n"));
      EXPECT_TRUE(waitQueued(accepted, 3));
      EXPECT_STREQ(x.socReceiveToken(accepted, text("\n")), "yo");
      EXPECT_EQ(x.socDestroy(accepted), 1);
    }
    EXPECT_EQ(x.socDestroy(listener), 1);
  }
}

// Bound to ::1, or made IPv6 only, a listener has no IPv4 address to take a
// client on; OPT_V6ONLY is taken at the bind, from the defaults.
TEST_F(DualStackTest, AListenerWithoutIpv4RefusesIpv4Clients) {
  struct Case {
    const char* what;
    double flags;
    const char* host;
    double v6only;
  } cases[] = {
      {"bound to ::1", SF_LISTEN + SF_IPV6 + SF_BIND, "::1", 0},
      {"bound to [::1]", SF_LISTEN + SF_IPV6 + SF_BIND, "[::1]", 0},
      {"IPv6 only", SF_LISTEN + SF_IPV6, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(e.socOption(0, OPT_V6ONLY, c.v6only), 1);
    std::uint16_t port = 0;
    double listener = openOnFreePort(c.flags, c.host, port);
    ASSERT_GT(listener, 0) << e.socError(0);
    EXPECT_FALSE(PlainSocket::connectTcp(port, "127.0.0.1").valid());
    PlainSocket peer = PlainSocket::connectTcp(port, "::1");
    ASSERT_TRUE(peer.valid());
    double accepted = acceptWithin(listener, 3000);
    ASSERT_GT(accepted, 0);
    EXPECT_STREQ(x.socIpAddress(accepted), "::1");
    EXPECT_EQ(x.socDestroy(listener), 1);
  }
}

// The value a socket was bound with is the one it keeps; sockets that are
// not IPv6 listeners or datagram sockets have no such option.
TEST_F(DualStackTest, V6onlyIsTakenAtTheBindAndKept) {
  for (double v6only : {0.0, 1.0}) {
    SCOPED_TRACE(v6only);
    ASSERT_EQ(e.socOption(0, OPT_V6ONLY, v6only), 1);
    std::uint16_t port = 0;
    double udp6 = openOnFreePort(SF_UDP + SF_IPV6, "", port);
    double listener6 = openOnFreePort(SF_LISTEN + SF_IPV6, "", port);
    ASSERT_GT(udp6, 0);
    ASSERT_GT(listener6, 0);
    // Set explicitly: Windows and Wine make IPv6 sockets IPv6 only by default.
    EXPECT_EQ(optionOf(udp6, Probe::V6ONLY, true), v6only);
    for (double h : {udp6, listener6}) {
      EXPECT_EQ(e.socOption(h, OPT_V6ONLY, v6only), 1);
      EXPECT_EQ(e.socOption(h, OPT_V6ONLY, 1 - v6only), 0);
    }
    EXPECT_EQ(optionOf(udp6, Probe::V6ONLY, true), v6only);
    EXPECT_EQ(x.socDestroy(udp6), 1);
    EXPECT_EQ(x.socDestroy(listener6), 1);
  }
  PlainSocket peer;
  double client = connectClient(SF_IPV6, peer);  // a client's family is its address's
  ASSERT_GT(client, 0);
  EXPECT_EQ(family(client), 4);
  std::uint16_t port = 0;
  double others[] = {client, openOnFreePort(SF_UDP, "", port), openOnFreePort(SF_LISTEN, "", port)};
  for (double h : others) {
    ASSERT_GT(h, 0);
    for (double value : {0.0, 1.0}) EXPECT_EQ(e.socOption(h, OPT_V6ONLY, value), 0) << h;
  }
  for (double value : {2.0, -1.0}) EXPECT_EQ(e.socOption(0, OPT_V6ONLY, value), 0) << value;
}

// Either direction, with a plain peer of either family; a queue of datagrams
// from both families keeps each one's sender.
TEST_F(DualStackTest, DatagramsToAndFromBothFamilies) {
  for (double flags : {SF_UDP + SF_IPV6, SF_UDP + SF_IPV6 + SF_THREADED}) {
    SCOPED_TRACE(flags);
    std::uint16_t port = 0;
    double udp = openOnFreePort(flags, "", port);
    ASSERT_GT(udp, 0) << e.socError(0);
    EXPECT_EQ(family(udp), 6);
    PlainSocket peer4 = PlainSocket::bindUdp("127.0.0.1");
    PlainSocket peer6 = PlainSocket::bindUdp("::1");
    ASSERT_TRUE(peer4.valid() && peer6.valid());
    const struct {
      const char* address;
      PlainSocket& peer;
    } peers[] = {{"127.0.0.1", peer4}, {"::1", peer6}};
    for (const auto& p : peers) {
      SCOPED_TRACE(p.address);
      ASSERT_TRUE(p.peer.sendTo("ping", port, p.address));
      EXPECT_EQ(nextDatagram(udp), "ping from " + from(p.address, p.peer.port()));
      EXPECT_STREQ(x.socIpAddress(udp), p.address);
      // A reply to the text read back; IPv4 goes out mapped.
      ASSERT_EQ(x.socSendToken(udp, text("pong"), p.peer.port(), x.socIpAddress(udp)), 1) << e.socError(udp);
      std::string bytes, sender;
      std::uint16_t senderPort = 0;
      ASSERT_TRUE(p.peer.receiveDatagram(bytes, 3000, &sender, &senderPort));
      EXPECT_EQ(bytes, "pong");
      EXPECT_EQ(sender, p.address);
      EXPECT_EQ(senderPort, port);
    }
    ASSERT_TRUE(peer4.sendTo("four", port, "127.0.0.1"));
    ASSERT_TRUE(peer6.sendTo("six", port, "::1"));
    ASSERT_TRUE(peer4.sendTo("four again", port, "127.0.0.1"));
    ASSERT_TRUE(waitQueued(udp, 17));
    EXPECT_EQ(nextDatagram(udp), "four from " + from("127.0.0.1", peer4.port()));
    EXPECT_EQ(nextDatagram(udp), "six from " + from("::1", peer6.port()));
    EXPECT_EQ(nextDatagram(udp), "four again from " + from("127.0.0.1", peer4.port()));
    EXPECT_EQ(x.socDestroy(udp), 1);
  }
}

TEST_F(DualStackTest, AnIpv6OnlyDatagramSocketCannotSendToIpv4) {
  ASSERT_EQ(e.socOption(0, OPT_V6ONLY, 1), 1);
  std::uint16_t port = 0;
  double udp = openOnFreePort(SF_UDP + SF_IPV6, "", port);
  ASSERT_GT(udp, 0);
  PlainSocket peer4 = PlainSocket::bindUdp("127.0.0.1");
  EXPECT_EQ(x.socSendToken(udp, text("x"), peer4.port(), text("127.0.0.1")), 0);
  EXPECT_STRNE(e.socError(udp), "");
  std::string bytes;
  EXPECT_FALSE(peer4.receiveDatagram(bytes, 200));
}

// Nothing is opened for input an IPv6 socket cannot take, nor for an IPv6
// group on an IPv4 socket; a send to such text sends nothing.
TEST_F(DualStackTest, InputOfTheOtherFamilyIsABadAddress) {
  double udp6 = x.socCreate(SF_UDP + SF_IPV6, freePort(), text(""));
  ASSERT_GT(udp6, 0);
  PlainSocket peer6 = PlainSocket::bindUdp("::1");
  const int before = openDescriptorCount();
  struct Case {
    double flags;
    const char* host;
  } cases[] = {
      {SF_LISTEN + SF_IPV6 + SF_BIND, "127.0.0.1"},
      {SF_UDP + SF_IPV6 + SF_BIND, "127.0.0.1"},
      {SF_UDP + SF_IPV6 + SF_BIND, "localhost"},
      {SF_UDP + SF_IPV6 + SF_BIND, "1::2::3"},
      {SF_UDP + SF_IPV6 + SF_MULTICAST, "239.255.77.1"},
      {SF_UDP + SF_IPV6 + SF_MULTICAST, "ff05::1::2"},
      {SF_UDP + SF_IPV6 + SF_MULTICAST, "group-by-name"},
      {SF_UDP + SF_IPV6 + SF_MULTICAST, ""},
      {SF_UDP + SF_MULTICAST, "ff05::5c:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " flags " + std::to_string(static_cast<int>(c.flags)));
    EXPECT_EQ(x.socCreate(c.flags, freePort(), text(c.host)), -1);
    EXPECT_STREQ(e.socError(0), "bad address");
  }
  for (const char* destination : {"1::2::3", "[::1", "::1%no-such-interface9"}) {
    SCOPED_TRACE(destination);
    EXPECT_EQ(x.socSendToken(udp6, text("x"), peer6.port(), text(destination)), 0);
    EXPECT_STREQ(e.socError(udp6), "bad address");
  }
  std::string bytes;
  EXPECT_FALSE(peer6.receiveDatagram(bytes, 100));
  EXPECT_LE(openDescriptorCount(), before + (ON_WINDOWS ? WINDOWS_HANDLE_SLACK : 0));
}

// The sandbox routes IPv6 groups over its veth pair; a member's sender is
// that link's address with its scope.
TEST_F(DualStackTest, Ipv6MulticastBothWays) {
  for (const char* group : {"ff05::5c:1", "ff02::5c:2"}) {
    SCOPED_TRACE(group);
    std::uint16_t port = 0;
    double member = openOnFreePort(SF_UDP + SF_MULTICAST + SF_IPV6, group, port);
    ASSERT_GT(member, 0) << e.socError(0);
    EXPECT_EQ(family(member), 6);
    PlainSocket sender = PlainSocket::bindUdp("::");
    ASSERT_TRUE(sender.sendTo("to the group", port, group));
    ASSERT_TRUE(waitQueued(member, 12));
    EXPECT_EQ(std::string(datagramAddress(member)).rfind("fe80::", 0), 0u) << datagramAddress(member);
    EXPECT_EQ(datagramPort(member), sender.port());
    EXPECT_STREQ(x.socReceiveString(member, 0, 12), "to the group");

    const std::uint16_t memberPort = freePort();
    PlainSocket plainMember = PlainSocket::bindUdp("::", memberPort);
    ASSERT_TRUE(plainMember.joinGroup(group));
    ASSERT_EQ(x.socSendToken(member, text("from the library"), memberPort, text(group)), 1)
        << e.socError(member);
    std::string bytes;
    ASSERT_TRUE(plainMember.receiveDatagram(bytes, 3000));
    EXPECT_EQ(bytes, "from the library");
    EXPECT_EQ(x.socDestroy(member), 1);
  }
}

// A group's scope names the interface to join on: here the one the
// sandbox's groups are routed over, as its sender's scope tells.
TEST_F(DualStackTest, AGroupsScopeNamesTheInterface) {
  const char* group = "ff02::5c:4";
  std::uint16_t port = 0;
  double member = openOnFreePort(SF_UDP + SF_MULTICAST + SF_IPV6, group, port);
  ASSERT_GT(member, 0) << e.socError(0);
  PlainSocket sender = PlainSocket::bindUdp("::");
  ASSERT_TRUE(sender.sendTo("first", port, group));
  ASSERT_TRUE(waitQueued(member, 5));
  const std::string from = datagramAddress(member);
  const std::size_t percent = from.find('%');
  ASSERT_NE(percent, std::string::npos) << from;
  EXPECT_EQ(x.socDestroy(member), 1);

  const std::string scoped = group + from.substr(percent);
  double scopedMember = openOnFreePort(SF_UDP + SF_MULTICAST + SF_IPV6, scoped.c_str(), port);
  ASSERT_GT(scopedMember, 0) << scoped << " " << e.socError(0);
  ASSERT_TRUE(sender.sendTo("second", port, group));
  ASSERT_TRUE(waitQueued(scopedMember, 6));
  EXPECT_STREQ(x.socReceiveString(scopedMember, 0, 6), "second");
  // No interface has this name.
  EXPECT_EQ(x.socCreate(SF_UDP + SF_MULTICAST + SF_IPV6, freePort(), text("ff02::5c:4%no-such-interface9")),
            -1);
  EXPECT_STREQ(e.socError(0), "bad address");
}

TEST_F(DualStackTest, MulticastOptionsActAsHopsAndLoop) {
  std::uint16_t port = 0;
  double member = openOnFreePort(SF_UDP + SF_MULTICAST + SF_IPV6, "ff05::5c:3", port);
  double plain = openOnFreePort(SF_UDP + SF_IPV6, "", port);
  for (double h : {member, plain}) {
    ASSERT_GT(h, 0);
    EXPECT_EQ(optionOf(h, Probe::MULTICAST_LOOP_IPV6, true), 1);  // on from the start, as for IPv4
    ASSERT_EQ(e.socOption(h, OPT_MULTICAST_TTL, 7), 1);
    EXPECT_EQ(optionOf(h, Probe::MULTICAST_HOPS_IPV6, true), 7);
    ASSERT_EQ(e.socOption(h, OPT_MULTICAST_LOOP, 0), 1);
    EXPECT_EQ(optionOf(h, Probe::MULTICAST_LOOP_IPV6, true), 0);
  }
}

}  // namespace
}  // namespace testhost
