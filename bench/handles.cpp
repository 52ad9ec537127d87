// bufferCreate plus bufferDestroy with many buffers held beside the same with
// a few held: finding the lowest free handle must stay logarithmic.
#include <cstdio>
#include <vector>

#include "harness.h"
#include "raw.h"

namespace bench {
namespace {

constexpr int REPEATS = 3;  // the best of them counts: the machine is shared

// Seconds per create-and-destroy pair with `held` buffers already made.
double pairSeconds(testhost::LibraryHost& host, std::size_t held, std::size_t pairs) {
  std::vector<double> kept;
  kept.reserve(held);
  for (std::size_t i = 0; i < held; ++i) kept.push_back(host.x.bufferCreate());
  double fastest = fastestOf(REPEATS, [&] {
    bool handed = true;
    double start = raw::nowSeconds();
    for (std::size_t i = 0; i < pairs; ++i) {
      double buffer = host.x.bufferCreate();
      handed = handed && buffer == static_cast<double>(held);
      host.x.bufferDestroy(buffer);
    }
    double seconds = (raw::nowSeconds() - start) / pairs;
    return handed ? seconds : -1;  // a wrong handle is a fault, not a figure
  });
  for (double buffer : kept) host.x.bufferDestroy(buffer);
  return fastest;
}

Report handles(testhost::LibraryHost& host, const Options& options) {
  const std::size_t pairs = options.quick ? 100000 : 1000000;
  double few = pairSeconds(host, 10, pairs);
  double many = pairSeconds(host, 100000, pairs);
  Report report;
  report.ratios.push_back({"", few > 0 && many > 0 ? few / many : 0, 0.5});
  char row[160];
  std::snprintf(row, sizeof row, "bufferCreate+bufferDestroy, ns per pair | 100,000 held %.1f | 10 held %.1f",
                many * 1e9, few * 1e9);
  report.rows.push_back(row);
  return report;
}

BENCH_COMPARISON("handles", handles);

}  // namespace
}  // namespace bench
