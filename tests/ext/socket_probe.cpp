// Finds a socket of this process by its local port and reads an option back.
#include "ext/extension_fixture.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#endif

namespace testhost {
namespace {

#if defined(_WIN32)
using Length = int;
// Socket handles are small multiples of four; those of a test process are few.
constexpr std::uintptr_t FIRST = 4, LAST = 1 << 16, STEP = 4;
#else
using Length = socklen_t;
// Descriptors are handed out lowest free number first, so a small range finds them; LAST itself is
// not tried.
constexpr std::uintptr_t FIRST = 0, LAST = 4096, STEP = 1;
#endif

// Tells whether a candidate number is an open IPv4 or IPv6 socket on this local port and of the
// wanted type. Numbers that are closed or belong to something other than a socket fail getsockname
// and are passed over, so the caller can try them blindly.
bool matches(std::uintptr_t candidate, std::uint16_t port, bool datagram) {
  sockaddr_storage address{};
  Length length = sizeof address;
  auto s = static_cast<decltype(socket(0, 0, 0))>(candidate);
  if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  const bool ipv6 = address.ss_family == AF_INET6;
  if (!ipv6 && address.ss_family != AF_INET) return false;
  const auto bound = ipv6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                          : reinterpret_cast<const sockaddr_in&>(address).sin_port;
  // The port is stored in network byte order, so it is converted before comparing.
  if (ntohs(bound) != port) return false;
  int type = 0;
  length = sizeof type;
  if (getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) != 0) return false;
  if (type != (datagram ? SOCK_DGRAM : SOCK_STREAM)) return false;
  // A connection shares its port with the listener that accepted it.
  length = sizeof address;
  // getpeername fails on a listener, which has no peer, so a stream must be connected to match; a
  // datagram socket needs none.
  return datagram || getpeername(s, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

}  // namespace

// Scans upwards and returns the lowest match, or all bits set when there is none. Connections
// accepted from one listener share its port, so with several open the lowest handle wins.
std::uintptr_t findSocketByPort(std::uint16_t port, bool datagram) {
  // An unbound socket reports port 0 and would match by accident.
  if (port == 0) return ~std::uintptr_t{0};
  for (std::uintptr_t candidate = FIRST; candidate < LAST; candidate += STEP)
    if (matches(candidate, port, datagram)) return candidate;
  return ~std::uintptr_t{0};
}

// Reads one option as a long, or -1 when the system refuses. Most cases only pick level and name
// for the shared call at the end; the send timeout returns early because its type differs by
// platform.
long readOption(std::uintptr_t socket, Probe probe) {
  auto s = static_cast<decltype(::socket(0, 0, 0))>(socket);
  int level = SOL_SOCKET, name = 0;
  switch (probe) {
    case Probe::NODELAY:
      level = IPPROTO_TCP;
      name = TCP_NODELAY;
      break;
    case Probe::KEEPALIVE:
      name = SO_KEEPALIVE;
      break;
    case Probe::MULTICAST_TTL:
      level = IPPROTO_IP;
      name = IP_MULTICAST_TTL;
      break;
    case Probe::MULTICAST_LOOP:
      level = IPPROTO_IP;
      name = IP_MULTICAST_LOOP;
      break;
    case Probe::BROADCAST:
      name = SO_BROADCAST;
      break;
    case Probe::MULTICAST_HOPS_IPV6:
      level = IPPROTO_IPV6;
      name = IPV6_MULTICAST_HOPS;
      break;
    case Probe::MULTICAST_LOOP_IPV6:
      level = IPPROTO_IPV6;
      name = IPV6_MULTICAST_LOOP;
      break;
    case Probe::V6ONLY:
      level = IPPROTO_IPV6;
      name = IPV6_V6ONLY;
      break;
    case Probe::SEND_TIMEOUT_MS: {
#if defined(_WIN32)
      DWORD ms = 0;
      int length = sizeof ms;
      if (getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char*>(&ms), &length) != 0) return -1;
      return static_cast<long>(ms);
#else
      timeval limit{};
      socklen_t length = sizeof limit;
      if (getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, &length) != 0) return -1;
      // 1 s and 500000 us give 1500.
      return static_cast<long>(limit.tv_sec * 1000 + limit.tv_usec / 1000);
#endif
    }
  }
  // Some systems answer a single byte for the IP options: read into zeros.
  unsigned char value[sizeof(int)] = {};
  Length length = sizeof value;
  if (getsockopt(s, level, name, reinterpret_cast<char*>(value), &length) != 0) return -1;
  // getsockopt has set length to the bytes written. The byte is unsigned, so 255 stays 255, and
  // returning it directly works in either byte order.
  if (length == 1) return value[0];
  int whole = 0;
  __builtin_memcpy(&whole, value, sizeof whole);
  return whole;
}

}  // namespace testhost
