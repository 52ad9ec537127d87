// Load and unload on ELF platforms: run by dlopen/dlclose and at process exit.
// A failed load cannot be reported from here; the exports then answer their
// failure values (see libraryLoaded).
#include "host/library.h"

namespace {
struct LibraryLifetime {
  LibraryLifetime() { scriptsock::loadLibrary(); }
  ~LibraryLifetime() { scriptsock::unloadLibrary(); }
} lifetime;
}  // namespace
