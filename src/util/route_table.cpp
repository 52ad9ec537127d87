// The route table's text, parsed by hand: a malformed table is not routed.
#include "util/route_table.h"

#include <cstdint>
#include <cstring>

namespace scriptsock {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The fields of one line, cut at blanks; the line ends at `end`.
class Fields {
 public:
  Fields(const char* begin, const char* end) : at_(begin), end_(end) {}

  // The next field, or false when the line has no more.
  bool next(const char*& field, std::size_t& size) {
    while (at_ < end_ && isBlank(*at_)) ++at_;
    if (at_ == end_) return false;
    field = at_;
    while (at_ < end_ && !isBlank(*at_)) ++at_;
    size = static_cast<std::size_t>(at_ - field);
    return true;
  }

 private:
  const char* at_;
  const char* end_;
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly `digits` hex digits (8 at most), as the kernel writes addresses,
// masks, prefix lengths and flags.
bool parseHex(const char* field, std::size_t size, std::size_t digits, std::uint32_t& value) {
  if (size != digits) return false;
  value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    int digit = hexDigit(field[i]);
    if (digit < 0) return false;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return true;
}

bool parseHexWord(const char* field, std::size_t size, std::uint32_t& value) {
  return parseHex(field, size, 8, value);
}

// An IPv6 address in the table's 32 hex digits: whether it is ::.
bool parseUnspecified(const char* field, std::size_t size, bool& unspecified) {
  if (size != 32) return false;
  unspecified = true;
  for (std::size_t at = 0; at < size; at += 8) {
    std::uint32_t word = 0;
    if (!parseHexWord(field + at, 8, word)) return false;
    unspecified = unspecified && word == 0;
  }
  return true;
}

// A name that can be handed on: printable, no blank, no path separator.
bool copyName(const char* field, std::size_t size, char name[INTERFACE_NAME_LIMIT + 1]) {
  if (size > INTERFACE_NAME_LIMIT) return false;
  for (std::size_t i = 0; i < size; ++i)
    if (field[i] <= ' ' || field[i] > '~' || field[i] == '/') return false;
  std::memcpy(name, field, size);
  name[size] = '\0';
  return true;
}

// A default route in use leaves through an interface that is up and is not
// loopback.
bool leavesThrough(const char* field, std::size_t size, InterfaceCheck isUp) {
  char name[INTERFACE_NAME_LIMIT + 1];
  return copyName(field, size, name) && std::strcmp(name, "lo") != 0 && isUp(name);
}

// Iface Destination Gateway Flags RefCnt Use Metric Mask ...
bool isDefaultRoute(const char* begin, const char* end, InterfaceCheck isUp) {
  Fields fields(begin, end);
  const char* field[8];
  std::size_t size[8];
  for (int i = 0; i < 8; ++i)
    if (!fields.next(field[i], size[i])) return false;
  std::uint32_t destination = 0, mask = 0;
  if (!parseHexWord(field[1], size[1], destination) || !parseHexWord(field[7], size[7], mask)) return false;
  return destination == 0 && mask == 0 && leavesThrough(field[0], size[0], isUp);
}

// Destination PrefixLength Source SourceLength NextHop Metric RefCnt Use Flags Iface
bool isDefaultIpv6Route(const char* begin, const char* end, InterfaceCheck isUp) {
  const std::uint32_t ROUTE_UP = 0x0001, ROUTE_REJECT = 0x0200;
  Fields fields(begin, end);
  const char* field[10];
  std::size_t size[10];
  for (int i = 0; i < 10; ++i)
    if (!fields.next(field[i], size[i])) return false;
  bool unspecified = false;
  std::uint32_t prefixLength = 0, flags = 0;
  if (!parseUnspecified(field[0], size[0], unspecified) || !parseHex(field[1], size[1], 2, prefixLength) ||
      !parseHexWord(field[8], size[8], flags))
    return false;
  return unspecified && prefixLength == 0 && (flags & ROUTE_UP) != 0 && (flags & ROUTE_REJECT) == 0 &&
         leavesThrough(field[9], size[9], isUp);
}

using LineCheck = bool (*)(const char* begin, const char* end, InterfaceCheck isUp);

// Whether any line from `line` on passes the check.
bool anyLine(const char* line, const char* end, LineCheck check, InterfaceCheck isUp) {
  while (line < end) {
    const char* lineEnd =
        static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
    if (lineEnd == nullptr) lineEnd = end;
    if (check(line, lineEnd, isUp)) return true;
    line = lineEnd + 1;
  }
  return false;
}

}  // namespace

bool hasDefaultRoute(const char* text, std::size_t length, InterfaceCheck isUp) noexcept {
  if (text == nullptr || length == 0) return false;
  const char* line = static_cast<const char*>(std::memchr(text, '\n', length));
  if (line == nullptr) return false;  // no line after the column names
  return anyLine(line + 1, text + length, isDefaultRoute, isUp);
}

bool hasDefaultIpv6Route(const char* text, std::size_t length, InterfaceCheck isUp) noexcept {
  if (text == nullptr) return false;
  return anyLine(text, text + length, isDefaultIpv6Route, isUp);
}

}  // namespace scriptsock
