// Threaded sockets destroyed while a flood reaches them, and a second thread
// that opens and closes plain sockets all the while. On Windows a closed
// socket's handle number goes to the next socket made, so a reader thread
// that outlives its socket's close would receive on someone else's socket:
// the plain sockets here check that they get every byte of their own and
// none meant for the library, and the library's sockets that they get only
// their own tag. Every destroy must return, and nothing may be left behind.
//   close_churn_tests [--seconds=N] [GoogleTest flags]
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "support/fixed_random.h"
#include "support/background.h"
#include "support/flags.h"
#include "support/library_host.h"
#include "support/peer.h"
#include "support/timing.h"

namespace testhost {
namespace {

int churnSeconds = 30;  // --seconds=N

const int UDP_SLOTS = 16;
const int TCP_SLOTS = 8;
// Outside the system's ephemeral range (Linux 32768 and up; Wine's sockets
// are Linux ones), so the flood's ports are never the plain thread's.
const std::uint16_t UDP_BASE_PORT = 21000;
const std::size_t RECORD = 8;
const std::size_t TCP_BYTES_PER_CONNECTION = 32 * 1024;  // never enough to stall a send
const int DESTROY_LIMIT_MS = 30000;
const int OWN_BYTES_WAIT_MS = 5000;

// Every record is RECORD bytes: a kind letter and a number. 'U' and 'T' are
// meant for the library's sockets, 'P' and 'Q' for the plain thread's.
std::string record(char kind, unsigned number) {
  char text[RECORD + 1];
  std::snprintf(text, sizeof text, "%c%07u", kind, number % 10000000u);
  return text;
}

bool isLibraryRecord(const std::string& bytes) {
  return bytes.size() >= 1 && (bytes[0] == 'U' || bytes[0] == 'T');
}

// Ends the process when a step overruns: a hang would otherwise stall the
// whole suite until ctest's own time-out, with no word of where.
std::atomic<long long> watchdogDeadline{0};
std::atomic<const char*> watchdogStep{"start"};
std::atomic<bool> watchdogOn{false};
std::atomic<unsigned long long> socketsMade{0};
std::atomic<double> churnStart{0};

void watch(const char* step, int limitMs) {
  watchdogStep = step;
  watchdogDeadline = static_cast<long long>(nowMilliseconds()) + limitMs;
}

void startWatchdog() {
  if (watchdogOn.exchange(true)) return;
  startDetached([] {
    for (;;) {
      sleepMilliseconds(200);
      long long deadline = watchdogDeadline;
      if (deadline != 0 && static_cast<long long>(nowMilliseconds()) > deadline) {
        std::fprintf(stderr, "FAIL: hung in step '%s', %.1f s into the churn, after %llu sockets made\n",
                     watchdogStep.load(), churnStart == 0 ? 0 : (nowMilliseconds() - churnStart) / 1000,
                     socketsMade.load());
        std::fflush(stderr);
        std::_Exit(1);
      }
    }
  });
}

// The far ends of the library's TCP clients, flooded by one thread while the
// host thread makes and destroys the clients.
struct TcpFarEnd {
  std::unique_ptr<PlainSocket> socket;
  std::size_t sent = 0;
};

struct Flood {
  std::mutex lock;
  TcpFarEnd tcp[TCP_SLOTS];
  std::atomic<bool> running{true};
  std::atomic<unsigned long long> datagrams{0}, tcpBytes{0};
};

void floodLoop(Flood& flood) {
  PlainSocket sender = PlainSocket::bindUdp();
  std::string udpRecords[UDP_SLOTS], tcpRecords[TCP_SLOTS];
  for (int i = 0; i < UDP_SLOTS; ++i) udpRecords[i] = record('U', UDP_BASE_PORT + i);
  for (int i = 0; i < TCP_SLOTS; ++i) {
    for (int n = 0; n < 8; ++n) tcpRecords[i] += record('T', static_cast<unsigned>(i));
  }
  while (flood.running) {
    // Every slot's port, open or not: a socket is flooded from the moment it
    // binds until after it is destroyed.
    for (int i = 0; i < UDP_SLOTS; ++i)
      if (sender.sendTo(udpRecords[i], static_cast<std::uint16_t>(UDP_BASE_PORT + i))) ++flood.datagrams;
    std::lock_guard<std::mutex> guard(flood.lock);
    for (int i = 0; i < TCP_SLOTS; ++i) {
      TcpFarEnd& end = flood.tcp[i];
      if (!end.socket || end.sent >= TCP_BYTES_PER_CONNECTION) continue;
      // Fails once the library's end has gone; the host thread closes ours.
      if (end.socket->sendAll(tcpRecords[i])) {
        end.sent += tcpRecords[i].size();
        flood.tcpBytes += tcpRecords[i].size();
      }
    }
  }
}

// The other thread of the process: plain sockets made and closed as fast as
// it can, each checked for its own bytes.
struct PlainChurn {
  std::atomic<bool> running{true};
  std::atomic<unsigned> rounds{0}, lost{0}, stolen{0}, stray{0};
  std::atomic<bool> faulted{false};
  std::mutex faultLock;
  std::string firstFault;

  void fault(const std::string& what) {
    std::lock_guard<std::mutex> guard(faultLock);
    if (firstFault.empty()) firstFault = what;
    faulted = true;
  }
};

void plainUdpRound(PlainChurn& churn, PlainSocket& sender, unsigned n) {
  PlainSocket own = PlainSocket::bindUdp();
  if (!own.valid()) return churn.fault("a plain UDP socket would not open");
  const std::string mine = record('P', n);
  if (!sender.sendTo(mine, own.port())) return churn.fault("a plain datagram would not go");
  std::string got;
  // Another test's late datagram to a port this socket now holds is no fault
  // of ours; one of the flood's, or losing our own, is.
  for (;;) {
    if (!own.receiveDatagram(got, OWN_BYTES_WAIT_MS)) {
      ++churn.lost;
      return churn.fault("plain datagram " + mine + " never arrived");
    }
    if (got == mine) return;
    if (isLibraryRecord(got)) {
      ++churn.stolen;
      return churn.fault("a plain socket received '" + got + "', meant for the library");
    }
    ++churn.stray;
  }
}

void plainTcpRound(PlainChurn& churn, PlainSocket& listener, unsigned n) {
  PlainSocket client = PlainSocket::connectTcp(listener.port());
  PlainSocket server = listener.accept(OWN_BYTES_WAIT_MS);
  if (!client.valid() || !server.valid()) return churn.fault("a plain TCP connection would not open");
  const std::string mine = record('Q', n);
  if (!client.sendAll(mine)) return churn.fault("plain bytes would not go");
  std::string got = server.receive(mine.size(), OWN_BYTES_WAIT_MS);
  if (got == mine) return;
  if (got.size() < mine.size()) ++churn.lost;
  if (isLibraryRecord(got)) ++churn.stolen;
  churn.fault("a plain connection received '" + got + "' for '" + mine + "'");
}

void plainLoop(PlainChurn& churn) {
  PlainSocket sender = PlainSocket::bindUdp();
  PlainSocket listener = PlainSocket::listenTcp();
  if (!sender.valid() || !listener.valid())
    return churn.fault("the plain thread's own sockets would not open");
  for (unsigned n = 0; churn.running; ++n) {
    if (n % 4 == 3)
      plainTcpRound(churn, listener, n);
    else
      plainUdpRound(churn, sender, n);
    ++churn.rounds;
  }
}

class CloseChurn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.loaded());
    listener = PlainSocket::listenTcp();
    ASSERT_TRUE(listener.valid());
  }

  void TearDown() override {
    for (double& h : udp)
      if (h > 0) x.socDestroy(h);
    for (int i = 0; i < TCP_SLOTS; ++i)
      if (tcp[i] > 0) x.socDestroy(tcp[i]);
  }

  void warmUp() {
    watch("warm-up", 20000);
    PlainSocket warm = PlainSocket::bindUdp();
    double h = x.socCreate(SF_UDP + SF_THREADED, 0, text(""));
    ASSERT_GT(h, 0);
    ASSERT_EQ(x.socDestroy(h), 1);
    h = x.socCreate(SF_THREADED, listener.port(), text("127.0.0.1"));
    ASSERT_GT(h, 0);
    PlainSocket end = listener.accept(5000);
    ASSERT_EQ(x.socDestroy(h), 1);
  }

  // Takes every whole record queued and checks each is `expected`; a partial
  // record at the end of a stream is left to the destroy.
  void checkQueued(double h, const std::string& expected) {
    std::string all;
    for (;;) {
      const char* chunk = x.socReceiveString(h, 0, 1024);
      if (chunk[0] == '\0') chunk = x.socReceiveString(h, 0, RECORD);
      if (chunk[0] == '\0') break;
      all += chunk;
    }
    for (std::size_t at = 0; at + RECORD <= all.size(); at += RECORD) {
      if (all.compare(at, RECORD, expected) != 0) {
        wrongTag = "socket " + std::to_string(static_cast<int>(h)) + " for '" + expected + "' received '" +
                   all.substr(at, RECORD) + "'";
        return;
      }
      ++recordsRead;
    }
  }

  void openUdp(int slot) {
    udp[slot] = x.socCreate(SF_UDP + SF_THREADED, UDP_BASE_PORT + slot, text(""));
    if (udp[slot] > 0)
      socketsMade = ++made;
    else
      ++refused;
  }

  void openTcp(int slot, Flood& flood) {
    double h = x.socCreate(SF_THREADED, listener.port(), text("127.0.0.1"));
    if (h <= 0) {
      ++refused;
      return;
    }
    auto end = std::make_unique<PlainSocket>(listener.accept(5000));
    ASSERT_TRUE(end->valid()) << "the listener never saw the library's client";
    tcp[slot] = h;
    socketsMade = ++made;
    std::lock_guard<std::mutex> guard(flood.lock);
    flood.tcp[slot].socket = std::move(end);
    flood.tcp[slot].sent = 0;
  }

  void destroy(double& h) {
    watch("socDestroy", DESTROY_LIMIT_MS);
    auto start = Clock::now();
    ASSERT_EQ(x.socDestroy(h), 1) << h;
    slowestDestroyMs = std::max(slowestDestroyMs, msSince(start));
    h = 0;
    ++destroyed;
  }

  void destroyTcp(int slot, Flood& flood) {
    checkQueued(tcp[slot], record('T', static_cast<unsigned>(slot)));
    // The far end goes on flooding until the library's end is gone.
    ASSERT_NO_FATAL_FAILURE(destroy(tcp[slot]));
    std::lock_guard<std::mutex> guard(flood.lock);
    flood.tcp[slot].socket.reset();
  }

  // One step: a random slot opens when empty, or is checked and destroyed.
  void step(FixedRandom& random, Flood& flood) {
    unsigned pick = random.below(UDP_SLOTS + TCP_SLOTS);
    if (pick < UDP_SLOTS) {
      int slot = static_cast<int>(pick);
      if (udp[slot] <= 0) return openUdp(slot);
      checkQueued(udp[slot], record('U', UDP_BASE_PORT + slot));
      return destroy(udp[slot]);
    }
    int slot = static_cast<int>(pick - UDP_SLOTS);
    if (tcp[slot] <= 0) return openTcp(slot, flood);
    destroyTcp(slot, flood);
  }

  LibraryHost host;
  Exports& x = host.x;
  PlainSocket listener;
  double udp[UDP_SLOTS] = {};
  double tcp[TCP_SLOTS] = {};
  unsigned long long made = 0, destroyed = 0, refused = 0, recordsRead = 0;
  long long slowestDestroyMs = 0;
  std::string wrongTag;
};

TEST_F(CloseChurn, ReadersStopBeforeTheirSocketsAreReused) {
  startWatchdog();
  // Before counting: what the system starts for itself on first use, and
  // the thread GoogleTest starts for a fatal-failure check under Windows.
  ASSERT_NO_FATAL_FAILURE(warmUp());
  sleepMilliseconds(100);
  const int threads = threadCount();
  const int descriptors = openDescriptorCount();

  FixedRandom random(7);
  Flood flood;
  PlainChurn churn;
  auto start = Clock::now();
  churnStart = nowMilliseconds();
  {
    Background floodThread([&] { floodLoop(flood); });
    Background plainThread([&] { plainLoop(churn); });
    ASSERT_TRUE(floodThread.started() && plainThread.started());
    while (msSince(start) < churnSeconds * 1000LL && wrongTag.empty()) {
      ASSERT_NO_FATAL_FAILURE(step(random, flood));
      if (churn.faulted) break;
    }
    // Destroyed while the flood goes on, like the rest.
    for (int slot = 0; slot < UDP_SLOTS; ++slot) {
      if (udp[slot] <= 0) continue;
      ASSERT_NO_FATAL_FAILURE(destroy(udp[slot]));
    }
    for (int slot = 0; slot < TCP_SLOTS; ++slot) {
      if (tcp[slot] <= 0) continue;
      ASSERT_NO_FATAL_FAILURE(destroyTcp(slot, flood));
    }
    watch("the background threads' end", 20000);
    flood.running = false;
    churn.running = false;
  }
  const long long took = msSince(start);

  int threadsAfter = 0, descriptorsAfter = 0;
  // Thread exit finishes asynchronously under Wine: allow it to settle.
  watch("settling", 20000);
  eventually(
      [&] {
        threadsAfter = threadCount();
        descriptorsAfter = openDescriptorCount();
        return threadsAfter == threads && (ON_WINDOWS ? descriptorsAfter <= descriptors + WINDOWS_HANDLE_SLACK
                                                      : descriptorsAfter == descriptors);
      },
      5000);
  watchdogDeadline = 0;
  std::printf(
      "close churn: %lld ms; %llu threaded sockets made (%llu refused), %llu destroyed, slowest destroy "
      "%lld ms; flood %llu datagrams and %llu TCP bytes sent, %llu records read back; plain thread %u "
      "rounds, %u lost, %u stolen, %u stray; threads %d -> %d, descriptors %d -> %d\n",
      took, made, refused, destroyed, slowestDestroyMs, flood.datagrams.load(), flood.tcpBytes.load(),
      recordsRead, churn.rounds.load(), churn.lost.load(), churn.stolen.load(), churn.stray.load(), threads,
      threadsAfter, descriptors, descriptorsAfter);
  EXPECT_EQ(wrongTag, "");
  EXPECT_EQ(churn.firstFault, "");
  EXPECT_GT(made, 0u);
  EXPECT_EQ(refused, 0u) << "a destroyed socket still held its port";
  EXPECT_GT(churn.rounds.load(), 0u);
  EXPECT_EQ(threadsAfter, threads);
  if (ON_WINDOWS) {
    EXPECT_LE(descriptorsAfter, descriptors + WINDOWS_HANDLE_SLACK);
  } else {
    EXPECT_EQ(descriptorsAfter, descriptors);
  }
}

}  // namespace
}  // namespace testhost

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      testhost::churnSeconds = std::atoi(argv[i] + 10);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds=N] [GoogleTest flags]\n", argv[0]);
      return 2;
    }
  }
  if (!testhost::sandboxedOrSaysWhy(argv[0])) return 1;
  return RUN_ALL_TESTS();
}
