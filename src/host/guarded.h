// What every export shares: a body that nothing can escape from, and the
// socket a handle names.
#pragma once

#include "host/convert.h"
#include "host/library.h"
#include "registry/handle_registry.h"

namespace scriptsock {

// Runs an export's body; an exception (only running out of memory can
// throw) gives the export's failure value instead, and so does a library
// whose load could not make its registry.
template <typename Result, typename Body>
Result guarded(Result failure, Body body) noexcept {
  if (!libraryLoaded()) return failure;
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

// A connect that ended off the host's thread is taken over first, so that
// every export sees the socket as it now is; then a polled socket hands the
// system what its send queue holds, as far as it takes it now.
inline Socket* findSocket(double handle) {
  Socket* socket = registry().findSocket(toHandle(handle));
  if (socket != nullptr) {
    socket->adoptFinishedConnect();
    socket->flushQueuedSends();
  }
  return socket;
}

inline ScriptBuffer* findBuffer(double handle) { return registry().findBuffer(toHandle(handle)); }

}  // namespace scriptsock
