// The inbound queue against a plain string model under random use.
#include "net/inbound_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace scriptsock {
namespace {

std::string contents(const InboundQueue& q) {
  return std::string(reinterpret_cast<const char*>(q.front()), q.size());
}

const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

TEST(InboundQueue, AgreesWithAStringUnderRandomUse) {
  std::mt19937 random(6);
  InboundQueue queue;
  std::string model;
  for (int step = 0; step < 20000; ++step) {
    if (random() % 2) {
      std::string chunk(random() % 300, static_cast<char>('a' + random() % 3));
      queue.append(bytes(chunk), chunk.size());
      model += chunk;
    } else if (!model.empty()) {
      std::size_t n = random() % (model.size() + 1);
      std::string taken(n, '\0');
      queue.take(reinterpret_cast<std::uint8_t*>(&taken[0]), n);
      ASSERT_EQ(taken, model.substr(0, n));
      model.erase(0, n);
    }
    ASSERT_EQ(contents(queue), model);
    ASSERT_EQ(queue.publishedSize(), model.size());
  }
}

// Reads that empty the queue must not hand its storage back: a stream read
// piece by piece would otherwise allocate again for every arrival.
TEST(InboundQueue, EmptyingKeepsTheStorage) {
  InboundQueue queue;
  std::string piece(4096, 'p');
  std::uint8_t out[4096];
  queue.append(bytes(piece), piece.size());
  const std::uint8_t* storage = queue.front();
  std::vector<std::vector<std::uint8_t>> claimed;
  for (int round = 0; round < 3; ++round) {
    queue.take(out, 1000);
    queue.discard(queue.size());
    EXPECT_TRUE(queue.empty());
    // Storage handed back would go to this block, not come back to the queue.
    claimed.push_back(std::vector<std::uint8_t>(piece.size()));
    queue.append(bytes(piece), piece.size());
    EXPECT_EQ(queue.front(), storage) << round;
  }
}

// A reader thread receives into the reserved area without the lock while the
// host takes from the front: the area must stay where it was until commit.
TEST(InboundQueue, AReservedAreaStaysPutWhileTheFrontIsTaken) {
  InboundQueue queue(64 * 1024);
  std::string old(40000, 'a'), arriving(20000, 'b');
  queue.append(bytes(old), old.size());
  std::uint8_t* area = queue.reserve(arriving.size());
  ASSERT_NE(area, nullptr);
  std::vector<std::uint8_t> out(old.size());
  queue.take(out.data(), 30000);
  queue.discard(queue.size());  // emptied while the receive is under way
  std::memcpy(area, arriving.data(), arriving.size());
  queue.commit(arriving.size());
  EXPECT_EQ(contents(queue), arriving);
}

// Past its maximum the storage does not grow: room comes from moving the
// queued bytes to the front, however they were taken.
TEST(InboundQueue, StaysWithinItsMaximumByMovingInstead) {
  constexpr std::size_t MAXIMUM = 16 * 1024;
  InboundQueue queue(MAXIMUM);
  std::mt19937 random(3);
  std::string model;
  std::vector<std::uint8_t> out(MAXIMUM);
  for (int step = 0; step < 5000; ++step) {
    std::size_t room = MAXIMUM - model.size();
    std::string chunk(random() % (room + 1), static_cast<char>('a' + step % 26));
    std::uint8_t* area = queue.reserve(chunk.size());
    ASSERT_NE(area, nullptr);
    std::memcpy(area, chunk.data(), chunk.size());
    queue.commit(chunk.size());
    model += chunk;
    std::size_t n = random() % (model.size() + 1);
    queue.take(out.data(), n);
    model.erase(0, n);
    ASSERT_EQ(contents(queue), model);
    ASSERT_LE(queue.capacity(), MAXIMUM);
  }
}

// A maximum lowered below the storage held (a script lowered the limit) hands
// the storage back once the queue is empty, instead of keeping it for good.
TEST(InboundQueue, ALoweredMaximumHandsBackItsStorageOnceEmpty) {
  InboundQueue queue(4 << 20);
  std::string backlog(2 << 20, 'b');
  ASSERT_TRUE(queue.append(bytes(backlog), backlog.size()));
  queue.limitCapacity(16 * 1024);
  queue.discard(1000);
  ASSERT_NE(queue.reserve(100), nullptr);
  EXPECT_GE(queue.capacity(), backlog.size()) << "queued bytes must not be moved to make it smaller";
  queue.discard(queue.size());
  ASSERT_NE(queue.reserve(100), nullptr);
  EXPECT_LE(queue.capacity(), 16u * 1024);
}

}  // namespace
}  // namespace scriptsock
