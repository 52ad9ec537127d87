// The wait on many sockets (see socket_wait.h).
#include "registry/socket_wait.h"

#include <chrono>
#include <vector>

#include "net/wait_signal.h"

namespace scriptsock {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int LONGEST_POLL_MS = 24 * 3600 * 1000;  // a longer wait polls again
constexpr int FAILED_POLL_PAUSE_MS = 10;           // should the poll itself keep failing

// The host thread's, kept between waits so that a wait allocates nothing.
Handle lastReturned = 0;
bool woken = false;  // the wake may hold wakes not yet taken
std::vector<platform::PollEntry> polled;
std::vector<Handle> polledHandles;

// Looks at every socket once, in turn from the one after the last returned:
// the first with input now, if any; the sockets to poll before it go into
// `polled`, in the same order, since one of them may come first.
Handle lookOnce(HandleRegistry& registry) {
  polled.clear();
  polledHandles.clear();
  const Handle first = HandleRegistry::FIRST_SOCKET, limit = registry.socketLimit();
  if (limit <= first) return 0;
  const Handle count = limit - first;
  Handle start = lastReturned >= first && lastReturned < limit ? lastReturned + 1 - first : 0;
  for (Handle step = 0; step < count; ++step) {
    Handle handle = first + (start + step) % count;
    Socket* socket = registry.findSocket(handle);
    if (socket == nullptr) continue;
    if (socket->hasInputNow()) return handle;
    if (socket->pollsForInput()) {
      polled.push_back({socket->descriptor(), false});
      polledHandles.push_back(handle);
    }
  }
  return 0;
}

int pollTimeout(Clock::time_point deadline, bool forever) {
  if (forever) return LONGEST_POLL_MS;
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  long long ms = (left + 999) / 1000;  // never wakes before the deadline only to wait again
  return ms < LONGEST_POLL_MS ? static_cast<int>(ms) : LONGEST_POLL_MS;
}

Handle returning(Handle handle) {
  waitSignal.disarm();
  if (handle != 0) lastReturned = handle;
  return handle;
}

}  // namespace

Handle waitForInput(HandleRegistry& registry, std::uint64_t timeoutMs) {
  const bool forever = timeoutMs >= WAIT_WITHOUT_LIMIT;
  const Clock::time_point deadline =
      forever ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Without a wake, reader threads cannot end a wait: it polls in short slices instead.
  const bool wakeable = waitSignal.open();
  for (;;) {
    // Wakes are taken before arming, not as they come: a wait that a reader
    // ended returns without the calls that taking them costs.
    if (woken) platform::clearWake(waitSignal.wake());
    woken = false;
    if (wakeable) waitSignal.arm();
    Handle found = lookOnce(registry);
    int timeout = found != 0 ? 0 : pollTimeout(deadline, forever);
    if (!wakeable && timeout > FAILED_POLL_PAUSE_MS) timeout = FAILED_POLL_PAUSE_MS;
    platform::Wake none;
    platform::WaitOutcome outcome =
        platform::waitAny(polled.data(), polled.size(), wakeable ? waitSignal.wake() : none, timeout);
    woken = wakeable && outcome == platform::WaitOutcome::WOKEN;
    // The polled sockets come before the one found by looking.
    for (std::size_t i = 0; i < polled.size(); ++i)
      if (polled[i].ready) return returning(polledHandles[i]);
    if (found != 0) return returning(found);
    if (woken) {
      // A reader has queued bytes or ended, and every polled socket was
      // asked just now: its socket needs no second poll.
      Handle signalled = lookOnce(registry);
      if (signalled != 0) return returning(signalled);
    }
    if (outcome == platform::WaitOutcome::FAILED) platform::sleepMilliseconds(FAILED_POLL_PAUSE_MS);
    if (outcome != platform::WaitOutcome::WOKEN && pollTimeout(deadline, forever) == 0) return returning(0);
  }
}

void endWaiting() {
  waitSignal.close();
  lastReturned = 0;
  woken = false;
}

}  // namespace scriptsock
