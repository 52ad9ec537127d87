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

}  // namespace

bool lookUpName(const char* name, std::uint8_t ip[4]) {
  LookupMemory& m = memory.get();
  InFlight mine{name, nullptr};
  {
    platform::LockGuard guard(m.lock);
    if (!claimLookup(m, mine)) return false;
  }
  bool found = platform::lookUpName(name, ip);
  platform::LockGuard guard(m.lock);
  forget(m.inFlight, &mine);
  // The clock is read now: the failure is as old as the lookup's end.
  if (!found) m.failures.remember(name, platform::monotonicMicroseconds());
  m.lookupEnded.notifyAll();
  return found;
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
  if (!containsLetter(host))
    return parseDottedAddress(host, address.ip) ? Resolved::ADDRESS : Resolved::BAD_ADDRESS;
  if (lookUpName(host, address.ip)) return Resolved::ADDRESS;
  platform::parseDotted(LOOPBACK_TEXT, address.ip);
  return Resolved::NAME_NOT_FOUND;
}

bool isBadAddress(const char* host) {
  std::uint8_t ip[4];
  return host != nullptr && !containsLetter(host) && !parseDottedAddress(host, ip);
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

}  // namespace scriptsock
