// The reads as the exports ask for them, on the host's thread. The engine
// underneath (the pump, the reader thread, the queue) is Socket's.
#pragma once

#include <cstdint>

#include "net/socket.h"

namespace scriptsock {

// A typed value of this code from the front of the queue; 0 when the code
// carries no number or too few bytes are queued (nothing is taken then).
double receiveValue(Socket& socket, std::uint32_t type);

// The next `count` bytes (at most RECEIVE_CHUNK) as text in `text`, which
// holds RECEIVE_CHUNK + 1 bytes; the empty text when fewer are queued. Count
// 0 empties the queue; a negative count takes nothing.
void receiveText(Socket& socket, std::int32_t count, char* text);

// Moves the next `count` queued bytes (0: every one queued) to the end of
// the buffer, waiting as receiveText does: the bytes moved, 0 when fewer are
// queued (nothing is taken). A negative count takes nothing, waits for
// nothing and notes the failure: -1. Out of memory throws, nothing taken.
std::int64_t receiveIntoBuffer(Socket& socket, std::int32_t count, ByteStore& buffer);

// The text before the delimiter's next occurrence in `text` (RECEIVE_CHUNK + 1
// bytes); the empty text when it is not queued and the socket does not wait.
void receiveToken(Socket& socket, const char* delimiter, char* text);

// Whether enough bytes for the type are queued, after a pump that never
// waits; for VT_STRING, at least `count` (a real, compared as one).
bool enoughQueued(Socket& socket, std::uint32_t type, double count);

}  // namespace scriptsock
