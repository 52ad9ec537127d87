// A socket's inbound side on its own: when it is full, what a token read
// takes from a queue that is or is not, and that no take reaches past the
// queued bytes, for every kind of limit a script may set.
#include "net/inbound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace scriptsock {
namespace {

constexpr std::size_t LIMITS[] = {1024, 1500, 2047, 2048, 4096, QUEUE_LIMIT};

// Bytes that say where they were in the stream, so that a byte out of place shows.
std::string patternFrom(std::size_t offset, std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>('a' + (offset + i) % 26);
  return bytes;
}

void deliverStream(Inbound& inbound, const std::string& bytes) {
  std::uint8_t* area = inbound.reserve(bytes.size());
  ASSERT_NE(area, nullptr);
  std::memcpy(area, bytes.data(), bytes.size());
  inbound.commit(bytes.size());
}

// As a receive delivers it: written one chunk into the reserved room.
bool deliverDatagram(Inbound& inbound, const std::string& bytes) {
  std::uint8_t* area = inbound.reserve(2 * RECEIVE_CHUNK, 2);
  EXPECT_LE(bytes.size(), RECEIVE_CHUNK);
  EXPECT_NE(area, nullptr);
  std::memcpy(area + RECEIVE_CHUNK, bytes.data(), bytes.size());
  return inbound.commitDatagram(area + RECEIVE_CHUNK, bytes.size(), platform::Address{{10, 0, 0, 1}, 9});
}

std::string queued(const Inbound& inbound) {
  return std::string(reinterpret_cast<const char*>(inbound.front()), inbound.size());
}

class StreamLimit : public ::testing::TestWithParam<std::size_t> {};

// A stream is full exactly when it holds its limit: before, a token read
// without its delimiter takes nothing; from then on it takes a piece of at
// most what is queued, and the queue stays full until read down to half.
TEST_P(StreamLimit, IsFullExactlyAtItsLimitAndHandsOutPiecesOfWhatIsQueued) {
  const std::size_t limit = GetParam();
  Inbound inbound(limit);
  char token[RECEIVE_CHUNK + 1];
  deliverStream(inbound, patternFrom(0, 600));
  EXPECT_FALSE(inbound.full());
  EXPECT_FALSE(inbound.takeToken(token, RECEIVE_CHUNK, "\n"));
  EXPECT_STREQ(token, "");
  EXPECT_EQ(inbound.size(), 600u) << "a queue that is not full gave a piece";

  std::size_t offset = 600;
  while (inbound.room() > 0) {
    std::size_t count = inbound.room() < 65536 ? inbound.room() : 65536;
    deliverStream(inbound, patternFrom(offset, count));
    offset += count;
  }
  EXPECT_EQ(inbound.size(), limit);
  EXPECT_TRUE(inbound.full());

  std::size_t taken = 0;
  while (inbound.full()) {
    const std::size_t before = inbound.size();
    ASSERT_TRUE(inbound.takeToken(token, RECEIVE_CHUNK, "\n"));
    const std::size_t piece = before < RECEIVE_CHUNK ? before : RECEIVE_CHUNK;
    ASSERT_EQ(std::strlen(token), piece);
    ASSERT_EQ(std::string(token), patternFrom(taken, piece));
    ASSERT_EQ(inbound.size(), before - piece);
    taken += piece;
  }
  EXPECT_LE(inbound.size(), limit / 2);
  EXPECT_GT(inbound.size() + RECEIVE_CHUNK, limit / 2) << "still full below the low mark";
  EXPECT_EQ(queued(inbound), patternFrom(taken, offset - taken));
  EXPECT_FALSE(inbound.takeToken(token, RECEIVE_CHUNK, "\n"));
  EXPECT_EQ(inbound.room(), limit - inbound.size());
}

INSTANTIATE_TEST_SUITE_P(Limits, StreamLimit, ::testing::ValuesIn(LIMITS));

class DatagramLimit : public ::testing::TestWithParam<std::size_t> {};

// A datagram queue is full once it has less room than the longest datagram:
// it takes none then, so none is received only to be dropped. "abc" alone
// fills a queue of 1024 bytes; a larger limit takes more first.
TEST_P(DatagramLimit, IsFullOnceTheLongestDatagramNoLongerFits) {
  const std::size_t limit = GetParam();
  Inbound inbound(limit);
  inbound.setLongestReceive(RECEIVE_CHUNK);
  char token[RECEIVE_CHUNK + 1];
  ASSERT_TRUE(deliverDatagram(inbound, "abc"));
  const bool full = inbound.full();
  EXPECT_EQ(full, limit < 3 + RECEIVE_CHUNK);
  EXPECT_EQ(inbound.takeToken(token, RECEIVE_CHUNK, "\n"), full);
  EXPECT_STREQ(token, full ? "abc" : "");
  EXPECT_EQ(inbound.size(), full ? 0u : 3u);
  EXPECT_EQ(inbound.frontDatagramUnread(), inbound.size());

  // Datagrams of 1000 bytes until the queue is full: each whole, none beyond the limit.
  std::size_t count = 0;
  while (inbound.room() >= RECEIVE_CHUNK) {
    ASSERT_TRUE(deliverDatagram(inbound, patternFrom(count * 1000, 1000)));
    ++count;
  }
  EXPECT_TRUE(inbound.full());
  EXPECT_LE(inbound.size(), limit);
  EXPECT_GT(inbound.size() + RECEIVE_CHUNK, limit);
  EXPECT_EQ(inbound.room(), 0u);

  // A piece of a full queue takes at most what is queued; read down, the
  // queue has room for the longest datagram again.
  while (inbound.full()) {
    const std::size_t before = inbound.size();
    ASSERT_TRUE(inbound.takeToken(token, RECEIVE_CHUNK, "\n"));
    const std::size_t piece = before < RECEIVE_CHUNK ? before : RECEIVE_CHUNK;
    ASSERT_EQ(std::strlen(token), piece);
    ASSERT_EQ(inbound.size(), before - piece);
  }
  EXPECT_GE(inbound.room(), RECEIVE_CHUNK);
}

INSTANTIATE_TEST_SUITE_P(Limits, DatagramLimit, ::testing::ValuesIn(LIMITS));

// The queue's own bounds: a take or discard of more than is queued takes
// what there is and leaves a size that has not wrapped.
TEST(InboundBounds, TakesNeverReachPastTheQueuedBytes) {
  InboundQueue queue;
  const std::string bytes = "abcdef";
  ASSERT_TRUE(queue.append(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  std::uint8_t out[16] = {0};
  queue.take(out, 4);
  queue.take(out + 4, 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), "abcdef");
  EXPECT_EQ(queue.size(), 0u);
  ASSERT_TRUE(queue.append(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  queue.discard(1000);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.publishedSize(), 0u);

  Inbound inbound(1024);
  deliverStream(inbound, "xyz");
  EXPECT_FALSE(inbound.take(out, 4));
  EXPECT_FALSE(inbound.take(nullptr, 4));
  EXPECT_EQ(inbound.size(), 3u);
  EXPECT_TRUE(inbound.take(nullptr, 3));
  EXPECT_TRUE(inbound.empty());
}

// Filled as the fill paths fill it (what the limit leaves room for, up to one
// receive's area) while the script reads small pieces, then read down to its
// low mark and filled again: the storage, a growth's old and new storage
// together, never exceeds the limit by more than a quarter of it, or 1 MiB
// for a small limit, and every byte comes out in order.
TEST(InboundStorage, StaysWithinAQuarterAboveTheLimitWhileItGrows) {
  struct Case {
    std::size_t limit, receiveArea;
  };
  const Case cases[] = {
      {1024, 64 << 10},        {64 << 10, 64 << 10},   {1 << 20, 64 << 10},  {3 << 20, 64 << 10},
      {QUEUE_LIMIT, 64 << 10}, {QUEUE_LIMIT, 4 << 20}, {48 << 20, 64 << 10}, {48 << 20, 16 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", receives of up to " << c.receiveArea);
    Inbound inbound(c.limit);
    std::size_t sent = 0, read = 0;
    std::string piece(1000, '\0');
    auto takeAndCheck = [&](std::size_t count) {
      piece.resize(count);
      ASSERT_TRUE(inbound.take(reinterpret_cast<std::uint8_t*>(&piece[0]), count));
      ASSERT_EQ(piece, patternFrom(read, count));
      read += count;
    };
    for (int fill = 0; fill < 3; ++fill) {
      for (int receives = 0; !inbound.full(); ++receives) {
        std::size_t wanted = std::min(inbound.room(), c.receiveArea);
        deliverStream(inbound, patternFrom(sent, wanted));
        sent += wanted;
        if (receives % 4 == 0 && !inbound.full() && inbound.size() > 1000) takeAndCheck(1000);
      }
      ASSERT_EQ(inbound.size(), c.limit);
      takeAndCheck(inbound.size() - c.limit / 2);
    }
    const std::size_t allowed = c.limit + std::max<std::size_t>(c.limit / 4, 1 << 20);
    EXPECT_LE(inbound.peakStorage(), allowed);
  }
}

// The limit as a script changes it: lowered below what is queued, the queue
// is full at once; raised, it frees a full queue only at the new low mark.
TEST(InboundLimit, ChangesTakeEffectOnWhatIsQueued) {
  struct Case {
    std::size_t before, queued, after;
    bool datagrams;
    bool fullAfter;
  };
  const Case cases[] = {
      {4096, 3000, 2048, false, true},   // more than the new limit
      {4096, 2048, 2048, false, true},   // exactly the new limit
      {4096, 1500, 2048, false, false},  // room left
      {4096, 1000, 1800, true, true},    // less room than the longest datagram
      {4096, 1000, 2048, true, false},
      {2048, 2048, 4000, false, true},  // raised: still above the new low mark
      {2048, 2048, 4096, false, false},
  };
  for (const Case& c : cases) {
    Inbound inbound(c.before);
    if (c.datagrams) inbound.setLongestReceive(RECEIVE_CHUNK);
    if (c.datagrams)
      ASSERT_TRUE(deliverDatagram(inbound, std::string(c.queued, 'd')));
    else
      deliverStream(inbound, std::string(c.queued, 's'));
    inbound.setLimit(c.after);
    EXPECT_EQ(inbound.full(), c.fullAfter) << c.before << " -> " << c.after << " with " << c.queued;
  }
}

// A receive counted its room before the limit was lowered: a datagram that
// no longer fits is dropped whole, and the queue is full.
TEST(InboundLimit, ADatagramThatNoLongerFitsIsDroppedWhole) {
  Inbound inbound(4096);
  inbound.setLongestReceive(RECEIVE_CHUNK);
  ASSERT_TRUE(deliverDatagram(inbound, std::string(900, 'a')));
  std::uint8_t* area = inbound.reserve(RECEIVE_CHUNK, 1);
  ASSERT_NE(area, nullptr);
  std::memset(area, 'b', 900);
  inbound.setLimit(1024);
  EXPECT_FALSE(inbound.commitDatagram(area, 900, platform::Address{{1, 2, 3, 4}, 5}));
  EXPECT_EQ(queued(inbound), std::string(900, 'a'));
  EXPECT_EQ(inbound.frontDatagramUnread(), 900u);
  EXPECT_TRUE(inbound.full());
  platform::Address sender{};
  ASSERT_TRUE(inbound.lastSender(sender));
  EXPECT_EQ(sender.ip[0], 10) << "a dropped datagram named the last sender";
}

// Datagrams join one after the other whatever chunk a receive put them in;
// an empty one joins nothing but says the input works again.
TEST(InboundDatagrams, JoinInOrderWithTheirBoundaries) {
  Inbound inbound;
  inbound.setLongestReceive(RECEIVE_CHUNK);
  inbound.end(InputState::FAILING);
  std::uint8_t* area = inbound.reserve(3 * RECEIVE_CHUNK, 3);
  ASSERT_NE(area, nullptr);
  std::memcpy(area, "one", 3);
  std::memcpy(area + 2 * RECEIVE_CHUNK, "three", 5);
  ASSERT_TRUE(inbound.commitDatagram(area, 3, platform::Address{{1, 1, 1, 1}, 1}));
  ASSERT_TRUE(inbound.commitDatagram(area + RECEIVE_CHUNK, 0, platform::Address{{2, 2, 2, 2}, 2}));
  ASSERT_TRUE(inbound.commitDatagram(area + 2 * RECEIVE_CHUNK, 5, platform::Address{{3, 3, 3, 3}, 3}));
  EXPECT_EQ(inbound.state(), InputState::OPEN);
  EXPECT_EQ(queued(inbound), "onethree");
  EXPECT_EQ(inbound.frontDatagramUnread(), 3u);
  EXPECT_EQ(inbound.frontDatagramSender().port, 1);
  ASSERT_TRUE(inbound.take(nullptr, 4));
  EXPECT_EQ(inbound.frontDatagramUnread(), 4u);
  EXPECT_EQ(inbound.frontDatagramSender().port, 3);
}

}  // namespace
}  // namespace scriptsock
