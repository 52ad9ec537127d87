// The records of queued datagrams against a plain model of their bytes: takes
// of any size, across boundaries, while the ring wraps and grows.
#include "net/datagram_boundaries.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace scriptsock {
namespace {

struct ModelDatagram {
  std::size_t unread;
  std::uint16_t port;
};

platform::Address senderOn(std::uint16_t port) {
  return {{127, 0, 0, static_cast<std::uint8_t>(port % 7 + 1)}, port};
}

TEST(DatagramBoundaries, FollowTakesOfAnySizeAcrossDatagrams) {
  std::mt19937 random(12);
  DatagramBoundaries boundaries;
  std::deque<ModelDatagram> model;
  std::size_t queued = 0;
  for (int step = 0; step < 50000; ++step) {
    // Bursts of arrivals and of takes, so that the ring both fills and wraps.
    bool arriving = (step / 40) % 2 == 0 ? random() % 4 != 0 : random() % 4 == 0;
    if (arriving) {
      std::size_t size = random() % 5 == 0 ? 0 : 1 + random() % 1024;
      auto port = static_cast<std::uint16_t>(random());
      ASSERT_TRUE(boundaries.reserve(1));
      boundaries.add(size, senderOn(port));
      if (size > 0) model.push_back({size, port});
      queued += size;
    } else {
      std::size_t count = queued == 0 ? 0 : random() % (queued + 1);
      if (random() % 8 == 0) count = queued;  // a read of everything
      boundaries.consumed(count);
      queued -= count;
      while (count > 0) {
        std::size_t part = count < model.front().unread ? count : model.front().unread;
        model.front().unread -= part;
        count -= part;
        if (model.front().unread == 0) model.pop_front();
      }
    }
    if (model.empty()) {
      ASSERT_TRUE(boundaries.empty());
      ASSERT_EQ(boundaries.frontUnread(), 0u);
      ASSERT_EQ(boundaries.frontSender().port, 0);
    } else {
      ASSERT_EQ(boundaries.frontUnread(), model.front().unread) << step;
      platform::Address expected = senderOn(model.front().port);
      platform::Address sender = boundaries.frontSender();
      ASSERT_EQ(sender.port, expected.port) << step;
      ASSERT_EQ(sender.ip[3], expected.ip[3]) << step;
    }
  }
}

}  // namespace
}  // namespace scriptsock
