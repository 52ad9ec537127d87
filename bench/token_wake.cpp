// A waiting socReceiveToken whose delimiter arrives at a random moment: how
// soon after the send it returns, and how much of a core it uses meanwhile.
// A blind 50 ms sleep between searches would return 25 ms late on average.
// Measured natively only: under Wine the send itself costs a server round trip.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "harness.h"
#include "late_wakes.h"
#include "raw.h"
#include "scriptsock.h"
#include "support/peer.h"

namespace bench {
namespace {

struct Wakes {
  std::vector<double> lateMs;  // return minus send, per trial
  double cpuPercent = 0;       // of one core, over the whole wait
};

// Each trial: the script side starts a waiting token read, the peer sends
// "x\n" after a random 5 to 55 ms and notes when.
Wakes measureWakes(testhost::LibraryHost& host, double flags, int trials) {
  Wakes wakes;
  raw::Socket listener = raw::Socket::listenTcp();
  double socket = host.x.socCreate(flags, listener.port(), testhost::text("127.0.0.1"));
  raw::Socket peer = listener.accept();
  if (socket <= 0 || !peer.valid()) return wakes;
  double cpuStart = testhost::processCpuMilliseconds(), wallStart = raw::nowSeconds();
  wakes.lateMs = lateWakes(peer, "x\n", 2, {5, 55, 12345}, trials,
                           [&] { return host.x.socReceiveToken(socket, testhost::text("\n"))[0] == 'x'; });
  double wallMs = (raw::nowSeconds() - wallStart) * 1e3;
  wakes.cpuPercent = (testhost::processCpuMilliseconds() - cpuStart) / wallMs * 100;
  host.x.socDestroy(socket);
  return wakes;
}

void addKind(Report& report, const char* kind, const Wakes& wakes, int trials) {
  bool complete = static_cast<int>(wakes.lateMs.size()) == trials;
  double median = complete ? bench::median(wakes.lateMs) : 99999;
  report.ratios.push_back({std::string(kind) + "-median-ms", median, 1, true});
  report.ratios.push_back({std::string(kind) + "-cpu-percent", complete ? wakes.cpuPercent : 100, 5, true});
  char row[200];
  std::snprintf(row, sizeof row,
                "%s waiting token read, ms after the send (%d trials) | median %.3f, p99 %.3f, cpu %.2f%% | "
                "blind 50 ms sleep: mean 25",
                kind, trials, median, wakes.lateMs.empty() ? 99999 : percentile(wakes.lateMs, 0.99),
                wakes.cpuPercent);
  report.rows.push_back(row);
}

Report tokenWake(testhost::LibraryHost& host, const Options& options) {
  Report report;
  if (options.platform != "native") return report;
  const int trials = options.quick ? 20 : 100;
  addKind(report, "polled", measureWakes(host, SF_BLOCKING, trials), trials);
  addKind(report, "threaded", measureWakes(host, SF_BLOCKING | SF_THREADED, trials), trials);
  return report;
}

BENCH_COMPARISON("token-wake", tokenWake);

}  // namespace
}  // namespace bench
