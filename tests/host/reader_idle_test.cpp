// Reader threads at rest and at their end: a reader whose stream has ended
// or that waits on an idle socket must not spin, destroying its socket must
// end it at once, and many sockets made and destroyed must leave nothing of
// theirs behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/background.h"
#include "support/flags.h"
#include "support/library_host.h"
#include "support/peer.h"
#include "support/timing.h"

namespace {

using testhost::Clock;
using testhost::eventually;
using testhost::exactMsSince;
using testhost::LibraryHost;
using testhost::msSince;
using testhost::ON_WINDOWS;
using testhost::PlainSocket;
using testhost::SF_LISTEN;
using testhost::SF_THREADED;
using testhost::SF_UDP;
using testhost::text;
using testhost::WINDOWS_HANDLE_SLACK;

// A reader that spins burns a whole core: 500 ms of it would be ~500 ms.
const int IDLE_MS = 500;
const double IDLE_CPU_LIMIT_MS = 50;
const double DESTROY_LIMIT_MS = 500;

// CPU the whole process uses while the test thread sleeps.
double idleCpuMilliseconds() {
  double before = testhost::processCpuMilliseconds();
  testhost::sleepMilliseconds(IDLE_MS);
  return testhost::processCpuMilliseconds() - before;
}

class Readers : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.loaded()) << testhost::defaultLibraryPath(); }

  double listenOnSomeFreePort(double flags, std::uint16_t& port) {
    return testhost::listenOnSomeFreePort(host, flags, port);
  }

  // A threaded connection accepted by a threaded listener, its client plain.
  double acceptFrom(double listener) { return testhost::acceptWithin(x, listener, 2000); }

  LibraryHost host;
  testhost::Exports& x = host.x;
};

// Spins on a thread of its own, as a runaway reader would, until the meter
// shows 100 ms of CPU or 10 s have passed. On a loaded machine the thread may
// get little of a core, so the time it spins is not fixed; the deadline is
// reached only by a meter that misses other threads.
double spinUntilMetered(double before) {
  auto start = Clock::now();
  double used = -1;
  {
    testhost::Background spin([&] {
      volatile unsigned long sink = 0;
      while ((used = testhost::processCpuMilliseconds() - before) < 100 && msSince(start) < 10000)
        for (int i = 0; i < 100000; ++i) sink = sink + 1;
    });
  }  // joined
  return used;
}

// Without this the CPU limits below could pass on a meter that never moves,
// or one that counts only the calling thread.
TEST_F(Readers, TheCpuMeterSeesWorkOnOtherThreads) {
  auto start = Clock::now();
  double used = spinUntilMetered(testhost::processCpuMilliseconds());
  std::printf("spinning on another thread: %.1f ms of CPU in %lld ms\n", used, msSince(start));
  EXPECT_GE(used, 100);
}

TEST_F(Readers, AClientWhosePeerClosedUsesNoCpu) {
  PlainSocket listener = PlainSocket::listenTcp();
  double client = x.socCreate(SF_THREADED, listener.port(), text("127.0.0.1"));
  ASSERT_GT(client, 0);
  PlainSocket peer = listener.accept(2000);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(peer.sendAll("last words"));
  peer.close();
  testhost::sleepMilliseconds(100);
  double used = idleCpuMilliseconds();
  std::printf("threaded client, peer closed: %.1f ms of CPU in %d ms\n", used, IDLE_MS);
  EXPECT_LT(used, IDLE_CPU_LIMIT_MS);
  // What came before the close is still there to read.
  EXPECT_STREQ(x.socReceiveString(client, 0, 10), "last words");
  EXPECT_EQ(x.socDestroy(client), 1);
}

TEST_F(Readers, AnAcceptedConnectionWhosePeerClosedUsesNoCpu) {
  std::uint16_t port = 0;
  double listener = listenOnSomeFreePort(SF_LISTEN + SF_THREADED, port);
  ASSERT_GT(listener, 0);
  PlainSocket peer = PlainSocket::connectTcp(port);
  ASSERT_TRUE(peer.valid());
  double accepted = acceptFrom(listener);
  ASSERT_GT(accepted, 0);
  ASSERT_TRUE(peer.sendAll("last words"));
  peer.close();
  testhost::sleepMilliseconds(100);
  double used = idleCpuMilliseconds();
  std::printf("threaded accepted connection, peer closed: %.1f ms of CPU in %d ms\n", used, IDLE_MS);
  EXPECT_LT(used, IDLE_CPU_LIMIT_MS);
  EXPECT_STREQ(x.socReceiveString(accepted, 0, 10), "last words");
  EXPECT_EQ(x.socDestroy(accepted), 1);
  EXPECT_EQ(x.socDestroy(listener), 1);
}

// Readers waiting on open, quiet sockets must sleep in their receives too.
TEST_F(Readers, ReadersOnQuietOpenSocketsUseNoCpu) {
  double udp = x.socCreate(SF_UDP + SF_THREADED, testhost::freePort(), text(""));
  ASSERT_GT(udp, 0);
  PlainSocket listener = PlainSocket::listenTcp();
  double client = x.socCreate(SF_THREADED, listener.port(), text("127.0.0.1"));
  ASSERT_GT(client, 0);
  PlainSocket peer = listener.accept(2000);
  ASSERT_TRUE(peer.valid());
  testhost::sleepMilliseconds(100);
  double used = idleCpuMilliseconds();
  std::printf("threaded UDP and TCP, both quiet: %.1f ms of CPU in %d ms\n", used, IDLE_MS);
  EXPECT_LT(used, IDLE_CPU_LIMIT_MS);
  // Destroyed here rather than by the unload after the test: unloading with
  // readers running is unload_threads' subject, and its faults must not
  // spill into the tests that follow.
  EXPECT_EQ(x.socDestroy(client), 1);
  EXPECT_EQ(x.socDestroy(udp), 1);
}

TEST_F(Readers, DestroyingASocketWhoseReaderWaitsIsPrompt) {
  PlainSocket peerListener = PlainSocket::listenTcp();
  double client = x.socCreate(SF_THREADED, peerListener.port(), text("127.0.0.1"));
  ASSERT_GT(client, 0);
  PlainSocket clientPeer = peerListener.accept(2000);
  ASSERT_TRUE(clientPeer.valid());

  std::uint16_t port = 0;
  double listener = listenOnSomeFreePort(SF_LISTEN + SF_THREADED, port);
  ASSERT_GT(listener, 0);
  PlainSocket acceptedPeer = PlainSocket::connectTcp(port);
  ASSERT_TRUE(acceptedPeer.valid());
  double accepted = acceptFrom(listener);
  ASSERT_GT(accepted, 0);

  double udp = x.socCreate(SF_UDP + SF_THREADED, testhost::freePort(), text(""));
  ASSERT_GT(udp, 0);
  testhost::sleepMilliseconds(100);  // every reader is in its receive

  struct Case {
    const char* name;
    double handle;
  } cases[] = {
      {"threaded TCP client", client}, {"threaded accepted connection", accepted}, {"threaded UDP", udp}};
  for (const Case& c : cases) {
    auto start = Clock::now();
    EXPECT_EQ(x.socDestroy(c.handle), 1) << c.name;
    double took = exactMsSince(start);
    std::printf("destroying a %s with its reader waiting: %.2f ms\n", c.name, took);
    EXPECT_LT(took, DESTROY_LIMIT_MS) << c.name;
  }
  // And the far ends see the streams closed.
  EXPECT_TRUE(clientPeer.peerClosed(2000));
  EXPECT_TRUE(acceptedPeer.peerClosed(2000));
  EXPECT_EQ(x.socDestroy(listener), 1);
}

TEST_F(Readers, AThousandSocketsLeaveNothingBehind) {
  const int COUNT = 1000;
  PlainSocket peerListener = PlainSocket::listenTcp();
  ASSERT_TRUE(peerListener.valid());
  PlainSocket warm = PlainSocket::bindUdp();  // the test's own socket start-up, before counting
  warm.close();
  const int threads = testhost::threadCount();
  const int descriptors = testhost::openDescriptorCount();

  auto start = Clock::now();
  for (int i = 0; i < COUNT; ++i) {
    double h = -1;
    switch (i % 3) {
      case 0:
        h = x.socCreate(SF_UDP + SF_THREADED, 0, text(""));
        break;
      case 1:
        h = x.socCreate(SF_UDP, 0, text(""));
        break;
      case 2: {
        h = x.socCreate(SF_THREADED, peerListener.port(), text("127.0.0.1"));
        PlainSocket peer = peerListener.accept(2000);
        ASSERT_TRUE(peer.valid()) << "round " << i;
        // Half the time the peer closes first, so the reader may be ending
        // on its own while the socket is destroyed.
        if ((i / 3) % 2 == 0) peer.close();
        break;
      }
    }
    // Each socket is gone before the next: the lowest handle is free again.
    ASSERT_EQ(h, 1) << "round " << i;
    ASSERT_EQ(x.socDestroy(h), 1) << "round " << i;
  }
  long long took = msSince(start);
  std::printf("%d sockets made and destroyed in %lld ms\n", COUNT, took);

  const testhost::ProcessCounts after =
      testhost::settledCounts(threads, testhost::descriptorsAllowed(descriptors), 2000);
  const int threadsAfter = after.threads, descriptorsAfter = after.descriptors;
  std::printf("threads %d -> %d, descriptors %d -> %d\n", threads, threadsAfter, descriptors,
              descriptorsAfter);
  EXPECT_EQ(threadsAfter, threads);
  if (ON_WINDOWS)
    EXPECT_LE(descriptorsAfter, descriptors + WINDOWS_HANDLE_SLACK);
  else
    EXPECT_EQ(descriptorsAfter, descriptors);
}

}  // namespace
