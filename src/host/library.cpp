// The registry's lifetime. A plain pointer, not a static object, so that the
// runtime's own shutdown never destroys it behind the entry point's back.
#include "host/library.h"
#include "registry/handle_registry.h"

#include <new>

#include "net/connecting.h"
#include "net/platform.h"
#include "net/tls.h"
#include "registry/socket_wait.h"

namespace scriptsock {
namespace {
HandleRegistry* theRegistry = nullptr;
}

HandleRegistry& registry() noexcept { return *theRegistry; }

bool libraryLoaded() noexcept { return theRegistry != nullptr; }

bool loadLibrary() noexcept {
  if (theRegistry == nullptr) theRegistry = new (std::nothrow) HandleRegistry;
  return theRegistry != nullptr;
}

void unloadLibrary() noexcept {
  platform::beginUnload();
  delete theRegistry;
  theRegistry = nullptr;
  endConnecting();  // the sockets gave theirs up; their threads may still be looking a name up
  endWaiting();     // every reader thread, which could give its signal, is gone
  tls::endTls();    // no session is left
}

}  // namespace scriptsock
