// The library's life in its host: the one registry, made at load, ended at unload.
#pragma once

namespace scriptsock {

class HandleRegistry;

// Valid from load to unload, once libraryLoaded() said so.
HandleRegistry& registry() noexcept;
// False before load, after unload, and when the load could not make the
// registry (ELF loads cannot be failed from a static constructor).
bool libraryLoaded() noexcept;

// False when the registry could not be made (out of memory).
bool loadLibrary() noexcept;
void unloadLibrary() noexcept;

}  // namespace scriptsock
