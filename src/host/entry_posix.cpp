// Load and unload on ELF platforms: run by dlopen/dlclose and at process exit.
#include "host/library.h"

namespace {
struct LibraryLifetime {
  LibraryLifetime() { scriptsock::loadLibrary(); }
  ~LibraryLifetime() { scriptsock::unloadLibrary(); }
} lifetime;
}  // namespace
