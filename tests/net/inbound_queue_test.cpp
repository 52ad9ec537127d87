// The inbound queue against a plain string model under random use.
#include "net/inbound_queue.h"

#include <gtest/gtest.h>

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
    std::string pattern = random() % 2 ? "ab" : "cca";
    std::size_t from = model.empty() ? 0 : random() % model.size();
    std::size_t expected = model.find(pattern, from);
    std::size_t found = queue.find(bytes(pattern), pattern.size(), from);
    ASSERT_EQ(found, expected == std::string::npos ? InboundQueue::NOT_FOUND : expected);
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

TEST(InboundQueue, EmptyPatternIsFoundWhereTheSearchStarts) {
  InboundQueue queue;
  EXPECT_EQ(queue.find(nullptr, 0, 0), 0u);
  queue.append(bytes("xyz"), 3);
  EXPECT_EQ(queue.find(nullptr, 0, 2), 2u);
}

}  // namespace
}  // namespace scriptsock
