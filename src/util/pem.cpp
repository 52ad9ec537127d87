// PEM "CERTIFICATE" blocks to DER, strictly: base64 of the standard alphabet
// with padding only at the end, line breaks and spaces between characters.
#include "util/pem.h"

#include <cstring>
#include <utility>

namespace scriptsock {
namespace {

constexpr char BEGIN[] = "-----BEGIN CERTIFICATE-----";
constexpr char END[] = "-----END CERTIFICATE-----";

// The value of a base64 character, or -1.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The base64 body of one block, decoded; false when it is not strict base64.
bool decodeBase64(const char* text, std::size_t size, std::vector<std::uint8_t>& out) {
  std::uint32_t group = 0;
  int filled = 0;   // sextets in `group`
  int padding = 0;  // '=' seen
  for (std::size_t i = 0; i < size; ++i) {
    char c = text[i];
    if (isSpace(c)) continue;
    if (c == '=') {
      if (filled < 2 || ++padding + filled > 4) return false;
      continue;
    }
    int value = sextet(c);
    if (value < 0 || padding > 0) return false;
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (++filled == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      filled = 0;
    }
  }
  if (filled == 0) return padding == 0 && !out.empty();
  if (filled + padding != 4) return false;
  // The bits padding leaves over must be zero, or two texts mean one value.
  if (filled == 2) {
    if ((group & 0xF) != 0) return false;
    out.push_back(static_cast<std::uint8_t>(group >> 4));
  } else {
    if ((group & 0x3) != 0) return false;
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return true;
}

const char* find(const char* from, const char* end, const char* what) {
  std::size_t length = std::strlen(what);
  for (const char* at = from; static_cast<std::size_t>(end - at) >= length; ++at)
    if (std::memcmp(at, what, length) == 0) return at;
  return nullptr;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> certificatesFromPem(const char* text, std::size_t size) {
  std::vector<std::vector<std::uint8_t>> certificates;
  if (text == nullptr) return certificates;
  const char* end = text + size;
  const char* cursor = text;
  while (const char* begin = find(cursor, end, BEGIN)) {
    const char* body = begin + std::strlen(BEGIN);
    const char* close = find(body, end, END);
    std::vector<std::uint8_t> der;
    if (close == nullptr || find(body, close, "-----") != nullptr ||
        !decodeBase64(body, static_cast<std::size_t>(close - body), der))
      return {};
    certificates.push_back(std::move(der));
    cursor = close + std::strlen(END);
  }
  return certificates;
}

}  // namespace scriptsock
