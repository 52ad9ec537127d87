// socWait over a mix of quiet sockets, ended by a byte that arrives at a
// random moment on one of them: how soon after the send the wait returns,
// for a threaded socket (its reader's signal wakes the wait) and a polled
// one (the poll sees it), beside a raw poll of one socket. Natively and
// under Wine, where every send and poll is a round trip to the server.
#include <cstdio>
#include <vector>

#include "harness.h"
#include "late_wakes.h"
#include "raw.h"
#include "scriptsock.h"
#include "support/peer.h"

namespace bench {
namespace {

using Wait = double(SCRIPTSOCK_CALL*)(double);

// The byte comes 2 to 12 ms after the wait began.
constexpr WakePause WAKE_PAUSE{2, 12, 4321};

// The library's wait on `measured` among quiet sockets; the byte is read
// after each wake, so that the next wait waits again.
std::vector<double> measureLibrary(testhost::LibraryHost& host, Wait wait, double flags, int trials) {
  auto& x = host.x;
  raw::Socket listener = raw::Socket::listenTcp();
  std::vector<double> quiet;
  std::vector<raw::Socket> quietPeers;
  for (double quietFlags : {0.0, double(SF_THREADED)}) {
    quiet.push_back(x.socCreate(quietFlags, listener.port(), testhost::text("127.0.0.1")));
    quietPeers.push_back(listener.accept());
  }
  quiet.push_back(x.socCreate(SF_UDP, 0, testhost::text("")));
  quiet.push_back(x.socCreate(SF_UDP + SF_THREADED, 0, testhost::text("")));
  quiet.push_back(x.socCreate(SF_LISTEN, 0, testhost::text("")));
  double measured = x.socCreate(flags, listener.port(), testhost::text("127.0.0.1"));
  raw::Socket peer = listener.accept();
  std::vector<double> lateMs;
  if (measured > 0 && peer.valid()) {
    lateMs = lateWakes(peer, "x", 1, WAKE_PAUSE, trials, [&] {
      bool right = wait(5) == measured;
      x.socReceiveString(measured, 0, 1);
      return right;
    });
  }
  x.socDestroy(measured);
  for (double h : quiet) x.socDestroy(h);
  return lateMs;
}

std::vector<double> measureRaw(int trials) {
  raw::Socket listener = raw::Socket::listenTcp();
  raw::Socket waiting = raw::Socket::connectTcp(listener.port());
  raw::Socket peer = listener.accept();
  return lateWakes(peer, "x", 1, WAKE_PAUSE, trials, [&] {
    char byte;
    return waiting.waitReadable(5000) && waiting.receive(&byte, 1) == 1;
  });
}

void addKind(Report& report, const char* kind, const std::vector<double>& lateMs, int trials,
             double rawMedian) {
  bool complete = static_cast<int>(lateMs.size()) == trials;
  double median = complete ? bench::median(lateMs) : 99999;
  report.ratios.push_back({std::string(kind) + "-median-ms", median, 1, true});
  char row[200];
  std::snprintf(
      row, sizeof row,
      "socWait on six sockets, woken by a %s one, ms after the send (%d trials) | median %.3f, p99 %.3f | "
      "raw poll of one socket: median %.3f",
      kind, trials, median, lateMs.empty() ? 99999 : percentile(lateMs, 0.99), rawMedian);
  report.rows.push_back(row);
}

Report waitWake(testhost::LibraryHost& host, const Options& options) {
  Report report;
  auto wait = reinterpret_cast<Wait>(host.find("socWait"));
  if (wait == nullptr) return report;
  const int trials = options.quick ? 20 : 200;
  double rawMedian = bench::median(measureRaw(trials));
  addKind(report, "threaded", measureLibrary(host, wait, SF_THREADED, trials), trials, rawMedian);
  addKind(report, "polled", measureLibrary(host, wait, 0, trials), trials, rawMedian);
  return report;
}

BENCH_COMPARISON("wait-wake", waitWake);

}  // namespace
}  // namespace bench
