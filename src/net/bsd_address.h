// Our addresses to the BSD socket structures and back, shared by the two
// platform backends and included by them alone: after their own system
// headers, which declare sockaddr_in, ip_mreq and the byte-order calls.
#pragma once

#include <cstring>

#include "net/platform.h"

namespace scriptsock::platform {
namespace {

sockaddr_in toSockaddr(const Address& address) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(address.port);
  std::memcpy(&s.sin_addr, address.ip, 4);
  return s;
}

Address fromSockaddr(const sockaddr_in& s) {
  Address a{};
  std::memcpy(a.ip, &s.sin_addr, 4);
  a.port = ntohs(s.sin_port);
  return a;
}

ip_mreq toMreq(const Membership& membership) {
  ip_mreq m{};
  std::memcpy(&m.imr_multiaddr, membership.group, 4);
  std::memcpy(&m.imr_interface, membership.localInterface, 4);
  return m;
}

// getsockname or getpeername on the backend's own socket type; its length
// type is socklen_t on POSIX, int on Windows. False for a socket that is not IPv4.
template <typename Length, typename Query, typename NativeSocket>
bool queryAddress(Query query, NativeSocket socket, Address& address) {
  sockaddr_in s{};
  Length length = sizeof s;
  if (query(socket, reinterpret_cast<sockaddr*>(&s), &length) != 0 || s.sin_family != AF_INET) return false;
  address = fromSockaddr(s);
  return true;
}

}  // namespace
}  // namespace scriptsock::platform
