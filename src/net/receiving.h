// Moving received bytes into a socket's queue and reading them out. All of it
// runs on the host's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/socket.h"

namespace scriptsock {

constexpr int TOKEN_RETRY_MS = 50;

// Moves what the system holds for an unthreaded socket into its queue; with
// `wait`, first waits for one arrival. Does nothing for threaded, listening
// or closed sockets.
void pumpInbound(Socket& socket, bool wait);

// The pump as a read runs it: waiting only on a blocking, unthreaded socket
// whose queue is empty.
void pumpForRead(Socket& socket);

// Runs pumpForRead, then takes exactly `count` bytes from the front into
// dest; count 0 takes every queued byte. A null dest discards them. Fails,
// taking nothing, when fewer are queued.
bool readBytes(Socket& socket, std::uint8_t* dest, std::uint32_t count);

// Takes the bytes before the first occurrence of the delimiter into dest as
// text (at most `capacity` of them) and removes them; the delimiter goes too
// when all the bytes before it fit, otherwise it and the rest stay queued.
// A blocking socket waits until the delimiter is queued or can no longer
// arrive. Not found: dest holds the empty text and nothing is taken.
bool readUntil(Socket& socket, char* dest, std::size_t capacity, const char* delimiter);

std::size_t queuedBytes(Socket& socket);

}  // namespace scriptsock
