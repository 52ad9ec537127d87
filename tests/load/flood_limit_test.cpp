// A peer that floods a socket the script does not read: the queue stops at
// its limit, so the process's memory stays near it, and the stream loses no
// byte: once the script reads, every byte arrives in order. A datagram socket
// at the limit takes nothing more until it is read down (the system drops
// what its own buffer cannot hold): what it hands out is whole and in the
// order sent. A token read on a full queue with no delimiter, which would
// wait for ever, hands out the first chunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "load/flood.h"
#include "load/process_state.h"
#include "support/background.h"
#include "support/child_process.h"
#include "support/flags.h"
#include "support/library_host.h"
#include "support/peer.h"
#include "support/stream_pattern.h"
#include "support/timing.h"

namespace testhost {
namespace {

const int UNREAD_MS = 2000;  // well short of the peer's stall limit
const int SAMPLE_MS = 20;
const int PROGRESS_LIMIT_MS = 25000;  // past the peer's stall limit
// The queue's storage may reach a quarter more than the limit; the
// sanitizers add their shadow of it.
const std::uint64_t MEMORY_SLACK = (SANITIZED ? 96u : 32u) << 20;
const int FILL_LIMIT_MS = 30000;

// Ends the process when a call has not returned in time: a test that hangs
// tells nothing.
class Watchdog {
 public:
  Watchdog(const char* what, int limitMs)
      : thread_([this, what, limitMs] {
          auto start = Clock::now();
          while (!done_) {
            if (msSince(start) > limitMs) {
              std::fprintf(stderr, "FAIL: %s did not return in %d ms\n", what, limitMs);
              endProcessNow(1);
            }
            sleepMilliseconds(10);
          }
        }) {}
  ~Watchdog() { done_ = true; }

 private:
  std::atomic<bool> done_{false};
  Background thread_;
};

class StreamFlood : public ::testing::TestWithParam<double> {
 protected:
  void SetUp() override { ASSERT_TRUE(host.loaded()); }

  LibraryHost host;
  Exports& x = host.x;
};

TEST_P(StreamFlood, UnreadQueueStaysNearItsLimitAndThenHandsBackEveryByte) {
  const bool threaded = GetParam() == SF_THREADED;
  PlainSocket listener = PlainSocket::listenTcp();
  double h = x.socCreate(GetParam(), listener.port(), text("127.0.0.1"));
  PlainSocket peer = listener.accept();
  ASSERT_GT(h, 0);
  ASSERT_TRUE(peer.valid());
  const std::uint64_t total = floodBytes();
  StreamPattern pattern;
  std::uint64_t memoryBefore = 0, memoryPeak = 0;
  bool peerOk = false;
  {
    PatternFlood flood(peer, total);
    ASSERT_TRUE(flood.started());
    memoryBefore = memoryPeak = residentBytes();
    // Unread for a while: a polled socket still takes bytes in on each peek.
    auto start = Clock::now(), sampled = start;
    while (msSince(start) < UNREAD_MS) {
      if (threaded)
        sleepMilliseconds(SAMPLE_MS);
      else
        x.socPeek(h, VT_STRING, 1);
      if (msSince(sampled) >= SAMPLE_MS) {
        memoryPeak = std::max(memoryPeak, residentBytes());
        sampled = Clock::now();
      }
    }
    memoryPeak = std::max(memoryPeak, residentBytes());
    EXPECT_EQ(x.socPeek(h, VT_STRING, static_cast<double>(QUEUE_LIMIT + 1)), 0)
        << "more than the limit queued";
    EXPECT_EQ(x.socPeek(h, VT_STRING, static_cast<double>(QUEUE_LOW_MARK)), 1)
        << "the flood never filled the queue";

    // Then every byte, in order, as the peer goes on sending.
    auto progress = Clock::now();
    while (pattern.offset() < total && pattern.fault()[0] == '\0' && msSince(progress) < PROGRESS_LIMIT_MS) {
      const char* bytes = x.socReceiveString(h, 0, 1024);
      if (bytes[0] == '\0') {
        if (threaded) sleepMilliseconds(1);
        continue;
      }
      pattern.take(bytes, std::strlen(bytes));
      progress = Clock::now();
    }
    peerOk = flood.ok;
  }
  EXPECT_TRUE(peerOk) << "the peer stalled";
  EXPECT_STREQ(pattern.fault(), "");
  EXPECT_EQ(pattern.offset(), total);
  EXPECT_EQ(x.socPeek(h, VT_STRING, 1), 0) << "bytes beyond the flood";
  const std::uint64_t growth = memoryPeak > memoryBefore ? memoryPeak - memoryBefore : 0;
  if (memoryBefore != 0) {
    EXPECT_LE(growth, 3 * QUEUE_LIMIT + MEMORY_SLACK);
  }
  std::printf(
      "flood %s stream: %llu MiB sent, %llu MiB read back in order; memory grew %llu KiB while unread\n",
      threaded ? "threaded" : "polled", static_cast<unsigned long long>(total >> 20),
      static_cast<unsigned long long>(pattern.offset() >> 20), static_cast<unsigned long long>(growth >> 10));
  EXPECT_EQ(x.socDestroy(h), 1);
}

INSTANTIATE_TEST_SUITE_P(Flood, StreamFlood, ::testing::Values(0.0, SF_THREADED),
                         [](const ::testing::TestParamInfo<double>& param) {
                           return param.param == SF_THREADED ? std::string("Threaded")
                                                             : std::string("Polled");
                         });

class FullQueueToken : public ::testing::TestWithParam<double> {};

TEST_P(FullQueueToken, HandsOutTheFirstChunkInsteadOfWaitingForever) {
  LibraryHost host;
  ASSERT_TRUE(host.loaded());
  Exports& x = host.x;
  PlainSocket listener = PlainSocket::listenTcp();
  double h = x.socCreate(GetParam(), listener.port(), text("127.0.0.1"));
  PlainSocket peer = listener.accept();
  ASSERT_GT(h, 0);
  ASSERT_TRUE(peer.valid());
  // More than the limit, and no delimiter anywhere.
  const std::string undelimited(QUEUE_LIMIT + (64u << 10), 'x');
  std::string token;
  {
    Background send([&] { peer.sendAll(undelimited); });
    ASSERT_TRUE(eventually([&] { return x.socPeek(h, VT_STRING, static_cast<double>(QUEUE_LIMIT)) == 1; },
                           FILL_LIMIT_MS))
        << "the queue never filled";
    Watchdog watchdog("a token read on a full queue", FILL_LIMIT_MS);
    token = x.socReceiveToken(h, text("\n"));
  }
  EXPECT_TRUE(token == std::string(1024, 'x')) << "a token of " << token.size() << " bytes";
  EXPECT_EQ(x.socPeek(h, VT_STRING, static_cast<double>(QUEUE_LIMIT - 1024)), 1)
      << "more than the chunk was taken";
  EXPECT_EQ(x.socDestroy(h), 1);
}

INSTANTIATE_TEST_SUITE_P(Flood, FullQueueToken,
                         ::testing::Values(0.0, SF_BLOCKING, SF_THREADED, SF_THREADED + SF_BLOCKING),
                         [](const ::testing::TestParamInfo<double>& param) {
                           const bool threaded =
                               param.param == SF_THREADED || param.param == SF_THREADED + SF_BLOCKING;
                           const bool waits =
                               param.param == SF_BLOCKING || param.param == SF_THREADED + SF_BLOCKING;
                           return std::string(threaded ? "Threaded" : "Polled") + (waits ? "Waiting" : "");
                         });

TEST(DatagramFlood, ThreadedQueueStopsAtItsLimitAndResumesInOrder) {
  LibraryHost host;
  ASSERT_TRUE(host.loaded());
  Exports& x = host.x;
  std::uint16_t port = freePort();
  double h = x.socCreate(SF_UDP + SF_THREADED, port, text(""));
  ASSERT_GT(h, 0);
  PlainSocket sender = PlainSocket::bindUdp();
  ASSERT_TRUE(sender.valid());

  // Until the queue is full, then as much again into the full queue.
  const double full = static_cast<double>(QUEUE_LIMIT - DATAGRAM + 1);
  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> sent{0};
  bool filled = false, overflowed = false;
  {
    Background flood([&] {
      for (std::uint32_t number = 0; !stop;)
        if (sender.sendTo(datagramOf(number), port)) sent = ++number;
    });
    ASSERT_TRUE(flood.started());
    filled = eventually([&] { return x.socPeek(h, VT_STRING, full) == 1; }, FILL_LIMIT_MS);
    const std::uint32_t sentWhenFull = sent;
    overflowed =
        filled && eventually([&] { return sent >= sentWhenFull + QUEUE_LIMIT / DATAGRAM; }, FILL_LIMIT_MS);
    stop = true;
  }
  ASSERT_TRUE(filled) << "the queue never filled";
  EXPECT_TRUE(overflowed);
  sleepMilliseconds(200);  // the reader takes what the system still holds
  EXPECT_EQ(x.socPeek(h, VT_STRING, static_cast<double>(QUEUE_LIMIT + 1)), 0) << "more than the limit queued";

  // Read down to half, the reader takes again what the system held for it
  // meanwhile: every datagram whole, in the order sent, and at least the
  // limit's worth. Which of the flood's datagrams the system kept is its own
  // affair.
  DatagramTally tally;
  tally.readQueued(x, h);
  EXPECT_EQ(tally.fault, "");
  EXPECT_GE(tally.count, QUEUE_LIMIT / DATAGRAM) << "fewer whole datagrams than fit";
  EXPECT_EQ(x.socPeek(h, VT_STRING, 1), 0) << "a piece of a datagram left over";

  // Read empty, the socket takes new datagrams, after all the earlier ones.
  std::uint32_t next = sent + 1;
  EXPECT_TRUE(eventually(
      [&] {
        sender.sendTo(datagramOf(next++), port);
        return x.socPeek(h, VT_STRING, 1) == 1;
      },
      5000));
  tally.readQueued(x, h);
  EXPECT_EQ(tally.fault, "");
  std::printf("flood threaded datagrams: %u sent, %llu read whole\n", sent.load(),
              static_cast<unsigned long long>(tally.count));
  EXPECT_EQ(x.socDestroy(h), 1);
}

// The largest limit the option takes on this target is one the process can
// hold: an unread stream fills the queue to exactly that limit without running
// out of memory, the process grows by little more than the limit, and every
// byte then comes back in order.
TEST(LargestLimit, IsHeldWholeAndHandedBackInOrder) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's shadow of half a GiB is several GiB";
#endif
  const double OPT_QUEUE_LIMIT_CODE = 6;
  const std::uint64_t largest = sizeof(void*) == 4 ? 256u << 20 : 512u << 20;
  LibraryHost host;
  ASSERT_TRUE(host.loaded());
  Exports& x = host.x;
  auto socOption = reinterpret_cast<RealOf3>(host.find("socOption"));
  auto socError = reinterpret_cast<TextOf1>(host.find("socError"));
  ASSERT_TRUE(socOption && socError);
  PlainSocket listener = PlainSocket::listenTcp();
  double h = x.socCreate(SF_THREADED, listener.port(), text("127.0.0.1"));
  PlainSocket peer = listener.accept();
  ASSERT_GT(h, 0);
  ASSERT_TRUE(peer.valid());
  EXPECT_EQ(socOption(h, OPT_QUEUE_LIMIT_CODE, static_cast<double>(largest) + 1), 0);
  ASSERT_EQ(socOption(h, OPT_QUEUE_LIMIT_CODE, static_cast<double>(largest)), 1);
  const std::uint64_t total = largest + (4u << 20);
  StreamPattern pattern;
  std::uint64_t memoryBefore = residentBytes(), memoryPeak = memoryBefore;
  bool filled = false, peerOk = false;
  {
    PatternFlood flood(peer, total);
    ASSERT_TRUE(flood.started());
    auto start = Clock::now();
    while (!filled && msSince(start) < 4 * FILL_LIMIT_MS) {
      sleepMilliseconds(SAMPLE_MS);
      memoryPeak = std::max(memoryPeak, residentBytes());
      filled = x.socPeek(h, VT_STRING, static_cast<double>(largest)) == 1;
    }
    memoryPeak = std::max(memoryPeak, residentBytes());
    EXPECT_TRUE(filled) << "the queue never filled; socError says '" << socError(h) << "'";
    EXPECT_EQ(x.socPeek(h, VT_STRING, static_cast<double>(largest) + 1), 0) << "more than the limit queued";
    auto progress = Clock::now();
    while (filled && pattern.offset() < total && pattern.fault()[0] == '\0' &&
           msSince(progress) < PROGRESS_LIMIT_MS) {
      const char* bytes = x.socReceiveString(h, 0, 1024);
      if (bytes[0] == '\0') {
        sleepMilliseconds(1);
        continue;
      }
      pattern.take(bytes, std::strlen(bytes));
      progress = Clock::now();
    }
    peerOk = flood.ok;
  }
  EXPECT_TRUE(peerOk) << "the peer stalled";
  EXPECT_STREQ(pattern.fault(), "");
  EXPECT_EQ(pattern.offset(), filled ? total : pattern.offset());
  EXPECT_STRNE(socError(h), "out of memory");
  const std::uint64_t growth = memoryPeak > memoryBefore ? memoryPeak - memoryBefore : 0;
  if (memoryBefore != 0 && !SANITIZED) {
    EXPECT_LE(growth, largest + largest / 4 + MEMORY_SLACK);
  }
  std::printf("largest limit %llu MiB: held whole; memory grew %llu MiB while unread\n",
              static_cast<unsigned long long>(largest >> 20), static_cast<unsigned long long>(growth >> 20));
  EXPECT_EQ(x.socDestroy(h), 1);
}

}  // namespace
}  // namespace testhost
