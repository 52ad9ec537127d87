// A flood that keeps arriving while the script polls a socket without a
// reader thread: each call takes in a bounded amount and returns, so the
// flood is read over many short calls, in order. A pump that collected for as
// long as bytes were pending would hold one call for the whole flood and
// queue all of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "load/flood.h"
#include "support/background.h"
#include "support/flags.h"
#include "support/library_host.h"
#include "support/peer.h"
#include "support/stream_pattern.h"
#include "support/timing.h"

namespace testhost {
namespace {

// Only against a call that lasts the flood; no speed is asserted. A
// sanitizer slows every call several times over.
const double CALL_LIMIT_MS = SANITIZED ? 5000 : 2000;
const int PROGRESS_LIMIT_MS = 10000;
const int READS_PER_POLL = 1024;
// The datagram flood lasts until the script has made a number of calls, up to
// a cap: a call that took in datagrams for as long as they came would hold
// the flood until that cap. Under Wine on a loaded machine one bounded call
// has taken close to 3 s (every receive is a round trip to a server that the
// sender keeps busy), so the limit for one call sits halfway to the cap.
const int DATAGRAM_FLOOD_MS = 3000;
const int DATAGRAM_FLOOD_CALLS = 200;
const int DATAGRAM_FLOOD_CAP_MS = 16000;
const double DATAGRAM_CALL_LIMIT_MS = DATAGRAM_FLOOD_CAP_MS / 2;

// Times each call, keeping the longest.
struct CallTimer {
  double longestMs = 0;
  std::atomic<long long> calls{0};  // read by a flood that lasts until enough were made

  template <typename Call>
  auto operator()(Call call) -> decltype(call()) {
    auto start = Clock::now();
    auto result = call();
    longestMs = std::max(longestMs, exactMsSince(start));
    ++calls;
    return result;
  }
};

TEST(BoundedPoll, StreamFloodIsTakenInOverManyShortCalls) {
  LibraryHost host;
  ASSERT_TRUE(host.loaded());
  Exports& x = host.x;
  PlainSocket listener = PlainSocket::listenTcp();
  double h = x.socCreate(0, listener.port(), text("127.0.0.1"));
  PlainSocket peer = listener.accept();
  ASSERT_GT(h, 0);
  ASSERT_TRUE(peer.valid());
  const std::uint64_t total = floodBytes();
  const double overLimit = static_cast<double>(QUEUE_LIMIT + 1);

  StreamPattern pattern;
  CallTimer timed;
  long long polls = 0, pollsOverLimit = 0;
  bool firstPollOverLimit = false, peerOk = false;
  {
    PatternFlood flood(peer, total);
    ASSERT_TRUE(flood.started());
    eventually([&] { return flood.accepted > 0; }, 5000);
    auto progress = Clock::now();
    while (pattern.offset() < total && pattern.fault()[0] == '\0' && msSince(progress) < PROGRESS_LIMIT_MS) {
      // A poll, then what it left queued: never beyond the limit, also not
      // after the first poll, into an empty queue with the flood under way.
      timed([&] { return x.socPeek(h, VT_STRING, 1); });
      bool over = timed([&] { return x.socPeek(h, VT_STRING, overLimit); }) == 1;
      if (polls++ == 0) firstPollOverLimit = over;
      pollsOverLimit += over;
      for (int i = 0; i < READS_PER_POLL; ++i) {
        const char* bytes = timed([&] { return x.socReceiveString(h, 0, 1024); });
        if (bytes[0] == '\0') break;
        pattern.take(bytes, std::strlen(bytes));
        progress = Clock::now();
      }
    }
    peerOk = flood.ok;
  }
  EXPECT_FALSE(firstPollOverLimit) << "the first poll took in more than the limit";
  EXPECT_EQ(pollsOverLimit, 0);
  EXPECT_LT(timed.longestMs, CALL_LIMIT_MS) << "one call took in the flood for that long";
  EXPECT_TRUE(peerOk) << "the peer stalled";
  EXPECT_STREQ(pattern.fault(), "");
  EXPECT_EQ(pattern.offset(), total);
  std::printf(
      "bounded poll, stream: %llu MiB read in order over %lld polls and %lld calls, the longest %.1f ms\n",
      static_cast<unsigned long long>(pattern.offset() >> 20), polls, timed.calls.load(), timed.longestMs);
  EXPECT_EQ(x.socDestroy(h), 1);
}

TEST(BoundedPoll, DatagramFloodIsTakenInOverManyShortCalls) {
  LibraryHost host;
  ASSERT_TRUE(host.loaded());
  Exports& x = host.x;
  std::uint16_t port = freePort();
  double h = x.socCreate(SF_UDP, port, text(""));
  ASSERT_GT(h, 0);
  PlainSocket sender = PlainSocket::bindUdp();
  ASSERT_TRUE(sender.valid());
  const double overLimit = static_cast<double>(QUEUE_LIMIT + 1);

  DatagramTally tally;
  CallTimer timed;
  long long polls = 0, pollsOverLimit = 0;
  std::atomic<bool> flooding{true};
  std::atomic<std::uint32_t> sent{0};
  {
    Background flood([&] {
      auto start = Clock::now();
      auto goesOn = [&] {
        long long elapsed = msSince(start);
        return elapsed < DATAGRAM_FLOOD_CAP_MS &&
               (elapsed < DATAGRAM_FLOOD_MS || timed.calls < DATAGRAM_FLOOD_CALLS);
      };
      for (std::uint32_t number = 0; goesOn();)
        if (sender.sendTo(datagramOf(number), port)) sent = ++number;
      flooding = false;
    });
    ASSERT_TRUE(flood.started());
    while (flooding) {
      timed([&] { return x.socPeek(h, VT_STRING, 1); });
      pollsOverLimit += timed([&] { return x.socPeek(h, VT_STRING, overLimit); }) == 1;
      ++polls;
      for (int i = 0; i < READS_PER_POLL; ++i) {
        const char* bytes = timed([&] { return x.socReceiveString(h, 0, DATAGRAM); });
        if (bytes[0] == '\0') break;
        tally.take(bytes, std::strlen(bytes));
      }
    }
  }
  tally.readQueued(x, h);
  EXPECT_EQ(pollsOverLimit, 0);
  EXPECT_LT(timed.longestMs, DATAGRAM_CALL_LIMIT_MS) << "one call took in the flood for that long";
  EXPECT_EQ(tally.fault, "");
  EXPECT_GT(tally.count, 0u);
  EXPECT_GT(polls, 1);
  EXPECT_GE(timed.calls.load(), DATAGRAM_FLOOD_CALLS) << "the flood ended before the script's calls";
  std::printf(
      "bounded poll, datagrams: %u sent, %llu read whole and in order over %lld polls and %lld "
      "calls, the longest %.1f ms\n",
      sent.load(), static_cast<unsigned long long>(tally.count), polls, timed.calls.load(), timed.longestMs);
  EXPECT_EQ(x.socDestroy(h), 1);
}

}  // namespace
}  // namespace testhost
