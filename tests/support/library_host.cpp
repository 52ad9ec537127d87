// The platform half of the test host: load, look up, unload.
#include "support/library_host.h"

#include <cstdlib>

#include "support/peer.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace testhost {
namespace {

// The result keeps its trailing separator: /opt/t/run gives /opt/t/. If the path can't be read on
// Linux, find_last_of gives npos, npos + 1 wraps to 0 and the result is empty, leaving a bare
// library name for the loader to search for.
std::string programDirectory() {
#if defined(_WIN32)
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string s(path, n);
  return s.substr(0, s.find_last_of("\\/") + 1);
#else
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  std::string s(path, n > 0 ? static_cast<size_t>(n) : 0);
  return s.substr(0, s.find_last_of('/') + 1);
#endif
}

// Fn is deduced from the slot, so the cast always matches the signature declared in Exports. A
// name the library lacks leaves the slot null.
template <typename Fn>
void bind(const LibraryHost& host, Fn& slot, const char* name) {
  slot = reinterpret_cast<Fn>(host.find(name));
}

}  // namespace

std::string defaultLibraryPath() {
  if (const char* path = std::getenv("SCRIPTSOCK_LIBRARY")) return path;
#if defined(_WIN32)
  return programDirectory() + "scriptsock.dll";
#else
  return programDirectory() + "libscriptsock.so";
#endif
}

LibraryHost::LibraryHost(const std::string& path) {
#if defined(_WIN32)
  module_ = reinterpret_cast<void*>(LoadLibraryA(path.c_str()));
#else
  // RTLD_NOW makes an unresolved symbol fail the load here and not at some later call; RTLD_LOCAL
  // keeps the library's names out of the lookups of others.
  module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
  // After a failed load every pointer in x stays null, so callers must check loaded() first.
  if (!module_) return;
  bind(*this, x.socCreate, "socCreate");
  bind(*this, x.socAccept, "socAccept");
  bind(*this, x.socDestroy, "socDestroy");
  bind(*this, x.socReceiveReal, "socReceiveReal");
  bind(*this, x.socReceiveString, "socReceiveString");
  bind(*this, x.socReceiveToken, "socReceiveToken");
  bind(*this, x.socPeek, "socPeek");
  bind(*this, x.socSendToken, "socSendToken");
  bind(*this, x.socSendBuffer, "socSendBuffer");
  bind(*this, x.socIpAddress, "socIpAddress");
  bind(*this, x.bufferCreate, "bufferCreate");
  bind(*this, x.bufferAdd, "bufferAdd");
  bind(*this, x.bufferDestroy, "bufferDestroy");
  bind(*this, x.sha256, "sha256");
  bind(*this, x.internetStatus, "internetStatus");
}

LibraryHost::~LibraryHost() { unload(); }

// May be called early by a test and again by the destructor: the cleared module_ makes the second
// call do nothing.
void LibraryHost::unload() {
  if (!module_) return;
#if defined(_WIN32)
  FreeLibrary(reinterpret_cast<HMODULE>(module_));
#else
  dlclose(module_);
#endif
  module_ = nullptr;
  // The old pointers lead into unmapped code once the library is gone, so they are reset to null.
  x = Exports{};
}

void* LibraryHost::find(const char* name) const {
  if (!module_) return nullptr;
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(module_), name));
#else
  return dlsym(module_, name);
#endif
}

// Tries up to 20 candidates and takes the first positive handle. After -1, `port` holds the last
// candidate tried, not a usable port.
double listenOnSomeFreePort(LibraryHost& host, double flags, std::uint16_t& port) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    port = freePort();
    double listener = host.x.socCreate(flags, port, text(""));
    if (listener > 0) return listener;
  }
  return -1;
}

}  // namespace testhost
