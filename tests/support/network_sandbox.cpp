// The sandbox check, on its own so that the fuzz harnesses can use it too.
#include "support/network_sandbox.h"

#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace testhost {
namespace {

// The sandbox's links: loopback, and the veth pair for link-local addresses
// whose two ends both stay in the namespace.
bool isSandboxLink(const char* name) {
  return std::strcmp(name, "lo") == 0 || std::strcmp(name, "ll0") == 0 || std::strcmp(name, "ll1") == 0;
}

// The interfaces of this process's network namespace, from the kernel's
// table (Wine reaches it through its Z: drive).
bool onlySandboxInterfaces() {
#if defined(_WIN32)
  const char* table = "Z:\\proc\\self\\net\\dev";
#else
  const char* table = "/proc/self/net/dev";
#endif
  std::FILE* file = std::fopen(table, "r");
  if (file == nullptr) return false;
  char line[512];
  int interfaces = 0, others = 0;
  for (int row = 0; std::fgets(line, sizeof line, file) != nullptr; ++row) {
    char name[64];
    if (row < 2 || std::sscanf(line, " %63[^:]:", name) != 1) continue;  // two header rows
    ++interfaces;
    if (!isSandboxLink(name)) ++others;
  }
  std::fclose(file);
  return interfaces > 0 && others == 0;
}

// Whether a UDP socket of the address's family connects to it. Connecting a
// UDP socket sends nothing: the system only looks for a route. Under Wine the
// socket is made by the Wine server, so this asks the server's namespace.
bool routed(const sockaddr* beyond, int length) {
#if defined(_WIN32)
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return true;
  SOCKET probe = socket(beyond->sa_family, SOCK_DGRAM, IPPROTO_UDP);
  bool found = probe == INVALID_SOCKET || connect(probe, beyond, length) == 0;
  if (probe != INVALID_SOCKET) closesocket(probe);
  WSACleanup();
#else
  int probe = socket(beyond->sa_family, SOCK_DGRAM, IPPROTO_UDP);
  bool found = probe < 0 || connect(probe, beyond, static_cast<socklen_t>(length)) == 0;
  if (probe >= 0) close(probe);
#endif
  return found;
}

// Addresses in the ranges kept for documentation, in both families.
bool routeLeavesTheMachine() {
  sockaddr_in beyond4{};
  beyond4.sin_family = AF_INET;
  beyond4.sin_port = htons(9);
  beyond4.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1
  sockaddr_in6 beyond6{};
  beyond6.sin6_family = AF_INET6;
  beyond6.sin6_port = htons(9);
  beyond6.sin6_addr.s6_addr[0] = 0x20;  // 2001:db8::1
  beyond6.sin6_addr.s6_addr[1] = 0x01;
  beyond6.sin6_addr.s6_addr[2] = 0x0d;
  beyond6.sin6_addr.s6_addr[3] = 0xb8;
  beyond6.sin6_addr.s6_addr[15] = 0x01;
  return routed(reinterpret_cast<const sockaddr*>(&beyond4), sizeof beyond4) ||
         routed(reinterpret_cast<const sockaddr*>(&beyond6), sizeof beyond6);
}

}  // namespace

bool networkIsSandboxed() { return onlySandboxInterfaces() && !routeLeavesTheMachine(); }

bool sandboxedOrSaysWhy(const char* program) {
  if (networkIsSandboxed()) return true;
  std::fprintf(stderr,
               "%s: not inside a network sandbox; run the tests with scripts/test.sh, or inside a "
               "namespace made by scripts/sandbox.sh (ip netns exec NAME ...)\n",
               program);
  return false;
}

}  // namespace testhost
