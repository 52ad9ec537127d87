// A script's buffer: bytes appended at its end, read from a position that
// only reads and seeks move. Appending (bufferAdd, socReceiveBuffer,
// bufferLoad) leaves the position where it was; clearing puts it at 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "buffer/byte_store.h"

namespace scriptsock {

struct ScriptBuffer {
  ByteStore bytes;
  std::size_t readPosition = 0;  // within [0, bytes.size()]
};

enum class BufferRead : std::uint8_t { DONE, TOO_FEW, NO_SUCH_TYPE };

// The next typed value from the read position, which moves past it; nothing
// moves when fewer bytes are left or the code carries no number. Decoded as
// socket reads decode, so the bits are the same.
BufferRead readValue(ScriptBuffer& buffer, std::uint32_t type, double& value) noexcept;

// The next `count` bytes as text in `text` (count + 1 bytes), which the read
// position moves past; TOO_FEW, moving nothing, when fewer are left.
BufferRead readText(ScriptBuffer& buffer, std::size_t count, char* text) noexcept;

// Moves the read position to `position`, cut toward zero; false, moving
// nothing, for NaN or a position outside [0, size]. Compared without raising
// a flag, even for a signalling NaN.
bool seekTo(ScriptBuffer& buffer, double position) noexcept;

// Empties the buffer and frees its memory; the read position goes back to 0.
void clearBuffer(ScriptBuffer& buffer) noexcept;

}  // namespace scriptsock
