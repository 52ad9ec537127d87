// socWait across a mix of sockets: polled and threaded streams and datagram
// sockets and a listener, each of which ends a wait when it has something
// for a read; their turns when several have; and a quiet wait's time and CPU.
#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

#include "net/socket_fixture.h"

namespace testhost {
namespace {

constexpr int HANG_MS = 3000;  // far beyond any wake-up: only a wait that never ended takes this long

class WaitTest : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    wait = reinterpret_cast<RealOf1>(host.find("socWait"));
    ASSERT_NE(wait, nullptr);
    polledStream = connectClient(0, polledPeer);
    threadedStream = connectClient(SF_THREADED, threadedPeer);
    polledPort = freePort();
    polledDatagrams = x.socCreate(SF_UDP, polledPort, text(""));
    threadedPort = freePort();
    threadedDatagrams = x.socCreate(SF_UDP + SF_THREADED, threadedPort, text(""));
    listener = listenOnSomeFreePort(SF_LISTEN, listenerPort);
    for (double h : all()) ASSERT_GT(h, 0);
    ASSERT_TRUE(polledPeer.valid() && threadedPeer.valid());
  }

  std::vector<double> all() const {
    return {polledStream, threadedStream, polledDatagrams, threadedDatagrams, listener};
  }

  // Makes every socket ready: bytes for each, a connection for the listener.
  void readyAll(PlainSocket& client) {
    ASSERT_TRUE(polledPeer.sendAll("p"));
    ASSERT_TRUE(threadedPeer.sendAll("t"));
    ASSERT_TRUE(sender.sendTo("u", polledPort));
    ASSERT_TRUE(sender.sendTo("v", threadedPort));
    client = PlainSocket::connectTcp(listenerPort);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(waitQueued(threadedStream, 1) && waitQueued(threadedDatagrams, 1));
    sleepMilliseconds(50);  // the rest are in the system by now
  }

  RealOf1 wait = nullptr;
  PlainSocket polledPeer, threadedPeer;
  PlainSocket sender = PlainSocket::bindUdp("127.0.0.1");
  std::uint16_t polledPort = 0, threadedPort = 0, listenerPort = 0;
  double polledStream = 0, threadedStream = 0, polledDatagrams = 0, threadedDatagrams = 0, listener = 0;
};

// Each kind of socket alone ends a wait that began before its input came,
// with its own handle; once read, it no longer does.
TEST_F(WaitTest, EachKindOfSocketEndsAWaitWhenItHasInput) {
  double accepted = 0;
  PlainSocket client;
  struct Case {
    const char* what;
    double handle;
    std::function<void()> arrive;  // on another thread, while the wait runs
    std::function<void()> settle;  // reads it, or lets it go
  } cases[] = {
      {"polled stream", polledStream, [&] { polledPeer.sendAll("abc"); },
       [&] { EXPECT_EQ(receiveString(polledStream, 3), "abc"); }},
      {"threaded stream", threadedStream, [&] { threadedPeer.sendAll("def"); },
       [&] { EXPECT_EQ(receiveString(threadedStream, 3), "def"); }},
      {"polled datagrams", polledDatagrams, [&] { sender.sendTo("ghi", polledPort); },
       [&] { EXPECT_EQ(receiveString(polledDatagrams, 3), "ghi"); }},
      {"threaded datagrams", threadedDatagrams, [&] { sender.sendTo("jkl", threadedPort); },
       [&] { EXPECT_EQ(receiveString(threadedDatagrams, 3), "jkl"); }},
      {"listener", listener, [&] { client = PlainSocket::connectTcp(listenerPort); },
       [&] {
         accepted = x.socAccept(listener);
         EXPECT_GT(accepted, 0);
         EXPECT_EQ(x.socDestroy(accepted), 1);
       }},
      // Input that has ended counts for ever after: the socket is let go.
      {"threaded stream, peer closed", threadedStream, [&] { threadedPeer.close(); },
       [&] { x.socDestroy(threadedStream); }},
      {"polled stream, peer closed", polledStream, [&] { polledPeer.close(); },
       [&] { x.socDestroy(polledStream); }},
  };
  for (Case& c : cases) {
    EXPECT_EQ(wait(0), 0) << c.what;  // nothing before
    double returned = -1;
    auto start = Clock::now();
    {
      Background arrival([&] {
        sleepMilliseconds(50);
        c.arrive();
      });
      returned = wait(HANG_MS / 1000.0 * 2);
    }
    EXPECT_EQ(returned, c.handle) << c.what;
    EXPECT_LT(msSince(start), HANG_MS) << c.what;
    c.settle();
  }
  EXPECT_EQ(wait(0), 0);
}

// Every socket ready at once, none read: each wait gives the next handle
// after the last one given, round and round.
TEST_F(WaitTest, ReadySocketsTakeTurns) {
  PlainSocket client;
  readyAll(client);
  std::vector<double> sorted = all();
  std::sort(sorted.begin(), sorted.end());
  std::vector<double> turns;
  for (int i = 0; i < 2 * static_cast<int>(sorted.size()) + 1; ++i) turns.push_back(wait(1));
  auto first = std::find(sorted.begin(), sorted.end(), turns[0]);
  ASSERT_NE(first, sorted.end()) << turns[0];
  std::size_t at = static_cast<std::size_t>(first - sorted.begin());
  for (std::size_t i = 0; i < turns.size(); ++i)
    EXPECT_EQ(turns[i], sorted[(at + i) % sorted.size()]) << "turn " << i;
  // A socket read empty drops out of the round; the rest keep their order.
  EXPECT_EQ(receiveString(threadedStream, 1), "t");
  for (int i = 0; i < 8; ++i) EXPECT_NE(wait(1), threadedStream);
}

// A wait of 0.5 s that nothing ends: it takes its time, gives 0 and uses
// no CPU.
void expectAQuietHalfSecond(RealOf1 wait, const char* among) {
  double cpuBefore = processCpuMilliseconds();
  auto start = Clock::now();
  EXPECT_EQ(wait(0.5), 0) << among;
  long long waited = msSince(start);
  double cpu = processCpuMilliseconds() - cpuBefore;
  std::printf("a quiet wait of 0.5 s %s: %lld ms, %.1f ms of CPU\n", among, waited, cpu);
  EXPECT_GE(waited, 490) << among;
  EXPECT_LT(waited, HANG_MS) << among;
  EXPECT_LT(cpu, 50) << among;  // a wait that spins would use about 500
}

// With nothing to read, a wait takes its time without using the CPU and
// gives 0; a time of 0 or less (or none at all) only looks.
TEST_F(WaitTest, AQuietWaitTakesItsTimeWithoutCpu) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double seconds : {0.0, -1.0, -std::numeric_limits<double>::infinity(), nan}) {
    auto start = Clock::now();
    EXPECT_EQ(wait(seconds), 0) << seconds;
    EXPECT_LT(msSince(start), HANG_MS) << seconds;
  }
  expectAQuietHalfSecond(wait, "on five sockets");
}

// socWait with no socket at all is a script's sleep, as the reference says:
// in a library that never made one, and in one whose sockets are all gone.
TEST_F(SocketTest, AWaitWithNoSocketsSleepsWithoutCpu) {
  auto wait = reinterpret_cast<RealOf1>(host.find("socWait"));
  ASSERT_NE(wait, nullptr);
  expectAQuietHalfSecond(wait, "before any socket");
  PlainSocket peer;
  double stream = connectClient(SF_THREADED, peer);
  double datagrams = x.socCreate(SF_UDP, freePort(), text(""));
  ASSERT_GT(stream, 0);
  ASSERT_GT(datagrams, 0);
  ASSERT_EQ(x.socDestroy(stream), 1);
  ASSERT_EQ(x.socDestroy(datagrams), 1);
  expectAQuietHalfSecond(wait, "after the last socket went");
}

// ---- readiness: a wait reports a socket when a read can make progress ----

class ReadinessTest : public WaitTest {
 protected:
  void SetUp() override {
    WaitTest::SetUp();
    available = reinterpret_cast<RealOf1>(host.find("socAvailable"));
    ASSERT_NE(available, nullptr);
  }

  // One of the four sockets that take bytes, and how its peer sends them.
  struct Target {
    const char* what;
    double handle;
    std::function<bool(const std::string&)> send;
  };
  std::vector<Target> targets() {
    return {
        {"polled stream", polledStream, [&](const std::string& b) { return polledPeer.sendAll(b); }},
        {"threaded stream", threadedStream, [&](const std::string& b) { return threadedPeer.sendAll(b); }},
        {"polled datagrams", polledDatagrams,
         [&](const std::string& b) { return sender.sendTo(b, polledPort); }},
        {"threaded datagrams", threadedDatagrams,
         [&](const std::string& b) { return sender.sendTo(b, threadedPort); }},
    };
  }

  // The handles that waits of `seconds` each give over about `totalMs`.
  std::vector<double> waitsFor(int totalMs, double seconds) {
    std::vector<double> given;
    auto start = Clock::now();
    while (msSince(start) < totalMs) {
      double h = wait(seconds);
      if (h != 0) given.push_back(h);
    }
    return given;
  }

  RealOf1 available = nullptr;
};

// A read that came back short (a token without its delimiter, a counted
// read or a peek for more than is queued) leaves the socket out of every
// wait until more arrives; then it is back, and the read completes.
TEST_F(ReadinessTest, AShortReadKeepsTheSocketOutOfWaitsUntilMoreArrives) {
  struct ShortRead {
    const char* what;
    std::function<bool(double)> readsNothing;  // the short read; true when it took nothing
    std::function<void(double)> completes;     // after the rest arrived
  } reads[] = {
      {"token without its delimiter",
       [&](double h) { return std::string(x.socReceiveToken(h, text("\n"))).empty(); },
       [&](double h) { EXPECT_EQ(std::string(x.socReceiveToken(h, text("\n"))), "half line"); }},
      {"counted read for more", [&](double h) { return receiveString(h, 20).empty(); },
       [&](double h) { EXPECT_EQ(receiveString(h, 10), "half line\n"); }},
      {"peek for more", [&](double h) { return x.socPeek(h, VT_STRING, 20) == 0; },
       [&](double h) { EXPECT_EQ(receiveString(h, 10), "half line\n"); }},
  };
  for (const ShortRead& read : reads) {
    for (const Target& t : targets()) {
      SCOPED_TRACE(std::string(t.what) + ", " + read.what);
      ASSERT_TRUE(t.send("half"));
      EXPECT_EQ(wait(HANG_MS / 1000.0), t.handle);
      EXPECT_TRUE(read.readsNothing(t.handle));
      EXPECT_EQ(waitsFor(300, 0.05), std::vector<double>{});  // the half line is known: nothing new
      EXPECT_EQ(available(t.handle), 4);                      // still queued, all of it
      ASSERT_TRUE(t.send(" line\n"));
      EXPECT_EQ(wait(HANG_MS / 1000.0), t.handle);
      read.completes(t.handle);
      EXPECT_EQ(wait(0.05), 0);
    }
  }
}

// Queued bytes keep a socket ready wait after wait: three lines queued at
// once are given one wait each, and an empty read after the last ends it.
TEST_F(ReadinessTest, QueuedLinesKeepTheSocketReadyUntilRead) {
  for (const Target& t : targets()) {
    SCOPED_TRACE(t.what);
    ASSERT_TRUE(t.send("one\ntwo\nthree\n"));
    for (const char* line : {"one", "two", "three"}) {
      EXPECT_EQ(wait(HANG_MS / 1000.0), t.handle) << line;
      EXPECT_EQ(std::string(x.socReceiveToken(t.handle, text("\n"))), line);
    }
    EXPECT_EQ(wait(0.1), 0);
  }
}

// An empty datagram gives a read nothing to take: no wait reports it, and
// the next datagram with bytes is reported as before.
TEST_F(ReadinessTest, AnEmptyDatagramNeverEndsAWait) {
  for (const Target& t : targets()) {
    if (std::string(t.what).find("datagrams") == std::string::npos) continue;
    SCOPED_TRACE(t.what);
    ASSERT_TRUE(t.send(""));
    ASSERT_TRUE(t.send(""));
    EXPECT_EQ(waitsFor(300, 0.05), std::vector<double>{});
    ASSERT_TRUE(t.send("x"));
    EXPECT_EQ(wait(HANG_MS / 1000.0), t.handle);
    EXPECT_EQ(receiveString(t.handle, 1), "x");
  }
}

// socAvailable counts what a read could take: across datagrams, less what
// was read, and what stays queued after a stream ended; -1 for no socket,
// 0 for a listener.
TEST_F(ReadinessTest, AvailableCountsWhatAReadCouldTake) {
  for (const Target& t : targets()) {
    SCOPED_TRACE(t.what);
    EXPECT_EQ(available(t.handle), 0);
    ASSERT_TRUE(t.send("hello"));
    ASSERT_TRUE(t.send("ab"));
    double until = nowMilliseconds() + HANG_MS;
    while (available(t.handle) < 7 && nowMilliseconds() < until) sleepMilliseconds(2);
    EXPECT_EQ(available(t.handle), 7);
    EXPECT_EQ(receiveString(t.handle, 3), "hel");
    EXPECT_EQ(available(t.handle), 4);
  }
  ASSERT_TRUE(polledPeer.sendAll("end"));
  polledPeer.close();
  double until = nowMilliseconds() + HANG_MS;
  while (available(polledStream) < 7 && nowMilliseconds() < until) sleepMilliseconds(2);
  EXPECT_EQ(available(polledStream), 7);
  EXPECT_EQ(receiveString(polledStream, 7), "loabend");
  EXPECT_EQ(available(polledStream), 0);
  EXPECT_EQ(available(listener), 0);
  for (double none : {0.0, 99.0, -1.0}) EXPECT_EQ(available(none), -1) << none;
}

// A loop on socWait while a peer holds half a line and nothing else comes
// sleeps: the socket is given once, and the loop's CPU stays far below a
// spin's (which would use about all of the 2 s).
TEST_F(ReadinessTest, AWaitLoopBesideAHeldHalfLineUsesLittleCpu) {
  ASSERT_TRUE(polledPeer.sendAll("GET / HT"));
  ASSERT_TRUE(threadedPeer.sendAll("PING"));
  ASSERT_TRUE(waitQueued(threadedStream, 4));
  double cpuBefore = processCpuMilliseconds();
  std::vector<double> given;
  auto start = Clock::now();
  while (msSince(start) < 2000) {
    double h = wait(0.1);
    if (h == 0) continue;
    given.push_back(h);
    EXPECT_EQ(std::string(x.socReceiveToken(h, text("\n"))), "");
  }
  double cpu = processCpuMilliseconds() - cpuBefore;
  std::printf("a 2 s socWait loop beside two half lines: %zu returns, %.1f ms of CPU\n", given.size(), cpu);
  EXPECT_LE(given.size(), 2u);
  EXPECT_LT(cpu, 400);
}

}  // namespace
}  // namespace testhost
