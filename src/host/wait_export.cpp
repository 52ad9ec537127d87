// The extension export that waits on every socket at once.
#include <algorithm>

#include "host/guarded.h"
#include "registry/socket_wait.h"
#include "scriptsock.h"
#include "util/real.h"

using namespace scriptsock;

namespace {

constexpr std::uint64_t LONGEST_SLEEP_MS = 24 * 3600 * 1000;

// Without a registry no socket can become ready, but the time passes all the
// same: a script's socWait(1) loop must not spin.
void waitOut(std::uint64_t milliseconds) {
  while (milliseconds > 0) {
    std::uint64_t slice = std::min(milliseconds, LONGEST_SLEEP_MS);
    platform::sleepMilliseconds(static_cast<int>(slice));
    milliseconds -= slice;
  }
}

}  // namespace

extern "C" {

double SCRIPTSOCK_CALL socWait(double seconds) noexcept {
  const std::uint64_t timeoutMs = millisecondsFrom(seconds);
  if (!libraryLoaded()) {
    waitOut(timeoutMs);
    return 0.0;
  }
  return guarded(0.0, [&] { return fromHandle(waitForInput(registry(), timeoutMs)); });
}

}  // extern "C"
