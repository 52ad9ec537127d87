// The platform's watch set on its own: each interest reports what it asks
// for and nothing else, a socket no longer watched reports nothing, and the
// wake ends a wait.
#include <gtest/gtest.h>

#include <cstdint>

#include "net/platform.h"

namespace scriptsock::platform {
namespace {

// A connected loopback pair, made with the platform's own calls.
struct Pair {
  Descriptor watched = NO_DESCRIPTOR, peer = NO_DESCRIPTOR;
  Pair() {
    startSocketServices();
    Descriptor listener = openSocket(SocketKind::STREAM);
    Address local{{127, 0, 0, 1}, 0};
    if (bindTo(listener, local) && listenOn(listener, 1) && localAddress(listener, local)) {
      watched = openSocket(SocketKind::STREAM);
      if (connectTo(watched, local)) peer = acceptConnection(listener);
    }
    closeSocket(listener);
  }
  ~Pair() {
    if (watched != NO_DESCRIPTOR) closeSocket(watched);
    if (peer != NO_DESCRIPTOR) closeSocket(peer);
  }
};

// The ready bits of key 7 after a wait of up to timeoutMs; 0 when not reported.
std::uint8_t readyOf(WatchSet& set, int timeoutMs) {
  WatchEvent events[4];
  std::size_t count = 0;
  Wake none;
  EXPECT_NE(set.wait(none, timeoutMs, events, 4, count), WaitOutcome::FAILED);
  for (std::size_t i = 0; i < count; ++i)
    if (events[i].key == 7) return events[i].ready;
  return 0;
}

TEST(WatchSet, EachInterestReportsWhatItAsksFor) {
  const struct {
    const char* what;
    std::uint8_t interest;
    std::uint8_t quiet;      // reported while the peer has sent nothing
    std::uint8_t afterData;  // once a byte has come
  } cases[] = {
      {"readable", READABLE, 0, READABLE},
      {"writable", WRITABLE, WRITABLE, WRITABLE},
      {"both", READABLE | WRITABLE, WRITABLE, READABLE | WRITABLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair;
    ASSERT_NE(pair.peer, NO_DESCRIPTOR);
    WatchSet set;
    ASSERT_TRUE(set.watch(7, pair.watched, c.interest));
    EXPECT_EQ(readyOf(set, c.quiet == 0 ? 100 : 2000), c.quiet);
    const std::uint8_t byte = 1;
    ASSERT_EQ(sendSome(pair.peer, &byte, 1), 1);
    EXPECT_EQ(readyOf(set, 2000), c.afterData);
    // Level-triggered: unread, it is reported again.
    EXPECT_EQ(readyOf(set, 0), c.afterData);
    // No longer watched, it is not reported at all, though still readable.
    ASSERT_TRUE(set.watch(7, pair.watched, NO_INTEREST));
    EXPECT_EQ(readyOf(set, 100), 0);
    ASSERT_TRUE(set.watch(7, pair.watched, c.interest));
    EXPECT_EQ(readyOf(set, 2000), c.afterData);
    ASSERT_TRUE(set.watch(7, pair.watched, NO_INTEREST));
  }
}

TEST(WatchSet, AnEndCountsAsReadable) {
  Pair pair;
  ASSERT_NE(pair.peer, NO_DESCRIPTOR);
  WatchSet set;
  ASSERT_TRUE(set.watch(7, pair.watched, READABLE));
  closeSocket(pair.peer);
  pair.peer = NO_DESCRIPTOR;
  EXPECT_EQ(readyOf(set, 2000), READABLE);
  ASSERT_TRUE(set.watch(7, pair.watched, NO_INTEREST));
}

TEST(WatchSet, TheWakeEndsAWait) {
  Pair pair;
  ASSERT_NE(pair.peer, NO_DESCRIPTOR);
  Wake wake;
  ASSERT_TRUE(openWake(wake));
  WatchSet set;
  ASSERT_TRUE(set.watch(7, pair.watched, READABLE));
  WatchEvent events[4];
  std::size_t count = 0;
  EXPECT_EQ(set.wait(wake, 0, events, 4, count), WaitOutcome::QUIET);
  platform::wake(wake);
  EXPECT_EQ(set.wait(wake, 5000, events, 4, count), WaitOutcome::WOKEN);
  EXPECT_EQ(count, 0u);
  clearWake(wake);
  EXPECT_EQ(set.wait(wake, 0, events, 4, count), WaitOutcome::QUIET);
  ASSERT_TRUE(set.watch(7, pair.watched, NO_INTEREST));
  set.clear();
  closeWake(wake);
}

}  // namespace
}  // namespace scriptsock::platform
