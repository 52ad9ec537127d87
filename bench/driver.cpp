// Runs the registered comparisons, or one role of a second process.
//   scriptsock_bench [--quick] [--only NAME]...   every comparison, or those named
//   scriptsock_bench --list                       the comparisons' names, one a line
//   scriptsock_bench --role ROLE ARGS...          a child process's part
// Prints "ratio NAME VALUE goal GOAL" per figure and "row NAME | ..." per
// table row; NAME carries the platform, as in stream-polled/native.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "harness.h"
#include "support/peer.h"

namespace bench {
namespace {

std::map<std::string, ComparisonFunction>& comparisons() {
  static std::map<std::string, ComparisonFunction> table;
  return table;
}

std::map<std::string, RoleFunction>& roles() {
  static std::map<std::string, RoleFunction> table;
  return table;
}

std::string platformName() {
#if defined(_WIN32)
  return testhost::underWine() ? (sizeof(void*) == 4 ? "wine32" : "wine64") : "windows";
#else
  return "native";
#endif
}

void print(const std::string& comparison, const Report& report, const Options& options) {
  for (const Ratio& ratio : report.ratios) {
    std::string name = ratio.name.empty() ? comparison : comparison + "-" + ratio.name;
    printRatio(name + "/" + options.platform, ratio);
  }
  for (const std::string& row : report.rows)
    std::printf("row %s/%s | %s\n", comparison.c_str(), options.platform.c_str(), row.c_str());
  std::fflush(stdout);
}

}  // namespace

Registration::Registration(const char* name, ComparisonFunction run) { comparisons()[name] = run; }
Registration::Registration(const char* role, RoleFunction run) { roles()[role] = run; }

}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  Options options;
  options.self = argv[0];
  options.platform = platformName();
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--role") == 0 && i + 1 < argc) {
      auto role = roles().find(argv[i + 1]);
      if (role == roles().end()) return 2;
      return role->second(std::vector<std::string>(argv + i + 2, argv + argc));
    }
    if (std::strcmp(argv[i], "--list") == 0) {
      for (const auto& entry : comparisons()) std::printf("%s\n", entry.first.c_str());
      return 0;
    }
    if (std::strcmp(argv[i], "--quick") == 0)
      options.quick = true;
    else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
      only.push_back(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--quick] [--only NAME]... | --list | --role ROLE ARGS...\n", argv[0]);
      return 2;
    }
  }
  testhost::LibraryHost host;
  if (!host.loaded()) {
    std::fprintf(stderr, "cannot load %s\n", testhost::defaultLibraryPath().c_str());
    return 1;
  }
  for (const auto& [name, run] : comparisons()) {
    if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end()) continue;
    print(name, run(host, options), options);
  }
  return 0;
}
