// Host texts and ports to IPv4 socket addresses, and addresses to dotted text.
#pragma once

#include <cstdint>

#include "net/platform.h"

namespace scriptsock {

constexpr std::size_t DOTTED_TEXT_SIZE = 16;  // "255.255.255.255" and its terminator

// Null host: all local addresses. A text with a letter in it is a host name,
// looked up (falling back to 127.0.0.1 when the lookup finds nothing; a name
// whose lookup failed in the last few seconds falls back at once); any other
// text is parsed as dotted numbers, and what fails to parse gives
// 255.255.255.255. Host thread only. `nameFound`, when given, is false after
// a name fell back.
platform::Address resolveAddress(const char* host, std::uint16_t port, bool* nameFound = nullptr);

// The first IPv4 address of a host name by the platform's lookup; false at
// once, without a lookup, for a name whose lookup failed in the last few
// seconds (the failures resolveAddress remembers). Host thread only.
bool lookUpUnlessFailedLately(const char* name, std::uint8_t ip[4]);

// A dotted address only, never a lookup; null or unparsable gives 255.255.255.255.
void parseDottedOnly(const char* text, std::uint8_t ip[4]);

void formatDotted(const std::uint8_t ip[4], char text[DOTTED_TEXT_SIZE]);

}  // namespace scriptsock
