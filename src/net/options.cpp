/*
 * A constant table decides everything about a socket option, and the compiler rejects a table
 * whose rows contradict each other. Lookups scan the table and return pointers into it, so a row
 * stays valid for the program's life and must not be freed. A set of options keeps just a value
 * and a chosen flag per code, and turns to the table for initial values and for what an accepted
 * connection inherits. Storing a value neither checks its range nor touches a descriptor: both are
 * left to the caller, which finds the range and the platform call in the row.
 */
#include "net/options.h"

#include "net/inbound.h"

namespace scriptsock {
namespace {

// The platform calls, each taking the value as kept and the socket's family.
using Family = platform::Family;
bool noDelay(platform::Descriptor d, Family, std::uint32_t on) { return platform::setNoDelay(d, on != 0); }
bool keepAlive(platform::Descriptor d, Family, std::uint32_t on) {
  return platform::setKeepAlive(d, on != 0);
}
bool multicastTtl(platform::Descriptor d, Family family, std::uint32_t hops) {
  // The cast cannot change a value within the row's range, which ends at 255.
  return platform::setMulticastTtl(d, family, static_cast<int>(hops));
}
bool multicastLoop(platform::Descriptor d, Family family, std::uint32_t on) {
  return platform::setMulticastLoop(d, family, on != 0);
}
bool broadcast(platform::Descriptor d, Family, std::uint32_t on) {
  return platform::setBroadcast(d, on != 0);
}
bool sendTimeout(platform::Descriptor d, Family, std::uint32_t ms) { return platform::setSendTimeout(d, ms); }

// Times beyond this (about 23 days) are refused: milliseconds must fit an int.
constexpr std::uint32_t LONGEST_TIME_MS = 2000000000u;
constexpr std::uint8_t STREAMS = FITS_STREAM | FITS_LISTENER;
constexpr std::uint8_t EVERY_SOCKET = FITS_STREAM | FITS_LISTENER | FITS_DATAGRAM;
// A connect that waits is over once a socket exists; one that does not takes a limit of its own.
constexpr std::uint8_t CONNECTS = FITS_CONNECTING;
constexpr std::uint8_t BOUND_IPV6 = FITS_LISTENER | FITS_DATAGRAM | ONLY_IPV6;

using Unit = OptionUnit;
// Ranges apply to the value as kept, so a SECONDS row counts milliseconds: 1.5 seconds is compared
// as 1500.
constexpr OptionRow ROWS[] = {
    // code, fits, unit, least, most, initial, applied, platform call, inherited
    {Option::NODELAY, STREAMS, Unit::WHOLE, 0, 1, 0, Applied::PLATFORM, noDelay, true},
    {Option::KEEPALIVE, STREAMS, Unit::WHOLE, 0, 1, 0, Applied::PLATFORM, keepAlive, true},
    {Option::MULTICAST_TTL, FITS_DATAGRAM, Unit::WHOLE, 0, 255, 0, Applied::PLATFORM, multicastTtl, false},
    {Option::MULTICAST_LOOP, FITS_DATAGRAM, Unit::WHOLE, 0, 1, 0, Applied::PLATFORM, multicastLoop, false},
    {Option::BROADCAST, FITS_DATAGRAM, Unit::WHOLE, 0, 1, 0, Applied::PLATFORM, broadcast, false},
    {Option::QUEUE_LIMIT_BYTES, EVERY_SOCKET, Unit::WHOLE, QUEUE_LIMIT_MIN, QUEUE_LIMIT_MAX, QUEUE_LIMIT,
     Applied::INBOUND_LIMIT, nullptr, true},
    {Option::SEND_TIMEOUT, EVERY_SOCKET, Unit::SECONDS, 0, LONGEST_TIME_MS, 0, Applied::PLATFORM, sendTimeout,
     true},
    {Option::CONNECT_TIMEOUT, CONNECTS, Unit::SECONDS, 0, LONGEST_TIME_MS, 0, Applied::AT_CONNECT, nullptr,
     false},
    {Option::SEND_QUEUE_BYTES, STREAMS, Unit::WHOLE, 0, QUEUE_LIMIT_MAX, 0, Applied::OUTBOUND_LIMIT, nullptr,
     true},
    {Option::V6ONLY, BOUND_IPV6, Unit::WHOLE, 0, 1, 0, Applied::AT_BIND, nullptr, false},
    {Option::DATAGRAM_SIZE, FITS_DATAGRAM, Unit::WHOLE, DEFAULT_DATAGRAM_SIZE, LARGEST_DATAGRAM,
     DEFAULT_DATAGRAM_SIZE, Applied::DATAGRAM_LIMIT, nullptr, false},
};
constexpr std::size_t ROW_COUNT = sizeof ROWS / sizeof ROWS[0];

// What a new row could get wrong, found by the compiler.
constexpr bool rowsAreSound() {
  // Starting from 0 also rules out a row with code 0.
  std::uint32_t previous = 0;
  for (const OptionRow& row : ROWS) {
    auto code = static_cast<std::uint32_t>(row.code);
    if (code <= previous || code >= OPTION_CODE_END) return false;  // ascending, each once, within a set
    // Checked both ways: a PLATFORM row always has a function to call, and no other row carries
    // one.
    if ((row.applied == Applied::PLATFORM) != (row.platformCall != nullptr)) return false;
    if (row.least > row.most || row.initial < row.least || row.initial > row.most) return false;
    // Equality, not a bit test: an AT_CONNECT row may not fit a further kind of socket as well.
    if ((row.applied == Applied::AT_CONNECT) != (row.fits == CONNECTS)) return false;
    previous = code;
  }
  return true;
}
static_assert(rowsAreSound(), "option rows in code order, each with what its way of applying needs");

}  // namespace

const OptionRow* findOption(std::uint32_t code) {
  for (const OptionRow& row : ROWS)
    if (static_cast<std::uint32_t>(row.code) == code) return &row;
  return nullptr;
}

OptionRows optionRows() { return {ROWS, ROW_COUNT}; }

// The option's code must be below OPTION_CODE_END, because chosen() indexes the array before any
// row is looked up.
std::uint32_t SocketOptions::value(Option option) const {
  if (chosen(option)) return values_[index(option)];
  const OptionRow* row = findOption(static_cast<std::uint32_t>(option));
  return row != nullptr ? row->initial : 0;
}

void SocketOptions::set(Option option, std::uint32_t value) {
  values_[index(option)] = value;
  // Choosing the initial value still counts: NODELAY set to 0 reads the same as before, but
  // chosen() turns true.
  chosen_[index(option)] = true;
}

void SocketOptions::inheritFrom(const SocketOptions& listener) {
  for (const OptionRow& row : ROWS) {
    if (!row.inherited) continue;
    // Value and flag travel together, so an option the listener never chose stays unchosen here,
    // even if this set had chosen it.
    values_[index(row.code)] = listener.values_[index(row.code)];
    chosen_[index(row.code)] = listener.chosen_[index(row.code)];
  }
}

}  // namespace scriptsock
