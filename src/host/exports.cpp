// The exported functions: convert the host's arguments, find the object, call
// one operation, convert the result. Nothing may escape into the host.
#include "scriptsock.h"

#include <cstring>

#include "buffer/encoding.h"
#include "host/convert.h"
#include "host/library.h"
#include "host/results.h"
#include "util/sha256.h"

using namespace scriptsock;

namespace {

// Runs an export's body; an exception (only running out of memory can
// throw) gives the export's failure value instead.
template <typename Result, typename Body>
Result guarded(Result failure, Body body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

void writeHex(const std::uint8_t* bytes, std::size_t count, char* out) {
  static const char DIGITS[] = "0123456789abcdef";
  for (std::size_t i = 0; i < count; ++i) {
    out[2 * i] = DIGITS[bytes[i] >> 4];
    out[2 * i + 1] = DIGITS[bytes[i] & 0x0F];
  }
  out[2 * count] = '\0';
}

}  // namespace

extern "C" {

double SCRIPTSOCK_CALL bufferCreate(void) {
  return guarded(-1.0, [] { return fromHandle(registry().addBuffer()); });
}

double SCRIPTSOCK_CALL bufferAdd(double handle, double type, double value, const char* text) {
  return guarded(0.0, [&] {
    Buffer* buffer = registry().findBuffer(toHandle(handle));
    if (buffer == nullptr) return 0.0;
    return appendValue(*buffer, toTypeCode(type), value, text) ? 1.0 : 0.0;
  });
}

double SCRIPTSOCK_CALL bufferDestroy(double handle) {
  return registry().removeBuffer(toHandle(handle)) ? 1.0 : 0.0;
}

const char* SCRIPTSOCK_CALL sha256(const char* text) {
  if (text == nullptr) text = EMPTY_TEXT;
  Sha256Context context;
  sha256Init(context);
  sha256Update(context, reinterpret_cast<const std::uint8_t*>(text),
               static_cast<std::uint32_t>(std::strlen(text)));
  static std::uint8_t digestBytes[SHA256_DIGEST_SIZE];
  sha256Final(context, digestBytes);
  writeHex(digestBytes, sizeof digestBytes, digestText);
  return digestText;
}

}  // extern "C"
