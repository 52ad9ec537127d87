// The benchmark driver's frame: each comparison runs the library and a raw
// baseline doing the same work in the same run, and reports ratios where
// higher is better and 1.0 is parity.
#pragma once

#include <cstdio>
#include <string>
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
