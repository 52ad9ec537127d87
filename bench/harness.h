// The benchmark driver's frame: each comparison runs the library and a raw
// baseline doing the same work in the same run, and reports ratios where
// higher is better and 1.0 is parity.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support/library_host.h"

namespace bench {

// One figure against its goal. Most are met from below (value >= goal);
// a limit such as "at most 2.3 times" is met from above.
struct Ratio {
  std::string name;
  double value = 0;
  double goal = 0;
  bool atMost = false;
  bool met() const { return atMost ? value <= goal : value >= goal; }
};

// What one comparison found: its ratios, and table rows of measured figures
// ("what | library | baseline"), kept for the performance document.
struct Report {
  std::vector<Ratio> ratios;
  std::vector<std::string> rows;
};

// The line bench/run collects: "ratio NAME VALUE goal GOAL", the name whole.
inline void printRatio(const std::string& name, const Ratio& ratio) {
  std::printf("ratio %s %.3g goal %s%.3g%s\n", name.c_str(), ratio.value, ratio.atMost ? "<=" : "",
              ratio.goal, ratio.met() ? "" : "  (not met)");
}

// The value `fraction` of the way from the least to the greatest,
// interpolated between the two values nearest that place (the median of an
// even count is the mean of the middle two); 0 for no values.
inline double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double at = fraction * static_cast<double>(values.size() - 1);
  const auto below = static_cast<std::size_t>(at);
  if (below + 1 >= values.size()) return values.back();
  return values[below] + (at - static_cast<double>(below)) * (values[below + 1] - values[below]);
}

inline double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// The fastest of repeated timings of the same work: a busy spell of the
// shared machine only ever adds time. A timing below zero is a failed run.
class Fastest {
 public:
  void add(double seconds) {
    if (seconds < 0)
      failed_ = true;
    else if (best_ < 0 || seconds < best_)
      best_ = seconds;
  }
  bool failed() const { return failed_; }
  // The fastest run that did not fail; -1 before there is one.
  double seconds() const { return best_; }

 private:
  double best_ = -1;
  bool failed_ = false;
};

// Runs `run` (its seconds, or below zero when it failed) `repeats` times:
// the fastest, or -1 as soon as one run fails, since a fault must not hide
// behind a good run.
template <typename Run>
double fastestOf(int repeats, Run run) {
  Fastest fastest;
  for (int i = 0; i < repeats && !fastest.failed(); ++i) fastest.add(run());
  return fastest.failed() ? -1 : fastest.seconds();
}

struct Options {
  bool quick = false;    // smaller amounts, for a smoke run
  std::string self;      // this program's path, for child processes
  std::string platform;  // "native", "wine32" or "wine64"
};

using ComparisonFunction = Report (*)(testhost::LibraryHost& host, const Options& options);
// A second process's part (a ping-pong server, say): arguments after its
// role name; the result is the exit code.
using RoleFunction = int (*)(const std::vector<std::string>& arguments);

struct Registration {
  Registration(const char* name, ComparisonFunction run);
  Registration(const char* role, RoleFunction run);
};

}  // namespace bench

#define BENCH_COMPARISON(name, function) \
  static const bench::Registration registered_##function(name, function)
#define BENCH_ROLE(role, function) static const bench::Registration registered_##function(role, function)
