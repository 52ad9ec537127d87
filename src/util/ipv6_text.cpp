// IPv6 text parsing and RFC 5952 formatting.
#include "util/ipv6_text.h"

#include <cstdio>
#include <cstring>

namespace scriptsock {
namespace {

constexpr int GROUPS = 8;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict dotted quad: four decimal parts of 0-255, no leading zeros (which
// some parsers read as octal), nothing else.
bool parseQuad(const char* text, const char* end, std::uint8_t out[4]) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text == end || *text != '.') return false;
      ++text;
    }
    const char* start = text;
    unsigned value = 0;
    while (text != end && *text >= '0' && *text <= '9' && text - start < 3)
      value = value * 10 + (*text++ - '0');
    const std::ptrdiff_t digits = text - start;
    if (digits == 0 || value > 255 || (digits > 1 && *start == '0')) return false;
    out[part] = static_cast<std::uint8_t>(value);
  }
  return text == end;
}

// The groups on one side of "::" (or of the whole text without one), into
// `groups`; `count` says how many. A trailing dotted quad counts as two.
bool parseGroups(const char* text, const char* end, std::uint16_t groups[GROUPS], int& count) {
  count = 0;
  if (text == end) return true;
  for (;;) {
    const char* start = text;
    unsigned value = 0;
    while (text != end && hexValue(*text) >= 0 && text - start < 5) value = value * 16 + hexValue(*text++);
    const std::ptrdiff_t digits = text - start;
    if (text != end && *text == '.') {
      std::uint8_t quad[4];
      if (count > GROUPS - 2 || !parseQuad(start, end, quad)) return false;
      groups[count++] = static_cast<std::uint16_t>(quad[0] << 8 | quad[1]);
      groups[count++] = static_cast<std::uint16_t>(quad[2] << 8 | quad[3]);
      return true;
    }
    if (digits == 0 || digits > 4 || count == GROUPS) return false;
    groups[count++] = static_cast<std::uint16_t>(value);
    if (text == end) return true;
    if (*text != ':' || ++text == end) return false;  // "1:" ends in a lone colon
  }
}

}  // namespace

bool parseIpv6(const char* text, std::size_t length, std::uint8_t bytes[16]) {
  const char* end = text + length;
  const char* gap = nullptr;
  for (const char* c = text; c + 1 < end; ++c)
    if (c[0] == ':' && c[1] == ':') {
      if (gap != nullptr) return false;  // a second "::" leaves the gap's size unknown
      gap = c;
      ++c;
    }
  std::uint16_t head[GROUPS], tail[GROUPS];
  int headCount = 0, tailCount = 0;
  if (gap == nullptr) {
    if (!parseGroups(text, end, head, headCount) || headCount != GROUPS) return false;
  } else {
    if (!parseGroups(text, gap, head, headCount) || !parseGroups(gap + 2, end, tail, tailCount)) return false;
    // A dotted quad only ends the address: never before the gap.
    if (std::memchr(text, '.', static_cast<std::size_t>(gap - text)) != nullptr) return false;
    if (headCount + tailCount > GROUPS - 1) return false;  // "::" stands for at least one group
  }
  std::uint16_t groups[GROUPS] = {};
  for (int i = 0; i < headCount; ++i) groups[i] = head[i];
  for (int i = 0; i < tailCount; ++i) groups[GROUPS - tailCount + i] = tail[i];
  for (int i = 0; i < GROUPS; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
  }
  return true;
}

void formatIpv6(const std::uint8_t bytes[16], char text[IPV6_TEXT_SIZE]) {
  unsigned groups[GROUPS];
  for (int i = 0; i < GROUPS; ++i) groups[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  int bestStart = -1, bestLength = 1;  // a lone zero group is never shortened
  for (int i = 0; i < GROUPS;) {
    int j = i;
    while (j < GROUPS && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  char* out = text;
  for (int i = 0; i < GROUPS; ++i) {
    if (i == bestStart) {
      *out++ = ':';
      *out++ = ':';
      i += bestLength - 1;
      continue;
    }
    if (i > 0 && i != bestStart + bestLength) *out++ = ':';
    out += std::snprintf(out, static_cast<std::size_t>(text + IPV6_TEXT_SIZE - out), "%x", groups[i]);
  }
  *out = '\0';
}

bool isMappedIpv4(const std::uint8_t bytes[16]) {
  static const std::uint8_t PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(bytes, PREFIX, sizeof PREFIX) == 0;
}

}  // namespace scriptsock
