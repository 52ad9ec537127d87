// What the system knows about the test process and its sockets, for load
// tests to bound the library's memory and account for every datagram.
#pragma once

#include <cstdint>

namespace testhost {

// Resident memory of the whole process, in bytes; 0 when unknown.
std::uint64_t residentBytes();

// Datagrams the system dropped at the UDP socket bound to `port` in this
// network namespace because its receive buffer was full; -1 when the count
// cannot be read. (Linux counts them per socket; under Wine the library's
// sockets are Linux sockets as well.)
long long udpSocketDrops(std::uint16_t port);

}  // namespace testhost
