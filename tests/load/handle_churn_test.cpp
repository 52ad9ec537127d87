// Ten thousand sockets of every kind and ten thousand buffers, made and
// destroyed in a mixed order with hundreds alive at a time. Every handle
// given out must be the lowest free one of a model, every handle must keep
// naming its own socket or buffer, and nothing may be left behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "load/load_limits.h"
#include "support/fixed_random.h"
#include "support/flags.h"
#include "support/library_host.h"
#include "support/peer.h"
#include "support/timing.h"

namespace testhost {
namespace {

const int SOCKETS = 10000;
const int BUFFERS = 10000;
const std::size_t MOST_ALIVE = 300;
const int CHECK_EVERY = 100;  // steps between checks that handles name the right thing
const char* GROUP = "239.1.2.4";

enum class Kind { UDP, UDP_THREADED, MULTICAST, CLIENT, CLIENT_THREADED, LISTENER };

struct LiveSocket {
  Kind kind;
  std::uint16_t port = 0;               // the UDP port it holds
  std::unique_ptr<PlainSocket> farEnd;  // a client's plain peer
};

// The lowest number from `first` on that `live` (a map by handle) does not hold.
template <typename Map>
double lowestFree(const Map& live, double first) {
  double h = first;
  while (live.count(h)) ++h;
  return h;
}

template <typename Map>
double pick(const Map& live, FixedRandom& random) {
  auto it = live.begin();
  std::advance(it, random.below(static_cast<unsigned>(live.size())));
  return it->first;
}

class HandleChurn : public ::testing::Test {
 protected:
  void SetUp() override {
    raiseDescriptorLimit();
    ASSERT_TRUE(host.loaded());
    peerListener = PlainSocket::listenTcp();
    receiver = PlainSocket::bindUdp();
    sender = PlainSocket::bindUdp();
    ASSERT_TRUE(peerListener.valid() && receiver.valid() && sender.valid());
  }

  // Opens a socket of the kind; -1 as socCreate gives it.
  double open(Kind kind, LiveSocket& live) {
    switch (kind) {
      case Kind::UDP:
      case Kind::UDP_THREADED:
      case Kind::MULTICAST: {
        double flags = kind == Kind::UDP            ? SF_UDP
                       : kind == Kind::UDP_THREADED ? SF_UDP + SF_THREADED
                                                    : SF_UDP + SF_MULTICAST;
        // A port free a moment ago may have been taken since: try another.
        for (int attempt = 0; attempt < 5; ++attempt) {
          live.port = freePort();
          double h = x.socCreate(flags, live.port, text(GROUP));
          if (h > 0) return h;
        }
        return -1;
      }
      case Kind::CLIENT:
      case Kind::CLIENT_THREADED: {
        double h =
            x.socCreate(kind == Kind::CLIENT ? 0 : SF_THREADED, peerListener.port(), text("127.0.0.1"));
        live.farEnd = std::make_unique<PlainSocket>(peerListener.accept(5000));
        return live.farEnd->valid() ? h : -1;
      }
      case Kind::LISTENER:
        return x.socCreate(SF_LISTEN, 0, text(""));
    }
    return -1;
  }

  void makeSocket(FixedRandom& random) {
    static const Kind KINDS[] = {Kind::UDP,       Kind::UDP,    Kind::UDP_THREADED,    Kind::UDP_THREADED,
                                 Kind::MULTICAST, Kind::CLIENT, Kind::CLIENT_THREADED, Kind::LISTENER};
    LiveSocket live;
    live.kind = KINDS[random.below(8)];
    const double expected = lowestFree(sockets, 1);
    const double h = open(live.kind, live);
    ASSERT_EQ(h, expected) << "socket number " << socketsMade + 1 << " of kind "
                           << static_cast<int>(live.kind);
    sockets[h] = std::move(live);
    ++socketsMade;
  }

  void destroySocket(FixedRandom& random) {
    double h = pick(sockets, random);
    // The far end closes first, so that the library's end of the connection
    // does not sit in TIME_WAIT on its port, where a later test could not
    // listen for a minute.
    if (sockets[h].farEnd) sockets[h].farEnd->close();
    ASSERT_EQ(x.socDestroy(h), 1) << h;
    sockets.erase(h);
    ASSERT_EQ(x.socDestroy(h), 0) << h;
  }

  void makeBuffer(FixedRandom& random) {
    const double expected = lowestFree(buffers, 0);
    const double b = x.bufferCreate();
    ASSERT_EQ(b, expected) << "buffer number " << buffersMade + 1;
    std::string content = "buffer " + std::to_string(buffersMade) + std::string(random.below(20), '.');
    ASSERT_EQ(x.bufferAdd(b, VT_STRING, static_cast<double>(content.size()), text(content.c_str())), 1);
    buffers[b] = content;
    ++buffersMade;
  }

  void destroyBuffer(FixedRandom& random) {
    double b = pick(buffers, random);
    ASSERT_EQ(x.bufferDestroy(b), 1) << b;
    buffers.erase(b);
    ASSERT_EQ(x.bufferDestroy(b), 0) << b;
  }

  // A live UDP socket still holds its own port, and a live buffer its own
  // bytes, which that socket sends.
  void checkHandlesNameTheirObjects(FixedRandom& random) {
    std::vector<double> udp;
    for (const auto& entry : sockets)
      if (entry.second.kind == Kind::UDP || entry.second.kind == Kind::UDP_THREADED)
        udp.push_back(entry.first);
    if (udp.empty()) return;
    double h = udp[random.below(static_cast<unsigned>(udp.size()))];
    std::string tag = "to " + std::to_string(static_cast<int>(h));
    ASSERT_TRUE(sender.sendTo(tag, sockets[h].port));
    std::string got;
    ASSERT_TRUE(eventually(
        [&] { return !(got = x.socReceiveString(h, 0, static_cast<double>(tag.size()))).empty(); }, 3000))
        << "socket " << h;
    ASSERT_EQ(got, tag);
    if (buffers.empty()) return;
    double b = pick(buffers, random);
    ASSERT_EQ(x.socSendBuffer(h, b, receiver.port(), text("127.0.0.1")), 1);
    ASSERT_TRUE(receiver.receiveDatagram(got, 3000));
    ASSERT_EQ(got, buffers[b]) << "buffer " << b;
  }

  void openAndDestroyOneOfEachKind() {
    for (Kind kind : {Kind::UDP, Kind::UDP_THREADED, Kind::MULTICAST, Kind::CLIENT, Kind::CLIENT_THREADED,
                      Kind::LISTENER}) {
      LiveSocket live;
      ASSERT_EQ(open(kind, live), 1);
      ASSERT_EQ(x.socDestroy(1), 1);
    }
  }

  LibraryHost host;
  Exports& x = host.x;
  PlainSocket peerListener, receiver, sender;
  std::map<double, LiveSocket> sockets;
  std::map<double, std::string> buffers;
  int socketsMade = 0, buffersMade = 0;
};

TEST_F(HandleChurn, HandlesStayLowestFreeAndNothingIsLeftBehind) {
  FixedRandom random(6);
  // Before counting: what the system starts for itself on first use, and
  // the thread GoogleTest starts for a fatal-failure check under Windows.
  ASSERT_NO_FATAL_FAILURE(openAndDestroyOneOfEachKind());
  sleepMilliseconds(100);
  const int threads = threadCount();
  const int descriptors = openDescriptorCount();
  auto start = Clock::now();
  int steps = 0;
  std::size_t mostSockets = 0, mostBuffers = 0;
  while (socketsMade < SOCKETS || buffersMade < BUFFERS) {
    ++steps;
    unsigned r = random.below(100);
    if (r < 30 && socketsMade < SOCKETS && sockets.size() < MOST_ALIVE) {
      ASSERT_NO_FATAL_FAILURE(makeSocket(random));
    } else if (r < 55 && !sockets.empty()) {
      ASSERT_NO_FATAL_FAILURE(destroySocket(random));
    } else if (r >= 55 && r < 85 && buffersMade < BUFFERS && buffers.size() < MOST_ALIVE) {
      ASSERT_NO_FATAL_FAILURE(makeBuffer(random));
    } else if (r >= 85 && !buffers.empty()) {
      ASSERT_NO_FATAL_FAILURE(destroyBuffer(random));
    }
    if (steps % CHECK_EVERY == 0) {
      ASSERT_NO_FATAL_FAILURE(checkHandlesNameTheirObjects(random));
    }
    mostSockets = std::max(mostSockets, sockets.size());
    mostBuffers = std::max(mostBuffers, buffers.size());
  }
  // The rest go in a mixed order too.
  while (!sockets.empty()) ASSERT_NO_FATAL_FAILURE(destroySocket(random));
  while (!buffers.empty()) ASSERT_NO_FATAL_FAILURE(destroyBuffer(random));
  const long long took = msSince(start);

  const ProcessCounts after = settledCounts(threads, descriptorsAllowed(descriptors), 5000);
  const int threadsAfter = after.threads, descriptorsAfter = after.descriptors;
  std::printf(
      "churn: %d sockets and %d buffers made and destroyed in %d steps, at most %zu sockets and %zu "
      "buffers alive, in %lld ms; threads %d -> %d, descriptors %d -> %d\n",
      socketsMade, buffersMade, steps, mostSockets, mostBuffers, took, threads, threadsAfter, descriptors,
      descriptorsAfter);
  EXPECT_EQ(threadsAfter, threads);
  if (ON_WINDOWS) {
    EXPECT_LE(descriptorsAfter, descriptors + WINDOWS_HANDLE_SLACK);
  } else {
    EXPECT_EQ(descriptorsAfter, descriptors);
  }
  EXPECT_EQ(x.bufferCreate(), 0);
  EXPECT_EQ(x.socCreate(SF_LISTEN, 0, text("")), 1);
}

}  // namespace
}  // namespace testhost
