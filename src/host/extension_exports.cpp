// The exports beyond the first fifteen: status, reasons, options, the
// local port, the send queue and the bytes queued. Guarded and converted as the fifteen are (see
// exports.cpp).
#include "host/convert.h"
#include "host/guarded.h"
#include "host/results.h"
#include "net/address_queries.h"
#include "registry/handle_registry.h"
#include "scriptsock.h"

using namespace scriptsock;

// findOption looks up the number the script passed, with no mapping between the two lists, so a
// number that differed would set some other option.
static_assert(static_cast<int>(Option::NODELAY) == OPT_NODELAY &&
                  static_cast<int>(Option::KEEPALIVE) == OPT_KEEPALIVE &&
                  static_cast<int>(Option::MULTICAST_TTL) == OPT_MULTICAST_TTL &&
                  static_cast<int>(Option::MULTICAST_LOOP) == OPT_MULTICAST_LOOP &&
                  static_cast<int>(Option::BROADCAST) == OPT_BROADCAST &&
                  static_cast<int>(Option::QUEUE_LIMIT_BYTES) == OPT_QUEUE_LIMIT &&
                  static_cast<int>(Option::SEND_TIMEOUT) == OPT_SEND_TIMEOUT &&
                  static_cast<int>(Option::CONNECT_TIMEOUT) == OPT_CONNECT_TIMEOUT &&
                  static_cast<int>(Option::SEND_QUEUE_BYTES) == OPT_SEND_QUEUE &&
                  static_cast<int>(Option::V6ONLY) == OPT_V6ONLY &&
                  static_cast<int>(Option::DATAGRAM_SIZE) == OPT_DATAGRAM_SIZE,
              "option codes as the header gives them");

namespace {

// The same words on every platform; the platform's own codes never show.
const char* reasonText(platform::Failure failure) {
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when a Failure is added. A value matching no case leaves the switch and reads as "failed".
  switch (failure) {
    case platform::Failure::NONE:
      return EMPTY_TEXT;
    case platform::Failure::CONNECTION_REFUSED:
      return "connection refused";
    case platform::Failure::TIMED_OUT:
      return "timed out";
    case platform::Failure::ADDRESS_IN_USE:
      return "address in use";
    case platform::Failure::HOST_UNREACHABLE:
      return "host unreachable";
    case platform::Failure::NETWORK_UNREACHABLE:
      return "network unreachable";
    case platform::Failure::NAME_NOT_FOUND:
      return "name not found";
    case platform::Failure::CONNECTION_RESET:
      return "connection reset";
    case platform::Failure::CLOSED_BY_PEER:
      return "closed by peer";
    case platform::Failure::MESSAGE_TOO_LONG:
      return "message too long";
    case platform::Failure::OUT_OF_MEMORY:
      return "out of memory";
    case platform::Failure::TOO_MANY_OPEN_FILES:
      return "too many open files";
    case platform::Failure::DELIMITER_TOO_LONG:
      return "delimiter too long";
    case platform::Failure::SEND_QUEUE_FULL:
      return "send queue full";
    case platform::Failure::SHUT_DOWN:
      return "shut down";
    case platform::Failure::NOT_A_STREAM:
      return "not a stream";
    case platform::Failure::BAD_ADDRESS:
      return "bad address";
    case platform::Failure::NOT_CONNECTED:
      return "not connected";
    case platform::Failure::BAD_FLAGS:
      return "bad flags";
    case platform::Failure::TLS_STARTED:
      return "TLS already started";
    case platform::Failure::NO_MULTICAST_ROUTE:
      return "no multicast route";
    case platform::Failure::CERT_NOT_TRUSTED:
      return "certificate not trusted";
    case platform::Failure::CERT_NAME_MISMATCH:
      return "certificate name mismatch";
    case platform::Failure::CERT_EXPIRED:
      return "certificate expired";
    case platform::Failure::HANDSHAKE_FAILED:
      return "handshake failed";
    case platform::Failure::PROTOCOL_VERSION:
      return "protocol version";
    case platform::Failure::FILE_NOT_FOUND:
      return "file not found";
    case platform::Failure::PERMISSION_DENIED:
      return "permission denied";
    case platform::Failure::DISK_FULL:
      return "disk full";
    case platform::Failure::IS_A_DIRECTORY:
      return "is a directory";
    case platform::Failure::BAD_PATH:
      return "bad path";
    // The buffer exports record this reason and the next three for socError(0), since a buffer
    // keeps no failure of its own.
    case platform::Failure::END_OF_BUFFER:
      return "end of buffer";
    case platform::Failure::BAD_POSITION:
      return "position out of range";
    case platform::Failure::BAD_COUNT:
      return "bad count";
    case platform::Failure::UNKNOWN_TYPE:
      return "unknown type";
    case platform::Failure::OTHER:
      break;
  }
  return "failed";
}

// The script's real as the option keeps it; false when out of its range.
bool optionValue(const OptionRow& option, double value, std::uint32_t& taken) {
  // The conversion comes first, so option.least is a limit in milliseconds, not in the script's
  // seconds. The && keeps taken from being compared when toMilliseconds refuses the value.
  if (option.unit == OptionUnit::SECONDS)
    return toMilliseconds(value, option.most, taken) && taken >= option.least;
  std::int32_t whole = toInteger(value);  // NaN and what does not fit an int are negative
  // The sign is tested before the casts: -1 would become 4294967295 and pass the lower limit.
  // Fractions are already cut, so 0.9 counts as 0 and is refused where least is 1.
  if (whole < 0 || static_cast<std::uint32_t>(whole) < option.least ||
      static_cast<std::uint32_t>(whole) > option.most)
    return false;
  taken = static_cast<std::uint32_t>(whole);
  return true;
}

}  // namespace

extern "C" {

double SCRIPTSOCK_CALL socStatus(double handle) noexcept {
  return guarded(-1.0, [&] {
    // Not a plain lookup: findSocket takes over a finished connect first, so a script that polls
    // socStatus sees 2.0 give way without calling anything else.
    Socket* socket = findSocket(handle);
    if (socket == nullptr) return -1.0;
    // Asked before stillReceives, so a socket whose connect is under way reports 2.0 whatever the
    // other would say. The 1.0 below speaks of receiving only, not of whether sends still go out.
    if (socket->isConnecting()) return 2.0;
    return socket->stillReceives() ? 1.0 : 0.0;
  });
}

const char* SCRIPTSOCK_CALL socError(double handle) noexcept {
  return guarded<const char*>(EMPTY_TEXT, [&]() -> const char* {
    // Tested on the bits, as socIpAddress does: 0.5 names no socket, not the last socCreate.
    if (isZero(handle)) return reasonText(Socket::lastOpenFailure());
    Socket* socket = findSocket(handle);
    return socket == nullptr ? EMPTY_TEXT : reasonText(socket->lastFailure());
  });
}

double SCRIPTSOCK_CALL socOption(double handle, double option, double value) noexcept {
  // Without a registry no socket exists, but a default is still not set.
  return guarded(isZero(handle) ? 0.0 : -1.0, [&] {
    // Null has two meanings until the next line: the defaults for handle 0, or an unknown handle.
    // After that line it can only mean the defaults.
    Socket* socket = isZero(handle) ? nullptr : findSocket(handle);
    if (!isZero(handle) && socket == nullptr) return -1.0;
    // A negative code wraps to a large one: -1 is looked up as 4294967295.
    const OptionRow* known = findOption(toTypeCode(option));
    if (known == nullptr) return 0.0;
    std::uint32_t taken = 0;
    // Checked before anything is stored, so a refused value leaves the defaults or the socket as
    // they were. The 0.0 is the same as for an unknown code.
    if (!optionValue(*known, value, taken)) return 0.0;
    if (socket == nullptr) {
      Socket::defaults().set(known->code, taken);
      return 1.0;
    }
    // The socket can refuse a value that passed the range check, which also answers 0.0; the
    // defaults branch has no such test and answers 1.0.
    return socket->setOption(*known, taken) ? 1.0 : 0.0;
  });
}

double SCRIPTSOCK_CALL socLocalPort(double handle) noexcept {
  return guarded(-1.0, [&] {
    Socket* socket = findSocket(handle);
    return socket == nullptr ? -1.0 : static_cast<double>(socket->localPort());
  });
}

double SCRIPTSOCK_CALL socAddressFamily(double handle) noexcept {
  return guarded(-1.0, [&] {
    Socket* socket = findSocket(handle);
    return socket == nullptr ? -1.0 : static_cast<double>(socketAddressFamily(*socket));
  });
}

double SCRIPTSOCK_CALL socPending(double handle) noexcept {
  return guarded(-1.0, [&] {
    Socket* socket = findSocket(handle);
    // findSocket has just offered the queue to the system, so this counts what is left after that.
    // Calling socPending in a loop therefore also moves a polled socket's queue along.
    return socket == nullptr ? -1.0 : static_cast<double>(socket->pendingSends());
  });
}

double SCRIPTSOCK_CALL socShutdown(double handle) noexcept {
  return guarded(-1.0, [&] {
    Socket* socket = findSocket(handle);
    if (socket == nullptr) return -1.0;
    // By now findSocket has offered a polled socket's queued sends to the system, ahead of the
    // shutdown. 0.0 means that the socket refused, -1.0 that there is none.
    return socket->shutDownSending() ? 1.0 : 0.0;
  });
}

// ---- what is queued ----

double SCRIPTSOCK_CALL socAvailable(double handle) noexcept {
  return guarded(-1.0, [&] {
    Socket* socket = findSocket(handle);
    // 0 is the answer of a socket with nothing queued, so an unknown handle needs the separate
    // -1.0.
    return socket == nullptr ? -1.0 : static_cast<double>(socket->available());
  });
}

}  // extern "C"
