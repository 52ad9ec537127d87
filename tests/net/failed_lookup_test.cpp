// UDP sends to a name whose resolver never answers: the first send waits for
// the lookup to time out and goes to 127.0.0.1, as any unresolvable name
// does; for 30 s after the lookup ended, sends to that name go there at
// once, with no lookup (that the memory ends is tested on its own clock in
// tests/util/failed_names_test.cpp). Run with RES_OPTIONS="timeout:1 attempts:1" so that a lookup
// waits one second, not ten.
//
// The sandbox's resolver is 127.0.0.1:53, which every test of the run shares
// and which must fail unknown names at once: the stand-in resolver here
// answers every other name with "no such name" straight away, and keeps
// silent for names under .invalid alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "support/background.h"
#include "support/flags.h"
#include "support/library_host.h"
#include "support/peer.h"
#include "support/timing.h"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <unistd.h>
#endif

namespace testhost {
namespace {

const std::uint16_t DNS_PORT = 53;
const int FAILURE_KEPT_MS = 30000;  // how long the library remembers a failed lookup
const int RESOLVER_TIMEOUT_MS = 1000;
const int REMEMBERED_FAILURES = 64;  // names the library remembers at once

// The question's name of a DNS query in dotted lower case, or "" when the
// bytes are no query.
std::string questionName(const std::string& query, std::size_t& questionEnd) {
  const std::size_t HEADER = 12;
  if (query.size() < HEADER + 5 || (static_cast<unsigned char>(query[2]) & 0x80) != 0) return "";
  std::string name;
  std::size_t at = HEADER;
  while (at < query.size() && query[at] != 0) {
    std::size_t length = static_cast<unsigned char>(query[at]);
    if (length > 63 || at + 1 + length >= query.size()) return "";
    if (!name.empty()) name += '.';
    for (std::size_t i = 0; i < length; ++i)
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(query[at + 1 + i])));
    at += 1 + length;
  }
  questionEnd = at + 1 + 4;  // the root label, type and class
  return questionEnd <= query.size() ? name : "";
}

bool endsWith(const std::string& name, const std::string& suffix) {
  return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isSilentName(const std::string& name) { return endsWith(name, ".invalid"); }

// Names under answered.test have an address, ANSWERED_ADDRESS (the sandbox's
// second loopback address), so that a lookup can be seen to succeed.
bool isAnsweredName(const std::string& name) { return endsWith(name, ".answered.test"); }
const char* const ANSWERED_ADDRESS = "127.0.0.2";

// "No such name" for the query's question, at once.
std::string noSuchName(const std::string& query, std::size_t questionEnd) {
  std::string reply = query.substr(0, questionEnd);
  reply[2] = static_cast<char>(0x80 | (reply[2] & 0x79));  // a response; opcode and recursion kept
  reply[3] = static_cast<char>(0x80 | 3);                  // recursion available; NXDOMAIN
  reply[4] = 0, reply[5] = 1;                              // the one question
  for (int i = 6; i < 12; ++i) reply[i] = 0;               // no records
  return reply;
}

// The answer to an address query for the question: ANSWERED_ADDRESS, with
// no time to live; a query for any other type finds no record.
std::string addressOf(const std::string& query, std::size_t questionEnd) {
  std::string reply = noSuchName(query, questionEnd);
  reply[3] = static_cast<char>(0x80);  // recursion available; no error
  const bool asksForAddress = query[questionEnd - 4] == 0 && query[questionEnd - 3] == 1;  // type A
  if (!asksForAddress) return reply;
  reply[7] = 1;                               // one answer
  const char record[] = {'\xC0', 12,          // the question's name
                         0,      1,  0,   1,  // type A, class IN
                         0,      0,  0,   0,  // time to live
                         0,      4,  127, 0, 0, 2};
  return reply + std::string(record, sizeof record);
}

// A resolver on 127.0.0.1:53 that never answers names under .invalid, gives
// names under answered.test an address, and says "no such name" to the rest
// at once, counting the queries for each.
class SilentResolver {
 public:
  SilentResolver() : socket_(PlainSocket::bindUdp("127.0.0.1", DNS_PORT)), thread_([this] { serve(); }) {}
  ~SilentResolver() { running_ = false; }  // before the thread is joined

  bool listening() const { return socket_.valid() && thread_.started(); }
  int silentQueries() const { return silentQueries_; }

  // Queries for `name`, also with a search domain the system may add.
  int queriesFor(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    int count = 0;
    for (const auto& entry : queries_)
      if (entry.first == name || entry.first.compare(0, name.size() + 1, name + ".") == 0)
        count += entry.second;
    return count;
  }

 private:
  void serve() {
    while (running_) {
      std::string query;
      std::uint16_t port = 0;
      if (!socket_.receiveDatagram(query, 50, nullptr, &port)) continue;
      std::size_t questionEnd = 0;
      std::string name = questionName(query, questionEnd);
      if (name.empty()) continue;
      {
        std::lock_guard<std::mutex> guard(lock_);
        ++queries_[name];
      }
      if (isSilentName(name))
        ++silentQueries_;
      else if (isAnsweredName(name))
        socket_.sendTo(addressOf(query, questionEnd), port);
      else
        socket_.sendTo(noSuchName(query, questionEnd), port);
    }
  }

  PlainSocket socket_;
  std::atomic<bool> running_{true};
  std::atomic<int> silentQueries_{0};
  std::mutex lock_;
  std::map<std::string, int> queries_;
  Background thread_;  // last: it starts once the rest is ready
};

class FailedLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.loaded());
    ASSERT_TRUE(resolver.listening()) << "no stand-in resolver on 127.0.0.1:53 (is the port taken?)";
    const char* options = std::getenv("RES_OPTIONS");
    if (options == nullptr || std::string(options).find("timeout:1") == std::string::npos)
      std::printf(
          "RES_OPTIONS is not \"timeout:1 attempts:1\": each lookup here waits the resolver's "
          "full time-out\n");
    receiver = PlainSocket::bindUdp();
    ASSERT_TRUE(receiver.valid());
    h = x.socCreate(SF_UDP, 0, text(""));
    ASSERT_GT(h, 0);
  }

  void TearDown() override {
    if (h > 0) x.socDestroy(h);
  }

  // One send to `name`: it answers 1 and its datagram reaches 127.0.0.1.
  // Returns how long the send took, in milliseconds.
  double sendTo(const char* name, const std::string& payload) {
    const double start = nowMilliseconds();
    EXPECT_EQ(x.socSendToken(h, text(payload.c_str()), receiver.port(), text(name)), 1) << payload;
    const double took = nowMilliseconds() - start;
    std::string got;
    EXPECT_TRUE(receiver.receiveDatagram(got, 5000)) << payload << " never reached 127.0.0.1";
    EXPECT_EQ(got, payload);
    return took;
  }

  SilentResolver resolver;
  LibraryHost host;
  Exports& x = host.x;
  PlainSocket receiver;
  double h = 0;
};

TEST_F(FailedLookup, ADeadResolverCostsOneLookupNotOnePerSend) {
  // Another name's answer comes at once: the stand-in spoils no other test.
  double other = sendTo("nowhere-else.test", "other");
  EXPECT_EQ(resolver.silentQueries(), 0);
  EXPECT_LT(other, RESOLVER_TIMEOUT_MS) << "an answered name waited for the resolver";

  double first = sendTo("never.invalid", "send 1");
  const double lookupEnded = nowMilliseconds();
  const int queries = resolver.silentQueries();
  EXPECT_GT(queries, 0) << "the first send asked the resolver";
  std::printf("the first send waited %.0f ms for %d queries; later sends took", first, queries);
  for (int i = 2; i <= 5; ++i) {
    double took = sendTo("never.invalid", "send " + std::to_string(i));
    std::printf(" %.1f", took);
    // A send that looked the name up again would wait the resolver's time-out.
    EXPECT_LT(took, RESOLVER_TIMEOUT_MS / 2) << "send " << i;
  }
  std::printf(" ms\n");
  EXPECT_EQ(resolver.silentQueries(), queries) << "later sends asked the resolver again";
  ASSERT_LT(nowMilliseconds() - lookupEnded, FAILURE_KEPT_MS) << "too slow to test what is remembered";

  // Failures are remembered by name: another dead name is looked up.
  sendTo("also-never.invalid", "another name");
  EXPECT_GT(resolver.silentQueries(), queries) << "a different name was not looked up";
}

// Names sent to in turn, as a script that talks to several peers does: each
// stalls once, for its first lookup, however the names alternate, and no
// name is asked about again while its failure is remembered.
TEST_F(FailedLookup, NamesInTurnStallOncePerName) {
  for (int names : {2, 9}) {
    SCOPED_TRACE(std::to_string(names) + " names");
    auto name = [&](int i) { return "turn-" + std::to_string(names) + "-" + std::to_string(i) + ".invalid"; };
    const double start = nowMilliseconds();
    int stalls = 0;
    for (int round = 0; round < 3; ++round)
      for (int i = 0; i < names; ++i)
        if (sendTo(name(i).c_str(), "round " + std::to_string(round)) >= RESOLVER_TIMEOUT_MS / 2) ++stalls;
    ASSERT_LT(nowMilliseconds() - start, FAILURE_KEPT_MS) << "too slow to test what is remembered";
    std::printf("%d names sent to in turn, 3 rounds: %d stalls in %.0f ms\n", names, stalls,
                nowMilliseconds() - start);
    EXPECT_EQ(stalls, names) << "one stall per name, in the first round";
    for (int i = 0; i < names; ++i) EXPECT_GT(resolver.queriesFor(name(i)), 0) << name(i);
    const int queries = resolver.silentQueries();
    for (int i = 0; i < names; ++i) sendTo(name(i).c_str(), "once more");
    EXPECT_EQ(resolver.silentQueries(), queries) << "a remembered name was asked about again";
  }
}

// A connect that does not wait looks its name up off the host's thread:
// socCreate answers at once and the socket says "connecting" until the
// lookup fails. Several of them for one name ask the resolver only as often
// as one lookup does, and one destroyed meanwhile goes at once.
TEST_F(FailedLookup, ConnectsThatDoNotWaitShareOneLookupOfAName) {
  auto status = reinterpret_cast<RealOf1>(host.find("socStatus"));
  auto error = reinterpret_cast<TextOf1>(host.find("socError"));
  ASSERT_TRUE(status && error);
  const double NOWAIT = 64, CONNECTING = 2;
  sendTo("alone.invalid", "alone");
  const int oneLookup = resolver.queriesFor("alone.invalid");
  ASSERT_GT(oneLookup, 0);

  double sockets[3];
  const double start = nowMilliseconds();
  for (double& s : sockets) s = x.socCreate(NOWAIT, 9, text("shared.invalid"));
  const double created = nowMilliseconds() - start;
  EXPECT_LT(created, RESOLVER_TIMEOUT_MS / 2) << "socCreate waited for the lookup";
  for (double s : sockets) {
    ASSERT_GT(s, 0);
    EXPECT_EQ(status(s), CONNECTING);
  }
  const double destroying = nowMilliseconds();
  EXPECT_EQ(x.socDestroy(sockets[2]), 1);
  EXPECT_LT(nowMilliseconds() - destroying, RESOLVER_TIMEOUT_MS / 2) << "socDestroy waited for the lookup";
  for (int i = 0; i < 2; ++i) {
    const double until = nowMilliseconds() + 10 * RESOLVER_TIMEOUT_MS;
    while (status(sockets[i]) == CONNECTING && nowMilliseconds() < until) sleepMilliseconds(10);
    EXPECT_EQ(status(sockets[i]), 0);
    EXPECT_STREQ(error(sockets[i]), "name not found");
    x.socDestroy(sockets[i]);
  }
  std::printf(
      "three connects that do not wait were made in %.1f ms and failed after %.0f ms, with %d queries (one "
      "lookup: %d)\n",
      created, nowMilliseconds() - start, resolver.queriesFor("shared.invalid"), oneLookup);
  EXPECT_EQ(resolver.queriesFor("shared.invalid"), oneLookup) << "the name was looked up more than once";
  // The failure is remembered for connects too: the next one ends at once.
  double again = x.socCreate(NOWAIT, 9, text("shared.invalid"));
  ASSERT_GT(again, 0);
  const double until = nowMilliseconds() + RESOLVER_TIMEOUT_MS / 2;
  while (status(again) == CONNECTING && nowMilliseconds() < until) sleepMilliseconds(5);
  EXPECT_EQ(status(again), 0);
  EXPECT_STREQ(error(again), "name not found");
}

// Answered failures are remembered too, which makes the table quick to fill:
// with every entry in use the newest failure is still kept, in the place of
// the oldest.
TEST_F(FailedLookup, AFullTableForgetsTheOldestName) {
  auto name = [](int i) { return "gone-" + std::to_string(i) + ".test"; };
  auto send = [&](int i) {
    const int before = resolver.queriesFor(name(i));
    sendTo(name(i).c_str(), "to " + name(i));
    return resolver.queriesFor(name(i)) - before;
  };
  for (int i = 1; i <= REMEMBERED_FAILURES; ++i) EXPECT_GT(send(i), 0) << name(i) << " first";
  for (int i = 1; i <= REMEMBERED_FAILURES; ++i) EXPECT_EQ(send(i), 0) << name(i) << " again";
  EXPECT_GT(send(REMEMBERED_FAILURES + 1), 0);
  for (int i = 2; i <= REMEMBERED_FAILURES + 1; ++i) EXPECT_EQ(send(i), 0) << name(i) << " with a full table";
  EXPECT_GT(send(1), 0) << "the oldest name was still remembered";
}

// socIpAddress(0) reads the whole host name and looks it up as sends look
// names up: a failure is remembered, so that a dead resolver stalls once, not
// on every call. Run by the long_host_name tests in a namespace of their own
// whose host name is $SCRIPTSOCK_HOST_NAME, longer than 16 characters, and
// is answered with $SCRIPTSOCK_HOST_ADDRESS ("none" for a name not found).
TEST_F(FailedLookup, TheLocalHostNameIsReadWholeAndAFailureRemembered) {
  const char* expectedName = std::getenv("SCRIPTSOCK_HOST_NAME");
  const char* answer = std::getenv("SCRIPTSOCK_HOST_ADDRESS");
  if (expectedName == nullptr || answer == nullptr)
    GTEST_SKIP() << "needs a host name of its own (see the long_host_name tests)";
  const std::string expectedAddress = std::string(answer) == "none" ? "" : answer;
  char name[257] = "";
  ASSERT_EQ(gethostname(name, sizeof name), 0);
  ASSERT_STREQ(name, expectedName) << "the test runs under another host name";

  EXPECT_EQ(x.socIpAddress(0), expectedAddress);
  const int queries = resolver.queriesFor(name);
  EXPECT_GT(queries, 0) << "the name was never looked up";
  EXPECT_EQ(x.socIpAddress(0), expectedAddress);
  if (expectedAddress.empty()) {
    EXPECT_EQ(resolver.queriesFor(name), queries) << "a failed lookup was not remembered";
  }
}

}  // namespace
}  // namespace testhost
