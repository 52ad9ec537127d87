// Connects that never wait (SF_NOWAIT) seen through socStatus and socError,
// sockets bound to one local address (SF_BIND), flags that do not fit, and
// host text that is no address.
#include <string>

#include "ext/extension_fixture.h"

namespace testhost {
namespace {

const double CONNECTING = 2;

class ConnectTest : public ExtensionTest {
 protected:
  // Waits until the socket's connect has ended; its status then.
  double statusOnceConnected(double h, int timeoutMs = 5000) {
    double status = CONNECTING;
    eventually([&] { return (status = e.socStatus(h)) != CONNECTING; }, timeoutMs);
    return status;
  }

  // A client that does not wait, connecting to a library listener that never
  // accepts, once the listener's backlog is full: the system drops its SYN,
  // so it stays connecting until a time limit ends it. 0 when none sticks.
  double stuckConnect(double listenerPort) {
    for (int i = 0; i < 64; ++i) {
      double h = x.socCreate(SF_NOWAIT, listenerPort, text("127.0.0.1"));
      if (h <= 0) return 0;
      if (statusOnceConnected(h, 300) == CONNECTING) return h;
    }
    return 0;
  }
};

TEST_F(ConnectTest, ANonWaitingConnectEndsOnItsOwnAndSaysHow) {
  PlainSocket listener = PlainSocket::listenTcp();
  struct Case {
    const char* what;
    std::uint16_t port;
    const char* host;
    double status;
    const char* reason;
  } cases[] = {
      {"refused", freePort(), "127.0.0.1", 0, "connection refused"},
      // The sandbox knows no such name (a stand-in resolver of another test
      // answers at once under .test); no fallback to 127.0.0.1, where something listens.
      {"a name not found", listener.port(), "no-such-host.test", 0, "name not found"},
      {"connected", listener.port(), "127.0.0.1", 1, ""},
      {"connected by name", listener.port(), "localhost", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = Clock::now();
    double h = x.socCreate(SF_NOWAIT, c.port, text(c.host));
    ASSERT_GT(h, 0);
    EXPECT_LT(msSince(start), 1000) << "socCreate waited";
    EXPECT_EQ(statusOnceConnected(h), c.status);
    EXPECT_STREQ(e.socError(h), c.reason);
    if (c.status == 1) {
      PlainSocket peer = listener.accept(2000);
      ASSERT_TRUE(peer.valid());
      EXPECT_EQ(x.socSendToken(h, text("ping\n"), 0, text("")), 1);
      EXPECT_EQ(peer.receive(5), "ping\n");
      ASSERT_TRUE(peer.sendAll("pong\n"));
      EXPECT_TRUE(waitQueued(h, 5));
      EXPECT_STREQ(x.socReceiveToken(h, text("\n")), "pong");
    } else {
      EXPECT_EQ(x.socSendToken(h, text("lost"), 0, text("")), 0);
    }
    EXPECT_EQ(x.socDestroy(h), 1);
  }
}

TEST_F(ConnectTest, ANonWaitingConnectTakesItsReaderThreadAndOptionsOnceConnected) {
  PlainSocket listener = PlainSocket::listenTcp();
  double h = x.socCreate(SF_NOWAIT + SF_THREADED, listener.port(), text("127.0.0.1"));
  ASSERT_GT(h, 0);
  EXPECT_EQ(e.socOption(h, OPT_NODELAY, 1),
            1);  // kept until there is a descriptor, if it is still connecting
  EXPECT_EQ(e.socOption(h, OPT_QUEUE_LIMIT, 4096), 1);
  ASSERT_EQ(statusOnceConnected(h), 1);
  PlainSocket peer = listener.accept(2000);
  ASSERT_TRUE(peer.valid());
  EXPECT_EQ(optionOf(h, Probe::NODELAY, false), 1);
  // Threaded: the bytes reach the queue without a read calling the pump.
  ASSERT_TRUE(peer.sendAll("abc"));
  EXPECT_TRUE(eventually([&] { return x.socPeek(h, VT_STRING, 3) == 1; }, 3000));
}

// A connect to a full backlog that only a time limit ends: while connecting
// reads find nothing and sends are refused; the socket's own limit, set
// while it connects, ends it; and a connect destroyed midway goes at once,
// leaving no thread or descriptor.
TEST_F(ConnectTest, AConnectUnderWayEndsByItsOwnLimitOrByDestroy) {
  std::uint16_t port = 0;
  double listener = listenOnSomeFreePort(SF_LISTEN, port);
  ASSERT_GT(listener, 0);
  const auto start = Clock::now();
  double h = stuckConnect(port);
  ASSERT_GT(h, 0) << "every connect was taken";
  const auto stuckAt = Clock::now();
  EXPECT_EQ(e.socStatus(h), CONNECTING);
  EXPECT_STREQ(x.socReceiveString(h, 0, 0), "");
  EXPECT_EQ(x.socPeek(h, VT_STRING, 1), 0);
  EXPECT_EQ(x.socSendToken(h, text("early"), 0, text("")), 0);
  EXPECT_STREQ(e.socError(h), "not connected");
  EXPECT_EQ(e.socLocalPort(h), 0);
  // The limit counts from socCreate: 1.5 s from when this one began.
  const long long begunMs = msSince(start);
  EXPECT_EQ(e.socOption(h, OPT_CONNECT_TIMEOUT, 1.5 + begunMs / 1000.0), 1);
  EXPECT_EQ(e.socOption(h, OPT_CONNECT_TIMEOUT, -1), 0);
  EXPECT_EQ(statusOnceConnected(h, 20000), 0);
  EXPECT_STREQ(e.socError(h), "timed out");
  const long long endedAfter = msSince(stuckAt);
  EXPECT_GE(endedAfter, 1000);   // it waited for its limit
  EXPECT_LT(endedAfter, 15000);  // and not for the system's own
  EXPECT_EQ(e.socOption(h, OPT_CONNECT_TIMEOUT, 1), 0) << "the connect is over";

  const int threads = settledThreadCount();
  const int descriptors = openDescriptorCount();
  double doomed = stuckConnect(port);
  ASSERT_GT(doomed, 0);
  const auto destroying = Clock::now();
  EXPECT_EQ(x.socDestroy(doomed), 1);
  EXPECT_LT(msSince(destroying), 500) << "socDestroy waited for the connect";
  // The connects that were accepted into the backlog stay; only the doomed one's are gone.
  ProcessCounts seen = settledCounts(threads, descriptorsAllowed(descriptors), 3000);
  EXPECT_EQ(seen.threads, threads);
  EXPECT_LE(seen.descriptors, descriptorsAllowed(descriptors));
}

TEST_F(ConnectTest, UnloadingWhileAConnectIsUnderWayEndsIt) {
  std::uint16_t port = 0;
  double listener = listenOnSomeFreePort(SF_LISTEN, port);
  ASSERT_GT(listener, 0);
  ASSERT_GT(stuckConnect(port), 0);
  const auto start = Clock::now();
  host.unload();
  EXPECT_LT(msSince(start), 2000) << "the unload waited for the connect's own end";
}

TEST_F(ConnectTest, SocWaitReportsTheEndOfANonWaitingConnect) {
  auto wait = reinterpret_cast<RealOf1>(host.find("socWait"));
  ASSERT_NE(wait, nullptr);
  PlainSocket listener = PlainSocket::listenTcp();
  // Refused: the socket's input has ended, which keeps it ready as any
  // ended stream. Connected: told once.
  for (std::uint16_t port : {freePort(), listener.port()}) {
    const bool refused = port != listener.port();
    double h = x.socCreate(SF_NOWAIT, port, text("127.0.0.1"));
    ASSERT_GT(h, 0);
    EXPECT_EQ(wait(5), h);
    EXPECT_EQ(e.socStatus(h), refused ? 0 : 1);
    EXPECT_EQ(wait(0), refused ? h : 0);
    x.socDestroy(h);
  }
}

TEST_F(ConnectTest, FlagsThatDoNotFitAreRefused) {
  struct Case {
    const char* what;
    double flags;
  } cases[] = {
      {"a listener that does not wait", SF_LISTEN + SF_NOWAIT},
      {"a client bound to an address", SF_BIND},
      {"a waiting client bound to an address", SF_BIND + SF_NOWAIT},
      {"a multicast member bound to an address", SF_UDP + SF_MULTICAST + SF_BIND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(x.socCreate(c.flags, freePort(), text("127.0.0.1")), -1);
    EXPECT_STREQ(e.socError(0), "bad flags");
  }
  // A datagram socket never waits to open: the flag changes nothing there.
  double udp = x.socCreate(SF_UDP + SF_NOWAIT, freePort(), text(""));
  EXPECT_EQ(udp, 1);
  EXPECT_EQ(e.socStatus(udp), 1);
}

TEST_F(ConnectTest, ABoundSocketIsReachableOnItsAddressAlone) {
  // A listener on 127.0.0.2: a connect to 127.0.0.1 is refused.
  std::uint16_t port = freePort();
  double listener = x.socCreate(SF_LISTEN + SF_BIND, port, text("127.0.0.2"));
  ASSERT_GT(listener, 0);
  EXPECT_EQ(e.socLocalPort(listener), port);
  EXPECT_FALSE(PlainSocket::connectTcp(port, "127.0.0.1").valid());
  PlainSocket client = PlainSocket::connectTcp(port, "127.0.0.2");
  ASSERT_TRUE(client.valid());
  EXPECT_GT(acceptWithin(listener, 2000), 0);

  // A datagram socket on 127.0.0.1 by name (Wine widens a UDP bind to any
  // other address): a datagram to 127.0.0.2 does not reach it.
  std::uint16_t udpPort = freePort();
  double udp = x.socCreate(SF_UDP + SF_BIND, udpPort, text("localhost"));
  ASSERT_GT(udp, 0);
  PlainSocket sender = PlainSocket::bindUdp();
  ASSERT_TRUE(sender.sendTo("elsewhere", udpPort, "127.0.0.2"));
  ASSERT_TRUE(sender.sendTo("here", udpPort, "127.0.0.1"));
  EXPECT_TRUE(waitQueued(udp, 4));
  EXPECT_EQ(drain(udp), "here");

  // What cannot be bound fails, and says why.
  struct Case {
    const char* host;
    const char* reason;
  } cases[] = {{"no-such-host.test", "name not found"}, {"127.0.0.300", "bad address"}, {"", "bad address"}};
  for (const Case& c : cases) {
    for (double kind : {SF_LISTEN, SF_UDP}) {
      SCOPED_TRACE(std::string(c.host) + (kind == SF_UDP ? " udp" : " listener"));
      EXPECT_EQ(x.socCreate(kind + SF_BIND, freePort(), text(c.host)), -1);
      EXPECT_STREQ(e.socError(0), c.reason);
    }
  }
}

// Text the dotted parser rejects was taken for 255.255.255.255; it is
// refused now, everywhere a host is given, and only that very text means
// broadcast. The parser's short forms keep their meaning.
TEST_F(ConnectTest, TextThatIsNoAddressIsRefused) {
  const char* const bad[] = {"999.1.1.1", "127.0.0.1:80", " 127.0.0.1", "", "1::2::3", "127.0.0.300"};
  PlainSocket listener = PlainSocket::listenTcp();
  double udp = x.socCreate(SF_UDP, 0, text(""));
  ASSERT_GT(udp, 0);
  for (const char* address : bad) {
    SCOPED_TRACE(std::string("\"") + address + "\"");
    for (double flags : {0.0, SF_NOWAIT}) {
      EXPECT_EQ(x.socCreate(flags, listener.port(), text(address)), -1);
      EXPECT_STREQ(e.socError(0), "bad address");
    }
    EXPECT_EQ(x.socCreate(SF_UDP + SF_MULTICAST, freePort(), text(address)), -1);
    EXPECT_STREQ(e.socError(0), "bad address");
    EXPECT_EQ(x.socSendToken(udp, text("x"), 9, text(address)), 0);
    EXPECT_STREQ(e.socError(udp), "bad address");
  }
  // Broadcast spelt out is still broadcast: refused by the system here, for
  // want of the broadcast option, not for the text.
  EXPECT_EQ(x.socSendToken(udp, text("x"), 9, text("255.255.255.255")), 0);
  EXPECT_STRNE(e.socError(udp), "bad address");

  PlainSocket receiver = PlainSocket::bindUdp();
  EXPECT_EQ(x.socSendToken(udp, text("short form"), receiver.port(), text("127.1")), 1);
  std::string got;
  EXPECT_TRUE(receiver.receiveDatagram(got, 2000));
  EXPECT_EQ(got, "short form");
}

}  // namespace
}  // namespace testhost
