// The datagram at the front of a socket's queue: its unread size and its
// sender, address and port, through every kind of read, while the reads
// themselves go on across datagrams as before.
#include <string>
#include <vector>

#include "net/socket_fixture.h"

namespace testhost {
namespace {

class DatagramSenderTest : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    bind(size, "socDatagramSize");
    bind(address, "socDatagramAddress");
    bind(port, "socDatagramPort");
  }

  template <typename Fn>
  void bind(Fn& slot, const char* name) {
    slot = reinterpret_cast<Fn>(host.find(name));
    ASSERT_NE(slot, nullptr) << name;
  }

  // What the front of the queue says: "SIZE ADDRESS:PORT".
  std::string front(double h) {
    return std::to_string(static_cast<long>(size(h))) + " " + address(h) + ":" +
           std::to_string(static_cast<long>(port(h)));
  }

  RealOf1 size = nullptr;
  TextOf1 address = nullptr;
  RealOf1 port = nullptr;
};

std::string frontOf(std::size_t bytes, const std::string& address, const PlainSocket& sender) {
  return std::to_string(bytes) + " " + address + ":" + std::to_string(sender.port());
}

// Four senders on three addresses, with an oversized datagram and an empty
// one among theirs; a short datagram whose rest is skipped; reads that cross
// boundaries; and socIpAddress still the last sender.
TEST_F(DatagramSenderTest, EachQueuedDatagramNamesItsOwnSender) {
  // Wine sends from 127.0.0.1 whatever the bind, so only the ports tell its senders apart.
  const bool ownAddresses = !underWine();
  const std::string second = ownAddresses ? "127.0.0.2" : "127.0.0.1";
  const std::string third = ownAddresses ? "127.0.0.3" : "127.0.0.1";
  for (double flags : {SF_UDP, SF_UDP + SF_THREADED}) {
    std::uint16_t local = freePort();
    double u = x.socCreate(flags, local, text(""));
    ASSERT_GT(u, 0);
    EXPECT_EQ(front(u), "0 :0");
    PlainSocket a = PlainSocket::bindUdp("127.0.0.1");
    PlainSocket b = PlainSocket::bindUdp(second.c_str());
    PlainSocket c = PlainSocket::bindUdp(third.c_str());
    PlainSocket d = PlainSocket::bindUdp("127.0.0.1");
    ASSERT_TRUE(a.sendTo("hel", local));                   // short: a VT_INT and a byte were due
    ASSERT_TRUE(b.sendTo(std::string(1025, 'o'), local));  // oversized, dropped
    ASSERT_TRUE(c.sendTo("", local));                      // empty, leaves no mark
    ASSERT_TRUE(d.sendTo(std::string("\x05\x00\x00\x00!", 5), local));
    ASSERT_TRUE(b.sendTo("xy", local));
    ASSERT_TRUE(c.sendTo("abc", local));
    ASSERT_TRUE(a.sendTo(std::string(1021, 'e') + "\n", local));
    sleepMilliseconds(50);
    ASSERT_TRUE(waitQueued(u, 3 + 5 + 2 + 3 + 1022)) << flags;
    EXPECT_EQ(x.socIpAddress(u), std::string("127.0.0.1")) << flags;

    EXPECT_EQ(front(u), frontOf(3, "127.0.0.1", a)) << flags;
    EXPECT_EQ(x.socReceiveReal(u, VT_SHORT), 'h' + 256 * 'e');
    EXPECT_EQ(front(u), frontOf(1, "127.0.0.1", a)) << flags;
    // Too short for what was due: the rest is skipped, and the next one is whole.
    EXPECT_STREQ(x.socReceiveString(u, 0, size(u)), "l");
    EXPECT_EQ(front(u), frontOf(5, "127.0.0.1", d)) << flags;
    EXPECT_EQ(x.socReceiveReal(u, VT_INT), 5);
    EXPECT_EQ(front(u), frontOf(1, "127.0.0.1", d)) << flags;
    // A counted read takes across boundaries, as before.
    EXPECT_STREQ(x.socReceiveString(u, 0, 4), "!xya");
    EXPECT_EQ(front(u), frontOf(2, third, c)) << flags;
    // So does a token read, whose delimiter may lie datagrams ahead.
    EXPECT_EQ(std::string(x.socReceiveToken(u, text("\n"))), "bc" + std::string(1021, 'e')) << flags;
    EXPECT_EQ(front(u), "0 :0") << flags;

    // A read of everything forgets every datagram.
    ASSERT_TRUE(b.sendTo("one", local));
    ASSERT_TRUE(c.sendTo("two", local));
    ASSERT_TRUE(waitQueued(u, 6)) << flags;
    EXPECT_EQ(front(u), frontOf(3, second, b)) << flags;
    EXPECT_STREQ(x.socReceiveString(u, 0, 0), "");
    EXPECT_EQ(front(u), "0 :0") << flags;
    EXPECT_EQ(x.socDestroy(u), 1);
  }
}

// A socket without a reader thread collects its arrival when asked about
// the front; handles that name no socket, and streams, have no datagram.
TEST_F(DatagramSenderTest, AskingRunsThePumpAndOtherSocketsHaveNone) {
  std::uint16_t local = freePort();
  double u = x.socCreate(SF_UDP, local, text(""));
  ASSERT_GT(u, 0);
  PlainSocket sender = PlainSocket::bindUdp("127.0.0.1");
  ASSERT_TRUE(sender.sendTo("ping", local));
  EXPECT_TRUE(eventually([&] { return port(u) == sender.port(); }, 3000));
  EXPECT_EQ(front(u), frontOf(4, "127.0.0.1", sender));

  PlainSocket peer;
  double tcp = connectClient(0, peer);
  ASSERT_GT(tcp, 0);
  ASSERT_TRUE(peer.sendAll("stream bytes"));
  ASSERT_TRUE(waitQueued(tcp, 12));
  EXPECT_EQ(front(tcp), "0 :0");
  for (double none : {-1.0, 0.0, 99.0, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(size(none), -1) << none;
    EXPECT_EQ(port(none), -1) << none;
    EXPECT_STREQ(address(none), "") << none;
  }
}

}  // namespace
}  // namespace testhost
