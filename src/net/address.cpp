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

}  // namespace

platform::Address resolveAddress(const char* host, std::uint16_t port, bool* nameFound) {
  platform::Address address{};
  address.port = port;
  if (host == nullptr) return address;  // 0.0.0.0
  if (!containsLetter(host)) {
    platform::parseDotted(host, address.ip);
  } else if (!platform::lookUpName(host, address.ip)) {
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
