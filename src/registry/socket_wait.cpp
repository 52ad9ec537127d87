// The wait on many sockets (see socket_wait.h). Readiness changes in two
// ways only: a socket's own notice (a delivery or an end on any thread, a
// new socket, a read that made it ready again), or the system reporting a
// watched descriptor. The wait keeps the sockets that were ready, or that
// must be looked at again for want of a watch, as candidates; nothing else
// is looked at.
#include "registry/socket_wait.h"

#include <chrono>
#include <vector>

#include "net/wait_signal.h"
#include "registry/handle_registry.h"

namespace scriptsock {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int LONGEST_POLL_MS = 24 * 3600 * 1000;  // a longer wait polls again
constexpr int FAILED_POLL_PAUSE_MS = 10;           // should the poll itself keep failing
constexpr std::size_t MOST_EVENTS = 256;  // taken from the system per look; the rest stay for the next

struct Tracked {
  bool listed = false;                            // in `candidates`
  std::uint8_t interest = platform::NO_INTEREST;  // what the watch set watches it for
};

// The host thread's, kept between waits so that a wait allocates nothing
// once warm. Made by the first wait and ended at unload; a pointer, not a
// static object, so that the runtime's shutdown never ends it first.
struct WaitState {
  Handle lastReturned = 0;
  bool woken = false;  // the wake may hold wakes not yet taken
  platform::WatchSet watchSet;
  std::vector<Tracked> tracked;  // by handle
  std::vector<Handle> candidates, reviewing, noticed, ready;
  platform::WatchEvent events[MOST_EVENTS];
};
WaitState* state = nullptr;

Tracked& trackedAt(Handle handle) {
  if (handle >= state->tracked.size()) state->tracked.resize(std::size_t{handle} + 1);
  return state->tracked[handle];
}

void list(Handle handle) {
  Tracked& entry = trackedAt(handle);
  if (entry.listed) return;
  state->candidates.push_back(handle);
  entry.listed = true;
}

void watchAsAsked(Handle handle, Socket& socket) {
  Tracked& entry = trackedAt(handle);
  std::uint8_t wanted = socket.waitInterest();
  if (wanted != entry.interest && state->watchSet.watch(handle, socket.descriptor(), wanted))
    entry.interest = wanted;
}

// The sockets that noticed a change since the last look become candidates;
// every socket does when some notice was lost.
void takeNotices(HandleRegistry& registry) {
  if (waitNotices.take(state->noticed))
    for (Handle handle = HandleRegistry::FIRST_SOCKET; handle < registry.socketLimit(); ++handle)
      state->noticed.push_back(handle);
  for (Handle handle : state->noticed) {
    Socket* socket = registry.findSocket(handle);
    if (socket == nullptr) continue;
    socket->noticeTaken();  // before it is looked at: a later change lists it again
    list(handle);
  }
}

// Looks at every candidate once: brings its watch up to date and keeps it
// while it is ready, or while it is not watched though the system holds its
// input (a full queue, a watch the system refused).
void reviewCandidates(HandleRegistry& registry) {
  state->reviewing.swap(state->candidates);
  state->candidates.clear();
  for (Handle handle : state->reviewing) {
    Tracked& entry = trackedAt(handle);
    if (!entry.listed) continue;  // forgotten since it was listed
    entry.listed = false;
    Socket* socket = registry.findSocket(handle);
    if (socket == nullptr) continue;
    socket->adoptFinishedConnect();  // its thread's end was a notice
    watchAsAsked(handle, *socket);
    bool isReady = socket->readySources(false) != 0;
    if (isReady) state->ready.push_back(handle);
    if (isReady || (socket->pollsForInput() && entry.interest == platform::NO_INTEREST)) list(handle);
  }
}

// What the system reported: each socket takes what it holds and is ready
// only for what a read would then find.
void takeEvents(HandleRegistry& registry, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const Handle handle = state->events[i].key;
    Socket* socket = registry.findSocket(handle);
    if (socket == nullptr) continue;
    // The one place a socket learns that it can send again.
    if ((state->events[i].ready & platform::WRITABLE) != 0) socket->onWritable();
    const bool readable = (state->events[i].ready & platform::READABLE) != 0;
    if (readable) socket->collectReadable();
    watchAsAsked(handle, *socket);
    if (socket->readySources(readable) == 0) continue;
    state->ready.push_back(handle);
    // A listener stays watched: the system reports it again while a connection waits.
    if (!socket->isListening()) list(handle);
  }
}

// The first ready handle after the one returned last, going round: as
// unsigned numbers, those above it come first, in order, then the rest.
Handle inTurn() {
  Handle best = 0, bestDistance = 0;
  for (Handle handle : state->ready) {
    Handle distance = handle - state->lastReturned - 1;
    if (best == 0 || distance < bestDistance) {
      best = handle;
      bestDistance = distance;
    }
  }
  return best;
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
  if (handle != 0) state->lastReturned = handle;
  return handle;
}

}  // namespace

Handle waitForInput(HandleRegistry& registry, std::uint64_t timeoutMs) {
  const bool forever = timeoutMs >= WAIT_WITHOUT_LIMIT;
  const Clock::time_point deadline =
      forever ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Without a wake, reader threads cannot end a wait: it polls in short slices instead.
  const bool wakeable = waitSignal.open();
  if (state == nullptr) state = new WaitState;
  for (;;) {
    // Wakes are taken before arming, not as they come: a wait that a reader
    // ended returns without the calls that taking them costs.
    if (state->woken) platform::clearWake(waitSignal.wake());
    state->woken = false;
    if (wakeable) waitSignal.arm();
    state->ready.clear();
    takeNotices(registry);
    reviewCandidates(registry);
    int timeout = state->ready.empty() ? pollTimeout(deadline, forever) : 0;
    if (!wakeable && timeout > FAILED_POLL_PAUSE_MS) timeout = FAILED_POLL_PAUSE_MS;
    platform::Wake none;
    std::size_t count = 0;
    platform::WaitOutcome outcome =
        state->watchSet.wait(wakeable ? waitSignal.wake() : none, timeout, state->events, MOST_EVENTS, count);
    state->woken = wakeable && outcome == platform::WaitOutcome::WOKEN;
    // What the wait itself collects below is noticed, and needs no wake.
    waitSignal.disarm();
    takeEvents(registry, count);
    if (!state->ready.empty()) {
      Handle chosen = inTurn();
      registry.findSocket(chosen)->reported();
      return returning(chosen);
    }
    if (outcome == platform::WaitOutcome::FAILED) platform::sleepMilliseconds(FAILED_POLL_PAUSE_MS);
    if (outcome != platform::WaitOutcome::WOKEN && pollTimeout(deadline, forever) == 0) return returning(0);
  }
}

void forgetSocket(Handle handle, Socket& socket) {
  if (state == nullptr || handle >= state->tracked.size()) return;
  if (state->tracked[handle].interest != platform::NO_INTEREST)
    state->watchSet.watch(handle, socket.descriptor(), platform::NO_INTEREST);
  state->tracked[handle] = Tracked{};
}

void endWaiting() {
  delete state;  // its watch set ends first: it may wait on the wake's port
  state = nullptr;
  waitSignal.close();
  waitNotices.close();
}

}  // namespace scriptsock
