// A wait on every socket of the registry at once, for socWait.
#pragma once

#include <cstdint>

#include "registry/handle_table.h"

namespace scriptsock {

class HandleRegistry;
class Socket;

// Longer waits (about 35 years) have no limit.
constexpr std::uint64_t WAIT_WITHOUT_LIMIT = std::uint64_t{1} << 40;

// The handle of a socket with which a read can make progress now (see
// Socket::readySources): bytes that arrived after its last read that came
// back empty or short, input that has ended, or a listener with a
// connection waiting. Waits up to timeoutMs for one (0: only looks) and
// gives 0 when none came. Sockets take turns: the first ready one after the
// handle it gave last, going round. On the host's thread; the wait looks
// only at sockets that noticed a change and at those the system reports,
// so its cost follows the ready sockets, not all of them.
Handle waitForInput(HandleRegistry& registry, std::uint64_t timeoutMs);

// Before the socket under the handle is destroyed: it is watched no more.
void forgetSocket(Handle handle, Socket& socket);

// At unload, once every socket is gone.
void endWaiting();

}  // namespace scriptsock
