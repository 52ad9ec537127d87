// Reading the kernel's route tables (/proc/net/route for IPv4,
// /proc/net/ipv6_route for IPv6) for a default route.
#pragma once

#include <cstddef>

namespace scriptsock {

// Whether an interface, named as in the table, is up.
using InterfaceCheck = bool (*)(const char* name);

// Longest interface name the table holds (the kernel's limit is 15 bytes).
constexpr std::size_t INTERFACE_NAME_LIMIT = 15;

// Whether `length` bytes of route-table text, its line of column names first,
// hold a default route (destination and mask 0) through an interface other
// than lo for which isUp answers true. Lines that do not parse are skipped;
// nothing here throws or reads past `length`.
bool hasDefaultRoute(const char* text, std::size_t length, InterfaceCheck isUp) noexcept;

// The same for `length` bytes of the IPv6 table, which has no line of column
// names: a route to ::/0 that is up and not a reject route (the kernel keeps
// an unreachable ::/0 on lo when there is no default), through an interface
// other than lo for which isUp answers true.
bool hasDefaultIpv6Route(const char* text, std::size_t length, InterfaceCheck isUp) noexcept;

}  // namespace scriptsock
