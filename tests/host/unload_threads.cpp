// Unloads the library while reader threads wait in their receives, several
// times over, then exits with threaded sockets still open. A reader thread
// that outlives the unload runs code that is no longer mapped; one that is
// never ended is counted; one that the unload waits for forever hangs it.
// Every wait is bounded: a watchdog ends the process when a step overruns.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "support/background.h"
#include "support/child_process.h"
#include "support/flags.h"
#include "support/library_host.h"
#include "support/peer.h"
#include "support/timing.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using testhost::Clock;
using testhost::eventually;
using testhost::exactMsSince;
using testhost::LibraryHost;
using testhost::msSince;
using testhost::ON_WINDOWS;
using testhost::PlainSocket;
using testhost::SF_LISTEN;
using testhost::SF_THREADED;
using testhost::SF_UDP;
using testhost::text;
using testhost::WINDOWS_HANDLE_SLACK;
using testhost::WINDOWS_HANDLES_PER_ROUND;

const int ROUNDS = 5;
const int UNLOAD_LIMIT_MS = 2000;

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// ---- the watchdog: a step that overruns its time ends the process ----------

std::atomic<long long> watchdogDeadline{0};
std::atomic<const char*> watchdogStep{"start"};

void watch(const char* step, int limitMs) {
  watchdogStep = step;
  watchdogDeadline = nowMs() + limitMs;
}

void watchdogLoop() {
  for (;;) {
    testhost::sleepMilliseconds(50);
    long long deadline = watchdogDeadline;
    if (deadline != 0 && nowMs() > deadline) {
      std::fprintf(stderr, "FAIL: hung in step '%s'\n", watchdogStep.load());
      std::fflush(stderr);
      testhost::endProcessNow(3);
    }
  }
}

// ---- checks ------------------------------------------------------------------

int failures = 0;

bool check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAIL: %s\n", what);
    ++failures;
  }
  return ok;
}

// Sockets of every threaded kind, each with its reader thread shown to be
// receiving, the far ends kept by the caller.
struct ThreadedSet {
  double udp = -1, listener = -1, client = -1, accepted = 0, peerClient = -1;
  std::uint16_t udpPort = 0;
  PlainSocket peerListener, peerConnection, udpSender;
};

bool openThreadedSet(LibraryHost& host, ThreadedSet& s) {
  auto& x = host.x;
  if (!check(x.bufferCreate() == 0, "a freshly loaded library gives buffer handle 0 first")) return false;
  x.bufferDestroy(0);

  s.udpPort = testhost::freePort();
  s.udp = x.socCreate(SF_UDP + SF_THREADED, s.udpPort, text(""));
  if (!check(s.udp == 1, "a freshly loaded library gives socket handle 1 first")) return false;

  std::uint16_t listenPort = 0;
  s.listener = testhost::listenOnSomeFreePort(host, SF_LISTEN + SF_THREADED, listenPort);
  if (!check(s.listener > 0, "threaded listener opens")) return false;
  s.client = x.socCreate(SF_THREADED, listenPort, text("127.0.0.1"));
  if (!check(s.client > 0, "threaded client connects to the library's listener")) return false;
  bool accepted = eventually([&] { return (s.accepted = x.socAccept(s.listener)) > 0; }, 2000);
  if (!check(accepted, "the listener accepts the client within 2 s")) return false;

  s.peerListener = PlainSocket::listenTcp();
  if (!check(s.peerListener.valid(), "plain listener opens")) return false;
  s.peerClient = x.socCreate(SF_THREADED, s.peerListener.port(), text("127.0.0.1"));
  if (!check(s.peerClient > 0, "threaded client connects to a plain listener")) return false;
  s.peerConnection = s.peerListener.accept(2000);
  if (!check(s.peerConnection.valid(), "plain listener accepts")) return false;
  s.udpSender = PlainSocket::bindUdp();

  // Each reader thread delivers once, so each is known to be running.
  check(s.peerConnection.sendAll("abc"), "plain peer sends");
  check(s.udpSender.sendTo("u", s.udpPort), "plain UDP sends");
  check(x.socSendToken(s.client, text("c"), 0, text("")) == 1, "client sends to the accepted connection");
  check(x.socSendToken(s.accepted, text("a"), 0, text("")) == 1, "accepted connection sends to the client");
  bool delivered = eventually(
      [&] {
        return x.socPeek(s.peerClient, 0, 3) == 1 && x.socPeek(s.udp, 0, 1) == 1 &&
               x.socPeek(s.accepted, 0, 1) == 1 && x.socPeek(s.client, 0, 1) == 1;
      },
      2000);
  return check(delivered, "every reader thread delivers within 2 s");
}

struct Baseline {
  int threads;
  int descriptors;
};

int descriptorLimit(const Baseline& base, int roundsDone) {
  return ON_WINDOWS ? base.descriptors + roundsDone * WINDOWS_HANDLES_PER_ROUND + WINDOWS_HANDLE_SLACK
                    : base.descriptors;
}

bool countsBack(const Baseline& base, int roundsDone, int& threads, int& descriptors) {
  threads = testhost::threadCount();
  descriptors = testhost::openDescriptorCount();
  return threads == base.threads && descriptors <= descriptorLimit(base, roundsDone);
}

bool runRound(int number, const Baseline& base) {
  watch("load", 10000);
  auto host = new LibraryHost;  // deleted below, after the timed unload
  if (!check(host->loaded(), "library loads")) return false;
  watch("open threaded sockets", 10000);
  ThreadedSet s;
  if (!openThreadedSet(*host, s)) return false;
  int threads = testhost::threadCount();
  std::printf("round %d: threads %d (started with %d)\n", number, threads, base.threads);
  // Windows may add threads of its own (a loader or thread-pool worker).
  check(ON_WINDOWS ? threads >= base.threads + 4 : threads == base.threads + 4,
        "one reader thread for each of the four threaded connections");

  // Odd rounds unload with every reader waiting in its receive; even ones
  // while readers are still delivering a burst sent just before.
  const bool busy = number % 2 == 0;
  if (busy) {
    check(s.peerConnection.sendAll(std::string(256 * 1024, 'b')), "plain peer sends a burst");
    std::string datagram(1000, 'b');
    for (int i = 0; i < 300; ++i) s.udpSender.sendTo(datagram, s.udpPort);
  } else {
    testhost::sleepMilliseconds(100);
  }
  watch("unload", UNLOAD_LIMIT_MS + 3000);
  auto start = Clock::now();
  host->unload();
  double unloadMs = exactMsSince(start);
  delete host;
  std::printf("round %d: unload %s took %.2f ms\n", number, busy ? "amid a burst" : "with readers waiting",
              unloadMs);
  check(unloadMs < UNLOAD_LIMIT_MS, "unload returns within 2 s");

  // The library's end of each connection is closed by the unload.
  watch("after unload", 10000);
  check(s.peerConnection.peerClosed(2000), "the plain peer sees its connection closed by the unload");

  // Keep busy for a while, with traffic at the old sockets' ports: a reader
  // left behind would wake into unmapped code and crash the process.
  auto after = Clock::now();
  volatile unsigned long work = 0;
  while (msSince(after) < 500) {
    s.udpSender.sendTo("late", s.udpPort);
    for (int i = 0; i < 10000; ++i) work = work + 1;
    testhost::sleepMilliseconds(5);
  }

  s.peerConnection.close();
  s.peerListener.close();
  s.udpSender.close();
  int descriptors = 0;
  // Thread exit finishes asynchronously under Wine: allow it to settle.
  eventually([&] { return countsBack(base, number, threads, descriptors); }, 2000);
  std::printf("round %d: after unload threads %d (start %d), descriptors %d (start %d, limit %d)\n", number,
              threads, base.threads, descriptors, base.descriptors, descriptorLimit(base, number));
  check(threads == base.threads, "every reader thread has ended after the unload");
  check(descriptors <= descriptorLimit(base, number),
        ON_WINDOWS ? "no handle left behind by the unload" : "every descriptor is closed after the unload");
#if defined(_WIN32)
  check(HeapValidate(GetProcessHeap(), 0, nullptr) != FALSE, "the process heap is sound after the unload");
#endif
  return true;
}

}  // namespace

// Kept to the process's end on purpose, never unloaded or closed; held here,
// with external linkage so that no store is optimised away, for a leak
// checker to see them reachable.
void* keptHost = nullptr;
void* keptSockets = nullptr;

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (!testhost::startDetached(watchdogLoop)) {
    std::fprintf(stderr, "cannot start the watchdog\n");
    return 1;
  }
  watch("baseline", 10000);
  // Before counting: the test's own socket start-up, and one load and unload
  // with no socket, for what the system keeps of the library's dependencies.
  { PlainSocket warm = PlainSocket::bindUdp(); }
  { LibraryHost warm; }
  testhost::sleepMilliseconds(50);
  Baseline base{testhost::threadCount(), testhost::openDescriptorCount()};
  std::printf("start: threads %d, descriptors %d%s\n", base.threads, base.descriptors,
              testhost::underWine() ? " (under Wine)" : "");

  // A leak found in one round does not stop the next: later loads must work all the same.
  for (int r = 1; r <= ROUNDS; ++r)
    if (!runRound(r, base)) return 1;

  // Loaded once more, then left loaded with its threads waiting: the process
  // must still end, with exit code 0, when main returns.
  watch("final load", 10000);
  auto host = new LibraryHost;
  keptHost = host;
  if (!check(host->loaded(), "library loads again")) return 1;
  watch("final threaded sockets", 10000);
  auto sockets = new ThreadedSet;
  keptSockets = sockets;
  if (!openThreadedSet(*host, *sockets)) return 1;
  testhost::sleepMilliseconds(100);
  watch("process exit", 10000);
  std::printf("%s: %d unload rounds; returning from main with threaded sockets open\n",
              failures == 0 ? "ok" : "FAILED", ROUNDS);
  return failures == 0 ? 0 : 1;
}
