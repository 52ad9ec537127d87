// The options a script may set, one row each: its code, the sockets it fits,
// its range, how a socket takes it, and whether an accepted connection
// inherits it. A new option is a row, its constant in the public header and,
// where the system has one, a platform call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/platform.h"

namespace scriptsock {

// The public header's codes, checked against it where both are seen.
enum class Option : std::uint32_t {
  NODELAY = 1,
  KEEPALIVE = 2,
  MULTICAST_TTL = 3,
  MULTICAST_LOOP = 4,
  BROADCAST = 5,
  QUEUE_LIMIT_BYTES = 6,
  SEND_TIMEOUT = 7,
  CONNECT_TIMEOUT = 8,
  SEND_QUEUE_BYTES = 9,
  V6ONLY = 10,
  DATAGRAM_SIZE = 11,
};
// One past the highest code: the size of a set of values indexed by code.
constexpr std::uint32_t OPTION_CODE_END = 12;

// The kinds of socket an option fits, as bits. Handle 0, the defaults of
// sockets still to be made, takes every option; one that fits no socket is
// for the defaults only.
enum OptionFits : std::uint8_t {
  FITS_STREAM = 1,
  FITS_LISTENER = 2,  // kept for the connections it accepts
  FITS_DATAGRAM = 4,
  FITS_CONNECTING = 8,  // a client whose connect, made without waiting, is under way
  ONLY_IPV6 = 16,       // of the kinds named, a socket of the IPv6 family alone
};

// How a script's real becomes the value kept.
enum class OptionUnit : std::uint8_t {
  WHOLE,    // truncated toward zero
  SECONDS,  // kept as milliseconds, rounded, at least 1 for any time above 0
};

// How a socket takes a value.
enum class Applied : std::uint8_t {
  PLATFORM,        // the row's platform call on the descriptor
  INBOUND_LIMIT,   // the limit of the socket's inbound queue
  OUTBOUND_LIMIT,  // the limit of a stream's send queue
  AT_CONNECT,      // read when a client connects: from the defaults, or set on a connect under way
  AT_BIND,         // read when the socket binds, from the defaults: a bound socket keeps its value
  DATAGRAM_LIMIT,  // the longest datagram a datagram socket keeps, and once chosen sends
};

struct OptionRow {
  Option code;
  std::uint8_t fits;  // OptionFits bits
  OptionUnit unit;
  std::uint32_t least, most;  // the range, as kept
  std::uint32_t initial;      // the value before a script chooses one
  Applied applied;
  bool (*platformCall)(platform::Descriptor, platform::Family, std::uint32_t);  // PLATFORM rows only
  bool inherited;  // an accepted connection takes its listener's value
};

// The row of a code; null for any code that names no option.
const OptionRow* findOption(std::uint32_t code);

// Every row, in code order.
struct OptionRows {
  const OptionRow* first;
  std::size_t count;
  const OptionRow* begin() const { return first; }
  const OptionRow* end() const { return first + count; }
};
OptionRows optionRows();

// A socket's options; the defaults of sockets still to be made are one more
// set. An option not chosen has its row's initial value, and leaves a socket
// as the platform makes it.
class SocketOptions {
 public:
  // Constant-initialized: a static set needs no guard, which on Windows costs
  // a handle that outlives the library's unload.
  constexpr SocketOptions() = default;

  std::uint32_t value(Option option) const;
  bool chosen(Option option) const { return chosen_[index(option)]; }
  // Keeps a value already checked against the option's range.
  void set(Option option, std::uint32_t value);
  // A connection's start: the listener's values of the options it passes on.
  void inheritFrom(const SocketOptions& listener);

 private:
  static constexpr std::size_t index(Option option) { return static_cast<std::size_t>(option); }

  std::uint32_t values_[OPTION_CODE_END] = {};
  bool chosen_[OPTION_CODE_END] = {};
};

}  // namespace scriptsock
