// Opening, accepting and closing every kind of socket, and the handles they get.
#include "net/socket_fixture.h"

namespace testhost {
namespace {

using OpenTest = SocketTest;

TEST_F(OpenTest, ClientGetsTheLowestHandleAndAFailureLeavesNoneBehind) {
  PlainSocket listener = PlainSocket::listenTcp();
  std::uint16_t closed = freePort();
  EXPECT_EQ(x.socCreate(0, closed, text("127.0.0.1")), -1);  // nothing listens
  EXPECT_EQ(x.socCreate(0, listener.port(), text("127.0.0.1")), 1);
  EXPECT_EQ(x.socCreate(0, closed, text("127.0.0.1")), -1);
  EXPECT_EQ(x.socCreate(0, listener.port(), text("127.0.0.1")), 2);
  EXPECT_EQ(x.socCreate(0, listener.port(), text("127.0.0.1")), 3);
  EXPECT_EQ(x.socDestroy(2), 1);
  EXPECT_EQ(x.socCreate(0, listener.port(), text("127.0.0.1")), 2);
  EXPECT_EQ(x.socCreate(0, listener.port(), text("127.0.0.1")), 4);
  EXPECT_EQ(x.socDestroy(2), 1);
  EXPECT_EQ(x.socDestroy(2), 0);
  EXPECT_EQ(x.socSendToken(2, text("x"), 0, nullptr), -1);
}

TEST_F(OpenTest, HandlesNamedByOddRealsNameNothing) {
  std::uint16_t port = freePort();
  ASSERT_EQ(x.socCreate(SF_UDP, port, text("")), 1);
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  for (double h : {-1.0, 3e9, NaN, 0.5, -0.5}) {
    EXPECT_EQ(x.socDestroy(h), 0) << h;
    EXPECT_EQ(x.socSendToken(h, text("x"), port, text("127.0.0.1")), -1) << h;
    EXPECT_STREQ(x.socReceiveString(h, 0, 1), "") << h;
    EXPECT_STREQ(x.socReceiveToken(h, text("\n")), "") << h;
    EXPECT_EQ(x.socReceiveReal(h, VT_BYTE), -1) << h;
    EXPECT_EQ(x.socPeek(h, VT_STRING, 0), 0) << h;
    EXPECT_EQ(x.socAccept(h), 0) << h;
  }
  EXPECT_EQ(x.socDestroy(1.9), 1);
}

TEST_F(OpenTest, PortsTakeTheLowSixteenBits) {
  // 65536 + p binds p; 8080.7 would bind 8080. A UDP socket on a port the
  // library holds already cannot open.
  std::uint16_t port = freePort();
  EXPECT_EQ(x.socCreate(SF_UDP, 65536.0 + port + 0.7, text("")), 1);
  EXPECT_EQ(x.socCreate(SF_UDP, port, text("")), -1);
  PlainSocket sender = PlainSocket::bindUdp();
  ASSERT_TRUE(sender.sendTo("ping", port));
  EXPECT_TRUE(waitQueued(1, 4));
}

TEST_F(OpenTest, ListenerAcceptsWithoutWaiting) {
  std::uint16_t port = 0;
  double listener = listenOnSomeFreePort(SF_LISTEN, port);
  ASSERT_EQ(listener, 1);
  double before = nowMilliseconds();
  EXPECT_EQ(x.socAccept(listener), 0);
  EXPECT_LT(nowMilliseconds() - before, 1000);  // an accept that waited would never return
  PlainSocket client = PlainSocket::connectTcp(port);
  ASSERT_TRUE(client.valid());
  double accepted = acceptWithin(listener, 2000);
  EXPECT_EQ(accepted, 2);
  EXPECT_EQ(x.socAccept(listener), 0);
  // A listener neither sends nor receives.
  EXPECT_EQ(x.socSendToken(listener, text("x"), 0, nullptr), 0);
  EXPECT_EQ(x.socPeek(listener, VT_STRING, 0), 1);
  EXPECT_EQ(x.socPeek(listener, VT_BYTE, 0), 0);
}

TEST_F(OpenTest, AcceptedConnectionTakesOnlyThreadedAndBlocking) {
  // Flags 28: threaded, listening, blocking; the connection gets 20 and a
  // reader thread, so bytes arrive with no read running.
  PlainSocket client;
  double accepted = acceptClient(SF_THREADED + SF_LISTEN + SF_BLOCKING, client);
  ASSERT_GE(accepted, 2);
  ASSERT_TRUE(client.sendAll("abc\n"));
  // socPeek never pumps a threaded socket: only a reader thread can fill it.
  EXPECT_TRUE(waitQueued(accepted, 4));
  // Blocking: a token read waits for its delimiter.
  Background later([&] {
    sleepMilliseconds(200);
    client.sendAll("def\n");
  });
  EXPECT_STREQ(x.socReceiveToken(accepted, text("\n")), "abc");
  EXPECT_STREQ(x.socReceiveToken(accepted, text("\n")), "def");
}

TEST_F(OpenTest, AcceptRefusesWhatIsNoListener) {
  PlainSocket peer;
  double client = connectClient(0, peer);
  double udp = x.socCreate(SF_UDP, freePort(), text(""));
  double udpListen = x.socCreate(SF_UDP + SF_LISTEN, freePort(), text(""));
  ASSERT_GT(udpListen, 0);
  for (double h : {client, udp, udpListen}) EXPECT_EQ(x.socAccept(h), 0) << h;
  // A UDP socket flagged as listening neither sends nor receives.
  EXPECT_EQ(x.socSendToken(udpListen, text("x"), peer.port(), text("127.0.0.1")), 0);
}

TEST_F(OpenTest, DestroyingAListenerLeavesItsConnections) {
  PlainSocket client;
  double listener = 0;
  double accepted = acceptClient(SF_LISTEN, client, &listener);
  ASSERT_GT(accepted, 0);
  EXPECT_EQ(x.socDestroy(listener), 1);
  ASSERT_TRUE(client.sendAll("still here"));
  sleepMilliseconds(50);
  EXPECT_EQ(receiveString(accepted, 10), "still here");
  EXPECT_EQ(x.socSendToken(accepted, text("yes"), 0, nullptr), 1);
  EXPECT_EQ(client.receive(3), "yes");
}

TEST_F(OpenTest, MulticastFlagAloneMakesAPlainClient) {
  PlainSocket peer;
  double client = connectClient(SF_MULTICAST, peer);
  ASSERT_EQ(client, 1);
  EXPECT_EQ(x.socSendToken(client, text("ok"), 0, nullptr), 1);
  EXPECT_EQ(peer.receive(2), "ok");
  EXPECT_EQ(x.socDestroy(client), 1);
  EXPECT_TRUE(peer.peerClosed());
}

TEST_F(OpenTest, HostNamesAreLookedUpAndUnknownOnesFallBackToLoopback) {
  PlainSocket listener = PlainSocket::listenTcp();
  EXPECT_EQ(x.socCreate(0, listener.port(), text("localhost")), 1);
  // The sandbox's resolver answers no name, so this one falls back.
  EXPECT_EQ(x.socCreate(0, listener.port(), text("no-such-host.invalid")), 2);
  EXPECT_EQ(x.socCreate(0, freePort(), text("no-such-host.invalid")), -1);
}

TEST_F(OpenTest, MulticastMemberHearsItsGroup) {
  std::uint16_t port = freePort();
  double member = x.socCreate(SF_UDP + SF_MULTICAST, port, text("239.1.2.3"));
  ASSERT_EQ(member, 1);
  EXPECT_EQ(x.socCreate(SF_UDP + SF_MULTICAST, freePort(), text("group-by-name")), -1);
  EXPECT_EQ(x.socCreate(SF_UDP + SF_MULTICAST, freePort(), nullptr), -1);
  PlainSocket sender = PlainSocket::bindUdp();
  ASSERT_TRUE(sender.sendTo("to the group", port, "239.1.2.3"));
  sleepMilliseconds(50);
  EXPECT_EQ(receiveString(member, 12), "to the group");
  EXPECT_STREQ(x.socIpAddress(member), "127.0.0.1");
  // A library UDP socket reaches the group too (its multicast loop is on).
  double udp = x.socCreate(SF_UDP, freePort(), text(""));
  EXPECT_EQ(x.socSendToken(udp, text("again"), port, text("239.1.2.3")), 1);
  sleepMilliseconds(50);
  EXPECT_EQ(receiveString(member, 5), "again");
  EXPECT_EQ(x.socDestroy(member), 1);
  // The membership went with the socket: a new member on the port hears it again.
  double second = x.socCreate(SF_UDP + SF_MULTICAST + SF_THREADED, port, text("239.1.2.3"));
  ASSERT_EQ(second, 1);
  ASSERT_TRUE(sender.sendTo("third", port, "239.1.2.3"));
  EXPECT_TRUE(waitQueued(second, 5));
}

TEST_F(OpenTest, DestroyingAThreadedSocketIsPrompt) {
  PlainSocket peer;
  double tcp = connectClient(SF_THREADED, peer);
  double udp = x.socCreate(SF_UDP + SF_THREADED, freePort(), text(""));
  ASSERT_GT(tcp, 0);
  ASSERT_GT(udp, 0);
  sleepMilliseconds(50);  // both readers now wait in a receive
  for (double h : {tcp, udp}) {
    double before = nowMilliseconds();
    EXPECT_EQ(x.socDestroy(h), 1);
    // A reader left to notice a stop by itself would take a second or more.
    EXPECT_LT(nowMilliseconds() - before, 500) << h;
  }
  EXPECT_TRUE(peer.peerClosed());
}

}  // namespace
}  // namespace testhost
