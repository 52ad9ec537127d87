// Peers that misbehave or vanish: a reset in the middle of a read, bytes
// that come one at a time, sends to a peer that has gone, ports already
// held, and a listener destroyed under its connections.
#include <cmath>

#include "net/socket_fixture.h"
#include "support/timing.h"

namespace testhost {
namespace {

class PeerFaultTest : public SocketTest {
 protected:
  // A connection of the given side and flags, and its plain far end; an
  // accepted one leaves its listener as handle 1.
  double connection(bool accepted, double flags, PlainSocket& peer) {
    if (!accepted) return connectClient(flags, peer);
    std::uint16_t port = 0;
    double listener = listenOnSomeFreePort(SF_LISTEN + flags, port);
    if (listener != 1) return -1;
    peer = PlainSocket::connectTcp(port);
    return acceptWithin(listener, 2000);
  }
};

const int PROMPT_MS = 3000;

// The peer resets the connection while a read is under way. The read ends at
// once with nothing; bytes queued before the reset stay readable; the first
// send afterwards fails (a reset, unlike a clean close, is known at once);
// and the socket is destroyed as any other.
TEST_F(PeerFaultTest, AResetInTheMiddleOfAReadEndsIt) {
  enum Read { TOKEN, TYPED };
  struct Case {
    bool accepted;
    double flags;
    Read read;
  } cases[] = {
      {false, SF_BLOCKING, TOKEN}, {false, SF_BLOCKING + SF_THREADED, TOKEN},
      {false, SF_BLOCKING, TYPED},  // waits in the receive itself
      {false, SF_THREADED, TYPED}, {false, 0, TOKEN},
      {true, SF_BLOCKING, TOKEN},  {true, SF_BLOCKING + SF_THREADED, TOKEN},
      {true, SF_BLOCKING, TYPED},
  };
  for (const Case& c : cases) {
    const std::string where = std::string(c.accepted ? "accepted" : "client") + " flags " +
                              std::to_string(static_cast<int>(c.flags)) +
                              (c.read == TOKEN ? " token" : " typed");
    PlainSocket peer;
    double h = connection(c.accepted, c.flags, peer);
    ASSERT_GT(h, 0) << where;
    // Part of a line, too short for a typed value, for the token read;
    // nothing for the typed one, so that a waiting one waits in its receive.
    const std::string queued = c.read == TOKEN ? "par" : "";
    ASSERT_TRUE(peer.sendAll(queued));
    ASSERT_TRUE(waitQueued(h, static_cast<double>(queued.size()))) << where;
    auto start = Clock::now();
    {
      Background resetter([&] {
        sleepMilliseconds(150);
        peer.reset();
      });
      if (c.read == TOKEN) {
        EXPECT_STREQ(x.socReceiveToken(h, text("\n")), "") << where;
      } else {
        EXPECT_EQ(x.socReceiveReal(h, VT_DOUBLE), 0) << where;
      }
    }
    EXPECT_LT(msSince(start), PROMPT_MS) << where;
    sleepMilliseconds(50);  // the reset has been taken in by now
    EXPECT_EQ(x.socReceiveReal(h, VT_INT), 0) << where;
    EXPECT_STREQ(x.socReceiveToken(h, text("\n")), "") << where;
    EXPECT_EQ(drain(h), queued) << where;
    EXPECT_EQ(x.socSendToken(h, text("anyone?"), 0, nullptr), 0) << where;
    EXPECT_EQ(x.socDestroy(h), 1) << where;
    x.socDestroy(1);  // the listener, for accepted cases
  }
}

// Every byte in a send of its own, with pauses: typed values and lines,
// with a two-byte delimiter split between sends, come back exactly.
TEST_F(PeerFaultTest, BytesThatComeOneAtATimeAreReassembled) {
  std::string message;
  message += std::string("\xC0\x1D\xFE\xFF", 4);                  // VT_INT -123456
  message += std::string("\x00\x00\x00\x00\x00\x00\x0A\x40", 8);  // VT_DOUBLE 3.25
  message += std::string("\xFE\xFF", 2);                          // VT_SHORT -2
  message += std::string("\x00\x00\x00\x3F", 4);                  // VT_FLOAT 0.5
  message += "\xC8";                                              // VT_BYTE 200
  message += "one byte at a time\r\nsecond\r\n";
  for (double flags : {0.0, SF_BLOCKING, SF_THREADED, SF_THREADED + SF_BLOCKING}) {
    PlainSocket peer;
    double h = connectClient(flags, peer);
    ASSERT_GT(h, 0) << flags;
    ASSERT_TRUE(peer.sendAtOnce());
    Background trickle([&] {
      for (char c : message) {
        peer.sendAll(std::string(1, c));
        sleepMilliseconds(3);
      }
    });
    // A typed read takes nothing until the whole value is there; a read that
    // does not wait is simply tried again.
    auto typed = [&](double type) {
      EXPECT_TRUE(eventually([&] { return x.socPeek(h, type, 0) == 1; }, PROMPT_MS)) << flags;
      return x.socReceiveReal(h, type);
    };
    auto line = [&] {
      std::string got;
      eventually([&] { return !(got = x.socReceiveToken(h, text("\r\n"))).empty(); }, PROMPT_MS);
      return got;
    };
    EXPECT_EQ(typed(VT_INT), -123456) << flags;
    EXPECT_EQ(typed(VT_DOUBLE), 3.25) << flags;
    EXPECT_EQ(typed(VT_SHORT), -2) << flags;
    EXPECT_EQ(typed(VT_FLOAT), 0.5) << flags;
    EXPECT_EQ(typed(VT_BYTE), 200) << flags;
    EXPECT_EQ(line(), "one byte at a time") << flags;
    EXPECT_EQ(line(), "second") << flags;
    EXPECT_EQ(x.socPeek(h, VT_STRING, 1), 0) << flags;
    EXPECT_EQ(x.socDestroy(h), 1);
  }
}

// The peer has gone, by a clean close or by a reset: sends fail with 0 once
// the system knows, never crash or hang, and the socket is still there to
// destroy.
TEST_F(PeerFaultTest, SendsToAPeerThatHasGoneFailAndTheSocketStaysDestroyable) {
  struct Case {
    bool accepted;
    double flags;
    bool reset;
  } cases[] = {
      {false, 0, false}, {false, SF_THREADED, false},
      {true, 0, false},  {true, SF_THREADED, false},
      {false, 0, true},  {true, SF_THREADED + SF_BLOCKING, true},
  };
  for (const Case& c : cases) {
    const std::string where = std::string(c.accepted ? "accepted" : "client") + " flags " +
                              std::to_string(static_cast<int>(c.flags)) + (c.reset ? " reset" : " closed");
    PlainSocket peer;
    double h = connection(c.accepted, c.flags, peer);
    ASSERT_GT(h, 0) << where;
    double b = x.bufferCreate();
    x.bufferAdd(b, VT_STRING, 5, text("bytes"));
    if (c.reset)
      peer.reset();
    else
      peer.close();
    sleepMilliseconds(50);
    double result = 1;
    for (int i = 0; i < 50 && result == 1; ++i) {
      result =
          i % 2 ? x.socSendBuffer(h, b, 0, nullptr) : x.socSendToken(h, text("anyone there?"), 0, nullptr);
      sleepMilliseconds(10);
    }
    EXPECT_EQ(result, 0) << where;
    EXPECT_EQ(x.socSendToken(h, text("again"), 0, nullptr), 0) << where;
    EXPECT_STREQ(x.socReceiveToken(h, text("\n")), "") << where;  // a waiting one ends too
    EXPECT_EQ(x.socDestroy(h), 1) << where;
    EXPECT_EQ(x.socDestroy(h), 0) << where;
    x.bufferDestroy(b);
    x.socDestroy(1);
  }
}

// A port someone holds cannot be opened again, whoever holds it; the failed
// call takes no handle and leaves nothing open. The same number in the other
// protocol is free.
TEST_F(PeerFaultTest, APortAlreadyInUseFailsTheOpenAndLeavesNothing) {
  PlainSocket plainTcp = PlainSocket::listenTcp();
  PlainSocket plainUdp = PlainSocket::bindUdp("127.0.0.1");
  std::uint16_t libraryTcpPort = 0, libraryUdpPort = freePort();
  ASSERT_EQ(listenOnSomeFreePort(SF_LISTEN, libraryTcpPort), 1);
  ASSERT_EQ(x.socCreate(SF_UDP + SF_THREADED, libraryUdpPort, text("")), 2);
  const int descriptors = openDescriptorCount();
  struct Case {
    const char* holder;
    double flags;
    std::uint16_t port;
  } cases[] = {
      {"a plain listener", SF_LISTEN, plainTcp.port()},
      {"a plain listener", SF_LISTEN + SF_THREADED, plainTcp.port()},
      {"the library's listener", SF_LISTEN, libraryTcpPort},
      {"a plain UDP socket", SF_UDP, plainUdp.port()},
      {"a plain UDP socket", SF_UDP + SF_THREADED, plainUdp.port()},
      {"a plain UDP socket", SF_UDP + SF_MULTICAST, plainUdp.port()},
      {"the library's UDP socket", SF_UDP, libraryUdpPort},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(x.socCreate(c.flags, c.port, text("239.1.2.5")), -1) << c.holder << ", flags " << c.flags;
  }
  if (ON_WINDOWS)
    EXPECT_LE(openDescriptorCount(), descriptors + WINDOWS_HANDLE_SLACK);
  else
    EXPECT_EQ(openDescriptorCount(), descriptors);
  // The failed opens kept no handle. Ports the system picks: the other
  // protocol's number may be taken meanwhile by tests running beside this one.
  EXPECT_EQ(x.socCreate(SF_UDP, 0, text("")), 3);
  EXPECT_EQ(x.socCreate(SF_LISTEN, 0, text("")), 4);
}

// A listener destroyed with connections accepted and one still waiting in
// its backlog: the accepted ones keep working both ways and close cleanly
// later; the waiting one is refused, not left hanging.
TEST_F(PeerFaultTest, ConnectionsOutliveTheirListener) {
  const int threads = settledThreadCount();
  std::uint16_t port = 0;
  double listener = listenOnSomeFreePort(SF_LISTEN + SF_THREADED, port);
  ASSERT_EQ(listener, 1);
  PlainSocket peers[3];
  double accepted[3];
  for (int i = 0; i < 3; ++i) {
    peers[i] = PlainSocket::connectTcp(port);
    ASSERT_TRUE(peers[i].valid());
    accepted[i] = acceptWithin(listener, 2000);
    ASSERT_EQ(accepted[i], i + 2);
  }
  PlainSocket waiting = PlainSocket::connectTcp(port);
  ASSERT_TRUE(waiting.valid());
  sleepMilliseconds(50);
  EXPECT_EQ(x.socDestroy(listener), 1);
  EXPECT_TRUE(waiting.peerClosed(2000));
  for (int i = 0; i < 3; ++i) {
    std::string line = "to " + std::to_string(i) + "\n";
    ASSERT_TRUE(peers[i].sendAll(line));
    EXPECT_TRUE(waitQueued(accepted[i], static_cast<double>(line.size()))) << i;
    EXPECT_EQ(x.socReceiveToken(accepted[i], text("\n")), line.substr(0, line.size() - 1)) << i;
    EXPECT_EQ(x.socSendToken(accepted[i], text("back"), 0, nullptr), 1) << i;
    EXPECT_EQ(peers[i].receive(4), "back") << i;
  }
  // The freed listener handle goes to the next socket; the rest stay put.
  EXPECT_EQ(x.socCreate(SF_UDP, 0, text("")), 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(x.socDestroy(accepted[i]), 1) << i;
    EXPECT_TRUE(peers[i].peerClosed(2000)) << i;
  }
  EXPECT_TRUE(eventually([&] { return threadCount() == threads; }, 2000));
}

}  // namespace
}  // namespace testhost
