// The exported functions: convert the host's arguments, find the object, call
// one operation, convert the result. Nothing may escape into the host.
#include <cstring>
#include <memory>

#include "buffer/encoding.h"
#include "host/convert.h"
#include "host/library.h"
#include "host/results.h"
#include "net/receiving.h"
#include "net/sending.h"
#include "scriptsock.h"
#include "util/address_queries.h"
#include "util/sha256.h"

using namespace scriptsock;

namespace {

// Runs an export's body; an exception (only running out of memory can
// throw) gives the export's failure value instead, and so does a library
// whose load could not make its registry.
template <typename Result, typename Body>
Result guarded(Result failure, Body body) noexcept {
  if (!libraryLoaded()) return failure;
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

Socket* findSocket(double handle) { return registry().findSocket(toHandle(handle)); }

const std::uint8_t* bytesOf(const char* text) { return reinterpret_cast<const std::uint8_t*>(text); }

}  // namespace

extern "C" {

double SCRIPTSOCK_CALL socCreate(double flags, double port, const char* host) noexcept {
  return guarded(-1.0, [&] {
    auto socket = std::make_unique<Socket>();
    Socket& opening = *socket;
    Handle handle = registry().addSocket(std::move(socket));
    if (opening.open(static_cast<std::uint32_t>(toInteger(flags)), toPort(port), host))
      return fromHandle(handle);
    registry().removeSocket(handle);
    return -1.0;
  });
}

double SCRIPTSOCK_CALL socAccept(double handle) noexcept {
  return guarded(0.0, [&] {
    Socket* listener = findSocket(handle);
    if (listener == nullptr) return 0.0;
    std::unique_ptr<Socket> connection = listener->accept();
    return connection ? fromHandle(registry().addSocket(std::move(connection))) : 0.0;
  });
}

// The socket closes as it is destroyed, its reader thread stopped first.
double SCRIPTSOCK_CALL socDestroy(double handle) noexcept {
  return guarded(0.0, [&] { return registry().removeSocket(toHandle(handle)) ? 1.0 : 0.0; });
}

double SCRIPTSOCK_CALL socReceiveReal(double handle, double type) noexcept {
  return guarded(0.0, [&] {
    Socket* socket = findSocket(handle);
    if (socket == nullptr) return -1.0;
    std::uint32_t code = toTypeCode(type);
    std::uint8_t bytes[MAX_VALUE_SIZE];
    std::size_t size = valueSize(code);
    if (size == 0 || !readBytes(*socket, bytes, static_cast<std::uint32_t>(size))) return 0.0;
    return decodeValue(code, bytes);
  });
}

const char* SCRIPTSOCK_CALL socReceiveString(double handle, double, double count) noexcept {
  return guarded<const char*>(EMPTY_TEXT, [&]() -> const char* {
    Socket* socket = findSocket(handle);
    if (socket == nullptr) return EMPTY_TEXT;
    std::int32_t wanted = toInteger(count);
    resultText[0] = '\0';
    if (wanted < 0) {
      pumpForRead(*socket);  // asks for more than any queue holds: takes nothing
    } else if (wanted == 0) {
      readBytes(*socket, nullptr, 0);  // empties the queue
    } else {
      auto length = static_cast<std::uint32_t>(
          wanted < static_cast<std::int32_t>(RESULT_TEXT_CAPACITY) ? wanted : RESULT_TEXT_CAPACITY);
      if (readBytes(*socket, reinterpret_cast<std::uint8_t*>(resultText), length)) resultText[length] = '\0';
    }
    return resultText;
  });
}

const char* SCRIPTSOCK_CALL socReceiveToken(double handle, const char* delimiter) noexcept {
  return guarded<const char*>(EMPTY_TEXT, [&]() -> const char* {
    Socket* socket = findSocket(handle);
    if (socket == nullptr) return EMPTY_TEXT;
    readUntil(*socket, resultText, RESULT_TEXT_CAPACITY, delimiter == nullptr ? EMPTY_TEXT : delimiter);
    return resultText;
  });
}

double SCRIPTSOCK_CALL socPeek(double handle, double type, double count) noexcept {
  return guarded(0.0, [&] {
    Socket* socket = findSocket(handle);
    if (socket == nullptr) return 0.0;
    pumpInbound(*socket, false);
    std::size_t queued = queuedBytes(*socket);
    std::uint32_t code = toTypeCode(type);
    // Compared on the bits: a NaN count is never met and raises nothing.
    if (code == 0) return reaches(queued, count) ? 1.0 : 0.0;
    std::size_t size = valueSize(code);
    return size != 0 && queued >= size ? 1.0 : 0.0;
  });
}

double SCRIPTSOCK_CALL socSendToken(double handle, const char* text, double port, const char* host) noexcept {
  return guarded(0.0, [&] {
    Socket* socket = findSocket(handle);
    if (socket == nullptr) return -1.0;
    if (text == nullptr) return 0.0;
    return sendBytes(*socket, bytesOf(text), std::strlen(text), toPort(port), host) ? 1.0 : 0.0;
  });
}

double SCRIPTSOCK_CALL socSendBuffer(double handle, double bufferHandle, double port,
                                     const char* host) noexcept {
  return guarded(0.0, [&] {
    Socket* socket = findSocket(handle);
    if (socket == nullptr) return -1.0;
    Buffer* buffer = registry().findBuffer(toHandle(bufferHandle));
    if (buffer == nullptr) return 0.0;
    return sendBytes(*socket, buffer->data(), buffer->size(), toPort(port), host) ? 1.0 : 0.0;
  });
}

double SCRIPTSOCK_CALL bufferCreate(void) noexcept {
  return guarded(-1.0, [] { return fromHandle(registry().addBuffer()); });
}

double SCRIPTSOCK_CALL bufferAdd(double handle, double type, double value, const char* text) noexcept {
  return guarded(0.0, [&] {
    Buffer* buffer = registry().findBuffer(toHandle(handle));
    if (buffer == nullptr) return 0.0;
    return appendValue(*buffer, toTypeCode(type), value, text) ? 1.0 : 0.0;
  });
}

double SCRIPTSOCK_CALL bufferDestroy(double handle) noexcept {
  return guarded(0.0, [&] { return registry().removeBuffer(toHandle(handle)) ? 1.0 : 0.0; });
}

const char* SCRIPTSOCK_CALL socIpAddress(double handle) noexcept {
  return guarded<const char*>(EMPTY_TEXT, [&]() -> const char* {
    // Handle 0 (or -0) asks for the local host; a NaN is no zero and names no
    // socket. Tested on the bits, so that a signalling NaN raises nothing.
    if (isZero(handle)) return localHostAddress(addressText) ? addressText : EMPTY_TEXT;
    Socket* socket = findSocket(handle);
    if (socket == nullptr) return EMPTY_TEXT;
    return socketPeerAddress(*socket, addressText) ? addressText : EMPTY_TEXT;
  });
}

double SCRIPTSOCK_CALL internetStatus(void) noexcept {
  return guarded(0.0, [] { return connectedToInternet() ? 1.0 : 0.0; });
}

const char* SCRIPTSOCK_CALL sha256(const char* text) noexcept {
  return guarded<const char*>(EMPTY_TEXT, [&]() -> const char* {
    const char* hashed = text == nullptr ? EMPTY_TEXT : text;
    sha256Hex(hashed, std::strlen(hashed), digestText);
    return digestText;
  });
}

}  // extern "C"
