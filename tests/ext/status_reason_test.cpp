// socStatus and socError: a stream's end seen without a read, and the reason
// of each failure a script can meet, from real failures on loopback.
#include <string>
#include <vector>

#include "ext/extension_fixture.h"

namespace testhost {
namespace {

using StatusTest = ExtensionTest;
using ReasonTest = ExtensionTest;

enum class End { CLOSE, RESET };

struct EndCase {
  const char* what;
  double flags;
  bool accepted;  // from a library listener rather than socCreate
  End end;
  const char* reason;
};

TEST_F(StatusTest, FlipsWhenTheStreamEndsAndQueuedBytesStayReadable) {
  const EndCase cases[] = {
      {"polled client, peer closes", 0, false, End::CLOSE, "closed by peer"},
      {"threaded client, peer closes", SF_THREADED, false, End::CLOSE, "closed by peer"},
      {"polled accepted, peer closes", SF_LISTEN, true, End::CLOSE, "closed by peer"},
      {"threaded accepted, peer closes", SF_LISTEN + SF_THREADED, true, End::CLOSE, "closed by peer"},
      {"polled client, peer resets", 0, false, End::RESET, "connection reset"},
      {"threaded client, peer resets", SF_THREADED, false, End::RESET, "connection reset"},
      {"blocking client, peer resets", SF_BLOCKING, false, End::RESET, "connection reset"},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto status = e.socStatus;
    auto error = e.socError;
    PlainSocket peer;
    double h = 0, listener = 0;
    if (c.accepted) {
      h = acceptClient(c.flags, peer, &listener);
      EXPECT_EQ(status(listener), 1);
    } else {
      h = connectClient(c.flags, peer);
    }
    ASSERT_GT(h, 0);
    EXPECT_EQ(status(h), 1);
    EXPECT_STREQ(error(h), "");
    if (c.end == End::CLOSE) {
      ASSERT_TRUE(peer.sendAll("tail"));
      sleepMilliseconds(50);
      peer.close();
    } else {
      peer.reset();
    }
    EXPECT_TRUE(eventually([&] { return status(h) == 0; }, 3000));
    // Wine's readiness check takes a reset's error before a polled receive
    // sees it, which then reads as a close; Windows reports the reset.
    if (underWine() && c.end == End::RESET && !(c.flags == SF_THREADED)) {
      std::string reason = error(h);
      EXPECT_TRUE(reason == c.reason || reason == "closed by peer") << reason;
    } else {
      EXPECT_STREQ(error(h), c.reason);
    }
    if (c.end == End::CLOSE) {
      EXPECT_EQ(receiveString(h, 4), "tail");
    }
    EXPECT_EQ(status(h), 0);  // and it stays so
    x.socDestroy(h);
    if (listener > 0) x.socDestroy(listener);
  }
}

TEST_F(StatusTest, ListenersAndDatagramSocketsStayOpenAndNoSocketIsMinusOne) {
  std::uint16_t port = 0;
  double listener = listenOnSomeFreePort(SF_LISTEN, port);
  double udp = x.socCreate(SF_UDP, freePort(), text(""));
  double threadedUdp = x.socCreate(SF_UDP + SF_THREADED, freePort(), text(""));
  for (double h : {listener, udp, threadedUdp}) EXPECT_EQ(e.socStatus(h), 1) << h;
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  for (double h : {0.0, 99.0, -1.0, NaN}) EXPECT_EQ(e.socStatus(h), -1) << h;
  EXPECT_EQ(x.socDestroy(udp), 1);
  EXPECT_EQ(e.socStatus(udp), -1);
}

TEST_F(StatusTest, APolledStreamWithBytesWaitingIsStillOpen) {
  // Bytes the system holds are taken into the queue, and the status is 1
  // while the peer keeps the stream.
  PlainSocket peer;
  double h = connectClient(0, peer);
  ASSERT_TRUE(peer.sendAll("abc"));
  EXPECT_TRUE(eventually([&] { return e.socStatus(h) == 1 && x.socPeek(h, VT_STRING, 3) == 1; }, 2000));
  EXPECT_EQ(receiveString(h, 3), "abc");
}

TEST_F(ReasonTest, FailedCreatesLeaveTheirReasonUnderHandleZero) {
  EXPECT_STREQ(e.socError(0), "");  // nothing failed yet
  std::uint16_t closed = freePort();
  EXPECT_EQ(x.socCreate(0, closed, text("127.0.0.1")), -1);
  EXPECT_STREQ(e.socError(0), "connection refused");
  EXPECT_STREQ(e.socError(-0.0), "connection refused");
  EXPECT_STREQ(e.socError(0.5), "");  // no socket, and not the last create

  std::uint16_t held = freePort();
  double udp = x.socCreate(SF_UDP, held, text(""));
  ASSERT_EQ(udp, 1);
  EXPECT_EQ(x.socCreate(SF_UDP, held, text("")), -1);
  EXPECT_STREQ(e.socError(0), "address in use");

  std::uint16_t listening = 0;
  double listener = listenOnSomeFreePort(SF_LISTEN, listening);
  ASSERT_GT(listener, 0);
  EXPECT_EQ(x.socCreate(SF_LISTEN, listening, text("")), -1);  // two live listeners never share a port
  EXPECT_STREQ(e.socError(0), "address in use");

  // The sandbox's resolver answers no name; the fallback to loopback is refused too.
  EXPECT_EQ(x.socCreate(0, closed, text("no-such-host.invalid")), -1);
  EXPECT_STREQ(e.socError(0), "name not found");

  // A success leaves the last failure's reason; the new socket has none.
  PlainSocket plain = PlainSocket::listenTcp();
  double client = x.socCreate(0, plain.port(), text("127.0.0.1"));
  ASSERT_GT(client, 0);
  EXPECT_STREQ(e.socError(0), "name not found");
  EXPECT_STREQ(e.socError(client), "");
  EXPECT_STREQ(e.socError(77), "");

  // A name not found still connects to loopback, and the socket says why it went there.
  double fallback = x.socCreate(0, plain.port(), text("no-such-host.test"));
  ASSERT_GT(fallback, 0);
  EXPECT_EQ(e.socStatus(fallback), 1);
  EXPECT_STREQ(e.socError(fallback), "name not found");
  EXPECT_STREQ(x.socIpAddress(fallback), "127.0.0.1");
}

TEST_F(ReasonTest, AConnectTimeLimitEndsAConnectToAFullBacklog) {
  // A listener that never accepts: once its backlog is full the system drops
  // new SYNs, and only the time limit ends the connect.
  std::uint16_t port = 0;
  double listener = listenOnSomeFreePort(SF_LISTEN, port);
  ASSERT_GT(listener, 0);
  EXPECT_EQ(e.socOption(0, OPT_CONNECT_TIMEOUT, 0.5), 1);
  double failedAfterMs = -1;
  for (int i = 0; i < 64 && failedAfterMs < 0; ++i) {
    auto start = Clock::now();
    if (x.socCreate(0, port, text("127.0.0.1")) == -1) failedAfterMs = exactMsSince(start);
  }
  ASSERT_GE(failedAfterMs, 0) << "every connect was taken";
  EXPECT_STREQ(e.socError(0), "timed out");
  EXPECT_GE(failedAfterMs, 400);    // it waited for its limit
  EXPECT_LT(failedAfterMs, 20000);  // and not for the system's own
  // 0 brings back the system's own limit: a refused connect still fails at once.
  EXPECT_EQ(e.socOption(0, OPT_CONNECT_TIMEOUT, 0), 1);
  EXPECT_EQ(x.socCreate(0, freePort(), text("127.0.0.1")), -1);
  EXPECT_STREQ(e.socError(0), "connection refused");
}

TEST_F(ReasonTest, AConnectWithATimeLimitIsRefusedAtOnceAndLeavesABlockingSocket) {
  EXPECT_EQ(e.socOption(0, OPT_CONNECT_TIMEOUT, 5), 1);
  EXPECT_EQ(x.socCreate(0, freePort(), text("127.0.0.1")), -1);
  EXPECT_STREQ(e.socError(0), "connection refused");
  // Made with the limit, the connection is an ordinary one afterwards: a
  // waiting read waits, and a polled read finds what came.
  PlainSocket peer;
  double waiting = connectClient(SF_BLOCKING, peer);
  ASSERT_GT(waiting, 0);
  Background later([&] {
    sleepMilliseconds(200);
    peer.sendAll("late\n");
  });
  EXPECT_STREQ(x.socReceiveToken(waiting, text("\n")), "late");
  PlainSocket other;
  double polled = connectClient(0, other);
  ASSERT_GT(polled, 0);
  ASSERT_TRUE(other.sendAll("now"));
  EXPECT_TRUE(waitQueued(polled, 3));
  EXPECT_EQ(e.socStatus(polled), 1);
}

TEST_F(ReasonTest, AnOversizedDatagramIsDroppedAsTooLong) {
  for (double flags : {SF_UDP, SF_UDP + SF_THREADED}) {
    SCOPED_TRACE(flags);
    std::uint16_t port = freePort();
    double u = x.socCreate(flags, port, text(""));
    ASSERT_GT(u, 0);
    PlainSocket sender = PlainSocket::bindUdp();
    ASSERT_TRUE(sender.sendTo("first", port));
    ASSERT_TRUE(waitQueued(u, 5));
    EXPECT_STREQ(e.socError(u), "");
    ASSERT_TRUE(sender.sendTo(std::string(2000, 'x'), port));
    ASSERT_TRUE(sender.sendTo("last", port));
    ASSERT_TRUE(waitQueued(u, 9));
    EXPECT_EQ(receiveString(u, 9), "firstlast");
    EXPECT_STREQ(e.socError(u), "message too long");
    EXPECT_EQ(e.socStatus(u), 1);
    EXPECT_EQ(x.socDestroy(u), 1);
  }
}

TEST_F(ReasonTest, ASendToAClosedConnectionSaysWhy) {
  PlainSocket peer;
  double h = connectClient(0, peer);
  peer.reset();
  double sent = 1;
  for (int i = 0; i < 50 && sent == 1; ++i) {
    sent = x.socSendToken(h, text("anyone?"), 0, nullptr);
    sleepMilliseconds(10);
  }
  ASSERT_EQ(sent, 0);
  std::string reason = e.socError(h);
  EXPECT_TRUE(reason == "connection reset" || reason == "closed by peer") << reason;
}

}  // namespace
}  // namespace testhost
