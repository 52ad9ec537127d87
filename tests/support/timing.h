// Elapsed time and bounded waits for the host test programs, whose threads
// deliver in their own time.
#pragma once

#include <chrono>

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

}  // namespace testhost
