// A stand-in library for the host's tests: two exports that echo what they
// are given, and none of the others.
#include <cstdio>

#include "scriptsock.h"

namespace {
// One area rewritten by every call, as the real library's returned text is.
char echoed[256];

const char* orNull(const char* text) { return text ? text : "(null)"; }
}  // namespace

extern "C" {

// The text itself, or "(null)" for a null pointer.
const char* SCRIPTSOCK_CALL sha256(const char* text) {
  std::snprintf(echoed, sizeof echoed, "%s", orNull(text));
  return echoed;
}

// "HANDLE|DELIMITER", the handle with every digit a double holds.
const char* SCRIPTSOCK_CALL socReceiveToken(double handle, const char* delimiter) {
  std::snprintf(echoed, sizeof echoed, "%.17g|%s", handle, orNull(delimiter));
  return echoed;
}

}  // extern "C"
