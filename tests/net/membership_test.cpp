// A socket drops a multicast membership as it is destroyed only if it is a
// datagram socket that joined one: SF_MULTICAST on a stream joins nothing, so
// it must drop nothing either. The library's calls to setsockopt are counted
// by standing in for the system's function: on Linux this program exports
// its own, which the library's lookup finds first; on Windows the library's
// import of it is redirected.
#include <cstring>

#include "net/socket_fixture.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace {

std::atomic<int> groupsDropped{0};

void noteOption(int level, int name) {
  if (level == IPPROTO_IP && name == IP_DROP_MEMBERSHIP) ++groupsDropped;
}

}  // namespace

#if defined(_WIN32)

namespace {

using Setsockopt = int(WSAAPI*)(SOCKET, int, int, const char*, int);
Setsockopt systemSetsockopt = nullptr;

int WSAAPI countingSetsockopt(SOCKET s, int level, int name, const char* value, int length) {
  noteOption(level, name);
  return systemSetsockopt(s, level, name, value, length);
}

// Points the module's import of dll!function at `replacement`.
bool redirectImport(HMODULE module, const char* dll, const char* function, void* replacement,
                    void** original) {
  auto* base = reinterpret_cast<unsigned char*>(module);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name != 0;
       ++d) {
    if (_stricmp(reinterpret_cast<char*>(base + d->Name), dll) != 0 || d->OriginalFirstThunk == 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<char*>(byName->Name), function) != 0) continue;
      DWORD protection = 0;
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection))
        return false;
      *original = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
      return true;
    }
  }
  return false;
}

bool countOptionCalls(testhost::LibraryHost& host) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCSTR>(host.find("socCreate")), &module))
    return false;
  void* original = nullptr;
  if (!redirectImport(module, "ws2_32.dll", "setsockopt", reinterpret_cast<void*>(&countingSetsockopt),
                      &original))
    return false;
  systemSetsockopt = reinterpret_cast<Setsockopt>(original);
  return true;
}

}  // namespace

#else

// Exported (the build hides symbols by default), so that the library binds to it.
extern "C" __attribute__((visibility("default"))) int setsockopt(int fd, int level, int name,
                                                                 const void* value,
                                                                 socklen_t length) noexcept {
  using Setsockopt = int (*)(int, int, int, const void*, socklen_t);
  static const auto system = reinterpret_cast<Setsockopt>(dlsym(RTLD_NEXT, "setsockopt"));
  noteOption(level, name);
  return system(fd, level, name, value, length);
}

namespace {
bool countOptionCalls(testhost::LibraryHost&) { return true; }
}  // namespace

#endif

namespace testhost {
namespace {

using MembershipTest = SocketTest;

TEST_F(MembershipTest, OnlyADatagramMemberDropsItsGroup) {
  ASSERT_TRUE(countOptionCalls(host)) << "cannot count the library's setsockopt calls";
  PlainSocket server = PlainSocket::listenTcp();
  ASSERT_TRUE(server.valid());
  const struct {
    const char* kind;
    double flags;
    double port;
    const char* host;
    int drops;
  } kinds[] = {
      {"multicast member", SF_UDP + SF_MULTICAST, 0, "239.1.2.3", 1},
      {"threaded multicast member", SF_UDP + SF_MULTICAST + SF_THREADED, 0, "239.1.2.4", 1},
      {"UDP", SF_UDP, 0, "", 0},
      {"TCP client", SF_MULTICAST, static_cast<double>(server.port()), "127.0.0.1", 0},
      {"threaded TCP client", SF_MULTICAST + SF_THREADED, static_cast<double>(server.port()), "127.0.0.1", 0},
      {"listener", SF_LISTEN + SF_MULTICAST, 0, "239.1.2.3", 0},
  };
  for (const auto& k : kinds) {
    const double h = x.socCreate(k.flags, k.port, text(k.host));
    ASSERT_GT(h, 0) << k.kind;
    PlainSocket accepted = k.port != 0 ? server.accept() : PlainSocket();
    const int before = groupsDropped;
    EXPECT_EQ(x.socDestroy(h), 1) << k.kind;
    EXPECT_EQ(groupsDropped - before, k.drops) << k.kind;
  }
}

}  // namespace
}  // namespace testhost
