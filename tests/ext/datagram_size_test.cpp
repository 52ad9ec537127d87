// OPT_DATAGRAM_SIZE: a UDP socket keeps datagrams up to its size whole, on
// both fill paths and both families; without it the longest stays 1024; a
// raised size holds sends to it too.
#include <string>

#include "ext/extension_fixture.h"

namespace testhost {
namespace {

constexpr double OPT_DATAGRAM_SIZE = 11;
constexpr double LARGEST = 65507;

// Bytes that tell where in a datagram they are, so that a cut or a shift shows.
std::string patterned(std::size_t length, char first) {
  std::string bytes(length, ' ');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(first + (i * 7 + i / 251) % 26);
  return bytes;
}

class DatagramSizeTest : public ExtensionTest {
 protected:
  void SetUp() override {
    ExtensionTest::SetUp();
    datagramSize = reinterpret_cast<RealOf1>(host.find("socDatagramSize"));
    ASSERT_TRUE(datagramSize);
  }
  // The defaults outlive a test's sockets.
  void TearDown() override { e.socOption(0, OPT_DATAGRAM_SIZE, 1024); }

  // The front datagram, read whole in as many text reads as it takes.
  std::string nextDatagram(double h, std::size_t expected) {
    if (!waitQueued(h, static_cast<double>(expected))) return "nothing queued";
    auto size = static_cast<std::size_t>(datagramSize(h));
    std::string whole;
    while (whole.size() < size)
      whole += receiveString(h, size - whole.size() < 1024 ? size - whole.size() : 1024);
    return whole;
  }

  RealOf1 datagramSize = nullptr;
};

TEST_F(DatagramSizeTest, LargerDatagramsArriveWholeWithTheOption) {
  struct Case {
    const char* what;
    double flags;
    const char* peerAddress;
    bool asDefault;
  } cases[] = {
      {"polled IPv4, on the socket", SF_UDP, "127.0.0.1", false},
      {"threaded IPv4, from the defaults", SF_UDP + SF_THREADED, "127.0.0.1", true},
      {"threaded IPv4, on the socket", SF_UDP + SF_THREADED, "127.0.0.1", false},
      {"polled IPv6, on the socket", SF_UDP + SF_IPV6, "::1", false},
      {"threaded IPv6, from the defaults", SF_UDP + SF_IPV6 + SF_THREADED, "::1", true},
      {"IPv4 sender to a dual-stack socket", SF_UDP + SF_IPV6 + SF_THREADED, "127.0.0.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(e.socOption(0, OPT_DATAGRAM_SIZE, c.asDefault ? LARGEST : 1024), 1);
    std::uint16_t port = 0;
    double u = openOnFreePort(c.flags, "", port);
    ASSERT_GT(u, 0) << e.socError(0);
    PlainSocket sender = PlainSocket::bindUdp(c.peerAddress);
    if (!c.asDefault) {
      ASSERT_EQ(e.socOption(u, OPT_DATAGRAM_SIZE, LARGEST), 1);
      // A reader already waiting received with the old size: one datagram
      // brings it round to the new one.
      ASSERT_TRUE(sender.sendTo("wake", port, c.peerAddress));
      EXPECT_EQ(nextDatagram(u, 4), "wake");
    }
    const std::string large[] = {patterned(1200, 'a'), patterned(65507, 'A'), patterned(1025, 'k')};
    for (const std::string& datagram : large) ASSERT_TRUE(sender.sendTo(datagram, port, c.peerAddress));
    for (const std::string& datagram : large) {
      std::string got = nextDatagram(u, datagram.size());
      EXPECT_EQ(got.size(), datagram.size());
      EXPECT_TRUE(got == datagram) << "the datagram of " << datagram.size() << " bytes came changed";
    }
    EXPECT_STREQ(e.socError(u), "");
    EXPECT_EQ(x.socDestroy(u), 1);
  }
}

// The size is the longest kept: one byte more is dropped whole, as 1025 is
// without the option, and what follows still arrives.
TEST_F(DatagramSizeTest, ADatagramOverTheSizeIsDroppedAsTooLong) {
  struct Case {
    const char* what;
    double flags;
    double size;  // 0: never set
  } cases[] = {
      {"polled, never set", SF_UDP, 0},
      {"threaded, never set", SF_UDP + SF_THREADED, 0},
      {"polled, 1200", SF_UDP, 1200},
      {"polled, set back to 1024", SF_UDP, 1024},
      {"threaded, 1500", SF_UDP + SF_THREADED, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The defaults reach a threaded socket's first receive.
    if (c.size > 0) {
      ASSERT_EQ(e.socOption(0, OPT_DATAGRAM_SIZE, c.size == 1024 ? LARGEST : c.size), 1);
    }
    std::uint16_t port = 0;
    double u = openOnFreePort(c.flags, "", port);
    ASSERT_GT(u, 0) << e.socError(0);
    if (c.size == 1024) {
      ASSERT_EQ(e.socOption(u, OPT_DATAGRAM_SIZE, 1024), 1);
    }
    const auto longest = static_cast<std::size_t>(c.size > 0 ? c.size : 1024);
    PlainSocket sender = PlainSocket::bindUdp();
    ASSERT_TRUE(sender.sendTo(patterned(longest, 'a'), port));
    ASSERT_TRUE(sender.sendTo(patterned(longest + 1, 'b'), port));
    ASSERT_TRUE(sender.sendTo("last", port));
    EXPECT_EQ(nextDatagram(u, longest), patterned(longest, 'a'));
    EXPECT_EQ(nextDatagram(u, 4), "last");
    EXPECT_STREQ(e.socError(u), "message too long");
    EXPECT_EQ(x.socDestroy(u), 1);
    ASSERT_EQ(e.socOption(0, OPT_DATAGRAM_SIZE, 1024), 1);
  }
}

// A raised size holds sends to it; at the default a send goes as far as the
// system takes, as it always has.
TEST_F(DatagramSizeTest, ARaisedSizeHoldsSendsToIt) {
  struct Case {
    const char* what;
    double size;  // 0: never set
    std::size_t length;
    bool sent;
  } cases[] = {
      {"never set, 2000", 0, 2000, true},
      {"never set, 65507", 0, 65507, true},
      {"never set, 65508: the system refuses it", 0, 65508, false},
      {"1200, 1200", 1200, 1200, true},
      {"1200, 1201", 1200, 1201, false},
      {"65507, 65507", LARGEST, 65507, true},
      {"65507, 65508", LARGEST, 65508, false},
      {"set back to 1024, 2000", 1024, 2000, true},
  };
  std::uint16_t port = 0;
  double receiver = openOnFreePort(SF_UDP, "", port);
  ASSERT_GT(receiver, 0);
  ASSERT_EQ(e.socOption(receiver, OPT_DATAGRAM_SIZE, LARGEST), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint16_t own = 0;
    double u = openOnFreePort(SF_UDP, "", own);
    ASSERT_GT(u, 0);
    if (c.size == 1024) {
      ASSERT_EQ(e.socOption(u, OPT_DATAGRAM_SIZE, LARGEST), 1);
    }
    if (c.size > 0) {
      ASSERT_EQ(e.socOption(u, OPT_DATAGRAM_SIZE, c.size), 1);
    }
    const std::string datagram = patterned(c.length, 'q');
    EXPECT_EQ(x.socSendToken(u, text(datagram.c_str()), port, text("127.0.0.1")), c.sent ? 1 : 0);
    if (c.sent) {
      EXPECT_STREQ(e.socError(u), "");
      EXPECT_TRUE(nextDatagram(receiver, c.length) == datagram);
    } else {
      EXPECT_STREQ(e.socError(u), "message too long");
    }
    EXPECT_EQ(x.socDestroy(u), 1);
  }
}

// Only a UDP socket, or the defaults, take it, within [1024, 65507]; a
// refused value leaves the size as it was.
TEST_F(DatagramSizeTest, RefusalsLeaveTheSizeAsItWas) {
  PlainSocket peer;
  double tcp = connectClient(0, peer);
  std::uint16_t port = 0;
  double listener = listenOnSomeFreePort(SF_LISTEN, port);
  std::uint16_t udpPort = 0;
  double udp = openOnFreePort(SF_UDP, "", udpPort);
  ASSERT_GT(tcp, 0);
  ASSERT_GT(listener, 0);
  ASSERT_GT(udp, 0);
  ASSERT_EQ(e.socOption(udp, OPT_DATAGRAM_SIZE, 1200), 1);
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  struct Refused {
    double handle, value;
  } cases[] = {
      {tcp, 1200},         {listener, 1200}, {udp, 1023}, {udp, 65508}, {udp, -1}, {udp, NaN},
      {udp, 1e12},         {udp, 0},         {0, 1023},   {0, 65508},   {0, NaN},  {udp, -1024},
      {udp, 4294968320.0},
  };
  for (const Refused& c : cases)
    EXPECT_EQ(e.socOption(c.handle, OPT_DATAGRAM_SIZE, c.value), 0) << c.handle << " " << c.value;
  // Still 1200: 1201 is dropped, 1200 kept; a fraction is cut toward zero.
  PlainSocket sender = PlainSocket::bindUdp();
  ASSERT_TRUE(sender.sendTo(patterned(1201, 'x'), udpPort));
  ASSERT_TRUE(sender.sendTo(patterned(1200, 'y'), udpPort));
  EXPECT_EQ(nextDatagram(udp, 1200), patterned(1200, 'y'));
  EXPECT_STREQ(e.socError(udp), "message too long");
  EXPECT_EQ(e.socOption(udp, OPT_DATAGRAM_SIZE, 1024.9), 1);
  EXPECT_EQ(x.socSendToken(udp, text(patterned(1025, 'z').c_str()), udpPort, text("127.0.0.1")), 1);
}

}  // namespace
}  // namespace testhost
