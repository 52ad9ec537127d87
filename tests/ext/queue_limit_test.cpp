// The queue limit as a script sets it, from the least it may be to the
// default, polled and threaded, stream and datagram: a token read without its
// delimiter takes nothing from a queue that is not full and a piece of what
// is queued from one that is, and every byte read afterwards is one that was
// received, in order.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ext/extension_fixture.h"

namespace testhost {
namespace {

constexpr double DEFAULT_LIMIT = 8 << 20;
constexpr std::size_t CHUNK = 1024;  // the longest text read, and the longest datagram

struct LimitCase {
  double limit;
  bool threaded;
};

// Bytes that say where they were in what was sent; never a delimiter or a NUL.
std::string patternFrom(std::size_t offset, std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>('A' + (offset + i) % 23);
  return bytes;
}

class QueueLimitTest : public ExtensionTest, public ::testing::WithParamInterface<LimitCase> {
 protected:
  // A threaded socket's reader may already wait in a receive with room for
  // more when the socket is made: the limit is the default it is made with.
  double makeWithLimit(const std::function<double()>& make) {
    EXPECT_EQ(e.socOption(0, OPT_QUEUE_LIMIT, GetParam().limit), 1);
    double h = make();
    EXPECT_EQ(e.socOption(0, OPT_QUEUE_LIMIT, DEFAULT_LIMIT), 1);
    return h;
  }
  double flags(double kind) const { return kind + (GetParam().threaded ? SF_THREADED : 0); }

  // Reads `expected` in counted reads as its bytes come, however the queue
  // fills meanwhile; the text read so far.
  std::string readAll(double h, const std::string& expected) {
    std::string got;
    double until = nowMilliseconds() + 20000;
    while (got.size() < expected.size() && nowMilliseconds() < until) {
      double count = static_cast<double>(std::min<std::size_t>(1000, expected.size() - got.size()));
      if (x.socPeek(h, VT_STRING, count) == 1)
        got += receiveString(h, count);
      else
        sleepMilliseconds(1);
    }
    return got;
  }
};

TEST_P(QueueLimitTest, AStreamGivesPiecesOnlyOnceFullAndNeverMoreThanIsQueued) {
  const auto limit = static_cast<std::size_t>(GetParam().limit);
  PlainSocket peer;
  double h = makeWithLimit([&] { return connectClient(flags(0), peer); });
  ASSERT_GT(h, 0);

  // 600 bytes are far from any limit: nothing for a token read to take.
  const std::string sent = patternFrom(0, limit + 3000);
  ASSERT_TRUE(peer.sendAll(sent.substr(0, 600)));
  ASSERT_TRUE(waitQueued(h, 600));
  EXPECT_STREQ(x.socReceiveToken(h, text("\n")), "");
  EXPECT_EQ(x.socPeek(h, VT_STRING, 600), 1);
  EXPECT_EQ(x.socPeek(h, VT_STRING, 601), 0) << "bytes that were never received";

  // The rest: more than the limit; full, the queue gives its first piece.
  std::string token;
  std::string rest;
  {
    Background send([&] { peer.sendAll(sent.substr(600)); });
    ASSERT_TRUE(waitQueued(h, GetParam().limit, 20000)) << "the queue never filled";
    EXPECT_EQ(x.socPeek(h, VT_STRING, GetParam().limit + 1), 0) << "more than the limit queued";
    token = x.socReceiveToken(h, text("\n"));
    EXPECT_EQ(token, sent.substr(0, CHUNK));
    rest = readAll(h, sent.substr(token.size()));
  }
  EXPECT_TRUE(rest == sent.substr(token.size())) << rest.size() << " of " << sent.size() - token.size();
  sleepMilliseconds(20);
  EXPECT_EQ(x.socPeek(h, VT_STRING, 1), 0) << "bytes that were never sent";
  EXPECT_EQ(x.socDestroy(h), 1);
}

TEST_P(QueueLimitTest, ADatagramQueueIsFullOnceTheLongestDatagramNoLongerFits) {
  const auto limit = static_cast<std::size_t>(GetParam().limit);
  std::uint16_t port = freePort();
  double u = makeWithLimit([&] { return x.socCreate(flags(SF_UDP), port, text("")); });
  ASSERT_GT(u, 0);
  PlainSocket sender = PlainSocket::bindUdp();

  // "abc" fills a queue of 1024 bytes and no larger one.
  ASSERT_TRUE(sender.sendTo("abc", port));
  ASSERT_TRUE(waitQueued(u, 3));
  const bool full = limit < 3 + CHUNK;
  EXPECT_STREQ(x.socReceiveToken(u, text("\n")), full ? "abc" : "");
  EXPECT_EQ(x.socPeek(u, VT_STRING, 1), full ? 0 : 1);
  EXPECT_EQ(x.socPeek(u, VT_STRING, 4), 0) << "bytes that were never received";
  if (!full) {
    EXPECT_EQ(receiveString(u, 3), "abc");
  }

  // Datagrams of 1000 bytes, more than fit: the queue takes them while it
  // has room for the longest, and leaves the rest to the system.
  constexpr std::size_t SENT = 6, SIZE = 1000;
  std::string all;
  for (std::size_t i = 0; i < SENT; ++i) {
    all += patternFrom(i * 7, SIZE);
    ASSERT_TRUE(sender.sendTo(all.substr(i * SIZE), port));
  }
  std::size_t fits = 0;
  while (fits < SENT && fits * SIZE + CHUNK <= limit) ++fits;
  const std::size_t queued = fits * SIZE;
  ASSERT_TRUE(waitQueued(u, static_cast<double>(queued)));
  sleepMilliseconds(50);
  EXPECT_EQ(x.socPeek(u, VT_STRING, static_cast<double>(queued + 1)), 0) << "more than fits queued";

  // Full, a token read gives a piece of what is queued; every byte after it
  // is a datagram's, in the order sent.
  const std::string token = x.socReceiveToken(u, text("\n"));
  EXPECT_EQ(token, fits < SENT ? all.substr(0, std::min(queued, CHUNK)) : "");
  const std::string rest = readAll(u, all.substr(token.size()));
  EXPECT_TRUE(rest == all.substr(token.size())) << rest.size() << " of " << all.size() - token.size();
  sleepMilliseconds(20);
  EXPECT_EQ(x.socPeek(u, VT_STRING, 1), 0) << "bytes that were never sent";
  EXPECT_EQ(x.socDestroy(u), 1);
}

// A delimiter longer than the queue's limit could never be queued whole: the
// token read refuses it at once, blocking socket or not, says why, and takes
// nothing; one as long as the limit is searched for as any other. A limit
// lowered under the delimiter in use refuses it from then on.
TEST_F(ExtensionTest, ADelimiterLongerThanTheQueueLimitIsRefused) {
  struct Case {
    double flags;
    double limit;
    std::size_t delimiter;
    double loweredTo;  // 0: the limit stays
    bool refused;
  };
  const Case cases[] = {
      {0, 1024, 1025, 0, true},
      {SF_BLOCKING, 1024, 1025, 0, true},  // would wait for good
      {SF_THREADED + SF_BLOCKING, 4096, 100000, 0, true},
      {SF_THREADED, DEFAULT_LIMIT, (8 << 20) + 1, 0, true},
      {0, 1024, 1024, 0, false},
      {0, 4096, 2000, 1024, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << ", limit " << c.limit << ", delimiter of "
                                    << c.delimiter << ", lowered to " << c.loweredTo);
    PlainSocket peer;
    double h = connectClient(c.flags, peer);
    ASSERT_GT(h, 0);
    ASSERT_EQ(e.socOption(h, OPT_QUEUE_LIMIT, c.limit), 1);
    const std::string delimiter(c.delimiter, '~');
    ASSERT_TRUE(peer.sendAll("queued"));
    ASSERT_TRUE(waitQueued(h, 6));
    if (c.loweredTo > 0) {
      EXPECT_STREQ(x.socReceiveToken(h, text(delimiter.c_str())), "");
      EXPECT_STRNE(e.socError(h), "delimiter too long");
      ASSERT_EQ(e.socOption(h, OPT_QUEUE_LIMIT, c.loweredTo), 1);
    }
    double started = nowMilliseconds();
    EXPECT_STREQ(x.socReceiveToken(h, text(delimiter.c_str())), "");
    EXPECT_LT(nowMilliseconds() - started, 5000);
    if (c.refused) {
      EXPECT_STREQ(e.socError(h), "delimiter too long");
    } else {
      EXPECT_STRNE(e.socError(h), "delimiter too long");
    }
    EXPECT_EQ(receiveString(h, 6), "queued") << "a refused read took bytes";
    EXPECT_EQ(x.socDestroy(h), 1);
  }
}

std::vector<LimitCase> limitCases() {
  std::vector<LimitCase> cases;
  for (double limit : {1024.0, 1500.0, 2047.0, 2048.0, 4096.0, DEFAULT_LIMIT})
    for (bool threaded : {false, true}) cases.push_back({limit, threaded});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Limits, QueueLimitTest, ::testing::ValuesIn(limitCases()),
                         [](const ::testing::TestParamInfo<LimitCase>& param) {
                           return std::to_string(static_cast<long>(param.param.limit)) +
                                  (param.param.threaded ? "Threaded" : "Polled");
                         });

}  // namespace
}  // namespace testhost
