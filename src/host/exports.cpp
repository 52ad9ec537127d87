// The exported functions: convert the host's arguments, find the object, call
// one operation, convert the result. Nothing may escape into the host.
#include <cstring>
#include <memory>
#include <new>

#include "buffer/encoding.h"
#include "host/convert.h"
#include "host/guarded.h"
#include "host/library.h"
#include "registry/handle_registry.h"
#include "host/results.h"
#include "net/address_queries.h"
#include "net/receiving.h"
#include "net/sending.h"
#include "scriptsock.h"
#include "util/sha256.h"

using namespace scriptsock;

// receiveText and receiveToken get resultText as a bare pointer with no capacity, so the two sizes
// have to agree at compile time.
static_assert(RESULT_TEXT_CAPACITY == RECEIVE_CHUNK, "a text read fills the result area at most");
namespace {
constexpr bool same(std::uint32_t internal, int published) {
  return internal == static_cast<std::uint32_t>(published);
}
}  // namespace
// Both sets of names are in scope through the using directive, so each side has to be qualified; a
// bare SF_UDP would be ambiguous.
static_assert(same(scriptsock::SF_UDP, ::SF_UDP) && same(scriptsock::SF_THREADED, ::SF_THREADED) &&
                  same(scriptsock::SF_LISTEN, ::SF_LISTEN) && same(scriptsock::SF_BLOCKING, ::SF_BLOCKING) &&
                  same(scriptsock::SF_MULTICAST, ::SF_MULTICAST) &&
                  same(scriptsock::SF_NOWAIT, ::SF_NOWAIT) && same(scriptsock::SF_BIND, ::SF_BIND) &&
                  same(scriptsock::SF_IPV6, ::SF_IPV6),
              "socket flags as the header gives them");
// Type codes pass from the host to appendValue and receiveValue with no mapping between the two
// sets, so a differing number would encode a value as another type.
static_assert(same(scriptsock::VT_STRING, ::VT_STRING) && same(scriptsock::VT_BYTE, ::VT_BYTE) &&
                  same(scriptsock::VT_SHORT, ::VT_SHORT) && same(scriptsock::VT_INT, ::VT_INT) &&
                  same(scriptsock::VT_FLOAT, ::VT_FLOAT) && same(scriptsock::VT_DOUBLE, ::VT_DOUBLE),
              "value codes as the header gives them");

namespace {

const std::uint8_t* bytesOf(const char* text) { return reinterpret_cast<const std::uint8_t*>(text); }

}  // namespace

extern "C" {

double SCRIPTSOCK_CALL socCreate(double flags, double port, const char* host) noexcept {
  return guarded(-1.0, [&] {
    try {
      auto socket = std::make_unique<Socket>();
      // The reference outlives the move below: only ownership goes to the registry, the object
      // stays where it is. Registering before opening means that a lack of memory for the handle
      // shows before open is tried.
      Socket& opening = *socket;
      Handle handle = registry().addSocket(std::move(socket));
      if (opening.open(static_cast<std::uint32_t>(toInteger(flags)), toPort(port), host))
        return fromHandle(handle);
      // The script gets -1.0 and never learns this handle, so it could not destroy the socket
      // itself.
      registry().removeSocket(handle);
      return -1.0;
    } catch (const std::bad_alloc&) {
      // No socket to ask, so socError(0) must tell of it as of a failed open.
      Socket::lastOpenFailure() = platform::Failure::OUT_OF_MEMORY;
      return -1.0;
    }
  });
}

double SCRIPTSOCK_CALL socAccept(double handle) noexcept {
  return guarded(0.0, [&] {
    Socket* listener = findSocket(handle);
    if (listener == nullptr) return 0.0;
    std::unique_ptr<Socket> connection = listener->accept();
    // A null connection and an unknown listener both answer 0.0, so the script cannot tell them
    // apart from the result.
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
    // An unknown handle answers -1.0, while a body that throws answers 0.0. Either can also be a
    // value that was received.
    return socket == nullptr ? -1.0 : receiveValue(*socket, toTypeCode(type));
  });
}

const char* SCRIPTSOCK_CALL socReceiveString(double handle, double, double count) noexcept {
  return guarded<const char*>(EMPTY_TEXT, [&]() -> const char* {
    Socket* socket = findSocket(handle);
    if (socket == nullptr) return EMPTY_TEXT;
    // The unnamed second argument is ignored. resultText is shared with socReceiveToken and
    // bufferReadText, so the host has to take its copy before the next of these calls.
    receiveText(*socket, toInteger(count), resultText);
    return resultText;
  });
}

const char* SCRIPTSOCK_CALL socReceiveToken(double handle, const char* delimiter) noexcept {
  return guarded<const char*>(EMPTY_TEXT, [&]() -> const char* {
    Socket* socket = findSocket(handle);
    if (socket == nullptr) return EMPTY_TEXT;
    receiveToken(*socket, delimiter == nullptr ? EMPTY_TEXT : delimiter, resultText);
    return resultText;
  });
}

double SCRIPTSOCK_CALL socPeek(double handle, double type, double count) noexcept {
  return guarded(0.0, [&] {
    Socket* socket = findSocket(handle);
    return socket != nullptr && enoughQueued(*socket, toTypeCode(type), count) ? 1.0 : 0.0;
  });
}

double SCRIPTSOCK_CALL socSendToken(double handle, const char* text, double port, const char* host) noexcept {
  return guarded(0.0, [&] {
    Socket* socket = findSocket(handle);
    if (socket == nullptr) return -1.0;
    if (text == nullptr) return 0.0;
    // strlen ends the data at the first zero byte and leaves the terminator out: "ab" sends 2
    // bytes. Data with zero bytes in it has to go through socSendBuffer.
    return sendBytes(*socket, bytesOf(text), std::strlen(text), toPort(port), host) ? 1.0 : 0.0;
  });
}

double SCRIPTSOCK_CALL socSendBuffer(double handle, double bufferHandle, double port,
                                     const char* host) noexcept {
  return guarded(0.0, [&] {
    Socket* socket = findSocket(handle);
    if (socket == nullptr) return -1.0;
    ScriptBuffer* buffer = findBuffer(bufferHandle);
    if (buffer == nullptr) return 0.0;
    // Sends from the first byte, whatever the read position, and takes nothing out, so the same
    // buffer can be sent again.
    return sendBytes(*socket, buffer->bytes.data(), buffer->bytes.size(), toPort(port), host) ? 1.0 : 0.0;
  });
}

double SCRIPTSOCK_CALL bufferCreate(void) noexcept {
  return guarded(-1.0, [] { return fromHandle(registry().addBuffer()); });
}

double SCRIPTSOCK_CALL bufferAdd(double handle, double type, double value, const char* text) noexcept {
  return guarded(0.0, [&] {
    ScriptBuffer* buffer = findBuffer(handle);
    if (buffer == nullptr) return 0.0;
    // For VT_STRING, value is a byte count: with "abc", 4 appends the terminator too and 5 answers
    // 0.0. An unknown code such as 9 appends nothing yet answers 1.0. When memory runs out,
    // guarded turns the exception into 0.0 and the buffer stays as it was.
    return appendValue(buffer->bytes, toTypeCode(type), value, text) ? 1.0 : 0.0;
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
    // digestText is also where bufferSha256 writes, so either call replaces the digest the other
    // returned.
    sha256Hex(hashed, std::strlen(hashed), digestText);
    return digestText;
  });
}

}  // extern "C"
