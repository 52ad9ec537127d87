// Host texts and ports to socket addresses, and addresses to text.
#pragma once

#include <cstdint>

#include "net/platform.h"
#include "util/ipv6_text.h"

namespace scriptsock {

constexpr std::size_t DOTTED_TEXT_SIZE = 16;  // "255.255.255.255" and its terminator
// Any address formatAddress writes: IPv6 text, "%" and a 32-bit scope.
constexpr std::size_t ADDRESS_TEXT_SIZE = IPV6_TEXT_SIZE + 11;

// What a host text turned out to be.
enum class Resolved : std::uint8_t {
  ADDRESS,         // an address, or a name that was found
  BAD_ADDRESS,     // no letter in it, and no dotted address either
  NAME_NOT_FOUND,  // a name the lookup does not know
};

// Null host: all local addresses. Text with a colon is an IPv6 address (see
// parseIpv6Address). Other text with a letter in it is a host name,
// looked up through lookUpName; any other text must be dotted numbers (see
// parseDottedAddress). NAME_NOT_FOUND leaves 127.0.0.1 in `address`, the
// loopback fallback of waiting connects and of sends; callers that must not
// fall back fail instead. Any thread.
Resolved resolveAddress(const char* host, std::uint16_t port, platform::Address& address);
platform::Failure failureOf(Resolved resolved);
// Whether resolveAddress would answer BAD_ADDRESS; never looks a name up.
bool isBadAddress(const char* host);

// Every address a connect may try, in the order the lookup gave them.
struct ConnectCandidates {
  platform::Address addresses[platform::MOST_CONNECTS];
  std::size_t count = 0;
};
// As resolveAddress, for a connect: a name gives each of its addresses of
// both families (through lookUpEveryAddress), any other text its one
// address. NAME_NOT_FOUND leaves 127.0.0.1 alone. Any thread.
Resolved resolveCandidates(const char* host, std::uint16_t port, ConnectCandidates& candidates);

// The addresses of both families of a host name by the platform's lookup,
// in its order: how many it put in `found`. 0 at once, without a lookup, for
// a name whose lookup failed in the last 30 s. A name being looked up on
// another thread is not looked up beside it: the caller waits for that
// lookup's end and goes by its outcome. Any thread.
std::size_t lookUpEveryAddress(const char* name, platform::Address* found, std::size_t capacity);
// The first IPv4 address among them, for the sockets that are IPv4.
bool lookUpName(const char* name, std::uint8_t ip[4]);

// Dotted numbers in any form the platform's parser takes ("1.2.3" is
// 1.2.0.3). False for null and for text it rejects, whose all-ones answer
// would otherwise aim at broadcast: only the text "255.255.255.255" means that.
bool parseDottedAddress(const char* text, std::uint8_t ip[4]);

void formatDotted(const std::uint8_t ip[4], char text[DOTTED_TEXT_SIZE]);

// Whether a host text is meant as an IPv6 address: a colon is in no name
// and in no dotted address.
bool isIpv6Text(const char* text);
// IPv6 text, in brackets or not, with an optional "%scope": an interface
// index or an interface's name. False for malformed text and for a scope
// naming no interface; `address` keeps its port.
bool parseIpv6Address(const char* text, platform::Address& address);
// IPv4, and IPv4 mapped into IPv6, as the dotted quad; any other IPv6
// address as RFC 5952 text, a link-local one with its numeric scope.
void formatAddress(const platform::Address& address, char text[ADDRESS_TEXT_SIZE]);
// An IPv4 address as IPv6 maps it (::ffff:a.b.c.d), for an IPv6 socket; the port kept.
platform::Address mappedIpv6(const platform::Address& ipv4);

}  // namespace scriptsock
