// Address resolution and formatting.
#include "net/address.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace scriptsock {
namespace {

bool containsLetter(const char* text) {
  for (const char* c = text; *c != '\0'; ++c)
    if (std::isalpha(static_cast<unsigned char>(*c))) return true;
  return false;
}

const char LOOPBACK_TEXT[] = "127.0.0.1";

// Names whose lookup failed a moment ago. A resolver that never answers makes
// every lookup wait its full time-out, and a UDP send looks its destination up
// each time: remembering the failure for a while costs a script one stall
// instead of one per send. Successes are left to the system's own cache.
// Only the host's thread resolves names, so the table needs no lock.
constexpr int REMEMBERED_FAILURES = 8;
constexpr std::uint64_t FAILURE_KEPT_US = 5000000;
constexpr std::size_t LONGEST_REMEMBERED_NAME = 255;  // longer than any DNS name

struct FailedLookup {
  char name[LONGEST_REMEMBERED_NAME + 1];
  std::uint64_t failedAt;
  std::uint64_t order;  // 0 while unused; a later failure has a higher one
};

FailedLookup failedLookups[REMEMBERED_FAILURES];
std::uint64_t failuresRemembered = 0;

bool stillFresh(const FailedLookup& entry, std::uint64_t now) {
  return entry.order != 0 && now - entry.failedAt < FAILURE_KEPT_US;
}

bool failedLately(const char* name, std::uint64_t now) {
  for (const FailedLookup& entry : failedLookups)
    if (stillFresh(entry, now) && std::strcmp(entry.name, name) == 0) return true;
  return false;
}

// Takes the place of the same name, else of the oldest entry (an unused one
// counts as oldest). Age goes by a count, not the clock: failures that come
// back at once share a millisecond.
void rememberFailure(const char* name, std::uint64_t now) {
  if (std::strlen(name) > LONGEST_REMEMBERED_NAME) return;
  FailedLookup* slot = &failedLookups[0];
  for (FailedLookup& entry : failedLookups) {
    if (entry.order != 0 && std::strcmp(entry.name, name) == 0) {
      slot = &entry;
      break;
    }
    if (entry.order < slot->order) slot = &entry;
  }
  std::strcpy(slot->name, name);
  slot->failedAt = now;
  slot->order = ++failuresRemembered;
}

}  // namespace

bool lookUpUnlessFailedLately(const char* name, std::uint8_t ip[4]) {
  if (failedLately(name, platform::monotonicMicroseconds())) return false;
  if (platform::lookUpName(name, ip)) return true;
  // The clock is read again: the failure is as old as the lookup's end.
  rememberFailure(name, platform::monotonicMicroseconds());
  return false;
}

platform::Address resolveAddress(const char* host, std::uint16_t port, bool* nameFound) {
  platform::Address address{};
  address.port = port;
  if (host == nullptr) return address;  // 0.0.0.0
  if (!containsLetter(host)) {
    platform::parseDotted(host, address.ip);
  } else if (!lookUpUnlessFailedLately(host, address.ip)) {
    platform::parseDotted(LOOPBACK_TEXT, address.ip);
    if (nameFound != nullptr) *nameFound = false;
  }
  return address;
}

void parseDottedOnly(const char* text, std::uint8_t ip[4]) {
  if (text == nullptr) {
    std::memset(ip, 0xFF, 4);
    return;
  }
  platform::parseDotted(text, ip);
}

void formatDotted(const std::uint8_t ip[4], char text[DOTTED_TEXT_SIZE]) {
  std::snprintf(text, DOTTED_TEXT_SIZE, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
}

}  // namespace scriptsock
