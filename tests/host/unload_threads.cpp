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
#include "support/threaded_set.h"
#include "support/timing.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using testhost::Clock;
using testhost::exactMsSince;
using testhost::LibraryHost;
using testhost::msSince;
using testhost::ON_WINDOWS;
using testhost::PlainSocket;
using testhost::ThreadedSet;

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

// A freshly loaded library's set: its first buffer and socket take the
// lowest handles.
bool openFreshThreadedSet(LibraryHost& host, ThreadedSet& s) {
  auto& x = host.x;
  if (!check(x.bufferCreate() == 0, "a freshly loaded library gives buffer handle 0 first")) return false;
  x.bufferDestroy(0);
  if (const char* failed = testhost::openThreadedSet(host, s)) return check(false, failed);
  return check(s.udp == 1, "a freshly loaded library gives socket handle 1 first");
}

struct Baseline {
  int threads;
  int descriptors;
};

bool runRound(int number, const Baseline& base) {
  watch("load", 10000);
  auto host = new LibraryHost;  // deleted below, after the timed unload
  if (!check(host->loaded(), "library loads")) return false;
  watch("open threaded sockets", 10000);
  ThreadedSet s;
  if (!openFreshThreadedSet(*host, s)) return false;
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
  const int descriptorLimit = testhost::descriptorsAllowed(base.descriptors, number);
  const testhost::ProcessCounts settled = testhost::settledCounts(base.threads, descriptorLimit, 2000);
  std::printf("round %d: after unload threads %d (start %d), descriptors %d (start %d, limit %d)\n", number,
              settled.threads, base.threads, settled.descriptors, base.descriptors, descriptorLimit);
  check(settled.threads == base.threads, "every reader thread has ended after the unload");
  check(settled.descriptors <= descriptorLimit,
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
  if (!openFreshThreadedSet(*host, *sockets)) return 1;
  testhost::sleepMilliseconds(100);
  watch("process exit", 10000);
  std::printf("%s: %d unload rounds; returning from main with threaded sockets open\n",
              failures == 0 ? "ok" : "FAILED", ROUNDS);
  return failures == 0 ? 0 : 1;
}
