// A token read polled again and again on a growing queue searches only what
// arrived since the last poll, and a long delimiter over near-matches costs
// time linear in the bytes: counted in the search's steps, not in seconds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/socket.h"

namespace scriptsock {

// The test's way into a socket without a descriptor, filled by hand.
struct SocketProbe {
  static void deliver(Socket& socket, const std::string& bytes) {
    platform::LockGuard guard(socket.lock_);
    ASSERT_TRUE(socket.inbound_.append(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  static std::uint64_t searchSteps(const Socket& socket) { return socket.search_.steps(); }
};

namespace {

char area[RECEIVE_CHUNK + 1];

TEST(TokenPolling, APollSearchesOnlyTheBytesThatArrivedSinceTheLast) {
  Socket socket(0, platform::NO_DESCRIPTOR);
  SocketProbe::deliver(socket, std::string(1 << 20, 'a'));
  ASSERT_FALSE(socket.readUntil(area, RECEIVE_CHUNK, "\r\n"));
  std::uint64_t afterFirst = SocketProbe::searchSteps(socket);
  constexpr int POLLS = 1000, ARRIVAL = 100;
  for (int i = 0; i < POLLS; ++i) {
    SocketProbe::deliver(socket, std::string(ARRIVAL, 'a'));
    ASSERT_FALSE(socket.readUntil(area, RECEIVE_CHUNK, "\r\n"));
  }
  // Rescanning would cost a megabyte a poll.
  EXPECT_LE(SocketProbe::searchSteps(socket) - afterFirst, 4u * POLLS * ARRIVAL);
  SocketProbe::deliver(socket, "\r\nrest");
  ASSERT_TRUE(socket.readUntil(area, RECEIVE_CHUNK, "\r\n"));  // the first piece of a long token
  EXPECT_EQ(std::strlen(area), RECEIVE_CHUNK);
}

// Steps for a delimiter of `delimiterLength` "a"s and a "b", searched for in a
// queue of `queued` "a"s, then found once the "b" comes.
std::uint64_t stepsForNearMatches(std::size_t delimiterLength, std::size_t queued) {
  Socket socket(0, platform::NO_DESCRIPTOR);
  std::string delimiter(delimiterLength, 'a');
  delimiter += 'b';
  SocketProbe::deliver(socket, std::string(queued, 'a'));
  EXPECT_FALSE(socket.readUntil(area, RECEIVE_CHUNK, delimiter.c_str()));
  SocketProbe::deliver(socket, "b");
  EXPECT_TRUE(socket.readUntil(area, RECEIVE_CHUNK, delimiter.c_str()));
  return SocketProbe::searchSteps(socket);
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
