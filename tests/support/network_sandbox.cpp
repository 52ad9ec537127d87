// The sandbox check, on its own so that the fuzz harnesses can use it too.
#include "support/network_sandbox.h"

#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace testhost {
namespace {

// The interfaces of this process's network namespace, from the kernel's
// table (Wine reaches it through its Z: drive).
bool onlyLoopbackInterfaces() {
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
    if (std::strcmp(name, "lo") != 0) ++others;
  }
  std::fclose(file);
  return interfaces > 0 && others == 0;
}

// Whether a UDP socket can be connected beyond loopback. Connecting a UDP
// socket sends nothing: the system only looks for a route. Under Wine the
// socket is made by the Wine server, so this asks the server's namespace.
bool routeLeavesTheMachine() {
  sockaddr_in beyond{};
  beyond.sin_family = AF_INET;
  beyond.sin_port = htons(9);
  beyond.sin_addr.s_addr = htonl(0xC0000201);  // in the range kept for documentation
#if defined(_WIN32)
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return true;
  SOCKET probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  bool routed =
      probe == INVALID_SOCKET || connect(probe, reinterpret_cast<sockaddr*>(&beyond), sizeof beyond) == 0;
  if (probe != INVALID_SOCKET) closesocket(probe);
  WSACleanup();
#else
  int probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  bool routed = probe < 0 || connect(probe, reinterpret_cast<sockaddr*>(&beyond), sizeof beyond) == 0;
  if (probe >= 0) close(probe);
#endif
  return routed;
}

}  // namespace

bool networkIsSandboxed() { return onlyLoopbackInterfaces() && !routeLeavesTheMachine(); }

}  // namespace testhost
