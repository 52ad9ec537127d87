// Sends that never wait, through the exports, against plain peers: a full
// queue refuses whole sends and the peer reads exactly the sends that were
// taken, in order; a shutdown delivers everything queued, then the end; bad
// input changes nothing. And a waiting send's time limit covers the whole send.
#include <atomic>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "ext/extension_fixture.h"

namespace testhost {
namespace {

constexpr double OPT_SEND_QUEUE = 9;

// A message that says which it is, so that a lost, doubled or reordered one shows.
std::string message(int number, std::size_t size) {
  char head[16];
  std::snprintf(head, sizeof head, "<%07d:", number);
  std::string text(head);
  text.resize(size - 1, static_cast<char>('a' + number % 26));
  return text + ">";
}

class SendQueueTest : public ExtensionTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ExtensionTest::SetUp();
    socPending = reinterpret_cast<RealOf1>(host.find("socPending"));
    socShutdown = reinterpret_cast<RealOf1>(host.find("socShutdown"));
    ASSERT_TRUE(socPending && socShutdown);
  }
  double flags() const { return GetParam() ? SF_THREADED : 0; }

  // Calls on the socket until its queue is empty (a polled socket drains
  // only then); false when it did not empty in time.
  bool drained(double h, int timeoutMs = 30000) {
    return eventually([&] { return socPending(h) == 0; }, timeoutMs);
  }

  // A buffer of `count` bytes that repeat a 1000-byte pattern.
  double patternBuffer(std::size_t count, std::string& bytes) {
    double b = x.bufferCreate();
    std::string piece;
    for (int i = 0; i < 1000; ++i) piece += static_cast<char>('A' + i % 26);
    for (std::size_t added = 0; added < count; added += piece.size()) {
      std::string part = piece.substr(0, count - added < piece.size() ? count - added : piece.size());
      x.bufferAdd(b, VT_STRING, static_cast<double>(part.size()), text(part.c_str()));
      bytes += part;
    }
    return b;
  }

  RealOf1 socPending = nullptr;
  RealOf1 socShutdown = nullptr;
};

TEST_P(SendQueueTest, AFullQueueRefusesWholeSendsAndThePeerReadsExactlyTheOthers) {
  constexpr double LIMIT = 64 * 1024;
  constexpr std::size_t SIZE = 1000;
  PlainSocket peer;
  double h = connectClient(flags(), peer);
  ASSERT_GT(h, 0);
  ASSERT_EQ(e.socOption(h, OPT_SEND_QUEUE, LIMIT), 1);
  std::string accepted;
  int number = 0, refused = 0;
  auto sendOne = [&] {
    std::string m = message(number++, SIZE);
    double result = x.socSendToken(h, text(m.c_str()), 0, nullptr);
    if (result == 1) {
      accepted += m;
      return;
    }
    ++refused;
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(e.socError(h), "send queue full");
  };
  // The peer reads nothing: the system's buffers fill, then the queue. None of it waits.
  while (refused < 3 && number < 200000) sendOne();
  ASSERT_EQ(refused, 3);
  EXPECT_GT(socPending(h), LIMIT - 2 * SIZE);
  EXPECT_LE(socPending(h), LIMIT);
  // Longer than the limit: never queued, whatever room there is.
  EXPECT_EQ(
      x.socSendToken(h, text(std::string(static_cast<std::size_t>(LIMIT) + 1, 'Z').c_str()), 0, nullptr), 0);
  EXPECT_EQ(e.socStatus(h), 1);

  std::atomic<bool> done{false};
  std::atomic<std::size_t> received{0};
  std::string got;
  {
    Background reader([&] {
      while (!done) {
        got += peer.receive(1 << 16, 50);
        received = got.size();
      }
      got += peer.receive(1 << 16, 50);
    });
    // Sends go on while the peer reads; some may still find the queue full.
    for (int i = 0; i < 300; ++i) {
      sendOne();
      if (i % 10 == 0) sleepMilliseconds(1);
    }
    EXPECT_TRUE(drained(h));
    EXPECT_TRUE(eventually([&] { return received >= accepted.size(); }, 20000));
    done = true;
  }
  EXPECT_EQ(got.size(), accepted.size());
  EXPECT_TRUE(got == accepted) << "the peer's bytes are not the accepted sends in order";
}

TEST_P(SendQueueTest, AShutdownDeliversEverythingQueuedThenTheEndAndReadsGoOn) {
  constexpr std::size_t TOTAL = 24u << 20;  // beyond what loopback's buffers hold
  PlainSocket peer;
  double h = connectClient(flags(), peer);
  ASSERT_GT(h, 0);
  ASSERT_EQ(e.socOption(h, OPT_SEND_QUEUE, 32 << 20), 1);
  std::string expected;
  double b = patternBuffer(64 * 1024, expected);
  const std::string piece = expected;
  expected.clear();
  while (expected.size() < TOTAL) {
    ASSERT_EQ(x.socSendBuffer(h, b, 0, nullptr), 1) << e.socError(h);
    expected += piece;
  }
  ASSERT_GT(socPending(h), 0);
  EXPECT_EQ(socShutdown(h), 1);
  EXPECT_EQ(socShutdown(h), 1);  // once shut down, again is done
  EXPECT_EQ(x.socSendToken(h, text("late"), 0, nullptr), 0);
  EXPECT_STREQ(e.socError(h), "shut down");

  std::string got;
  bool ended = false;
  {
    Background reader([&] {
      got = peer.receive(expected.size(), 60000);
      ended = peer.peerClosed(10000);
    });
    EXPECT_TRUE(drained(h, 60000));
  }
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_TRUE(ended) << "the peer read no end after the queued bytes";
  // Only the sending half closed.
  ASSERT_TRUE(peer.sendAll("after"));
  EXPECT_TRUE(waitQueued(h, 5));
  EXPECT_EQ(receiveString(h, 5), "after");
}

TEST_P(SendQueueTest, AConnectionThatFailsWithBytesQueuedSaysWhy) {
  PlainSocket peer;
  double h = connectClient(flags(), peer);
  ASSERT_GT(h, 0);
  ASSERT_EQ(e.socOption(h, OPT_SEND_QUEUE, 32 << 20), 1);
  std::string bytes;
  double b = patternBuffer(64 * 1024, bytes);
  for (int i = 0; i < 200 && socPending(h) == 0; ++i) ASSERT_EQ(x.socSendBuffer(h, b, 0, nullptr), 1);
  ASSERT_GT(socPending(h), 0);
  peer.reset();
  EXPECT_TRUE(eventually([&] { return e.socStatus(h) == 0; }, 10000));
  std::string reason = e.socError(h);
  EXPECT_TRUE(reason == "connection reset" || reason == "closed by peer") << reason;
  EXPECT_TRUE(drained(h, 5000));  // nothing more will go: what was queued is dropped
  // Sends fail from then on; a threaded socket's sender thread may learn of
  // the reset only at its next send, when the reader thread learned first.
  EXPECT_TRUE(eventually([&] { return x.socSendBuffer(h, b, 0, nullptr) == 0; }, 5000));
  EXPECT_EQ(x.socSendBuffer(h, b, 0, nullptr), 0);
  EXPECT_EQ(x.socDestroy(h), 1);
}

TEST_P(SendQueueTest, WithoutAQueueAShutdownEndsTheStreamAtOnceAndReadsGoOn) {
  PlainSocket peer;
  double h = connectClient(flags(), peer);
  ASSERT_GT(h, 0);
  ASSERT_EQ(x.socSendToken(h, text("last"), 0, nullptr), 1);
  EXPECT_EQ(socShutdown(h), 1);
  EXPECT_EQ(peer.receive(4), "last");
  EXPECT_TRUE(peer.peerClosed(5000));
  EXPECT_EQ(x.socSendToken(h, text("late"), 0, nullptr), 0);
  EXPECT_STREQ(e.socError(h), "shut down");
  ASSERT_TRUE(peer.sendAll("reply"));
  EXPECT_TRUE(waitQueued(h, 5));
  EXPECT_EQ(receiveString(h, 5), "reply");
  EXPECT_EQ(e.socStatus(h), 1);
}

// A loop on socWait alone keeps the queue draining: a polled socket's bytes
// go as the system takes them, with no other call on the socket.
TEST_P(SendQueueTest, ALoopOnSocWaitAloneDrainsTheQueue) {
  constexpr std::size_t TOTAL = 8u << 20;  // beyond what loopback's buffers hold
  auto wait = reinterpret_cast<RealOf1>(host.find("socWait"));
  ASSERT_NE(wait, nullptr);
  PlainSocket peer;
  double h = connectClient(flags(), peer);
  ASSERT_GT(h, 0);
  ASSERT_EQ(e.socOption(h, OPT_SEND_QUEUE, 16 << 20), 1);
  std::string expected;
  double b = patternBuffer(TOTAL, expected);
  ASSERT_EQ(x.socSendBuffer(h, b, 0, nullptr), 1);
  ASSERT_GT(socPending(h), 0) << "the system took it all at once: nothing is left to drain";
  std::string got;
  {
    Background reader([&] {
      while (got.size() < TOTAL) {
        std::string piece = peer.receive(1 << 16, 20000);
        if (piece.empty()) break;
        got += piece;
      }
    });
    for (auto start = Clock::now(); got.size() < TOTAL && msSince(start) < 30000;) wait(0.1);
  }
  EXPECT_EQ(got.size(), TOTAL);
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(socPending(h), 0);
}

// Room returning after a refused send is told once by socWait.
TEST_P(SendQueueTest, RoomAfterARefusedSendIsToldOnceBySocWait) {
  constexpr double LIMIT = 256 * 1024;
  auto wait = reinterpret_cast<RealOf1>(host.find("socWait"));
  ASSERT_NE(wait, nullptr);
  PlainSocket peer;
  double h = connectClient(flags(), peer);
  ASSERT_GT(h, 0);
  ASSERT_EQ(e.socOption(h, OPT_SEND_QUEUE, LIMIT), 1);
  const std::string piece(8000, 'q');
  int sent = 0;
  auto fill = [&] {
    while (x.socSendToken(h, text(piece.c_str()), 0, nullptr) == 1 && sent < 100000) ++sent;
  };
  // Until the system takes no more: a sender thread may still be handing it bytes.
  for (double before = -1; before != socPending(h);) {
    fill();
    before = socPending(h);
    sleepMilliseconds(300);
  }
  ASSERT_STREQ(e.socError(h), "send queue full");
  // A full queue is no news; a sender thread may still find the system
  // taking bytes now and then, and room that truly returned is.
  if (wait(0.2) == h) {
    EXPECT_LT(socPending(h), LIMIT / 2) << "reported with its queue still full";
    while (x.socSendToken(h, text(piece.c_str()), 0, nullptr) == 1) ++sent;
  }
  std::size_t received = 0;
  {
    Background reader([&] {
      const std::size_t total = static_cast<std::size_t>(sent) * piece.size();
      while (received < total) {
        std::string got = peer.receive(1 << 16, 20000);
        if (got.empty()) break;
        received += got.size();
      }
    });
    EXPECT_EQ(wait(20), h);
    EXPECT_TRUE(drained(h));
  }
  EXPECT_EQ(received, static_cast<std::size_t>(sent) * piece.size());
  EXPECT_EQ(wait(0.2), 0) << "told once";
  EXPECT_EQ(x.socSendToken(h, text(piece.c_str()), 0, nullptr), 1);
}

INSTANTIATE_TEST_SUITE_P(PolledAndThreaded, SendQueueTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& mode) {
                           return mode.param ? "threaded" : "polled";
                         });

using SendQueueSetupTest = SendQueueTest;

// However a socket came by its limit, its sends never wait for a peer that
// does not read, and a destroy drops what is queued at once.
TEST_F(SendQueueSetupTest, EverySocketWithALimitQueuesAndADestroyDropsTheQueue) {
  constexpr double LIMIT = 32 << 20;
  struct Case {
    const char* what;
    double flags;
    enum { ON_SOCKET, DEFAULT, FROM_LISTENER } how;
  } cases[] = {
      {"set on a polled client", 0, Case::ON_SOCKET},
      {"the default, threaded client", SF_THREADED, Case::DEFAULT},
      {"a threaded listener's, accepted", SF_THREADED, Case::FROM_LISTENER},
      {"a polled listener's, accepted", 0, Case::FROM_LISTENER},
  };
  std::string bytes;
  double b = patternBuffer(64 * 1024, bytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlainSocket peer;
    double listener = 0, h = 0;
    if (c.how == Case::DEFAULT) {
      ASSERT_EQ(e.socOption(0, OPT_SEND_QUEUE, LIMIT), 1);
    }
    if (c.how == Case::FROM_LISTENER) {
      std::uint16_t port = 0;
      listener = listenOnSomeFreePort(SF_LISTEN + c.flags, port);
      ASSERT_EQ(e.socOption(listener, OPT_SEND_QUEUE, LIMIT), 1);
      peer = PlainSocket::connectTcp(port);
      h = acceptWithin(listener, 2000);
    } else {
      h = connectClient(c.flags, peer);
    }
    ASSERT_GT(h, 0);
    if (c.how == Case::ON_SOCKET) {
      ASSERT_EQ(e.socOption(h, OPT_SEND_QUEUE, LIMIT), 1);
    }
    ASSERT_EQ(e.socOption(0, OPT_SEND_QUEUE, 0), 1);
    for (int i = 0; i < 24 * 16; ++i) ASSERT_EQ(x.socSendBuffer(h, b, 0, nullptr), 1) << e.socError(h);
    EXPECT_GT(socPending(h), 0);
    auto start = Clock::now();
    EXPECT_EQ(x.socDestroy(h), 1);
    EXPECT_LT(msSince(start), 5000);
    if (listener != 0) {
      EXPECT_EQ(x.socDestroy(listener), 1);
    }
  }
}

TEST_F(SendQueueSetupTest, BadInputIsRefusedAndChangesNothing) {
  PlainSocket peer;
  double tcp = connectClient(0, peer);
  double udp = x.socCreate(SF_UDP, freePort(), text(""));
  std::uint16_t port = 0;
  double listener = listenOnSomeFreePort(SF_LISTEN, port);
  ASSERT_GT(tcp, 0);
  ASSERT_GT(udp, 0);
  ASSERT_GT(listener, 0);
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  const double INF = std::numeric_limits<double>::infinity();
  struct Refused {
    double handle, value;
  } options[] = {
      {tcp, -1},   {tcp, NaN}, {tcp, INF}, {tcp, -INF}, {tcp, 536870913},
      {tcp, 1e12}, {0, -1},    {0, NaN},   {udp, 1024}, {udp, 0},
  };
  for (const Refused& c : options)
    EXPECT_EQ(e.socOption(c.handle, OPT_SEND_QUEUE, c.value), 0) << c.handle << " " << c.value;
  for (double h : {99.0, -1.0, NaN}) {
    EXPECT_EQ(e.socOption(h, OPT_SEND_QUEUE, 1024), -1) << h;
    EXPECT_EQ(socPending(h), -1) << h;
    EXPECT_EQ(socShutdown(h), -1) << h;
  }
  // Neither kind of socket that is no stream can shut its sending down.
  for (double h : {udp, listener}) {
    EXPECT_EQ(socShutdown(h), 0) << h;
    EXPECT_STREQ(e.socError(h), "not a stream");
    EXPECT_EQ(socPending(h), 0);
  }
  EXPECT_EQ(x.socSendToken(udp, text("still sends"), peer.port(), text("127.0.0.1")), 1);
  // The refused values reached nothing: the stream's sends still wait and go whole.
  EXPECT_EQ(socPending(tcp), 0);
  EXPECT_EQ(x.socSendToken(tcp, text("abc"), 0, nullptr), 1);
  EXPECT_EQ(peer.receive(3), "abc");
  // The queue may not be turned off while bytes wait in it.
  ASSERT_EQ(e.socOption(tcp, OPT_SEND_QUEUE, 32 << 20), 1);
  std::string bytes;
  double b = patternBuffer(64 * 1024, bytes);
  // More than the system's buffers can grow to take while the peer reads
  // nothing, so that some stays queued through the check (queued bytes
  // just beyond a full buffer were once taken up as the buffers grew).
  const double wellQueued = 8 << 20;
  for (int i = 0; i < 400 && socPending(tcp) < wellQueued; ++i) ASSERT_EQ(x.socSendBuffer(tcp, b, 0, nullptr), 1);
  ASSERT_GE(socPending(tcp), wellQueued);
  EXPECT_EQ(e.socOption(tcp, OPT_SEND_QUEUE, 0), 0);
  EXPECT_GT(socPending(tcp), 0);
}

// A peer that reads about 20 KB a second, far slower than a send of many
// megabytes needs.
class SlowReader {
 public:
  explicit SlowReader(PlainSocket& peer)
      : reader_(new Background([this, &peer] {
          while (!done_) {
            got_ += peer.receive(1024, 20);
            sleepMilliseconds(50);
          }
        })) {}
  // Stops reading: what it read until then.
  const std::string& finish() {
    done_ = true;
    reader_.reset();
    return got_;
  }

 private:
  std::atomic<bool> done_{false};
  std::string got_;
  std::unique_ptr<Background> reader_;
};

TEST_F(SendQueueSetupTest, ASendTimeLimitCoversTheWholeSend) {
  constexpr std::size_t TOTAL = 32u << 20;
  PlainSocket peer;
  double h = connectClient(0, peer);
  ASSERT_GT(h, 0);
  ASSERT_EQ(e.socOption(h, OPT_SEND_TIMEOUT, 1), 1);
  std::string bytes;
  double b = patternBuffer(TOTAL, bytes);
  long long took = 0;
  SlowReader reader(peer);
  auto start = Clock::now();
  EXPECT_EQ(x.socSendBuffer(h, b, 0, nullptr), 0);
  took = msSince(start);
  EXPECT_STREQ(e.socError(h), "timed out");
  const std::string& got = reader.finish();
  // One second, not one second per call that made some progress.
  EXPECT_GT(took, 500);
  EXPECT_LT(took, 8000);
  // What was sent stays sent, and is the front of the buffer.
  EXPECT_TRUE(bytes.compare(0, got.size(), got) == 0);
  EXPECT_EQ(x.socDestroy(h), 1);
}

}  // namespace
}  // namespace testhost
