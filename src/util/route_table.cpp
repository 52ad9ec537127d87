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

// Exactly the 8 hex digits the kernel writes for an address or a mask.
bool parseHexWord(const char* field, std::size_t size, std::uint32_t& value) {
  if (size != 8) return false;
  value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    int digit = hexDigit(field[i]);
    if (digit < 0) return false;
    value = value << 4 | static_cast<std::uint32_t>(digit);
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

// Iface Destination Gateway Flags RefCnt Use Metric Mask ...
bool isDefaultRoute(const char* begin, const char* end, InterfaceCheck isUp) {
  Fields fields(begin, end);
  const char* field[8];
  std::size_t size[8];
  for (int i = 0; i < 8; ++i)
    if (!fields.next(field[i], size[i])) return false;
  char name[INTERFACE_NAME_LIMIT + 1];
  std::uint32_t destination = 0, mask = 0;
  if (!copyName(field[0], size[0], name) || !parseHexWord(field[1], size[1], destination) ||
      !parseHexWord(field[7], size[7], mask))
    return false;
  return destination == 0 && mask == 0 && std::strcmp(name, "lo") != 0 && isUp(name);
}

}  // namespace

bool hasDefaultRoute(const char* text, std::size_t length, InterfaceCheck isUp) noexcept {
  if (text == nullptr || length == 0) return false;
  const char* end = text + length;
  const char* line = static_cast<const char*>(std::memchr(text, '\n', length));
  if (line == nullptr) return false;  // no line after the column names
  for (++line; line < end;) {
    const char* lineEnd =
        static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
    if (lineEnd == nullptr) lineEnd = end;
    if (isDefaultRoute(line, lineEnd, isUp)) return true;
    line = lineEnd + 1;
  }
  return false;
}

}  // namespace scriptsock
