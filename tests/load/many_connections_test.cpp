// One library listener serving a thousand concurrent connections, polled and
// threaded. Every client, a plain socket, sends its messages of typed values
// and lines in rounds; the library must hand back every message, in order, on
// the connection it came in on, and the checksum over all bytes read must
// equal the one over all bytes sent.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "load/load_limits.h"
#include "load/wire.h"
#include "support/flags.h"
#include "support/library_host.h"
#include "support/peer.h"
#include "support/timing.h"

namespace testhost {
namespace {

const int CONNECTIONS = 1000;
const int MESSAGES = 100;
const int MESSAGES_PER_SEND = 10;
const int DRAIN_LIMIT_MS = 30000;

// Message `number` of client `client`, both counted from 1 so that no field
// reads back as 0, the answer of a read that found too little.
struct Message {
  std::int32_t client;
  std::int16_t number;
  double value;
  std::string line;
};

Message messageOf(int client, int number) {
  std::string line = "client " + std::to_string(client) + " message " + std::to_string(number) + " ";
  line.append(static_cast<std::size_t>((client * 7 + number) % 40), static_cast<char>('a' + number % 26));
  return {client, static_cast<std::int16_t>(number), client * 1000.0 + number / 8.0 - 500000.0, line};
}

std::string encode(const Message& m) {
  std::string bytes;
  putInt32(bytes, m.client);
  putInt16(bytes, m.number);
  putDouble(bytes, m.value);
  return bytes + m.line + "\n";
}

bool operator==(const Message& a, const Message& b) {
  return a.client == b.client && a.number == b.number && a.value == b.value && a.line == b.line;
}

// The library's end of one connection, read field by field as bytes arrive.
struct Served {
  double handle = 0;
  int client = 0;
  int field = 0;
  int received = 0;
  Message partial{};
  Checksum sum;
  std::string fault;
};

class ManyConnections : public ::testing::TestWithParam<double> {
 protected:
  void SetUp() override {
    raiseDescriptorLimit();
    ASSERT_TRUE(host.loaded());
  }

  // One field of the next message; false when too little has arrived.
  bool readField(Served& s) {
    switch (s.field) {
      case 0:
        s.partial.client = static_cast<std::int32_t>(x.socReceiveReal(s.handle, VT_INT));
        if (s.partial.client == 0) return false;
        break;
      case 1:
        s.partial.number = static_cast<std::int16_t>(x.socReceiveReal(s.handle, VT_SHORT));
        if (s.partial.number == 0) return false;
        break;
      case 2:
        s.partial.value = x.socReceiveReal(s.handle, VT_DOUBLE);
        if (s.partial.value == 0) return false;
        break;
      default:
        s.partial.line = x.socReceiveToken(s.handle, text("\n"));
        if (s.partial.line.empty()) return false;
        finishMessage(s);
    }
    s.field = (s.field + 1) % 4;
    return true;
  }

  void finishMessage(Served& s) {
    ++s.received;
    if (s.fault.empty() && !(s.partial == messageOf(s.client, s.received)))
      s.fault = "message " + std::to_string(s.received) + " arrived as client " +
                std::to_string(s.partial.client) + " number " + std::to_string(s.partial.number) + " line '" +
                s.partial.line + "'";
    s.sum.add(encode(s.partial));
  }

  void drain(Served& s) {
    while (s.received < MESSAGES && readField(s)) {
    }
  }

  LibraryHost host;
  Exports& x = host.x;
};

TEST_P(ManyConnections, EveryMessageArrivesInOrderOnItsOwnConnection) {
  const double flags = GetParam();
  const char* kind = flags == SF_THREADED ? "threaded" : "polled";
  const int threadsBefore = threadCount();
  std::uint16_t port = 0;
  double listener = listenOnSomeFreePort(host, SF_LISTEN + flags, port);
  ASSERT_EQ(listener, 1);

  auto start = Clock::now();
  std::vector<PlainSocket> clients(CONNECTIONS);
  std::vector<Served> served(CONNECTIONS);
  for (int i = 0; i < CONNECTIONS; ++i) {
    clients[i] = PlainSocket::connectTcp(port);
    ASSERT_TRUE(clients[i].valid()) << "client " << i + 1;
    double accepted = acceptWithin(x, listener, 5000);
    ASSERT_GT(accepted, 0) << "client " << i + 1;
    ASSERT_EQ(accepted, i + 2);  // the lowest free handle, after the listener's
    served[i].handle = accepted;
    served[i].client = i + 1;
  }
  const long long connectMs = msSince(start);
  if (flags == SF_THREADED && !ON_WINDOWS) {
    EXPECT_EQ(threadCount(), threadsBefore + CONNECTIONS);
  }

  // Rounds: every client sends a few messages, then the library reads what
  // has come, so that all connections carry traffic at once.
  start = Clock::now();
  std::vector<Checksum> sent(CONNECTIONS);
  for (int first = 1; first <= MESSAGES; first += MESSAGES_PER_SEND) {
    for (int i = 0; i < CONNECTIONS; ++i) {
      std::string batch;
      for (int m = first; m < first + MESSAGES_PER_SEND && m <= MESSAGES; ++m)
        batch += encode(messageOf(i + 1, m));
      ASSERT_TRUE(clients[i].sendAll(batch)) << "client " << i + 1;
      sent[i].add(batch);
    }
    for (Served& s : served) drain(s);
  }
  auto allReceived = [&] {
    for (Served& s : served) drain(s);
    for (const Served& s : served)
      if (s.received < MESSAGES) return false;
    return true;
  };
  EXPECT_TRUE(eventually(allReceived, DRAIN_LIMIT_MS));
  const long long trafficMs = msSince(start);

  Checksum everySent, everyRead;
  int complete = 0;
  for (int i = 0; i < CONNECTIONS; ++i) {
    const Served& s = served[i];
    EXPECT_EQ(s.received, MESSAGES) << "client " << s.client;
    EXPECT_EQ(s.fault, "") << "client " << s.client;
    EXPECT_EQ(s.sum.bytes(), sent[i].bytes()) << "client " << s.client;
    EXPECT_EQ(s.sum.value(), sent[i].value()) << "client " << s.client;
    if (s.received == MESSAGES && s.fault.empty() && s.sum.value() == sent[i].value()) ++complete;
    everySent.add(std::to_string(sent[i].value()));
    everyRead.add(std::to_string(s.sum.value()));
    EXPECT_EQ(x.socPeek(s.handle, VT_STRING, 1), 0) << "nothing beyond the last message, client " << s.client;
  }
  EXPECT_EQ(everyRead.value(), everySent.value());
  std::uint64_t bytes = 0;
  for (const Checksum& c : sent) bytes += c.bytes();
  std::printf(
      "load %s: %d connections, %d messages each, %llu bytes; %d complete and in order; "
      "checksum %016llx sent, %016llx read; connect %lld ms, traffic %lld ms\n",
      kind, CONNECTIONS, MESSAGES, static_cast<unsigned long long>(bytes), complete,
      static_cast<unsigned long long>(everySent.value()), static_cast<unsigned long long>(everyRead.value()),
      connectMs, trafficMs);

  start = Clock::now();
  for (const Served& s : served) EXPECT_EQ(x.socDestroy(s.handle), 1);
  EXPECT_EQ(x.socDestroy(listener), 1);
  std::printf("load %s: %d connections destroyed in %lld ms\n", kind, CONNECTIONS, msSince(start));
  EXPECT_TRUE(clients.front().peerClosed(2000));
  EXPECT_TRUE(clients.back().peerClosed(2000));
  EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; }, 5000));
}

INSTANTIATE_TEST_SUITE_P(Load, ManyConnections, ::testing::Values(0.0, SF_THREADED),
                         [](const ::testing::TestParamInfo<double>& param) {
                           return param.param == SF_THREADED ? std::string("Threaded")
                                                             : std::string("Polled");
                         });

}  // namespace
}  // namespace testhost
