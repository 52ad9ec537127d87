// Address resolution and formatting, and the memory of failed lookups.
#include "net/address.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "util/failed_names.h"
#include "util/immortal.h"

namespace scriptsock {
namespace {

bool containsLetter(const char* text) {
  for (const char* c = text; *c != '\0'; ++c)
    if (std::isalpha(static_cast<unsigned char>(*c))) return true;
  return false;
}

// A scope as a number: decimal digits that fit 32 bits.
bool parseScopeNumber(const char* text, std::uint32_t& scope) {
  if (*text == '\0') return false;
  std::uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + static_cast<unsigned>(*c - '0');
    if (value > 0xFFFFFFFFu) return false;
  }
  scope = static_cast<std::uint32_t>(value);
  return true;
}

// fe80::/10
bool isLinkLocal(const std::uint8_t ip[16]) { return ip[0] == 0xFE && (ip[1] & 0xC0) == 0x80; }

const char LOOPBACK_TEXT[] = "127.0.0.1";
const char ALL_ONES_TEXT[] = "255.255.255.255";
constexpr int IN_FLIGHT_CHECK_MS = 1000;  // a waiter looks again this often, should a wake go astray

// A resolver that never answers makes every lookup wait its full time-out,
// and a UDP send looks its destination up each time: remembering a failure
// costs a script one stall instead of one per send. Successes are left to
// the system's own cache. Sends, socIpAddress(0) and the connects that run
// off the host's thread share this memory, so it has a lock; the names
// being looked up right now are kept too, so that no name is asked about
// twice at once.
struct InFlight {
  const char* name;  // the caller's own text, valid while it looks the name up
  InFlight* next;
};

struct LookupMemory {
  platform::Lock lock;
  platform::Condition lookupEnded;
  FailedNames failures;
  InFlight* inFlight = nullptr;  // on the callers' stacks: nothing to free at unload
};

// Made at load, never destroyed: a connect's thread may still end its lookup
// while the runtime shuts down.
Immortal<LookupMemory> memory;

bool isInFlight(const InFlight* first, const char* name) {
  for (const InFlight* entry = first; entry != nullptr; entry = entry->next)
    if (std::strcmp(entry->name, name) == 0) return true;
  return false;
}

void forget(InFlight*& first, const InFlight* ended) {
  for (InFlight** link = &first; *link != nullptr; link = &(*link)->next)
    if (*link == ended) {
      *link = ended->next;
      return;
    }
}

// Under the lock: waits while another thread looks the name up. True when
// the caller may look it up itself, false when it failed lately.
bool claimLookup(LookupMemory& m, InFlight& mine) {
  for (;;) {
    if (m.failures.contains(mine.name, platform::monotonicMicroseconds())) return false;
    if (!isInFlight(m.inFlight, mine.name)) break;
    m.lookupEnded.waitFor(m.lock, IN_FLIGHT_CHECK_MS);
  }
  mine.next = m.inFlight;
  m.inFlight = &mine;
  return true;
}

void setLoopback(platform::Address& address) {
  address.family = platform::Family::IPV4;
  platform::parseDotted(LOOPBACK_TEXT, address.ip);
}

}  // namespace

std::size_t lookUpEveryAddress(const char* name, platform::Address* found, std::size_t capacity) {
  LookupMemory& m = memory.get();
  InFlight mine{name, nullptr};
  {
    platform::LockGuard guard(m.lock);
    if (!claimLookup(m, mine)) return 0;
  }
  const std::size_t count = platform::lookUpAddresses(name, found, capacity);
  platform::LockGuard guard(m.lock);
  forget(m.inFlight, &mine);
  // The clock is read now: the failure is as old as the lookup's end.
  if (count == 0) m.failures.remember(name, platform::monotonicMicroseconds());
  m.lookupEnded.notifyAll();
  return count;
}

// A name with IPv6 addresses alone is not found here, and not remembered
// as a failure: a connect to it finds them.
bool lookUpName(const char* name, std::uint8_t ip[4]) {
  platform::Address found[platform::MOST_CONNECTS];
  const std::size_t count = lookUpEveryAddress(name, found, platform::MOST_CONNECTS);
  for (std::size_t i = 0; i < count; ++i)
    if (found[i].family == platform::Family::IPV4) {
      std::memcpy(ip, found[i].ip, 4);
      return true;
    }
  return false;
}

bool parseDottedAddress(const char* text, std::uint8_t ip[4]) {
  if (text == nullptr) return false;
  platform::parseDotted(text, ip);
  const bool allOnes = ip[0] == 0xFF && ip[1] == 0xFF && ip[2] == 0xFF && ip[3] == 0xFF;
  return !allOnes || std::strcmp(text, ALL_ONES_TEXT) == 0;
}

Resolved resolveAddress(const char* host, std::uint16_t port, platform::Address& address) {
  address = platform::Address{};
  address.port = port;
  if (host == nullptr) return Resolved::ADDRESS;  // 0.0.0.0
  if (isIpv6Text(host)) return parseIpv6Address(host, address) ? Resolved::ADDRESS : Resolved::BAD_ADDRESS;
  if (!containsLetter(host))
    return parseDottedAddress(host, address.ip) ? Resolved::ADDRESS : Resolved::BAD_ADDRESS;
  if (lookUpName(host, address.ip)) return Resolved::ADDRESS;
  setLoopback(address);
  return Resolved::NAME_NOT_FOUND;
}

Resolved resolveCandidates(const char* host, std::uint16_t port, ConnectCandidates& candidates) {
  candidates.count = 1;
  if (host == nullptr || isIpv6Text(host) || !containsLetter(host))
    return resolveAddress(host, port, candidates.addresses[0]);
  candidates.count = lookUpEveryAddress(host, candidates.addresses, platform::MOST_CONNECTS);
  for (std::size_t i = 0; i < candidates.count; ++i) candidates.addresses[i].port = port;
  if (candidates.count > 0) return Resolved::ADDRESS;
  candidates.count = 1;
  candidates.addresses[0] = platform::Address{};
  candidates.addresses[0].port = port;
  setLoopback(candidates.addresses[0]);
  return Resolved::NAME_NOT_FOUND;
}

bool isBadAddress(const char* host) {
  if (host == nullptr) return false;
  platform::Address ignored{};
  if (isIpv6Text(host)) return !parseIpv6Address(host, ignored);
  return !containsLetter(host) && !parseDottedAddress(host, ignored.ip);
}

platform::Failure failureOf(Resolved resolved) {
  switch (resolved) {
    case Resolved::ADDRESS:
      break;
    case Resolved::BAD_ADDRESS:
      return platform::Failure::BAD_ADDRESS;
    case Resolved::NAME_NOT_FOUND:
      return platform::Failure::NAME_NOT_FOUND;
  }
  return platform::Failure::NONE;
}

void formatDotted(const std::uint8_t ip[4], char text[DOTTED_TEXT_SIZE]) {
  std::snprintf(text, DOTTED_TEXT_SIZE, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
}

bool isIpv6Text(const char* text) { return text != nullptr && std::strchr(text, ':') != nullptr; }

bool parseIpv6Address(const char* text, platform::Address& address) {
  if (text == nullptr) return false;
  const char* begin = text;
  const char* end = text + std::strlen(text);
  if (*begin == '[') {
    if (end - begin < 2 || end[-1] != ']') return false;
    ++begin;
    --end;
  }
  const char* percent =
      static_cast<const char*>(std::memchr(begin, '%', static_cast<std::size_t>(end - begin)));
  const char* groupsEnd = percent != nullptr ? percent : end;
  std::uint8_t ip[16];
  if (!parseIpv6(begin, static_cast<std::size_t>(groupsEnd - begin), ip)) return false;
  std::uint32_t scope = 0;
  if (percent != nullptr) {
    // Short enough for any interface name; a longer one names none.
    char scopeText[64];
    const std::size_t length = static_cast<std::size_t>(end - percent - 1);
    if (length == 0 || length >= sizeof scopeText) return false;
    std::memcpy(scopeText, percent + 1, length);
    scopeText[length] = '\0';
    if (parseScopeNumber(scopeText, scope)) {
      // A number naming no interface would reach the connect, fail there as
      // unreachable, and leave a socket made for nothing.
      if (scope != 0 && !platform::interfaceExists(scope)) return false;
    } else if (!platform::interfaceIndex(scopeText, scope)) {
      return false;
    }
  }
  std::memcpy(address.ip, ip, sizeof ip);
  address.family = platform::Family::IPV6;
  address.scope = scope;
  return true;
}

void formatAddress(const platform::Address& address, char text[ADDRESS_TEXT_SIZE]) {
  if (address.family == platform::Family::IPV4) return formatDotted(address.ip, text);
  if (isMappedIpv4(address.ip)) return formatDotted(address.ip + 12, text);
  formatIpv6(address.ip, text);
  if (address.scope != 0 && isLinkLocal(address.ip)) {
    const std::size_t used = std::strlen(text);
    std::snprintf(text + used, ADDRESS_TEXT_SIZE - used, "%%%lu", static_cast<unsigned long>(address.scope));
  }
}

platform::Address mappedIpv6(const platform::Address& ipv4) {
  platform::Address mapped{};
  mapped.family = platform::Family::IPV6;
  mapped.ip[10] = mapped.ip[11] = 0xFF;
  std::memcpy(mapped.ip + 12, ipv4.ip, 4);
  mapped.port = ipv4.port;
  return mapped;
}

}  // namespace scriptsock
