// The extension export that waits on every socket at once.
#include "host/guarded.h"
#include "registry/socket_wait.h"
#include "scriptsock.h"
#include "util/real.h"

using namespace scriptsock;

extern "C" {

double SCRIPTSOCK_CALL socWait(double seconds) noexcept {
  return guarded(0.0, [&] { return fromHandle(waitForInput(registry(), millisecondsFrom(seconds))); });
}

}  // extern "C"
