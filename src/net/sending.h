// Putting bytes on the wire, on the host's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/socket.h"

namespace scriptsock {

// Every byte, in as many calls as the platform needs. With a time limit
// (0: none) it covers the whole send. NONE, or why a call failed.
platform::Failure sendWhole(platform::Descriptor descriptor, const std::uint8_t* bytes, std::size_t count,
                            std::uint32_t limitMs);

// Sends the bytes: on a stream every one of them, in as many calls as the
// platform needs; on a datagram socket as one datagram to host:port,
// resolved anew. False when nothing may be sent on the socket or a send call
// fails.
bool sendBytes(Socket& socket, const std::uint8_t* bytes, std::size_t count, std::uint16_t port,
               const char* host);

}  // namespace scriptsock
