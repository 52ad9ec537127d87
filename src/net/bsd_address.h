// Our addresses to the BSD socket structures and back, shared by the two
// platform backends and included by them alone: after their own system
// headers, which declare sockaddr_in, sockaddr_in6, ip_mreq, ipv6_mreq, getaddrinfo and
// the byte-order calls.
#pragma once

#include <cstring>

#include "net/platform.h"

namespace scriptsock::platform {
namespace {

// A socket address of either family as the calls take it, with its length.
struct NativeAddress {
  sockaddr_storage storage;
  int length;

  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

NativeAddress toNative(const Address& address) {
  NativeAddress n{};
  if (address.family == Family::IPV6) {
    sockaddr_in6& s = *reinterpret_cast<sockaddr_in6*>(&n.storage);
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(address.port);
    std::memcpy(&s.sin6_addr, address.ip, 16);
    s.sin6_scope_id = address.scope;
    n.length = sizeof s;
  } else {
    sockaddr_in& s = *reinterpret_cast<sockaddr_in*>(&n.storage);
    s.sin_family = AF_INET;
    s.sin_port = htons(address.port);
    std::memcpy(&s.sin_addr, address.ip, 4);
    n.length = sizeof s;
  }
  return n;
}

// All zeros (IPv4 0.0.0.0:0) for a family we do not speak.
Address fromNative(const sockaddr_storage& storage) {
  Address a{};
  if (storage.ss_family == AF_INET6) {
    const sockaddr_in6& s = reinterpret_cast<const sockaddr_in6&>(storage);
    a.family = Family::IPV6;
    std::memcpy(a.ip, &s.sin6_addr, 16);
    a.port = ntohs(s.sin6_port);
    a.scope = s.sin6_scope_id;
  } else if (storage.ss_family == AF_INET) {
    const sockaddr_in& s = reinterpret_cast<const sockaddr_in&>(storage);
    std::memcpy(a.ip, &s.sin_addr, 4);
    a.port = ntohs(s.sin_port);
  }
  return a;
}

// The addresses of both families getaddrinfo gives for a name, in its
// order, at most `capacity` of them.
std::size_t listAddresses(const char* name, Address* found, std::size_t capacity) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0) return 0;
  std::size_t count = 0;
  for (const addrinfo* entry = list; entry != nullptr && count < capacity; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    sockaddr_storage s{};
    std::memcpy(&s, entry->ai_addr, entry->ai_addrlen < sizeof s ? entry->ai_addrlen : sizeof s);
    found[count++] = fromNative(s);
  }
  freeaddrinfo(list);
  return count;
}

ip_mreq toMreq(const Membership& membership) {
  ip_mreq m{};
  std::memcpy(&m.imr_multiaddr, membership.group, 4);
  std::memcpy(&m.imr_interface, membership.localInterface, 4);
  return m;
}

ipv6_mreq toMreq6(const Membership& membership) {
  ipv6_mreq m{};
  std::memcpy(&m.ipv6mr_multiaddr, membership.group, 16);
  m.ipv6mr_interface = membership.interfaceIndex;
  return m;
}

// getsockname or getpeername on the backend's own socket type; its length
// type is socklen_t on POSIX, int on Windows. False for a socket of neither family.
template <typename Length, typename Query, typename NativeSocket>
bool queryAddress(Query query, NativeSocket socket, Address& address) {
  sockaddr_storage s{};
  Length length = sizeof s;
  if (query(socket, reinterpret_cast<sockaddr*>(&s), &length) != 0) return false;
  if (s.ss_family != AF_INET && s.ss_family != AF_INET6) return false;
  address = fromNative(s);
  return true;
}

}  // namespace
}  // namespace scriptsock::platform
