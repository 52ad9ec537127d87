// A wait on every socket of the registry at once, for socWait.
#pragma once

#include <cstdint>

#include "registry/handle_registry.h"

namespace scriptsock {

// Longer waits (about 35 years) have no limit.
constexpr std::uint64_t WAIT_WITHOUT_LIMIT = std::uint64_t{1} << 40;

// The handle of a socket with something for a read now: queued bytes, bytes
// the system holds for a socket without a reader thread, input that has
// ended, or a listener with a connection waiting. Waits up to timeoutMs for
// one (0: only looks) and gives 0 when none came. Sockets take turns: the
// search starts after the handle it gave last. On the host's thread; reader
// threads wake it through waitSignal, the system through a poll.
Handle waitForInput(HandleRegistry& registry, std::uint64_t timeoutMs);

// At unload, once every socket is gone.
void endWaiting();

}  // namespace scriptsock
