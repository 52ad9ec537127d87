// A test host: loads the built library at run time, finds every export by
// name and calls it through a pointer of its exact signature, as a scripting
// host does. Doubles and char* only.
#pragma once

#include <cstdint>
#include <string>

#if defined(_WIN32)
#define HOST_CALL __cdecl
#else
#define HOST_CALL
#endif

namespace testhost {

using RealOf0 = double(HOST_CALL*)();
using RealOf1 = double(HOST_CALL*)(double);
using RealOf2 = double(HOST_CALL*)(double, double);
using RealOf3 = double(HOST_CALL*)(double, double, double);
using RealOf3S = double(HOST_CALL*)(double, double, char*);
using RealOfRSRS = double(HOST_CALL*)(double, char*, double, char*);
using RealOfRRRS = double(HOST_CALL*)(double, double, double, char*);
using TextOf1 = char*(HOST_CALL*)(double);
using TextOfS = char*(HOST_CALL*)(char*);
using TextOfRS = char*(HOST_CALL*)(double, char*);
using TextOf3 = char*(HOST_CALL*)(double, double, double);

struct Exports {
  RealOf3S socCreate = nullptr;
  RealOf1 socAccept = nullptr;
  RealOf1 socDestroy = nullptr;
  RealOf2 socReceiveReal = nullptr;
  TextOf3 socReceiveString = nullptr;
  TextOfRS socReceiveToken = nullptr;
  RealOf3 socPeek = nullptr;
  RealOfRSRS socSendToken = nullptr;
  RealOfRRRS socSendBuffer = nullptr;
  TextOf1 socIpAddress = nullptr;
  RealOf0 bufferCreate = nullptr;
  RealOfRRRS bufferAdd = nullptr;
  RealOf1 bufferDestroy = nullptr;
  TextOfS sha256 = nullptr;
  RealOf0 internetStatus = nullptr;
};

// The library built beside the running program, or $SCRIPTSOCK_LIBRARY.
std::string defaultLibraryPath();

class LibraryHost {
 public:
  explicit LibraryHost(const std::string& path = defaultLibraryPath());
  ~LibraryHost();
  LibraryHost(const LibraryHost&) = delete;
  LibraryHost& operator=(const LibraryHost&) = delete;

  bool loaded() const { return module_ != nullptr; }
  void unload();
  void* find(const char* name) const;

  Exports x;

 private:
  void* module_ = nullptr;
};

// String literals for the char* parameters; the library never writes them.
inline char* text(const char* s) { return const_cast<char*>(s); }

// A library listener on a port free right now, written to `port`; -1 when
// none opens. freePort() vouches for UDP only; the same TCP port may still
// hold an earlier connection in TIME_WAIT, which stops a listener without
// SO_REUSEADDR, so a few candidates are tried.
double listenOnSomeFreePort(LibraryHost& host, double flags, std::uint16_t& port);

}  // namespace testhost
