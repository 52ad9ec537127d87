// The send queue on its own: sends join whole or not at all, room returns
// once, the sending half closes only after everything queued went.
#include <gtest/gtest.h>

#include <string>

#include "net/outbound.h"

namespace scriptsock {
namespace {

const std::uint8_t* bytesOf(const std::string& text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

bool enqueue(Outbound& queue, const std::string& text) {
  if (!queue.admit(text.size()) || !queue.reserve(text.size())) return false;
  queue.append(bytesOf(text), text.size());
  return true;
}

std::string front(const Outbound& queue, std::size_t count) {
  return std::string(reinterpret_cast<const char*>(queue.front()), count);
}

TEST(OutboundTest, SendsJoinWholeOrNotAtAll) {
  struct Case {
    const char* what;
    std::size_t limit, queued, sent;
    bool joins;
  } cases[] = {
      {"fits exactly", 10, 6, 4, true},
      {"one byte over", 10, 6, 5, false},
      {"longer than the limit, queue empty", 10, 0, 11, false},
      {"empty send on a full queue", 10, 10, 0, true},
      {"limit lowered below what is queued", 4, 6, 1, false},
      {"largest send on an empty queue", 10, 0, 10, true},
      {"count that would wrap a size", 10, 6, ~std::size_t{0} - 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outbound queue;
    queue.setLimit(c.queued > c.limit ? c.queued : c.limit);
    ASSERT_TRUE(enqueue(queue, std::string(c.queued, 'q')));
    queue.setLimit(c.limit);
    EXPECT_EQ(queue.admit(c.sent), c.joins);
    EXPECT_EQ(queue.size(), c.queued);  // a refusal takes nothing
  }
}

TEST(OutboundTest, BytesLeaveInOrderAcrossPartialTakes) {
  Outbound queue;
  queue.setLimit(64);
  ASSERT_TRUE(enqueue(queue, "first;"));
  ASSERT_TRUE(enqueue(queue, "second;"));
  queue.taken(3);
  EXPECT_EQ(front(queue, queue.size()), "st;second;");
  ASSERT_TRUE(enqueue(queue, "third"));
  queue.taken(4);
  EXPECT_EQ(front(queue, queue.size()), "econd;third");
  EXPECT_EQ(queue.publishedSize(), 11u);
}

TEST(OutboundTest, RoomReturnsOnceBelowHalfAfterARefusal) {
  Outbound queue;
  queue.setLimit(100);
  ASSERT_TRUE(enqueue(queue, std::string(90, 'a')));
  queue.taken(60);  // no refusal yet: nothing to tell
  EXPECT_FALSE(queue.takeRoomReturned());
  ASSERT_TRUE(enqueue(queue, std::string(60, 'b')));  // 90 queued
  EXPECT_FALSE(enqueue(queue, std::string(11, 'c')));
  EXPECT_FALSE(queue.taken(40));  // 50: half, not below it
  EXPECT_FALSE(queue.takeRoomReturned());
  EXPECT_TRUE(queue.taken(1));  // 49
  EXPECT_TRUE(queue.takeRoomReturned());
  EXPECT_FALSE(queue.takeRoomReturned());  // once
  EXPECT_FALSE(queue.taken(10));
  EXPECT_FALSE(queue.takeRoomReturned());
  // A refusal after room returned but before it was told starts over.
  ASSERT_TRUE(enqueue(queue, std::string(61, 'd')));  // 100
  EXPECT_FALSE(enqueue(queue, "e"));
  EXPECT_TRUE(queue.taken(80));
  EXPECT_FALSE(enqueue(queue, std::string(81, 'f')));
  EXPECT_FALSE(queue.takeRoomReturned());
}

TEST(OutboundTest, TheSendingHalfClosesOnceAfterTheLastByte) {
  Outbound queue;
  queue.setLimit(16);
  ASSERT_TRUE(enqueue(queue, "tail"));
  EXPECT_FALSE(queue.takeShutdownDue());  // not asked for
  queue.closeForSends();
  EXPECT_TRUE(queue.closedForSends());
  EXPECT_FALSE(queue.takeShutdownDue());  // bytes still queued
  queue.taken(4);
  EXPECT_TRUE(queue.takeShutdownDue());
  EXPECT_FALSE(queue.takeShutdownDue());
}

TEST(OutboundTest, AFailureDropsWhatIsQueuedAndNeverShutsDown) {
  Outbound queue;
  queue.setLimit(16);
  ASSERT_TRUE(enqueue(queue, std::string(16, 'x')));
  EXPECT_FALSE(enqueue(queue, "y"));
  queue.closeForSends();
  queue.fail(platform::Failure::CONNECTION_RESET);
  EXPECT_TRUE(queue.failed());
  EXPECT_EQ(queue.failure(), platform::Failure::CONNECTION_RESET);
  EXPECT_EQ(queue.publishedSize(), 0u);
  EXPECT_FALSE(queue.takeShutdownDue());
  // The refused send's room came back with the failure: a wait learns of it.
  EXPECT_TRUE(queue.takeRoomReturned());
  Outbound unnamed;
  unnamed.fail(platform::Failure::NONE);
  EXPECT_TRUE(unnamed.failed());  // a failure without a reason is one all the same
}

// A queue kept near its limit by many small sends holds storage close to the
// limit, not the doubling a growing queue would reach.
TEST(OutboundTest, StorageStaysNearTheLimit) {
  for (std::size_t limit : {std::size_t{64} << 10, std::size_t{6} << 20}) {
    SCOPED_TRACE(limit);
    Outbound queue;
    queue.setLimit(limit);
    const std::string piece(1000, 'p');
    std::size_t most = 0;
    for (int round = 0; round < 20000; ++round) {
      while (enqueue(queue, piece)) {
      }
      queue.taken(piece.size() * 3);
      if (queue.storage() > most) most = queue.storage();
    }
    const std::size_t slack = limit / 4 > Outbound::STORAGE_SLACK ? limit / 4 : Outbound::STORAGE_SLACK;
    EXPECT_LE(most, limit + slack);
    EXPECT_GE(queue.size(), limit - 4 * piece.size());
  }
}

}  // namespace
}  // namespace scriptsock
