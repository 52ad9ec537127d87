// Reading from a socket's queue: tokens, typed values, counted strings,
// peeks, which reads wait, and the sender of the last datagram.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "net/socket_fixture.h"
#include "support/fp_environment.h"

namespace testhost {
namespace {

class ReceiveTest : public SocketTest {
 protected:
  // A polled TCP client whose queue holds exactly `bytes`.
  double clientHolding(const std::string& bytes, double flags = 0) {
    double h = connectClient(flags, peer);
    EXPECT_GT(h, 0);
    EXPECT_TRUE(peer.sendAll(bytes));
    EXPECT_TRUE(waitQueued(h, static_cast<double>(bytes.size())));
    return h;
  }

  PlainSocket peer;
};

TEST_F(ReceiveTest, TokensAreCutAtTheFirstDelimiter) {
  struct Case {
    std::string queued, delimiter, token, left;
  } cases[] = {
      {"abc\n", "\n", "abc", ""},   {"\n", "\n", "", ""},
      {"\nxyz", "\n", "", "xyz"},   {"a\rb\r\nc", "\r\n", "a\rb", "c"},
      {"x\xA7y", "\xA7", "x", "y"}, {"abcabd!", "abd", "abc", "!"},
      {"abc", "", "", "abc"},       {"abc", "\n", "", "abc"},
      {"ab", "abc", "", "ab"},
  };
  for (const Case& c : cases) {
    double h = clientHolding(c.queued);
    EXPECT_EQ(std::string(x.socReceiveToken(h, text(c.delimiter.c_str()))), c.token) << c.queued;
    EXPECT_EQ(drain(h), c.left) << c.queued;
    x.socDestroy(h);
  }
}

TEST_F(ReceiveTest, ATokenLongerThanTheResultAreaComesInPieces) {
  std::string longToken(1500, 'a');
  double h = clientHolding(longToken + "\nb\n");
  EXPECT_EQ(std::string(x.socReceiveToken(h, text("\n"))), std::string(1024, 'a'));
  EXPECT_EQ(std::string(x.socReceiveToken(h, text("\n"))), std::string(476, 'a'));
  EXPECT_STREQ(x.socReceiveToken(h, text("\n")), "b");
  EXPECT_EQ(x.socPeek(h, VT_STRING, 1), 0);
}

TEST_F(ReceiveTest, TypedValuesReadLittleEndian) {
  struct Case {
    std::string bytes;
    double type, value;
  } cases[] = {
      {"\xFF", VT_BYTE, 255},
      {"\xFF\xFF", VT_SHORT, -1},
      {std::string("\x00\x80", 2), VT_SHORT, -32768},
      {std::string("\xFE\xFF\xFF\xFF", 4), VT_INT, -2},
      {std::string("\xA0\x86\x01\x00", 4), VT_INT, 100000},
      {std::string("\x00\x00\x80\x3F", 4), VT_FLOAT, 1},
      {std::string("\xCD\xCC\xCC\x3D", 4), VT_FLOAT, static_cast<double>(0.1f)},
      {std::string("\x00\x00\x00\x00\x00\x00\xF0\x3F", 8), VT_DOUBLE, 1},
  };
  for (const Case& c : cases) {
    double h = clientHolding(c.bytes + "!");
    EXPECT_EQ(x.socReceiveReal(h, c.type), c.value) << c.type;
    EXPECT_EQ(drain(h), "!") << c.type;
    x.socDestroy(h);
  }
}

TEST_F(ReceiveTest, TooFewBytesOrNoNumberTypeTakeNothing) {
  double h = clientHolding("abc");
  EXPECT_EQ(x.socReceiveReal(h, VT_INT), 0);
  EXPECT_EQ(x.socPeek(h, VT_INT, 0), 0);
  for (double type : {VT_STRING, 6.0, -1.0, 7.0}) EXPECT_EQ(x.socReceiveReal(h, type), 0) << type;
  EXPECT_EQ(drain(h), "abc");
}

TEST_F(ReceiveTest, CountedStrings) {
  std::string big(1100, 'q');
  double h = clientHolding(big + "tail");
  const char* first = x.socReceiveString(h, 0, 5000);
  EXPECT_EQ(std::string(first), std::string(1024, 'q'));
  EXPECT_STREQ(x.socReceiveString(h, 0, 200), "");  // only 80 queued: nothing taken
  const char* second = x.socReceiveString(h, 0, 76.9);
  EXPECT_EQ(first, second);  // one shared area
  EXPECT_EQ(std::string(second), std::string(76, 'q'));
  EXPECT_STREQ(x.socReceiveString(h, 0, -1), "");
  EXPECT_STREQ(x.socReceiveToken(h, text("zz")), "");  // not found, area emptied
  EXPECT_STREQ(x.socReceiveString(h, 0, 4), "tail");
  x.socDestroy(h);

  h = clientHolding(std::string("a\0bc", 4) + "more");
  EXPECT_STREQ(x.socReceiveString(h, 0, 4), "a");  // all four bytes are gone
  EXPECT_STREQ(x.socReceiveString(h, 0, 4), "more");
  x.socDestroy(h);

  h = clientHolding("discard me");
  EXPECT_STREQ(x.socReceiveString(h, 0, 0), "");
  EXPECT_EQ(x.socPeek(h, VT_STRING, 1), 0);
}

// A backlog of many receive chunks and a ragged end, read in whole chunks:
// every byte in order, polled (collected by the pump) and threaded alike, and
// a read of more than is left takes nothing.
TEST_F(ReceiveTest, ALongBacklogReadsBackInOrder) {
  std::string backlog(97 * 1024 + 672, '\0');
  for (std::size_t i = 0; i < backlog.size(); ++i) backlog[i] = static_cast<char>(1 + (i * 7) % 251);
  for (double flags : {0.0, double(SF_THREADED)}) {
    double h = clientHolding(backlog, flags);
    std::string read;
    for (int piece = 0; piece < 97; ++piece) read += receiveString(h, 1024);
    EXPECT_STREQ(x.socReceiveString(h, 0, 1024), "") << flags;
    read += receiveString(h, 672);
    EXPECT_TRUE(read == backlog) << flags;
    EXPECT_EQ(x.socPeek(h, VT_STRING, 1), 0) << flags;
    x.socDestroy(h);
  }
}

TEST_F(ReceiveTest, PeekThresholds) {
  PlainSocket quiet;
  double empty = connectClient(0, quiet);
  EXPECT_EQ(x.socPeek(empty, VT_STRING, 0), 1);
  EXPECT_EQ(x.socPeek(empty, VT_STRING, -3), 1);
  EXPECT_EQ(x.socPeek(empty, VT_BYTE, 0), 0);
  struct Case {
    std::size_t queued;
    double type, count, answer;
  } cases[] = {
      {2, VT_STRING, 2.5, 0},
      {3, VT_STRING, 2.5, 1},
      {3, VT_STRING, std::numeric_limits<double>::quiet_NaN(), 0},
      {1, VT_BYTE, 0, 1},
      {1, VT_SHORT, 0, 0},
      {2, VT_SHORT, 0, 1},
      {3, VT_INT, 0, 0},
      {4, VT_INT, 0, 1},
      {3, VT_FLOAT, 0, 0},
      {4, VT_FLOAT, 0, 1},
      {7, VT_DOUBLE, 0, 0},
      {8, VT_DOUBLE, 0, 1},
      {9, 7, 0, 0},
      {9, -1, 0, 0},
  };
  for (const Case& c : cases) {
    double h = clientHolding(std::string(c.queued, 'p'));
    EXPECT_EQ(x.socPeek(h, c.type, c.count), c.answer) << c.queued << " " << c.type << " " << c.count;
    EXPECT_EQ(x.socPeek(h, VT_STRING, static_cast<double>(c.queued)), 1);  // peeking took nothing
    x.socDestroy(h);
  }
}

// A host may run with floating-point exceptions unmasked: comparing the
// queue with a NaN count must not flag it as invalid, and never meets it.
TEST_F(ReceiveTest, PeekingForANaNCountRaisesNoFlag) {
  double h = clientHolding("abc");
  const double counts[] = {signallingNaN(), std::numeric_limits<double>::quiet_NaN()};
  double answers[2];
  clearFpFlags();
  for (int i = 0; i < 2; ++i) answers[i] = x.socPeek(h, VT_STRING, counts[i]);
  unsigned flags = raisedFpFlags();
  EXPECT_EQ(answers[0], 0);
  EXPECT_EQ(answers[1], 0);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(x.socPeek(h, VT_STRING, 3), 1);  // took nothing
}

// Which reads wait for data, for each kind of socket: the peer sends 300 ms
// into the read; a read that waits sees the data, one that does not returns
// empty-handed at once.
TEST_F(ReceiveTest, WaitingMatrix) {
  enum Read { PEEK, REAL, STRING, TOKEN };
  struct Case {
    double flags;
    Read read;
    bool waits;
  } cases[] = {
      {0, PEEK, false},
      {0, REAL, false},
      {0, STRING, false},
      {0, TOKEN, false},
      {SF_BLOCKING, PEEK, false},
      {SF_BLOCKING, REAL, true},
      {SF_BLOCKING, STRING, true},
      {SF_BLOCKING, TOKEN, true},
      {SF_THREADED, PEEK, false},
      {SF_THREADED, REAL, false},
      {SF_THREADED, STRING, false},
      {SF_THREADED, TOKEN, false},
      {SF_THREADED + SF_BLOCKING, PEEK, false},
      {SF_THREADED + SF_BLOCKING, REAL, false},
      {SF_THREADED + SF_BLOCKING, STRING, false},
      {SF_THREADED + SF_BLOCKING, TOKEN, true},
  };
  for (const Case& c : cases) {
    PlainSocket remote;
    double h = connectClient(c.flags, remote);
    ASSERT_GT(h, 0);
    double start = nowMilliseconds();
    bool gotData = false;
    {
      Background later([&] {
        sleepMilliseconds(300);
        remote.sendAll("z\n");
      });
      switch (c.read) {
        case PEEK:
          gotData = x.socPeek(h, VT_BYTE, 0) == 1;
          break;
        case REAL:
          gotData = x.socReceiveReal(h, VT_BYTE) == 'z';
          break;
        case STRING:
          gotData = std::string(x.socReceiveString(h, 0, 1)) == "z";
          break;
        case TOKEN:
          gotData = std::string(x.socReceiveToken(h, text("\n"))) == "z";
          break;
      }
    }
    double elapsed = nowMilliseconds() - start;
    EXPECT_EQ(gotData, c.waits) << "flags " << c.flags << " read " << c.read;
    if (c.waits) {
      EXPECT_GE(elapsed, 250) << "flags " << c.flags << " read " << c.read;
    }
    x.socDestroy(h);
  }
}

TEST_F(ReceiveTest, AWaitingReadWaitsForTheFirstArrivalOnly) {
  double h = connectClient(SF_BLOCKING, peer);
  {
    Background later([&] {
      sleepMilliseconds(100);
      peer.sendAll("four");
    });
    EXPECT_EQ(x.socReceiveReal(h, VT_DOUBLE), 0);  // the arrival brought 4 of 8 bytes
  }
  {
    // The queue is not empty: no wait. One that waited would end only with
    // the next arrival.
    Background later([&] {
      sleepMilliseconds(2000);
      peer.sendAll("more");
    });
    double start = nowMilliseconds();
    EXPECT_EQ(x.socReceiveReal(h, VT_DOUBLE), 0);
    EXPECT_LT(nowMilliseconds() - start, 1000);
    EXPECT_EQ(drain(h), "four");
  }
}

// A waiting read looks for its input only briefly before it sleeps: one that
// kept looking would burn the whole wait's time on the processor.
TEST_F(ReceiveTest, AWaitingReadSleepsUntilItsInputComes) {
  const int WAIT_MS = 300;
  const double CPU_LIMIT_MS = 50;
  struct Read {
    const char* name;
    const char* arriving;
    std::function<bool(double)> got;
  };
  const Read reads[] = {
      {"socReceiveReal", "wait", [&](double h) { return x.socReceiveReal(h, VT_INT) == 1953063287; }},
      {"socReceiveToken", "wait\n",
       [&](double h) { return std::strcmp(x.socReceiveToken(h, text("\n")), "wait") == 0; }},
  };
  for (const Read& read : reads) {
    PlainSocket remote;
    double h = connectClient(SF_BLOCKING, remote);
    Background later([&] {
      sleepMilliseconds(WAIT_MS);
      remote.sendAll(read.arriving);
    });
    double cpuBefore = processCpuMilliseconds();
    double start = nowMilliseconds();
    EXPECT_TRUE(read.got(h)) << read.name;
    EXPECT_GE(nowMilliseconds() - start, WAIT_MS - 20) << read.name;
    EXPECT_LT(processCpuMilliseconds() - cpuBefore, CPU_LIMIT_MS) << read.name;
    x.socDestroy(h);
  }
}

TEST_F(ReceiveTest, AWaitingTokenReadFindsADelimiterSplitOverArrivals) {
  for (double flags : {SF_BLOCKING, SF_BLOCKING + SF_THREADED}) {
    PlainSocket remote;
    double h = connectClient(flags, remote);
    Background later([&] {
      remote.sendAll("split\r");
      sleepMilliseconds(120);
      remote.sendAll("\nnext");
    });
    EXPECT_STREQ(x.socReceiveToken(h, text("\r\n")), "split") << flags;
    x.socDestroy(h);
  }
}

TEST_F(ReceiveTest, AWaitingTokenReadEndsWhenTheDelimiterCanNeverCome) {
  for (double flags : {SF_BLOCKING, SF_BLOCKING + SF_THREADED}) {
    PlainSocket remote;
    double h = connectClient(flags, remote);
    Background later([&] {
      remote.sendAll("no end of line");
      sleepMilliseconds(150);
      remote.close();
    });
    double start = nowMilliseconds();
    EXPECT_STREQ(x.socReceiveToken(h, text("\n")), "") << flags;
    EXPECT_LT(nowMilliseconds() - start, 3000) << flags;
    EXPECT_EQ(drain(h), "no end of line") << flags;
    x.socDestroy(h);
  }
  std::uint16_t port = 0;
  double listener = listenOnSomeFreePort(SF_LISTEN + SF_BLOCKING, port);
  ASSERT_GT(listener, 0);
  EXPECT_STREQ(x.socReceiveToken(listener, text("\n")), "");
}

// A listener receives nothing, so a waiting token read on one has nothing to
// wait for, whether a reader thread was asked for or not. A read that never
// returns would stall the suite: a watchdog ends the process instead.
TEST_F(ReceiveTest, AWaitingTokenReadOnAListenerEndsAtOnce) {
  auto returned = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(startDetached([returned] {
    sleepMilliseconds(20000);
    if (*returned) return;
    std::fprintf(stderr, "a waiting token read on a listener never returned\n");
    std::_Exit(1);
  }));
  for (double flags : {SF_LISTEN + SF_BLOCKING, SF_LISTEN + SF_BLOCKING + SF_THREADED,
                       SF_UDP + SF_LISTEN + SF_BLOCKING + SF_THREADED}) {
    std::uint16_t port;
    double listener = listenOnSomeFreePort(flags, port);
    ASSERT_GT(listener, 0) << flags;
    double start = nowMilliseconds();
    EXPECT_STREQ(x.socReceiveToken(listener, text("\n")), "") << flags;
    EXPECT_LT(nowMilliseconds() - start, 1000) << flags;
    x.socDestroy(listener);
  }
  *returned = true;
}

TEST_F(ReceiveTest, DatagramsQueueWholeInOrderAndNameTheirLastSender) {
  const bool secondAddress = !underWine();  // Wine sends from 127.0.0.1 whatever the bind
  for (double flags : {SF_UDP, SF_UDP + SF_THREADED}) {
    std::uint16_t port = freePort();
    double h = x.socCreate(flags, port, text(""));
    ASSERT_GT(h, 0);
    EXPECT_STREQ(x.socIpAddress(h), "");
    PlainSocket first = PlainSocket::bindUdp("127.0.0.1");
    PlainSocket second = PlainSocket::bindUdp(secondAddress ? "127.0.0.2" : "127.0.0.1");
    ASSERT_TRUE(first.sendTo("one,", port));
    ASSERT_TRUE(second.sendTo("two", port));
    sleepMilliseconds(50);  // both are pending before one pump collects them
    ASSERT_TRUE(waitQueued(h, 7));
    EXPECT_STREQ(x.socIpAddress(h), secondAddress ? "127.0.0.2" : "127.0.0.1") << flags;
    EXPECT_EQ(std::string(x.socReceiveString(h, 0, 7)), "one,two") << flags;
    ASSERT_TRUE(first.sendTo("three", port));
    ASSERT_TRUE(waitQueued(h, 5));
    EXPECT_STREQ(x.socIpAddress(h), "127.0.0.1") << flags;
    x.socDestroy(h);
  }
}

TEST_F(ReceiveTest, OversizedDatagramsAreDroppedWhole) {
  for (double flags : {SF_UDP, SF_UDP + SF_THREADED}) {
    std::uint16_t port = freePort();
    double h = x.socCreate(flags, port, text(""));
    PlainSocket sender = PlainSocket::bindUdp();
    ASSERT_TRUE(sender.sendTo(std::string(1025, 'x'), port));
    ASSERT_TRUE(sender.sendTo(std::string(1024, 'y'), port));
    ASSERT_TRUE(sender.sendTo("", port));
    ASSERT_TRUE(sender.sendTo("end", port));
    sleepMilliseconds(50);
    // One read collects past the dropped datagram.
    if (flags == SF_UDP) {
      EXPECT_EQ(x.socPeek(h, VT_STRING, 1027), 1);
    }
    ASSERT_TRUE(waitQueued(h, 1027)) << flags;
    sleepMilliseconds(50);
    EXPECT_EQ(std::string(x.socReceiveString(h, 0, 1024)), std::string(1024, 'y')) << flags;
    EXPECT_EQ(drain(h), "end") << flags;
    x.socDestroy(h);
  }
}

}  // namespace
}  // namespace testhost
