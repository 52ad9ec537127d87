// A token read polled again and again on a growing queue searches only what
// arrived since the last poll, and a long delimiter over near-matches costs
// time linear in the bytes: counted in the search's steps, not in seconds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/inbound.h"

namespace scriptsock {
namespace {

char area[RECEIVE_CHUNK + 1];

void deliver(Inbound& inbound, const std::string& bytes) {
  std::uint8_t* room = inbound.reserve(bytes.size());
  ASSERT_NE(room, nullptr);
  std::memcpy(room, bytes.data(), bytes.size());
  inbound.commit(bytes.size());
}

TEST(TokenPolling, APollSearchesOnlyTheBytesThatArrivedSinceTheLast) {
  Inbound inbound;
  deliver(inbound, std::string(1 << 20, 'a'));
  ASSERT_FALSE(inbound.takeToken(area, RECEIVE_CHUNK, "\r\n"));
  std::uint64_t afterFirst = inbound.searchSteps();
  constexpr int POLLS = 1000, ARRIVAL = 100;
  for (int i = 0; i < POLLS; ++i) {
    deliver(inbound, std::string(ARRIVAL, 'a'));
    ASSERT_FALSE(inbound.takeToken(area, RECEIVE_CHUNK, "\r\n"));
  }
  // Rescanning would cost a megabyte a poll.
  EXPECT_LE(inbound.searchSteps() - afterFirst, 4u * POLLS * ARRIVAL);
  deliver(inbound, "\r\nrest");
  ASSERT_TRUE(inbound.takeToken(area, RECEIVE_CHUNK, "\r\n"));  // the first piece of a long token
  EXPECT_EQ(std::strlen(area), RECEIVE_CHUNK);
}

// Steps for a delimiter of `delimiterLength` "a"s and a "b", searched for in a
// queue of `queued` "a"s, then found once the "b" comes.
std::uint64_t stepsForNearMatches(std::size_t delimiterLength, std::size_t queued) {
  Inbound inbound;
  std::string delimiter(delimiterLength, 'a');
  delimiter += 'b';
  deliver(inbound, std::string(queued, 'a'));
  EXPECT_FALSE(inbound.takeToken(area, RECEIVE_CHUNK, delimiter.c_str()));
  deliver(inbound, "b");
  EXPECT_TRUE(inbound.takeToken(area, RECEIVE_CHUNK, delimiter.c_str()));
  return inbound.searchSteps();
}

TEST(TokenPolling, ALongDelimiterOverNearMatchesCostsLinearTime) {
  constexpr std::size_t DELIMITER = 64 * 1024, QUEUED = 256 * 1024;
  std::uint64_t once = stepsForNearMatches(DELIMITER, QUEUED);
  std::uint64_t twice = stepsForNearMatches(2 * DELIMITER, 2 * QUEUED);
  // A search that compares the whole delimiter at each place would take
  // DELIMITER * QUEUED steps, some 16 billion.
  EXPECT_LE(once, 4u * (DELIMITER + QUEUED));
  EXPECT_LE(static_cast<double>(twice) / static_cast<double>(once), 2.2);
}

}  // namespace
}  // namespace scriptsock
