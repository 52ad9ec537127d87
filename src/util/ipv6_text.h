// IPv6 addresses as text and back: the text forms RFC 4291 allows in, the
// one form RFC 5952 recommends out. No platform parser takes part, so every
// platform reads and writes the same text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace scriptsock {

// The longest text formatIpv6 writes, with its terminator (as INET6_ADDRSTRLEN).
constexpr std::size_t IPV6_TEXT_SIZE = 46;

// Exactly `length` characters of hex groups with at most one "::", the last
// 32 bits optionally as a dotted quad ("::ffff:1.2.3.4"). No brackets, no
// scope, no spaces. False for anything else, leaving `bytes` undefined.
bool parseIpv6(const char* text, std::size_t length, std::uint8_t bytes[16]);

// Lower case, no leading zeros, the longest run of two or more zero groups
// (the first of equal runs) as "::".
void formatIpv6(const std::uint8_t bytes[16], char text[IPV6_TEXT_SIZE]);

// ::ffff:a.b.c.d, the form a dual-stack socket gives an IPv4 peer.
bool isMappedIpv4(const std::uint8_t bytes[16]);

}  // namespace scriptsock
