// Sending strings and buffers over TCP and UDP, against plain receivers.
#include "net/socket_fixture.h"

namespace testhost {
namespace {

using SendTest = SocketTest;

TEST_F(SendTest, TcpCarriesExactlyTheBytes) {
  PlainSocket peer;
  double h = connectClient(0, peer);
  // The port and host given here play no part on a connected TCP socket: the bytes still go to the
  // peer at the other end.
  EXPECT_EQ(x.socSendToken(h, text("abc"), 1234, text("ignored")), 1);
  EXPECT_EQ(peer.receive(3), "abc");
  double b = x.bufferCreate();
  x.bufferAdd(b, VT_INT, 1, nullptr);
  x.bufferAdd(b, VT_BYTE, 255, nullptr);
  // The int 1 goes out as four little-endian bytes and the byte 255 as one, so a send is 5 bytes.
  // The second send repeats them, which shows that sending does not use the buffer up.
  EXPECT_EQ(x.socSendBuffer(h, b, 0, nullptr), 1);
  EXPECT_EQ(x.socSendBuffer(h, b, 0, nullptr), 1);
  EXPECT_EQ(peer.receive(10), std::string("\x01\x00\x00\x00\xFF\x01\x00\x00\x00\xFF", 10));
  // An empty text counts as sent but puts nothing on the stream, hence the silence expected next.
  EXPECT_EQ(x.socSendToken(h, text(""), 0, nullptr), 1);
  EXPECT_TRUE(peer.silentFor(50));
}

TEST_F(SendTest, RefusalsAndMissingThings) {
  PlainSocket peer;
  double h = connectClient(0, peer);
  std::uint16_t port = 0;
  double listener = listenOnSomeFreePort(SF_LISTEN, port);
  ASSERT_GT(listener, 0);
  double b = x.bufferCreate();
  EXPECT_EQ(x.socSendToken(99, text("x"), 0, nullptr), -1);
  EXPECT_EQ(x.socSendBuffer(99, b, 0, nullptr), -1);
  // With both the handle and the buffer unknown, the handle decides: -1 here, but 0 on the next
  // line, where only the buffer is missing.
  EXPECT_EQ(x.socSendBuffer(99, 42, 0, nullptr), -1);
  EXPECT_EQ(x.socSendBuffer(h, 42, 0, nullptr), 0);
  EXPECT_EQ(x.bufferDestroy(42), 0);  // no buffer came into being
  EXPECT_EQ(x.socSendToken(listener, text("x"), 0, nullptr), 0);
  EXPECT_EQ(x.socSendBuffer(listener, b, 0, nullptr), 0);
  EXPECT_EQ(x.socSendToken(h, nullptr, 0, nullptr), 0);
  // None of the refused sends may have put a byte on the working connection.
  EXPECT_TRUE(peer.silentFor(50));
}

TEST_F(SendTest, ALargeSendArrivesWhole) {
  PlainSocket peer;
  double h = connectClient(0, peer);
  double b = x.bufferCreate();
  std::string expected;
  for (int i = 0; i < 600000; ++i) {
    // The value passed grows to about 4.2 million, and only its low 8 bits are stored: i = 37
    // gives 259, which becomes 3.
    x.bufferAdd(b, VT_BYTE, i * 7, nullptr);
    expected += static_cast<char>((i * 7) & 0xFF);
  }
  std::string received;
  {
    // The peer has to read while the send runs, as 600000 bytes may be more than the system
    // buffers hold. Leaving the block waits for the reader, so `received` is complete when it is
    // checked.
    Background reader([&] { received = peer.receive(expected.size(), 20000); });
    EXPECT_EQ(x.socSendBuffer(h, b, 0, nullptr), 1);
  }
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

TEST_F(SendTest, AVanishedPeerFailsTheSendWithoutHarm) {
  PlainSocket peer;
  double h = connectClient(0, peer);
  peer.close();
  sleepMilliseconds(50);
  double result = 1;
  // The first sends may still be taken; once the reset is back they fail.
  for (int i = 0; i < 50 && result == 1; ++i) {
    // The loop stops at the first result other than 1, or after 50 tries, about half a second.
    result = x.socSendToken(h, text("anyone there?"), 0, nullptr);
    sleepMilliseconds(10);
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(x.socDestroy(h), 1);  // still registered
}

TEST_F(SendTest, UdpSendsResolveTheirDestinationEachTime) {
  double h = x.socCreate(SF_UDP, freePort(), text(""));
  PlainSocket one = PlainSocket::bindUdp();
  PlainSocket two = PlainSocket::bindUdp();
  std::string got;
  EXPECT_EQ(x.socSendToken(h, text("to one"), one.port(), text("127.0.0.1")), 1);
  EXPECT_EQ(x.socSendToken(h, text("to two"), two.port(), text("localhost")), 1);
  ASSERT_TRUE(one.receiveDatagram(got));
  EXPECT_EQ(got, "to one");
  ASSERT_TRUE(two.receiveDatagram(got));
  EXPECT_EQ(got, "to two");
  double empty = x.bufferCreate();
  // Unlike on TCP, an empty send is visible here: it arrives as a datagram of length zero.
  EXPECT_EQ(x.socSendBuffer(h, empty, one.port(), text("127.0.0.1")), 1);
  ASSERT_TRUE(one.receiveDatagram(got));
  EXPECT_EQ(got, "");
  // Port 70000 is port 4464.
  PlainSocket high = PlainSocket::bindUdp("127.0.0.1", 4464);
  // Another program may hold this fixed port; the check is then left out. The number is 70000 -
  // 65536.
  if (high.valid()) {
    EXPECT_EQ(x.socSendToken(h, text("wrapped"), 70000, text("127.0.0.1")), 1);
    ASSERT_TRUE(high.receiveDatagram(got));
    EXPECT_EQ(got, "wrapped");
  }
}

TEST_F(SendTest, UdpKeepsReceivingAfterSendingToAClosedPort) {
  std::uint16_t port = freePort();
  double h = x.socCreate(SF_UDP + SF_THREADED, port, text(""));
  // Nothing listens on the destination port, so the system may report it unreachable, which
  // Windows hands to a later receive on the same socket as an error.
  EXPECT_EQ(x.socSendToken(h, text("nobody"), freePort(), text("127.0.0.1")), 1);
  sleepMilliseconds(50);
  PlainSocket sender = PlainSocket::bindUdp();
  ASSERT_TRUE(sender.sendTo("still open", port));
  EXPECT_TRUE(waitQueued(h, 10));
  // A polled socket too: its receives go on after the unreachable port.
  std::uint16_t polledPort = freePort();
  double polled = x.socCreate(SF_UDP, polledPort, text(""));
  EXPECT_EQ(x.socSendToken(polled, text("nobody"), freePort(), text("127.0.0.1")), 1);
  sleepMilliseconds(50);
  EXPECT_EQ(x.socPeek(polled, VT_BYTE, 0), 0);
  ASSERT_TRUE(sender.sendTo("polled", polledPort));
  EXPECT_TRUE(waitQueued(polled, 6));
}

}  // namespace
}  // namespace testhost
