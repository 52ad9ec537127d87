// The library's life in its host: the one registry, made at load, ended at unload.
#pragma once

namespace scriptsock {

class HandleRegistry;

// Valid from load to unload; every export may rely on it.
HandleRegistry& registry() noexcept;

// False when the registry could not be made (out of memory).
bool loadLibrary() noexcept;
void unloadLibrary() noexcept;

}  // namespace scriptsock
