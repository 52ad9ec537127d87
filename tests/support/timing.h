// Elapsed time and bounded waits for the host test programs, whose threads
// deliver in their own time.
#pragma once

#include <chrono>

#include "support/library_host.h"
#include "support/peer.h"

namespace testhost {

using Clock = std::chrono::steady_clock;

inline long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

inline double exactMsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Polls every 5 ms; false when the condition still fails after timeoutMs.
template <typename Condition>
bool eventually(Condition condition, int timeoutMs) {
  auto start = Clock::now();
  for (;;) {
    if (condition()) return true;
    if (msSince(start) >= timeoutMs) return false;
    sleepMilliseconds(5);
  }
}

// The connection a library listener accepts within timeoutMs, polled as a
// host must (socAccept never waits): its handle, or 0 when none came.
inline double acceptWithin(Exports& x, double listener, int timeoutMs) {
  double accepted = 0;
  eventually([&] { return (accepted = x.socAccept(listener)) != 0; }, timeoutMs);
  return accepted;
}

// The process's thread count once it holds still: threads of a library
// unloaded just before may still be finishing their exit (under Wine they end
// only after the unload lets go of the loader lock), and counting them as a
// baseline would make a later check wait for a count that never comes back.
inline int settledThreadCount(int timeoutMs = 2000) {
  int last = threadCount(), steady = 0;
  for (int waited = 0; steady < 3 && waited < timeoutMs; waited += 50) {
    sleepMilliseconds(50);
    int now = threadCount();
    steady = now == last ? steady + 1 : 0;
    last = now;
  }
  return last;
}

// What the process holds, for leak checks.
struct ProcessCounts {
  int threads = 0;
  int descriptors = 0;  // handles, on Windows
};

inline ProcessCounts processCounts() { return {threadCount(), openDescriptorCount()}; }

// The most descriptors a leak check allows after `before` were counted:
// exactly as many on Linux; on Windows the handles the system opens for its
// own work, and what each of `unloads` loads and unloads of the library leaves.
inline int descriptorsAllowed(int before, int unloads = 0) {
  return ON_WINDOWS ? before + unloads * WINDOWS_HANDLES_PER_ROUND + WINDOWS_HANDLE_SLACK : before;
}

// Waits up to timeoutMs for the process to be back to `threads` threads and
// at most `descriptorLimit` descriptors: a thread's exit finishes in its own
// time under Wine. The counts last seen, for the caller to check.
inline ProcessCounts settledCounts(int threads, int descriptorLimit, int timeoutMs) {
  ProcessCounts seen;
  eventually(
      [&] {
        seen = processCounts();
        return seen.threads == threads && seen.descriptors <= descriptorLimit;
      },
      timeoutMs);
  return seen;
}

}  // namespace testhost
